#include "report/helper.h"

#include <fcntl.h>
#include <link.h>
#include <linux/msdos_fs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "report/arena.h"
#include "report/kernel.h"
#include "report/resolve.h"
#include "report/times.h"

void (*before_blocking)() = nullptr;

file_version version_of(const struct stat& status) {
  return {status.st_size, status.st_mtim, status.st_ctim};
}

bool same_version(const file_version& a, const file_version& b) {
  auto same = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.size == b.size && same(a.modified, b.modified) &&
         same(a.changed, b.changed);
}

namespace {

constexpr char held_prefix[] = "orvane-report/held";
// The prefix of a name that the run which named a wait keeps while it runs:
// a run that finds it beside the held name runs beside that one, whose
// helper may be in a wait of a moment, not held.
constexpr char live_prefix[] = "orvane-report/live";

// Appends `number` in hexadecimal, without leading zeros, at `at`.
size_t put_hex(char* at, unsigned long long number) {
  int digits = 1;
  while (digits < 16 && (number >> (4 * digits)) != 0) ++digits;
  for (int digit = digits - 1; digit >= 0; --digit)
    *at++ = "0123456789abcdef"[(number >> (4 * digit)) & 0xf];
  return static_cast<size_t>(digits);
}

}  // namespace

abstract_name held_name(const struct stat& status) {
  // Looked up for every entry: formatted by hand, not by printf.
  abstract_name name{};
  std::memcpy(name.bytes + 1, held_prefix, sizeof held_prefix - 1);
  size_t length = 1 + sizeof held_prefix - 1;
  for (const unsigned long long number :
       {static_cast<unsigned long long>(status.st_dev),
        static_cast<unsigned long long>(status.st_ino)}) {
    name.bytes[length++] = '/';
    length += put_hex(name.bytes + length, number);
  }
  name.length = length;
  return name;
}

namespace {

// The ring of frames that a helper puts its answers in, and the report
// takes them from. Each side moves its own count alone, and only on, by the
// bytes of whole frames (modulo 2^32); so the bytes between the counts are
// the helper's to write, the others the report's to read.
constexpr uint32_t ring_size = uint32_t{256} * 1024;
static_assert(sizeof(helper_frame) % 8 == 0);

// The room that a frame of `length` bytes takes.
constexpr uint32_t frame_size(uint32_t length) {
  return static_cast<uint32_t>(sizeof(helper_frame)) + ((length + 7) & ~7U);
}

struct answer_ring {
  std::atomic<uint32_t> written{0};  // by the helper: bytes put in
  std::atomic<uint32_t> taken{0};    // by the report: bytes taken and cleared
  std::atomic<uint32_t> report_waits{0};  // for a frame, on the doorbell
  std::atomic<uint32_t> helper_waits{0};  // for room, on `room`
  std::atomic<uint32_t> answered{0};  // by the helper: requests answered
  std::atomic<uint32_t> wake_at{0};   // by the report: the answers to ring at
  std::atomic<uint32_t> names_sent{0};   // by the report: hold_names sent
  std::atomic<uint32_t> names_taken{0};  // by the helper: those closed
  std::atomic<uint32_t> steps{0};  // by the helper: reads and folders begun
  alignas(64) unsigned char bytes[ring_size];
};

// How many answers a waiting report sleeps through, unless the helper
// stops first: one ring a batch, not one an entry, where the report keeps
// up with the helper.
constexpr uint32_t answers_a_ring = 16;

}  // namespace

// A helper's memory, shared with the report: its ring, what it starts
// with and what each side tells the other, and then its stack.
struct helper_memory {
  answer_ring ring;
  int socket = -1;    // the helper's end
  int descriptors = -1;  // the helper's end of the socket of lists' files
  int name_lookup = -1;  // the report's socket that looks up held names,
                         // which the helper uses too: a connect acts alone
  pid_t report = 0;   // the report, whose end ends the helper's too
  std::atomic<uint32_t> left{0};      // by the report: take no more requests
  std::atomic<uint32_t> settling{0};  // by the helper: asleep for the clock
  // By the helper: its number in /proc, which need not be the one that the
  // report knows it by (another PID namespace's /proc); 0 where it has none,
  // -1 until it looked.
  std::atomic<int32_t> proc_pid{-1};
};

