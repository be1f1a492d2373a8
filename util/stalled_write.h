// What the tests of reading share: two versions of a document whose mix
// shows a key, and a write held up half way, as a writer stalls inside
// write() when it is preempted or its memory is slow to come in; and a
// listing held up so, with the folder's lock.
#ifndef ORVANE_UTIL_STALLED_WRITE_H_
#define ORVANE_UTIL_STALLED_WRITE_H_

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

// Two versions of one sender document, the same size, neither of which
// shows its key once masked: A's "Other" holds none, and B's key is in
// "SRTP". Past their heads both are one long string, of 'a' in A and 'b'
// in B, so that the start of A read with the rest of B, wherever the two
// meet, puts B's key in "Other", where no rule masks it: a torn read shows
// the key.
struct two_versions {
  std::string a, b;
  std::string a_printed, b_printed;  // as the report prints them, masked
};

inline constexpr char rewritten_key[] = "rewritten-key";

inline two_versions make_two_versions(size_t size) {
  auto version = [&](const std::string& holder, char pad,
                     const std::string& tail, const std::string& shown) {
    const std::string padding(size - 100, pad);
    std::string text =
        "{\"" + holder + "\": {\"Pad\": \"" + padding + "\", " + tail + "}}";
    text += std::string(size - text.size() - 1, ' ') + "\n";
    std::string printed = "{\n  \"" + holder + "\": {\n    \"Pad\": \"" +
                          padding + "\",\n    " + shown + "\n  }\n}\n";
    return std::pair(text, printed);
  };
  const std::string key = std::string("\"SRTPKey\": \"") + rewritten_key + "\"";
  auto [a, a_printed] = version("Other", 'a', R"("Note": "x")", R"("Note": "x")");
  auto [b, b_printed] = version("SRTP", 'b', key, R"("SRTPKey": "****")");
  return {a, b, a_printed, b_printed};
}

// Opens a userfaultfd into `*uffd` and registers the `size` bytes at
// `range` with it, so that the first touch of each of their pages waits
// until the page is filled through it. Returns "" when it can, or else why
// not.
inline std::string hold_pages(int* uffd, char* range, size_t size) {
  *uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
  if (*uffd < 0) return std::string("userfaultfd: ") + std::strerror(errno);
  uffdio_api api{};
  api.api = UFFD_API;
  if (ioctl(*uffd, UFFDIO_API, &api) != 0)
    return std::string("UFFDIO_API: ") + std::strerror(errno);
  uffdio_register held{};
  held.range = {reinterpret_cast<uintptr_t>(range), size};
  held.mode = UFFDIO_REGISTER_MODE_MISSING;
  if (ioctl(*uffd, UFFDIO_REGISTER, &held) != 0)
    return std::string("UFFDIO_REGISTER: ") + std::strerror(errno);
  return "";
}

// A write of `text` over the file open at `fd`, held up half way: its
// source's second half is memory that userfaultfd serves only when the test
// says. Its times were set when it began, and the file's lock is held until
// it ends. Needs root, or vm.unprivileged_userfaultfd.
class StalledWrite {
 public:
  StalledWrite() = default;
  StalledWrite(const StalledWrite&) = delete;
  StalledWrite& operator=(const StalledWrite&) = delete;

