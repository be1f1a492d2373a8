// End-to-end tests of the orvane-report binary that git cannot hold as
// golden trees: FIFOs, sockets, owners, writers, limits and large or many
// documents. Each lays out a fixture device tree, runs the program on it and
// checks its standard output, and, unless a test says otherwise, its
// standard error and exit status, exactly.
#include <limits.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/syscall.h>

#include <ctime>
#include <set>
#include <string_view>

#include "report/arena.h"
#include "report/e2e_harness.h"
#include "report/helper.h"
#include "report/output.h"
#include "report/read.h"
#include "report/report.h"
#include "util/handles.h"
#include "util/stalled_write.h"
#include "util/testing.h"

namespace {

// The golden report of the case `name`.
std::string golden(const std::string& name) {
  return file_text(std::string(ORVANE_CASES "/") + name + ".report");
}

TEST_F(DeviceTree, EverySourceMissingWhateverTheArguments) {
  const std::vector<std::string> argument_lists[] = {
      {"--help"}, {"-v", "--version"}, {"/etc/orvane/emitra", ""}};
  for (const std::vector<std::string>& args : argument_lists) {
    SCOPED_TRACE(testing::PrintToString(args));
    run_result result = report(args);
    EXPECT_EQ(result.out, golden("nothing"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

// A standard stream that the caller closed stays closed to the program:
// none of its own descriptors takes its place. With standard input closed
// the report prints as ever; with standard error closed it prints whole;
// with standard output closed it fails, saying why, however much it has to
// write. Each run leaves no process behind.
TEST_F(DeviceTree, ClosedStandardStreams) {
  std::filesystem::copy(ORVANE_EXAMPLES "/device", root_,
                        std::filesystem::copy_options::recursive);
  // Enough text to fill any socket that the report might write into instead.
  for (int index = 0; index < 400; ++index)
    write("run/intaka/log-" + std::to_string(index) + ".json",
          "[\"" + std::string(70 * 1024, 'x') + "\"]");
  const run_result whole = report();
  ASSERT_EQ(whole.status, 0) << whole.err;
  struct closed_case {
    const char* name;
    int closed;
    bool prints;
    const char* error;
    int status;
  };
  const closed_case cases[] = {
      {"standard input", stdin_closed, true, "", 0},
      {"standard error", stderr_closed, true, "", 0},
      {"standard output", stdout_closed, false,
       "orvane-report: cannot write the report: Bad file descriptor\n", 1},
  };
  for (const closed_case& row : cases) {
    SCOPED_TRACE(row.name);
    // Memcheck, for one, cannot start without its standard error.
    std::vector<std::string> wrapped_true = split_words(ORVANE_WRAPPER);
    if (!wrapped_true.empty()) {
      wrapped_true.push_back("/bin/true");
      if (run(wrapped_true, -1, row.closed).status != 0) continue;
    }
    const auto start = std::chrono::steady_clock::now();
    const run_result result =
        run(report_command(root_, {}), -1, row.closed,
            std::chrono::seconds(60 * slowdown()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.out, row.prints ? whole.out : "");
    EXPECT_EQ(result.err, row.error);
    ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), row.status);
    EXPECT_LT(took, std::chrono::seconds(30 * slowdown()));
  }
}

// Under an init that waits for its own child alone, as a container's or a
// monitoring agent's does, a run with no writer held leaves no process and
// no zombie: the report waits for the helpers it started.
TEST_F(DeviceTree, NothingIsLeftUnderAnInitThatReapsItsOwnChildAlone) {
  for (int run_number = 1; run_number <= 5; ++run_number) {
    SCOPED_TRACE("run " + std::to_string(run_number));
    const left_behind left = run_under_own_init(
        report_command(ORVANE_EXAMPLES "/device", {}),
        std::chrono::milliseconds(100 * slowdown()));
    EXPECT_EQ(left.result.out, file_text(ORVANE_EXAMPLES "/device.report"));
    EXPECT_EQ(left.result.err, "");
    EXPECT_EQ(left.result.status, 0);
    EXPECT_EQ(left.zombies, 0);
    EXPECT_EQ(left.running, 0);
  }
}

// FIFOs, directly and through a link, are no documents: not even one that a
// writer holds open with a whole document in it is read. Nor are a device
// that never ends and a folder, each through a link; made here rather than
// in a golden tree, where they would hang a `grep -r` of the source tree.
TEST_F(DeviceTree, EntriesThatAreNotDocumentsShowTheirLabelOnly) {
  fifo("etc/orvane/conf.json");
  fifo("run/emitra/control");
  int writer = open(path("run/emitra/control").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string held = R"({"State": "held by a writer"})";
  ASSERT_EQ(::write(writer, held.data(), held.size()),
            static_cast<ssize_t>(held.size()));
  // A writer that waits for a reader to open this FIFO: opening anything
  // but a regular file for reading, directly or through a link, lets it go
  // on, as it would raise a serial line's modem lines or arm a watchdog.
  fifo("run/intaka/waiting");
  symbolic_link("waiting", "run/intaka/to-waiting");
  symbolic_link("/dev/zero", "run/emitra/zero.json");
  symbolic_link("/run/emitra", "run/intaka/loop");
  const std::string waiting = path("run/intaka/waiting");
  pid_t waiter = start_writer(
      [&] { _exit(open(waiting.c_str(), O_WRONLY) >= 0 ? 0 : 1); });
  ASSERT_GT(waiter, 0);
  run_result result = report();
  close(writer);
  EXPECT_FALSE(writer_ended(waiter)) << "a FIFO was opened for reading";
  EXPECT_TRUE(
      report_is(result.out,
                only_in({{"Emitra Runtime", {entry("control"), entry("zero.json")}},
                         {"Intaka Runtime",
                          {entry("waiting"), entry("to-waiting"),
                           entry("loop")}}})));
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

// A file size limit that the report passes fails its write, as a full disk
// does, instead of ending it by SIGXFSZ.
TEST_F(DeviceTree, AFileSizeLimitFailsTheWrite) {
  if (!std::string(ORVANE_WRAPPER).empty())
    GTEST_SKIP() << "the limit would bind the files of what the program runs "
                    "under too";
  write("run/intaka/big.json", "[\"" + std::string(1 << 20, 'x') + "\"]");
  std::string sink_path = temporary_directory() + "/orvane-limited-XXXXXX";
  const fd_ptr sink(mkostemp(sink_path.data(), O_CLOEXEC));
  ASSERT_TRUE(sink) << std::strerror(errno);
  (void)unlink(sink_path.c_str());
  std::vector<std::string> argv = report_command(root_, {});
  const auto program = std::find(argv.begin(), argv.end(), "--") + 1;
  argv.insert(program, {"prlimit", "--fsize=4096"});
  const run_result result = run(argv, sink.get());
  EXPECT_EQ(result.err,
            "orvane-report: cannot write the report: File too large\n");
  ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 1);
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

// A document's text, and what the report prints of it.
struct printed_document {
  std::string text;
  std::string printed;
};

// A document of about 50 MB: the members `members` (text that ends in a
// comma, or nothing), printed as `members_printed`, and then "Log", an array
// of 50,000 strings of a thousand bytes.
printed_document fifty_megabyte_log(const std::string& members,
                                    const std::string& members_printed) {
  printed_document document = {"{" + members + R"("Log": [)",
                               "{\n" + members_printed + "  \"Log\": [\n"};
  const std::string line(1000, 'x');
  for (int index = 0; index < 50000; ++index) {
    document.text += (index ? ",\"" : "\"") + line + "\"";
    document.printed += "    \"" + line + (index < 49999 ? "\",\n" : "\"\n");
  }
  document.text += "]}";
  document.printed += "  ]\n}\n";
  return document;
}

// A document `depth` levels deep: arrays, or objects each holding the next
// as "a".
using nested_document = printed_document;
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
// than the output's staging buffer goes straight out, after the text staged
// before it.
TEST_F(DeviceTree, LongTextPrintsExactly) {
  const size_t staging = staging_size;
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

// A document that changes while it is read is read again; each version
// dropped gives its memory back before the next is read, so a changing
// document costs about what one read of it does. Its times are touched
// once, as soon as its first read has begun (the first access that inotify
// sees), so that the first read is of a version that changed, whatever the
// machine's speed, and the second of one that did not, which prints. A
// report that never read again would show the label alone.
TEST_F(DeviceTree, AChangingDocumentCostsAboutOneRead) {
  if (!ORVANE_MEASURES_MEMORY)
    GTEST_SKIP() << "under a sanitizer or valgrind, the peak memory measured "
                    "is theirs, not the program's";
  // About 3 MB of tiny values, which Jansson holds in about 16 times that.
  std::string tiny = "[0";
  for (int index = 1; index < 1500 * 1000; ++index) tiny += ",0";
  tiny += "]";
  write("run/emitra/tiny-values.json", tiny);
  const std::string document = path("run/emitra/tiny-values.json");
  const run_result still = report();
  ASSERT_EQ(still.status, 0) << still.err;
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(inotify_add_watch(watch, document.c_str(), IN_ACCESS), 0)
      << std::strerror(errno);
  struct stat untouched;
  ASSERT_EQ(stat(document.c_str(), &untouched), 0);
  start_writer([&] {
    alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
    if (read(watch, event, sizeof event) > 0)
      (void)utimensat(AT_FDCWD, document.c_str(), nullptr, 0);
    pause();
  });
  const run_result changing = report();
  stop_writers();
  close(watch);
  struct stat touched;
  ASSERT_EQ(stat(document.c_str(), &touched), 0);
  EXPECT_NE(touched.st_ctim.tv_nsec, untouched.st_ctim.tv_nsec)
      << "the document was not touched as it was read";
  ASSERT_EQ(changing.status, 0) << changing.err;
  std::printf("peak RSS: %ld KiB still, %ld KiB changing\n",
              still.peak_rss_kib, changing.peak_rss_kib);
  ASSERT_GT(still.peak_rss_kib, 0);
  EXPECT_LT(changing.peak_rss_kib, 1.3 * still.peak_rss_kib);
  EXPECT_EQ(changing.out, still.out)
      << "the document changed during its first read was not read again";
}

// A document reached under many names is read, and printed, until its
// section has read as much as it may: a hundred names of a 50 MB document
// cost its section one read of it, and every other section prints. One
// line on standard error says how many entries its section's read limit
// left out, and where.
TEST_F(DeviceTree, ManyNamesOfALargeDocumentCostTheirSectionAlone) {
  const printed_document big = fifty_megabyte_log("", "");
  write("run/emitra/name-0.json", big.text);
  for (int index = 1; index < 100; ++index)
    ASSERT_EQ(::link(path("run/emitra/name-0.json").c_str(),
                     path("run/emitra/name-" + std::to_string(index) + ".json")
                         .c_str()),
              0)
        << std::strerror(errno);
  write("etc/orvane/tempra/tempra.json", R"({"Domain": 0})");
  write("run/intaka/sources.json", R"({"Sources": []})");
  const auto start = std::chrono::steady_clock::now();
  const run_result result = report();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("a hundred names of a 50 MB document: %lld ms\n",
              static_cast<long long>(took.count()));
  const std::vector<std::string> printed =
      documents_in(result.out, "Emitra Runtime", "name-");
  ASSERT_EQ(printed.size(), 100u);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), big.printed), 1);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), ""), 99);
  EXPECT_NE(result.out.find(entry("tempra.json", "{\n  \"Domain\": 0\n}\n")),
            std::string::npos);
  EXPECT_NE(result.out.find(
                entry("sources.json", "{\n  \"Sources\": []\n}\n")),
            std::string::npos);
  EXPECT_EQ(result.err,
            "orvane-report: 99 entries were past their section's limits, "
            "and show their names only: 99 in Emitra Runtime\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(took, std::chrono::seconds(30 * slowdown()));
}

// A section prints no more than its print limit of documents' text, however
// much a few bytes read make once indented: twenty names of one document
// 2,000 arrays deep, of 4 KB that print as 8 MB each, print as many times
// as the limit holds, and the rest show their names only. One line says
// so; every other section prints, and the status stays 0.
TEST_F(DeviceTree, WhatASectionPrintsIsBounded) {
  const nested_document deep = nested(2000, false);
  write("run/emitra/deep-0.json", deep.text);
  for (int index = 1; index < 20; ++index)
    ASSERT_EQ(::link(path("run/emitra/deep-0.json").c_str(),
                     path("run/emitra/deep-" + std::to_string(index) + ".json")
                         .c_str()),
              0)
        << std::strerror(errno);
  write("run/intaka/sources.json", R"({"Sources": []})");
  const run_result result = report();
  const std::vector<std::string> printed =
      documents_in(result.out, "Emitra Runtime", "deep-");
  ASSERT_EQ(printed.size(), 20u);
  // Each prints as Jansson serialises it, and a line feed.
  const long whole = static_cast<long>(section_print_limit / deep.printed.size());
  ASSERT_GT(whole, 0);
  ASSERT_LT(whole, 20);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), deep.printed), whole);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), ""), 20 - whole);
  EXPECT_NE(result.out.find(entry("sources.json", "{\n  \"Sources\": []\n}\n")),
            std::string::npos);
  EXPECT_EQ(result.err,
            "orvane-report: " + std::to_string(20 - whole) +
                " entries were past their section's limits, and show their "
                "names only: " +
                std::to_string(20 - whole) + " in Emitra Runtime\n");
  EXPECT_EQ(result.status, 0);
}

