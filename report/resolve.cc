#include "report/resolve.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/handles.h"

int open_entry(int directory, const char* name, struct stat* status) {
  // A link's target, with the rest of the path after it, goes into the
  // buffer that the path being resolved is not in.
  char buffers[2][PATH_MAX];
  int spare = 0;
  const char* rest = name;
  fd_ptr held;  // the directory looked in, unless it is the caller's
  int at = directory;
  uid_t link_owners[entry_link_limit];
  int links = 0;
  int components = 0;
  for (;;) {
    if (*rest == '/') {
      held.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!held) return -1;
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
    if (!*rest || (rest[0] == '.' && !rest[1])) {  // it ends in a directory
      errno = EISDIR;
      return -1;
    }
    const char* end = std::strchr(rest, '/');
    if (!end) end = rest + std::strlen(rest);
    const auto length = static_cast<size_t>(end - rest);
    if (length > NAME_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // Links bound how often a path can be restarted, this how long a walk
    // "a/../" can make each one.
    if (++components > entry_component_limit) {
      errno = ELOOP;
      return -1;
    }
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
    fd_ptr found_fd(openat(at, component, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat found;
    if (!found_fd || fstat(found_fd.get(), &found) != 0) return -1;
    if (S_ISLNK(found.st_mode)) {
      if (links == entry_link_limit) {
        errno = ELOOP;
        return -1;
      }
      link_owners[links++] = found.st_uid;
      char* target = buffers[spare];
      ssize_t size = readlinkat(found_fd.get(), "", target, PATH_MAX);
      if (size < 0) return -1;
      // A slash after the link still asks for a directory.
      const size_t tail = *end ? 1 + std::strlen(after) : 0;
      if (static_cast<size_t>(size) + tail >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
      }
      if (*end) {
        target[size] = '/';
        std::memcpy(target + size + 1, after, tail);
      } else {
        target[size] = '\0';
      }
      rest = target;
      spare ^= 1;
      continue;
    }
    if (*end) {  // a slash follows: a directory to go on in
      if (!S_ISDIR(found.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      held = std::move(found_fd);
      at = held.get();
      rest = after;
      continue;
    }

    // The file the entry resolves to.
    if (!S_ISREG(found.st_mode)) {
      errno = S_ISDIR(found.st_mode) ? EISDIR : ENXIO;
      return -1;
    }
    for (int index = 0; index < links; ++index) {
      if (link_owners[index] != 0 && link_owners[index] != found.st_uid) {
        errno = ENOLINK;
        return -1;
      }
    }
    *status = found;
    return found_fd.release();
  }
}
