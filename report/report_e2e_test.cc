// End-to-end tests of the orvane-report binary. Each test lays out a fixture
// device tree and runs the program inside a private namespace that shows the
// fixture at /etc/orvane and /run (tools/with-device-tree), then compares
// standard output, standard error and the exit status exactly.
//
// The build defines ORVANE_REPORT (the binary), WITH_DEVICE_TREE (the
// namespace script), ORVANE_WRAPPER (the words to run the binary under: an
// emulator, valgrind, or nothing) and ORVANE_MEASURES_MEMORY (whether the
// program's peak memory can be measured as its own).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

struct run_result {
  std::string out;
  std::string err;
  int status = -1;  // as waitpid gives it; -1 if it did not finish in time
  long peak_rss_kib = 0;  // of the process and the children it waited for
};

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string read_all(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, n);
  return text;
}

// Runs `argv` with standard output sent to `stdout_fd` (or captured when it
// is -1), and standard error captured. A run that takes longer than `limit`
// is killed.
run_result run(const std::vector<std::string>& argv, int stdout_fd = -1,
               std::chrono::seconds limit = std::chrono::seconds(120)) {
  run_result result;
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(
      &actions, stdout_fd >= 0 ? stdout_fd : fileno(out), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) ==
      0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status;
    rusage usage{};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.status = status;
    result.peak_rss_kib = usage.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_all(fileno(out));
  result.err = read_all(fileno(err));
  std::fclose(out);
  std::fclose(err);
  return result;
}

std::vector<std::string> report_command(const std::string& fixture,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv = {WITH_DEVICE_TREE, fixture, "--"};
  for (const std::string& word : split_words(ORVANE_WRAPPER))
    argv.push_back(word);
  argv.push_back(ORVANE_REPORT);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A fixture device tree in a scratch directory, removed after the test.
class DeviceTree : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-device-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::string reason = namespace_problem();
    if (!reason.empty()) {
      if (env_or_empty("CI") == "true")
        FAIL() << "private namespaces are needed under CI: " << reason;
      GTEST_SKIP() << "private namespaces are unavailable: " << reason;
    }
  }
  void TearDown() override {
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // Why a namespace cannot be made here, or "" when it can.
  std::string namespace_problem() const {
    run_result probe = run({WITH_DEVICE_TREE, root_, "--", "true"});
    if (probe.status == 0) return "";
    return probe.err.empty() ? "with-device-tree failed" : probe.err;
  }

  std::string path(const std::string& name) const { return root_ + "/" + name; }

  void mkdirs(const std::string& name) const {
    std::string partial;
    for (const std::string& part : split_path(name)) {
      partial += (partial.empty() ? "" : "/") + part;
      mkdir(path(partial).c_str(), 0755);
    }
  }
  static std::vector<std::string> split_path(const std::string& name) {
    std::vector<std::string> parts;
    std::stringstream in(name);
    for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
    return parts;
  }
  void write(const std::string& name, const std::string& content) const {
    mkdirs(name.substr(0, name.rfind('/')));
    std::ofstream(path(name), std::ios::binary) << content;
  }
  void fifo(const std::string& name) const {
    mkdirs(name.substr(0, name.rfind('/')));
    ASSERT_EQ(mkfifo(path(name).c_str(), 0644), 0);
  }
  void link(const std::string& target, const std::string& name) const {
    mkdirs(name.substr(0, name.rfind('/')));
    ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0);
  }

  void unix_socket(const std::string& name) const {
    mkdirs(name.substr(0, name.rfind('/')));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path(name).size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path(name).c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
              0);
    close(fd);  // the socket file stays
  }

  run_result report(
      const std::vector<std::string>& args = {}, int stdout_fd = -1,
      std::chrono::seconds limit = std::chrono::seconds(120)) const {
    return run(report_command(root_, args), stdout_fd, limit);
  }

  std::string root_;
};

