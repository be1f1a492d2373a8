// Resolving an entry of the device's directories to the file it names. The
// report runs as root, but the directories are written by services that may
// run as users of their own: what an entry is and where its links lead come
// from such a writer.
#ifndef ORVANE_REPORT_RESOLVE_H_
#define ORVANE_REPORT_RESOLVE_H_

#include <limits.h>
#include <sys/stat.h>

// The most symbolic links that resolving one entry follows.
constexpr int entry_link_limit = 40;

// The most path components that resolving one entry looks up, across all
// the links it follows. "." components are skipped and do not count.
constexpr int entry_component_limit = 4096;

// Finds the regular file that `name` resolves to, relative to the directory
// open at `directory` (or to the working directory, for AT_FDCWD; an
// absolute `name` ignores it). Every symbolic link met on the way, among
// the path's directories as well as at its end, is followed only when it
// belongs to root or to the owner of the file that the entry finally
// resolves to: a service's link reaches only what that service owns. No
// more than entry_link_limit links are followed, and no more than
// entry_component_limit components looked up, nor more than
// `*lookups_left`, which is lessened by those looked up: what a section may
// still spend. Each component is opened with O_PATH, which acts on nothing:
// nothing is opened for reading here, and whoever opens the file through
// the descriptor returned (as /proc/self/fd/N) opens the very file that was
// checked, even if the entry is swapped meanwhile.
//
// Makes its system calls directly and leaves errno alone, so that a helper
// that shares the report's memory can resolve entries; splices the targets
// of links into `buffers`, the caller's.
//
// Returns a new O_PATH descriptor, owned by the caller, with `status` set
// to what fstat gives for it; or a negative error number. -EMFILE, -ENFILE
// and -ENOMEM mean that the program itself ran short; -ENOSPC that
// `*lookups_left` ran out first (no lookup fails so); any other error is
// the entry's own: it is missing, not a regular file, or a link that is
// refused (ENOLINK) or leads too far (ELOOP, also past
// entry_component_limit).
struct resolve_buffers {
  char paths[2][PATH_MAX];
};
int resolve_entry(int directory, const char* name, struct stat* status,
                  long* lookups_left, resolve_buffers* buffers);

#endif  // ORVANE_REPORT_RESOLVE_H_
