// The helper as the report speaks to it: what ends it, the messages that
// the report never sends, and what it answers at the edges of reads and
// lists.
#include "report/helper.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "report/kernel.h"
#include "report/times.h"
#include "util/file_systems.h"
#include "util/handles.h"
#include "util/stalled_write.h"
#include "util/testing.h"

namespace {

// How `pid` ended, waited for up to ten seconds and left to be reaped by
// finish_helpers: its exit status, 128 and the signal that killed it, or
// -1 where it did not end.
int exit_status_of(pid_t pid) {
  fd_ptr process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return -1;
  pollfd ended = {process.get(), POLLIN, 0};
  if (poll(&ended, 1, 10000) != 1) return -1;
  siginfo_t info = {};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
    return -1;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// The exit status of this process's child `child`, as exit_status_of
// gives it, once it is reaped; one that has not ended by then is killed.
int reaped_end_of(pid_t child) {
  const int end = exit_status_of(child);
  if (end < 0) (void)kill(child, SIGKILL);
  (void)waitpid(child, nullptr, 0);
  return end;
}

// One frame of the helper's answers, with its bytes; a frame that did not
// come is a failed one, with the error -1.
struct answer {
  helper_frame frame;
  std::string bytes;
};

answer next_answer(file_helper* helper) {
  timespec allowed = {10, 0};
  answer got;
  const unsigned char* bytes = nullptr;
  const frame_wait came =
      next_frame(helper, &allowed, &got.frame, &bytes, nullptr);
  EXPECT_EQ(came, frame_wait::arrived);
  if (came != frame_wait::arrived) {
    got.frame.end = frame_end::failed;
    got.frame.error = -1;
    return got;
  }
  got.bytes.assign(reinterpret_cast<const char*>(bytes), got.frame.length);
  return got;
}

// What a list answered: the names of each folder's entries, in order, and
// how each folder's listing ended.
struct list_answer {
  std::vector<std::vector<std::string>> names;
  std::vector<listing_end> ends;
};

// Lists `folders` as `list` asks, or for a `name`, the file of that name
// in the first.
list_answer list_folders(file_helper* helper, uint64_t id, list_request list,
                         const std::vector<int>& folders,
                         const char* name = nullptr) {
  helper_request request;
  request.id = id;
  request.kind = request_kind::list;
  list.named = name != nullptr;
  list.folders = static_cast<uint8_t>(folders.size());
  if (list.lookups == 0) list.lookups = list.fresh_lookups = 1000;
  EXPECT_EQ(send_list(*helper, request, list, folders.data(), name), 0);
  list_answer got;
  got.names.resize(folders.size());
  for (;;) {
    const answer next = next_answer(helper);
    if (next.frame.end == frame_end::listed &&
        next.bytes.size() >= sizeof(listed_entry)) {
      listed_entry entry;
      std::memcpy(&entry, next.bytes.data(), sizeof entry);
      EXPECT_LT(entry.folder, folders.size());
      EXPECT_EQ(entry.error, 0);
      if (entry.folder < folders.size())
        got.names[entry.folder].push_back(
            next.bytes.substr(sizeof entry, entry.name_length));
      if (entry.error == 0) fd_ptr sent(take_sent_descriptor(helper));
    } else if (next.frame.end == frame_end::list_end &&
               next.bytes.size() >= sizeof(listing_end)) {
      listing_end end;
      std::memcpy(&end, next.bytes.data(), sizeof end);
      got.ends.push_back(end);
      if (end.last) break;
    } else {
      ADD_FAILURE() << "a frame that no list answers: "
                    << static_cast<int>(next.frame.end);
      break;
    }
  }
  drop_sent_descriptors(helper);
  return got;
}

class HelperProtocol : public testing::Test {
 protected:
  void SetUp() override {
    // tmpfs where the machine has it: a listing's positions there are
    // offsets, not the hashes of ext4's, which a wrong one may still hit.
    std::string pattern =
        everyday_file_system().directory + "/orvane-helper-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    folder_ = pattern;
  }

  void TearDown() override {
    finish_helpers(&helper_);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // A new folder of `names`, each a file holding "[]", open (O_PATH) in
  // `folders_`.
  int folder_of(const std::string& name,
                const std::vector<std::string>& names) {
    const std::string path = folder_ + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    for (const std::string& file : names)
      std::ofstream(path + "/" + file) << "[]";
    folders_.emplace_back(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(folders_.back()) << path;
    return folders_.back().get();
  }

  // A new file document.json holding `text`, open (O_PATH), with its
  // status in `*status`; none where it could not be made.
  fd_ptr document_of(const std::string& text, struct stat* status,
                     const std::string& name = "document.json") const {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << text;
    if (stat(path.c_str(), status) != 0) return fd_ptr();
    return fd_ptr(open(path.c_str(), O_PATH | O_CLOEXEC));
  }

  // Makes the document of a read that waits for a write, and holds up a
  // write over it in `stalled`: `file` and `status` are the document's.
  // Returns "" where it is held, or else why it cannot be, where the test
  // is to be skipped; a failure to make it fails the test.
  std::string held_document(StalledWrite* stalled, fd_ptr* file,
                            struct stat* status) const {
    *file = document_of(std::string(16 * 1024, ' ') + "[1]", status);
    struct statfs where = {};
    if (!*file || statfs(folder_.c_str(), &where) != 0) {
      ADD_FAILURE() << "the document: " << std::strerror(errno);
      return "the document could not be made";
    }
    const file_system* kind = file_system_of(where.f_type);
    if (!kind || kind->wait != write_wait::seek_data)
      return "the folder's file system has no wait for a write";
    const fd_ptr writer(
        open((folder_ + "/document.json").c_str(), O_WRONLY | O_CLOEXEC));
    if (!writer) {
      ADD_FAILURE() << "the writer: " << std::strerror(errno);
      return "the document cannot be written";
    }
    const std::string problem =
        stalled->start(writer.get(), std::string(16 * 1024, '\t') + "[2]");
    return problem.empty() ? "" : "a write cannot be held up here: " + problem;
  }

  file_helper helper_;
  std::string folder_;
  std::vector<fd_ptr> folders_;
};

// A helper ends when the report's end of their socket does, with status 0,
// and at the first message that the report never sends, with status 1:
// what follows such a message is not the report's.
TEST_F(HelperProtocol, ItEndsWithTheReportOrAtWhatTheReportNeverSends) {
  helper_request list;
  list.kind = request_kind::list;
  list_request named;
  named.named = true;
  const list_request not_named;
  helper_request go_on;
  go_on.kind = request_kind::go_on;
  helper_request open;
  open.kind = request_kind::open;
  auto bytes_of = [](const auto& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
  };
  std::string too_many;
  for (int index = 0; index <= helper_reads_ahead; ++index)
    too_many += bytes_of(go_on);
  struct ending_case {
    const char* name;
    std::string message;  // empty: the report's end shuts
    int status;
  };
  const ending_case cases[] = {
      {"the report's end", "", 0},
      {"less than a request", bytes_of(go_on).substr(0, 1), 1},
      {"part of one more request", bytes_of(go_on) + "x", 1},
      {"more requests than a message holds", too_many, 1},
      {"a list without what it asks", bytes_of(list), 1},
      {"a named list without its name", bytes_of(list) + bytes_of(named), 1},
      {"a name for a list not named",
       bytes_of(list) + bytes_of(not_named) + "x", 1},
      {"an open without its paths", bytes_of(open), 1},
      {"an open whose paths do not end", bytes_of(open) + "/x", 1},
      {"an open of an empty path", bytes_of(open) + std::string(2, '\0'), 1},
  };
  for (const ending_case& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(start_helper(&helper_), 0);
    if (row.message.empty())
      ASSERT_EQ(shutdown(helper_.socket, SHUT_WR), 0);
    else
      ASSERT_EQ(send(helper_.socket, row.message.data(), row.message.size(),
                     MSG_NOSIGNAL),
                static_cast<ssize_t>(row.message.size()));
    EXPECT_EQ(exit_status_of(helper_.pid), row.status);
    finish_helpers(&helper_);
  }
}

// 0 where `pid` shares this process's memory; 1 or 2, as kcmp orders them,
// where it does not; -1 with errno where kcmp is refused.
long compare_memory(pid_t pid) {
  return syscall(SYS_kcmp, getpid(), pid, KCMP_VM, 0, 0);
}

// Whether this process may start one that shares its memory: qemu's user
// mode refuses. Tried in a child of its own, as valgrind ends the process
// that tries.
bool kernel_lets_memory_be_shared() {
  const pid_t child = fork();
  if (child == 0) {
    alignas(16) static char stack[16 * 1024];
    const pid_t pid = clone([](void*) { return 0; }, stack + sizeof stack,
                            CLONE_VM | SIGCHLD, nullptr);
    _exit(pid > 0 && waitpid(pid, nullptr, 0) == pid ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Helpers share the report's memory wherever the build and the kernel let
// them, whatever errno held when each started: only a clone that failed
// says that the kernel refuses.
TEST_F(HelperProtocol, HelpersShareMemoryWhereverTheyCan) {
  ASSERT_EQ(start_helper(&helper_), 0);
  const long first = compare_memory(helper_.pid);
  if (first < 0) GTEST_SKIP() << "kcmp: " << std::strerror(errno);
  const bool shared = first == 0;
  EXPECT_EQ(shared, shares_memory && kernel_lets_memory_be_shared());
  finish_helpers(&helper_);
  for (const int before : {EINVAL, ENOSYS}) {
    SCOPED_TRACE(std::strerror(before));
    errno = before;
    ASSERT_EQ(start_helper(&helper_), 0);
    EXPECT_EQ(compare_memory(helper_.pid) == 0, shared);
    finish_helpers(&helper_);
  }
}

// A container's seccomp filter may refuse a process that shares memory,
// with EPERM, as qemu's user mode does with EINVAL, or a kernel without it
// with ENOSYS: helpers are then forked, and read as anywhere.
TEST_F(HelperProtocol, HelpersAreForkedWhereSharedMemoryIsRefused) {
  struct stat status = {};
  const fd_ptr file = document_of("[1]", &status);
  ASSERT_TRUE(file);
  enum child_end {
    worked,
    no_filter,
    not_started,
    shared,
    not_read,
    not_ended
  };
  for (const int refusal : {EPERM, EINVAL, ENOSYS}) {
    SCOPED_TRACE(std::strerror(refusal));
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      if (!refuse_shared_memory(refusal)) _exit(no_filter);
      file_helper helper;
      if (start_helper(&helper) != 0) _exit(not_started);
      if (compare_memory(helper.pid) == 0) _exit(shared);
      helper_request read;
      read.id = 1;
      read.kind = request_kind::read;
      read.version = version_of(status);
      const int fd = file.get();
      if (send_requests(helper, &read, 1, &fd, 1) != 0) _exit(not_read);
      std::string bytes;
      answer next;
      do {
        next = next_answer(&helper);
        bytes += next.bytes;
      } while (next.frame.end == frame_end::more);
      if (next.frame.end != frame_end::whole || bytes != "[1]") _exit(not_read);
      if (shutdown(helper.socket, SHUT_WR) != 0 ||
          exit_status_of(helper.pid) != 0)
        _exit(not_ended);
      finish_helpers(&helper);
      _exit(worked);
    }
    const int end = reaped_end_of(child);
    if (end == no_filter) GTEST_SKIP() << "a seccomp filter cannot be set here";
    EXPECT_EQ(end, worked) << "-1: hung; 2: not started; 3: shares memory; "
                              "4: not read; 5: did not end with its socket";
  }
}

// A helper forked after one was left maps none of that one's memory, even
// where no answer has come yet and so nothing of a document is in this
// process's: a helper left on a read puts what it reads there once its
// writer lets go, and the next may be held for as long by another's writer.
TEST_F(HelperProtocol, AForkedHelperMapsNoMemoryOfOneLeftBeforeIt) {
  struct stat status = {};
  fd_ptr file;
  StalledWrite stalled;
  const std::string problem = held_document(&stalled, &file, &status);
  if (!problem.empty()) GTEST_SKIP() << problem;
  enum child_end { worked, no_filter, not_started, not_held, shares, mapped };
  const pid_t child = fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    if (!refuse_shared_memory(EPERM)) _exit(no_filter);
    // What this process maps already, as the writer's pages, each helper
    // inherits.
    const std::set<std::string> inherited = shared_mappings_of(getpid());
    file_helper first;
    if (start_helper(&first) != 0) _exit(not_started);
    helper_request read;
    read.id = 1;
    read.kind = request_kind::read;
    read.wait = write_wait::seek_data;
    read.compare = false;
    read.version = version_of(status);
    const int fd = file.get();
    helper_frame frame;
    const unsigned char* bytes = nullptr;
    timespec allowed = {0, 100'000'000};
    if (send_requests(first, &read, 1, &fd, 1) != 0 ||
        next_frame(&first, &allowed, &frame, &bytes, nullptr) !=
            frame_wait::late)
      _exit(not_held);
    const pid_t left = first.pid;
    std::set<std::string> left_maps = shared_mappings_of(left);
    for (const std::string& mapping : inherited) left_maps.erase(mapping);
    (void)leave_helper(&first, &status);
    file_helper second;
    if (start_helper(&second) != 0) _exit(not_started);
    // Its first answer comes once it runs as a helper, its forked copy of
    // this process's memory set aside.
    struct stat other_status = {};
    const fd_ptr other = document_of("[3]", &other_status, "other.json");
    read.version = version_of(other_status);
    const int other_fd = other.get();
    allowed = {10, 0};
    if (!other || send_requests(second, &read, 1, &other_fd, 1) != 0 ||
        next_frame(&second, &allowed, &frame, &bytes, nullptr) !=
            frame_wait::arrived)
      _exit(not_started);
    const std::set<std::string> second_maps = shared_mappings_of(second.pid);
    if (left_maps.empty() || second_maps.empty()) _exit(shares);
    for (const std::string& mapping : left_maps)
      if (second_maps.count(mapping)) _exit(mapped);
    finish_helpers(&second);
    _exit(worked);
  }
  const int end = reaped_end_of(child);
  if (end == no_filter) GTEST_SKIP() << "a seccomp filter cannot be set here";
  EXPECT_EQ(end, worked) << "-1: hung; 2: not started; 3: the read did not "
                            "wait; 4: no shared mapping; 5: the left one's "
                            "memory is mapped";
}

// A socket bound to the held name of the file or folder that `status`
// describes; none, with errno set, where it cannot be bound.
fd_ptr bound_to_held_name(const struct stat& status) {
  const abstract_name name = held_name(status);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.bytes, name.length);
  fd_ptr named(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (named &&
      bind(named.get(), reinterpret_cast<const sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                  name.length)) != 0) {
    const int error = errno;
    named.reset();
    errno = error;
  }
  return named;
}

// Whether the held name of the file or folder that `status` describes is
// bound, as it is by a helper that holds the socket the report sent it.
bool name_is_bound(const struct stat& status) {
  if (bound_to_held_name(status)) return false;
  EXPECT_EQ(errno, EADDRINUSE) << std::strerror(errno);
  return true;
}

// A read that sleeps for the clock, as one of a file changed within its
// file system's time step does, waits on nothing that a writer holds: its
// file is not named as held, whether the report waits for it or walks away
// from it, which would show the file by its name alone to a run beside
// this one.
TEST_F(HelperProtocol, ASleepForTheClockIsNotNamedAsHeld) {
  struct stat status = {};
  const fd_ptr file = document_of("[1]", &status);
  ASSERT_TRUE(file);
  const abstract_name name = held_name(status);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.bytes, name.length);
  for (const bool walked_away : {false, true}) {
    SCOPED_TRACE(walked_away ? "walked away from" : "waited for");
    ASSERT_EQ(start_helper(&helper_), 0);
    timespec now = {};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    helper_request read;
    read.id = 1;
    read.kind = request_kind::read;
    read.version = version_of(status);
    read.settle_until = plus(now, {1, 0});
    const int fd = file.get();
    ASSERT_EQ(send_requests(helper_, &read, 1, &fd, 1), 0);
    timespec allowed = {0, 150'000'000};
    helper_frame frame;
    const unsigned char* bytes = nullptr;
    ASSERT_EQ(next_frame(&helper_, &allowed, &frame, &bytes, &status),
              frame_wait::late)
        << "the read did not sleep for the clock";
    if (walked_away) {
      EXPECT_FALSE(leave_helper(&helper_, &status));
    }
    // While it sleeps: a name sent would be bound until its next step.
    EXPECT_FALSE(name_is_bound(status)) << "named as held";
    if (!walked_away) {
      EXPECT_EQ(next_answer(&helper_).frame.end, frame_end::whole);
    }
    finish_helpers(&helper_);
  }
}

// The name of a folder whose listing waited goes once that wait is over,
// before the helper lists the next folder of its list: were it to stand
// while the next listing waits, on a writer that holds it for good perhaps,
// later runs would pass over a folder that nothing holds.
TEST_F(HelperProtocol, AListingsNameGoesBeforeTheNextFolderIsListed) {
  const int first = folder_of("first", {"a.json"});
  const int second = folder_of("second", {"b.json"});
  struct stat first_status = {};
  ASSERT_EQ(fstat(first, &first_status), 0) << std::strerror(errno);
  std::optional<StalledListing> first_held;
  std::optional<StalledListing> second_held;
  std::string problem = first_held.emplace().start(folder_ + "/first");
  if (problem.empty())
    problem = second_held.emplace().start(folder_ + "/second");
  if (!problem.empty())
    GTEST_SKIP() << "a listing cannot be held up: " << problem;
  ASSERT_EQ(start_helper(&helper_), 0);
  helper_request request;
  request.id = 1;
  request.kind = request_kind::list;
  list_request list;
  list.folders = 2;
  list.count = 100;
  list.lookups = list.fresh_lookups = 1000;
  const int folders[] = {first, second};
  ASSERT_EQ(send_list(helper_, request, list, folders, nullptr), 0);
  helper_frame frame;
  const unsigned char* bytes = nullptr;
  timespec allowed = {0, 150'000'000};
  ASSERT_EQ(next_frame(&helper_, &allowed, &frame, &bytes, &first_status),
            frame_wait::late);
  EXPECT_TRUE(name_is_bound(first_status)) << "the wait was not named";
  first_held.reset();
  // The first folder's frames, then the wait on the second's listing.
  frame_wait came;
  do {
    allowed = {0, 150'000'000};
    came = next_frame(&helper_, &allowed, &frame, &bytes, nullptr);
  } while (came == frame_wait::arrived && frame.end != frame_end::list_end);
  ASSERT_EQ(came, frame_wait::arrived);
  allowed = {0, 150'000'000};
  ASSERT_EQ(next_frame(&helper_, &allowed, &frame, &bytes, nullptr),
            frame_wait::late)
      << "the second folder's listing did not wait";
  EXPECT_FALSE(name_is_bound(first_status))
      << "the first folder's name stands while the second's listing waits";
}

// A word that the helper waits for, taken from among requests sent with
// it, leaves those before and after it queued in their order: here a go_on
// between two reads, sent while the first read waits for it.
TEST_F(HelperProtocol, AWordTakenFromAmongRequestsLeavesTheRestInOrder) {
  const std::vector<std::string> texts = {"[1]", "[2]", "[3]"};
  std::vector<fd_ptr> files;
  std::vector<helper_request> reads;
  for (size_t index = 0; index < texts.size(); ++index) {
    struct stat status = {};
    files.push_back(document_of(texts[index], &status,
                                "document" + std::to_string(index) + ".json"));
    ASSERT_TRUE(files.back());
    helper_request read;
    read.id = index + 1;
    read.kind = request_kind::read;
    read.version = version_of(status);
    read.pause = index == 0;
    reads.push_back(read);
  }
  ASSERT_EQ(start_helper(&helper_), 0);
  const int first = files[0].get();
  ASSERT_EQ(send_requests(helper_, &reads[0], 1, &first, 1), 0);
  answer next = next_answer(&helper_);
  ASSERT_EQ(next.frame.id, 1u);
  ASSERT_EQ(next.frame.end, frame_end::more);
  std::string bytes = next.bytes;
  helper_request go_on;
  go_on.id = 1;
  go_on.kind = request_kind::go_on;
  const helper_request batch[] = {reads[1], go_on, reads[2]};
  const int fds[] = {files[1].get(), files[2].get()};
  ASSERT_EQ(send_requests(helper_, batch, 3, fds, 2), 0);
  for (uint64_t id = 1; id <= texts.size(); ++id) {
    SCOPED_TRACE("read " + std::to_string(id));
    if (id > 1) bytes.clear();
    do {
      next = next_answer(&helper_);
      ASSERT_EQ(next.frame.id, id);
      bytes += next.bytes;
    } while (next.frame.end == frame_end::more);
    EXPECT_EQ(next.frame.end, frame_end::whole);
    EXPECT_EQ(bytes, texts[id - 1]);
  }
}

// A held name says its file's device and inode in hexadecimal: one that
// this user binds stands for a helper that waits on that file, whatever
// digits the numbers have, up to the largest that 64 bits hold.
TEST_F(HelperProtocol, AHeldNameIsKnownWhateverDigitsItsNumbersHave) {
  if (!socket_diagnostics_readable())
    GTEST_SKIP() << "the kernel's socket diagnostics cannot be read here";
  struct name_case {
    const char* name;
    unsigned long long device;
    unsigned long long inode;
  };
  const name_case cases[] = {
      {"decimal digits", 0x12, 0x3456789},
      {"every letter", 0xabcdef, 0xfedcba},
      {"zero", 0, 0x10},
      {"the largest", ~0ULL, ~0ULL},
  };
  for (const name_case& row : cases) {
    SCOPED_TRACE(row.name);
    struct stat status = {};
    status.st_dev = static_cast<dev_t>(row.device);
    status.st_ino = static_cast<ino_t>(row.inode);
    EXPECT_FALSE(held_by_a_helper(status));
    const fd_ptr named = bound_to_held_name(status);
    ASSERT_TRUE(named) << std::strerror(errno);
    EXPECT_TRUE(held_by_a_helper(status));
    finish_helpers(&helper_);  // and what this run knew of names with it
  }
}

// A held name that could not be sent, the helper's socket being full while
// it waited on a write, is not counted as sent: once the wait is over, the
// helper goes on with the next read instead of waiting for that name.
TEST_F(HelperProtocol, ANameThatCouldNotBeSentIsNotWaitedFor) {
  struct stat status = {};
  fd_ptr file;
  StalledWrite stalled;
  const std::string problem = held_document(&stalled, &file, &status);
  if (!problem.empty()) GTEST_SKIP() << problem;
  ASSERT_EQ(start_helper(&helper_), 0);
  auto read_of = [&](uint64_t id) {
    helper_request read;
    read.id = id;
    read.kind = request_kind::read;
    read.wait = write_wait::seek_data;
    read.compare = false;
    read.version = version_of(status);
    return read;
  };
  auto read_whole = [&](uint64_t id) {
    answer next;
    do {
      next = next_answer(&helper_);
      EXPECT_EQ(next.frame.id, id);
    } while (next.frame.end == frame_end::more);
    EXPECT_EQ(next.frame.end, frame_end::whole);
  };
  const helper_request first = read_of(1);
  const int fd = file.get();
  ASSERT_EQ(send_requests(helper_, &first, 1, &fd, 1), 0);
  helper_frame frame;
  const unsigned char* bytes = nullptr;
  timespec allowed = {0, 100'000'000};
  ASSERT_EQ(next_frame(&helper_, &allowed, &frame, &bytes, nullptr),
            frame_wait::late)
      << "the read did not wait for the write";
  // Words of room that it passes over, sent while it waits, fill its socket.
  helper_request room;
  room.kind = request_kind::room;
  int sent = 0;
  while (sent < 100000 && send_requests(helper_, &room, 1, nullptr, 0) == 0)
    ++sent;
  ASSERT_LT(sent, 100000) << "the helper's socket never filled";
  allowed = {0, 100'000'000};
  ASSERT_EQ(next_frame(&helper_, &allowed, &frame, &bytes, &status),
            frame_wait::late);
  stalled.finish_after(std::chrono::milliseconds(0));
  read_whole(1);
  // The fillers go as the helper takes them, before the next read.
  const helper_request second = read_of(2);
  pollfd writable = {helper_.socket, POLLOUT, 0};
  ASSERT_EQ(poll(&writable, 1, 10000), 1);
  ASSERT_EQ(send_requests(helper_, &second, 1, &fd, 1), 0);
  read_whole(2);
}

// How a read ends at its edges: without the descriptor of its file, or of a
// file shorter than the version it was asked to read, which has changed.
TEST_F(HelperProtocol, AReadEndsAsItsFileAndDescriptorSay) {
  struct stat status = {};
  const fd_ptr file = document_of("[1]", &status);
  ASSERT_TRUE(file);
  const fd_ptr empty_file(open((folder_ + "/empty.json").c_str(),
                               O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(empty_file);
  struct read_case {
    const char* name;
    int fd;  // -1: none is sent
    frame_end end;
    std::string bytes;
    int32_t error;
    off_t size_after;  // changed: the size that the status after shows
  };
  const read_case cases[] = {
      {"its version", file.get(), frame_end::whole, "[1]", 0, 0},
      {"without its descriptor", -1, frame_end::failed, "", EMFILE, 0},
      {"shorter than its version", empty_file.get(), frame_end::changed, "", 0,
       0},
  };
  ASSERT_EQ(start_helper(&helper_), 0);
  uint64_t id = 0;
  for (const read_case& row : cases) {
    SCOPED_TRACE(row.name);
    helper_request read;
    read.id = ++id;
    read.kind = request_kind::read;
    read.version = version_of(status);
    ASSERT_EQ(send_requests(helper_, &read, 1, &row.fd, row.fd >= 0 ? 1 : 0),
              0);
    std::string bytes;
    answer next;
    do {
      next = next_answer(&helper_);
      EXPECT_EQ(next.frame.id, read.id);
      bytes += next.bytes;
    } while (next.frame.end == frame_end::more);
    EXPECT_EQ(next.frame.end, row.end);
    EXPECT_EQ(bytes, row.bytes);
    EXPECT_EQ(next.frame.error, row.error);
    if (row.end == frame_end::changed) {
      EXPECT_EQ(next.frame.after.size, row.size_after);
    }
  }
}

// An open answers each of its paths in turn: the folder's descriptor and
// status where it opens, or why it does not; a relative path against the
// folder whose descriptor it carries, an absolute one as it stands.
TEST_F(HelperProtocol, AnOpenAnswersEachPathInTurn) {
  const int first = folder_of("first", {});
  struct stat first_status = {};
  ASSERT_EQ(fstat(first, &first_status), 0) << std::strerror(errno);
  struct stat status = {};
  ASSERT_TRUE(document_of("[]", &status));
  const fd_ptr base(open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base) << std::strerror(errno);
  using namespace std::string_literals;
  struct open_case {
    const char* name;
    std::string paths;
    std::vector<int32_t> errors;
  };
  // The first row's paths begin with eight bytes and a NUL, where a
  // request's kind would be if they were taken for one: nothing of an
  // open's message but the open is, and the next row's answers come next.
  const open_case cases[] = {
      {"relative to a folder", "missing/\0first\0"s, {ENOENT, 0}},
      {"absolute",
       folder_ + "/first\0"s + folder_ + "/missing\0"s + folder_ +
           "/document.json\0"s,
       {0, ENOENT, ENOTDIR}},
  };
  ASSERT_EQ(start_helper(&helper_), 0);
  uint64_t id = 0;
  for (const open_case& row : cases) {
    SCOPED_TRACE(row.name);
    helper_request request;
    request.id = ++id;
    request.kind = request_kind::open;
    ASSERT_EQ(send_open(helper_, request, row.paths.data(), row.paths.size(),
                        base.get()),
              0);
    for (size_t index = 0; index < row.errors.size(); ++index) {
      SCOPED_TRACE("path " + std::to_string(index));
      const answer next = next_answer(&helper_);
      EXPECT_EQ(next.frame.id, request.id);
      ASSERT_EQ(next.frame.end, frame_end::opened);
      opened_folder record;
      ASSERT_EQ(next.bytes.size(), sizeof record);
      std::memcpy(&record, next.bytes.data(), sizeof record);
      EXPECT_EQ(record.path, index);
      EXPECT_EQ(record.error, row.errors[index]);
      if (record.error != 0) continue;
      const fd_ptr opened(take_sent_descriptor(&helper_));
      ASSERT_TRUE(opened);
      struct stat seen = {};
      ASSERT_EQ(fstat(opened.get(), &seen), 0);
      EXPECT_EQ(seen.st_ino, first_status.st_ino);
      EXPECT_EQ(record.status.st_ino, first_status.st_ino);
      EXPECT_EQ(record.status.st_dev, first_status.st_dev);
    }
  }
}

// Lists that go on from where one ended, whether the same helper or the next
// goes on, one of a file by its name, and one that asks as many folders as
// a list may: each entry is listed once, in its own folder, a name as long
// as a name may be too.
TEST_F(HelperProtocol, ListsGoOnFromWhereTheyEnded) {
  std::vector<std::string> first_names = {"a.json", "b.json", "c.json",
                                          "d.json", std::string(NAME_MAX, 'n')};
  const int first = folder_of("first", first_names);
  const int second = folder_of("second", {"e.json", "f.json"});
  std::sort(first_names.begin(), first_names.end());
  ASSERT_EQ(start_helper(&helper_), 0);

  // Two of the first folder's entries, then the rest from the position
  // that the list gave, by the next helper, as after a helper left.
  const list_answer begun = list_folders(&helper_, 1, {.count = 2}, {first});
  ASSERT_EQ(begun.ends.size(), 1u);
  EXPECT_FALSE(begun.ends[0].done);
  EXPECT_TRUE(begun.ends[0].last);
  finish_helpers(&helper_);
  ASSERT_EQ(start_helper(&helper_), 0);
  const list_answer rest = list_folders(
      &helper_, 2, {.count = 100, .position = begun.ends[0].position}, {first});
  ASSERT_EQ(rest.ends.size(), 1u);
  EXPECT_TRUE(rest.ends[0].done);
  std::vector<std::string> all = begun.names[0];
  all.insert(all.end(), rest.names[0].begin(), rest.names[0].end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, first_names);

  // One entry of the first folder, then the second from its start: none of
  // what the first's listing read and did not list is taken for the
  // second's.
  const list_answer one = list_folders(&helper_, 3, {.count = 1}, {first});
  EXPECT_EQ(one.names[0].size(), 1u);
  list_answer other = list_folders(&helper_, 4, {.count = 100}, {second});
  std::sort(other.names[0].begin(), other.names[0].end());
  EXPECT_EQ(other.names[0], (std::vector<std::string>{"e.json", "f.json"}));

  // One file by its name, in place of a listing.
  const list_answer named =
      list_folders(&helper_, 5, {.count = 1}, {first}, "b.json");
  EXPECT_EQ(named.names[0], std::vector<std::string>{""});
  ASSERT_EQ(named.ends.size(), 1u);
  EXPECT_TRUE(named.ends[0].done);

  // As many folders as one list may ask, each with one entry of its own.
  std::vector<int> folders;
  for (int index = 0; index < helper_list_folders; ++index)
    folders.push_back(folder_of("folder-" + std::to_string(index),
                                {"entry-" + std::to_string(index)}));
  const list_answer many = list_folders(&helper_, 6, {.count = 100}, folders);
  ASSERT_EQ(many.ends.size(), folders.size());
  for (int index = 0; index < helper_list_folders; ++index) {
    SCOPED_TRACE("folder " + std::to_string(index));
    EXPECT_EQ(many.ends[index].folder, static_cast<uint32_t>(index));
    EXPECT_TRUE(many.ends[index].done);
    EXPECT_EQ(many.names[index],
              std::vector<std::string>{"entry-" + std::to_string(index)});
  }
}

// The descriptors that a helper sends with its listings are taken one by
// one, in the order sent, across its messages, a whole list's in one; where
// none came, or the helper has ended, there is none, never descriptor 0;
// and where a message came short of what it says it carries, there is none
// in the place of each missing one.
// A header of another kind before them, as the sender's credentials come
// where a socket asks for them, is passed over.
TEST(SentDescriptors, AreTakenInTheOrderSentAndNoneWhereNoneCame) {
  const fd_ptr dev_null(open("/dev/null", O_PATH | O_CLOEXEC));
  const fd_ptr root(open("/", O_PATH | O_CLOEXEC));
  ASSERT_TRUE(dev_null && root);
  auto file_of = [](int fd) {
    struct stat status = {};
    EXPECT_EQ(fstat(fd, &status), 0) << std::strerror(errno);
    return std::pair(status.st_dev, status.st_ino);
  };
  ASSERT_NE(file_of(dev_null.get()), file_of(root.get()));
  for (const bool credentials : {false, true}) {
    SCOPED_TRACE(credentials ? "with credentials" : "descriptors alone");
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    fd_ptr report_end(ends[0]), helper_end(ends[1]);
    const int on = 1;
    ASSERT_EQ(credentials ? setsockopt(report_end.get(), SOL_SOCKET,
                                       SO_PASSCRED, &on, sizeof on)
                          : 0,
              0);
    file_helper helper;
    helper.descriptors = report_end.get();
    // Its byte says how many it carries, or `said` where that is given.
    auto send_descriptors = [&](const std::vector<int>& fds, int said = -1) {
      char kind = static_cast<char>(said >= 0 ? said : fds.size());
      iovec part = {&kind, 1};
      std::vector<cmsghdr> control(
          CMSG_SPACE(fds.size() * sizeof(int)) / sizeof(cmsghdr) + 1);
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
      }
      ASSERT_EQ(sendmsg(helper_end.get(), &message, 0), 1)
          << std::strerror(errno);
    };

    EXPECT_EQ(take_sent_descriptor(&helper), -1) << "nothing was sent";
    std::vector<int> sent = {dev_null.get(), root.get()};
    send_descriptors(sent);
    send_descriptors({});
    send_descriptors({root.get()});
    // Credentials take room that a whole list's descriptors would need.
    const std::vector<int> whole_list(credentials ? 8 : helper_list_most,
                                      dev_null.get());
    send_descriptors(whole_list);
    // One that says it carries more than came, as when the kernel had no
    // room for the rest: none in their places, and the next message's after.
    send_descriptors({root.get()}, 3);
    send_descriptors({dev_null.get()});
    sent.push_back(root.get());
    sent.insert(sent.end(), whole_list.begin(), whole_list.end());
    sent.insert(sent.end(), {root.get(), -1, -1, dev_null.get()});
    for (size_t index = 0; index < sent.size(); ++index) {
      SCOPED_TRACE("descriptor " + std::to_string(index));
      const fd_ptr taken(take_sent_descriptor(&helper));
      ASSERT_EQ(static_cast<bool>(taken), sent[index] >= 0);
      if (taken) {
        EXPECT_EQ(file_of(taken.get()), file_of(sent[index]));
      }
    }
    EXPECT_EQ(take_sent_descriptor(&helper), -1) << "all were taken";
    helper_end.reset();
    EXPECT_EQ(take_sent_descriptor(&helper), -1) << "the helper ended";
  }
}

}  // namespace