// A document that needs more memory than a document may take shows its
// name only, as past its section's limits: 20 MB of empty objects, which
// Jansson holds in about 70 times that, are refused at a gigabyte, not
// taken from the machine; the next document prints.
TEST_F(DeviceTree, ADocumentPastTheMemoryLimitShowsItsNameOnly) {
  if (!ORVANE_MEASURES_MEMORY)
    GTEST_SKIP() << "under a sanitizer or valgrind the memory is theirs";
  std::string objects = "[{}";
  while (objects.size() < size_t{20} * 1024 * 1024) objects += ",{}";
  objects += "]";
  write("run/emitra/objects.json", objects);
  write("run/emitra/state.json", R"({"State": "running"})");
  const run_result result = report();
  EXPECT_TRUE(report_is(
      result.out,
      only_in("Emitra Runtime",
              {entry("objects.json"),
               entry("state.json", "{\n  \"State\": \"running\"\n}\n")})));
  EXPECT_EQ(result.err,
            "orvane-report: 1 entry was past its section's limits, and shows "
            "its name only: 1 in Emitra Runtime\n");
  EXPECT_EQ(result.status, 0);
}

// The documents printed in the section `title` of `report`, in order, for
// entries whose names start with `prefix`, wherever they are listed among
// the others: "" where only the label was printed.
std::vector<std::string> documents_named(const std::string& report,
                                         const std::string& title,
                                         const std::string& prefix) {
  std::vector<std::string> documents;
  const std::string head = header(title);
  const size_t start = report.find(head);
  if (start == std::string::npos) return documents;
  const size_t end =
      std::min(report.find(std::string("\n") + header_rule, start + head.size()),
               report.size());
  // Blocks are "\nNAME\n" and the document, which holds no empty line.
  for (size_t at = start + head.size(); at < end;) {
    size_t next = report.find("\n\n", at + 1);
    next = next == std::string::npos || next > end ? end : next + 1;
    const size_t label_end = report.find('\n', at + 1);
    if (report.compare(at + 1, prefix.size(), prefix) == 0)
      documents.push_back(report.substr(label_end + 1, next - label_end - 1));
    at = next;
  }
  return documents;
}

// Links bounce through "sub/../" thousands of times before they reach their
// document: a section's entries look up no more than its lookup limit of
// path components in all, so eighty of them show what the limit lets
// through, and the rest their names only. Every other section prints. The
// document lies outside the section, whose entries are the links alone,
// whatever order they are listed in.
TEST_F(DeviceTree, WhatASectionLooksUpIsBounded) {
  mkdirs("run/shared/sub");
  write("run/shared/target.json", R"({"Reached": true})");
  std::string walk = "../shared/";
  const size_t start = walk.size();
  while (walk.size() + 7 + sizeof "target.json" < PATH_MAX - 16) walk += "sub/../";
  // The link, "..", "shared", two for each bounce, and the document.
  const long each = 1 + 2 + 2 * static_cast<long>((walk.size() - start) / 7) + 1;
  constexpr int links = 80;
  ASSERT_GT(links * each, section_lookup_limit);
  for (int index = 0; index < links; ++index)
    symbolic_link(walk + "target.json", "run/intaka/bounce-" + std::to_string(index));
  write("etc/orvane/tempra/tempra.json", R"({"Domain": 0})");
  const run_result result = report();
  const std::vector<std::string> printed =
      documents_named(result.out, "Intaka Runtime", "bounce-");
  ASSERT_EQ(printed.size(), static_cast<size_t>(links));
  const long reached = std::count(printed.begin(), printed.end(),
                                  "{\n  \"Reached\": true\n}\n");
  EXPECT_EQ(reached, section_lookup_limit / each);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), ""), links - reached);
  EXPECT_NE(result.out.find(entry("tempra.json", "{\n  \"Domain\": 0\n}\n")),
            std::string::npos);
  EXPECT_EQ(result.err,
            "orvane-report: " + std::to_string(links - reached) +
                " entries were past their section's limits, and show their "
                "names only: " +
                std::to_string(links - reached) + " in Intaka Runtime\n");
  EXPECT_EQ(result.status, 0);
}

