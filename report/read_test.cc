#include "report/read.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "util/handles.h"
#include "util/testing.h"

namespace {

// The two versions of a document that the tests of read_document write,
// the same size and each valid JSON, as is any mix of the two: past their
// heads both are one long string, of 'a' in A and 'b' in B.
struct two_versions {
  std::string a, b;
};
two_versions make_versions(size_t size) {
  auto version = [&](const std::string& holder, char pad,
                     const std::string& tail) {
    std::string text = "{\"" + holder + "\": {\"Pad\": \"" +
                       std::string(size - 100, pad) + "\", " + tail + "}}";
    return text + std::string(size - text.size(), ' ');
  };
  return {version("Other", 'a', R"("Note": "x")"),
          version("SRTP", 'b', R"("SRTPKey": "k")")};
}

// Compact text of `document`, or "" for null, to compare versions by.
std::string compact(const json_t* document) {
  if (!document) return "";
  json_text_ptr text(json_dumps(document, JSON_COMPACT));
  return text.get();
}

std::string compact(const std::string& text) {
  json_ptr document(json_loads(text.c_str(), 0, nullptr));
  return compact(document.get());
}

// A scratch file that the tests of read_document read, and write while it
// is read. Each test turns checks off, and read_checks is set back after.
class ReadDocument : public testing::Test {
 protected:
  void SetUp() override {
    gtext_ptr made(g_dir_make_tmp("orvane-read-test-XXXXXX", nullptr));
    ASSERT_TRUE(made);
    root_ = made.get();
    path_ = root_ + "/document.json";
  }
  void TearDown() override {
    read_checks = {};
    std::filesystem::remove_all(root_);
  }
  void write(const std::string& text) const {
    file_ptr out(std::fopen(path_.c_str(), "w"));
    ASSERT_TRUE(out);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), out.get()), text.size());
  }
  // What read_document gives for the file, as compact text.
  std::string read() const {
    fd_ptr fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    struct stat opened;
    EXPECT_EQ(fstat(fd.get(), &opened), 0);
    load_failure failure;
    json_ptr document(read_document(fd.get(), opened, &failure));
    EXPECT_EQ(failure.ran_short, 0);
    EXPECT_EQ(failure.not_watched, 0);
    return compact(document.get());
  }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  std::string root_, path_;
};

// What the hook below writes into the file it is called for, once, and how
// long it waits first: long enough for a clock of coarse ticks to move.
std::string during_read;
bool during_read_done = false;
bool append_during_read = false;

void write_during_read(int fd) {
  if (during_read_done) return;
  during_read_done = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int writer = open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                    O_WRONLY | O_CLOEXEC | (append_during_read ? O_APPEND : 0));
  ASSERT_GE(writer, 0);
  ASSERT_EQ(pwrite(writer, during_read.data(), during_read.size(), 0),
            static_cast<ssize_t>(during_read.size()));
  close(writer);
}

// A write that starts and ends while the document is read: the comparison
// of status and the watch each catch it alone, and the document is read
// again. With neither, the mix is what the test's writes make, so the
// writes do tear a read.
TEST_F(ReadDocument, EachCheckAloneCatchesAWriteDuringTheRead) {
  const two_versions versions = make_versions(256 * 1024);
  struct check_case {
    const char* name;
    bool compare_status, watch;
    bool torn;  // whether a mix of A and B is read
  };
  const check_case cases[] = {
      {"every check", true, true, false},
      {"the status alone", true, false, false},
      {"the watch alone", false, true, false},
      {"neither", false, false, true},
  };
  for (const check_case& row : cases) {
    SCOPED_TRACE(row.name);
    write(versions.a);
    read_checks = {true, row.compare_status, row.watch, write_during_read};
    during_read = versions.b;
    during_read_done = false;
    append_during_read = false;
    const std::string read_text = read();
    EXPECT_TRUE(during_read_done);
    const bool torn = read_text != compact(versions.a) &&
                      read_text != compact(versions.b) && !read_text.empty();
    EXPECT_EQ(torn, row.torn) << read_text.substr(0, 40);
    // Read again, the file is B throughout.
    if (!row.torn) {
      EXPECT_EQ(read_text, compact(versions.b));
    }
  }
}

