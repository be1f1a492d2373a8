// The harness of the end-to-end tests of the orvane-report binary: running
// the program on a fixture device tree inside a private namespace that shows
// the fixture at /etc/orvane and /run (tools/with-device-tree), laying out
// such trees, and comparing reports.
//
// The build defines ORVANE_REPORT (the binary), WITH_DEVICE_TREE (the
// namespace script), ORVANE_WRAPPER (the words to run the binary under: an
// emulator, valgrind, or nothing), ORVANE_MEASURES_MEMORY (whether the
// program's peak memory can be measured as its own), ORVANE_OWN_LIMITS
// (whether limits set on the run bind the program alone), ORVANE_CASES (the
// folder of golden device trees) and ORVANE_EXAMPLES (the sample device's).
#ifndef ORVANE_REPORT_E2E_HARNESS_H_
#define ORVANE_REPORT_E2E_HARNESS_H_

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "report/helper.h"
#include "report/report_lines.h"
#include "report/sections.h"

extern char** environ;

struct run_result {
  std::string out;
  std::string err;
  int status = -1;  // as waitpid gives it; -1 if it did not finish in time
  // Of the process and the children it waited for.
  long peak_rss_kib = 0;
  double cpu_seconds = 0;
};

inline std::string env_or_empty(const char* name);

// How many times slower than natively the program runs here: ten times
// under an emulator or valgrind, and ORVANE_TEST_SLOWDOWN times more on a
// slow machine (tools/test-vm's, whose whole machine is emulated).
inline int slowdown() {
  const int wrapped = std::string(ORVANE_WRAPPER).empty() ? 1 : 10;
  const int machine = std::atoi(env_or_empty("ORVANE_TEST_SLOWDOWN").c_str());
  return wrapped * (machine > 1 ? machine : 1);
}

// How long a run may take before it counts as hung and is killed: two
// minutes for the program alone, slowdown() times that elsewhere. It only
// catches a program that waits for ever: no load on the machine comes near
// it. What a test measures of the program's speed, it measures in CPU time.
inline std::chrono::seconds hang_limit() {
  return std::chrono::seconds(120 * slowdown());
}

inline std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

inline std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

inline std::string read_all(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, n);
  return text;
}