namespace {

// ---------------------------------------------------------------------------
// The helper's side. It may share the report's memory, and the report may
// have threads in a test, so it calls the kernel directly and nothing of
// the C library's but what only reads and writes the memory it is given.

// Attaches the descriptors `fds`, `fd_count` of them, to `message`, in
// `control`, which has room for them: nothing but memory is touched, for
// either side.
void attach_descriptors(msghdr* message, char* control, const int* fds,
                        int fd_count) {
  message->msg_control = control;
  message->msg_controllen = CMSG_SPACE(fd_count * sizeof(int));
  cmsghdr* header = CMSG_FIRSTHDR(message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(fd_count * sizeof(int));
  std::memcpy(CMSG_DATA(header), fds, fd_count * sizeof(int));
}

[[noreturn]] void end_helper(int status) {
  for (;;) (void)kernel(SYS_exit, status);
}

// The most records a request message carries, and the most descriptors:
// one a read, or a list's folders.
constexpr int message_reads = helper_reads_ahead;
constexpr int message_fds = message_reads + helper_list_folders;
// The most bytes of one: records, or a list and its name.
constexpr size_t message_size = message_reads * sizeof(helper_request);
static_assert(message_size >=
              sizeof(helper_request) + sizeof(list_request) + PATH_MAX);

// A request the helper has taken from its socket, with its descriptor, or
// -1 for none.
struct taken_request {
  helper_request request;
  int fd;
};

// Requests taken and not yet acted on, in the order sent, in a ring. The
// report has at most helper_reads_ahead reads and one list asked and not
// answered, and a word or two else.
constexpr int queue_size = helper_reads_ahead + 8;
// The bytes of a queued request, which nothing sets before a message does:
// a page of the queue is touched only once it is used.
struct request_slot {
  alignas(helper_request) unsigned char bytes[sizeof(helper_request)];
};

struct request_queue {
  int first = 0;
  int count = 0;
  // The one list the report may have asked, which it asks the next only
  // once this one is answered: what it asks, its folders and its name.
  list_request list;
  int list_fds[helper_list_folders];
  int list_fd_count = 0;
  int fds[queue_size];
  // What a message is received into, before its requests are queued.
  alignas(helper_request) unsigned char message[message_size];
  request_slot requests[queue_size];
  char name[PATH_MAX];
};

helper_request request_in(const request_queue& queue, int place) {
  helper_request request;
  std::memcpy(&request, queue.requests[place].bytes, sizeof request);
  return request;
}

int queue_place(const request_queue& queue, int index) {
  return (queue.first + index) % queue_size;
}

bool carries_descriptor(const helper_request& request) {
  return request.kind == request_kind::read ||
         request.kind == request_kind::list ||
         request.kind == request_kind::hold_name ||
         request.kind == request_kind::open;
}

// Wakes the report, if it waits for frames: the helper is about to stop
// putting them, for want of requests, of room or of the report's word, or
// for the clock.
void ring_now(answer_ring* ring, int socket) {
  // With nothing put for it, the report would only sleep again.
  if (ring->written.load() == ring->taken.load()) return;
  if (!ring->report_waits.exchange(0)) return;
  const char bell = 0;
  if (kernel(SYS_sendto, socket, word(&bell), 1, MSG_NOSIGNAL | MSG_DONTWAIT,
             0, 0) == -EPIPE)
    end_helper(0);
}

// Takes one message of requests into `queue`, waiting for it. The helper
// ends when the report has gone, or sent what it never sends. A hold_name
// is closed as it comes: the wait it names is over by the time the helper
// takes any message.
void take_message(answer_ring* ring, int socket, request_queue* queue) {
  ring_now(ring, socket);
  unsigned char* bytes = queue->message;
  iovec part = {bytes, sizeof queue->message};
  alignas(cmsghdr) char control[CMSG_SPACE(message_fds * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  long got;
  do {
    got = kernel(SYS_recvmsg, socket, word(&message), MSG_CMSG_CLOEXEC);
  } while (got == -EINTR);
  if (got <= 0) end_helper(0);
  const auto size = static_cast<size_t>(got);
  if ((message.msg_flags & MSG_TRUNC) || size < sizeof(helper_request))
    end_helper(1);
  helper_request first;
  std::memcpy(&first, bytes, sizeof first);
  int records;
  if (first.kind == request_kind::list) {
    if (size < sizeof first + sizeof queue->list) end_helper(1);
    std::memcpy(&queue->list, bytes + sizeof first, sizeof queue->list);
    const size_t name_length = size - sizeof first - sizeof queue->list;
    if (queue->list.named != (name_length > 0) ||
        name_length >= sizeof queue->name)
      end_helper(1);
    std::memcpy(queue->name, bytes + sizeof first + sizeof queue->list,
                name_length);
    queue->name[name_length] = '\0';
    records = 1;
  } else if (first.kind == request_kind::open) {
    // Its paths, each ended by a NUL, the last one too; an empty one after
    // them ends them.
    const size_t paths_length = size - sizeof first;
    if (paths_length < 2 || paths_length >= sizeof queue->name ||
        bytes[size - 1] != '\0' || bytes[sizeof first] == '\0')
      end_helper(1);
    std::memcpy(queue->name, bytes + sizeof first, paths_length);
    queue->name[paths_length] = '\0';
    records = 1;
  } else {
    if (size % sizeof(helper_request) != 0) end_helper(1);
    records = static_cast<int>(size / sizeof(helper_request));
  }
  // Where the helper had no room for every descriptor, the kernel gave it
  // the first ones: the requests after them have none.
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  const bool rights = header && header->cmsg_level == SOL_SOCKET &&
                      header->cmsg_type == SCM_RIGHTS;
  const size_t fd_count =
      rights ? (header->cmsg_len - CMSG_LEN(0)) / sizeof(int) : 0;
  size_t next_fd = 0;
  for (int index = 0; index < records; ++index) {
    helper_request record;
    std::memcpy(&record, bytes + index * sizeof record, sizeof record);
    int fd = -1;
    if (carries_descriptor(record) && next_fd < fd_count)
      std::memcpy(&fd, CMSG_DATA(header) + next_fd++ * sizeof(int), sizeof fd);
    if (record.kind == request_kind::list) {
      // Its first folder's descriptor is taken above, the others here.
      const int folders =
          std::clamp<int>(queue->list.folders, 1, helper_list_folders);
      queue->list_fds[0] = fd;
      queue->list_fd_count = folders;
      for (int folder = 1; folder < folders; ++folder) {
        queue->list_fds[folder] = -1;
        if (next_fd < fd_count)
          std::memcpy(&queue->list_fds[folder],
                      CMSG_DATA(header) + next_fd++ * sizeof(int), sizeof(int));
      }
    }
    if (record.kind == request_kind::hold_name) {
      if (fd >= 0) (void)kernel(SYS_close, fd);
      ring->names_taken.fetch_add(1);
      continue;
    }
    if (queue->count == queue_size) end_helper(1);
    const int place = queue_place(*queue, queue->count++);
    std::memcpy(queue->requests[place].bytes, &record, sizeof record);
    queue->fds[place] = fd;
  }
  for (; next_fd < fd_count; ++next_fd) {
    int fd;
    std::memcpy(&fd, CMSG_DATA(header) + next_fd * sizeof(int), sizeof fd);
    (void)kernel(SYS_close, fd);
  }
}

// Takes the request at `index` from `queue`, keeping the others in order.
taken_request take_at(request_queue* queue, int index) {
  const int place = queue_place(*queue, index);
  const taken_request taken = {request_in(*queue, place), queue->fds[place]};
  if (index == 0) {
    queue->first = queue_place(*queue, 1);
  } else {
    for (int later = index + 1; later < queue->count; ++later) {
      const int from = queue_place(*queue, later);
      const int to = queue_place(*queue, later - 1);
      queue->requests[to] = queue->requests[from];
      queue->fds[to] = queue->fds[from];
    }
  }
  --queue->count;
  return taken;
}

// What the helper waits for from the report.
enum class awaited : uint8_t {
  go_on,     // of the read `id`, after a pause
  decision,  // again or stop, on the read `id`, after it changed
  room,      // in the ring
};

bool is_awaited(const helper_request& record, awaited what, uint64_t id) {
  switch (what) {
    case awaited::go_on:
      return record.id == id && record.kind == request_kind::go_on;
    case awaited::decision:
      return record.id == id && (record.kind == request_kind::again ||
                                 record.kind == request_kind::stop);
    case awaited::room:
      return record.kind == request_kind::room;
  }
  return false;
}

// Waits for the report's word: what `what` says. Requests sent before it
// stay queued in their order.
helper_request wait_for_word(answer_ring* ring, int requests,
                             request_queue* queue, awaited what, uint64_t id) {
  for (int looked = 0;;) {
    for (int index = looked; index < queue->count; ++index)
      if (is_awaited(request_in(*queue, queue_place(*queue, index)), what, id))
        return take_at(queue, index).request;
    looked = queue->count;
    take_message(ring, requests, queue);
  }
}

// The folder that the helper lists, open for reading, and what it has read
// of it and not yet answered.
struct open_listing {
  int fd = -1;
  long used = 0;  // of `bytes`
  long at = 0;    // the next entry in `bytes`
  bool ended = false;
  int64_t position = 0;  // after the last entry taken from `bytes`
  alignas(8) unsigned char bytes[8 * 1024];
};

// What a helper works with, in its memory between its ring and its stack:
// large, and touched only as far as it is used.
// A read that a list reads ahead, as run_read takes it, with the helper's
// own descriptor of the file; set as it is made.
struct read_ahead {
  request_slot request;
  int fd;
};

struct helper_workspace {
  request_queue queue;
  open_listing listing;
  resolve_buffers paths;
  read_ahead reads[helper_list_most];
};

// The file systems that the helper has met, by device: one look each, not
// one an entry.
struct known_device {
  dev_t device;
  int64_t type;  // statfs f_type; 0 where it could not be looked at
};

// The helper's end of its ring, and its sockets.
struct helper_side {
  helper_memory* memory;
  uint32_t written;  // the ring's, as the helper alone changes it
  int socket;
  int own_descriptors;  // /proc/self/fd
  request_queue* queue;
  open_listing* listing;
  known_device devices[8];
  int device_count;
  bool held_back;  // frames put are not shown yet: a list's, which go out
                   // with its descriptors
  int name_lookup;  // a datagram socket that looks up held names, or -1
  read_ahead* reads;  // of the list being answered
  resolve_buffers* paths;  // what resolving splices links into
};

// Ends the helper where the report walked away from it: it takes up nothing
// more, and so holds no name past the wait it was left in.
void end_if_left(const helper_side* side) {
  if (side->memory->left.load()) end_helper(0);
}

// Closes the names that the report sent for waits that are over, before
// the helper starts on what may wait next: otherwise a folder's or file's
// name, taken only with the next message, would stand for as long as the
// next wait lasts, a write held for good perhaps, and later runs would pass
// over what no helper waits on. The report counts a name just before it
// sends it, and sends it with no socket where a step began since it looked:
// so a name counted here is one on its way. A helper left starts nothing.
void drop_names_of_waits_over(helper_side* side) {
  answer_ring& ring = side->memory->ring;
  ring.steps.fetch_add(1);
  while (ring.names_taken.load() != ring.names_sent.load())
    take_message(&ring, side->socket, side->queue);
  end_if_left(side);
}

// The place for a frame of up to `most` bytes, once the ring has room for
// it: where the ring's end would cut it, it goes at the start.
unsigned char* frame_slot(helper_side* side, uint32_t most) {
  answer_ring& ring = side->memory->ring;
  const uint32_t size = frame_size(most);
  for (;;) {
    const uint32_t at = side->written % ring_size;
    const uint32_t skipped = ring_size - at < size ? ring_size - at : 0;
    auto room = [&] {
      return ring_size - (side->written - ring.taken.load()) >= skipped + size;
    };
    if (!room()) {
      ring.helper_waits.store(1);
      if (!room())
        (void)wait_for_word(&ring, side->socket, side->queue, awaited::room, 0);
      ring.helper_waits.store(0);
      continue;
    }
    if (skipped >= sizeof(helper_frame)) {
      helper_frame wrap;
      wrap.end = frame_end::wrap;
      std::memcpy(ring.bytes + at, &wrap, sizeof wrap);
    }
    side->written += skipped;
    return ring.bytes + side->written % ring_size;
  }
}

// Puts `frame`, with the `length` bytes already in `slot` after it, where
// the report takes it, and wakes the report if it waits for this answer.
void put_frame(helper_side* side, unsigned char* slot, helper_frame frame,
               uint32_t length) {
  answer_ring& ring = side->memory->ring;
  frame.length = length;
  std::memcpy(slot, &frame, sizeof frame);
  side->written += frame_size(length);
  if (!side->held_back) ring.written.store(side->written);
  if (frame.end == frame_end::more || frame.end == frame_end::listed) return;
  const uint32_t answered = ring.answered.load() + 1;
  ring.answered.store(answered);
  // One ring wakes the report; it sees every frame put before it.
  if (!side->held_back &&
      static_cast<int32_t>(answered - ring.wake_at.load()) >= 0)
    ring_now(&ring, side->socket);
}

// Puts a frame that ends the read `id` with nothing of the file.
void put_end(helper_side* side, uint64_t id, frame_end end, long error) {
  helper_frame frame;
  frame.id = id;
  frame.end = end;
  frame.error = static_cast<int32_t>(error);
  put_frame(side, frame_slot(side, 0), frame, 0);
}

// Puts a frame of `end` for the request `id`, carrying `size` bytes of
// `head` and then `tail_size` of `tail`.
void put_record(helper_side* side, uint64_t id, frame_end end,
                const void* head, uint32_t size, const char* tail,
                uint32_t tail_size) {
  unsigned char* slot = frame_slot(side, size + tail_size);
  std::memcpy(slot + sizeof(helper_frame), head, size);
  if (tail_size) std::memcpy(slot + sizeof(helper_frame) + size, tail, tail_size);
  helper_frame frame;
  frame.id = id;
  frame.end = end;
  put_frame(side, slot, frame, size + tail_size);
}

// The name of `fd` in /proc/self/fd, formatted without the C library.
struct fd_name {
  char text[16];
};

fd_name name_of(int fd) {
  fd_name name;
  char digits[16];
  int count = 0;
  auto value = static_cast<unsigned>(fd);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (int index = 0; index < count; ++index)
    name.text[index] = digits[count - 1 - index];
  name.text[count] = '\0';
  return name;
}

// Sleeps until the coarse real-time clock, which the kernel stamps files
// with, reaches `until`; the helper ends if the report goes meanwhile.
void settle(helper_side* side, const timespec& until) {
  if (is_zero(until)) return;
  for (;;) {
    timespec now = {};
    if (kernel(SYS_clock_gettime, CLOCK_REALTIME_COARSE, word(&now)) != 0 ||
        !before(now, until))
      return;
    timespec gap = minus(until, now);
    // Requests waiting to be taken do not wake it; the report's end does.
    pollfd report = {side->socket, POLLRDHUP, 0};
    ring_now(&side->memory->ring, side->socket);
    side->memory->settling.store(1);
    const long woken = kernel(SYS_ppoll, word(&report), 1, word(&gap), 0, 0);
    side->memory->settling.store(0);
    if (woken > 0 &&
        (report.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
      end_helper(0);
  }
}

void wait_for_writes(int file, write_wait wait) {
  switch (wait) {
    case write_wait::none:
      break;
    case write_wait::seek_data:
      (void)kernel(SYS_lseek, file, 0, SEEK_DATA);
      break;
    case write_wait::fat_attributes: {
      __u32 attributes;
      (void)kernel(SYS_ioctl, file, FAT_IOCTL_GET_ATTRIBUTES, word(&attributes));
      break;
    }
    case write_wait::data_sync:
      (void)kernel(SYS_fdatasync, file);
      break;
  }
}

// Every attempt at the file open at `file` for `request`, answered as
// helper.h says.
void read_attempts(helper_side* side, const helper_request& request, int file) {
  helper_frame frame;
  frame.id = request.id;
  file_version version = request.version;
  timespec settle_until = request.settle_until;
  for (;;) {
    settle(side, settle_until);
    wait_for_writes(file, request.wait);
    bool paused = !request.pause;
    off_t offset = 0;
    unsigned char* slot;
    uint32_t last;  // the bytes in `slot`, not yet put
    for (;;) {
      end_if_left(side);
      const auto length = static_cast<uint32_t>(std::min<off_t>(
          static_cast<off_t>(helper_piece_size), version.size - offset));
      slot = frame_slot(side, length);
      const long got =
          length ? kernel(SYS_pread64, file, word(slot + sizeof frame),
                          static_cast<long>(length), offset)
                 : 0;
      if (got < 0) return put_end(side, request.id, frame_end::failed, -got);
      offset += got;
      // Short of the size, the file shrank; the status after shows it.
      const bool at_end = got < length || offset >= version.size;
      last = static_cast<uint32_t>(got);
      if (at_end && paused) break;
      frame.end = frame_end::more;
      put_frame(side, slot, frame, last);
      if (!paused) {
        paused = true;
        (void)wait_for_word(&side->memory->ring, side->socket, side->queue,
                            awaited::go_on, request.id);
      }
      if (!at_end) continue;
      slot = frame_slot(side, 0);
      last = 0;
      break;
    }
    struct stat status = {};
    if (const long failed = kernel(SYS_fstat, file, word(&status)); failed < 0)
      return put_end(side, request.id, frame_end::failed, -failed);
    frame.after = version_of(status);
    const bool whole = !request.compare || same_version(version, frame.after);
    frame.end = whole ? frame_end::whole : frame_end::changed;
    put_frame(side, slot, frame, last);
    if (whole) return;
    const helper_request said =
        wait_for_word(&side->memory->ring, side->socket, side->queue,
                      awaited::decision, request.id);
    if (said.kind == request_kind::stop) return;
    version = said.version;
    settle_until = said.settle_until;
  }
}

// One read: the file opened through /proc/self/fd, which opens the very
// file that was checked, not whatever is at its name now.
void run_read(helper_side* side, const helper_request& request, int fd) {
  drop_names_of_waits_over(side);
  if (fd < 0) return put_end(side, request.id, frame_end::failed, EMFILE);
  if (side->own_descriptors == -ENOENT)
    return put_end(side, request.id, frame_end::no_proc, 0);
  if (side->own_descriptors < 0)
    return put_end(side, request.id, frame_end::failed, -side->own_descriptors);
  // The descriptor sent is closed with the others once the message's reads
  // are done.
  const long file =
      kernel(SYS_openat, side->own_descriptors, word(name_of(fd).text),
             O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return put_end(side, request.id, frame_end::failed, -file);
  read_attempts(side, request, static_cast<int>(file));
  (void)kernel(SYS_close, file);
}

// The statfs type of the file system of what is open at `fd`, on the
// device `device`: looked at once a device, and 0 where it cannot be.
int64_t file_system_type(helper_side* side, int fd, dev_t device) {
  for (int index = 0; index < side->device_count; ++index)
    if (side->devices[index].device == device) return side->devices[index].type;
  struct statfs facts = {};
  const int64_t type =
      kernel(SYS_fstatfs, fd, word(&facts)) == 0 ? facts.f_type : 0;
  if (side->device_count < static_cast<int>(std::size(side->devices)))
    side->devices[side->device_count++] = {device, type};
  return type;
}

// An entry of a list, as it is answered.
struct listed_record {
  listed_entry entry;
  char name[NAME_MAX + 1];
};

// Takes the next entry of the open listing into `name`, its text's length
// into `*length`, reading more of the folder when it has to. Returns false
// at the folder's end, or with `*error` set where reading failed.
bool next_listed(open_listing* listing, const char** name, size_t* length,
                 int32_t* error) {
  for (;;) {
    if (listing->at >= listing->used) {
      if (listing->ended) return false;
      const long got = kernel(SYS_getdents64, listing->fd,
                              word(listing->bytes), sizeof listing->bytes);
      if (got <= 0) {
        listing->ended = true;
        if (got < 0) *error = static_cast<int32_t>(-got);
        return false;
      }
      listing->used = got;
      listing->at = 0;
    }
    // struct linux_dirent64: d_ino, d_off, d_reclen, d_type, d_name.
    constexpr size_t name_offset = 19;
    const unsigned char* record = listing->bytes + listing->at;
    uint16_t record_length;
    std::memcpy(&record_length, record + 16, sizeof record_length);
    if (record_length <= name_offset ||
        record_length > listing->used - listing->at) {
      listing->ended = true;
      *error = EIO;
      return false;
    }
    listing->at += record_length;
    std::memcpy(&listing->position, record + 8, sizeof listing->position);
    const auto* text = reinterpret_cast<const char*>(record + name_offset);
    const size_t most = record_length - name_offset;
    size_t size = 0;
    while (size < most && text[size]) ++size;
    if (size == 0 || size == most || size > NAME_MAX) continue;
    if (text[0] == '.' && (size == 1 || (size == 2 && text[1] == '.')))
      continue;
    *name = text;
    *length = size;
    return true;
  }
}

// Resolves `name` in the folder open at `folder` into `record`, with the
// descriptor resolved added to `fds`.
void resolve_into(helper_side* side, int folder, const char* name,
                  listed_record* record, long* lookups, int* fds,
                  int* fd_count) {
  if (*lookups <= 0) {
    record->entry.error = ENOSPC;
    return;
  }
  const int file =
      resolve_entry(folder, name, &record->entry.status, lookups, side->paths);
  if (file < 0) {
    record->entry.error = -file;
    return;
  }
  record->entry.file_system =
      file_system_type(side, file, record->entry.status.st_dev);
  fds[(*fd_count)++] = file;
}

// Sends the descriptors of a list's entries, or of an open's folder, before
// their frames are shown, on a socket of their own that wakes no one: the
// report takes them as it takes the frames. The message's byte says how
// many it carries, so that the report knows which the kernel could not
// give it. A send that fails ends the helper: the report would otherwise
// take the next message's descriptors for these.
void send_listed(helper_side* side, const int* fds, int fd_count) {
  if (fd_count == 0) return;
  static_assert(helper_list_most <= 127);
  const char kind = static_cast<char>(fd_count);
  iovec part = {const_cast<char*>(&kind), 1};
  alignas(cmsghdr) char control[CMSG_SPACE(helper_list_most * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  attach_descriptors(&message, control, fds, fd_count);
  const long sent = kernel(SYS_sendmsg, side->memory->descriptors,
                           word(&message), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) end_helper(sent == -EPIPE ? 0 : 1);
}

// Whether a socket holds the held name of the file that `status`
// describes: a helper's, of this run or an earlier, may wait on it, which
// the report decides.
bool name_bound(helper_side* side, const struct stat& status) {
  if (side->name_lookup < 0) return true;
  const abstract_name name = held_name(status);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.bytes, name.length);
  const auto length =
      static_cast<long>(offsetof(sockaddr_un, sun_path) + name.length);
  // Only a name that nothing holds refuses so: a socket that another
  // connected elsewhere refuses otherwise, and holds the name all the same.
  return kernel(SYS_connect, side->name_lookup, word(&address), length) !=
         -ECONNREFUSED;
}

// Opens the folder at `folder` (O_PATH) into `listing`, from `position`.
// Returns 0, or an error number.
int32_t open_folder(open_listing* listing, int folder, int64_t position) {
  if (listing->fd >= 0) (void)kernel(SYS_close, listing->fd);
  listing->fd = -1;
  const long opened =
      kernel(SYS_openat, folder, word("."), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return static_cast<int32_t>(-opened);
  listing->fd = static_cast<int>(opened);
  listing->used = listing->at = 0;
  listing->ended = false;
  listing->position = position;
  if (position != 0) {
    const long sought = kernel(SYS_lseek, listing->fd, position, SEEK_SET);
    if (sought < 0) return static_cast<int32_t>(-sought);
  }
  return 0;
}

// One list: the entries of its folders, open (O_PATH) at `fds`, in turn,
// or the one named file in the first, resolved and answered as helper.h
// says. Each folder's frames are shown to the report at once, once their
// descriptors are sent: the report never waits for those of one it has.
// Then the reads it reads ahead, which the helper ends after where the
// list is the run's last and leaves nothing to the report.
void run_list(helper_side* side, const helper_request& request,
              const list_request& list, const int* fds, int folders) {
  int resolved[helper_list_most];
  int resolved_count = 0;
  int sent_count = 0;  // of those resolved
  int count = 0;
  int reads = 0;
  bool left_to_report = false;  // an entry the report decides on
  const int most =
      static_cast<int>(std::min<uint32_t>(list.count, helper_list_most));
  timespec now = {};
  if (list.read_ahead)
    (void)kernel(SYS_clock_gettime, CLOCK_REALTIME_COARSE, word(&now));
  open_listing& listing = *side->listing;
  side->held_back = true;
  bool all_done = true;
  for (int folder = 0; folder < folders; ++folder) {
    drop_names_of_waits_over(side);
    listing_end end;
    end.folder = static_cast<uint32_t>(folder);
    end.done = true;
    const int fd = fds[folder];
    long lookups = folder == 0 ? list.lookups : list.fresh_lookups;
    const long offered = lookups;
    int64_t read_left = folder == 0 ? list.read_left : list.fresh_read_left;
    const timespec wait_left =
        folder == 0 ? list.wait_left : list.fresh_wait_left;
    struct stat folder_status;
    const int64_t folder_type =
        fd >= 0 && kernel(SYS_fstat, fd, word(&folder_status)) == 0
            ? file_system_type(side, fd, folder_status.st_dev)
            : 0;
    // Reads the entry of `record` ahead, where the report would ask it.
    auto read_later = [&](listed_record* record, int file) {
      const file_system* kind = file_system_of(record->entry.file_system);
      const struct stat& status = record->entry.status;
      if (!list.read_ahead || left_to_report || !kind) return;
      if (name_bound(side, status)) {
        left_to_report = true;
        return;
      }
      if (status.st_size > read_left) {
        left_to_report = true;
        return;
      }
      const timespec settle_until =
          list.settle ? settle_time(status.st_ctim, *kind, now) : timespec{};
      if (is_zero(wait_left) || before(wait_left, minus(settle_until, now))) {
        left_to_report = true;
        return;
      }
      read_left -= status.st_size;
      helper_request read;
      read.id = request.id + static_cast<uint64_t>(count);
      read.kind = request_kind::read;
      read.wait = list.waits ? kind->wait : write_wait::none;
      read.compare = list.compare;
      read.pause = list.pause;
      read.settle_until = settle_until;
      read.version = version_of(status);
      read_ahead& ahead = side->reads[reads++];
      std::memcpy(ahead.request.bytes, &read, sizeof read);
      ahead.fd = file;
      record->entry.read_id = read.id;
      record->entry.settle_until = settle_until;
    };
    auto add = [&](const char* name, size_t length) {
      listed_record record;
      record.entry.folder = static_cast<uint32_t>(folder);
      record.entry.folder_file_system = folder_type;
      record.entry.name_length = static_cast<uint32_t>(length);
      std::memcpy(record.name, name, length);
      record.name[length] = '\0';
      const int before_count = resolved_count;
      resolve_into(side, fd, length ? record.name : name, &record, &lookups,
                   resolved, &resolved_count);
      ++count;
      if (resolved_count > before_count)
        read_later(&record, resolved[resolved_count - 1]);
      put_record(side, request.id, frame_end::listed, &record.entry,
                 sizeof record.entry, record.name, record.entry.name_length);
    };
    if (fd < 0) {
      end.error = EMFILE;
    } else if (list.named && folder == 0) {
      add(side->queue->name, 0);
    } else {
      if (folder > 0 || !list.continues || listing.fd < 0)
        end.error =
            open_folder(&listing, fd, folder == 0 ? list.position : 0);
      const char* name;
      size_t length;
      while (!end.error && count < most &&
             next_listed(&listing, &name, &length, &end.error))
        add(name, length);
      end.done = end.error || (listing.ended && listing.at >= listing.used);
      end.position = listing.position;
    }
    end.lookups = offered - lookups;
    end.last = !end.done || folder == folders - 1;
    all_done = all_done && end.done;
    put_record(side, request.id, frame_end::list_end, &end, sizeof end,
               nullptr, 0);
    // Each folder's answer is shown once it is whole, so that the report
    // waits for the next on that one's time alone.
    send_listed(side, resolved + sent_count, resolved_count - sent_count);
    sent_count = resolved_count;
    side->memory->ring.written.store(side->written);
    if (end.last) break;
  }
  side->held_back = false;
  answer_ring& ring = side->memory->ring;
  if (static_cast<int32_t>(ring.answered.load() - ring.wake_at.load()) >= 0)
    ring_now(&ring, side->socket);
  for (int index = 0; index < reads; ++index) {
    helper_request read;
    std::memcpy(&read, side->reads[index].request.bytes, sizeof read);
    run_read(side, read, side->reads[index].fd);
  }
  for (int index = 0; index < resolved_count; ++index)
    (void)kernel(SYS_close, resolved[index]);
  if (list.last && all_done && !left_to_report) end_helper(0);
}

// One open: each of its paths' folders opened (O_PATH), in turn, relative
// to `fd`, and answered with its descriptor.
void run_open(helper_side* side, const helper_request& request, int fd) {
  const char* path = side->queue->name;
  for (uint32_t index = 0; *path; ++index) {
    drop_names_of_waits_over(side);
    opened_folder record;
    record.path = index;
    long opened = -EMFILE;  // the folder's descriptor did not come
    if (fd >= 0)
      opened = kernel(SYS_openat, fd, word(path),
                      O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened >= 0) {
      const int folder = static_cast<int>(opened);
      const long looked = kernel(SYS_fstat, folder, word(&record.status));
      if (looked == 0) send_listed(side, &folder, 1);
      record.error = static_cast<int32_t>(-looked);
      (void)kernel(SYS_close, folder);
    } else {
      record.error = static_cast<int32_t>(-opened);
    }
    put_record(side, request.id, frame_end::opened, &record, sizeof record,
               nullptr, 0);
    while (*path) ++path;
    ++path;
  }
}

// Closes every descriptor from `first` to `last`.
void close_range_of(unsigned first, unsigned last) {
  if (kernel(SYS_close_range, first, last, 0) == 0) return;
  // A kernel or emulator without close_range.
  rlimit limit = {};
  const unsigned end =
      kernel(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, word(&limit)) == 0 &&
              limit.rlim_cur < 65536
          ? static_cast<unsigned>(limit.rlim_cur)
          : 65536;
  for (unsigned fd = first; fd <= last && fd < end; ++fd)
    (void)kernel(SYS_close, fd);
}

// Closes every descriptor but `kept` (-1 for none): a helper holds no
// descriptor of the report's, least of all its standard output, which the
// report's reader waits on.
void close_all_but(int a, int b = -1, int c = -1, int d = -1, int e = -1) {
  int kept[5] = {a, b, c, d, e};
  std::sort(kept, kept + 5);
  unsigned next = 0;
  for (int fd : kept) {
    if (fd < 0) continue;
    if (static_cast<unsigned>(fd) > next)
      close_range_of(next, static_cast<unsigned>(fd) - 1);
    next = static_cast<unsigned>(fd) + 1;
  }
  close_range_of(next, ~0U);
}

// Its number in /proc's PID namespace, from /proc/self; 0 where /proc shows
// it none.
int32_t number_in_proc() {
  char text[16] = {};
  const long got = kernel(SYS_readlinkat, AT_FDCWD, word("/proc/self"),
                          word(text), sizeof text);
  if (got <= 0 || got >= static_cast<long>(sizeof text)) return 0;
  int32_t number = 0;
  for (long index = 0; index < got; ++index) {
    if (text[index] < '0' || text[index] > '9' || number > INT32_MAX / 10 - 1)
      return 0;
    number = number * 10 + (text[index] - '0');
  }
  return number;
}

// Where a helper's workspace is in its memory: after the rest, on a
// boundary of its own.
constexpr size_t workspace_offset =
    (sizeof(helper_memory) + alignof(helper_workspace) - 1) /
    alignof(helper_workspace) * alignof(helper_workspace);

void* workspace_of(helper_memory* memory) {
  return reinterpret_cast<unsigned char*>(memory) + workspace_offset;
}

// The helper's life: each request in turn, until the report is gone.
[[noreturn]] void run_helper(helper_memory* memory) {
  close_all_but(memory->socket, memory->descriptors, memory->name_lookup);
  // A report that ends, killed or not, takes with it every helper that it
  // has not walked away from; one held ends once its wait does.
  (void)kernel(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (kernel(SYS_getppid) != memory->report) end_helper(0);
  memory->proc_pid.store(number_in_proc());
  auto* work = new (workspace_of(memory)) helper_workspace;
  request_queue& queue = work->queue;
  open_listing& listing = work->listing;
  helper_side side = {
      memory,
      memory->ring.written.load(),
      memory->socket,
      static_cast<int>(kernel(SYS_openat, AT_FDCWD, word("/proc/self/fd"),
                              O_PATH | O_DIRECTORY | O_CLOEXEC)),
      &queue,
      &listing,
      {},
      0,
      false,
      memory->name_lookup,
      work->reads,
      &work->paths};
  for (bool taken_any = false;;) {
    end_if_left(&side);
    // With every request taken done, what was sent with them goes in one
    // call.
    if (queue.count == 0) {
      if (taken_any)
        close_all_but(side.socket, memory->descriptors, side.own_descriptors,
                      listing.fd, side.name_lookup);
      take_message(&memory->ring, side.socket, &queue);
      taken_any = true;
      continue;
    }
    const taken_request next = take_at(&queue, 0);
    if (next.request.kind == request_kind::read)
      run_read(&side, next.request, next.fd);
    else if (next.request.kind == request_kind::list) {
      // Messages taken while it runs may bring the next list.
      const list_request list = queue.list;
      int list_fds[helper_list_folders];
      std::copy_n(queue.list_fds, queue.list_fd_count, list_fds);
      run_list(&side, next.request, list, list_fds, queue.list_fd_count);
    } else if (next.request.kind == request_kind::open) {
      run_open(&side, next.request, next.fd);
    } else {
      continue;
    }
    if (next.request.last && next.request.kind == request_kind::read)
      end_helper(0);
  }
}

int shared_memory_helper(void* memory) {
  run_helper(static_cast<helper_memory*>(memory));
}

// What a helper forked in the middle of a run must not keep of the report's:
// the stack below the fork, where Jansson's reading kept bytes of documents
// as it went. Cleared in the caller's own copy.
[[gnu::noinline]] void clear_unused_stack() {
  constexpr size_t cleared = size_t{64} * 1024;
  unsigned char below[cleared];
  explicit_bzero(below, sizeof below);
  __asm__ __volatile__("" : : "r"(below) : "memory");
}

// ---------------------------------------------------------------------------
// The report's side.

// Room for the paths that resolving one entry splices, and more.
constexpr size_t helper_stack_size = size_t{128} * 1024;

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Where a helper's stack ends, after its memory and workspace: a page that
// it cannot touch, so that a stack too deep faults rather than writes over
// them.
size_t helper_stack_guard() {
  return (workspace_offset + sizeof(helper_workspace) + page_size() - 1) /
         page_size() * page_size();
}

// The bytes of a helper's memory, its stack included.
size_t helper_memory_size() {
  return helper_stack_guard() + page_size() + helper_stack_size;
}

// Whether the report runs under valgrind, once looked at: -1 before. A
// plain variable, as a guarded static would need the C++ runtime.
int valgrind_runs = -1;

}  // namespace

bool under_valgrind() {
  if (valgrind_runs < 0)
    valgrind_runs = dl_iterate_phdr(
                        [](dl_phdr_info* object, size_t, void*) {
                          return object->dlpi_name &&
                                         std::strstr(object->dlpi_name,
                                                     "/vgpreload_")
                                     ? 1
                                     : 0;
                        },
                        nullptr) != 0;
  return valgrind_runs != 0;
}

namespace {

// Whether helpers are forked rather than share the report's memory: where
// they cannot, or the kernel refused one (qemu's user mode does).
bool sharing_refused = !shares_memory || under_valgrind();

// Whether any answer has come in this process: before, nothing of a
// document is in its memory, for a helper forked from it to drop.
bool answers_taken = false;

// Helpers left, to be reaped once they end, with their memory, which is
// theirs until then.
struct left_helper {
  pid_t pid;
  helper_memory* memory;
};
left_helper left_helpers[64];
int left_count = 0;

void drop_memory(helper_memory* memory) {
  if (memory) (void)munmap(memory, helper_memory_size());
}

// Reaps the helpers left that have ended.
void reap_left() {
  for (int index = 0; index < left_count; ++index) {
    if (waitpid(left_helpers[index].pid, nullptr, WNOHANG) == 0) continue;
    drop_memory(left_helpers[index].memory);
    left_helpers[index--] = left_helpers[--left_count];
  }
}

// The state that the /proc/PID/stat open at `status_file` gives its
// process, as 'R' for running; '?' where it cannot be read.
char state_in(int status_file) {
  char text[512];
  const ssize_t got = pread(status_file, text, sizeof text - 1, 0);
  if (got <= 0) return '?';
  text[got] = '\0';
  // "pid (name) state ...": the name may hold anything, even ')'.
  const char* end_of_name = std::strrchr(text, ')');
  if (!end_of_name || end_of_name[1] != ' ') return '?';
  return end_of_name[2];
}

// Whether a helper left, whose /proc number `number` is, is on its way to
// its end: a signal has woken it, or it has ended since it was last looked
// for and waits to be reaped.
bool left_helper_ends(int32_t number) {
  if (number <= 0) return false;
  char path[32];
  (void)std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(number));
  fd_ptr status_file(open(path, O_RDONLY | O_CLOEXEC));
  if (!status_file) return false;
  const char state = state_in(status_file.get());
  return state == 'R' || state == 'Z';
}

// Ends the helpers left that a signal can end, as one waiting on a listing
// that a page fault holds up can be: the death signal they were given would
// end them once the report has gone, and leave them unreaped to whoever
// inherits them. Each is reaped here instead, as long as one of them runs
// to its end, up to helper_exit_limit; one that a writer holds in the
// kernel, where no signal wakes it, stays, and ends with the write.
void end_left_helpers() {
  if (left_count == 0) return;
  for (int index = 0; index < left_count; ++index)
    (void)kill(left_helpers[index].pid, SIGKILL);
  constexpr timespec look_every_ending = {0, 500000};
  timespec left = helper_exit_limit;
  // One that the signal is still waking may show asleep at the look just
  // after it: held takes two looks in a row that find none ending.
  int looks_asleep = 0;
  for (reap_left(); left_count > 0 && !is_zero(left); reap_left()) {
    bool ending = false;
    for (int index = 0; index < left_count && !ending; ++index)
      ending = left_helper_ends(left_helpers[index].memory
                                    ? left_helpers[index].memory->proc_pid.load()
                                    : -1);
    looks_asleep = ending ? 0 : looks_asleep + 1;
    if (looks_asleep == 2) return;
    (void)nanosleep(&look_every_ending, nullptr);
    left = minus(left, look_every_ending);
  }
}

void keep_to_reap(pid_t pid, helper_memory* memory) {
  if (pid <= 0) return;
  // A tally this full is of helpers that writers hold: the oldest may have
  // ended by now. One that does not fit is left to whoever inherits it.
  if (left_count == static_cast<int>(std::size(left_helpers))) reap_left();
  if (left_count < static_cast<int>(std::size(left_helpers)))
    left_helpers[left_count++] = {pid, memory};
}

// A datagram socket that looks up held names, made at the first helper's
// start or the first look up, and shared with the helpers.
int name_lookup = -1;

int name_lookup_socket() {
  if (name_lookup < 0) name_lookup = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return name_lookup;
}

// How long the report waits for an answer before it looks at what the
// helper is doing, and between looks.
constexpr timespec look_every = {0, 10000000};

// Whether `helper` sleeps in the kernel: for a lock that a writer holds,
// for the disk or for the clock. Only that time counts against what a
// writer may hold the report up, not time that the helper spends running
// or ready to run on a busy machine; nor the time before it first runs. A
// helper that cannot be looked at counts as sleeping.
bool helper_sleeping(file_helper* helper) {
  const int32_t number = helper->memory->proc_pid.load();
  if (number < 0) return false;
  if (number == 0) return true;
  if (helper->status_file < 0) {
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/%d/stat",
                        static_cast<int>(number));
    helper->status_file = open(path, O_RDONLY | O_CLOEXEC);
    if (helper->status_file < 0) return true;
  }
  return state_in(helper->status_file) != 'R';
}

sockaddr_un address_of(const abstract_name& name, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.bytes, name.length);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.length);
  return address;
}

// What the report knows of the names of files and folders that helpers
// wait on: those of this user's found bound at its first look, and those it
// bound itself.
enum class name_state : uint8_t {
  found,  // bound before this run looked: a helper waits on it
  named,  // bound by this run, for a wait that may be over
  held,   // bound by this run, for a helper it walked away from
};

struct known_name {
  dev_t device;
  ino_t inode;
  pid_t helper;  // that this run named it for
  name_state state;
  bool live;  // a run that is still going named it
  uint32_t sent_as;  // of this run's: the names sent, this one included
  // Whether it is known by the held name itself, and whether by one with a
  // suffix too: only where the plain name alone stands for it does a look
  // up that the plain name refuses say that the wait it named is over.
  bool plain;
  bool suffixed;
};

known_name known_names[256];
int known_name_count = 0;
bool names_looked_up = false;
// The look up could not read the kernel's socket diagnostics, as where a
// sandbox allows unix sockets alone: which bound names are this user's,
// and which have a run beside them, is not known.
bool names_unknown = false;

known_name* known_name_of(dev_t device, ino_t inode) {
  for (int index = 0; index < known_name_count; ++index)
    if (known_names[index].device == device && known_names[index].inode == inode)
      return &known_names[index];
  return nullptr;
}

// Adds what a name says of the file of `device` and `inode` to what is
// known of it; returns that, or null where there is no room.
known_name* add_known_name(dev_t device, ino_t inode, pid_t helper,
                           name_state state, bool plain, bool suffixed,
                           uint32_t sent_as = 0) {
  if (known_name* known = known_name_of(device, inode)) {
    suffixed = suffixed || known->suffixed;
    if (state != name_state::found)
      *known = {device, inode, helper, state, false, sent_as, plain, suffixed};
    else if (known->state == name_state::found)
      known->plain = known->plain || plain;  // its live name came first
    known->suffixed = suffixed;
    return known;
  }
  if (known_name_count == static_cast<int>(std::size(known_names)))
    return nullptr;
  known_names[known_name_count] = {device, inode, helper, state, false,
                                   sent_as, plain, suffixed};
  return &known_names[known_name_count++];
}

// The names of the waits that this run named, which it keeps while it runs.
int live_tags[64];
int live_tag_count = 0;

// Reads a hexadecimal number from `text` up to `end`, stopping at '/'.
bool read_hex(const char** text, const char* end, unsigned long long* number) {
  const char* at = *text;
  *number = 0;
  int digits = 0;
  for (; at < end && *at != '/'; ++at, ++digits) {
    const char digit = *at;
    int value;
    if (digit >= '0' && digit <= '9')
      value = digit - '0';
    else if (digit >= 'a' && digit <= 'f')
      value = digit - 'a' + 10;
    else
      return false;
    // As held_name writes it: no leading zero, no more than 64 bits.
    if (digits == 16 || (digits == 1 && *number == 0)) return false;
    *number = *number << 4 | static_cast<unsigned>(value);
  }
  *text = at;
  return digits > 0;
}

// Takes the name `name` of `size` bytes, bound by `owner`, into the names
// known, where it is a name of this user's: a held name,
// "orvane-report/held/DEV/INO", or the name that a run still going keeps
// beside it, "orvane-report/live/DEV/INO"; either with or without a suffix
// after another '/'. Both prefixes are as long.
void take_bound_name(const char* name, size_t size, int64_t owner) {
  static_assert(sizeof held_prefix == sizeof live_prefix);
  if (owner != static_cast<int64_t>(geteuid())) return;
  const char* end = name + size;
  if (size < 1 + sizeof held_prefix || name[0] != '\0' ||
      name[sizeof held_prefix] != '/')
    return;
  const bool held =
      std::memcmp(name + 1, held_prefix, sizeof held_prefix - 1) == 0;
  if (!held && std::memcmp(name + 1, live_prefix, sizeof live_prefix - 1) != 0)
    return;
  const char* at = name + 1 + sizeof held_prefix;
  unsigned long long device, inode;
  if (!read_hex(&at, end, &device) || at == end || *at++ != '/' ||
      !read_hex(&at, end, &inode))
    return;
  // A held name may have a suffix; a live one always has, and says only
  // that a run goes on.
  known_name* known =
      add_known_name(static_cast<dev_t>(device), static_cast<ino_t>(inode), 0,
                     name_state::found, held && at == end, held && at != end);
  if (!held && known) known->live = true;
}

// Looks up, in the kernel's socket diagnostics, the held names that this
// user's sockets have bound. Once a run: the dump walks every socket of
// the system.
void look_up_names() {
  names_looked_up = true;
  names_unknown = true;  // until the dump ends whole
  fd_ptr diagnostics(
      socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diagnostics) return;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0U;
  ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  if (send(diagnostics.get(), &ask, sizeof ask, 0) !=
      static_cast<ssize_t>(sizeof ask))
    return;
  alignas(nlmsghdr) char reply[32 * 1024];
  for (;;) {
    const ssize_t got = recv(diagnostics.get(), reply, sizeof reply, 0);
    if (got <= 0) return;
    auto left = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply);
         NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) names_unknown = false;
      if (message->nlmsg_type == NLMSG_DONE ||
          message->nlmsg_type == NLMSG_ERROR)
        return;
      const auto* socket_info =
          static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
      auto attributes_left = static_cast<int>(
          message->nlmsg_len - NLMSG_LENGTH(sizeof *socket_info));
      const char* name = nullptr;
      size_t name_size = 0;
      int64_t owner = -1;
      for (auto* attribute = reinterpret_cast<const rtattr*>(
               reinterpret_cast<const char*>(socket_info) +
               NLMSG_ALIGN(sizeof *socket_info));
           RTA_OK(attribute, attributes_left);
           attribute = RTA_NEXT(attribute, attributes_left)) {
        const size_t size = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == UNIX_DIAG_NAME) {
          name = static_cast<const char*>(RTA_DATA(attribute));
          name_size = size;
        } else if (attribute->rta_type == UNIX_DIAG_UID &&
                   size >= sizeof(uint32_t)) {
          uint32_t uid;
          std::memcpy(&uid, RTA_DATA(attribute), sizeof uid);
          owner = uid;
        }
      }
      if (name) take_bound_name(name, name_size, owner);
    }
  }
}


// Binds a new datagram socket to the held name of `status`: to the name
// itself, or, where another socket has it, to the name with a random
// suffix, which no one can take first. Returns the socket, or -1; `*plain`
// says whether it has the name itself.
int bind_held_name(const struct stat& status, bool* plain_name) {
  fd_ptr named(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!named) return -1;
  abstract_name name = held_name(status);
  const size_t plain = name.length;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      unsigned long long suffix = 0;
      if (getrandom(&suffix, sizeof suffix, GRND_NONBLOCK) != sizeof suffix)
        return -1;
      name.length = plain;
      name.bytes[name.length++] = '/';
      name.length += put_hex(name.bytes + name.length, suffix);
    }
    socklen_t length;
    const sockaddr_un address = address_of(name, &length);
    if (bind(named.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      *plain_name = attempt == 0;
      return named.release();
    }
    if (errno != EADDRINUSE) return -1;
  }
  return -1;
}

// Binds a socket that this run keeps to the live name of `status`, with a
// random suffix, as runs beside each other may each keep one.
void keep_live_tag(const struct stat& status) {
  if (live_tag_count == static_cast<int>(std::size(live_tags))) return;
  fd_ptr tag(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  unsigned long long suffix = 0;
  if (!tag || getrandom(&suffix, sizeof suffix, GRND_NONBLOCK) != sizeof suffix)
    return;
  abstract_name name = held_name(status);
  std::memcpy(name.bytes + 1, live_prefix, sizeof live_prefix - 1);
  name.bytes[name.length++] = '/';
  name.length += put_hex(name.bytes + name.length, suffix);
  socklen_t length;
  const sockaddr_un address = address_of(name, &length);
  if (bind(tag.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0)
    live_tags[live_tag_count++] = tag.release();
}

// Names what `helper` waits on, which `status` describes, as held by it,
// unless this run named it for this helper already and the helper has not
// closed that name since, as it does once that wait is over; `state` says
// whether the report walks away from it. While this run goes on, a live
// name says so beside it: a run beside this one waits on the file itself,
// within its own bounds, rather than take a wait of a moment for one held
// for good.
void name_waited(file_helper* helper, const struct stat& status,
                 name_state state, uint32_t steps_seen) {
  answer_ring& ring = helper->memory->ring;
  known_name* known = known_name_of(status.st_dev, status.st_ino);
  if (known && known->helper == helper->pid && known->state != name_state::found &&
      static_cast<int32_t>(ring.names_taken.load() - known->sent_as) < 0) {
    known->state = std::max(known->state, state);
    return;
  }
  bool plain = false;
  fd_ptr named(bind_held_name(status, &plain));
  if (!named) return;
  keep_live_tag(status);
  helper_request hold;
  hold.kind = request_kind::hold_name;
  const int fd = named.get();
  // Counted before it goes, so that a helper that begins a step from now on
  // waits to close it; where one began since `steps_seen`, the wait looked
  // at is over, and the name goes without its socket.
  const uint32_t sent = ring.names_sent.fetch_add(1) + 1;
  const bool over = ring.steps.load() != steps_seen;
  if (send_requests(*helper, &hold, 1, over ? nullptr : &fd, over ? 0 : 1) != 0) {
    ring.names_sent.fetch_sub(1);
    return;
  }
  if (!over)
    (void)add_known_name(status.st_dev, status.st_ino, helper->pid, state,
                         plain, !plain, sent);
}

enum class message_taken : uint8_t { one, none, ended };

// Takes one message of `helper`'s, if one came: a ring, or the descriptors
// of a listing, which are kept to be taken in order.
message_taken take_message_of(file_helper* helper, int socket) {
  char kind;
  iovec part = {&kind, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(helper_list_most * sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got =
      recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got == 0) return message_taken::ended;
  if (got < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR
               ? message_taken::none
               : message_taken::ended;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
      continue;
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t index = 0; index < count; ++index) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + index * sizeof(int), sizeof fd);
      if (helper->sent_count < static_cast<int>(std::size(helper->sent)))
        helper->sent[helper->sent_count++] = fd;
      else
        (void)close(fd);
    }
  }
  // Those the kernel had no room for here are none, in their places: the
  // next message's are another list's or folder's.
  const int carried = std::min<int>(static_cast<unsigned char>(kind),
                                    static_cast<int>(std::size(helper->sent)));
  while (helper->sent_count < carried) helper->sent[helper->sent_count++] = -1;
  return message_taken::one;
}

// Takes the messages that `helper` rang with, if any came. Returns false
// once the helper has ended.
bool take_ring(file_helper* helper) {
  return take_message_of(helper, helper->socket) != message_taken::ended;
}

// Waits until the doorbell of `helper` rings or ends, for as long as
// `*allowed` says, lessening it by the time the helper slept, and names
// what it waits on once it has slept. Returns whether it rang.
bool wait_for_doorbell(file_helper* helper, timespec* allowed,
                       const struct stat* waits_on) {
  if (is_zero(*allowed)) return false;
  answer_ring& ring = helper->memory->ring;
  pollfd doorbell = {helper->socket, POLLIN, 0};
  timespec looked;
  (void)clock_gettime(CLOCK_MONOTONIC, &looked);
  bool long_wait = false;
  while (!is_zero(*allowed)) {
    timespec tick = before(*allowed, look_every) ? *allowed : look_every;
    const int ready = ppoll(&doorbell, 1, &tick, nullptr);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // recv tells what it is
    // Frames put since, that the helper rang for not: it may wait on a
    // later request, which this time is not the waited one's.
    if (ring.written.load() != helper->taken) return true;
    if (!long_wait && before_blocking) before_blocking();
    long_wait = true;
    timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec spent = minus(now, looked);
    looked = now;
    const uint32_t steps_seen = ring.steps.load();
    if (!helper_sleeping(helper)) continue;
    *allowed = minus(*allowed, spent);
    // A wait for the clock ends by itself; any other may be a writer's.
    // Frames put since the look above end the wait that was awaited.
    if (waits_on && !helper->memory->settling.load() &&
        ring.written.load() == helper->taken)
      name_waited(helper, *waits_on, name_state::named, steps_seen);
  }
  return false;
}

// Clears the frame handed out last from `helper`'s ring, and tells the
// helper of the room where it waits for it.
void clear_handed(file_helper* helper) {
  if (helper->handed == 0) return;
  answer_ring& ring = helper->memory->ring;
  explicit_bzero(ring.bytes + helper->taken % ring_size, helper->handed);
  helper->taken += helper->handed;
  helper->handed = 0;
  ring.taken.store(helper->taken);
  if (ring.helper_waits.exchange(0)) {
    helper_request room;
    room.kind = request_kind::room;
    (void)send_requests(*helper, &room, 1, nullptr, 0);
  }
}

// A helper's memory: private to the report's memory, which the helper
// shares, or shared with the forked helper. Null when there is none.
helper_memory* map_helper_memory(bool shared) {
  void* bytes = mmap(nullptr, helper_memory_size(), PROT_READ | PROT_WRITE,
                     (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) return nullptr;
  if (mprotect(static_cast<unsigned char*>(bytes) + helper_stack_guard(),
               page_size(), PROT_NONE) != 0) {
    (void)munmap(bytes, helper_memory_size());
    return nullptr;
  }
  auto* memory = new (bytes) helper_memory;
  // Looked up each time: a process forked from one that used helpers
  // starts its own.
  memory->report = getpid();
  memory->name_lookup = name_lookup_socket();
  return memory;
}

// Forks the helper of `memory`. Returns its process, or -1 with errno set.
pid_t fork_helper(helper_memory* memory) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The memory of the helpers left before it is theirs: one left on a
    // read puts what it reads there once its writer lets go, whether or
    // not this process has taken an answer yet.
    for (int index = 0; index < left_count; ++index)
      drop_memory(left_helpers[index].memory);
    if (answers_taken) {
      forget_document_arena();
      clear_unused_stack();
    }
    run_helper(memory);
  }
  return pid;
}