  // Starts the write and returns once half of it is written and the rest
  // is held up: "" when it can be, or else why not.
  std::string start(int fd, const std::string& text) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (text.size() + page_ - 1) / page_ * page_;
    half_ = size_ / 2 / page_ * page_;
    text_ = text;
    void* mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return std::strerror(errno);
    source_ = static_cast<char*>(mapped);
    std::memcpy(source_, text.data(), half_);
    const std::string problem = hold_pages(&uffd_, source_ + half_, size_ - half_);
    if (!problem.empty()) return problem;
    writer_ = std::thread(
        [this, fd] { written_ = pwrite(fd, source_, text_.size(), 0); });
    // The writer is held up once it faults on the second half.
    uffd_msg message;
    if (read(uffd_, &message, sizeof message) != sizeof message)
      return std::string("reading the fault: ") + std::strerror(errno);
    return "";
  }

  // Lets the write go on, after `delay`, from another thread; sooner if the
  // object goes first.
  void finish_after(std::chrono::milliseconds delay) {
    if (finisher_.joinable() || !source_) return;
    const auto deadline = std::chrono::steady_clock::now() + delay;
    finisher_ = std::thread([this, deadline] {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait_until(lock, deadline, [this] { return ending_; });
      }
      std::string rest = text_.substr(half_);
      rest.resize(size_ - half_);
      uffdio_copy copy{};
      copy.dst = reinterpret_cast<uintptr_t>(source_ + half_);
      copy.src = reinterpret_cast<uintptr_t>(rest.data());
      copy.len = size_ - half_;
      (void)ioctl(uffd_, UFFDIO_COPY, &copy);
    });
  }

  // The write ends now, if it has not already.
  ~StalledWrite() {
    finish_after(std::chrono::milliseconds(0));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    released_.notify_all();
    if (finisher_.joinable()) finisher_.join();
    if (writer_.joinable()) writer_.join();
    if (source_) munmap(source_, size_);
    if (uffd_ >= 0) close(uffd_);
  }

  ssize_t written() const { return written_; }

 private:
  size_t page_ = 0, size_ = 0, half_ = 0;
  std::string text_;
  int uffd_ = -1;
  char* source_ = nullptr;
  std::thread writer_, finisher_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool ending_ = false;
  std::atomic<ssize_t> written_ = -1;
};

// A listing of the folder `folder` held up while it holds the folder's lock,
// its reader's memory being slow to come in, with a creation of a file in
// the folder waiting for the lock behind it: every later listing and look
// up in the folder then waits too. Needs root, or
// vm.unprivileged_userfaultfd.
class StalledListing {
 public:
  StalledListing() = default;
  StalledListing(const StalledListing&) = delete;
  StalledListing& operator=(const StalledListing&) = delete;

  // Holds the listing up, and returns once the creation waits behind it:
  // "" when it can, or else why not.
  std::string start(const std::string& folder) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    folder_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return std::string("open: ") + std::strerror(errno);
    void* mapped = mmap(nullptr, page_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return std::strerror(errno);
    buffer_ = static_cast<char*>(mapped);
    const std::string problem = hold_pages(&uffd_, buffer_, page_);
    if (!problem.empty()) return problem;
    lister_ = std::thread([this] {
      (void)syscall(SYS_getdents64, folder_, buffer_, page_);
    });
    uffd_msg message;
    if (read(uffd_, &message, sizeof message) != sizeof message)
      return std::string("reading the fault: ") + std::strerror(errno);
    const std::string created = folder + "/.created-behind-a-listing";
    creator_ = std::thread([this, created] {
      creator_task_ = static_cast<pid_t>(syscall(SYS_gettid));
      const int fd =
          open(created.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
      (void)unlink(created.c_str());
    });
    // The creation waits in the kernel once its task sleeps there.
    for (int look = 0; look < 1000; ++look) {
      const pid_t task = creator_task_;
      if (task != 0 && task_sleeps(task)) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "the creation behind the listing did not wait";
  }

  // The listing and the creation behind it end now.
  ~StalledListing() {
    if (buffer_) {
      uffdio_zeropage zero{};
      zero.range = {reinterpret_cast<uintptr_t>(buffer_), page_};
      (void)ioctl(uffd_, UFFDIO_ZEROPAGE, &zero);
    }
    if (lister_.joinable()) lister_.join();
    if (creator_.joinable()) creator_.join();
    if (buffer_) munmap(buffer_, page_);
    if (uffd_ >= 0) close(uffd_);
    if (folder_ >= 0) close(folder_);
  }

 private:
  // Whether the task `task` of this process sleeps uninterruptibly.
  static bool task_sleeps(pid_t task) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat",
                  static_cast<int>(task));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    const char* end_of_name = std::strrchr(text, ')');
    return end_of_name && end_of_name[1] == ' ' && end_of_name[2] == 'D';
  }

  size_t page_ = 0;
  int folder_ = -1;
  int uffd_ = -1;
  char* buffer_ = nullptr;
  std::thread lister_, creator_;
  std::atomic<pid_t> creator_task_ = 0;
};

#endif  // ORVANE_UTIL_STALLED_WRITE_H_
