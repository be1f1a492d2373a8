#include "report/read.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "report/arena.h"
#include "report/file_system.h"
#include "report/helper.h"
#include "report/times.h"
#include "util/handles.h"

document_read_checks read_checks;

namespace {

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

// Where a source's listing stands.
enum class listing : uint8_t {
  unasked,    // more to list, and no list of it asked now
  asked,      // a list of it asked of the helper
  done,       // every entry is in the queue or read
  cut_short,  // it cannot be listed, or no more of it will be
};

// A source as it is read: the folder its entries are resolved in, where
// its listing stands, and what its section has left of its bounds.
struct source {
  gtext_ptr file_name;  // one file: its name in `folder`
  int64_t read_left = section_read_limit;
  long lookups_left = section_lookup_limit;
  int64_t position = 0;  // in the folder, after what was listed
  read_source planned = {};
  timespec wait_left = section_wait_limit;
  struct stat folder_status = {};  // of `folder`, that names its listing
  fd_ptr folder;             // O_PATH, of the folder entries are resolved in
  int directory = AT_FDCWD;  // what `path` is relative to, borrowed
  int resolve_at = -1;       // `folder`, or `directory` for one file in it
  int folder_error = 0;      // why there is neither
  int shortage = 0;          // why it cannot be listed, where the program
                             // ran short
  load_failure cut;          // why its listing was cut short
  listing state = listing::unasked;
  bool continues = false;    // the helper that runs has its listing open
  bool opened = false;
  bool answered = false;     // its first list was answered, or cannot be
  bool unlistable = false;   // a folder that cannot be listed
};

source sources[most_planned_sources];
int source_count = 0;
bool whole_run_planned = false;  // by plan_reading: nothing follows it
int listing_source = 0;  // the source listed now, or next
int reading_source = -1;  // the source begun last

// The list asked of the helper, if one is: the sources of its folders, in
// order, from `listing_source` on, and how many of them are answered.
struct asked_list {
  uint64_t id = 0;
  int sources[helper_list_folders] = {};
  int64_t lent[helper_list_folders] = {};  // of each one's read limit, to
                                           // read ahead with
  int count = 0;
  int answered = 0;
};
asked_list list_asked;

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

// Entries on their way to be read, in order, across sources: at most
// `reads_ahead` of them, and lists of at most `list_most` entries.
struct entry_queue {
  queued_entry entries[helper_reads_ahead];
  int first = 0;
  int count = 0;
};
entry_queue queue;
int reads_ahead = helper_reads_ahead;
int list_most = helper_list_most;
uint64_t last_request_id = 0;

queued_entry& entry_at(int place) {
  return queue.entries[(queue.first + place) % helper_reads_ahead];
}

// The descriptors, beyond these, that the report and each helper may hold
// besides those of queued entries and of a list's: standard streams, the
// sockets, the folder, /proc's.
constexpr long reserved_descriptors = 16;

// The descriptors the process may open.
rlim_t descriptors = RLIM_INFINITY;
bool descriptors_known = false;

// Reads only as far ahead as the process may open descriptors for: the
// report holds one for each entry queued and each of a list not yet taken,
// and the helper one for each read asked and each entry it lists.
void size_reading_ahead() {
  // Looked at once: the program changes no limit.
  if (!descriptors_known) {
    rlimit limit = {};
    descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur
                                                        : RLIM_INFINITY;
    descriptors_known = true;
  }
  long most = helper_reads_ahead;
  if (descriptors != RLIM_INFINITY)
    most = (static_cast<long>(std::min<rlim_t>(descriptors, 1 << 20)) -
            reserved_descriptors) * 2 / 3;
  reads_ahead = static_cast<int>(std::clamp<long>(most, 1, helper_reads_ahead));
  list_most = std::clamp(reads_ahead / 2, 1, helper_list_most);
}

// The helper that runs, if one does.
file_helper helper;

bool helper_runs() { return helper.socket >= 0; }

// Gives the sources of the list asked back what they lent it to read
// ahead with and it did not, and forgets the list.
void forget_list() {
  for (int index = list_asked.answered; index < list_asked.count; ++index)
    sources[list_asked.sources[index]].read_left += list_asked.lent[index];
  list_asked = {};
}

// Every entry and list asked of the helper that was just left is asked
// again of the next; the entries' sizes stay taken. An entry of the file
// that `held` describes, which the helper was left still waiting on, under
// this name or another, shows its name at once instead, as it would in a
// later run: asked again, it would hold the section up once more and leave
// one more helper waiting on it.
void ask_again_of_the_next(const struct stat* held) {
  for (int place = 0; place < queue.count; ++place) {
    queued_entry& entry = entry_at(place);
    if (entry.state == entry_state::done) continue;
    if (held && entry.status.st_dev == held->st_dev &&
        entry.status.st_ino == held->st_ino) {
      entry.failure.service = left_out::held_up;
      entry.state = entry_state::done;
    } else {
      entry.state = entry_state::to_send;
    }
  }
  for (int index = 0; index < source_count; ++index) {
    if (sources[index].state == listing::asked)
      sources[index].state = listing::unasked;
    sources[index].continues = false;
  }
  forget_list();
}

// Leaves the helper, naming the file or folder that `status` describes as
// held by it (none for null), and asks what it had of the next.
void leave_the_helper(const struct stat* status) {
  ask_again_of_the_next(leave_helper(&helper, status) ? status : nullptr);
}

// The time until which the first read of a file changed at `changed`, on
// the file system `kind`, waits for the clock (file_system.h).
timespec settle_time(const timespec& changed, const file_system& kind) {
  timespec now;
  if (!read_checks.settle || clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
    return {};
  return settle_time(changed, kind, now);
}

// How long from now until `until`, on the coarse real-time clock.
timespec time_until(const timespec& until) {
  if (is_zero(until)) return {};
  timespec now;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return {};
  return minus(until, now);
}

// Cuts the listing of `from` short for `why`.
void cut_listing(source* from, const load_failure& why) {
  from->state = listing::cut_short;
  from->cut = why;
  if (!from->answered) {
    from->answered = true;
    from->unlistable = why.own && why.kind == failure_kind::not_listed;
    from->shortage = from->unlistable ? why.error : 0;
  }
}

// Adds an entry of the source `from` named `name`, which is done at once:
// its label shows, and `failure` says why.
queued_entry& enqueue_done(int from, const char* name, size_t length) {
  queued_entry& entry = entry_at(queue.count++);
  entry = {};
  entry.name.reset(g_strndup(name, length));
  entry.source = from;
  return entry;
}

// Cuts the listing of the source `index` short, as `why` says; one file's
// is its entry, which then shows its name, held up or not read as the
// listing was.
void cut_source(int index, const load_failure& why) {
  source& from = sources[index];
  if (from.planned.folder) {
    cut_listing(&from, why);
    return;
  }
  queued_entry& entry = enqueue_done(index, from.file_name.get(),
                                     std::strlen(from.file_name.get()));
  if (why.service != left_out::none)
    entry.failure.service = left_out::held_up;
  else
    entry.failure = {true, failure_kind::helper_died, 0};
  from.state = listing::done;
  from.answered = true;
}

// What opening a source's folder came to.
struct folder_opened {
  int fd = -1;    // O_PATH, owned, where it opened
  int error = 0;  // why it did not; for a helper that could not start,
                  // that error, with `own`
  bool own = false;
  bool held = false;  // the helper waited on its path too long
  bool died = false;  // the helper ended as it opened it
  struct stat status = {};
};

// Opens, in a helper, the folders of the sources `opening`, `count` of
// them, at `paths` (`size` bytes, each path ended by a NUL), relative to
// the folder open at `directory`, into `opened`, by source. Looking a path up
// may wait on a folder above it whose lock a writer holds, or on a file
// system's server: each waits within its source's time, and one that waits too
// long leaves its helper, and the paths after it are asked of the next.
void open_in_helpers(const int* opening, int count, int directory,
                     const char* paths, size_t size, folder_opened* opened) {
  for (int first = 0; first < count;) {
    helper_request request;
    request.id = ++last_request_id;
    request.kind = request_kind::open;
    int error = helper_runs() ? 0 : start_helper(&helper);
    if (!error) error = send_open(helper, request, paths, size, directory);
    if (error) {
      if (helper_runs()) leave_the_helper(nullptr);
      for (int index = first; index < count; ++index)
        opened[opening[index]] = {.error = error, .own = true};
      return;
    }
    int answered = first;
    const char* path = paths;  // of `answered`
    for (; answered < count; ++answered, path += std::strlen(path) + 1) {
      source& from = sources[opening[answered]];
      helper_frame frame;
      const unsigned char* bytes;
      timespec allowed = std::min(document_wait_limit, from.wait_left, before);
      const timespec offered = allowed;
      frame_wait outcome =
          next_frame(&helper, &allowed, &frame, &bytes, nullptr);
      from.wait_left = minus(from.wait_left, minus(offered, allowed));
      opened_folder record;
      if (outcome == frame_wait::arrived) {
        if (frame.id != request.id || frame.end != frame_end::opened ||
            frame.length != sizeof record)
          outcome = frame_wait::gone;
        else
          std::memcpy(&record, bytes, sizeof record);
        if (outcome == frame_wait::arrived &&
            record.path != static_cast<uint32_t>(answered - first))
          outcome = frame_wait::gone;
      }
      folder_opened& result = opened[opening[answered]];
      if (outcome != frame_wait::arrived) {
        if (outcome == frame_wait::late)
          result.held = true;
        else
          result.died = true;
        leave_the_helper(nullptr);
        break;
      }
      result.error = record.error;
      if (record.error == 0) {
        result.fd = take_sent_descriptor(&helper);
        result.status = record.status;
        // Where the kernel had no room to give it, the program ran short.
        if (result.fd < 0) result.error = EMFILE;
      }
    }
    drop_sent_descriptors(&helper);
    if (answered == count) return;
    // The paths after the one left waiting go to the next helper.
    path += std::strlen(path) + 1;
    size -= static_cast<size_t>(path - paths);
    paths = path;
    first = answered + 1;
  }
}

// Sets the source `index` up from `opened`, what opening its folder came
// to: where it cannot be listed, or its one file read, it is done.
void take_opened(int index, folder_opened* opened) {
  source& from = sources[index];
  if (opened->held) {
    cut_source(index,
               {false, failure_kind::not_listed, 0, left_out::listing_held_up});
    return;
  }
  if (opened->died) {
    cut_source(index, {true, failure_kind::listing_died, 0});
    return;
  }
  if (from.planned.folder) {
    if (opened->fd < 0) {
      const int error = opened->error;
      cut_listing(&from, {true, failure_kind::not_listed,
                          opened->own || is_shortage(error) ? error : 0});
      // The folder's own fault, or said by its shortage.
      if (!opened->own) from.cut = {};
      return;
    }
  }
  from.folder.reset(opened->fd);
  opened->fd = -1;
  from.folder_status = opened->status;
  from.folder_error = opened->error;
  const int folder = from.folder.get();
  from.resolve_at = folder >= 0 ? folder
                    : from.file_name && from.directory != AT_FDCWD
                        ? from.directory
                        : -1;
  if (from.resolve_at != -1) return;
  queued_entry& entry = enqueue_done(index, from.file_name.get(),
                                     std::strlen(from.file_name.get()));
  if (opened->own || is_shortage(opened->error))
    entry.failure = {true, failure_kind::not_read, opened->error};
  from.state = listing::done;
  from.answered = true;
}

// Opens the folder at `path`, relative to `directory`, here and at once into
// `opened`, where the kernel's lookup cache holds every component of it:
// such a lookup takes no lock and waits on no file system's server, and the
// status taken is the one cached, which asks no server either. Returns
// false where it does not, for a helper to look the path up.
bool open_cached(int directory, const char* path, folder_opened* opened) {
  // Valgrind knows no openat2, and says so on standard error.
  if (under_valgrind()) return false;
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  fd_ptr folder(static_cast<int>(
      syscall(SYS_openat2, directory, path, &how, sizeof how)));
  if (!folder) return false;
  struct statx cached;
  if (statx(folder.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
            STATX_BASIC_STATS, &cached) != 0)
    return false;
  struct stat& status = opened->status;
  status = {};
  status.st_dev = makedev(cached.stx_dev_major, cached.stx_dev_minor);
  status.st_ino = cached.stx_ino;
  status.st_mode = cached.stx_mode;
  status.st_nlink = cached.stx_nlink;
  status.st_uid = cached.stx_uid;
  status.st_gid = cached.stx_gid;
  status.st_size = static_cast<off_t>(cached.stx_size);
  status.st_mtim = {cached.stx_mtime.tv_sec, cached.stx_mtime.tv_nsec};
  status.st_ctim = {cached.stx_ctime.tv_sec, cached.stx_ctime.tv_nsec};
  opened->fd = folder.release();
  return true;
}

// Opens the source `index` for its entries to be listed, and with it every
// source after it that is not open yet: its folder, with O_PATH, which
// acts on nothing and waits for no lock of the folder's, looked up here
// where the lookup cache holds the path whole and by a helper elsewhere;
// listing it is the helper's. One file's folder is its path's. It comes
// first, before anything is asked of the helper, or after the plan was
// dropped with what was asked: so the answers are the opens'.
void open_source(int index) {
  // The helper starts before the folders take their descriptors, which a
  // low limit would otherwise leave it none for: it lists them all.
  if (!helper_runs()) (void)start_helper(&helper);
  // By source: its folder's path, and what opening it came to. The sources
  // taken here, in order, and those of them for a helper to open.
  gtext_ptr folder_paths[most_planned_sources];
  folder_opened opened[most_planned_sources];
  int taken[most_planned_sources];
  int taken_count = 0;
  int opening[most_planned_sources];
  int count = 0;
  for (int later = index; later < source_count; ++later) {
    source& from = sources[later];
    if (from.opened) continue;
    from.opened = true;
    if (!from.planned.folder) {
      if (from.directory != AT_FDCWD) {
        // One file in a folder the caller opened: resolved there.
        from.file_name.reset(g_strdup(from.planned.path));
        from.resolve_at = from.directory;
        continue;
      }
      // One file is resolved in the folder it is in, whose file system
      // decides, as a section's folder does, whose fault a file system
      // that shows no write is.
      from.file_name.reset(g_path_get_basename(from.planned.path));
    }
    folder_paths[later].reset(from.planned.folder
                                  ? g_strdup(from.planned.path)
                                  : g_path_get_dirname(from.planned.path));
    taken[taken_count++] = later;
    if (!open_cached(from.directory, folder_paths[later].get(), &opened[later]))
      opening[count++] = later;
  }
  // Each path is looked up from a folder that this process gives the
  // helper, as it sees it now: the root for an absolute one, which opening
  // looks nothing up, the folder given, or the working folder. Each run of
  // sources from the same is one open, as room allows.
  constexpr int from_root = -2;
  auto base_of = [](const source& from) {
    return from.planned.path[0] == '/' ? from_root : from.directory;
  };
  for (int first = 0; first < count;) {
    const int base = base_of(sources[opening[first]]);
    char paths[PATH_MAX];
    size_t size = 0;
    int last = first;
    for (; last < count && base_of(sources[opening[last]]) == base; ++last) {
      const char* relative = folder_paths[opening[last]].get();
      while (*relative == '/') ++relative;
      if (!*relative) relative = ".";
      const size_t length = std::strlen(relative) + 1;
      // The helper takes less than PATH_MAX of paths at once.
      if (length >= sizeof paths - size) break;
      std::memcpy(paths + size, relative, length);
      size += length;
    }
    const fd_ptr own_base(
        base == from_root  ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
        : base == AT_FDCWD ? open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                           : -1);
    int base_fd = base;
    if (own_base) base_fd = own_base.get();
    if (last == first || base_fd < 0) {
      // A path too long for any folder, as the kernel says of one; or a
      // folder to look it up from that this process could not open.
      const int error = last == first ? ENAMETOOLONG : errno;
      if (last == first) ++last;
      for (int place = first; place < last; ++place)
        opened[opening[place]].error = error;
    } else {
      open_in_helpers(opening + first, last - first, base_fd, paths, size,
                      opened);
    }
    first = last;
  }
  for (int place = 0; place < taken_count; ++place)
    take_opened(taken[place], &opened[taken[place]]);
}

// Whether the source `index` has entries left to list, once opened, where
// the queue has room for its first entry. A folder that a helper of an
// earlier run still waits on is not listed again.
bool to_list(int index) {
  source& from = sources[index];
  if (!from.opened) {
    if (queue.count >= reads_ahead) return true;
    open_source(index);
    if (from.state == listing::unasked && from.planned.folder &&
        held_by_a_helper(from.folder_status))
      cut_listing(&from, {false, failure_kind::not_listed, 0,
                          left_out::listing_held_up});
  }
  return from.state == listing::unasked || from.state == listing::asked;
}

// The source whose list may be asked next, or null when every source is
// listed.
source* source_to_list() {
  for (; listing_source < source_count; ++listing_source)
    if (to_list(listing_source)) return &sources[listing_source];
  return nullptr;
}

// Asks the helper for every entry of the queue not yet asked, in order,
// and then for the next entries of the source being listed, once the queue
// has room for them; starts a helper if none runs. An entry that its
// section's bounds leave no room for is done instead.
void send_asks() {
  // Made once: each call fills only what it sends.
  static helper_request requests[helper_reads_ahead];
  int fds[helper_reads_ahead];
  queued_entry* asked[helper_reads_ahead];
  int count = 0;
  for (int place = 0; place < queue.count; ++place) {
    queued_entry& entry = entry_at(place);
    if (entry.state != entry_state::to_send) continue;
    if (!entry.file) {
      // Read ahead without its descriptor, which the kernel had no room
      // for, and asked again of the next helper.
      entry.failure = {true, failure_kind::not_read, EMFILE};
      entry.state = entry_state::done;
      continue;
    }
    source& from = sources[entry.source];
    if (!entry.charged) {
      if (entry.status.st_size > from.read_left) {
        entry.failure.service = left_out::past_limits;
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
  source* listed = source_to_list();
  const int room = reads_ahead - queue.count;
  const bool list = listed && listed->state == listing::unasked &&
                    (room >= list_most || (room > 0 && queue.count == 0));
  const int reads = count;
  if (reads == 0 && !list) return;
  // Once the last entry of a whole run is asked, the helper may end as soon
  // as it has answered, without the report waking it to.
  if (reads > 0)
    requests[reads - 1].last = !listed && whole_run_planned &&
                               asked[reads - 1] == &entry_at(queue.count - 1);
  int error = helper_runs() ? 0 : start_helper(&helper);
  // A list takes the folders after its first source that are still to
  // list, so that one answer lists several small sections. It goes in a
  // message of its own, after the reads.
  helper_request list_header;
  list_request params;
  int list_fds[helper_list_folders];
  if (!error && list) {
    list_asked = {};
    list_asked.id = ++last_request_id;
    // The reads it reads ahead take the ids after its own.
    last_request_id += static_cast<uint64_t>(list_most);
    for (int index = listing_source;
         index < source_count && list_asked.count < helper_list_folders;
         ++index) {
      if (list_asked.count > 0 &&
          (!to_list(index) || !sources[index].planned.folder))
        break;
      list_fds[list_asked.count] = sources[index].resolve_at;
      // What it may read ahead comes out of its section's read limit until
      // it is answered: half of what the first has left, which entries
      // read before may want again, and all of what the others have.
      source& lender = sources[index];
      const int64_t lent =
          list_asked.count == 0 ? lender.read_left / 2 : lender.read_left;
      lender.read_left -= lent;
      list_asked.lent[list_asked.count] = lent;
      list_asked.sources[list_asked.count++] = index;
    }
    list_header.id = list_asked.id;
    list_header.kind = request_kind::list;
    params.named = !listed->planned.folder;
    params.continues = listed->continues;
    params.folders = static_cast<uint8_t>(list_asked.count);
    params.count = static_cast<uint32_t>(std::min(room, list_most));
    params.position = listed->position;
    params.lookups = listed->lookups_left;
    params.fresh_lookups = section_lookup_limit;
    params.read_ahead = true;
    params.settle = read_checks.settle;
    params.waits = read_checks.wait_for_writes;
    params.compare = read_checks.compare_status;
    params.pause = read_checks.after_piece != nullptr;
    params.read_left = list_asked.lent[0];
    params.fresh_read_left = section_read_limit;
    params.wait_left = listed->wait_left;
    params.fresh_wait_left = section_wait_limit;
    // Where it lists the run's last sources, the helper may end once it has
    // read all it listed ahead.
    params.last = whole_run_planned &&
                  list_asked.sources[list_asked.count - 1] == source_count - 1;
  }
  if (!error && reads > 0)
    error = send_requests(helper, requests, reads, fds, reads);
  if (!error && list)
    error = send_list(helper, list_header, params, list_fds,
                      params.named ? listed->file_name.get() : nullptr);
  if (error && helper_runs()) leave_the_helper(nullptr);
  for (int index = 0; index < reads; ++index) {
    asked[index]->state = error ? entry_state::done : entry_state::sent;
    if (error) asked[index]->failure = {true, failure_kind::not_read, error};
  }
  if (!list) return;
  if (!error) {
    for (int index = 0; index < list_asked.count; ++index)
      sources[list_asked.sources[index]].state = listing::asked;
    return;
  }
  forget_list();
  if (listed->planned.folder) {
    cut_listing(listed, {true, failure_kind::not_listed, error});
  } else {
    const char* name = listed->file_name.get();
    enqueue_done(listing_source, name, std::strlen(name)).failure = {
        true, failure_kind::not_read, error};
    listed->state = listing::done;
    listed->answered = true;
  }
}

// Adds the entry that the helper listed as `record`, with its name, to the
// queue: to be read, or done where it cannot be.
void enqueue_listed(int from, const listed_entry& record, const char* name) {
  const source& folder = sources[from];
  const bool named = !folder.planned.folder;
  queued_entry& entry =
      named ? enqueue_done(from, folder.file_name.get(),
                           std::strlen(folder.file_name.get()))
            : enqueue_done(from, name, record.name_length);
  if (record.error == ENOSPC) {
    entry.failure.service = left_out::past_limits;
    return;
  }
  if (record.error) {
    if (is_shortage(record.error))
      entry.failure = {true, failure_kind::not_read, record.error};
    return;
  }
  entry.file.reset(take_sent_descriptor(&helper));
  entry.status = record.status;
  entry.kind = file_system_of(record.file_system);
  if (record.read_id) {
    // Read ahead as asked: what the helper checked, the report would have.
    // Its frames follow whether or not the kernel gave the report its
    // descriptor; without it, it cannot be asked again (send_asks).
    entry.id = record.read_id;
    entry.state = entry_state::sent;
    entry.charged = true;
    entry.settle_until = record.settle_until;
    return;
  }
  if (!entry.file) {
    // The kernel gave the report none: it has no room for more.
    entry.failure = {true, failure_kind::not_read, EMFILE};
    return;
  }
  if (!entry.kind) {
    // The program's limit only where the section's own folder is on such a
    // file system; a link from elsewhere to one is the entry's own fault.
    if (!file_system_of(record.folder_file_system))
      entry.failure = {true, failure_kind::no_write_wait, 0};
    return;
  }
  if (held_by_a_helper(entry.status)) {
    entry.failure.service = left_out::held_up;
    return;
  }
  entry.id = ++last_request_id;
  entry.state = entry_state::to_send;
}

// Takes the helper's answer to the list asked, waiting for it within the
// time of the source being listed: its entries join the queue, and are
// asked to be read with the next list. The helper has answered every read
// asked before.
void take_listing() {
  timespec left = document_wait_limit;
  int64_t read_ahead[helper_list_folders] = {};  // by each folder's entries
  for (;;) {
    const int listed_index = list_asked.sources[list_asked.answered];
    source& from = sources[listed_index];
    helper_frame frame;
    const unsigned char* bytes;
    timespec allowed = std::min(left, from.wait_left, before);
    const timespec offered = allowed;
    frame_wait outcome =
        next_frame(&helper, &allowed, &frame, &bytes, &from.folder_status);
    const timespec spent = minus(offered, allowed);
    left = minus(left, spent);
    from.wait_left = minus(from.wait_left, spent);
    if (outcome == frame_wait::arrived && frame.id != list_asked.id)
      outcome = frame_wait::gone;
    listed_entry record;
    listing_end end;
    if (outcome == frame_wait::arrived) {
      const uint32_t folder = static_cast<uint32_t>(list_asked.answered);
      if (frame.end == frame_end::listed && frame.length >= sizeof record) {
        std::memcpy(&record, bytes, sizeof record);
        if (frame.length != sizeof record + record.name_length ||
            record.folder != folder)
          outcome = frame_wait::gone;
      } else if (frame.end == frame_end::list_end &&
                 frame.length == sizeof end) {
        std::memcpy(&end, bytes, sizeof end);
        if (end.folder != folder) outcome = frame_wait::gone;
      } else {
        outcome = frame_wait::gone;
      }
    }
    if (outcome == frame_wait::late) {
      // The helper may be waiting on the folder yet, and is left to it.
      forget_list();
      cut_source(listed_index, {false, failure_kind::not_listed, 0,
                                left_out::listing_held_up});
      leave_the_helper(&from.folder_status);
      return;
    }
    if (outcome == frame_wait::gone) {
      forget_list();
      cut_source(listed_index, {true, failure_kind::listing_died, 0});
      leave_the_helper(nullptr);
      return;
    }
    if (frame.end == frame_end::listed) {
      enqueue_listed(listed_index, record,
                     reinterpret_cast<const char*>(bytes) + sizeof record);
      if (record.read_id)
        read_ahead[list_asked.answered] += record.status.st_size;
      continue;
    }
    from.read_left += list_asked.lent[list_asked.answered] -
                      read_ahead[list_asked.answered];
    list_asked.lent[list_asked.answered] = 0;
    from.lookups_left -= end.lookups;
    from.position = end.position;
    from.continues = true;
    if (end.error && !from.answered) {
      cut_listing(&from, {true, failure_kind::not_listed,
                          is_shortage(end.error) ? end.error : 0});
      from.cut = {};
    } else if (end.error && is_shortage(end.error)) {
      cut_listing(&from, {true, failure_kind::not_listed, end.error});
    } else {
      from.state = end.done || end.error ? listing::done : listing::unasked;
      from.answered = true;
    }
    ++list_asked.answered;
    if (!end.last && list_asked.answered < list_asked.count) continue;
    // The folders after one not done are not listed: asked again later.
    for (int index = list_asked.answered; index < list_asked.count; ++index)
      sources[list_asked.sources[index]].state = listing::unasked;
    forget_list();
    drop_sent_descriptors(&helper);
    send_asks();
    return;
  }
}

// Takes the entry at the front off the queue.
void pop_front() {
  queue.entries[queue.first] = {};
  queue.first = (queue.first + 1) % helper_reads_ahead;
  --queue.count;
}

// Drops the entries queued of sources before `index`, left unread, and
// the listings of those not listed to their end: what the helper was asked
// of them would be taken for what is asked next.
void drop_sources_before(int index) {
  bool asked = false;
  while (queue.count > 0 && queue.entries[queue.first].source < index) {
    asked = asked || queue.entries[queue.first].state == entry_state::sent;
    pop_front();
  }
  for (int earlier = 0; earlier < index && earlier < source_count; ++earlier) {
    source& from = sources[earlier];
    if (from.state != listing::unasked && from.state != listing::asked)
      continue;
    asked = asked || from.state == listing::asked;
    from.state = listing::done;
    from.answered = true;
  }
  listing_source = std::max(listing_source, index);
  if (asked) leave_the_helper(nullptr);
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
  reading->outcome = next_frame(&helper, &allowed, &reading->last,
                                &reading->bytes, &entry.status);
  const timespec spent = minus(offered, allowed);
  *reading->left = minus(*reading->left, spent);
  from.wait_left = minus(from.wait_left, spent);
  // A frame of another request would be another file's bytes.
  if (reading->outcome == frame_wait::arrived &&
      (reading->last.id != entry.id || reading->last.end == frame_end::listed ||
       reading->last.end == frame_end::list_end ||
       reading->last.end == frame_end::opened))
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

// What a failed allocation while loading says: the program ran short, or
// the document needs more memory than one may take.
load_failure short_of_memory() {
  if (document_arena_full()) return {false, failure_kind::not_read, 0, left_out::past_limits};
  return {true, failure_kind::not_read, ENOMEM};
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
          *failure = short_of_memory();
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
      case frame_end::more:      // not after finish_attempt
      case frame_end::wrap:      // never handed out
      case frame_end::listed:    // nor taken for a read
      case frame_end::list_end:
      case frame_end::opened:
      case frame_end::changed:
        break;
    }
    // The version dropped is gone, and nothing else may be alive: its
    // memory goes before the next is read.
    document.reset();
    const load_failure shortage = short_of_memory();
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
        *failure = shortage;
      else
        failure->service =
            in_reach ? left_out::kept_changing : left_out::past_limits;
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
  for (int index = 0; index < source_count; ++index) {
    asked = asked || sources[index].state == listing::asked;
    sources[index] = {};
  }
  // What it was asked would otherwise be taken for what is asked next.
  if (asked) leave_helper(&helper, nullptr);
  list_asked = {};
  source_count = 0;
  whole_run_planned = false;
  listing_source = 0;
  reading_source = -1;
  size_reading_ahead();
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
  drop_sources_before(reading_source);
  source& begun = sources[reading_source];
  if (!begun.opened) open_source(reading_source);
  // Whether a folder can be listed, its first list tells.
  while (begun.planned.folder && !begun.answered) {
    send_asks();
    if (begun.state != listing::asked) break;
    take_listing();
  }
  *shortage = begun.shortage;
  return !begun.unlistable;
}

const char* next_entry_name() {
  for (;;) {
    if (queue.count > 0) {
      queued_entry& front = queue.entries[queue.first];
      if (front.source == reading_source) return front.name.get();
      if (front.source > reading_source) return nullptr;
      drop_sources_before(reading_source);
      continue;
    }
    if (reading_source < 0 || listing_source > reading_source) return nullptr;
    source& from = sources[reading_source];
    if (from.state == listing::unasked) send_asks();
    if (from.state == listing::asked)
      take_listing();
    else if (from.state != listing::done || queue.count == 0)
      return nullptr;
  }
}

json_t* read_next_entry(load_failure* failure) {
  *failure = {};
  queued_entry& entry = queue.entries[queue.first];
  if (entry.state == entry_state::to_send) send_asks();
  json_t* document = nullptr;
  if (entry.state == entry_state::sent)
    document = read_asked(&entry, failure);
  else
    *failure = entry.failure;
  pop_front();
  send_asks();
  return document;
}

load_failure listing_failure() {
  if (reading_source < 0 || reading_source >= source_count) return {};
  return sources[reading_source].cut;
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