// Closes what the report holds of `helper` but its socket.
void close_report_side(file_helper* helper) {
  if (helper->descriptors >= 0) (void)close(helper->descriptors);
  helper->descriptors = -1;
  if (helper->status_file >= 0) (void)close(helper->status_file);
  helper->status_file = -1;
  drop_sent_descriptors(helper);
}

}  // namespace

int start_helper(file_helper* helper) {
  helper_memory* memory = map_helper_memory(sharing_refused);
  if (!memory) return errno;
  int ends[2] = {-1, -1};
  int files[2] = {-1, -1};
  int error = 0;
  pid_t pid = -1;
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0 ||
      socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, files) != 0) {
    error = errno;
  } else {
    memory->socket = ends[1];
    memory->descriptors = files[1];
    if (!sharing_refused) {
      auto* top = reinterpret_cast<unsigned char*>(memory) + helper_memory_size();
      pid = clone(shared_memory_helper, top, CLONE_VM | SIGCHLD, memory);
      // qemu's user mode shares memory only among threads, and a
      // container's seccomp filter may refuse such a clone (EPERM): a
      // forked helper needs memory shared with it.
      if (pid < 0 && (errno == EINVAL || errno == ENOSYS || errno == EPERM)) {
        sharing_refused = true;
        drop_memory(memory);
        memory = map_helper_memory(true);
        if (memory) {
          memory->socket = ends[1];
          memory->descriptors = files[1];
        }
      }
    }
    if (sharing_refused && memory) pid = fork_helper(memory);
    if (pid < 0) error = memory ? errno : ENOMEM;
  }
  for (const int end : {ends[1], files[1]})
    if (end >= 0) (void)close(end);
  if (error) {
    for (const int end : {ends[0], files[0]})
      if (end >= 0) (void)close(end);
    drop_memory(memory);
    return error;
  }
  *helper = {};
  helper->socket = ends[0];
  helper->descriptors = files[0];
  helper->pid = pid;
  helper->memory = memory;
  return 0;
}