// Reading ahead takes no more descriptors than the process may open: under
// a low limit the report reads fewer entries ahead, and loses none.
TEST_F(DeviceTree, ALowDescriptorLimitCostsNoDocument) {
  if (!ORVANE_OWN_LIMITS)
    GTEST_SKIP() << "under a sanitizer, valgrind or an emulator, the limits "
                    "would be theirs, not the program's";
  std::filesystem::copy(ORVANE_EXAMPLES "/device", root_,
                        std::filesystem::copy_options::recursive);
  for (int index = 0; index < 200; ++index)
    write("etc/orvane/tempra/clock-" + std::to_string(index) + ".json",
          R"({"Number": )" + std::to_string(index) + "}");
  const run_result whole = report();
  ASSERT_EQ(whole.status, 0) << whole.err;
  // In a user namespace of its own, the report may pass no more descriptors
  // at once than its limit, counted over every process of its user
  // (ETOOMANYREFS). Root outside one is spared that count, so that the
  // tests running beside this one cannot take the limit.
  std::vector<std::string> tree = {WITH_DEVICE_TREE};
  if (geteuid() == 0) tree.push_back("--real-owners");
  tree.insert(tree.end(), {root_, "--", "sh", "-c"});
  // The first lookups of the folders go to a helper; once the lookup cache
  // holds them, as after a run before, the report opens them itself.
  for (const bool warm : {false, true}) {
    for (const int limit : {14, 18, 20, 32, 64}) {
      SCOPED_TRACE(std::to_string(limit) + " descriptors" +
                   (warm ? ", after a run" : ""));
      std::vector<std::string> argv = tree;
      argv.insert(
          argv.end(),
          {std::string(warm ? "\"$0\" >/dev/null 2>&1; " : "") +
               "exec prlimit --nofile=" + std::to_string(limit) + " -- \"$0\"",
           ORVANE_REPORT});
      const run_result result = run(argv);
      EXPECT_EQ(result.out, whole.out);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
    }
  }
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
    symbolic_link(target, std::string("etc/orvane/emitra/") + name);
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
  // Names print as they are unless they could break a line, forge a
  // section, drive the reader's terminal or hide what follows.
  const std::pair<const char*, const char*> names[] = {
      {"name with spaces.json", "name with spaces.json"},
      {".hidden.json", ".hidden.json"},
      {".a", ".a"},  // two bytes and a dot, as ".." is
      {"..a", "..a"},
      {"\xff\xfe-\xe9.json", R"("\xff\xfe-\xe9.json")"},
      {"x\n\n----- Intaka Runtime -----\nUnable to open folder "
       "\u2044run\u2044intaka",
       R"("x\n\n----- Intaka Runtime -----\nUnable to open folder )"
       "\u2044run\u2044intaka\""},
      {"\x1b]0;title\x07\x1b[2J\x1b[8m.json",
       R"("\x1b]0;title\x07\x1b[2J\x1b[8m.json")"},
      {"\u202etxt.json\u0085", R"("\u202etxt.json\u0085")"},
      {"say \"hi\" \\ bye.json", R"("say \"hi\" \\ bye.json")"},
      // Empty files named as a header or the folder message would print
      // lines that pass for them.
      {"----- Emitra -----", R"("----- Emitra -----")"},
      {"Unable to open folder \u2044run\u2044intaka",
       "\"Unable to open folder \u2044run\u2044intaka\""},
      {"\u2010\u2010\u2010\u2010\u2010 Intaka \u2212\u2212\u2212\u2212\u2212",
       "\"\u2010\u2010\u2010\u2010\u2010 Intaka "
       "\u2212\u2212\u2212\u2212\u2212\""},
      // Names that look like "secret.json" on a terminal.
      {"secret\u200b.json", R"("secret\u200b.json")"},
      {"secret\u00a0.json", R"("secret\u00a0.json")"},
      {"secret.json\U000e0041", R"("secret.json\U000e0041")"},
  };
  for (const auto& [name, label] : names) {
    write(std::string("etc/orvane/emitra/") + name, key_document);
    sender.push_back(entry(label, key_printed));
  }
  // A document whose text would drive a terminal: move up over the masked
  // key and rewrite it, or forge a section, were it printed raw.
  write(
      "etc/orvane/emitra/status.json",
      R"({"SRTP": {"SRTPKey": "hostile-key"}, "Status": "\u009b1A\u009b2K\u0085\u2028----- Intaka Runtime -----\u2029\u202e\u200b\u007f"})");
  sender.push_back(
      entry("status.json",
            "{\n  \"SRTP\": {\n    \"SRTPKey\": \"****\"\n  },\n  \"Status\": "
            "\"\\u009B1A\\u009B2K\\u0085\\u2028----- Intaka Runtime -----"
            "\\u2029\\u202E\\u200B\\u007F\"\n}\n"));

  // A 50 MB document among the sender's runtime files.
  const printed_document big = fifty_megabyte_log(
      R"("SRTP": {"SRTPKey": "hostile-key"}, )",
      "  \"SRTP\": {\n    \"SRTPKey\": \"****\"\n  },\n");
  write("run/emitra/big.json", big.text);
  std::vector<std::string> sender_runtime = {entry("big.json", big.printed)};

  // Entries that each lead through the longest chain of links, whose
  // targets are padded with "./" as long as a link's may be.
  write("run/chain/document.json", R"({"State": "padded"})");
  auto padded = [](const std::string& target) {
    std::string pad;
    while (pad.size() + 2 + target.size() < 4000) pad += "./";
    return pad + target;
  };
  symbolic_link(padded("document.json"), "run/chain/hop-1");
  for (int hop = 2; hop < 40; ++hop)
    symbolic_link(padded("hop-" + std::to_string(hop - 1)),
         "run/chain/hop-" + std::to_string(hop));
  for (int index = 0; index < 200; ++index) {
    const std::string name = "padded-" + std::to_string(index) + ".json";
    symbolic_link("/run/chain/hop-39", "run/emitra/" + name);
    sender_runtime.push_back(entry(name, "{\n  \"State\": \"padded\"\n}\n"));
  }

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

  // Emulators and valgrind are slower by far than the program itself. The
  // bound is on the CPU time that the report takes, which a busy machine
  // does not move.
  const double bound = 60.0 * slowdown() * (slowdown() > 1 ? 1.5 : 1);
  run_result result = report();
  std::printf(
      "hostile tree: %zu bytes of report in %.2f s of CPU time "
      "(bound %.0f s)\n",
      result.out.size(), result.cpu_seconds, bound);
  ASSERT_NE(result.status, -1) << "the report hung";
  EXPECT_LT(result.cpu_seconds, bound);
  EXPECT_TRUE(report_is(result.out, only_in({{"Emitra", sender},
                                             {"Emitra Runtime", sender_runtime},
                                             {"Intaka Runtime", receiver}})));
  EXPECT_EQ(result.out.find("hostile-key"), std::string::npos);
  for (const char* raw : {"\x1b", "\x7f", "\u009b", "\u0085", "\u2028",
                          "\u2029", "\u202e", "\u200b", "\u00a0"})
    EXPECT_EQ(result.out.find(raw), std::string::npos) << raw;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// A service that owns its directory can put a link there to any file. The
// report follows a link only where every link on the way belongs to root or
// to the owner of the file reached: a service's links reach only its own
// files, and root's links keep working. The sender and the clock run as
// users of their own, who keep them in the report's namespace.
TEST_F(DeviceTree, LinksReachOnlyWhatTheirOwnerOwns) {
  require("files of a second user", second_user_problem());
  if (IsSkipped() || HasFatalFailure()) return;
  real_owners_ = true;
  write("etc/orvane/conf.json", R"({"Device": "stage-box-3"})");
  const char* const conf_printed = "{\n  \"Device\": \"stage-box-3\"\n}\n";
  // Files that only their owners may read: the sender's configuration,
  // another service's runtime document and a file of root's, and the
  // clock's own document.
  write("etc/orvane/emitra/stage.json",
        R"({"SRTP": {"SRTPKey": "emitra-config-key"}})");
  write("run/intaka/sources.json",
        R"({"Sources": [{"SRTP": {"SRTPKey": "intaka-runtime-key"}}]})");
  write("etc/root-only.json", R"({"Secret": "root-only-secret"})");
  write("etc/orvane/tempra/clock.json", R"({"Secret": "clock-secret"})");
  give_to("etc/orvane/tempra/clock.json", clock_user);
  const char* const clock_printed = "{\n  \"Secret\": \"clock-secret\"\n}\n";
  for (const char* name :
       {"etc/orvane/emitra/stage.json", "run/intaka/sources.json",
        "etc/root-only.json", "etc/orvane/tempra/clock.json"})
    ASSERT_EQ(chmod(path(name).c_str(), 0600), 0);
  write("run/emitra/state.json", R"({"State": "running"})");
  give_to("run/emitra/state.json", sender_user);
  const char* const state_printed = "{\n  \"State\": \"running\"\n}\n";

  struct link_case {
    const char* name;
    const char* target;
    uid_t owner;
    const char* printed;  // null: the label alone
  };
  const link_case links[] = {
      // The clock service reaches for the sender's key.
      {"etc/orvane/tempra/stolen.json", "/etc/orvane/emitra/stage.json",
       clock_user, nullptr},
      {"run/emitra/borrowed.json", "/run/intaka/sources.json", sender_user,
       nullptr},
      {"run/emitra/secret.json", "/etc/root-only.json", sender_user, nullptr},
      // Two services, neither root, reach for each other's files.
      {"run/emitra/clock.json", "/etc/orvane/tempra/clock.json", sender_user,
       nullptr},
      {"etc/orvane/tempra/sender.json", "/run/emitra/state.json", clock_user,
       nullptr},
      {"etc/orvane/tempra/mine.json", "clock.json", clock_user, clock_printed},
      {"run/emitra/own.json", "state.json", sender_user, state_printed},
      {"run/emitra/chain.json", "own.json", sender_user, state_printed},
      // Root's link to the service's pointer does not make the pointer root's.
      {"run/emitra/pointer.json", "/etc/root-only.json", sender_user, nullptr},
      {"run/emitra/current.json", "pointer.json", 0, nullptr},
      // Nor does root's link make a service's link among the directories on
      // the way root's.
      {"run/emitra/d", "/etc/orvane/emitra", sender_user, nullptr},
      {"run/emitra/via-directory.json", "d/stage.json", 0, nullptr},
      {"run/emitra/to-state.json", "state.json", 0, state_printed},
      {"run/emitra/conf.json", "/etc/orvane/conf.json", 0, conf_printed},
  };
  std::vector<std::string> tempra = {entry("clock.json", clock_printed)},
                           sender_runtime = {
                               entry("state.json", state_printed)};
  for (const link_case& row : links) {
    symbolic_link(row.target, row.name);
    if (row.owner) give_to(row.name, row.owner);
    std::string name = row.name;
    std::string label = name.substr(name.rfind('/') + 1);
    (name.starts_with("run/") ? sender_runtime : tempra)
        .push_back(entry(label, row.printed ? row.printed : ""));
  }
  run_result result = report();
  EXPECT_TRUE(report_is(
      result.out,
      only_in(
          {{"Orvane", {entry("conf.json", conf_printed)}},
           {"Tempra", tempra},
           {"Emitra",
            {entry("stage.json",
                   "{\n  \"SRTP\": {\n    \"SRTPKey\": \"****\"\n  }\n}\n")}},
           {"Emitra Runtime", sender_runtime},
           {"Intaka Runtime",
            {entry("sources.json",
                   "{\n  \"Sources\": [\n    {\n      \"SRTP\": {\n"
                   "        \"SRTPKey\": \"****\"\n      }\n    }\n  ]\n}\n")}}})));
  for (const char* secret :
       {"emitra-config-key", "intaka-runtime-key", "root-only-secret"})
    EXPECT_EQ(result.out.find(secret), std::string::npos) << secret;
  // The clock's secret shows only where the clock's own names lead.
  size_t clock_secrets = 0;
  for (size_t at = 0;
       (at = result.out.find("clock-secret", at)) != std::string::npos; ++at)
    ++clock_secrets;
  EXPECT_EQ(clock_secrets, 2u);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// Keeps the calling process to `cpu`. Returns whether it could.
bool pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Services that rewrite their documents in place, without a rename, while
// reports read them: each report prints one version whole, or the label
// alone, never a mix of two. Each writer rewrites one file, which the
// sender's runtime folder holds under many names, so that one report reads
// it many times; a writer that fails ends, and the test sees it.
class RewrittenInPlace : public DeviceTree {
 protected:
  void SetUp() override {
    DeviceTree::SetUp();
    move_to_tmpfs();
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) cpus_.push_back(cpu);
    // A CPU stays free of busy loops for the reports.
    writers_count_ = std::clamp(static_cast<int>(cpus_.size()) - 1, 1, 3);
    names_ = slowdown() > 1 ? 4 : 10;
    for (int writer = 0; writer < writers_count_; ++writer) {
      const std::string prefix = "run/emitra/state-" + std::to_string(writer);
      write(prefix + "-0.json", versions_.a);
      for (int index = 1; index < names_; ++index)
        ASSERT_EQ(::link(path(prefix + "-0.json").c_str(),
                         path(prefix + "-" + std::to_string(index) + ".json")
                             .c_str()),
                  0)
            << std::strerror(errno);
      fds_.push_back(open(path(prefix + "-0.json").c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_GE(fds_.back(), 0);
    }
  }

  void TearDown() override {
    for (int fd : fds_) close(fd);
    DeviceTree::TearDown();
  }

  // Writes A then B over the file open at `fd`; the writer ends if it can't.
  void rewrite(int fd) const {
    if (pwrite(fd, versions_.a.data(), versions_.a.size(), 0) < 0 ||
        pwrite(fd, versions_.b.data(), versions_.b.size(), 0) < 0)
      _exit(1);
  }

  // `count` reports at once, while the writers started go on: the
  // documents that each printed, in order. Every report succeeds, shows no
  // key and lists every name; every writer is still writing at the end, and
  // goes on.
  std::vector<std::string> read_at_once(int count,
                                        const std::vector<pid_t>& writers) {
    std::vector<run_result> results(count);
    std::vector<std::thread> threads;
    for (run_result& result : results)
      threads.emplace_back([&] { result = report(); });
    for (std::thread& thread : threads) thread.join();
    for (pid_t writer : writers)
      EXPECT_FALSE(writer_ended(writer)) << "a writer failed";
    std::vector<std::string> documents;
    for (const run_result& result : results) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out.find(rewritten_key), std::string::npos);
      std::vector<std::string> printed =
          documents_in(result.out, "Emitra Runtime", "state-");
      EXPECT_EQ(printed.size(), static_cast<size_t>(writers_count_ * names_))
          << result.err;
      documents.insert(documents.end(), printed.begin(), printed.end());
    }
    return documents;
  }

  // How many of `documents` are one version whole; none may be a mix.
  int whole_versions(const std::vector<std::string>& documents) const {
    int whole = 0;
    for (const std::string& document : documents) {
      EXPECT_TRUE(document.empty() || document == versions_.a_printed ||
                  document == versions_.b_printed)
          << "a mixed version: " << document.substr(0, 60) << " ... "
          << document.substr(document.size() > 100 ? document.size() - 100 : 0);
      whole += !document.empty();
    }
    return whole;
  }

  const two_versions versions_ = make_two_versions(256 * 1024);
  std::vector<int> cpus_;
  int writers_count_ = 0;
  int names_ = 0;
  std::vector<int> fds_;
};

// Each writer runs at idle priority beside a busy loop on its CPU, as any
// user may run its own service, so that it is held up where it mostly is,
// inside a write, for milliseconds at a time: on a quiet machine nearly
// every read overlaps a write in progress and shows the label alone, and
// none shows a mix.
TEST_F(RewrittenInPlace, BesideWritersHeldUpNoMixIsPrinted) {
  if (cpus_.size() < 2)
    GTEST_SKIP() << "on one CPU a writer runs only while the reports wait, "
                    "and is seldom caught inside a write";
  // Each writer tells of its first write: a machine busy with other work
  // gives an idle writer no time for seconds, and reports before it had
  // begun would all print the first version whole.
  int wrote[2];
  ASSERT_EQ(pipe2(wrote, O_CLOEXEC), 0) << std::strerror(errno);
  const fd_ptr told(wrote[0]), telling(wrote[1]);
  std::vector<pid_t> writers;
  for (int writer = 0; writer < writers_count_; ++writer) {
    const int cpu = cpus_[cpus_.size() - 1 - writer % cpus_.size()];
    const int fd = fds_[writer];
    bool ready = false;  // the child's own copy
    writers.push_back(start_writer([&, cpu] {
      if (!ready) {
        if (!pin(cpu)) _exit(1);
        ready = true;
      }
      // Busy half the time, so that the writer is held up for a few
      // milliseconds at a time, and gets on between.
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      while (std::chrono::steady_clock::now() < until) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }));
    writers.push_back(start_writer([&, cpu, fd] {
      if (!ready) {
        sched_param none{};
        if (!pin(cpu) || sched_setscheduler(0, SCHED_IDLE, &none) != 0)
          _exit(1);
        rewrite(fd);
        if (::write(telling.get(), "w", 1) != 1) _exit(1);
        ready = true;
      }
      rewrite(fd);
    }));
  }
  const auto wait_until = std::chrono::steady_clock::now() + hang_limit();
  for (int first_writes = 0; first_writes < writers_count_;) {
    for (pid_t writer : writers)
      ASSERT_FALSE(writer_ended(writer)) << "a writer failed";
    ASSERT_LT(std::chrono::steady_clock::now(), wait_until)
        << "a writer never wrote";
    pollfd first_write = {told.get(), POLLIN, 0};
    char byte;
    if (poll(&first_write, 1, 100) == 1 && read(told.get(), &byte, 1) == 1)
      ++first_writes;
  }
  // Writers that never wrote while the reports read, as writers that are
  // never held up would, leave every read whole. A busy machine gives idle
  // writers little time, and may run rounds of reports while none writes;
  // each round is checked for a mix as the first is.
  const auto rounds_until =
      std::chrono::steady_clock::now() + std::chrono::seconds(20 * slowdown());
  std::vector<std::string> documents;
  int whole = 0;
  do {
    const std::vector<std::string> more = read_at_once(3, writers);
    whole += whole_versions(more);
    documents.insert(documents.end(), more.begin(), more.end());
  } while (whole == static_cast<int>(documents.size()) && !HasFailure() &&
           std::chrono::steady_clock::now() < rounds_until);
  stop_writers();
  std::printf("rewritten in place: %d of %zu reads whole beside writers held up\n",
              whole, documents.size());
  EXPECT_LT(whole, static_cast<int>(documents.size()))
      << "no read met a write in progress";
}

// Writes far further apart than a read takes, however slowly the program
// runs here, under an emulator or valgrind or on a busy machine (ten times
// what a read of one took with nothing writing): most reads print one
// version whole.
TEST_F(RewrittenInPlace, WritesApartArePrintedWhole) {
  const run_result still = report();
  ASSERT_EQ(still.status, 0) << still.err;
  const auto interval = std::clamp(
      std::chrono::milliseconds(static_cast<long long>(
          10 * 1000 * still.cpu_seconds / (writers_count_ * names_))),
      std::chrono::milliseconds(30), std::chrono::milliseconds(5000));
  std::vector<pid_t> writers;
  for (int writer = 0; writer < writers_count_; ++writer) {
    const int fd = fds_[writer];
    writers.push_back(start_writer([&, fd] {
      rewrite(fd);
      std::this_thread::sleep_for(interval);
    }));
  }
  const std::vector<std::string> documents = read_at_once(1, writers);
  stop_writers();
  const int whole = whole_versions(documents);
  std::printf("rewritten in place: %d of %zu reads whole with writes %lld ms apart\n",
              whole, documents.size(), static_cast<long long>(interval.count()));
  EXPECT_GT(2 * whole, static_cast<int>(documents.size()));
}

// Writes held up half way inside write(), by a service that stalls its own
// writer, on the sender's runtime documents. Needs root, for userfaultfd.
class HeldWrites : public DeviceTree {
 protected:
  void TearDown() override {
    held_.clear();  // each write ends
    for (int writer : writers_) close(writer);
    DeviceTree::TearDown();
  }

  // How much longer than its bound a run may take here: the program's own
  // work, and an emulator's or valgrind's.
  static std::chrono::milliseconds slack() {
    return std::chrono::milliseconds(2000 * slowdown());
  }

  // Lays out each of `names` in `folder` of the tree (the sender's runtime
  // folder unless it says otherwise) as version B, and holds up a write of
  // A over it until the test ends: the start of A with the rest of B shows
  // B's key where no rule masks it. Returns "" or why it cannot.
  std::string hold(const std::vector<std::string>& names,
                   const std::string& folder = "run/emitra") {
    for (const std::string& name : names) {
      write(folder + "/" + name, versions_.b);
      const int writer =
          open(path(folder + "/" + name).c_str(), O_WRONLY | O_CLOEXEC);
      if (writer < 0) return std::strerror(errno);
      writers_.push_back(writer);
      held_.push_back(std::make_unique<StalledWrite>());
      const std::string problem = held_.back()->start(writer, versions_.a);
      if (!problem.empty()) return problem;
    }
    return "";
  }

  // The report on the tree, with how long it took; one that takes much
  // longer than `bound` is given up on.
  // With `filter`, under the seccomp filter that it sets (run_filtered).
  run_result timed_report(std::chrono::milliseconds bound,
                          std::chrono::milliseconds* took,
                          bool (*filter)() = nullptr) const {
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::milliseconds limit = 2 * (bound + slack());
    run_result result =
        filter ? run_filtered(report_command(root_, {}), filter, limit)
               : run(report_command(root_, {}), -1, 0, limit);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return result;
  }

  void held_in_the_clocks_folder(int held, bool still_prints);

  // One run on the tree, within the bound of a held listing for each of
  // `sections`: every section as `expected` says, the line of the listings
  // held up in `sections`, and status 0.
  void expect_listings_held_up(const std::vector<expected_section>& expected,
                               const std::vector<std::string>& sections) const {
    const std::chrono::milliseconds bound(1000 * sections.size());
    std::chrono::milliseconds took;
    const run_result result = timed_report(bound, &took);
    EXPECT_TRUE(report_is(result.out, expected));
    const bool one = sections.size() == 1;
    std::string line = "orvane-report: writers held up the listing of " +
                       std::to_string(sections.size()) +
                       (one ? " folder, which shows" : " folders, which show") +
                       " only the entries listed by then: ";
    for (size_t index = 0; index < sections.size(); ++index)
      line += (index ? ", 1 in " : "1 in ") + sections[index];
    EXPECT_EQ(result.err, line + "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_LT(took, bound + slack());
  }

  // Lays the sample device out with the runtime folders `missing`, and
  // holds /run's listing up in `listing`, with a creation behind it: each
  // lookup of a missing folder then waits for /run's lock, which no signal
  // ends. Returns "" where it is held, or else why it cannot be.
  std::string hold_run_without(const std::vector<std::string>& missing,
                               StalledListing* listing) {
    move_to_tmpfs();
    std::filesystem::copy(ORVANE_EXAMPLES "/device", root_,
                          std::filesystem::copy_options::recursive);
    for (const std::string& folder : missing)
      std::filesystem::remove_all(path(folder));
    return listing->start(path("run"));
  }

  // One held write among documents that are still: the report leaves it
  // after the bound of one second, shows its label alone, prints the rest
  // whole and succeeds.
  void one_held_write() {
    // All in /run, whose folder is bound as it is: an overlay cannot be
    // made of every file system.
    write("run/emitra/still.json", R"({"State": "still"})");
    const std::string problem = hold({"held.json"});
    if (!problem.empty()) GTEST_SKIP() << "a write cannot be held up: " << problem;
    const std::chrono::milliseconds bound(1000);
    std::chrono::milliseconds took;
    const run_result result = timed_report(bound, &took);
    std::printf("one held write: the report took %lld ms\n",
                static_cast<long long>(took.count()));
    EXPECT_TRUE(report_is(
        result.out,
        only_in("Emitra Runtime",
                {entry("held.json"),
                 entry("still.json", "{\n  \"State\": \"still\"\n}\n")})));
    EXPECT_EQ(result.out.find(rewritten_key), std::string::npos);
    EXPECT_EQ(result.err, held_line(1, "1 in Emitra Runtime"));
    EXPECT_EQ(result.status, 0);
    EXPECT_LT(took, bound + slack());
  }

  const two_versions versions_ = make_two_versions(256 * 1024);
  std::vector<std::unique_ptr<StalledWrite>> held_;
  std::vector<int> writers_;
};

TEST_F(HeldWrites, OneHeldWriteOnTmpfs) {
  move_to_tmpfs();
  one_held_write();
}

TEST_F(HeldWrites, OneHeldWriteOnTheTemporaryFolder) { one_held_write(); }

// However many writes are held up at once, they hold the report up for
// five seconds in all: after that nothing is waited for.
TEST_F(HeldWrites, FortyHeldWritesHoldTheReportUpToTheRunsBound) {
  move_to_tmpfs();
  std::vector<std::string> names;
  for (int index = 0; index < 40; ++index)
    names.push_back("held-" + std::to_string(index) + ".json");
  const std::string problem = hold(names);
  if (!problem.empty()) GTEST_SKIP() << "a write cannot be held up: " << problem;
  const std::chrono::milliseconds bound(5000);
  std::chrono::milliseconds took;
  const run_result result = timed_report(bound, &took);
  std::printf("forty held writes: the report took %lld ms\n",
              static_cast<long long>(took.count()));
  std::vector<std::string> labels;
  for (const std::string& name : names) labels.push_back(entry(name));
  EXPECT_TRUE(report_is(result.out, only_in("Emitra Runtime", labels)));
  EXPECT_EQ(result.err, held_line(40, "40 in Emitra Runtime"));
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(took, bound + slack());
}

// A report that waits for a held write is ended at once by SIGKILL,
// SIGTERM or SIGINT: nothing of it keeps its standard output open, and
// what it printed before it waited has reached the pipe.
TEST_F(HeldWrites, ASignalDuringAWaitEndsTheReportAtOnce) {
  move_to_tmpfs();
  const std::chrono::milliseconds limit(1000 * slowdown());
  for (int signal_number : {SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    // A write of its own for each run: those held before are named by now,
    // and passed over at once.
    const std::string name = "held-" + std::to_string(signal_number) + ".json";
    const std::string problem = hold({name});
    if (!problem.empty()) GTEST_SKIP() << "a write cannot be held up: " << problem;
    started_run started = start_run(report_command(root_, {}));
    ASSERT_GT(started.pid, 0);
    std::string printed;
    // The label is printed, and flushed, once the wait is long.
    EXPECT_TRUE(read_until(started, "\n" + name + "\n", 10 * limit, &printed))
        << printed;
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(started.pid, signal_number), 0);
    const bool closed = !read_until(started, "never printed", 2 * limit, &printed);
    int status = -1;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - signalled < 2 * limit) {
      ended = waitpid(started.pid, &status, WNOHANG) == started.pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    // One that waits in the kernel ends only once the write does.
    if (!ended) kill(started.pid, SIGKILL);
    close(started.out);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(ended);
    EXPECT_LT(took, limit) << took.count() << " ms";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
        << status;
    EXPECT_TRUE(printed.starts_with(header("Orvane"))) << printed;
  }
}

// The sample device's report, section by section, each entry a block.
std::vector<expected_section> sample_device_sections() {
  const std::string sample = file_text(ORVANE_EXAMPLES "/device.report");
  std::vector<expected_section> sections;
  for (int32_t index = 0; index < report_section_count; ++index) {
    const std::string head = header(report_sections[index].title);
    const size_t start = sample.find(head) + head.size();
    const size_t end = index + 1 < report_section_count
                           ? sample.find(header(report_sections[index + 1].title))
                           : sample.size();
    std::vector<std::string> blocks;
    for (size_t at = start; at < end;) {
      size_t next = sample.find("\n\n", at + 1);
      next = next == std::string::npos || next > end ? end : next + 1;
      blocks.push_back(sample.substr(at, next - at));
      at = next;
    }
    sections.push_back({report_sections[index].title, blocks});
  }
  return sections;
}

// Writes held up in one service's folder cost that section alone: every
// other section prints whole, and, within what its section may wait, so
// does every document of the same service whose writer is not held. One
// line on standard error says how many writers held up, and where; the
// fault is the service's, so the status stays 0. Past the section's bound,
// the one document not held prints only where it is listed before the
// section's time is spent.
void HeldWrites::held_in_the_clocks_folder(int held, bool still_prints) {
  move_to_tmpfs();
  std::filesystem::copy(ORVANE_EXAMPLES "/device", root_,
                        std::filesystem::copy_options::recursive);
  std::vector<std::string> names;
  for (int index = 0; index < held; ++index)
    names.push_back("held-" + std::to_string(index) + ".json");
  const std::string problem = hold(names, "etc/orvane/tempra");
  if (!problem.empty()) GTEST_SKIP() << "a write cannot be held up: " << problem;
  const std::chrono::milliseconds bound(5000);
  std::chrono::milliseconds took;
  const run_result result = timed_report(bound, &took);
  std::printf("%d held writes in the clock's folder: the report took %lld ms\n",
              held, static_cast<long long>(took.count()));
  std::vector<expected_section> expected = sample_device_sections();
  std::vector<std::string>& clock = expected[1].blocks;
  const std::string still = clock[0];
  for (const std::string& name : names) clock.push_back(entry(name));
  const bool printed = result.out.find(still) != std::string::npos;
  if (still_prints) {
    EXPECT_TRUE(printed);
  }
  if (!printed) clock[0] = entry("tempra.json");
  EXPECT_TRUE(report_is(result.out, expected));
  EXPECT_EQ(result.out.find(rewritten_key), std::string::npos);
  const int alone = held + (printed ? 0 : 1);
  EXPECT_EQ(result.err, held_line(alone, std::to_string(alone) + " in Tempra"));
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(took, bound + slack());
}

TEST_F(HeldWrites, FourHeldInOneSectionLeaveEveryOtherDocumentPrinted) {
  held_in_the_clocks_folder(4, true);
}

TEST_F(HeldWrites, FortyHeldInOneSectionLeaveEveryOtherSectionPrinted) {
  held_in_the_clocks_folder(40, false);
}

// The processes other than this one and `apart` that have the file `path`
// open.
std::vector<pid_t> processes_with(const std::string& path, pid_t apart = 0) {
  std::vector<pid_t> holders;
  struct stat file;
  if (stat(path.c_str(), &file) != 0) return holders;
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos ||
        pid == std::to_string(getpid()) || pid == std::to_string(apart))
      continue;
    std::error_code error;
    for (const auto& fd :
         std::filesystem::directory_iterator(process.path() / "fd", error)) {
      struct stat open_file;
      if (stat(fd.path().c_str(), &open_file) == 0 &&
          open_file.st_dev == file.st_dev && open_file.st_ino == file.st_ino) {
        holders.push_back(std::stoi(pid));
        break;
      }
    }
  }
  return holders;
}

