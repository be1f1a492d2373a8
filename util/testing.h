// What the tests and fuzz targets of both folders share, and the product
// does not use: handles for text from json_dumps and for stdio streams, the
// capture of what is written to a standard stream, a process's shared
// mappings, whether socket diagnostics can be read, and filters that refuse
// processes that share memory, or netlink sockets.
#ifndef ORVANE_UTIL_TESTING_H_
#define ORVANE_UTIL_TESTING_H_

#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <jansson.h>

#include "util/handles.h"

// Jansson allocates serialised text with the allocator it was given, so it
// is released with that allocator's free, not always with free().
struct json_text_deleter {
  void operator()(char* text) const {
    json_free_t release = nullptr;
    json_get_alloc_funcs(nullptr, &release);
    release(text);
  }
};
struct fclose_deleter {
  void operator()(FILE* stream) const { (void)std::fclose(stream); }
};

// Text made by json_dumps.
using json_text_ptr = std::unique_ptr<char, json_text_deleter>;
using file_ptr = std::unique_ptr<FILE, fclose_deleter>;

// All that `stream` holds, read from its start.
inline std::string contents_of(FILE* stream) {
  std::string text;
  std::rewind(stream);
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, stream))
    text.append(buffer, n);
  return text;
}

// What `body` writes to the descriptor `fd` (standard output or error), by
// way of its stdio stream or directly.
inline std::string output_of(int fd, const std::function<void()>& body) {
  FILE* stream = fd == STDERR_FILENO ? stderr : stdout;
  std::fflush(stream);
  file_ptr sink(std::tmpfile());
  int saved = dup(fd);
  dup2(fileno(sink.get()), fd);
  body();
  std::fflush(stream);
  dup2(saved, fd);
  close(saved);
  return contents_of(sink.get());
}

// Whether the kernel's socket diagnostics of unix sockets, where the report
// looks up who holds a name, can be read here: not under qemu's user mode,
// nor in a sandbox without netlink sockets.
inline bool socket_diagnostics_readable() {
  const fd_ptr diagnostics(
      socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diagnostics) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header = {sizeof ask, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, 0,
                0};
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0U;
  if (send(diagnostics.get(), &ask, sizeof ask, 0) != sizeof ask) return false;
  alignas(nlmsghdr) char reply[32 * 1024];
  for (;;) {
    const ssize_t got = recv(diagnostics.get(), reply, sizeof reply, 0);
    if (got <= 0) return false;
    auto left = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply);
         NLMSG_OK(message, left); message = NLMSG_NEXT(message, left))
      if (message->nlmsg_type == NLMSG_DONE ||
          message->nlmsg_type == NLMSG_ERROR)
        return message->nlmsg_type == NLMSG_DONE;
  }
}

// The shared mappings of the process `pid`, each as its device and inode
// ("00:01 4711"); none where its maps cannot be read.
inline std::set<std::string> shared_mappings_of(pid_t pid) {
  std::set<std::string> shared;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode;
    if (fields >> range >> permissions >> offset >> device >> inode &&
        permissions.size() == 4 && permissions[3] == 's')
      shared.insert(device + " " + inode);
  }
  return shared;
}

// Sets a seccomp filter on this process, which what it starts inherits,
// that refuses with `error` every clone that shares memory and is not a
// vfork, as a container's filter may: posix_spawn still works, and the
// report's helpers are forked. Returns whether it was set.
inline bool refuse_shared_memory(int error) {
  sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VFORK, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter = {static_cast<unsigned short>(std::size(rules)), rules};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Sets a seccomp filter on this process, which what it starts inherits,
// that refuses netlink sockets with EAFNOSUPPORT, as a sandbox that allows
// unix and internet sockets alone does: the kernel's socket diagnostics
// cannot be read. Returns whether it was set.
inline bool refuse_netlink() {
  sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter = {static_cast<unsigned short>(std::size(rules)), rules};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

#endif  // ORVANE_UTIL_TESTING_H_