namespace {

// Sends the `parts` of one message, with the descriptors `fds`.
int send_message(const file_helper& helper, iovec* parts, int part_count,
                 const int* fds, int fd_count) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(part_count);
  alignas(cmsghdr) char control[CMSG_SPACE(message_fds * sizeof(int))] = {};
  if (fd_count > 0) attach_descriptors(&message, control, fds, fd_count);
  // A helper that is gone must not end the report by SIGPIPE, and one that
  // does not take its requests must not hold it.
  return sendmsg(helper.socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0
             ? errno
             : 0;
}

}  // namespace

int send_requests(const file_helper& helper, const helper_request* requests,
                  int count, const int* fds, int fd_count) {
  iovec part = {const_cast<helper_request*>(requests),
                static_cast<size_t>(count) * sizeof *requests};
  return send_message(helper, &part, 1, fds, fd_count);
}

int send_open(const file_helper& helper, const helper_request& request,
              const char* paths, size_t size, int fd) {
  iovec parts[2] = {{const_cast<helper_request*>(&request), sizeof request},
                    {const_cast<char*>(paths), size}};
  return send_message(helper, parts, 2, &fd, 1);
}

int send_list(const file_helper& helper, const helper_request& request,
              const list_request& list, const int* fds, const char* name) {
  iovec parts[3] = {{const_cast<helper_request*>(&request), sizeof request},
                    {const_cast<list_request*>(&list), sizeof list},
                    {const_cast<char*>(name), name ? std::strlen(name) : 0}};
  return send_message(helper, parts, name ? 3 : 2, fds, list.folders);
}

