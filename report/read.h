// Reading an entry of the device's directories as one JSON document: one
// version of it, whole, however its writer rewrites it meanwhile.
#ifndef ORVANE_REPORT_READ_H_
#define ORVANE_REPORT_READ_H_

#include <sys/stat.h>

#include <jansson.h>

#include "report/failures.h"

// How many times a file that changes while it is read is read in all.
constexpr int document_read_attempts = 3;

// Reads the regular file open at `fd`, which fstat gave `opened` for, as
// one JSON document of any type, with Jansson's decoding of JSON_DECODE_ANY,
// as one version of it. It reads from the start, never past the size in the
// status it compares against, and afterwards compares the file's size,
// modification and change times with that status. A write in progress
// can leave both half done for as long as its writer is held up, with times
// that were set when it began and an inotify event only when it ends, so:
//
// - a file changed so recently that its time stamps may not show a write is
//   watched with inotify, and its status taken again after the watch;
// - a write in progress is waited for before the read, so that none that
//   began before the status can tear it;
// - for a watched file, a write in progress is waited for again after the
//   read, so that the watch has seen any write that overlapped it; the
//   times of any other file are older than any step of the clock, so that
//   a write that begins moves them on.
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
// the program itself was at fault, and is left as it was otherwise. Any
// allocation that fails while a document loads counts as ENOMEM, since Jansson
// may then have dropped text from it.
json_t* read_document(int fd, struct stat opened, load_failure* failure);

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

// Loads the entry `name` of the directory open at `directory` (AT_FDCWD for
// the working directory; an absolute `name` ignores it) as one JSON
// document of any type, as open_entry opens and read_document reads it.
// Only regular files are read: a FIFO, socket, device or directory, a
// missing or unreadable file, a refused link, a file that keeps changing
// while it is read, and text that is not JSON as a whole all give null.
// Opening never blocks. Returns a new reference, owned by the caller.
// `failure` is set as read_document sets it, and to a shortage where
// open_entry ran short, when the failure was the program's own; it is left
// with no error otherwise. With the document arena
// in use, no Jansson value from it may be alive when this is called.
json_t* load_entry(int directory, const char* name, load_failure* failure);

// load_entry of `path`, for a caller that does not ask why it gave null.
json_t* load_document(const char* path);

#endif  // ORVANE_REPORT_READ_H_