// How many processes processes_with finds, or -1 where `path` is missing.
int processes_holding(const std::string& path, pid_t apart = 0) {
  struct stat file;
  if (stat(path.c_str(), &file) != 0) return -1;
  return static_cast<int>(processes_with(path, apart).size());
}

// A monitoring agent that runs the report again and again beside a write
// held for good: only the first run's helper waits on it. The later runs
// find that helper still waiting, by the name it holds, and show the
// document's name at once; so they do in a sandbox where the kernel's
// socket diagnostics, which tell whose the name is, cannot be read.
TEST_F(HeldWrites, RunsInARowBesideAWriteHeldForGood) {
  move_to_tmpfs();
  write("run/emitra/still.json", R"({"State": "still"})");
  struct sandbox_case {
    const char* name;
    const char* held;
    bool (*filter)();
  };
  const sandbox_case cases[] = {
      {"names looked up", "held.json", nullptr},
      {"netlink refused", "held-in-a-sandbox.json", refuse_netlink},
  };
  for (const sandbox_case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string problem = hold({row.held});
    if (!problem.empty())
      GTEST_SKIP() << "a write cannot be held up: " << problem;
    const std::vector<std::string> shown = {
        entry(row.held), entry("still.json", "{\n  \"State\": \"still\"\n}\n")};
    for (int run_number = 1; run_number <= 6; ++run_number) {
      SCOPED_TRACE("run " + std::to_string(run_number));
      const std::chrono::milliseconds bound(run_number == 1 ? 1000 : 0);
      std::chrono::milliseconds took;
      const run_result result = timed_report(bound, &took, row.filter);
      if (result.status == filter_not_set)
        GTEST_SKIP() << "a seccomp filter cannot be set here";
      EXPECT_TRUE(report_is(result.out, only_in("Emitra Runtime", shown)));
      EXPECT_EQ(result.err, held_line(1, "1 in Emitra Runtime"));
      EXPECT_EQ(result.status, 0);
      EXPECT_LT(took, bound + slack());
    }
    const int helpers =
        processes_holding(path("run/emitra/" + std::string(row.held)));
    std::printf("%s: six runs beside a write held for good left %d helpers\n",
                row.name, helpers);
    EXPECT_LE(helpers, 1);
    held_.clear();  // the write ends, and the helper that waits on it
    std::filesystem::remove(path("run/emitra/" + std::string(row.held)));
  }
}