std::string header(const std::string& title) {
  return "\n----- " + title + " -----\n";
}

std::string unable(const std::string& directory) {
  return "Unable to open folder " + directory + "\n";
}

// One entry: its label, and its document when one is printed.
std::string entry(const std::string& name, const std::string& document = "") {
  return "\n" + name + "\n" + document;
}

struct expected_section {
  std::string title;
  std::vector<std::string> blocks;  // entries in any order, or the error
};

// The label line that starts an entry's block, or "" for an error line.
std::string label_of(const std::string& text, size_t at) {
  if (at >= text.size() || text[at] != '\n') return "";
  size_t end = text.find('\n', at + 1);
  return end == std::string::npos ? "" : text.substr(at, end + 1 - at);
}

// Whether `actual` holds the sections in order, each header followed by all
// of its blocks in some order: the file system decides the order of entries.
testing::AssertionResult report_is(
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

// The sections of a report where only `title`'s source holds anything: its
// `blocks`. Every other section shows its source missing.
std::vector<expected_section> only_in(const std::string& title,
                                      const std::vector<std::string>& blocks) {
  std::vector<expected_section> sections = {
      {"Orvane", {entry("conf.json")}},
      {"Tempra", {unable("/etc/orvane/tempra")}},
      {"Emitra", {unable("/etc/orvane/emitra")}},
      {"Intaka", {unable("/etc/orvane/intaka")}},
      {"Emitra Runtime", {unable("/run/emitra")}},
      {"Intaka Runtime", {unable("/run/intaka")}}};
  for (expected_section& section : sections)
    if (section.title == title) section.blocks = blocks;
  return sections;
}

const char* const all_missing_report =
    "\n"
    "----- Orvane -----\n"
    "\n"
    "conf.json\n"
    "\n"
    "----- Tempra -----\n"
    "Unable to open folder /etc/orvane/tempra\n"
    "\n"
    "----- Emitra -----\n"
    "Unable to open folder /etc/orvane/emitra\n"
    "\n"
    "----- Intaka -----\n"
    "Unable to open folder /etc/orvane/intaka\n"
    "\n"
    "----- Emitra Runtime -----\n"
    "Unable to open folder /run/emitra\n"
    "\n"
    "----- Intaka Runtime -----\n"
    "Unable to open folder /run/intaka\n";

TEST_F(DeviceTree, EverySourceMissingWhateverTheArguments) {
  const std::vector<std::string> argument_lists[] = {
      {}, {"--help"}, {"-v", "--version"}, {"/etc/orvane/emitra", ""}};
  for (const std::vector<std::string>& args : argument_lists) {
    SCOPED_TRACE(testing::PrintToString(args));
    run_result result = report(args);
    EXPECT_EQ(result.out, all_missing_report);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(DeviceTree, OnlyTheMainConfiguration) {
  write(
      "etc/orvane/conf.json",
      R"({"Device": {"Name": "stage-box-3", "Services": ["tempra", "emitra"]}})");
  run_result result = report();
  EXPECT_TRUE(report_is(
      result.out,
      only_in("Orvane",
              {entry("conf.json",
                     "{\n  \"Device\": {\n    \"Name\": \"stage-box-3\",\n"
                     "    \"Services\": [\n      \"tempra\",\n"
                     "      \"emitra\"\n    ]\n  }\n}\n")})));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

const char* const sender_document =
    R"({"Name": "FOH mix", "SRTP": {"Cipher": "AES_CM_128_HMAC_SHA1_80", "SRTPKey": "c2VjcmV0LXNlbmRlci1rZXk=", "Lifetime": 2147483647}})";
const char* const sender_masked =
    "{\n  \"Name\": \"FOH mix\",\n  \"SRTP\": {\n"
    "    \"Cipher\": \"AES_CM_128_HMAC_SHA1_80\",\n"
    "    \"SRTPKey\": \"****\",\n    \"Lifetime\": 2147483647\n  }\n}\n";
const char* const receiver_document =
    R"({"SRTP": {"SRTPKey": "top-level"}, "Sources": [{"Name": "A", "SRTP": {"SRTPKey": "c2VjcmV0LWE="}}, {"Name": "B", "SRTP": {}}, [{"SRTP": {"SRTPKey": "nested"}}]]})";
const char* const receiver_masked =
    "{\n  \"SRTP\": {\n    \"SRTPKey\": \"top-level\"\n  },\n"
    "  \"Sources\": [\n"
    "    {\n      \"Name\": \"A\",\n      \"SRTP\": {\n"
    "        \"SRTPKey\": \"****\"\n      }\n    },\n"
    "    {\n      \"Name\": \"B\",\n      \"SRTP\": {\n"
    "        \"SRTPKey\": \"****\"\n      }\n    },\n"
    "    [\n      {\n        \"SRTP\": {\n"
    "          \"SRTPKey\": \"nested\"\n        }\n      }\n    ]\n"
    "  ]\n}\n";

TEST_F(DeviceTree, SenderAndReceiverKeysAreMaskedWhereverTheyAreKept) {
  // The main configuration is shown as it is: no rule applies to it.
  write("etc/orvane/conf.json", R"({"SRTP": {"SRTPKey": "conf-not-masked"}})");
  write("etc/orvane/tempra/tempra.json",
        R"({"Domain": 0, "SRTP": {"SRTPKey": "not-a-sender"}})");
  write("etc/orvane/emitra/foh.json", sender_document);
  write("etc/orvane/emitra/spare.json", R"({"SRTP": {"Cipher": "NULL"}})");
  write("etc/orvane/intaka/inputs.json", receiver_document);
  write("run/emitra/foh.json", sender_document);
  write("run/intaka/inputs.json", receiver_document);
  run_result result = report();
  EXPECT_TRUE(
      report_is(result.out,
                {{"Orvane",
                  {entry("conf.json",
                         "{\n  \"SRTP\": {\n"
                         "    \"SRTPKey\": \"conf-not-masked\"\n  }\n}\n")}},
                 {"Tempra",
                  {entry("tempra.json",
                         "{\n  \"Domain\": 0,\n  \"SRTP\": {\n"
                         "    \"SRTPKey\": \"not-a-sender\"\n  }\n}\n")}},
                 {"Emitra",
                  {entry("foh.json", sender_masked),
                   entry("spare.json",
                         "{\n  \"SRTP\": {\n    \"Cipher\": \"NULL\",\n"
                         "    \"SRTPKey\": \"****\"\n  }\n}\n")}},
                 {"Intaka", {entry("inputs.json", receiver_masked)}},
                 {"Emitra Runtime", {entry("foh.json", sender_masked)}},
                 {"Intaka Runtime", {entry("inputs.json", receiver_masked)}}}));
  EXPECT_EQ(result.out.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST_F(DeviceTree, EntriesThatAreNotDocumentsShowTheirLabelOnly) {
  fifo("etc/orvane/conf.json");
  write("etc/orvane/tempra/notes.txt", "Domain = 0\n");
  write("etc/orvane/tempra/empty.json", "");
  write("etc/orvane/tempra/trailing.json", "{\"Domain\": 0} x");
  write("etc/orvane/tempra/old/tempra.json", "{}");
  write("etc/orvane/tempra/scalar.json", "\"just text\"");
  write("etc/orvane/tempra/bühne.json",
        R"({"Name": "Bühne – 東京", "Escaped": "\u00e9\u6771"})");
  fifo("run/emitra/control");
  // A writer holds this FIFO open with a whole document in it; it is still
  // no regular file, so it is not read.
  int writer = open(path("run/emitra/control").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string held = R"({"State": "held by a writer"})";
  ASSERT_EQ(::write(writer, held.data(), held.size()),
            static_cast<ssize_t>(held.size()));
  link("/dev/zero", "run/emitra/zero.json");
  write("run/emitra/state.json", R"({"State": "running"})");
  link("/run/emitra", "run/intaka/loop");
  run_result result = report();
  close(writer);
  EXPECT_TRUE(report_is(
      result.out,
      {{"Orvane", {entry("conf.json")}},
       {"Tempra",
        {entry("notes.txt"), entry("empty.json"), entry("trailing.json"),
         entry("old"), entry("scalar.json"),
         entry(
             "bühne.json",
             "{\n  \"Name\": \"Bühne – 東京\",\n  \"Escaped\": \"é東\"\n}\n")}},
       {"Emitra", {unable("/etc/orvane/emitra")}},
       {"Intaka", {unable("/etc/orvane/intaka")}},
       {"Emitra Runtime",
        {entry("control"), entry("zero.json"),
         entry("state.json", "{\n  \"State\": \"running\"\n}\n")}},
       {"Intaka Runtime", {entry("loop")}}}));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// Where the report cannot go: /dev/full refuses every write; a non-blocking
// pipe that nobody reads takes its first 64 KiB, then refuses with EAGAIN.
TEST_F(DeviceTree, AFailedWriteIsAnError) {
  struct write_case {
    const char* name;
    size_t document_size;  // a small report is written once, at exit
    bool pipe;
    const char* error;
  };
  const write_case cases[] = {
      {"small report to /dev/full", 0, false, "No space left on device"},
      {"large report to /dev/full", 1 << 20, false, "No space left on device"},
      {"large report to a full non-blocking pipe", 1 << 20, true,
       "Resource temporarily unavailable"},
  };
  for (const write_case& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.document_size)
      write("run/intaka/big.json",
            "[\"" + std::string(row.document_size, 'x') + "\"]");
    int pipe_fds[2] = {-1, -1};
    int sink;
    if (row.pipe) {
      ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
      sink = pipe_fds[1];
    } else {
      sink = open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(sink, 0);
    }
    run_result result = report({}, sink);
    close(sink);
    if (row.pipe) close(pipe_fds[0]);
    EXPECT_EQ(result.err,
              std::string("orvane-report: cannot write the report: ") +
                  row.error + "\n");
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
  }
}

TEST_F(DeviceTree, AClosedPipeEndsTheReportBySigpipe) {
  write("run/intaka/big.json", "[\"" + std::string(1 << 20, 'x') + "\"]");
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  close(pipe_fds[0]);
  run_result result = report({}, pipe_fds[1]);
  close(pipe_fds[1]);
  ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
  EXPECT_EQ(WTERMSIG(result.status), SIGPIPE);
}

// A document `depth` levels deep: arrays, or objects each holding the next
// as "a".
struct nested_document {
  std::string text;
  std::string printed;  // as the report prints it
};
nested_document nested(int depth, bool objects) {
  const char open = objects ? '{' : '[';
  const char close = objects ? '}' : ']';
  const std::string member = objects ? "\"a\": " : "";
  nested_document document;
  for (int level = 0; level < depth; ++level) {
    const std::string key = level ? member : "";
    document.text += key + open;
    document.printed += std::string(2 * level, ' ') + key + open +
                        (level == depth - 1 ? std::string(1, close) : "") +
                        "\n";
  }
  document.text += std::string(depth, close);
  for (int level = depth - 2; level >= 0; --level)
    document.printed += std::string(2 * level, ' ') + close + "\n";
  return document;
}

// Jansson hands a run of plain text to the output in one piece. A run longer
// than the output's 64 KiB staging buffer goes straight out, after the text
// staged before it.
TEST_F(DeviceTree, LongTextPrintsExactly) {
  const size_t staging = 64 * 1024;
  const size_t lengths[] = {staging - 16, staging, staging + 1, 1 << 20};
  std::vector<std::string> blocks;
  for (size_t length : lengths) {
    // Letters in turn, so that text lost, repeated or out of order shows.
    std::string text(length, ' ');
    for (size_t at = 0; at < length; ++at) text[at] = 'a' + at % 26;
    std::string name = "text-" + std::to_string(length) + ".json";
    write("etc/orvane/tempra/" + name,
          R"({"Before": "b", "Text": ")" + text + R"(", "After": "a"})");
    blocks.push_back(entry(name, "{\n  \"Before\": \"b\",\n  \"Text\": \"" +
                                     text + "\",\n  \"After\": \"a\"\n}\n"));
  }
  run_result result = report();
  EXPECT_TRUE(report_is(result.out, only_in("Tempra", blocks)));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// The serialiser works from a fixed reserve, reclaimed after each document:
// three hundred deeply nested documents in one report all print whole.
TEST_F(DeviceTree, ManyDeepDocumentsPrintWhole) {
  const nested_document deep = nested(100, true);
  std::vector<std::string> blocks;
  for (int index = 0; index < 300; ++index) {
    std::string name = "deep-" + std::to_string(index) + ".json";
    write("etc/orvane/tempra/" + name, deep.text);
    blocks.push_back(entry(name, deep.printed));
  }
  run_result result = report();
  EXPECT_TRUE(report_is(result.out, only_in("Tempra", blocks)));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// Each document's memory is released before the next one is read, so a
// report of several large documents needs about what one of them needs.
TEST_F(DeviceTree, MemoryIsReleasedBetweenDocuments) {
  if (!ORVANE_MEASURES_MEMORY)
    GTEST_SKIP() << "under a sanitizer or valgrind, the peak memory measured "
                    "is theirs, not the program's";
  // About 5 MB of small objects, which Jansson holds in several times that.
  std::string document = "[";
  for (int index = 0; index < 200000; ++index)
    document +=
        index ? R"(, {"Id": 1, "On": true})" : R"({"Id": 1, "On": true})";
  document += "]";
  write("run/emitra/stream-0.json", document);
  run_result one = report();
  ASSERT_EQ(one.status, 0) << one.err;
  const int documents = 4;
  for (int index = 1; index < documents; ++index)
    write("run/emitra/stream-" + std::to_string(index) + ".json", document);
  run_result several = report();
  ASSERT_EQ(several.status, 0) << several.err;
  std::printf("peak RSS: %ld KiB for one document, %ld KiB for %d\n",
              one.peak_rss_kib, several.peak_rss_kib, documents);
  ASSERT_GT(one.peak_rss_kib, 0);
  EXPECT_LT(several.peak_rss_kib, 2 * one.peak_rss_kib);
}

// Everything another program could leave in the report's directories, at
// once. The report must finish in the time stated, print every document that
// loads exactly, show the label alone for everything else, and keep every
// key masked.
TEST_F(DeviceTree, AHostileTreeCannotStopOrHangTheReport) {
  const std::string key_document =
      R"({"SRTP": {"SRTPKey": "hostile-key", "Cipher": "c"}})";
  const std::string key_printed =
      "{\n  \"SRTP\": {\n    \"SRTPKey\": \"****\",\n"
      "    \"Cipher\": \"c\"\n  }\n}\n";

  fifo("etc/orvane/conf.json");
  write("etc/orvane/tempra", "{}");  // a section directory that is a file

  std::vector<std::string> sender;
  fifo("etc/orvane/emitra/fifo");
  unix_socket("etc/orvane/emitra/socket");
  sender = {entry("fifo"), entry("socket")};
  const char* const links[][2] = {
      {"zero", "/dev/zero"}, {"urandom", "/dev/urandom"},
      {"null", "/dev/null"}, {"dangling", "no-such-file"},
      {"loop", "loop"},      {"directory-link", "/etc/orvane"}};
  for (const auto& [name, target] : links) {
    link(target, std::string("etc/orvane/emitra/") + name);
    sender.push_back(entry(name));
  }
  write("etc/orvane/emitra/subdirectory/stream.json", key_document);
  const std::pair<const char*, std::string> unloadable[] = {
      {"empty.json", ""},
      {"depth-2049.json", nested(2049, false).text},
      {"invalid-utf8.json", "{\"SRTPKey\": \"\xc3\x28\"}"},
      {"bom.json", "\xef\xbb\xbf" + key_document},
      {"nul.json", R"({"SRTP": {"SRTPKey": "a\u0000b"}})"},
      {"surrogate.json", R"({"SRTP": {"SRTPKey": "\ud800"}})"},
      {"big-integer.json", R"({"SRTP": {"SRTPKey": 18446744073709551616}})"},
      {"small-integer.json", R"({"Offset": -9223372036854775809})"},
      {"huge-real.json", R"({"SRTP": {"SRTPKey": 1e400}})"},
  };
  for (const auto& [name, content] : unloadable) {
    write(std::string("etc/orvane/emitra/") + name, content);
    sender.push_back(entry(name));
  }
  sender.push_back(entry("subdirectory"));
  const nested_document deepest = nested(2048, false);
  write("etc/orvane/emitra/depth-2048.json", deepest.text);
  sender.push_back(entry("depth-2048.json", deepest.printed));
  for (const char* name :
       {"name with spaces.json", "\xff\xfe-\xe9.json", ".hidden.json"}) {
    write(std::string("etc/orvane/emitra/") + name, key_document);
    sender.push_back(entry(name, key_printed));
  }

  // A 50 MB document among the sender's runtime files.
  std::string big = R"({"SRTP": {"SRTPKey": "hostile-key"}, "Log": [)";
  std::string big_printed =
      "{\n  \"SRTP\": {\n    \"SRTPKey\": \"****\"\n  },\n"
      "  \"Log\": [\n";
  const std::string line(1000, 'x');
  for (int index = 0; index < 50000; ++index) {
    big += (index ? ",\"" : "\"") + line + "\"";
    big_printed += "    \"" + line + (index < 49999 ? "\",\n" : "\"\n");
  }
  big += "]}";
  big_printed += "  ]\n}\n";
  write("run/emitra/big.json", big);

  // 10,000 of the receiver's runtime files.
  std::vector<std::string> receiver;
  for (int index = 0; index < 10000; ++index) {
    std::string name = "source-" + std::to_string(index) + ".json";
    write("run/intaka/" + name,
          R"({"Sources": [{"SRTP": {"SRTPKey": "hostile-key"}}]})");
    receiver.push_back(
        entry(name,
              "{\n  \"Sources\": [\n    {\n      \"SRTP\": {\n"
              "        \"SRTPKey\": \"****\"\n      }\n    }\n  ]\n}\n"));
  }

  // Emulators and valgrind are slower by far than the program itself.
  const std::chrono::seconds bound(std::string(ORVANE_WRAPPER).empty() ? 60
                                                                       : 900);
  auto started = std::chrono::steady_clock::now();
  run_result result = report({}, -1, bound);
  std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - started;
  std::printf("hostile tree: %zu bytes of report in %.2f s (bound %lld s)\n",
              result.out.size(), took.count(),
              static_cast<long long>(bound.count()));
  ASSERT_NE(result.status, -1)
      << "the report did not finish within " << bound.count() << " s";
  EXPECT_TRUE(report_is(result.out,
                        {{"Orvane", {entry("conf.json")}},
                         {"Tempra", {unable("/etc/orvane/tempra")}},
                         {"Emitra", sender},
                         {"Intaka", {unable("/etc/orvane/intaka")}},
                         {"Emitra Runtime", {entry("big.json", big_printed)}},
                         {"Intaka Runtime", receiver}}));
  EXPECT_EQ(result.out.find("hostile-key"), std::string::npos);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

}  // namespace
