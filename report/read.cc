#include "report/read.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "report/arena.h"
#include "report/helper.h"
#include "report/resolve.h"
#include "report/times.h"
#include "util/handles.h"

document_read_checks read_checks;

namespace {

// UBIFS keeps its magic number to itself.
constexpr long ubifs_super_magic = 0x24051905;

// What the report knows of a file system: how to wait there for a write in
// progress, and how coarse its change times are. Where that may differ from
// one file system of a kind to the next (ext4 made with small inodes keeps
// whole seconds), a time without nanoseconds says it. Nothing writes a
// read-only one: no read there waits for the clock either.
struct file_system {
  long magic;
  write_wait wait;
  timespec time_step;
  bool whole_seconds_show = false;  // in times with no nanoseconds
  bool read_only = false;
};

constexpr timespec fine = {0, 1};

// The file systems where a write in progress can be waited for, by the
// call that takes the lock its writer holds to the end of the write; on XFS
// reading takes it. Nothing writes the read-only ones.
constexpr file_system file_systems[] = {
    {TMPFS_MAGIC, write_wait::seek_data, fine},
    {EXT4_SUPER_MAGIC, write_wait::seek_data, fine, true},  // ext2, ext3 too
    {BTRFS_SUPER_MAGIC, write_wait::seek_data, fine},
    {F2FS_SUPER_MAGIC, write_wait::seek_data, fine},  // opening waits too
    {OVERLAYFS_SUPER_MAGIC, write_wait::seek_data, fine, true},  // as below
    {XFS_SUPER_MAGIC, write_wait::none, fine},
    {MSDOS_SUPER_MAGIC, write_wait::fat_attributes, {2, 0}},
    {ubifs_super_magic, write_wait::data_sync, {1, 0}},
    {JFFS2_SUPER_MAGIC, write_wait::data_sync, {1, 0}},
    {SQUASHFS_MAGIC, write_wait::none, fine, false, true},
    {EROFS_SUPER_MAGIC_V1, write_wait::none, fine, false, true},
};

// The file system of what is open at `fd`, or null where a write in
// progress cannot be waited for there.
const file_system* file_system_at(int fd) {
  struct statfs facts;
  if (fstatfs(fd, &facts) != 0) return nullptr;
  for (const file_system& known : file_systems)
    if (facts.f_type == known.magic) return &known;
  return nullptr;
}

// The file systems met in this run, by device: one look each, not one an
// entry.
struct known_device {
  dev_t device;
  const file_system* kind;  // null: no write can be waited for there
};
known_device known_devices[8];
int known_count = 0;

const file_system* file_system_of(int fd, dev_t device) {
  for (int index = 0; index < known_count; ++index)
    if (known_devices[index].device == device)
      return known_devices[index].kind;
  const file_system* kind = file_system_at(fd);
  if (known_count < static_cast<int>(std::size(known_devices)))
    known_devices[known_count++] = {device, kind};
  return kind;
}

// What /proc gives the helpers, which open what was checked through their
// own /proc/self/fd: looked at where a helper found none.
enum class proc_state : uint8_t { missing, foreign };

proc_state proc_here() {
  struct statfs facts;
  // Another PID namespace's /proc has no "self" for this process.
  return statfs("/proc", &facts) == 0 && facts.f_type == PROC_SUPER_MAGIC
             ? proc_state::foreign
             : proc_state::missing;
}

// The shortage behind GLib's failure to open a directory: EMFILE, ENFILE or
// ENOMEM, or 0 where the directory itself is at fault.
int shortage_of(const GError* error) {
  if (!error || error->domain != G_FILE_ERROR) return 0;
  switch (error->code) {
    case G_FILE_ERROR_MFILE:
      return EMFILE;
    case G_FILE_ERROR_NFILE:
      return ENFILE;
    case G_FILE_ERROR_NOMEM:
      return ENOMEM;
    default:
      return 0;
  }
}

// A source as it is read: its listing, the folder its entries are resolved
// in, and what its section has left of its bounds.
struct source {
  read_source planned = {};
  gdir_ptr listing;
  gtext_ptr file_name;  // one file: its name in `folder`
  timespec wait_left = section_wait_limit;
  int64_t read_left = section_read_limit;
  fd_ptr folder;        // O_PATH, of the folder entries are resolved in
  int directory = AT_FDCWD;  // what `path` is relative to, borrowed
  int resolve_at = -1;       // `folder`, or `directory` for one file in it
  int folder_error = 0;      // why there is neither
  int shortage = 0;          // why it cannot be listed, where the program
                             // ran short
  bool opened = false;
  bool unlistable = false;  // a folder that cannot be listed
  bool listed = false;      // every entry is in the queue or read
};

source sources[most_planned_sources];
int source_count = 0;
bool whole_run_planned = false;  // by plan_reading: nothing follows it
int listing_source = 0;  // the source whose entries are queued next
int reading_source = -1;  // the source begun last

// What is left to do for an entry of the queue.
enum class entry_state : uint8_t {
  done,     // nothing: it shows its label only
  to_send,  // to be asked of the helper that runs, or of the next
  sent,     // asked of the helper that runs
};

// An entry on its way to be read.
struct queued_entry {
  gtext_ptr name;
  int source = 0;
  fd_ptr file;  // O_PATH, of the regular file the entry resolves to
  struct stat status = {};  // of the file when it was resolved
  const file_system* kind = nullptr;
  entry_state state = entry_state::done;
  bool charged = false;  // its size is taken from its section's reads
  load_failure failure;  // for an entry done before it is read
  uint64_t id = 0;
  timespec settle_until = {};  // of its first read
};

// Entries on their way to be read, in order, across sources.
constexpr int entries_ahead = helper_reads_ahead;
struct entry_queue {
  queued_entry entries[entries_ahead];
  int first = 0;
  int count = 0;
};
entry_queue queue;
uint64_t last_entry_id = 0;

queued_entry& entry_at(int place) {
  return queue.entries[(queue.first + place) % entries_ahead];
}

// The helper that runs, if one does.
file_helper helper;

bool helper_runs() { return helper.socket >= 0; }

// Every entry asked of the helper that was just left is asked again of the
// next; their sizes stay taken.
void ask_again_of_the_next() {
  for (int place = 0; place < queue.count; ++place)
    if (entry_at(place).state == entry_state::sent)
      entry_at(place).state = entry_state::to_send;
}

// Leaves the helper, naming the file that `status` describes as held by it
// (none for null), and asks what it had of the next.
void leave_the_helper(const struct stat* status) {
  leave_helper(&helper, status);
  ask_again_of_the_next();
}

// The time until which a read of a file changed at `changed`, on the file
// system `kind`, must wait, so that a write that begins after it moves the
// change time on: the time step after the change time, on the coarse clock
// that the kernel stamps files with. Zero when no wait is needed: the time
// is past, or it is so far ahead of the clock, which was set back since,
// that a write now would stamp an earlier one.
timespec settle_time(const timespec& changed, const file_system& kind) {
  if (!read_checks.settle || kind.read_only) return {};
  timespec now;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return {};
  timespec step = kind.time_step;
  if (kind.whole_seconds_show && changed.tv_nsec == 0 &&
      before(step, timespec{1, 0}))
    step = {1, 0};
  const timespec settled = plus(changed, step);
  if (!before(now, settled) || before(plus(now, step), changed)) return {};
  return settled;
}

// How long from now until `until`, on the coarse real-time clock.
timespec time_until(const timespec& until) {
  if (is_zero(until)) return {};
  timespec now;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return {};
  return minus(until, now);
}

// Asks the helper for every entry of the queue not yet asked, in order,
// starting one if none runs. An entry that its section's bounds leave no
// room for is done instead.
void send_waiting() {
  // Made once: each call fills only what it sends.
  static helper_request requests[helper_reads_ahead];
  int fds[helper_reads_ahead];
  queued_entry* asked[helper_reads_ahead];
  int count = 0;
  for (int place = 0; place < queue.count; ++place) {
    queued_entry& entry = entry_at(place);
    if (entry.state != entry_state::to_send) continue;
    source& from = sources[entry.source];
    if (!entry.charged) {
      if (entry.status.st_size > from.read_left) {
        entry.failure.service = left_out::past_read_limit;
        entry.state = entry_state::done;
        continue;
      }
      entry.settle_until = settle_time(entry.status.st_ctim, *entry.kind);
      from.read_left -= entry.status.st_size;
      entry.charged = true;
    }
    // Writers have held the section up as long as they may, or this wait
    // for the clock would take longer than they have left it.
    if (before(from.wait_left, time_until(entry.settle_until)) ||
        is_zero(from.wait_left)) {
      entry.failure.service = left_out::held_up;
      entry.state = entry_state::done;
      continue;
    }
    helper_request& request = requests[count];
    request = {};
    request.id = entry.id;
    request.kind = request_kind::read;
    if (read_checks.wait_for_writes) request.wait = entry.kind->wait;
    request.compare = read_checks.compare_status;
    request.pause = read_checks.after_piece != nullptr;
    request.settle_until = entry.settle_until;
    request.version = version_of(entry.status);
    fds[count] = entry.file.get();
    asked[count++] = &entry;
  }
  if (count == 0) return;
  // Once the last entry of a whole run is asked, the helper may end as soon
  // as it has answered, without the report waking it to.
  requests[count - 1].last = whole_run_planned &&
                             listing_source == source_count &&
                             asked[count - 1] == &entry_at(queue.count - 1);
  int error = helper_runs() ? 0 : start_helper(&helper);
  if (!error) {
    error = send_requests(helper, requests, count, fds, count);
    if (error) leave_the_helper(nullptr);
  }
  for (int index = 0; index < count; ++index) {
    asked[index]->state = error ? entry_state::done : entry_state::sent;
    if (error) asked[index]->failure = {true, failure_kind::not_read, error};
  }
}

// Adds the entry `name` of `from` at the end of the queue, resolved, or
// done where it cannot be read.
void enqueue(int from, const char* name) {
  queued_entry& entry = entry_at(queue.count++);
  entry = {};
  entry.name.reset(g_strdup(name));
  entry.source = from;
  const source& folder = sources[from];
  if (folder.resolve_at == -1) {
    if (is_shortage(folder.folder_error))
      entry.failure = {true, failure_kind::not_read, folder.folder_error};
    return;
  }
  const int file = open_entry(folder.resolve_at, name, &entry.status);
  const int error = errno;  // before any other call can change it
  entry.file.reset(file);
  if (file < 0) {
    if (is_shortage(error))
      entry.failure = {true, failure_kind::not_read, error};
    return;
  }
  entry.kind = file_system_of(file, entry.status.st_dev);
  if (!entry.kind) {
    // The program's limit only where the section's own folder is on such a
    // file system; a link from elsewhere to one is the entry's own fault.
    if (!file_system_at(folder.resolve_at))
      entry.failure = {true, failure_kind::no_write_wait, 0};
    return;
  }
  if (held_by_a_helper(entry.status)) {
    entry.failure.service = left_out::held_up;
    return;
  }
  entry.id = ++last_entry_id;
  entry.state = entry_state::to_send;
}

// Opens `from` for its entries to be queued.
void open_source(source* from) {
  from->opened = true;
  const char* path = from->planned.path;
  int folder = -1;
  if (from->planned.folder) {
    GError* listing_error = nullptr;
    from->listing.reset(g_dir_open(path, 0, &listing_error));
    if (!from->listing) {
      gerror_ptr error(listing_error);
      from->unlistable = true;
      from->shortage = shortage_of(error.get());
      return;
    }
    // The directory is opened again, by its name, for the entries to be
    // resolved from.
    folder = openat(from->directory, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    from->folder_error = errno;  // before any other call can change it
  } else if (from->directory != AT_FDCWD) {
    from->file_name.reset(g_strdup(path));
  } else {
    // One file is resolved in the folder it is in, whose file system
    // decides, as a section's folder does, whose fault a file system that
    // shows no write is.
    gtext_ptr folder_path(g_path_get_dirname(path));
    from->file_name.reset(g_path_get_basename(path));
    folder = open(folder_path.get(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    from->folder_error = errno;
  }
  from->folder.reset(folder);
  from->resolve_at = folder >= 0 ? folder
                     : from->file_name && from->directory != AT_FDCWD
                         ? from->directory
                         : -1;
}

// Tops up the queue from the sources in order, by halves, so that the
// helper reads a run of entries each time it is woken, and asks the helper
// for them.
void fill_queue() {
  if (queue.count > entries_ahead / 2 || listing_source == source_count)
    return;
  // The helper is forked before the queue holds descriptors and listings
  // that it would copy only to close. Should it fail, send_waiting says so.
  if (!helper_runs() && listing_source < source_count)
    (void)start_helper(&helper);
  // A helper with nothing to read is given the first entry at once, to read
  // while the rest are resolved: the report then seldom waits for it.
  bool helper_idle = true;
  for (int place = 0; place < queue.count; ++place)
    helper_idle = helper_idle && entry_at(place).state != entry_state::sent;
  while (queue.count < entries_ahead && listing_source < source_count) {
    source& from = sources[listing_source];
    if (!from.opened) open_source(&from);
    if (from.unlistable || from.listed) {
      ++listing_source;
      continue;
    }
    const gchar* name = from.planned.folder
                            ? g_dir_read_name(from.listing.get())
                            : from.file_name.get();
    if (name) {
      enqueue(listing_source, name);
      if (helper_idle && entry_at(queue.count - 1).state == entry_state::to_send) {
        send_waiting();
        helper_idle = false;
      }
    }
    if (!name || !from.planned.folder) {
      // Every entry is resolved: the source's descriptors go, for the next
      // to have them.
      from.listed = true;
      from.listing.reset();
      from.folder.reset();
      from.resolve_at = -1;
    }
  }
  send_waiting();
}

// Takes the entry at the front off the queue.
void pop_front() {
  queue.entries[queue.first] = {};
  queue.first = (queue.first + 1) % entries_ahead;
  --queue.count;
}

// One attempt at reading the entry at the front, as Jansson takes it: the
// frames of its bytes, and how it ended.
struct attempt {
  queued_entry* entry = nullptr;
  timespec* left = nullptr;  // of the entry's own time
  const unsigned char* bytes = nullptr;  // of the frame taken last
  size_t unread = 0;  // of those bytes
  bool first = true;  // no frame taken yet
  helper_frame last;  // the frame taken last
  frame_wait outcome = frame_wait::arrived;  // late or gone: the helper is
};

// Takes the next frame of `reading`'s entry, waiting within the entry's and
// its section's time. Returns false where none came.
bool take_frame(attempt* reading) {
  queued_entry& entry = *reading->entry;
  source& from = sources[entry.source];
  timespec allowed = std::min(*reading->left, from.wait_left, before);
  const timespec offered = allowed;
  reading->outcome =
      next_frame(&helper, &allowed, &reading->last, &reading->bytes);
  const timespec spent = minus(offered, allowed);
  *reading->left = minus(*reading->left, spent);
  from.wait_left = minus(from.wait_left, spent);
  // A frame of another read would be another file's bytes.
  if (reading->outcome == frame_wait::arrived && reading->last.id != entry.id)
    reading->outcome = frame_wait::gone;
  if (reading->outcome != frame_wait::arrived) return false;
  reading->unread = reading->last.length;
  if (reading->first && read_checks.after_piece) {
    read_checks.after_piece(entry.file.get(), read_checks.data);
    helper_request go_on;
    go_on.id = entry.id;
    go_on.kind = request_kind::go_on;
    if (send_requests(helper, &go_on, 1, nullptr, 0) != 0) {
      reading->outcome = frame_wait::gone;
      return false;
    }
  }
  reading->first = false;
  return true;
}

// Jansson's input callback: the next bytes of the attempt, 0 at its end,
// or -1 when no more came.
size_t read_attempt(void* buffer, size_t size, void* data) {
  auto* reading = static_cast<attempt*>(data);
  while (reading->unread == 0) {
    if (!reading->first && reading->last.end != frame_end::more) return 0;
    if (!take_frame(reading)) return static_cast<size_t>(-1);
  }
  const size_t count = std::min(size, reading->unread);
  std::memcpy(buffer, reading->bytes, count);
  reading->bytes += count;
  reading->unread -= count;
  return count;
}

// Takes what is left of the attempt's frames, whatever Jansson did not.
// Returns false where they did not all come.
bool finish_attempt(attempt* reading) {
  while (reading->first || reading->last.end == frame_end::more)
    if (!take_frame(reading)) return false;
  return true;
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

// Loads `reading` as Jansson's JSON_DECODE_ANY decodes. Returns a new
// reference or null; `out_of_memory` tells whether any allocation failed.
json_t* load_attempt(attempt* reading, bool* out_of_memory) {
  json_malloc_t saved_malloc;
  json_free_t saved_free;
  json_get_alloc_funcs(&saved_malloc, &saved_free);
  watched_malloc = saved_malloc;
  allocation_failed = false;
  json_set_alloc_funcs(watching_malloc, saved_free);
  json_t* document =
      json_load_callback(read_attempt, reading, JSON_DECODE_ANY, nullptr);
  json_set_alloc_funcs(saved_malloc, saved_free);
  *out_of_memory = allocation_failed;
  return document;
}

// Sends the helper its word on the entry whose read changed: read
// `version` again, or stop. Returns whether it could.
bool send_word(const queued_entry& entry, request_kind kind,
               const file_version& version, const timespec& settle_until) {
  helper_request word;
  word.id = entry.id;
  word.kind = kind;
  word.version = version;
  word.settle_until = settle_until;
  return send_requests(helper, &word, 1, nullptr, 0) == 0;
}

// Reads the entry `entry`, asked of the helper, as read_next_entry says.
json_t* read_asked(queued_entry* entry, load_failure* failure) {
  source& from = sources[entry->source];
  // The first read may wait for the clock on top of its own time.
  timespec left = plus(document_wait_limit, time_until(entry->settle_until));
  for (int attempt_number = 1;; ++attempt_number) {
    attempt reading;
    reading.entry = entry;
    reading.left = &left;
    bool out_of_memory;
    json_ptr document(load_attempt(&reading, &out_of_memory));
    if (!finish_attempt(&reading)) {
      if (reading.outcome == frame_wait::late) {
        // The helper may be waiting for the writer yet, and is left to it.
        leave_the_helper(&entry->status);
        failure->service = left_out::held_up;
      } else {
        leave_the_helper(nullptr);
        *failure = {true, failure_kind::helper_died, 0};
      }
      return nullptr;
    }
    switch (reading.last.end) {
      case frame_end::whole:
        if (out_of_memory) {
          *failure = {true, failure_kind::not_read, ENOMEM};
          return nullptr;
        }
        return document.release();
      case frame_end::failed:
        if (is_shortage(reading.last.error))
          *failure = {true, failure_kind::not_read, reading.last.error};
        return nullptr;
      case frame_end::no_proc:
        *failure = {true,
                    proc_here() == proc_state::foreign
                        ? failure_kind::foreign_proc
                        : failure_kind::no_proc,
                    0};
        return nullptr;
      case frame_end::more:  // not after finish_attempt
      case frame_end::wrap:  // never handed out
      case frame_end::changed:
        break;
    }
    // The version dropped is gone, and nothing else may be alive: its
    // memory goes before the next is read.
    document.reset();
    release_document_arena();
    const file_version& after = reading.last.after;
    const timespec settle_until = settle_time(after.changed, *entry->kind);
    const bool in_time = !before(std::min(left, from.wait_left, before),
                                 time_until(settle_until));
    const bool in_reach = after.size <= from.read_left;
    if (out_of_memory || attempt_number == document_read_attempts ||
        !in_time || !in_reach) {
      if (!send_word(*entry, request_kind::stop, after, settle_until)) {
        leave_the_helper(nullptr);
        *failure = {true, failure_kind::helper_died, 0};
        return nullptr;
      }
      if (out_of_memory)
        *failure = {true, failure_kind::not_read, ENOMEM};
      else
        failure->service =
            in_reach ? left_out::kept_changing : left_out::past_read_limit;
      return nullptr;
    }
    from.read_left -= after.size;
    if (!send_word(*entry, request_kind::again, after, settle_until)) {
      leave_the_helper(nullptr);
      *failure = {true, failure_kind::helper_died, 0};
      return nullptr;
    }
  }
}

// Drops everything queued and read ahead, and the plan.
void forget_plan() {
  bool asked = false;
  while (queue.count > 0) {
    asked = asked || queue.entries[queue.first].state == entry_state::sent;
    pop_front();
  }
  // What it was asked would otherwise be taken for what is asked next.
  if (asked) leave_helper(&helper, nullptr);
  for (int index = 0; index < source_count; ++index) sources[index] = {};
  source_count = 0;
  whole_run_planned = false;
  listing_source = 0;
  reading_source = -1;
  known_count = 0;
}

}  // namespace

void plan_reading(const read_source* sources_planned, int count) {
  forget_plan();
  count = std::min(count, most_planned_sources);
  for (int index = 0; index < count; ++index)
    sources[index].planned = sources_planned[index];
  source_count = count;
  whole_run_planned = true;
}

bool begin_source(int directory, const char* path, bool folder,
                  int* shortage) {
  const int next = reading_source + 1;
  const bool planned = next < source_count && directory == AT_FDCWD &&
                       sources[next].planned.folder == folder &&
                       std::strcmp(sources[next].planned.path, path) == 0;
  if (!planned) {
    forget_plan();
    sources[0].planned = {path, folder};
    sources[0].directory = directory;
    source_count = 1;
  }
  reading_source = planned ? next : 0;
  source& begun = sources[reading_source];
  if (!begun.opened) open_source(&begun);
  *shortage = begun.shortage;
  return !begun.unlistable;
}

const char* next_entry_name() {
  for (;;) {
    if (queue.count > 0) {
      queued_entry& front = queue.entries[queue.first];
      if (front.source == reading_source) return front.name.get();
      if (front.source > reading_source) return nullptr;
      // An entry of a source before, left unread: what the helper was
      // asked of it would be taken for the next entry's.
      if (front.state == entry_state::sent) leave_the_helper(nullptr);
      pop_front();
      continue;
    }
    if (reading_source < 0 || sources[reading_source].listed ||
        sources[reading_source].unlistable || listing_source > reading_source)
      return nullptr;
    fill_queue();
  }
}

json_t* read_next_entry(load_failure* failure) {
  *failure = {};
  queued_entry& entry = queue.entries[queue.first];
  if (entry.state == entry_state::to_send) send_waiting();
  json_t* document = nullptr;
  if (entry.state == entry_state::sent)
    document = read_asked(&entry, failure);
  else
    *failure = entry.failure;
  pop_front();
  fill_queue();
  return document;
}

void finish_reading() {
  forget_plan();
  finish_helpers(&helper);
}

json_t* load_entry(int directory, const char* name, load_failure* failure) {
  *failure = {};
  int shortage;
  (void)begin_source(directory, name, false, &shortage);
  json_t* document = next_entry_name() ? read_next_entry(failure) : nullptr;
  forget_plan();
  return document;
}

json_t* load_document(const char* path) {
  load_failure failure;
  return load_entry(AT_FDCWD, path, &failure);
}
