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

// The most path components that resolving one entry looks up, across all
// the links it follows. "." components are skipped and do not count.
constexpr int entry_component_limit = 4096;

// Opens for reading the regular file that `name` resolves to, relative to
// the directory open at `directory` (or to the working directory, for
// AT_FDCWD; an absolute `name` ignores it). Every symbolic link met on the
// way, among the path's directories as well as at its end, is followed only
// when it belongs to root or to the owner of the file that the entry
// finally resolves to: a service's link reaches only what that service
// owns. No more than entry_link_limit links are followed, and no more than
// entry_component_limit components looked up. Each component is opened
// with O_PATH, which acts on nothing, and the file at the end is opened for
// reading only through that descriptor, once it has been found to be a
// regular file: nothing else is ever opened for reading, even if an entry
// is swapped meanwhile, and the descriptor returned is of the very file
// that was checked. Reopening takes /proc/self/fd, which stays open for the
// rest of the run.
//
// Returns a new descriptor, owned by the caller, with `status` set to what
// fstat gives for it; or -1 with errno set. EMFILE, ENFILE and ENOMEM mean
// that the program itself ran short; any other error is the entry's own:
// it is missing, unreadable, not a regular file, or a link that is refused
// (ENOLINK) or leads too far (ELOOP, also past entry_component_limit).
int open_entry(int directory, const char* name, struct stat* status);

// How many times a file that changes while it is read is read in all.
constexpr int document_read_attempts = 3;

// Whether `error` means that the program itself ran short of memory or file
// descriptors, rather than that an entry is at fault.
bool is_own_error(int error);

// Why the program itself, and not the entry, kept an entry from loading.
struct own_error {
  int error = 0;  // 0: the program was not at fault
  // Whether the entry was changing and could not be watched (inotify's
  // limits reached); otherwise the program ran short of memory or file
  // descriptors.
  bool not_watched = false;
};

// Reads the regular file open at `fd`, which fstat gave `opened` for, as
// one JSON document of any type, with Jansson's decoding of JSON_DECODE_ANY,
// as one version of it. It reads from the start, never past the size in the
// status it compares against, and afterwards compares the file's size,
// modification and change times with that status. A write in progress
// can leave both half done for as long as its writer is held up, with times
// that were set when it began and an inotify event only when it ends, so:
//
// - a file changed so recently that its time stamps may not show a write is
//   watched with inotify, its status taken again after the watch, and once
//   it is read, a write in progress is waited for, so that the watch sees
//   any write that overlapped the read;
// - any other file's times are older than any step of the clock, so that a
//   write that begins moves them on; a write that is in progress already is
//   waited for before the read.
//
// Waiting for a write takes the lock that a writer holds for the whole of
// its write, where the file system takes it for SEEK_DATA: tmpfs, ext4,
// XFS and btrfs do. A file that changed while it was read is read again, up
// to document_read_attempts times in all. With the document arena in use,
// the arena is released between attempts, so no Jansson value from it may
// be alive when this is called.
//
// Returns a new reference, owned by the caller; or null: the bytes are not
// one JSON value, cannot be read, or kept changing. `failure` tells when
// the program itself was at fault. Any allocation that fails while a
// document loads counts as ENOMEM, since Jansson may then have dropped text
// from it.
json_t* read_document(int fd, struct stat opened, own_error* failure);

// The checks that read_document makes, for tests that show what each one
// catches alone. The report makes them all and changes none.
struct document_read_checks {
  bool wait_for_writes = true;
  bool compare_status = true;
  bool watch = true;
  // Called with the file's descriptor after each piece that is read.
  void (*after_piece)(int fd) = nullptr;
};
extern document_read_checks read_checks;

#endif  // ORVANE_REPORT_ENTRY_H_