// The whole of the file `name`, or "" where it cannot be read.
inline std::string file_text(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Which standard streams a run starts with closed.
constexpr int stdin_closed = 1;
constexpr int stdout_closed = 2;
constexpr int stderr_closed = 4;

// Starts `argv` with its standard output, error and input on the
// descriptors given, each closed where it is -1, and no other descriptor:
// the program starts with the three standard ones alone, as it does when a
// user runs it, whatever the test runner left open or ignored. Returns its
// process, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, int out, int err,
                   int in) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::pair<int, int> streams[] = {
      {in, STDIN_FILENO}, {out, STDOUT_FILENO}, {err, STDERR_FILENO}};
  for (const auto& [from, to] : streams) {
    if (from < 0)
      posix_spawn_file_actions_addclose(&actions, to);
    else
      posix_spawn_file_actions_adddup2(&actions, from, to);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // With the signals that the tests send, or that end it, as a shell's
  // foreground command has them, even where the runner's own shell had
  // them ignored, as in a background job.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE})
    sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(),
                   environ) != 0)
    pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs `argv` with standard output sent to `stdout_fd` (or captured when it
// is -1), standard error captured, and standard input /dev/null; with the
// streams that `closed` names closed instead. A run that takes longer than
// `limit` is killed; one that a kill does not end at once, as when it waits
// in the kernel, is left to end when it can.
inline run_result run(const std::vector<std::string>& argv, int stdout_fd = -1,
                      int closed = 0,
                      std::chrono::milliseconds limit = hang_limit()) {
  run_result result;
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = spawn(
      argv,
      closed & stdout_closed ? -1 : stdout_fd >= 0 ? stdout_fd : fileno(out),
      closed & stderr_closed ? -1 : fileno(err),
      closed & stdin_closed ? -1 : null);
  close(null);
  if (pid > 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status;
    rusage usage{};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        for (int tries = 0; tries < 200 && waitpid(pid, &status, WNOHANG) == 0;
             ++tries)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.status = status;
    result.peak_rss_kib = usage.ru_maxrss;
    result.cpu_seconds =
        usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  result.out = read_all(fileno(out));
  result.err = read_all(fileno(err));
  std::fclose(out);
  std::fclose(err);
  return result;
}

// `argv` run as run() runs it, from a child of this process that first
// sets the seccomp filter that `filter` sets, which the run inherits. Its
// status is filter_not_set where the filter could not be set.
constexpr int filter_not_set = -2;
inline run_result run_filtered(const std::vector<std::string>& argv,
                               bool (*filter)(),
                               std::chrono::milliseconds limit = hang_limit()) {
  run_result result;
  result.status = filter_not_set;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return result;
  const pid_t child = fork();
  if (child == 0) {
    (void)close(ends[0]);
    if (!filter()) _exit(1);
    const run_result ran = run(argv, -1, 0, limit);
    const std::string text = std::to_string(ran.status) + " " +
                             std::to_string(ran.out.size()) + "\n" + ran.out +
                             ran.err;
    for (size_t at = 0; at < text.size();) {
      const ssize_t written =
          write(ends[1], text.data() + at, text.size() - at);
      if (written <= 0) _exit(1);
      at += static_cast<size_t>(written);
    }
    _exit(0);
  }
  (void)close(ends[1]);
  const std::string text = child > 0 ? read_all(ends[0]) : "";
  (void)close(ends[0]);
  int status = 0;
  if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return result;
  int ran_status = 0;
  size_t out_size = 0;
  int head = 0;
  // The head is "STATUS SIZE\n"; what follows may start with a line break.
  if (std::sscanf(text.c_str(), "%d %zu%n", &ran_status, &out_size, &head) !=
          2 ||
      text.compare(static_cast<size_t>(head), 1, "\n") != 0 ||
      static_cast<size_t>(++head) + out_size > text.size())
    return result;
  result.status = ran_status;
  result.out = text.substr(static_cast<size_t>(head), out_size);
  result.err = text.substr(static_cast<size_t>(head) + out_size);
  return result;
}

// What a run left under an init that waits for its own child alone, as a
// container's or a monitoring agent's does.
struct left_behind {
  run_result result;
  int zombies = -1;  // children of that init that had ended, unreaped
  int running = -1;  // and that had not
};

// The children of this process, as the kernel lists them.
inline std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  // By the thread's own link: in a PID namespace of its own, getpid() is not
  // the number that this /proc knows it by.
  std::ifstream list("/proc/thread-self/children");
  for (pid_t child; list >> child;) children.push_back(child);
  return children;
}

// Runs `argv` as run() does, under a process that every orphan of the run
// falls to and that waits for the run alone; then, `grace` after the run
// ended, counts the processes it was left. That process is a subreaper
// (PR_SET_CHILD_SUBREAPER), as a monitoring agent's is, or where that cannot
// be set (qemu-user refuses it) the init of a PID namespace of its own, as a
// container's is.
inline left_behind run_under_own_init(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds grace) {
  left_behind left;
  int counts[2];
  if (pipe2(counts, O_CLOEXEC) != 0) return left;
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  const pid_t init = fork();
  if (init == 0) {
    int found[3] = {-1, -1, -1};  // status, zombies, running
    pid_t reaper = 0;  // this process, or the namespace's init it waits for
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      reaper = unshare(CLONE_NEWPID) == 0 ? fork() : -1;
      if (reaper > 0) {
        waitpid(reaper, nullptr, 0);
        _exit(0);
      }
    }
    if (reaper == 0) {
      const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      const pid_t child = spawn(argv, fileno(out), fileno(err), null);
      if (child > 0 && waitpid(child, &found[0], 0) == child) {
        std::this_thread::sleep_for(grace);
        found[1] = found[2] = 0;
        for (pid_t orphan : own_children()) {
          siginfo_t info{};
          const bool ended =
              waitid(P_PID, orphan, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == orphan;
          ++found[ended ? 1 : 2];
        }
      }
    }
    (void)!::write(counts[1], found, sizeof found);
    _exit(0);
  }
  close(counts[1]);
  int found[3] = {-1, -1, -1};
  if (init > 0) {
    (void)!::read(counts[0], found, sizeof found);
    waitpid(init, nullptr, 0);
  }
  close(counts[0]);
  left.result.status = found[0];
  left.zombies = found[1];
  left.running = found[2];
  left.result.out = read_all(fileno(out));
  left.result.err = read_all(fileno(err));
  std::fclose(out);
  std::fclose(err);
  return left;
}

// A run started and not yet waited for: its process, and the reading end of
// a pipe that its standard output goes to. Standard error goes to /dev/null.
struct started_run {
  pid_t pid = -1;
  int out = -1;
};

inline started_run start_run(const std::vector<std::string>& argv) {
  started_run started;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return started;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  started.pid = spawn(argv, ends[1], null, null);
  close(null);
  close(ends[1]);
  started.out = ends[0];
  return started;
}

// Reads `started`'s standard output into `*text` until it holds `wanted`, the
// pipe ends, or `limit` passes. Returns whether it holds `wanted`.
inline bool read_until(const started_run& started, const std::string& wanted,
                       std::chrono::milliseconds limit, std::string* text) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text->find(wanted) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready = {started.out, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t got = read(started.out, buffer, sizeof buffer);
    if (got <= 0) return false;
    text->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

// Reads the rest of `started`'s standard output into `*text`, until the
// pipe ends or hang_limit() passes, and waits for it. Returns its wait
// status.
inline int finish_run(started_run* started, std::string* text) {
  (void)read_until(*started, std::string(1, '\0'), hang_limit(), text);
  int status = -1;
  waitpid(started->pid, &status, 0);
  close(started->out);
  started->out = -1;
  return status;
}

// The command that runs the report on `fixture`; with `real_owners`, in a
// mount namespace alone, where files keep their owners.
inline std::vector<std::string> report_command(
    const std::string& fixture, const std::vector<std::string>& args,
    bool real_owners = false) {
  std::vector<std::string> argv = {WITH_DEVICE_TREE};
  if (real_owners) argv.push_back("--real-owners");
  argv.insert(argv.end(), {fixture, "--"});
  for (const std::string& word : split_words(ORVANE_WRAPPER))
    argv.push_back(word);
  argv.push_back(ORVANE_REPORT);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The directory for scratch files: $TMPDIR, or /tmp.
inline std::string temporary_directory() {
  std::string directory = env_or_empty("TMPDIR");
  return directory.empty() ? "/tmp" : directory;
}

inline std::vector<std::string> documents_in(const std::string& report,
                                             const std::string& title,
                                             const std::string& prefix);

// A fixture device tree in a scratch directory, removed after the test, with
// any writer the test started.
class DeviceTree : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = temporary_directory() + "/orvane-device-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr)
        << pattern << ": " << std::strerror(errno);
    root_ = pattern;
    require("private namespaces", namespace_problem());
  }

  void TearDown() override {
    stop_writers();
    if (root_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(root_, error);
    EXPECT_FALSE(error) << root_ << ": " << error.message();
  }

  // Skips the test when `problem` says why `what` is unavailable here, or
  // fails it where ORVANE_REQUIRE_NAMESPACES=1 says that every end-to-end
  // test must run, as in the project's CI. The caller returns when
  // IsSkipped() or HasFatalFailure().
  static void require(const std::string& what, const std::string& problem) {
    if (problem.empty()) return;
    if (env_or_empty("ORVANE_REQUIRE_NAMESPACES") == "1")
      FAIL() << what << " are needed with ORVANE_REQUIRE_NAMESPACES=1: "
             << problem;
    GTEST_SKIP() << what << " are unavailable: " << problem;
  }

  // Why a namespace cannot be made here, or "" when it can.
  std::string namespace_problem() const {
    run_result probe = run({WITH_DEVICE_TREE, root_, "--", "true"});
    if (probe.status == 0) return "";
    return probe.err.empty() ? "with-device-tree failed" : probe.err;
  }

  std::string path(const std::string& name) const { return root_ + "/" + name; }

  // Moves the fixture, still empty, to tmpfs, where the machine has it at
  // /dev/shm: the device's /run is tmpfs.
  void move_to_tmpfs() {
    struct statfs shm;
    if (statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC) return;
    std::string pattern = "/dev/shm/orvane-device-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    rmdir(root_.c_str());
    root_ = pattern;
  }

  // Makes the directory `name` and those it is in, as mkdir -p does.
  void mkdirs(const std::string& name) const {
    std::string partial;
    for (const std::string& part : split_path(name)) {
      partial += (partial.empty() ? "" : "/") + part;
      if (mkdir(path(partial).c_str(), 0755) != 0 && errno != EEXIST)
        FAIL() << path(partial) << ": " << std::strerror(errno);
    }
  }
  static std::vector<std::string> split_path(const std::string& name) {
    std::vector<std::string> parts;
    std::stringstream in(name);
    for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
    return parts;
  }
  // The directory that the entry `name` is in, made where it is missing.
  void parent_of(const std::string& name) const {
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) mkdirs(name.substr(0, slash));
  }
  void write(const std::string& name, const std::string& content) const {
    parent_of(name);
    std::ofstream out(path(name), std::ios::binary);
    out << content;
    out.close();
    if (!out) FAIL() << path(name) << ": " << std::strerror(errno);
  }
  void fifo(const std::string& name) const {
    parent_of(name);
    ASSERT_EQ(mkfifo(path(name).c_str(), 0644), 0)
        << path(name) << ": " << std::strerror(errno);
  }
  void symbolic_link(const std::string& target, const std::string& name) const {
    parent_of(name);
    ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0)
        << path(name) << ": " << std::strerror(errno);
  }

  // Starts a process that runs `body` over and over until the test ends, as
  // a service that keeps writing its files does. Started from the test's
  // own thread, it is killed with the test process too, should that die
  // before its TearDown, unless it changes its user.
  pid_t start_writer(const std::function<void()>& body) {
    const pid_t test = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) _exit(1);
      for (;;) body();
    }
    if (pid > 0) writers_.push_back(pid);
    return pid;
  }

  // Starts a service's process that, as the sender's user, binds a datagram
  // socket to `name`; with `connected`, connects it to another socket of its
  // own, so that it refuses every other. Returns the process once the name
  // is bound, or -1 where it could not be.
  pid_t squat_on(const abstract_name& name, bool connected) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t squatter = start_writer([&] {
      static bool bound = false;
      if (!bound) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.bytes, name.length);
        // A change of user drops the death signal.
        if (setuid(sender_user) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
          _exit(1);
        const int taken = socket(AF_UNIX, SOCK_DGRAM, 0);
        if (bind(taken, reinterpret_cast<sockaddr*>(&address),
                 offsetof(sockaddr_un, sun_path) + name.length) != 0)
          _exit(1);
        if (connected) {
          // Another socket of its own, with a name that the kernel picks.
          const int peer = socket(AF_UNIX, SOCK_DGRAM, 0);
          sockaddr_un other{};
          other.sun_family = AF_UNIX;
          socklen_t other_length = sizeof other;
          if (bind(peer, reinterpret_cast<sockaddr*>(&other),
                   offsetof(sockaddr_un, sun_path)) != 0 ||
              getsockname(peer, reinterpret_cast<sockaddr*>(&other),
                          &other_length) != 0 ||
              connect(taken, reinterpret_cast<sockaddr*>(&other),
                      other_length) != 0)
            _exit(1);
        }
        bound = true;
        (void)!::write(ready[1], "r", 1);
      }
      pause();
    });
    // With this process's own writing end closed, a squatter that failed
    // ends the read.
    close(ready[1]);
    char signal_byte;
    const bool bound = squatter > 0 && read(ready[0], &signal_byte, 1) == 1;
    close(ready[0]);
    return bound ? squatter : -1;
  }

  // Whether the writer `pid` has ended by itself; it is then reaped, and
  // stop_writers leaves it alone.
  bool writer_ended(pid_t pid) {
    if (waitpid(pid, nullptr, WNOHANG) != pid) return false;
    writers_.erase(std::find(writers_.begin(), writers_.end(), pid));
    return true;
  }

  // Reports while `writer` keeps rewriting the sender's runtime documents
  // state-*, of which there are `names`. Returns what the report printed for
  // each, with the whole run in `result`.
  std::vector<std::string> state_documents_while(
      const std::function<void()>& writer, int names, run_result* result) {
    if (start_writer(writer) <= 0) ADD_FAILURE() << std::strerror(errno);
    *result = report();
    stop_writers();
    std::vector<std::string> documents =
        documents_in(result->out, "Emitra Runtime", "state-");
    EXPECT_EQ(documents.size(), static_cast<size_t>(names)) << result->out;
    return documents;
  }

  void stop_writers() {
    for (pid_t writer : writers_) {
      kill(writer, SIGKILL);
      waitpid(writer, nullptr, 0);
    }
    writers_.clear();
  }

  // The users that the sender's and the clock's services run as. Their
  // files keep these owners only in a mount namespace without a user
  // namespace, which only root can make.
  static constexpr uid_t sender_user = 2001;
  static constexpr uid_t clock_user = 2002;

  static std::string second_user_problem() {
    return geteuid() == 0 ? "" : "only root can give a file to another user";
  }
  // Gives the entry `name`, itself and not what a link names, to `user`, as
  // if that user's service had made it.
  void give_to(const std::string& name, uid_t user) const {
    ASSERT_EQ(lchown(path(name).c_str(), user, user), 0)
        << path(name) << ": " << std::strerror(errno);
  }

  void unix_socket(const std::string& name) const {
    parent_of(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path(name).size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path(name).c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
              0)
        << path(name) << ": " << std::strerror(errno);
    close(fd);  // the socket file stays
  }

  run_result report(const std::vector<std::string>& args = {},
                    int stdout_fd = -1, int closed = 0) const {
    return run(report_command(root_, args, real_owners_), stdout_fd, closed);
  }

  std::string root_;
  bool real_owners_ = false;  // report() keeps the files' owners
  std::vector<pid_t> writers_;
};