// A file that grows while it is read is read up to the size it had when its
// reading began: what was added is not part of that version. Every check
// on, it has changed, and it is read again, whole.
TEST_F(ReadDocument, AGrowingFileIsReadAtItsFormerSize) {
  const std::string start = "[\"" + std::string(200 * 1024, 'x') + "\"]";
  struct growth_case {
    const char* name;
    bool checks;
    std::string read;
  };
  const growth_case cases[] = {
      {"no check", false, compact(start)},
      {"every check", true, ""},  // the text added is not JSON
  };
  for (const growth_case& row : cases) {
    SCOPED_TRACE(row.name);
    write(start);
    read_checks = {row.checks, row.checks, row.checks, write_during_read};
    during_read = " [\"added\"]";
    during_read_done = false;
    append_during_read = true;
    EXPECT_EQ(read(), row.read);
    EXPECT_TRUE(during_read_done);
  }
}

// A write into the file held up half way, as a writer stalls inside
// write() when it is preempted or its memory is slow to come in: its times
// were set when it began, and its inotify event comes only when it ends.
// Here its source's second half is memory that userfaultfd serves only
// when the test says.
class StalledWrite {
 public:
  // Starts writing `text` over the file open at `fd`, and returns once half
  // of it is written and the rest is held up; "" when it can be, or else
  // why not.
  std::string start(int fd, const std::string& text) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (text.size() + page_ - 1) / page_ * page_;
    half_ = size_ / 2 / page_ * page_;
    text_ = text;
    uffd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
    if (uffd_ < 0) return std::string("userfaultfd: ") + std::strerror(errno);
    uffdio_api api{};
    api.api = UFFD_API;
    if (ioctl(uffd_, UFFDIO_API, &api) != 0)
      return std::string("UFFDIO_API: ") + std::strerror(errno);
    void* mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return std::strerror(errno);
    source_ = static_cast<char*>(mapped);
    std::memcpy(source_, text.data(), half_);
    uffdio_register held{};
    held.range = {reinterpret_cast<uintptr_t>(source_ + half_), size_ - half_};
    held.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(uffd_, UFFDIO_REGISTER, &held) != 0)
      return std::string("UFFDIO_REGISTER: ") + std::strerror(errno);
    writer_ = std::thread(
        [this, fd] { written_ = pwrite(fd, source_, text_.size(), 0); });
    // The writer is held up once it faults on the second half.
    uffd_msg message;
    if (read(uffd_, &message, sizeof message) != sizeof message)
      return std::string("reading the fault: ") + std::strerror(errno);
    return "";
  }

  // Lets the write go on, after `delay`, from another thread.
  void finish_after(std::chrono::milliseconds delay) {
    finisher_ = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      std::string rest = text_.substr(half_);
      rest.resize(size_ - half_);
      uffdio_copy copy{};
      copy.dst = reinterpret_cast<uintptr_t>(source_ + half_);
      copy.src = reinterpret_cast<uintptr_t>(rest.data());
      copy.len = size_ - half_;
      (void)ioctl(uffd_, UFFDIO_COPY, &copy);
    });
  }

  ~StalledWrite() {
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
  std::atomic<ssize_t> written_ = -1;
};

// The stalled write of the test below, when it starts one once the first
// piece has been read, with the writer's descriptor, and why it could not.
struct stall_during_read_state {
  std::string text;
  int writer = -1;
  StalledWrite* stalled = nullptr;
  std::string problem;
};
stall_during_read_state stall_state;

void stall_during_read(int) {
  if (!stall_state.stalled) return;
  StalledWrite* stalled = stall_state.stalled;
  stall_state.stalled = nullptr;
  stall_state.problem = stalled->start(stall_state.writer, stall_state.text);
  stalled->finish_after(std::chrono::milliseconds(100));
}

