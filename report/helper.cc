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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "report/arena.h"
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

abstract_name held_name(const struct stat& status) {
  // Looked up for every entry: formatted by hand, not by printf.
  abstract_name name{};
  constexpr char prefix[] = "orvane-report/held";
  std::memcpy(name.bytes + 1, prefix, sizeof prefix - 1);
  size_t length = 1 + sizeof prefix - 1;
  for (const unsigned long long number :
       {static_cast<unsigned long long>(status.st_dev),
        static_cast<unsigned long long>(status.st_ino)}) {
    name.bytes[length++] = '/';
    int digits = 1;
    while (digits < 16 && (number >> (4 * digits)) != 0) ++digits;
    for (int digit = digits - 1; digit >= 0; --digit)
      name.bytes[length++] = "0123456789abcdef"[(number >> (4 * digit)) & 0xf];
  }
  name.length = length;
  return name;
}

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
  alignas(64) unsigned char bytes[ring_size];
};

// A helper's memory, shared with the report: its ring, what it starts
// with, and then its stack.
struct helper_memory {
  answer_ring ring;
  int socket = -1;  // the helper's end
};

namespace {

// ---------------------------------------------------------------------------
// The helper's side. It may share the report's memory, and the report may
// have threads in a test, so it calls the kernel directly and nothing of
// the C library's but what only reads and writes the memory it is given.

// AddressSanitizer keeps state of a thread's that a process sharing its
// memory would corrupt.
#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_ADDRESS_SANITIZER 1
#endif
#endif

// The system call `number`: its result, or -errno.
#if defined(__x86_64__) && !defined(ORVANE_ADDRESS_SANITIZER)
constexpr bool shares_memory = true;
long kernel(long number, long a = 0, long b = 0, long c = 0, long d = 0,
            long e = 0, long f = 0) {
  long result;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8),
                     "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__) && !defined(ORVANE_ADDRESS_SANITIZER)
constexpr bool shares_memory = true;
long kernel(long number, long a = 0, long b = 0, long c = 0, long d = 0,
            long e = 0, long f = 0) {
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory", "cc");
  return x0;
}
#else
// Elsewhere helpers are forked, and have an errno of their own.
constexpr bool shares_memory = false;
long kernel(long number, long a = 0, long b = 0, long c = 0, long d = 0,
            long e = 0, long f = 0) {
  const long result = syscall(number, a, b, c, d, e, f);
  return result == -1 ? -errno : result;
}
#endif

template <typename Pointer>
long word(Pointer* pointer) {
  return reinterpret_cast<long>(pointer);
}

[[noreturn]] void end_helper(int status) {
  for (;;) (void)kernel(SYS_exit, status);
}

// The most reads a request message carries.
constexpr int message_reads = helper_reads_ahead;

// A request the helper has taken from its socket, with its descriptor, or
// -1 for none.
struct taken_request {
  helper_request request;
  int fd;
};

// Requests taken and not yet acted on, in the order sent, in a ring that
// messages are received into as they are. The report has at most
// helper_reads_ahead reads asked and not answered, and few words else.
constexpr int queue_size = helper_reads_ahead + 8;
struct request_queue {
  helper_request requests[queue_size];
  int fds[queue_size];
  int first = 0;
  int count = 0;
};

int queue_place(const request_queue& queue, int index) {
  return (queue.first + index) % queue_size;
}

// Takes one message of requests into `queue`, waiting for it. The helper
// ends when the report has gone, or sent what it never sends.
void take_message(int socket, request_queue* queue) {
  const int free_places = queue_size - queue->count;
  const int tail = queue_place(*queue, queue->count);
  const int before_end = std::min(free_places, queue_size - tail);
  iovec parts[2] = {
      {queue->requests + tail, before_end * sizeof(helper_request)},
      {queue->requests, (free_places - before_end) * sizeof(helper_request)}};
  alignas(cmsghdr) char control[CMSG_SPACE(message_reads * sizeof(int))];
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  long got;
  do {
    got = kernel(SYS_recvmsg, socket, word(&message), MSG_CMSG_CLOEXEC);
  } while (got == -EINTR);
  if (got <= 0) end_helper(0);
  if ((message.msg_flags & MSG_TRUNC) || got % sizeof(helper_request) != 0)
    end_helper(1);
  // Where the helper had no room for every descriptor, the kernel gave it
  // the first ones: the reads after them have none.
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  const bool rights = header && header->cmsg_level == SOL_SOCKET &&
                      header->cmsg_type == SCM_RIGHTS;
  const size_t fd_count =
      rights ? (header->cmsg_len - CMSG_LEN(0)) / sizeof(int) : 0;
  size_t next_fd = 0;
  const auto records = static_cast<int>(got / sizeof(helper_request));
  for (int index = 0; index < records; ++index) {
    const int place = queue_place(*queue, queue->count++);
    const request_kind kind = queue->requests[place].kind;
    queue->fds[place] = -1;
    if ((kind == request_kind::read || kind == request_kind::hold_name) &&
        next_fd < fd_count)
      std::memcpy(&queue->fds[place], CMSG_DATA(header) + next_fd++ * sizeof(int),
                  sizeof(int));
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
  const taken_request taken = {queue->requests[place], queue->fds[place]};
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

// Waits for the report's word: what `what` says. Reads sent before it stay
// queued in their order.
helper_request wait_for_word(int requests, request_queue* queue, awaited what,
                             uint64_t id) {
  for (int looked = 0;;) {
    for (int index = looked; index < queue->count; ++index)
      if (is_awaited(queue->requests[queue_place(*queue, index)], what, id))
        return take_at(queue, index).request;
    looked = queue->count;
    take_message(requests, queue);
  }
}

// The helper's end of its ring, and its sockets.
struct helper_side {
  helper_memory* memory;
  uint32_t written;  // the ring's, as the helper alone changes it
  int socket;
  int own_descriptors;  // /proc/self/fd
  request_queue* queue;
};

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
      if (!room()) (void)wait_for_word(side->socket, side->queue, awaited::room, 0);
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

// Puts `frame`, with the `length` bytes of the file already in `slot` after
// it, where the report takes it, and wakes the report if it waits.
void put_frame(helper_side* side, unsigned char* slot, helper_frame frame,
               uint32_t length) {
  answer_ring& ring = side->memory->ring;
  frame.length = length;
  std::memcpy(slot, &frame, sizeof frame);
  side->written += frame_size(length);
  ring.written.store(side->written);
  // One ring wakes the report; it sees every frame put before it.
  if (ring.report_waits.exchange(0)) {
    const char bell = 0;
    if (kernel(SYS_sendto, side->socket, word(&bell), 1,
               MSG_NOSIGNAL | MSG_DONTWAIT, 0, 0) == -EPIPE)
      end_helper(0);
  }
}

// Puts a frame that ends the read `id` with nothing of the file.
void put_end(helper_side* side, uint64_t id, frame_end end, long error) {
  helper_frame frame;
  frame.id = id;
  frame.end = end;
  frame.error = static_cast<int32_t>(error);
  put_frame(side, frame_slot(side, 0), frame, 0);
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
void settle(int requests, const timespec& until) {
  if (is_zero(until)) return;
  for (;;) {
    timespec now = {};
    if (kernel(SYS_clock_gettime, CLOCK_REALTIME_COARSE, word(&now)) != 0 ||
        !before(now, until))
      return;
    timespec gap = minus(until, now);
    // Requests waiting to be taken do not wake it; the report's end does.
    pollfd report = {requests, POLLRDHUP, 0};
    if (kernel(SYS_ppoll, word(&report), 1, word(&gap), 0, 0) > 0 &&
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
    settle(side->socket, settle_until);
    wait_for_writes(file, request.wait);
    bool paused = !request.pause;
    off_t offset = 0;
    unsigned char* slot;
    uint32_t last;  // the bytes in `slot`, not yet put
    for (;;) {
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
        (void)wait_for_word(side->socket, side->queue, awaited::go_on,
                            request.id);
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
    const helper_request said = wait_for_word(side->socket, side->queue,
                                              awaited::decision, request.id);
    if (said.kind == request_kind::stop) return;
    version = said.version;
    settle_until = said.settle_until;
  }
}

// One read: the file opened through /proc/self/fd, which opens the very
// file that was checked, not whatever is at its name now.
void run_read(helper_side* side, const helper_request& request, int fd) {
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
void close_all_but(int a, int b, int c) {
  int kept[3] = {a, b, c};
  std::sort(kept, kept + 3);
  unsigned next = 0;
  for (int fd : kept) {
    if (fd < 0) continue;
    if (static_cast<unsigned>(fd) > next)
      close_range_of(next, static_cast<unsigned>(fd) - 1);
    next = static_cast<unsigned>(fd) + 1;
  }
  close_range_of(next, ~0U);
}

// The helper's life: each read in turn, until the report is gone.
[[noreturn]] void run_helper(helper_memory* memory) {
  close_all_but(memory->socket, -1, -1);
  request_queue queue;
  helper_side side = {
      memory,
      memory->ring.written.load(),
      memory->socket,
      static_cast<int>(kernel(SYS_openat, AT_FDCWD, word("/proc/self/fd"),
                              O_PATH | O_DIRECTORY | O_CLOEXEC)),
      &queue};
  for (bool taken_any = false;; ) {
    // With every read taken done, what was sent with them goes in one call.
    if (queue.count == 0) {
      if (taken_any)
        close_all_but(side.socket, side.own_descriptors, -1);
      take_message(side.socket, &queue);
      taken_any = true;
    }
    const taken_request next = take_at(&queue, 0);
    if (next.request.kind != request_kind::read) continue;
    run_read(&side, next.request, next.fd);
    if (next.request.last) end_helper(0);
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

constexpr size_t helper_stack_size = size_t{128} * 1024;

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Where a helper's stack ends, after its memory: a page that it cannot
// touch, so that a stack too deep faults rather than writes over the ring.
size_t helper_stack_guard() {
  return (sizeof(helper_memory) + page_size() - 1) / page_size() * page_size();
}

// The bytes of a helper's memory, its stack included.
size_t helper_memory_size() {
  return helper_stack_guard() + page_size() + helper_stack_size;
}

// Whether the report runs under valgrind, which runs no process that shares
// another's memory but a thread, and ends the program that starts one: it
// has preloaded its own libraries into the program.
bool under_valgrind() {
  return dl_iterate_phdr(
             [](dl_phdr_info* object, size_t, void*) {
               return object->dlpi_name &&
                              std::strstr(object->dlpi_name, "/vgpreload_")
                          ? 1
                          : 0;
             },
             nullptr) != 0;
}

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

void keep_to_reap(pid_t pid, helper_memory* memory) {
  if (pid <= 0) return;
  // A tally this full is of helpers that writers hold: the oldest may have
  // ended by now. One that does not fit is left to whoever inherits it.
  if (left_count == static_cast<int>(std::size(left_helpers))) reap_left();
  if (left_count < static_cast<int>(std::size(left_helpers)))
    left_helpers[left_count++] = {pid, memory};
}

// How long the report waits for an answer before it looks at what the
// helper is doing, and between looks.
constexpr timespec look_every = {0, 10000000};

// Whether the helper `pid` sleeps in the kernel: for a lock that a writer
// holds, for the disk or for the clock. Only that time counts against what
// a writer may hold the report up, not time that the helper spends running
// or ready to run on a busy machine. A helper that cannot be looked at
// counts as sleeping.
bool helper_sleeping(pid_t pid) {
  char path[32];
  (void)std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int status_file = open(path, O_RDONLY | O_CLOEXEC);
  if (status_file < 0) return true;
  char text[512];
  const ssize_t got = read(status_file, text, sizeof text - 1);
  (void)close(status_file);
  if (got <= 0) return true;
  text[got] = '\0';
  // "pid (name) state ...": the name may hold anything, even ')'.
  const char* end_of_name = std::strrchr(text, ')');
  if (!end_of_name || end_of_name[1] != ' ') return true;
  return end_of_name[2] != 'R';
}

// Waits until the doorbell of `helper` rings or ends, for as long as
// `*allowed` says, lessening it by the time the helper slept. Returns
// whether it did.
bool wait_for_doorbell(const file_helper& helper, timespec* allowed) {
  if (is_zero(*allowed)) return false;
  if (before_blocking) before_blocking();
  pollfd doorbell = {helper.socket, POLLIN, 0};
  timespec looked;
  (void)clock_gettime(CLOCK_MONOTONIC, &looked);
  while (!is_zero(*allowed)) {
    timespec tick = before(*allowed, look_every) ? *allowed : look_every;
    const int ready = ppoll(&doorbell, 1, &tick, nullptr);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // recv tells what it is
    timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec spent = minus(now, looked);
    looked = now;
    if (helper_sleeping(helper.pid)) *allowed = minus(*allowed, spent);
  }
  return false;
}

// Takes a ring of `helper`'s, if one came: the helper rings once a wait.
// Returns false once the helper has ended.
bool take_ring(const file_helper& helper) {
  char ring;
  const ssize_t got = recv(helper.socket, &ring, sizeof ring, MSG_DONTWAIT);
  return got > 0 ||
         (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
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

// A datagram socket that looks up held names, made at its first use.
int name_lookup = -1;

// Whether the abstract socket `name` belongs to this program's user, as
// the kernel's socket diagnostics tell: no other user's socket can stand
// for a helper of the report's.
bool bound_by_this_user(const abstract_name& name) {
  const int diagnostics =
      socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diagnostics < 0) return false;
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
  bool found = false;
  bool ours = false;
  if (send(diagnostics, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char reply[32 * 1024];
    bool done = false;
    while (!done) {
      const ssize_t got = recv(diagnostics, reply, sizeof reply, 0);
      if (got <= 0) break;
      auto left = static_cast<unsigned>(got);
      for (auto* message = reinterpret_cast<nlmsghdr*>(reply);
           NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type == NLMSG_DONE ||
            message->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        if (found) continue;  // the rest of the dump is read all the same
        const auto* socket_info =
            static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
        auto attributes_left = static_cast<int>(
            message->nlmsg_len - NLMSG_LENGTH(sizeof *socket_info));
        bool named = false;
        int64_t owner = -1;
        for (auto* attribute = reinterpret_cast<const rtattr*>(
                 reinterpret_cast<const char*>(socket_info) +
                 NLMSG_ALIGN(sizeof *socket_info));
             RTA_OK(attribute, attributes_left);
             attribute = RTA_NEXT(attribute, attributes_left)) {
          const size_t size = RTA_PAYLOAD(attribute);
          if (attribute->rta_type == UNIX_DIAG_NAME)
            named = size == name.length &&
                    std::memcmp(RTA_DATA(attribute), name.bytes, size) == 0;
          else if (attribute->rta_type == UNIX_DIAG_UID && size >= sizeof(uint32_t))
            owner = *static_cast<const uint32_t*>(RTA_DATA(attribute));
        }
        if (named) {
          found = true;
          ours = owner == static_cast<int64_t>(geteuid());
        }
      }
    }
  }
  (void)close(diagnostics);
  return ours;
}

sockaddr_un address_of(const abstract_name& name, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.bytes, name.length);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.length);
  return address;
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
  return new (bytes) helper_memory;
}

// Forks the helper of `memory`. Returns its process, or -1 with errno set.
pid_t fork_helper(helper_memory* memory) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (answers_taken) {
      forget_document_arena();
      for (int index = 0; index < left_count; ++index)
        drop_memory(left_helpers[index].memory);
      clear_unused_stack();
    }
    run_helper(memory);
  }
  return pid;
}

}  // namespace

int start_helper(file_helper* helper) {
  helper_memory* memory = map_helper_memory(sharing_refused);
  if (!memory) return errno;
  int ends[2] = {-1, -1};
  int error = 0;
  pid_t pid = -1;
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    error = errno;
  } else {
    memory->socket = ends[1];
    if (!sharing_refused) {
      auto* top = reinterpret_cast<unsigned char*>(memory) + helper_memory_size();
      pid = clone(shared_memory_helper, top, CLONE_VM | SIGCHLD, memory);
      // qemu's user mode shares memory only among threads: a forked
      // helper needs memory shared with it.
      if (pid < 0 && (errno == EINVAL || errno == ENOSYS)) {
        sharing_refused = true;
        drop_memory(memory);
        memory = map_helper_memory(true);
        if (memory) memory->socket = ends[1];
      }
    }
    if (sharing_refused && memory) pid = fork_helper(memory);
    if (pid < 0) error = memory ? errno : ENOMEM;
  }
  if (ends[1] >= 0) (void)close(ends[1]);
  if (error) {
    if (ends[0] >= 0) (void)close(ends[0]);
    drop_memory(memory);
    return error;
  }
  *helper = {ends[0], pid, memory};
  return 0;
}

int send_requests(const file_helper& helper, const helper_request* requests,
                  int count, const int* fds, int fd_count) {
  iovec part = {const_cast<helper_request*>(requests),
                static_cast<size_t>(count) * sizeof *requests};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(message_reads * sizeof(int))] = {};
  if (fd_count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(fd_count * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fd_count * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, fd_count * sizeof(int));
  }
  // A helper that is gone must not end the report by SIGPIPE, and one that
  // does not take its requests must not hold it.
  return sendmsg(helper.socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0
             ? errno
             : 0;
}

frame_wait next_frame(file_helper* helper, timespec* allowed,
                      helper_frame* frame, const unsigned char** bytes) {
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
    // The helper rings for a frame put once it sees that the report waits.
    ring.report_waits.store(1);
    const bool waited = ring.written.load() == helper->taken &&
                        wait_for_doorbell(*helper, allowed);
    ring.report_waits.store(0);
    const bool running = take_ring(*helper);
    if (ring.written.load() != helper->taken) continue;
    if (!running) return frame_wait::gone;
    if (!waited) return frame_wait::late;
  }
}

void leave_helper(file_helper* helper, const struct stat* status) {
  if (helper->socket < 0) return;
  if (status) {
    const abstract_name name = held_name(*status);
    socklen_t length;
    const sockaddr_un address = address_of(name, &length);
    const int named = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (named >= 0 &&
        bind(named, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      helper_request hold;
      hold.kind = request_kind::hold_name;
      (void)send_requests(*helper, &hold, 1, &named, 1);
    }
    if (named >= 0) (void)close(named);
  }
  (void)close(helper->socket);
  // What it put and the report did not take goes; its memory stays its own
  // until it ends, which may be after the report.
  answer_ring& ring = helper->memory->ring;
  const uint32_t untaken = ring.written.load() - helper->taken;
  for (uint32_t cleared = 0; cleared < untaken;) {
    const uint32_t at = (helper->taken + cleared) % ring_size;
    const uint32_t run = std::min(untaken - cleared, ring_size - at);
    explicit_bzero(ring.bytes + at, run);
    cleared += run;
  }
  keep_to_reap(helper->pid, helper->memory);
  *helper = {};
}

bool held_by_a_helper(const struct stat& status) {
  if (name_lookup < 0) {
    name_lookup = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (name_lookup < 0) return false;
  }
  const abstract_name name = held_name(status);
  socklen_t length;
  const sockaddr_un address = address_of(name, &length);
  // Only a socket bound to the name lets the lookup connect.
  if (connect(name_lookup, reinterpret_cast<const sockaddr*>(&address),
              length) != 0)
    return false;
  return bound_by_this_user(name);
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
    while (!(ended = !take_ring(*helper)) && !is_zero(left)) {
      pollfd socket_end = {helper->socket, POLLIN, 0};
      (void)ppoll(&socket_end, 1, &left, nullptr);
      timespec now;
      (void)clock_gettime(CLOCK_MONOTONIC, &now);
      left = minus(left, minus(now, last));
      last = now;
    }
    (void)close(helper->socket);
    // Past its socket's end it has nothing left to wait for.
    if (ended && waitpid(helper->pid, nullptr, 0) == helper->pid)
      drop_memory(helper->memory);
    else
      keep_to_reap(helper->pid, helper->memory);
    *helper = {};
  }
  reap_left();
  if (name_lookup >= 0) {
    (void)close(name_lookup);
    name_lookup = -1;
  }
  // A helper still held may share this memory for as long as it lives.
  if (left_count > 0 && !sharing_refused) {
    forget_document_arena();
    clear_unused_stack();
  }
}
