#include "report/read.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "report/arena.h"
#include "report/resolve.h"
#include "util/handles.h"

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
  (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return inotify_add_watch(inotify_instance, path, IN_MODIFY);
}

}  // namespace

json_t* read_document(int fd, struct stat opened, load_failure* failure) {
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
        failure->not_watched = errno;
        return nullptr;
      }
      // Taken after the watch, so that no write falls unseen between them.
      if (fstat(fd, &opened) != 0) return nullptr;
    }
    // A write held up since before the status was taken set the times it
    // will have when it ends, and a watch sees it only once it has ended:
    // it must end before the read. One that begins later moves the times
    // on, unless they are too coarse, when the watch sees it.
    if (read_checks.wait_for_writes) wait_for_writes(fd);
    file_version version = {fd, opened.st_size, 0};
    bool out_of_memory;
    json_ptr document(load_version(&version, &out_of_memory));
    if (out_of_memory) {
      failure->ran_short = ENOMEM;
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

json_t* load_entry(int directory, const char* name, load_failure* failure) {
  *failure = {};
  struct stat status;
  fd_ptr file(open_entry(directory, name, &status));
  if (!file) {
    if (is_shortage(errno)) failure->ran_short = errno;
    return nullptr;
  }
  return read_document(file.get(), status, failure);
}

json_t* load_document(const char* path) {
  load_failure failure;
  return load_entry(AT_FDCWD, path, &failure);
}