frame_wait next_frame(file_helper* helper, timespec* allowed,
                      helper_frame* frame, const unsigned char** bytes,
                      const struct stat* waits_on) {
  clear_handed(helper);
  answer_ring& ring = helper->memory->ring;
  for (;;) {
    if (ring.written.load() != helper->taken) {
      const uint32_t at = helper->taken % ring_size;
      const uint32_t to_end = ring_size - at;
      if (to_end >= sizeof *frame)
        std::memcpy(frame, ring.bytes + at, sizeof *frame);
      if (to_end < sizeof *frame || frame->end == frame_end::wrap) {
        helper->handed = to_end;
        clear_handed(helper);
        continue;
      }
      // A frame is put whole: anything else is not the helper's.
      if (frame->length > helper_piece_size ||
          frame_size(frame->length) > ring.written.load() - helper->taken)
        return frame_wait::gone;
      *bytes = ring.bytes + at + sizeof *frame;
      helper->handed = frame_size(frame->length);
      answers_taken = true;
      return frame_wait::arrived;
    }
    // The helper rings for a frame put once it sees that the report waits,
    // when it has answered a batch more, or stops.
    ring.wake_at.store(ring.answered.load() + answers_a_ring);
    ring.report_waits.store(1);
    const bool waited = ring.written.load() == helper->taken &&
                        wait_for_doorbell(helper, allowed, waits_on);
    ring.report_waits.store(0);
    const bool running = take_ring(helper);
    if (ring.written.load() != helper->taken) continue;
    if (!running) return frame_wait::gone;
    if (!waited) return frame_wait::late;
  }
}

