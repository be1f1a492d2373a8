#include "report/helper.h"

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "report/times.h"

void (*before_blocking)() = nullptr;

namespace {

// What a helper answers: bytes read, or -errno.
using helper_result = int64_t;

// What the spawner answers along with a new helper's socket and piece.
struct spawn_result {
  int32_t error = 0;  // 0, or the error number of what failed
  pid_t pid = 0;      // the helper's
};

// Sends `size` bytes at `data` on `socket`, with the descriptors `fds`.
// Returns 0 or an error number.
int send_message(int socket, const void* data, size_t size, const int* fds,
                 int fd_count) {
  iovec part = {const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  if (fd_count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(fd_count * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fd_count * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, fd_count * sizeof(int));
  }
  // A helper that is gone must not end the report by SIGPIPE.
  return sendmsg(socket, &message, MSG_NOSIGNAL) < 0 ? errno : 0;
}

// Receives a message of exactly `size` bytes into `data` from `socket`, and
// up to `fd_count` descriptors into `fds`, which are -1 where none came.
// Returns 0, EPIPE when the other end is gone, or another error number.
int receive_message(int socket, void* data, size_t size, int* fds,
                    int fd_count) {
  for (int index = 0; index < fd_count; ++index) fds[index] = -1;
  iovec part = {data, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
      continue;
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t index = 0; index < count; ++index) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + index * sizeof(int), sizeof fd);
      if (static_cast<int>(index) < fd_count)
        fds[index] = fd;
      else
        (void)close(fd);
    }
  }
  if (got != static_cast<ssize_t>(size)) {
    for (int index = 0; index < fd_count; ++index)
      if (fds[index] >= 0) (void)close(fds[index]);
    return EPIPE;  // 0: the other end is gone
  }
  return 0;
}

// Closes every descriptor from `first` to `last`.
void close_range_of(unsigned first, unsigned last) {
  if (close_range(first, last, 0) == 0) return;
  // A kernel or emulator without close_range.
  const long open_max = sysconf(_SC_OPEN_MAX);
  const unsigned end = open_max > 0 ? static_cast<unsigned>(open_max) : 65536;
  for (unsigned fd = first; fd <= last && fd < end; ++fd)
    (void)close(static_cast<int>(fd));
}

// Closes every descriptor but `keep` and `also` (-1 for none): a helper
// holds no descriptor of the report's, least of all its standard output,
// which the report's reader waits on.
void close_all_but(int keep, int also = -1) {
  unsigned next = 0;
  const int kept[2] = {keep < also ? keep : also, keep < also ? also : keep};
  for (int fd : kept) {
    if (fd < 0) continue;
    if (static_cast<unsigned>(fd) > next)
      close_range_of(next, static_cast<unsigned>(fd) - 1);
    next = static_cast<unsigned>(fd) + 1;
  }
  close_range_of(next, ~0U);
}

// The name of `fd` in /proc/self/fd. A helper is forked from a process that
// may have other threads, so it formats without the C library.
struct fd_name {
  char text[16];
};

fd_name name_of(int fd) {
  fd_name name;
  char digits[16];
  int count = 0;
  unsigned value = static_cast<unsigned>(fd);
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
// with, reaches `until`.
void settle(const timespec& until) {
  if (is_zero(until)) return;
  for (;;) {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || !before(now, until))
      return;
    const timespec gap = minus(until, now);
    (void)nanosleep(&gap, nullptr);
  }
}

void wait_for_writes(int file, write_wait wait) {
  switch (wait) {
    case write_wait::none:
      break;
    case write_wait::seek_data:
      (void)lseek(file, 0, SEEK_DATA);
      break;
    case write_wait::fat_attributes: {
      __u32 attributes;
      (void)ioctl(file, FAT_IOCTL_GET_ATTRIBUTES, &attributes);
      break;
    }
    case write_wait::data_sync:
      (void)fdatasync(file);
      break;
  }
}

// A helper's life: each request, answered in turn, until the report is gone.
[[noreturn]] void run_helper(int socket, unsigned char* pieces, int slots) {
  const int own_descriptors =
      open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int file = -1;
  for (;;) {
    helper_request request;
    int sent;
    if (receive_message(socket, &request, sizeof request, &sent, 1) != 0)
      _exit(0);
    helper_result result = 0;
    if (sent >= 0) {
      if (file >= 0) (void)close(file);
      // Through /proc/self/fd the very file that was checked is opened, not
      // whatever is at its name now.
      file = openat(own_descriptors, name_of(sent).text,
                    O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (file < 0) result = -errno;
      (void)close(sent);
    } else if (file < 0) {
      result = -EBADF;
    }
    if (result == 0) {
      settle(request.settle_until);
      wait_for_writes(file, request.wait);
      const size_t length = request.length < helper_piece_size
                                ? request.length
                                : helper_piece_size;
      const ssize_t got =
          request.slot < slots
              ? pread(file, pieces + request.slot * helper_piece_size, length,
                      request.offset)
              : -1;
      result = got < 0 ? -errno : got;
    }
    (void)send_message(socket, &result, sizeof result, nullptr, 0);
  }
}

// Makes a helper with `slots` pieces, forked from here, and hands the
// report its socket and its pieces, or the error number of what failed.
void spawn_helper(int report, int slots) {
  spawn_result spawned;
  int32_t& error = spawned.error;
  int ends[2] = {-1, -1};
  const size_t size = static_cast<size_t>(slots) * helper_piece_size;
  int piece_fd = memfd_create("orvane-report-pieces", MFD_CLOEXEC);
  if (piece_fd < 0 || ftruncate(piece_fd, static_cast<off_t>(size)) != 0 ||
      socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    error = errno;
  } else {
    const pid_t pid = fork();
    if (pid == 0) {
      close_all_but(ends[1], piece_fd);
      void* pieces =
          mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, piece_fd, 0);
      if (pieces == MAP_FAILED) _exit(1);
      (void)close(piece_fd);
      run_helper(ends[1], static_cast<unsigned char*>(pieces), slots);
    }
    if (pid < 0) error = errno;
    spawned.pid = pid;
  }
  const int fds[2] = {ends[0], piece_fd};
  (void)send_message(report, &spawned, sizeof spawned, fds, error ? 0 : 2);
  for (int fd : {ends[0], ends[1], piece_fd})
    if (fd >= 0) (void)close(fd);
}

