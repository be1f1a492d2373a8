#include "report/entry.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "masking/handles.h"
#include "report/arena.h"

document_read_checks read_checks;

namespace {

// Bytes read from the file and not yet handed to Jansson, which asks for a
// kilobyte at a time: reading larger pieces saves system calls.
struct input_buffer {
  unsigned char bytes[64 * 1024];
  size_t start = 0;
  size_t end = 0;
};

input_buffer input;

// One read of a file from its start.
struct file_version {
  int fd;
  off_t size;    // at opening: nothing past it is read
  off_t offset;  // of the next byte to read
};

// Reads the next piece of `version` into `input`. Returns its length, 0 at
// the size the file had when it was opened, or -1.
ssize_t fill_input(file_version* version) {
  if (version->offset >= version->size) return 0;
  size_t wanted = std::min(
      sizeof input.bytes, static_cast<size_t>(version->size - version->offset));
  ssize_t got = pread(version->fd, input.bytes, wanted, version->offset);
  if (got <= 0) return got;  // 0: it shrank, which the check after sees
  version->offset += got;
  input.start = 0;
  input.end = static_cast<size_t>(got);
  if (read_checks.after_piece) read_checks.after_piece(version->fd);
  return got;
}

// Jansson's input callback: the next bytes of the version, 0 at its end,
// or -1 when reading fails.
size_t read_version(void* buffer, size_t size, void* data) {
  if (input.start == input.end) {
    ssize_t got = fill_input(static_cast<file_version*>(data));
    if (got <= 0) return got == 0 ? 0 : static_cast<size_t>(-1);
  }
  size_t count = std::min(size, input.end - input.start);
  std::memcpy(buffer, input.bytes + input.start, count);
  input.start += count;
  return count;
}

// The allocator in use while a document loads, watched for a failure:
// Jansson reports most as a syntax error, and drops text when its string
// buffer cannot grow.
json_malloc_t watched_malloc = nullptr;
bool allocation_failed = false;

void* watching_malloc(size_t size) {
  void* block = watched_malloc(size);
  if (!block) allocation_failed = true;
  return block;
}

// Loads `version` as Jansson's JSON_DECODE_ANY decodes. Returns a new
// reference or null; `out_of_memory` tells whether any allocation failed.
json_t* load_version(file_version* version, bool* out_of_memory) {
  json_malloc_t saved_malloc;
  json_free_t saved_free;
  json_get_alloc_funcs(&saved_malloc, &saved_free);
  watched_malloc = saved_malloc;
  allocation_failed = false;
  json_set_alloc_funcs(watching_malloc, saved_free);
  input.start = input.end = 0;
  json_t* document =
      json_load_callback(read_version, version, JSON_DECODE_ANY, nullptr);
  json_set_alloc_funcs(saved_malloc, saved_free);
  *out_of_memory = allocation_failed;
  return document;
}

// Waits for a write to `fd` that is in progress to end. Where the file
// system takes the file's lock for SEEK_DATA, which a writer holds for the
// whole of its write, this returns only once no write is under way; the
// offset found is of no interest.
void wait_for_writes(int fd) { (void)lseek(fd, 0, SEEK_DATA); }

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What GNU tar compares before it warns that a file changed as it was read.
bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
         same_time(a.st_ctim, b.st_ctim);
}

// A write moves a file's change time on only when the coarse clock has
// moved on from the time stored, so a time this recent does not show
// whether the file was written while it was read. FAT's two seconds are the
// coarsest steps of the file systems Linux mounts.
constexpr time_t unsettled_seconds = 3;

bool changed_recently(const struct stat& status) {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  return status.st_ctim.tv_sec >= now.tv_sec - unsettled_seconds;
}

// One inotify instance serves the whole run: closing one costs about a
// millisecond, as the kernel waits for its readers to be done.
int inotify_instance = -1;

// Reads whatever events are queued. Returns whether there were any.
bool take_events() {
  alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
  bool any = false;
  while (read(inotify_instance, events, sizeof events) > 0) any = true;
  return any;
}

// Ends a watch, and drops its events: the next watch starts with none.
struct stop_watch_deleter {
  using pointer = file_descriptor;
  void operator()(file_descriptor watch) const {
    (void)inotify_rm_watch(inotify_instance, watch);
    (void)take_events();
  }
};
using watch_ptr = std::unique_ptr<int, stop_watch_deleter>;

// The name of `fd` in /proc/self/fd, through which opening it opens the
// very file, not whatever is at the name it was found by.
struct fd_name {
  char text[16];
};

fd_name name_of(int fd) {
  fd_name name;
  (void)std::snprintf(name.text, sizeof name.text, "%d", fd);
  return name;
}

constexpr char own_descriptors_path[] = "/proc/self/fd";

// own_descriptors_path, looked up once for the whole run.
int own_descriptors = -1;

// Opens again, for reading, the file open at `fd`. Returns a new
// descriptor, or -1 with errno set.
int reopen_for_reading(int fd) {
  if (own_descriptors < 0) {
    own_descriptors =
        open(own_descriptors_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (own_descriptors < 0) return -1;
  }
  return openat(own_descriptors, name_of(fd).text,
                O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Watches the file open at `fd` for writes: the kernel reports each write
// once it is done, so one that overlaps a read that starts after this
// shows, however coarse the file's time stamps. Returns a new watch, or -1
// with errno set.
int watch_for_writes(int fd) {
  if (inotify_instance < 0) {
    inotify_instance = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_instance < 0) return -1;
  }
  char path[32];
  (void)std::snprintf(path, sizeof path, "%s/%s", own_descriptors_path,
                      name_of(fd).text);
  return inotify_add_watch(inotify_instance, path, IN_MODIFY);
}

}  // namespace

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
    fd_ptr file(reopen_for_reading(found_fd.get()));
    if (!file) return -1;
    *status = found;
    return file.release();
  }
}

bool is_own_error(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

json_t* read_document(int fd, struct stat opened, own_error* failure) {
  *failure = {};
  for (int attempt = 0; attempt < document_read_attempts; ++attempt) {
    // The version dropped is gone, and nothing else may be alive: its
    // memory goes before the next is read.
    if (attempt > 0) release_document_arena();
    // Reading twice and comparing would not do instead: a writer that keeps
    // rewriting can mix two versions the same way both times.
    watch_ptr watch;
    if (read_checks.watch && changed_recently(opened)) {
      watch.reset(watch_for_writes(fd));
      if (!watch) {
        *failure = {errno, true};
        return nullptr;
      }
      // Taken after the watch, so that no write falls unseen between them.
      if (fstat(fd, &opened) != 0) return nullptr;
    } else if (read_checks.wait_for_writes) {
      // A write held up since before the status was taken set the times it
      // will have when it ends, and no watch will see it end: it must end
      // before the read. One that begins later moves the times on from
      // these, which are older than any step of the clock.
      wait_for_writes(fd);
    }
    file_version version = {fd, opened.st_size, 0};
    bool out_of_memory;
    json_ptr document(load_version(&version, &out_of_memory));
    if (out_of_memory) {
      failure->error = ENOMEM;
      return nullptr;
    }
    // A write that overlapped the read shows as an event only once it has
    // ended; where time stamps are coarse, the event alone may show it.
    if (watch && read_checks.wait_for_writes) wait_for_writes(fd);
    struct stat after;
    if (fstat(fd, &after) != 0) return nullptr;
    const bool changed =
        (read_checks.compare_status && !same_version(opened, after)) ||
        (watch && take_events());
    if (!changed) return document.release();
    opened = after;
  }
  return nullptr;
}