int take_sent_descriptor(file_helper* helper) {
  // Sent before the frames that need them: here, if at all.
  while (helper->sent_taken == helper->sent_count) {
    helper->sent_taken = helper->sent_count = 0;
    if (take_message_of(helper, helper->descriptors) != message_taken::one)
      return -1;
  }
  return helper->sent[helper->sent_taken++];
}

void drop_sent_descriptors(file_helper* helper) {
  for (int index = helper->sent_taken; index < helper->sent_count; ++index)
    if (helper->sent[index] >= 0) (void)close(helper->sent[index]);
  helper->sent_count = helper->sent_taken = 0;
}

bool leave_helper(file_helper* helper, const struct stat* status) {
  if (helper->socket < 0) return false;
  answer_ring& ring = helper->memory->ring;
  const uint32_t steps_seen = ring.steps.load();
  // Marked left before it is named: a helper that begins a step from now on
  // ends there, and one that closed the name of this wait before it began
  // it is named again. Frames not taken say that the wait is over.
  helper->memory->left.store(1);
  // A helper asleep for the clock waits on nothing that a writer holds.
  const bool waiting = status && !helper->memory->settling.load() &&
                       ring.written.load() == helper->taken;
  if (waiting) name_waited(helper, *status, name_state::held, steps_seen);
  const bool still_waiting = waiting && ring.steps.load() == steps_seen &&
                             ring.written.load() == helper->taken;
  (void)close(helper->socket);
  close_report_side(helper);
  // What it put and the report did not take goes; its memory stays its own
  // until it ends, which may be after the report.
  const uint32_t untaken = ring.written.load() - helper->taken;
  for (uint32_t cleared = 0; cleared < untaken;) {
    const uint32_t at = (helper->taken + cleared) % ring_size;
    const uint32_t run = std::min(untaken - cleared, ring_size - at);
    explicit_bzero(ring.bytes + at, run);
    cleared += run;
  }
  keep_to_reap(helper->pid, helper->memory);
  *helper = {};
  return still_waiting;
}