// The spawner's life: a helper for each request, until the report is gone.
[[noreturn]] void run_spawner(int report) {
  close_all_but(report);
  // Helpers that end are reaped at once.
  (void)signal(SIGCHLD, SIG_IGN);
  for (;;) {
    uint16_t slots;
    int none;
    if (receive_message(report, &slots, sizeof slots, &none, 0) != 0)
      _exit(0);
    spawn_helper(report, slots);
  }
}

// How long the report waits for an answer before it looks at what the
// helper is doing, and between looks.
constexpr timespec look_every = {0, 10000000};

// Whether the helper `pid` sleeps in the kernel: for a lock that a writer
// holds, for the disk or for the clock. Only that time counts against what
// a writer may hold the report up, not time that the helper spends running
// or ready to run on a busy machine. A helper that cannot be looked at
// counts as sleeping.
bool helper_waiting(pid_t pid) {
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
  const char state = end_of_name[2];
  return state != 'R';
}

// The report's end of the spawner's socket, once it runs.
int spawner = -1;

int start_spawner() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return errno;
  const pid_t pid = fork();
  if (pid == 0) run_spawner(ends[1]);
  const int error = pid < 0 ? errno : 0;
  (void)close(ends[1]);
  if (error) {
    (void)close(ends[0]);
    return error;
  }
  spawner = ends[0];
  return 0;
}

}  // namespace

int start_helper(int slots, file_helper* helper) {
  if (spawner < 0) {
    if (int error = start_spawner()) return error;
  }
  const auto request = static_cast<uint16_t>(slots);
  if (int error = send_message(spawner, &request, sizeof request, nullptr, 0))
    return error;
  spawn_result spawned;
  int fds[2];
  if (int error = receive_message(spawner, &spawned, sizeof spawned, fds, 2)) {
    // A spawner that is gone is started again at the next call.
    (void)close(spawner);
    spawner = -1;
    return error;
  }
  if (spawned.error != 0 || fds[0] < 0 || fds[1] < 0) {
    for (int fd : fds)
      if (fd >= 0) (void)close(fd);
    return spawned.error ? spawned.error : EPIPE;
  }
  const size_t size = static_cast<size_t>(slots) * helper_piece_size;
  void* pieces = mmap(nullptr, size, PROT_READ, MAP_SHARED, fds[1], 0);
  const int error = pieces == MAP_FAILED ? errno : 0;
  (void)close(fds[1]);
  if (error) {
    (void)close(fds[0]);
    return error;
  }
  *helper = {fds[0], slots, static_cast<const unsigned char*>(pieces),
             spawned.pid};
  return 0;
}

int send_request(const file_helper& helper, const helper_request& request,
                 int fd) {
  return send_message(helper.socket, &request, sizeof request, &fd,
                      fd >= 0 ? 1 : 0);
}

helper_answer receive_answer(const file_helper& helper, timespec* allowed) {
  helper_result result;
  // Mostly the answer is there already.
  ssize_t got = recv(helper.socket, &result, sizeof result, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (is_zero(*allowed)) return {};
    if (before_blocking) before_blocking();
    pollfd answer = {helper.socket, POLLIN, 0};
    timespec looked;
    (void)clock_gettime(CLOCK_MONOTONIC, &looked);
    int ready = 0;
    while (!is_zero(*allowed)) {
      timespec tick = before(*allowed, look_every) ? *allowed : look_every;
      ready = ppoll(&answer, 1, &tick, nullptr);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) break;
      timespec now;
      (void)clock_gettime(CLOCK_MONOTONIC, &now);
      const timespec spent = minus(now, looked);
      looked = now;
      if (helper_waiting(helper.pid)) *allowed = minus(*allowed, spent);
    }
    if (ready <= 0) return {};
    got = recv(helper.socket, &result, sizeof result, MSG_DONTWAIT);
  }
  // Anything but a whole answer: the helper is gone.
  if (got != sizeof result) return {true, -EPIPE};
  return {true, static_cast<ssize_t>(result)};
}

void stop_helper(file_helper* helper) {
  if (helper->socket >= 0) (void)close(helper->socket);
  if (helper->pieces)
    (void)munmap(const_cast<unsigned char*>(helper->pieces),
                 static_cast<size_t>(helper->slots) * helper_piece_size);
  *helper = {};
}
