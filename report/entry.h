// Reading an entry of the device's directories. The report runs as root,
// but the directories are written by services that may run as users of
// their own: what an entry is, where its links lead and what its bytes are
// all come from such a writer.
#ifndef ORVANE_REPORT_ENTRY_H_
#define ORVANE_REPORT_ENTRY_H_

#include <sys/stat.h>

#include <jansson.h>

// The most symbolic links that resolving one entry follows.
constexpr int entry_link_limit = 40;

// Opens for reading the regular file that `name` resolves to, relative to
// the directory open at `directory` (or to the working directory, for
// AT_FDCWD; an absolute `name` ignores it). Every symbolic link met on the
// way, among the path's directories as well as at its end, is followed only
// when it belongs to root or to the owner of the file that the entry
// finally resolves to: a service's link reaches only what that service
// owns. No more than entry_link_limit links are followed. Nothing but a
// regular file is ever opened for reading, and the descriptor returned is
// of the very file that was checked.
//
// Returns a new descriptor, owned by the caller, with `status` set to what
// fstat gives for it; or -1 with errno set. EMFILE, ENFILE and ENOMEM mean
// that the program itself ran short; any other error is the entry's own:
// it is missing, unreadable, not a regular file, or a link that is refused
// (ENOLINK) or leads too far (ELOOP).
int open_entry(int directory, const char* name, struct stat* status);

// How many times a file that changes while it is read is read in all.
constexpr int document_read_attempts = 3;

// Whether `error` means that the program itself ran short of memory or file
// descriptors, rather than that an entry is at fault.
bool is_own_error(int error);

// Reads the regular file open at `fd`, which fstat gave `opened` for, as one
// JSON document of any type, with Jansson's decoding of JSON_DECODE_ANY. It
// reads from the start, never more than the size the file had when it was
// opened, and afterwards compares the file's size, modification and change
// times with those at opening. A file changed so recently that its time
// stamps may not show a write is also watched with inotify while it is read.
// A file that changed while it was read is read again, up to
// document_read_attempts times in all.
//
// Returns a new reference, owned by the caller; or null: the bytes are not
// one JSON value, cannot be read, or kept changing. `own_error` is set to
// EMFILE, ENFILE or ENOMEM when the program itself ran short, to another
// error when a file that was changing could not be watched (ENOSPC:
// inotify's limit of watches was reached), and to 0 otherwise. Any
// allocation that fails while a document loads counts as ENOMEM, since
// Jansson may then have dropped text from it. With the document arena in
// use, the memory of versions dropped stays until the arena is released.
json_t* read_document(int fd, struct stat opened, int* own_error);

#endif  // ORVANE_REPORT_ENTRY_H_
