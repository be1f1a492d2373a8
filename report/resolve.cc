#include "report/resolve.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "report/kernel.h"

namespace {

// The path to go on with after the link open at `link`: its target, and
// then, when `rest` is not null, a slash and `rest`, the path after the
// link, whose slash still asks for a directory. Written into `buffer`, of
// PATH_MAX bytes, which must not hold `rest`. Returns 0, or a negative
// error number: -ENAMETOOLONG where the two take PATH_MAX bytes or more, or
// readlink's error.
long splice_link(int link, const char* rest, char* buffer) {
  const long size =
      kernel(SYS_readlinkat, link, word(""), word(buffer), PATH_MAX);
  if (size < 0) return size;
  const size_t tail = rest ? 1 + std::strlen(rest) : 0;
  if (static_cast<size_t>(size) + tail >= PATH_MAX) return -ENAMETOOLONG;
  if (rest) {
    buffer[size] = '/';
    std::memcpy(buffer + size + 1, rest, tail);  // its NUL too
  } else {
    buffer[size] = '\0';
  }
  return 0;
}

// Whether links owned by `owners[0]` to `owners[count - 1]` may lead to the
// file `found`: each belongs to root or to the file's owner.
bool links_may_reach(const uid_t* owners, int count, const struct stat& found) {
  for (int index = 0; index < count; ++index)
    if (owners[index] != 0 && owners[index] != found.st_uid) return false;
  return true;
}

}  // namespace

int resolve_entry(int directory, const char* name, struct stat* status,
                  long* lookups_left, resolve_buffers* scratch) {
  // A link's target, with the rest of the path after it, goes into the
  // buffer that the path being resolved is not in.
  char (&buffers)[2][PATH_MAX] = scratch->paths;
  int spare = 0;
  const char* rest = name;
  kernel_fd held;  // the directory looked in, unless it is the caller's
  int at = directory;
  uid_t link_owners[entry_link_limit];
  int links = 0;
  int components = 0;
  for (;;) {
    if (*rest == '/') {
      const long root = kernel(SYS_openat, AT_FDCWD, word("/"),
                               O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (root < 0) return static_cast<int>(root);
      held.reset(static_cast<int>(root));
      at = held.get();
      while (*rest == '/') ++rest;
    }
    // "." is the directory looked in already, so a target padded with "./"
    // costs no system call.
    if (rest[0] == '.' && rest[1] == '/') {
      rest += 2;
      while (*rest == '/') ++rest;
      continue;
    }
    if (!*rest || (rest[0] == '.' && !rest[1]))  // it ends in a directory
      return -EISDIR;
    const char* end = std::strchr(rest, '/');
    if (!end) end = rest + std::strlen(rest);
    const auto length = static_cast<size_t>(end - rest);
    if (length > NAME_MAX) return -ENAMETOOLONG;
    // Links bound how often a path can be restarted, this how long a walk
    // "a/../" can make each one; the section's budget, how many such walks
    // its entries make in all.
    if (++components > entry_component_limit) return -ELOOP;
    if (*lookups_left <= 0) return -ENOSPC;
    --*lookups_left;
    char component[NAME_MAX + 1];
    std::memcpy(component, rest, length);
    component[length] = '\0';
    const char* after = end;
    while (*after == '/') ++after;

    // Each component is looked at through a descriptor of its own, which
    // opening with O_PATH gives without acting on the file: a device or a
    // FIFO, however it is reached, may act on being opened for reading. So
    // the owner checked is the owner of the link read, and the type checked
    // is the type of the file that is reopened, whatever a rename does
    // meanwhile.
    const long opened = kernel(SYS_openat, at, word(component),
                               O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return static_cast<int>(opened);
    kernel_fd found_fd(static_cast<int>(opened));
    struct stat found = {};
    if (const long failed = kernel(SYS_fstat, found_fd.get(), word(&found));
        failed < 0)
      return static_cast<int>(failed);
    if (S_ISLNK(found.st_mode)) {
      if (links == entry_link_limit) return -ELOOP;
      link_owners[links++] = found.st_uid;
      if (const long failed = splice_link(found_fd.get(), *end ? after : nullptr,
                                          buffers[spare]);
          failed < 0)
        return static_cast<int>(failed);
      rest = buffers[spare];
      spare ^= 1;
      continue;
    }
    if (*end) {  // a slash follows: a directory to go on in
      if (!S_ISDIR(found.st_mode)) return -ENOTDIR;
      held = std::move(found_fd);
      at = held.get();
      rest = after;
      continue;
    }

    // The file the entry resolves to.
    if (!S_ISREG(found.st_mode)) return S_ISDIR(found.st_mode) ? -EISDIR : -ENXIO;
    if (!links_may_reach(link_owners, links, found)) return -ENOLINK;
    *status = found;
    return found_fd.release();
  }
}