// The report looks up itself no path that the lookup cache does not hold
// whole: a section's folder is then looked up by a helper, within the
// section's time. Here /run's listing is held up, with
// a creation behind it, and the receiver's runtime folder is missing, so
// that each lookup of it waits for /run's lock, which no signal ends. That
// costs the receiver's runtime section alone, as a held listing does: the
// report ends within its bound and prints every other section whole.
TEST_F(HeldWrites, ALookupHeldUpAboveASectionCostsItsSectionAlone) {
  StalledListing listing;
  const std::string problem = hold_run_without({"run/intaka"}, &listing);
  if (!problem.empty())
    GTEST_SKIP() << "a listing cannot be held up: " << problem;
  std::vector<expected_section> expected = sample_device_sections();
  ASSERT_EQ(expected[5].title, "Intaka Runtime");
  expected[5].blocks.clear();
  expect_listings_held_up(expected, {"Intaka Runtime"});
}

// Where a held lookup leaves its helper, the paths after it are looked up
// by the next: here both runtime folders are missing under a held /run,
// and each waits its own second, in a helper of its own, so each section
// shows the held listing's line, not a helper that died.
TEST_F(HeldWrites, APathAfterALookupHeldUpIsLookedUpByTheNextHelper) {
  StalledListing listing;
  const std::string problem =
      hold_run_without({"run/emitra", "run/intaka"}, &listing);
  if (!problem.empty())
    GTEST_SKIP() << "a listing cannot be held up: " << problem;
  std::vector<expected_section> expected = sample_device_sections();
  ASSERT_EQ(expected[4].title, "Emitra Runtime");
  ASSERT_EQ(expected[5].title, "Intaka Runtime");
  expected[4].blocks.clear();
  expected[5].blocks.clear();
  expect_listings_held_up(expected, {"Emitra Runtime", "Intaka Runtime"});
}

// A service that holds its own folder up while the report lists it, as a
// listing into a mapping whose pages are slow to come in holds it, costs
// that section alone: it shows its header and the entries listed by then,
// none here, and every other section prints whole. One line says so, and
// the status stays 0. That wait is one a signal ends, so each run ends and
// reaps its helper before it ends itself, and each later run waits its
// second again rather than leave a helper behind.
TEST_F(HeldWrites, AListingHeldUpCostsItsSectionAlone) {
  move_to_tmpfs();
  std::filesystem::copy(ORVANE_EXAMPLES "/device", root_,
                        std::filesystem::copy_options::recursive);
  StalledListing listing;
  const std::string problem = listing.start(path("run/emitra"));
  if (!problem.empty())
    GTEST_SKIP() << "a listing cannot be held up: " << problem;
  std::vector<expected_section> expected = sample_device_sections();
  ASSERT_EQ(expected[4].title, "Emitra Runtime");
  expected[4].blocks.clear();
  for (int run_number = 1; run_number <= 3; ++run_number) {
    SCOPED_TRACE("run " + std::to_string(run_number));
    expect_listings_held_up(expected, {"Emitra Runtime"});
  }
  EXPECT_LE(processes_holding(path("run/emitra")), 1);
  // Under an init that reaps its own child alone, a run leaves no zombie,
  // whether or not its helper is held: one that a signal can end is ended
  // and reaped by the report itself, even one that ends between two looks.
  for (int run_number = 1; run_number <= 3; ++run_number) {
    SCOPED_TRACE("run under its own init " + std::to_string(run_number));
    const left_behind left = run_under_own_init(
        report_command(root_, {}), std::chrono::milliseconds(100 * slowdown()));
    EXPECT_TRUE(report_is(left.result.out, expected));
    EXPECT_EQ(left.zombies, 0);
  }
}

// Runs killed while they wait on a held write, as by a monitoring agent's
// short timeout, leave no more helpers behind than runs let end: a wait is
// named as held as soon as it is long, and a report's helper ends, however
// the report ends, once its wait does. A run let end then finds the name.
TEST_F(HeldWrites, RunsKilledWhileTheyWaitLeaveOneHelper) {
  move_to_tmpfs();
  const std::string problem = hold({"held.json"});
  if (!problem.empty()) GTEST_SKIP() << "a write cannot be held up: " << problem;
  const std::chrono::milliseconds limit(1000 * slowdown());
  for (int run_number = 1; run_number <= 5; ++run_number) {
    SCOPED_TRACE("run " + std::to_string(run_number));
    started_run started = start_run(report_command(root_, {}));
    ASSERT_GT(started.pid, 0);
    std::string printed;
    // The label is printed, and flushed, once the wait is long.
    EXPECT_TRUE(read_until(started, "\nheld.json\n", 10 * limit, &printed))
        << printed;
    std::this_thread::sleep_for(limit / 5);
    ASSERT_EQ(kill(started.pid, SIGKILL), 0);
    waitpid(started.pid, nullptr, 0);
    close(started.out);
  }
  const int helpers = processes_holding(path("run/emitra/held.json"));
  std::printf("five runs killed beside a held write left %d helpers\n", helpers);
  EXPECT_LE(helpers, 1);
  std::chrono::milliseconds took;
  const run_result result = timed_report(std::chrono::milliseconds(0), &took);
  EXPECT_TRUE(report_is(result.out, only_in("Emitra Runtime", {entry("held.json")})));
  EXPECT_EQ(result.err, held_line(1, "1 in Emitra Runtime"));
  EXPECT_LT(took, slack());
}

// A run that starts while another still waits on a write, and has named
// that wait, waits on the file itself within its own bounds, rather than
// take a wait of a moment for one held for good: here the write ends once
// the second run waits on it too, and that run prints the document whole.
TEST_F(HeldWrites, ARunBesideOneThatWaitsWaitsItself) {
  move_to_tmpfs();
  const std::string problem = hold({"held.json"});
  if (!problem.empty()) GTEST_SKIP() << "a write cannot be held up: " << problem;
  started_run first = start_run(report_command(root_, {}));
  ASSERT_GT(first.pid, 0);
  std::string printed;
  // The label is printed, and flushed, once the wait is long; it is named
  // as the first run looks at it again.
  const std::chrono::milliseconds limit(1000 * slowdown());
  EXPECT_TRUE(read_until(first, "\nheld.json\n", 10 * limit, &printed)) << printed;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The second run's label too is flushed once its own wait is long.
  started_run second = start_run(report_command(root_, {}));
  ASSERT_GT(second.pid, 0);
  std::string beside;
  EXPECT_TRUE(read_until(second, "\nheld.json\n", 10 * limit, &beside)) << beside;
  held_[0].reset();
  EXPECT_TRUE(read_until(second, unable("/run/intaka"), 10 * limit, &beside));
  (void)read_until(first, unable("/run/intaka"), 10 * limit, &printed);
  for (const started_run& run : {first, second}) {
    waitpid(run.pid, nullptr, 0);
    close(run.out);
  }
  EXPECT_TRUE(report_is(beside, only_in("Emitra Runtime",
                                        {entry("held.json", versions_.a_printed)})));
}