inline std::string header(const std::string& title) {
  return std::string("\n") + header_rule + " " + title + " " + header_rule +
         "\n";
}

// The line on standard error that says how many entries writers held up,
// `count` in all, and how many in each section: "3 in Tempra, 2 in Emitra".
inline std::string held_line(int count, const std::string& sections) {
  return "orvane-report: writers held up " + std::to_string(count) +
         (count == 1 ? " entry, which shows its name only: "
                     : " entries, which show their names only: ") +
         sections + "\n";
}

inline std::string unable(const std::string& directory) {
  return std::string(folder_message) + " " + directory + "\n";
}

// One entry: its label, and its document when one is printed.
inline std::string entry(const std::string& name,
                         const std::string& document = "") {
  return "\n" + name + "\n" + document;
}

// The documents printed in the section `title` of `report`, in order, for
// entries whose names all start with `prefix`: "" where only the label was
// printed.
inline std::vector<std::string> documents_in(const std::string& report,
                                             const std::string& title,
                                             const std::string& prefix) {
  std::vector<std::string> documents;
  const std::string head = header(title);
  size_t at = report.find(head);
  if (at == std::string::npos) return documents;
  at += head.size();
  const size_t end =
      std::min(report.find(std::string("\n") + header_rule, at), report.size());
  const std::string start = "\n" + prefix;
  while (at < end && report.compare(at, start.size(), start) == 0) {
    const size_t label_end = report.find('\n', at + 1);
    size_t next = report.find(start, label_end);
    if (next == std::string::npos || next > end) next = end;
    documents.push_back(report.substr(label_end + 1, next - label_end - 1));
    at = next;
  }
  return documents;
}

