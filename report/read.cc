#include "report/read.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "report/arena.h"
#include "report/resolve.h"
#include "report/times.h"

document_read_checks read_checks;
timespec report_wait_left = report_wait_limit;

namespace {

// UBIFS keeps its magic number to itself.
constexpr long ubifs_super_magic = 0x24051905;

// What the report knows of a file system: how to wait there for a write in
// progress, and how coarse its change times are, where that does not show
// in them (a time step of a second or more leaves no nanoseconds).
struct file_system {
  long magic;
  write_wait wait;
  timespec time_step;
};

constexpr timespec fine = {0, 1};

// The file systems where a write in progress can be waited for, by the
// call that takes the lock its writer holds to the end of the write; on XFS
// reading takes it. Nothing writes the read-only ones.
constexpr file_system file_systems[] = {
    {TMPFS_MAGIC, write_wait::seek_data, fine},
    {EXT4_SUPER_MAGIC, write_wait::seek_data, fine},  // ext2 and ext3 too
    {BTRFS_SUPER_MAGIC, write_wait::seek_data, fine},
    {F2FS_SUPER_MAGIC, write_wait::seek_data, fine},  // opening waits too
    {OVERLAYFS_SUPER_MAGIC, write_wait::seek_data, fine},
    {XFS_SUPER_MAGIC, write_wait::none, fine},
    {MSDOS_SUPER_MAGIC, write_wait::fat_attributes, {2, 0}},
    {ubifs_super_magic, write_wait::data_sync, {1, 0}},
    {JFFS2_SUPER_MAGIC, write_wait::data_sync, {1, 0}},
    {SQUASHFS_MAGIC, write_wait::none, fine},
    {EROFS_SUPER_MAGIC_V1, write_wait::none, fine},
};

// The file system of the file open at `fd`, or null where a write in
// progress cannot be waited for there.
const file_system* file_system_of(int fd) {
  struct statfs facts;
  if (fstatfs(fd, &facts) != 0) return nullptr;
  for (const file_system& known : file_systems)
    if (facts.f_type == known.magic) return &known;
  return nullptr;
}

// Whether /proc is mounted, through which helpers open what was checked.
// Looked at once, on the first entry read.
bool proc_mounted() {
  static int mounted = -1;
  if (mounted < 0) {
    struct statfs facts;
    mounted = statfs("/proc/self/fd", &facts) == 0 &&
              facts.f_type == PROC_SUPER_MAGIC;
  }
  return mounted;
}

// The helper that reads ahead: the first piece of each entry of the queue,
// into the slot of the entry's place in it, in the queue's order. Each one
// left behind is followed by another, of the next generation.
file_helper prefetcher;
uint64_t prefetcher_generation = 1;
int prefetches_asked = 0;  // and not yet answered

// The helper that reads the rest of the entry at the front, and every read
// of an entry that the prefetcher did not read.
file_helper reader;
uint64_t reader_file = 0;  // the id of the entry whose file it has open

uint64_t last_entry_id = 0;

void leave_prefetcher() {
  stop_helper(&prefetcher);
  ++prefetcher_generation;
  prefetches_asked = 0;
}

void leave_reader() {
  stop_helper(&reader);
  reader_file = 0;
}

// Starts `helper` with `slots` pieces unless it runs. Returns 0 or an
// error number.
int started(file_helper* helper, int slots) {
  return helper->socket >= 0 ? 0 : start_helper(slots, helper);
}

// The time until which a read of `entry` must wait, so that a write that
// begins after it moves the change time on: the time step after the change
// time in the status, on the coarse clock that the kernel stamps files
// with. Zero when no wait is needed. The first read of an entry may wait
// for the clock over and above what its writer may hold it up, within what
// is left of the run's; false when the wait would take longer than that.
bool settle_time(queued_entry* entry, timespec* until) {
  *until = {0, 0};
  if (!read_checks.settle) return true;
  timespec now;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return true;
  const timespec& changed = entry->status.st_ctim;
  timespec step = entry->time_step;
  if (changed.tv_nsec == 0 && before(step, timespec{1, 0})) step = {1, 0};
  const timespec settled = plus(changed, step);
  if (!before(now, settled)) return true;
  // A change time this far ahead is from a clock that was set back since:
  // a write now would give one far from it.
  constexpr timespec clock_set_back = {60, 0};
  if (before(plus(now, clock_set_back), changed)) return true;
  const timespec wait = minus(settled, now);
  const bool first = entry->reads == 0;
  const timespec allowed =
      first ? report_wait_left : std::min(entry->left, report_wait_left, before);
  if (before(allowed, wait)) return false;
  if (first) entry->left = plus(entry->left, wait);
  *until = settled;
  return true;
}

// The first request of a read of `entry`: after the waits, from the start.
// False where the entry may not wait as long as the clock needs.
bool first_request(queued_entry* entry, helper_request* request) {
  if (!settle_time(entry, &request->settle_until)) return false;
  ++entry->reads;
  if (read_checks.wait_for_writes) request->wait = entry->wait;
  request->length = static_cast<uint32_t>(
      std::min<off_t>(helper_piece_size, entry->status.st_size));
  return true;
}

// Whether writers may hold the report up any longer.
bool waits_left() { return !is_zero(report_wait_left); }

// One read of an entry, from the start of its file.
struct file_version {
  queued_entry* entry;
  off_t size;        // at the status taken: nothing past it is read
  off_t offset = 0;  // of the next byte to ask for
  file_helper* asked = nullptr;  // of which a piece is asked for
  int slot = 0;
  const unsigned char* piece = nullptr;
  size_t start = 0;  // of the bytes of the piece not yet handed on
  size_t end = 0;
  file_helper* held = nullptr;  // the helper that did not answer in time
  int ran_short = 0;  // the program's own failure, by its error number
};

// Asks the reader for the next piece of `version`: from the start, after the
// waits, or the one after the last. Returns false where the entry may not
// wait as long as its writer needs, or on the program's own failure.
bool ask_reader(file_version* version) {
  queued_entry& entry = *version->entry;
  if (int error = started(&reader, 1)) {
    version->ran_short = error;
    return false;
  }
  helper_request request;
  if (version->offset == 0) {
    if (!first_request(&entry, &request)) {
      version->held = &reader;
      return false;
    }
  } else {
    request.offset = version->offset;
    request.length = static_cast<uint32_t>(std::min<off_t>(
        helper_piece_size, version->size - version->offset));
  }
  const int fd = reader_file == entry.id ? -1 : int{entry.file.get()};
  if (int error = send_request(reader, request, fd)) {
    leave_reader();
    version->ran_short = error;
    return false;
  }
  reader_file = entry.id;
  version->asked = &reader;
  version->slot = 0;
  return true;
}

// Takes the piece asked for last. Returns its length, 0 at the end, or -1.
ssize_t take_piece(file_version* version) {
  queued_entry& entry = *version->entry;
  file_helper* helper = version->asked;
  version->asked = nullptr;
  if (helper == &prefetcher) --prefetches_asked;
  timespec allowed = std::min(entry.left, report_wait_left, before);
  const timespec offered = allowed;
  const helper_answer answer = receive_answer(*helper, &allowed);
  const timespec spent = minus(offered, allowed);
  entry.left = minus(entry.left, spent);
  report_wait_left = minus(report_wait_left, spent);
  if (!answer.answered) {
    version->held = helper;
    return -1;
  }
  if (answer.result < 0) {
    const int error = static_cast<int>(-answer.result);
    if (is_shortage(error) || error == EPIPE) {
      version->ran_short = error;
      version->held = helper;
    }
    return -1;
  }
  version->offset += answer.result;
  version->piece = piece_of(*helper, version->slot);
  version->start = 0;
  version->end = static_cast<size_t>(answer.result);
  if (read_checks.after_piece)
    read_checks.after_piece(entry.file.get(), read_checks.data);
  return answer.result;
}

// Jansson's input callback: the next bytes of the version, 0 at its end,
// or -1 when reading fails.
size_t read_version(void* buffer, size_t size, void* data) {
  auto* version = static_cast<file_version*>(data);
  if (version->start == version->end) {
    if (!version->asked) {
      if (version->offset >= version->size) return 0;
      if (!ask_reader(version)) return static_cast<size_t>(-1);
    }
    const ssize_t got = take_piece(version);
    // 0: the file shrank, which the check after sees.
    if (got <= 0) return got == 0 ? 0 : static_cast<size_t>(-1);
  }
  const size_t count = std::min(size, version->end - version->start);
  std::memcpy(buffer, version->piece + version->start, count);
  version->start += count;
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
  json_t* document =
      json_load_callback(read_version, version, JSON_DECODE_ANY, nullptr);
  json_set_alloc_funcs(saved_malloc, saved_free);
  *out_of_memory = allocation_failed;
  return document;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What GNU tar compares before it warns that a file changed as it was read.
bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
         same_time(a.st_ctim, b.st_ctim);
}

// Makes `entry`, which holds its file and status, ready to be read, and
// asks the prefetcher for its first piece, into `slot`.
void ask_ahead(queued_entry* entry, int slot) {
  entry->id = ++last_entry_id;
  const file_system* found = file_system_of(entry->file.get());
  if (!found) {
    entry->failure.no_write_wait = true;
    return;
  }
  entry->wait = found->wait;
  entry->time_step = found->time_step;
  if (!proc_mounted()) {
    entry->failure.no_proc = true;
    return;
  }
  // Writers have held the report up as long as they may.
  if (!waits_left()) return;
  entry->state = entry_state::to_read;
  helper_request request;
  if (!first_request(entry, &request)) {
    entry->state = entry_state::done;  // too recent a change to wait for
    return;
  }
  // Without the prefetcher, the reader reads it at its turn.
  if (started(&prefetcher, entries_ahead) != 0) return;
  request.slot = static_cast<uint16_t>(slot);
  if (send_request(prefetcher, request, entry->file.get()) != 0) {
    leave_prefetcher();
    return;
  }
  entry->state = entry_state::asked;
  entry->asked_of = prefetcher_generation;
  ++prefetches_asked;
}

// Reads `entry` as read_front says.
json_t* read_entry(queued_entry* entry, int slot, own_load_failure* failure) {
  *failure = entry->failure;
  if (entry->state == entry_state::done) return nullptr;
  const bool prefetched = entry->state == entry_state::asked &&
                          entry->asked_of == prefetcher_generation;
  for (int attempt = 0; attempt < document_read_attempts; ++attempt) {
    file_version version = {entry, entry->status.st_size};
    if (attempt == 0 && prefetched) {
      version.asked = &prefetcher;
      version.slot = slot;
    } else {
      // The version dropped is gone, and nothing else may be alive: its
      // memory goes before the next is read.
      if (attempt > 0) release_document_arena();
      if (!ask_reader(&version)) {
        // A change too recent to wait for shows the label alone.
        failure->ran_short = version.ran_short;
        return nullptr;
      }
    }
    bool out_of_memory;
    json_ptr document(load_version(&version, &out_of_memory));
    if (version.held) {
      // The helper may be waiting for the writer yet, and is left to it.
      if (version.held == &prefetcher)
        leave_prefetcher();
      else
        leave_reader();
      failure->ran_short = version.ran_short;
      return nullptr;
    }
    if (out_of_memory) {
      failure->ran_short = ENOMEM;
      return nullptr;
    }
    struct stat after;
    if (fstat(entry->file.get(), &after) != 0) return nullptr;
    if (!read_checks.compare_status || same_version(entry->status, after))
      return document.release();
    entry->status = after;
  }
  return nullptr;
}

// The place in `queue` after its last entry, made empty.
queued_entry* new_entry(entry_queue* queue, int* slot) {
  // Answers asked for by a queue dropped before its end would be taken for
  // this one's.
  if (queue->count == 0 && prefetches_asked > 0) leave_prefetcher();
  *slot = (queue->first + queue->count++) % entries_ahead;
  queued_entry* entry = &queue->entries[*slot];
  *entry = {};
  return entry;
}

}  // namespace