// A helper left waiting on one service's write takes up nothing more once
// that write ends: it ends, and the name it held with it, so that the next
// run reads that document, however long another service's write holds the
// helper left after it.
TEST_F(HeldWrites, AHelperLeftEndsWithTheWaitItWasLeftIn) {
  move_to_tmpfs();
  std::string problem = hold({"held.json"});
  if (problem.empty()) problem = hold({"held.json"}, "run/intaka");
  if (!problem.empty()) GTEST_SKIP() << "a write cannot be held up: " << problem;
  std::chrono::milliseconds took;
  run_result result = timed_report(std::chrono::milliseconds(2000), &took);
  EXPECT_EQ(result.err, held_line(2, "1 in Emitra Runtime, 1 in Intaka Runtime"));
  held_[0].reset();  // the sender's write ends
  for (int look = 0; look < 200 && processes_holding(path("run/emitra/held.json")) > 0;
       ++look)
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * slowdown()));
  EXPECT_EQ(processes_holding(path("run/emitra/held.json")), 0);
  result = timed_report(std::chrono::milliseconds(0), &took);
  EXPECT_TRUE(report_is(
      result.out, only_in({{"Emitra Runtime", {entry("held.json", versions_.a_printed)}},
                           {"Intaka Runtime", {entry("held.json")}}})));
  EXPECT_EQ(result.err, held_line(1, "1 in Intaka Runtime"));
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(took, slack());
}

// In a PID namespace whose /proc is its parent's, the number that the
// report started its helper by names another process there: here a busy
// one. The report still looks at its own helper, and bounds its wait.
TEST_F(HeldWrites, ANestedPidNamespaceBoundsTheWaitAsAny) {
  move_to_tmpfs();
  const std::string problem = hold({"held.json"});
  if (!problem.empty()) GTEST_SKIP() << "a write cannot be held up: " << problem;
  // The outer namespace's /proc; its second process, busy, has the number
  // that the helper has in the inner one.
  const std::vector<std::string> command = {
      WITH_DEVICE_TREE, root_, "--", "unshare", "--pid", "--fork",
      "--kill-child", "--mount-proc", "sh", "-c",
      "(while :; do :; done) >/dev/null & exec unshare --pid --fork \"$0\"",
      ORVANE_REPORT};
  const auto start = std::chrono::steady_clock::now();
  started_run started = start_run(command);
  ASSERT_GT(started.pid, 0);
  std::string printed;
  const std::chrono::milliseconds limit(1000 + slack().count());
  // The namespace's end waits for the helper, and unshare keeps the pipe
  // open until then: the report's last line tells when it is done.
  const std::string last = unable("/run/intaka");
  EXPECT_TRUE(read_until(started, last, 3 * limit, &printed));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // As the init of its namespace, the report ends only once its helper
  // does, when the write does; one that waits on the busy loop instead is
  // ended with the whole namespace.
  held_.clear();
  const auto deadline = std::chrono::steady_clock::now() + 3 * limit;
  bool ended = false;
  while (!(ended = waitpid(started.pid, nullptr, WNOHANG) == started.pid) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ended) {
    kill(started.pid, SIGKILL);
    waitpid(started.pid, nullptr, 0);
  }
  EXPECT_TRUE(ended) << "the report outlived its write";
  close(started.out);
  EXPECT_TRUE(report_is(printed, only_in("Emitra Runtime", {entry("held.json")})));
  EXPECT_LT(took, limit);
}

// A service that takes the name of its own held file first, so that the
// helper waiting on it cannot have that name, does not make every later run
// wait on it again: the helper takes a name of its own, which this user's
// sockets show. The service's socket is connected to another of its own, so
// that it refuses every other: a lookup refused so still finds a name.
TEST_F(HeldWrites, ANameTakenFirstLeavesOneHelperAsAny) {
  require("files of a second user", second_user_problem());
  if (IsSkipped() || HasFatalFailure()) return;
  move_to_tmpfs();
  const std::string problem = hold({"held.json"});
  if (!problem.empty()) GTEST_SKIP() << "a write cannot be held up: " << problem;
  struct stat status;
  ASSERT_EQ(stat(path("run/emitra/held.json").c_str(), &status), 0);
  const pid_t squatter = squat_on(held_name(status), true);
  ASSERT_GT(squatter, 0) << "the name could not be taken";
  for (int run_number = 1; run_number <= 4; ++run_number) {
    SCOPED_TRACE("run " + std::to_string(run_number));
    const std::chrono::milliseconds bound(run_number == 1 ? 1000 : 0);
    std::chrono::milliseconds took;
    const run_result result = timed_report(bound, &took);
    EXPECT_TRUE(report_is(result.out, only_in("Emitra Runtime", {entry("held.json")})));
    EXPECT_EQ(result.err, held_line(1, "1 in Emitra Runtime"));
    EXPECT_LT(took, bound + slack());
  }
  // The squatter, forked from the test, has the writer's descriptor too.
  EXPECT_LE(processes_holding(path("run/emitra/held.json"), squatter), 1);
}

// The abstract names that Unix sockets of this network namespace hold for
// the file `status` describes, held or live, each as /proc shows it
// ("@orvane-report/held/DEV/INO...").
std::multiset<std::string> names_bound_for(const struct stat& status) {
  const abstract_name name = held_name(status);
  const std::string held = "@" + std::string(name.bytes + 1, name.length - 1);
  std::string live = held;
  live.replace(live.find("/held/"), 6, "/live/");
  std::multiset<std::string> names;
  std::ifstream list("/proc/net/unix");
  std::string line;
  std::getline(list, line);  // the heading
  while (std::getline(list, line)) {
    const size_t at = line.find(" @orvane-report/");
    if (at == std::string::npos) continue;
    const std::string bound = line.substr(at + 1);
    for (const std::string& prefix : {held, live})
      if (bound == prefix || bound.starts_with(prefix + "/"))
        names.insert(bound);
  }
  return names;
}

// Runs beside a write held for good leave one name bound, that of the
// helper left on it, and no more: no second name for the same wait, none
// for a document read, and none of a run that has ended. Once the write
// ends, so does the helper, and its name with it.
TEST_F(HeldWrites, RunsBesideAHeldWriteLeaveItsNameAlone) {
  move_to_tmpfs();
  write("run/emitra/still.json", R"({"State": "still"})");
  const std::string problem = hold({"held.json"});
  if (!problem.empty())
    GTEST_SKIP() << "a write cannot be held up: " << problem;
  struct stat held, still;
  ASSERT_EQ(stat(path("run/emitra/held.json").c_str(), &held), 0);
  ASSERT_EQ(stat(path("run/emitra/still.json").c_str(), &still), 0);
  const abstract_name name = held_name(held);
  const std::multiset<std::string> held_alone = {
      "@" + std::string(name.bytes + 1, name.length - 1)};
  for (int run_number = 1; run_number <= 3; ++run_number) {
    SCOPED_TRACE("run " + std::to_string(run_number));
    std::chrono::milliseconds took;
    const run_result result = timed_report(
        std::chrono::milliseconds(run_number == 1 ? 1000 : 0), &took);
    EXPECT_EQ(result.err, held_line(1, "1 in Emitra Runtime"));
    EXPECT_EQ(names_bound_for(held), held_alone);
    EXPECT_EQ(names_bound_for(still), std::multiset<std::string>{});
  }
  held_.clear();
  for (int look = 0; look < 200 && !names_bound_for(held).empty(); ++look)
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * slowdown()));
  EXPECT_EQ(names_bound_for(held), std::multiset<std::string>{});
}

// What /proc shows of a process: its state ('R', 'S', 'D', ...), and when
// it started, in clock ticks since boot; '?' where it is gone.
struct process_state {
  char state = '?';
  unsigned long long started = 0;
};

process_state state_of(pid_t pid) {
  const std::string text = file_text("/proc/" + std::to_string(pid) + "/stat");
  // "pid (name) state ppid ...": the name may hold anything, even ')'.
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return {};
  std::istringstream fields(text.substr(name_end + 2));
  process_state found;
  fields >> found.state;
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  fields >> found.started;
  return found;
}

// The children of the process `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" +
                     std::to_string(pid) + "/children");
  for (pid_t child; list >> child;) children.push_back(child);
  return children;
}

// A descriptor that a process holds: what /proc names it, and the status of
// what it is open at.
struct open_descriptor {
  std::string target;
  struct stat status = {};
};

std::vector<open_descriptor> descriptors_of(pid_t pid) {
  std::vector<open_descriptor> descriptors;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", error)) {
    open_descriptor held;
    char target[PATH_MAX];
    const ssize_t length = readlink(fd.path().c_str(), target, sizeof target);
    if (length <= 0 || stat(fd.path().c_str(), &held.status) != 0) continue;
    held.target.assign(target, static_cast<size_t>(length));
    descriptors.push_back(held);
  }
  return descriptors;
}

// The type (SOCK_DGRAM, SOCK_SEQPACKET, ...) of each Unix socket of the
// network namespace of the process `pid`, by inode.
std::unordered_map<ino_t, int> unix_socket_types(pid_t pid) {
  std::unordered_map<ino_t, int> types;
  std::ifstream list("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  std::getline(list, line);  // the heading
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state;
    unsigned long inode = 0;
    if (fields >> number >> references >> protocol >> flags >> type >> state >>
        inode)
      types[static_cast<ino_t>(inode)] = std::stoi(type, nullptr, 16);
  }
  return types;
}

bool is_status_file(const std::string& target) {
  return target.starts_with("/proc/") && target.ends_with("/stat") &&
         target.find_first_not_of("0123456789", 6) == target.size() - 5;
}