struct expected_section {
  std::string title;
  std::vector<std::string> blocks;  // entries in any order, or the error
};

// The label line that starts an entry's block, or "" for an error line.
inline std::string label_of(const std::string& text, size_t at) {
  if (at >= text.size() || text[at] != '\n') return "";
  size_t end = text.find('\n', at + 1);
  return end == std::string::npos ? "" : text.substr(at, end + 1 - at);
}

// Whether `actual` holds the sections in order, each header followed by all
// of its blocks in some order: the file system decides the order of entries.
inline testing::AssertionResult report_is(
    const std::string& actual, const std::vector<expected_section>& sections) {
  size_t at = 0;
  for (const expected_section& section : sections) {
    std::string head = header(section.title);
    if (actual.compare(at, head.size(), head) != 0)
      return testing::AssertionFailure()
             << "expected the header of " << section.title << " at offset "
             << at << " of:\n"
             << actual.substr(0, 4096);
    at += head.size();
    std::unordered_map<std::string, const std::string*> left;
    for (const std::string& block : section.blocks)
      left[label_of(block, 0)] = &block;
    while (!left.empty()) {
      auto found = left.find(label_of(actual, at));
      if (found == left.end() ||
          actual.compare(at, found->second->size(), *found->second) != 0)
        return testing::AssertionFailure()
               << "in " << section.title << ", none of the " << left.size()
               << " blocks left is at offset " << at << ":\n"
               << actual.substr(at, 2048) << "\nexpected one of, e.g.:\n"
               << left.begin()->second->substr(0, 2048);
      at += found->second->size();
      left.erase(found);
    }
  }
  if (at != actual.size())
    return testing::AssertionFailure()
           << "unexpected text after the last section: \""
           << actual.substr(at, 2048) << "\"";
  return testing::AssertionSuccess();
}

// The sections of a report where only the sections in `present` have
// sources: those hold their blocks, and every other section, in the
// program's own table, shows its file's label alone or its folder missing.
inline std::vector<expected_section> only_in(
    const std::vector<expected_section>& present) {
  std::vector<expected_section> sections;
  for (int32_t index = 0; index < report_section_count; ++index) {
    const report_section& section = report_sections[index];
    sections.push_back({section.title, {section.label
                                            ? entry(section.label)
                                            : unable(section.source)}});
    for (const expected_section& given : present)
      if (section.title == given.title) sections.back().blocks = given.blocks;
  }
  return sections;
}

// The sections of a report where only `title`'s source holds anything: its
// `blocks`.
inline std::vector<expected_section> only_in(
    const std::string& title, const std::vector<std::string>& blocks) {
  return only_in({{title, blocks}});
}

#endif  // ORVANE_REPORT_E2E_HARNESS_H_