void enqueue_entry(entry_queue* queue, int directory, const char* name) {
  int slot;
  queued_entry* entry = new_entry(queue, &slot);
  entry->name.reset(g_strdup(name));
  const int file = open_entry(directory, name, &entry->status);
  const int error = errno;  // before any other call can change it
  entry->file.reset(file);
  if (file < 0) {
    if (is_shortage(error)) entry->failure.ran_short = error;
    return;
  }
  ask_ahead(entry, slot);
}

void enqueue_file(entry_queue* queue, int fd, const struct stat& status) {
  int slot;
  queued_entry* entry = new_entry(queue, &slot);
  entry->name.reset(g_strdup(""));
  const int file = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const int error = errno;  // before any other call can change it
  entry->file.reset(file);
  if (file < 0) {
    entry->failure.ran_short = error;
    return;
  }
  entry->status = status;
  ask_ahead(entry, slot);
}

const char* front_name(const entry_queue& queue) {
  return queue.entries[queue.first].name.get();
}

json_t* read_front(entry_queue* queue, own_load_failure* failure) {
  const int slot = queue->first;
  queued_entry* entry = &queue->entries[slot];
  json_t* document = read_entry(entry, slot, failure);
  *entry = {};
  queue->first = (queue->first + 1) % entries_ahead;
  --queue->count;
  return document;
}

json_t* load_entry(int directory, const char* name, own_load_failure* failure) {
  entry_queue queue;
  enqueue_entry(&queue, directory, name);
  return read_front(&queue, failure);
}

json_t* read_document(int fd, const struct stat& status,
                      own_load_failure* failure) {
  entry_queue queue;
  enqueue_file(&queue, fd, status);
  return read_front(&queue, failure);
}

json_t* load_document(const char* path) {
  own_load_failure failure;
  return load_entry(AT_FDCWD, path, &failure);
}