// While a run waits on one held write, after it left a helper on another,
// the report holds the two sockets of the helper that runs, and that one's
// status file alone: nothing of a helper left. The helper holds its own two
// sockets, the socket that looks up names, which it shares with the report,
// its own /proc/self/fd and the device's files and folders: nothing else of
// the report's, least of all its standard output.
TEST_F(HeldWrites, WhatARunAndItsHelperHoldWhileItWaits) {
  if (!ORVANE_OWN_LIMITS)
    GTEST_SKIP() << "under a sanitizer, valgrind or an emulator, the "
                    "processes and what they hold are theirs, not the "
                    "program's";
  move_to_tmpfs();
  const std::string problem =
      hold({"held-0.json", "held-1.json", "held-2.json"});
  if (!problem.empty())
    GTEST_SKIP() << "a write cannot be held up: " << problem;
  std::set<std::pair<dev_t, ino_t>> device;
  for (const auto& found :
       std::filesystem::recursive_directory_iterator(root_)) {
    struct stat status;
    if (lstat(found.path().c_str(), &status) == 0)
      device.insert({status.st_dev, status.st_ino});
  }
  started_run started = start_run(report_command(root_, {}));
  ASSERT_GT(started.pid, 0);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60 * slowdown());
  bool looked = false;
  while (!looked && std::chrono::steady_clock::now() < deadline &&
         state_of(started.pid).state != '?') {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The helper that runs is the newest, once the report looks at it; one
    // that waits on a write sleeps uninterruptibly.
    const std::vector<pid_t> children = children_of(started.pid);
    if (children.size() < 2) continue;
    const pid_t helper = *std::max_element(
        children.begin(), children.end(), [](pid_t a, pid_t b) {
          return state_of(a).started < state_of(b).started;
        });
    const std::string own_status = "/proc/" + std::to_string(helper) + "/stat";
    const std::vector<open_descriptor> report_holds =
        descriptors_of(started.pid);
    const std::vector<open_descriptor> helper_holds = descriptors_of(helper);
    const std::unordered_map<ino_t, int> types = unix_socket_types(started.pid);
    const bool looks_at_it = std::any_of(
        report_holds.begin(), report_holds.end(),
        [&](const open_descriptor& held) { return held.target == own_status; });
    if (!looks_at_it || state_of(helper).state != 'D' ||
        children_of(started.pid) != children)
      continue;
    looked = true;
    auto type_of = [&](const open_descriptor& held) {
      const auto found = types.find(held.status.st_ino);
      return S_ISSOCK(held.status.st_mode) && found != types.end()
                 ? found->second
                 : -1;
    };
    std::set<ino_t> report_sockets;
    int report_pairs = 0, status_files = 0;
    for (const open_descriptor& held : report_holds) {
      if (S_ISSOCK(held.status.st_mode))
        report_sockets.insert(held.status.st_ino);
      report_pairs += type_of(held) == SOCK_SEQPACKET;
      status_files += is_status_file(held.target);
    }
    EXPECT_EQ(report_pairs, 2);
    EXPECT_EQ(status_files, 1);
    int helper_pairs = 0, lookups = 0;
    for (const open_descriptor& held : helper_holds) {
      SCOPED_TRACE(held.target);
      if (S_ISSOCK(held.status.st_mode)) {
        const int type = type_of(held);
        EXPECT_TRUE(type == SOCK_SEQPACKET || type == SOCK_DGRAM) << type;
        const bool shared = report_sockets.count(held.status.st_ino) > 0;
        helper_pairs += type == SOCK_SEQPACKET && !shared;
        lookups += type == SOCK_DGRAM && shared;
        continue;
      }
      EXPECT_TRUE(device.count({held.status.st_dev, held.status.st_ino}) ||
                  held.target == "/proc/" + std::to_string(helper) + "/fd");
    }
    EXPECT_EQ(helper_pairs, 2);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(helper_holds.size(),
              static_cast<size_t>(
                  helper_pairs + lookups +
                  std::count_if(helper_holds.begin(), helper_holds.end(),
                                [](const open_descriptor& held) {
                                  return !S_ISSOCK(held.status.st_mode);
                                })));
  }
  EXPECT_TRUE(looked) << "the run never waited with a helper left";
  held_.clear();
  std::string printed;
  (void)finish_run(&started, &printed);
}

// A helper left on a write takes up nothing once its wait ends: not even
// the read that it waited to make, while the report that left it goes on,
// here held up by its own reader.
TEST_F(HeldWrites, AHelperLeftReadsNothingOnceItsWaitEnds) {
  move_to_tmpfs();
  const std::string problem = hold({"held.json"});
  if (!problem.empty())
    GTEST_SKIP() << "a write cannot be held up: " << problem;
  // More than the pipe and the report's buffer hold: the report waits on
  // this test to read it.
  write("run/intaka/big.json", "[\"" + std::string(1 << 20, 'x') + "\"]");
  started_run started = start_run(report_command(root_, {}));
  ASSERT_GT(started.pid, 0);
  std::string printed;
  const std::chrono::milliseconds limit(1000 * slowdown());
  ASSERT_TRUE(
      read_until(started, header("Intaka Runtime"), 10 * limit, &printed))
      << printed;
  const std::string held = path("run/emitra/held.json");
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(inotify_add_watch(watch, held.c_str(), IN_ACCESS), 0)
      << std::strerror(errno);
  EXPECT_EQ(processes_holding(held), 1);
  held_[0].reset();  // the write ends, and the helper's wait with it
  for (int look = 0; look < 200 && processes_holding(held) > 0; ++look)
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * slowdown()));
  EXPECT_EQ(processes_holding(held), 0);
  alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
  EXPECT_LT(read(watch, event, sizeof event), 0) << "the helper left read on";
  close(watch);
  const int status = finish_run(&started, &printed);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(printed.ends_with("\nbig.json\n[\n  \"" +
                                std::string(1 << 20, 'x') + "\"\n]\n"));
}

// Where the report does not take its helper's answers for a while, as when
// its reader is slow, the helper that has filled its ring sleeps until
// there is room: it spends nothing meanwhile.
TEST_F(DeviceTree, AHelperWhoseRingIsFullSleeps) {
  if (!ORVANE_OWN_LIMITS)
    GTEST_SKIP() << "under a sanitizer, valgrind or an emulator, the "
                    "processes and what they hold are theirs, not the "
                    "program's";
  // Each more than the ring, the pipe and the report's buffer hold.
  for (const char* name : {"run/emitra/a.json", "run/emitra/b.json"})
    write(name, "[\"" + std::string(1 << 20, 'x') + "\"]");
  started_run started = start_run(report_command(root_, {}));
  ASSERT_GT(started.pid, 0);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30 * slowdown());
  bool asleep = false;
  while (!asleep && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The report waits on its reader in write() once the pipe is full; its
    // helper has the other document left to read.
    std::istringstream call(
        file_text("/proc/" + std::to_string(started.pid) + "/syscall"));
    long number = -1;
    call >> number;
    if (number != SYS_write || state_of(started.pid).state != 'S') continue;
    const std::vector<pid_t> helpers = children_of(started.pid);
    asleep = helpers.size() == 1 && state_of(helpers[0]).state == 'S';
  }
  EXPECT_TRUE(asleep) << "the helper never slept while its ring was full";
  std::string printed;
  const int status = finish_run(&started, &printed);
  EXPECT_EQ(status, 0);
  const std::string document =
      "[\n  \"" + std::string(1 << 20, 'x') + "\"\n]\n";
  EXPECT_TRUE(report_is(
      printed, only_in("Emitra Runtime", {entry("a.json", document),
                                          entry("b.json", document)})));
}

// Whether the memory of the process `pid` holds `text` anywhere.
bool memory_holds(pid_t pid, const std::string& text) {
  const std::string process = "/proc/" + std::to_string(pid);
  std::ifstream maps(process + "/maps");
  fd_ptr memory(open((process + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!memory) return false;
  std::string line;
  std::vector<char> bytes(1 << 20);
  while (std::getline(maps, line)) {
    unsigned long long start, end;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, permissions) !=
            3 ||
        permissions[0] != 'r')
      continue;
    // Each piece read overlaps the one before by the text's length.
    for (unsigned long long at = start; at < end;) {
      const size_t wanted = static_cast<size_t>(
          std::min<unsigned long long>(bytes.size(), end - at));
      const ssize_t got =
          pread(memory.get(), bytes.data(), wanted, static_cast<off_t>(at));
      if (got <= 0) break;
      if (std::string_view(bytes.data(), static_cast<size_t>(got)).find(text) !=
          std::string_view::npos)
        return true;
      if (at + static_cast<unsigned long long>(got) >= end) break;
      at += static_cast<unsigned long long>(got) > text.size()
                ? static_cast<unsigned long long>(got) - text.size()
                : static_cast<unsigned long long>(got);
    }
  }
  return false;
}

// A helper left on a held write may share the report's memory, and outlives
// it: by the time the report ends, no key of a document that it read, before
// or after it left that helper, is anywhere in that memory. Where a filter
// refuses a process that shares memory, a helper is forked, and one forked
// after documents were read starts without the report's pages that held
// them, nor the memory of the helpers left before it, into which each of
// those puts what it reads once its writer lets go: the second helper here
// is left too, holds no key either, and maps its own memory alone.
TEST_F(HeldWrites, AHelperLeftKeepsNoKeyOfTheReportsDocuments) {
  if (!ORVANE_OWN_LIMITS)
    GTEST_SKIP() << "under a sanitizer, valgrind or an emulator, the "
                    "processes and what they hold are theirs, not the "
                    "program's";
  move_to_tmpfs();
  const std::string before_key = "key-read-before-the-helper-was-left";
  const std::string after_key = "key-read-after-the-helper-was-left";
  write("etc/orvane/emitra/stage.json",
        R"({"SRTP": {"SRTPKey": ")" + before_key + R"("}})");
  // Not one document, so that it is read and never printed.
  write("run/intaka/sources.json",
        R"({"Sources": [{"SRTP": {"SRTPKey": ")" + after_key + R"("}}]} ]})");
  struct memory_case {
    const char* name;
    bool (*filter)();
  };
  const memory_case cases[] = {
      {"shared where it can be", nullptr},
      {"forked where a filter refuses it",
       [] { return refuse_shared_memory(EPERM); }},
  };
  const std::vector<std::string> held = {"run/emitra/held.json",
                                         "run/intaka/held.json"};
  for (const memory_case& row : cases) {
    SCOPED_TRACE(row.name);
    std::string problem = hold({"held.json"});
    if (problem.empty()) problem = hold({"held.json"}, "run/intaka");
    if (!problem.empty())
      GTEST_SKIP() << "a write cannot be held up: " << problem;
    std::chrono::milliseconds took;
    const run_result result =
        timed_report(std::chrono::milliseconds(2000), &took, row.filter);
    if (result.status == filter_not_set)
      GTEST_SKIP() << "a seccomp filter cannot be set here";
    EXPECT_EQ(result.err,
              held_line(2, "1 in Emitra Runtime, 1 in Intaka Runtime"));
    EXPECT_EQ(result.status, 0);
    for (const std::string& key : {before_key, after_key})
      EXPECT_EQ(result.out.find(key), std::string::npos) << key;
    // Each file's helper, and whichever holds the other's descriptor too.
    std::set<pid_t> left;
    for (const std::string& file : held)
      for (const pid_t pid : processes_with(path(file))) left.insert(pid);
    EXPECT_EQ(left.size(), 2u);
    for (const pid_t pid : left)
      for (const std::string& key : {before_key, after_key})
        EXPECT_FALSE(memory_holds(pid, key)) << key << " in " << pid;
    if (row.filter && left.size() == 2u) {
      const auto first = shared_mappings_of(*left.begin());
      const auto second = shared_mappings_of(*left.rbegin());
      EXPECT_FALSE(first.empty());
      EXPECT_FALSE(second.empty());
      for (const std::string& mapping : first)
        EXPECT_EQ(second.count(mapping), 0u) << "both map " << mapping;
    }
    held_.clear();  // the writes end, and the helpers that wait on them
    for (const std::string& file : held)
      for (int look = 0; look < 200 && !processes_with(path(file)).empty();
           ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The sockets bound to the held name of the file or folder that `status`
// describes, with or without a suffix, by inode.
std::set<ino_t> sockets_holding_the_name_of(const struct stat& status) {
  const abstract_name name = held_name(status);
  const std::string held = "@" + std::string(name.bytes + 1, name.length - 1);
  std::set<ino_t> sockets;
  std::ifstream list("/proc/net/unix");
  std::string line;
  std::getline(list, line);  // the heading
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, bound;
    unsigned long inode = 0;
    if (fields >> number >> references >> protocol >> flags >> type >> state >>
            inode >> bound &&
        (bound == held || bound.starts_with(held + "/")))
      sockets.insert(static_cast<ino_t>(inode));
  }
  return sockets;
}

// A wait that the report named and that ended, as a listing held up for a
// while, is named no longer once the helper goes on to the next, even one
// held for good: the folder's name would otherwise stand for as long as
// the write beside it is held, and every later run would pass over the
// whole folder. Whether the listing ends once the name is handed to the
// helper, or while the report is still handing it over, later runs list
// the folder, show the held document's name, and print the rest.
TEST_F(HeldWrites, AWaitNamedAndOverLeavesNoNameBehind) {
  move_to_tmpfs();
  write("run/emitra/still.json", R"({"State": "still"})");
  struct stat folder;
  ASSERT_EQ(stat(path("run/emitra").c_str(), &folder), 0);
  std::vector<std::string> expected = {
      entry("still.json", "{\n  \"State\": \"still\"\n}\n")};
  struct release_case {
    const char* name;
    bool once_handed;  // or once bound, before the report lets it go
  };
  const release_case cases[] = {{"once handed over", true},
                                {"once bound", false}};
  for (const release_case& row : cases) {
    SCOPED_TRACE(row.name);
    // A write of its own, which the helper reads ahead of the report.
    const std::string document =
        std::string("held-") + (row.once_handed ? "handed" : "bound") + ".json";
    const std::string problem = hold({document});
    if (!problem.empty())
      GTEST_SKIP() << "a write cannot be held up: " << problem;
    expected.push_back(entry(document));
    auto listing = std::make_unique<StalledListing>();
    const std::string listing_problem = listing->start(path("run/emitra"));
    if (!listing_problem.empty())
      GTEST_SKIP() << "a listing cannot be held up: " << listing_problem;
    started_run started = start_run(report_command(root_, {}));
    ASSERT_GT(started.pid, 0);
    // Handed over: the name is bound, and the report holds it no more.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(30 * slowdown());
    bool named = false;
    while (!named && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::set<ino_t> sockets = sockets_holding_the_name_of(folder);
      if (sockets.empty()) continue;
      named = true;
      if (!row.once_handed) break;
      for (const open_descriptor& held : descriptors_of(started.pid))
        named = named && !(S_ISSOCK(held.status.st_mode) &&
                           sockets.count(held.status.st_ino));
    }
    EXPECT_TRUE(named) << "the listing's wait was never named";
    listing.reset();
    std::string printed;
    const int status = finish_run(&started, &printed);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sockets_holding_the_name_of(folder), std::set<ino_t>{});
    std::chrono::milliseconds took;
    const run_result later = timed_report(std::chrono::milliseconds(0), &took);
    EXPECT_TRUE(report_is(later.out, only_in("Emitra Runtime", expected)))
        << later.out;
    const int shown = static_cast<int>(expected.size()) - 1;
    EXPECT_EQ(later.err, held_line(shown, std::to_string(shown) +
                                              " in Emitra Runtime"));
    EXPECT_EQ(later.status, 0);
  }
}

// A service cannot make the report pass over another service's document by
// taking the name that a helper waiting on it would hold: a name bound by
// another user than the report's stands for no helper, and the document is
// read as any other. Where names cannot be looked up, any name bound stands
// for a helper, as the manual says, and this cannot hold.
TEST_F(DeviceTree, ANameTakenByAnotherUserStandsForNoHelper) {
  require("files of a second user", second_user_problem());
  if (IsSkipped() || HasFatalFailure()) return;
  if (!socket_diagnostics_readable())
    GTEST_SKIP() << "the kernel's socket diagnostics cannot be read here";
  write("run/emitra/state.json", R"({"SRTP": {"SRTPKey": "k"}})");
  struct stat status;
  ASSERT_EQ(stat(path("run/emitra/state.json").c_str(), &status), 0);
  // The service's own socket, made as its own user.
  ASSERT_GT(squat_on(held_name(status), false), 0) << "the name could not be taken";
  const run_result result = report();
  EXPECT_TRUE(report_is(
      result.out,
      only_in("Emitra Runtime",
              {entry("state.json",
                     "{\n  \"SRTP\": {\n    \"SRTPKey\": \"****\"\n  }\n}\n")})));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// A service that replaces its document by a rename never tears it: each
// read prints one version whole, however often the file is replaced.
TEST_F(DeviceTree, ADocumentReplacedByRenamePrintsWhole) {
  const std::string a = R"({"State": "a"})", b = R"({"State": "bb"})";
  const int names = 50;
  auto name = [](int index) {
    return "run/emitra/state-" + std::to_string(index) + ".json";
  };
  for (int index = 0; index < names; ++index) write(name(index), a);
  mkdirs("scratch");
  const std::string scratch = path("scratch/next.json");
  int round = 0;
  run_result result;
  std::vector<std::string> documents = state_documents_while(
      [&] {
        const std::string& text = ++round % 2 ? b : a;
        int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) < 0) _exit(1);
        close(fd);
        if (rename(scratch.c_str(), path(name(round % names)).c_str()) != 0)
          _exit(1);
      },
      names, &result);
  for (const std::string& document : documents)
    EXPECT_TRUE(document == "{\n  \"State\": \"a\"\n}\n" ||
                document == "{\n  \"State\": \"bb\"\n}\n")
        << document;
  EXPECT_EQ(result.status, 0);
}