// A write in progress while the document is read, whose end the read
// outlasts, shows neither in the times nor as an event by then. Waiting for
// it to end, before the status is taken and after the read, is what
// catches it: before, for one that began before the read, whose times are
// then those of the status; after, for one that began during it, where
// time stamps too coarse to show it leave its event alone to tell.
TEST_F(ReadDocument, AWriteInProgressIsWaitedFor) {
  const two_versions versions = make_versions(256 * 1024);
  struct wait_case {
    const char* name;
    bool during;  // whether the write begins during the read, or before
    document_read_checks checks;
    bool torn;
  };
  const wait_case cases[] = {
      {"begun before, every check", false, {true, true, true}, false},
      {"begun before, no watch", false, {true, true, false}, false},
      {"begun before, not waiting", false, {false, true, true}, true},
      {"begun during, times too coarse", true, {true, false, true}, false},
      {"begun during, times too coarse, not waiting",
       true,
       {false, false, true},
       true},
  };
  for (const wait_case& row : cases) {
    SCOPED_TRACE(row.name);
    write(versions.a);
    fd_ptr writer(open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer);
    std::string read_text;
    {
      StalledWrite stalled;
      read_checks = row.checks;
      if (row.during) {
        stall_state = {versions.b, writer.get(), &stalled, ""};
        read_checks.after_piece = stall_during_read;
      } else {
        const std::string problem = stalled.start(writer.get(), versions.b);
        if (!problem.empty())
          GTEST_SKIP() << "a write cannot be held up here: " << problem;
        stalled.finish_after(std::chrono::milliseconds(100));
      }
      read_text = read();
      if (!stall_state.problem.empty())
        GTEST_SKIP() << "a write cannot be held up here: "
                     << stall_state.problem;
      EXPECT_EQ(stall_state.stalled, nullptr);
    }
    const bool torn = read_text != compact(versions.a) &&
                      read_text != compact(versions.b) && !read_text.empty();
    EXPECT_EQ(torn, row.torn) << read_text.substr(0, 40);
    if (!row.torn) {
      EXPECT_EQ(read_text, compact(versions.b));
    }
  }
}

// load_document on files of every kind, in the scratch folder of
// ReadDocument.
using LoadDocument = ReadDocument;

TEST_F(LoadDocument, RegularFiles) {
  struct load_case {
    const char* name;
    std::string content;
    const char* expected;  // compact text, or null when it must not load
  };
  const load_case cases[] = {
      {"object", R"({"a": [1, 2]})", R"({"a":[1,2]})"},
      {"array", "[]", "[]"},
      {"top-level scalar", R"("text")", R"("text")"},
      {"white space after the value", "{}\n \t\r\n", "{}"},
      {"duplicate keys keep the last", R"({"a": 1, "a": 2})", R"({"a":2})"},
      {"empty", "", nullptr},
      {"white space only", " \n", nullptr},
      {"not JSON", "SRTPKey=abc\n", nullptr},
      {"text after the value", "{} {}", nullptr},
      {"invalid UTF-8", "{\"a\": \"\xff\"}", nullptr},
      {"escaped NUL", R"({"a": "x\u0000y"})", nullptr},
      {"truncated", R"({"a": )", nullptr},
  };
  for (const load_case& row : cases) {
    SCOPED_TRACE(row.name);
    write(row.content);
    json_ptr document(load_document(path_.c_str()));
    if (!row.expected) {
      EXPECT_FALSE(document);
      continue;
    }
    ASSERT_TRUE(document);
    json_text_ptr text(
        json_dumps(document.get(), JSON_COMPACT | JSON_ENCODE_ANY));
    EXPECT_STREQ(text.get(), row.expected);
  }
}

TEST_F(LoadDocument, OnlyRegularFilesAreRead) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  ASSERT_TRUE(file_ptr(std::fopen(path("dir/inner.json").c_str(), "w")));
  ASSERT_EQ(symlink("/dev/zero", path("zero").c_str()), 0);
  ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = path("socket");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  listen(listener, 1);

  for (const char* name :
       {"fifo", "dir", "zero", "dangling", "socket", "no-such-file"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(load_document(path(name).c_str()), nullptr);
  }
  close(listener);
}

}  // namespace