bool held_by_a_helper(const struct stat& status) {
  if (name_lookup_socket() < 0) return false;
  const abstract_name name = held_name(status);
  socklen_t length;
  const sockaddr_un address = address_of(name, &length);
  // Only a name that no socket holds refuses the lookup with
  // ECONNREFUSED: then no helper waits on it, unless another user took the
  // name first and ours has a suffix, which the look up below finds too. A
  // socket connected elsewhere refuses with EPERM, and holds the name.
  const bool refused =
      connect(name_lookup, reinterpret_cast<const sockaddr*>(&address),
              length) != 0 &&
      errno == ECONNREFUSED;
  if (refused && !names_looked_up) return false;
  const known_name* known = known_name_of(status.st_dev, status.st_ino);
  if (!known && !names_looked_up) {
    look_up_names();
    known = known_name_of(status.st_dev, status.st_ino);
  }
  // Where names cannot be looked up, one bound is taken for a helper's
  // that waits on the file: so runs do not leave a helper each beside a
  // write held for good, though a name that another user took first, or a
  // run beside this one in a wait of a moment, costs the file too.
  if (!known && names_unknown) return !refused;
  // A name known without a suffix alone that now refuses: the helper that
  // held it has ended, its wait with it.
  if (known && known->plain && !known->suffixed && refused) return false;
  // Held by a helper that this run walked away from, or by one of a run
  // that has ended.
  return known && (known->state == name_state::held ||
                   (known->state == name_state::found && !known->live));
}