// Running out of its own file descriptors or memory, or reading without
// /proc, is the program's failure, not the files': the report goes on, then
// says what it could not read, and fails.
TEST_F(DeviceTree, ItsOwnFailuresFailTheReport) {
  if (!ORVANE_OWN_LIMITS)
    GTEST_SKIP() << "under a sanitizer, valgrind or an emulator, the limits "
                    "would be theirs, not the program's";
  write("etc/orvane/conf.json", "{}");
  write("etc/orvane/tempra/tempra.json", R"({"Domain": 0})");
  // About 30 MB of tiny values, which Jansson holds in about 16 times that.
  std::string tiny = "[0";
  for (int index = 1; index < 15 * 1000 * 1000; ++index) tiny += ",0";
  tiny += "]";
  write("run/emitra/tiny-values.json", tiny);
  write("run/emitra/state.json", R"({"State": "running"})");

  struct limit_case {
    const char* name;
    std::vector<std::string> command;  // what runs the program
    std::vector<expected_section> sections;
    const char* error;
  };
  // /proc hidden by a tmpfs in the namespace, as in a bare chroot.
  const std::vector<std::string> no_proc = {
      "sh", "-c", "mount -t tmpfs orvane-no-proc /proc && exec \"$@\"", "sh"};
  // Every entry with its label alone.
  const std::vector<expected_section> labels_only = only_in(
      {{"Tempra", {entry("tempra.json")}},
       {"Emitra Runtime", {entry("tiny-values.json"), entry("state.json")}}});
  const limit_case cases[] = {
      {"too few file descriptors",
       {"prlimit", "--nofile=4", "--"},
       only_in({}),
       "orvane-report: 1 entry was not read: Too many open files\n"
       "orvane-report: 5 folders were not listed: Too many open files\n"},
      {"too little memory",
       {"prlimit", "--as=500000000", "--"},
       only_in({{"Orvane", {entry("conf.json", "{}\n")}},
                {"Tempra", {entry("tempra.json", "{\n  \"Domain\": 0\n}\n")}},
                {"Emitra Runtime",
                 {entry("tiny-values.json"),
                  entry("state.json", "{\n  \"State\": \"running\"\n}\n")}}}),
       "orvane-report: 1 entry was not read: Cannot allocate memory\n"},
      {"no /proc", no_proc, labels_only,
       "orvane-report: 4 entries were not read: /proc is not mounted\n"},
  };
  for (const limit_case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> command = {WITH_DEVICE_TREE, root_, "--"};
    command.insert(command.end(), row.command.begin(), row.command.end());
    command.push_back(ORVANE_REPORT);
    run_result result = run(command);
    EXPECT_TRUE(report_is(result.out, row.sections));
    EXPECT_EQ(result.err, row.error);
    ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
  }
}

// The commands that run the report on the tree `root` with `setup`, a shell
// command, run first inside its namespace, as root.
std::vector<std::string> report_after(const std::string& root,
                                      const std::string& setup,
                                      bool real_owners = false) {
  std::vector<std::string> command = {WITH_DEVICE_TREE};
  if (real_owners) command.push_back("--real-owners");
  command.insert(command.end(),
                 {root, "--", "sh", "-c", setup + " && exec \"$@\"", "sh"});
  for (const std::string& word : split_words(ORVANE_WRAPPER))
    command.push_back(word);
  command.push_back(ORVANE_REPORT);
  return command;
}

// A change time ahead of the clock, as one is once the clock service has
// stepped the clock back, shows that a write now would stamp an earlier
// one: the document is read at once, not after the clock catches up. The
// times are set on an ext4 image with debugfs.
TEST_F(DeviceTree, AChangeTimeAheadOfTheClockIsReadAtOnce) {
  require("files with times of a test's choosing", second_user_problem());
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string image = path("ahead.img");
  const std::string source = path("source.json");
  write("source.json", R"({"State": "ahead"})");
  mkdirs("run/emitra");
  for (int ahead : {3, 30}) {
    SCOPED_TRACE(std::to_string(ahead) + " s ahead");
    const long when = static_cast<long>(std::time(nullptr)) + ahead;
    const std::string make =
        "rm -f " + image + " && truncate -s 16M " + image + " && mkfs.ext4 -q " +
        image + " && debugfs -w -R 'write " + source + " doc.json' " + image +
        " && debugfs -w -R 'sif doc.json ctime @" + std::to_string(when) +
        "' " + image + " && debugfs -w -R 'sif doc.json ctime_extra 0' " + image;
    ASSERT_EQ(run({"sh", "-c", make + " >/dev/null 2>&1"}).status, 0);
    const auto start = std::chrono::steady_clock::now();
    const run_result result = run(report_after(
        root_, "mount -o loop,ro " + image + " /run/emitra", true));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(report_is(
        result.out,
        only_in("Emitra Runtime",
                {entry("doc.json", "{\n  \"State\": \"ahead\"\n}\n"),
                 entry("lost+found")})));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_LT(took, std::chrono::milliseconds(1000 * slowdown()));
  }
}

// A link to a file on a file system where no write can be waited for,
// ramfs or /proc, is the entry's own fault, as a link to a FIFO is: its name
// alone, and the status 0. Only the section's own folder on such a file
// system is the program's limit (below).
TEST_F(DeviceTree, LinksToFileSystemsThatShowNoWritesShowTheirNamesOnly) {
  write("run/emitra/state.json", R"({"State": "running"})");
  symbolic_link("/run/elsewhere/on-ramfs.json", "run/emitra/to-ramfs.json");
  symbolic_link("/proc/version", "run/emitra/to-proc.json");
  symbolic_link("/proc/self/status", "run/emitra/to-own-status.json");
  const run_result result = run(report_after(
      root_,
      "mkdir /run/elsewhere && mount -t ramfs orvane-ramfs /run/elsewhere && "
      "echo '{}' > /run/elsewhere/on-ramfs.json"));
  EXPECT_TRUE(report_is(
      result.out,
      only_in("Emitra Runtime",
              {entry("state.json", "{\n  \"State\": \"running\"\n}\n"),
               entry("to-ramfs.json"), entry("to-proc.json"),
               entry("to-own-status.json")})));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// On a file system where no write in progress can be waited for, such as
// ramfs, no document can be shown to be one version: each shows its label
// only, and the report fails, saying why.
TEST_F(DeviceTree, WhereNoWriteCanBeWaitedForTheReportFails) {
  write("run/emitra/state.json", R"({"State": "running"})");
  run_result result = run(report_after(
      root_,
      "mkdir /run/intaka && mount -t ramfs orvane-ramfs /run/intaka && "
      "echo '{}' > /run/intaka/on-ramfs.json"));
  EXPECT_TRUE(report_is(
      result.out,
      only_in({{"Emitra Runtime",
                {entry("state.json", "{\n  \"State\": \"running\"\n}\n")}},
               {"Intaka Runtime", {entry("on-ramfs.json")}}})));
  EXPECT_EQ(result.err,
            "orvane-report: 1 entry was not read: its file system cannot "
            "show a write in progress\n");
  ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 1);
}

}  // namespace
