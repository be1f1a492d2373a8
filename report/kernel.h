// System calls made directly, for code that a helper process runs while it
// shares the report's memory (helper.h): it must touch no state of the C
// library's, errno included, which is the report's too.
#ifndef ORVANE_REPORT_KERNEL_H_
#define ORVANE_REPORT_KERNEL_H_

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "util/handles.h"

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
inline long kernel(long number, long a = 0, long b = 0, long c = 0,
                   long d = 0, long e = 0, long f = 0) {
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
inline long kernel(long number, long a = 0, long b = 0, long c = 0,
                   long d = 0, long e = 0, long f = 0) {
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
inline long kernel(long number, long a = 0, long b = 0, long c = 0,
                   long d = 0, long e = 0, long f = 0) {
  const long result = syscall(number, a, b, c, d, e, f);
  return result == -1 ? -errno : result;
}
#endif

// A pointer as a system call's argument.
template <typename Pointer>
long word(Pointer* pointer) {
  return reinterpret_cast<long>(pointer);
}

// An open file descriptor, closed by a direct system call.
struct kernel_close_deleter {
  using pointer = file_descriptor;
  void operator()(file_descriptor held) const {
    (void)kernel(SYS_close, held.fd);
  }
};
using kernel_fd = std::unique_ptr<int, kernel_close_deleter>;

#endif  // ORVANE_REPORT_KERNEL_H_