void finish_helpers(file_helper* helper) {
  if (helper->socket >= 0) {
    // The helper ends once its requests do, and its end of the socket with
    // it.
    (void)shutdown(helper->socket, SHUT_WR);
    timespec left = helper_exit_limit;
    timespec last;
    (void)clock_gettime(CLOCK_MONOTONIC, &last);
    bool ended = false;
    while (!(ended = !take_ring(helper)) && !is_zero(left)) {
      pollfd socket_end = {helper->socket, POLLIN, 0};
      (void)ppoll(&socket_end, 1, &left, nullptr);
      timespec now;
      (void)clock_gettime(CLOCK_MONOTONIC, &now);
      left = minus(left, minus(now, last));
      last = now;
    }
    (void)close(helper->socket);
    close_report_side(helper);
    // Past its socket's end it has nothing left to wait for.
    if (ended && waitpid(helper->pid, nullptr, 0) == helper->pid)
      drop_memory(helper->memory);
    else
      keep_to_reap(helper->pid, helper->memory);
    *helper = {};
  }
  reap_left();
  end_left_helpers();
  if (name_lookup >= 0) {
    (void)close(name_lookup);
    name_lookup = -1;
  }
  known_name_count = 0;
  names_looked_up = false;
  names_unknown = false;
  for (int index = 0; index < live_tag_count; ++index) (void)close(live_tags[index]);
  live_tag_count = 0;
  // A helper still held may share this memory for as long as it lives.
  if (left_count > 0 && !sharing_refused) {
    forget_document_arena();
    clear_unused_stack();
  }
}
