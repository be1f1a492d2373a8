// Printing sections and documents: the layout, masking before printing,
// and no secret, leak or torn document when any one allocation fails.
#include "report/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/failures.h"
#include "report/output.h"
#include "report/read.h"
#include "report/sections.h"
#include "util/testing.h"

namespace {

// Everything that `body` writes to standard output.
std::string capture_stdout(const std::function<void()>& body) {
  return output_of(STDOUT_FILENO, body);
}

// A scratch directory in $TMPDIR, removed with everything in it at the end
// of a test. A test may change Jansson's allocator: it is restored too,
// however the test ends.
class ScratchDir : public testing::Test {
 protected:
  void SetUp() override {
    // As a run begins, whatever tests ran before in this process: no
    // helper, and no failure counted.
    finish_reading();
    file_ptr counted(std::tmpfile());
    (void)report_own_failures(counted.get());
    GError* error = nullptr;
    gtext_ptr made(g_dir_make_tmp("orvane-report-test-XXXXXX", &error));
    gerror_ptr failure(error);
    ASSERT_TRUE(made) << failure->message;
    root_ = made.get();
  }
  void TearDown() override {
    json_set_alloc_funcs(std::malloc, std::free);
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const {
    file_ptr out(std::fopen(path(name).c_str(), "wb"));
    ASSERT_TRUE(out) << path(name) << ": " << std::strerror(errno);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), out.get()),
              content.size())
        << path(name) << ": " << std::strerror(errno);
    ASSERT_EQ(std::fflush(out.get()), 0)
        << path(name) << ": " << std::strerror(errno);
  }
  std::string root_;
};

TEST(ReportDocument, PrintsIndentedText) {
  struct print_case {
    const char *name, *input, *expected;
  };
  const print_case cases[] = {
      {"empty object", "{}", "{}\n"},
      {"empty array", "[]", "[]\n"},
      {"members in file order, indented by two",
       R"({"b": 1, "a": [true, null, {"c": {}}], "z": 1.5})",
       "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    {\n"
       "      \"c\": {}\n    }\n  ],\n  \"z\": 1.5\n}\n"},
      {"non-ASCII text as UTF-8", R"({"Name": "Bühne – 東京 \u00e9"})",
       "{\n  \"Name\": \"Bühne – 東京 é\"\n}\n"},
      {"escapes kept where JSON needs them", R"({"q": "a\"b\\c\n\u0001"})",
       "{\n  \"q\": \"a\\\"b\\\\c\\n\\u0001\"\n}\n"},
      {"controls, format characters and separators as escapes",
       R"({"s\u200b": "a\u009b2K\u0085b\u007f\u2028\u2029\u202e\u061c\ufeff\u00ad\ud83c\udfa4\udb40\udc41"})",
       "{\n  \"s\\u200B\": \"a\\u009B2K\\u0085b\\u007F\\u2028\\u2029\\u202E"
       "\\u061C\\uFEFF\\u00AD\U0001F3A4\\uDB40\\uDC41\"\n}\n"},
      {"spaces, private use and unassigned as they are",
       R"({"s": "a\u00a0b\u3000\ue000\u0378"})",
       "{\n  \"s\": \"a\u00a0b\u3000\ue000\u0378\"\n}\n"},
      {"top-level scalar prints nothing", "42", ""},
      {"top-level string prints nothing", R"("SRTPKey")", ""},
  };
  for (const print_case& row : cases) {
    SCOPED_TRACE(row.name);
    json_t* document = json_loads(row.input, JSON_DECODE_ANY, nullptr);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(capture_stdout([&] { report_document(document, nullptr, 0); }),
              row.expected);
  }
}

TEST(ReportDocument, MasksBeforePrinting) {
  json_t* document = json_loads(
      R"({"SRTP": {"SRTPKey": "s3cret", "Cipher": "c"}})", 0, nullptr);
  EXPECT_EQ(capture_stdout([&] { report_document(document, sender_mask_rules, sender_mask_rule_count); }),
            "{\n  \"SRTP\": {\n    \"SRTPKey\": \"****\",\n"
            "    \"Cipher\": \"c\"\n  }\n}\n");
}

// The serialiser checks text as it goes, so a string that is not UTF-8
// makes it refuse part way, after text has been made. A loaded document
// never holds one; a built one can. Text within the staging buffer is
// staged whole before it goes out, and a longer one is measured first: a
// refused document prints nothing, and the next document prints whole.
TEST(ReportDocument, ARefusedDocumentLeavesNoTextForTheNext) {
  struct refusal_case {
    const char* name;
    size_t before;  // bytes of text before the refusal
  };
  const refusal_case cases[] = {
      {"a few bytes in", 10},
      {"just within the staging buffer", staging_size - 100},
      {"past the staging buffer", staging_size + 100},
  };
  const std::string next_text = "{\n  \"Next\": 1\n}\n";
  for (const refusal_case& row : cases) {
    SCOPED_TRACE(row.name);
    json_t* refused = json_object();
    json_object_set_new(refused, "Name",
                        json_string(std::string(row.before, 'n').c_str()));
    json_object_set_new(refused, "Broken", json_string_nocheck("\xff"));
    json_t* next = json_loads(R"({"Next": 1})", 0, nullptr);
    ASSERT_NE(next, nullptr);
    std::string output = capture_stdout([&] {
      report_document(refused, nullptr, 0);
      report_document(next, nullptr, 0);
    });
    EXPECT_EQ(output, next_text) << output.substr(0, 80);
  }
}

// The bytes of the text of `document`, as report_document serialises it.
size_t printed_size(const json_t* document) {
  size_t size = 0;
  json_dump_callback(
      document,
      [](const char*, size_t piece, void* data) {
        *static_cast<size_t*>(data) += piece;
        return 0;
      },
      &size, JSON_INDENT(2));
  return size;
}

// An array whose text is `size` bytes, at least 8: one string of a
// mebibyte held many times over, so that it costs little memory, and a
// string that makes up the rest.
json_t* document_printing(size_t size) {
  json_ptr piece(json_string(std::string(size_t{1} << 20, 'p').c_str()));
  json_ptr probe(json_pack("[s]", ""));
  const size_t least = printed_size(probe.get());
  json_array_insert(probe.get(), 0, piece.get());
  const size_t each = printed_size(probe.get()) - least;
  json_t* document = json_array();
  for (size_t pieces = (size - least) / each; pieces > 0; --pieces)
    json_array_append(document, piece.get());
  const std::string rest((size - least) % each, 'r');
  json_array_append_new(document, json_string(rest.c_str()));
  return document;
}

// Runs `body` with standard output thrown away.
void without_output(const std::function<void()>& body) {
  std::fflush(stdout);
  fd_ptr sink(open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(sink);
  fd_ptr saved(dup(STDOUT_FILENO));
  dup2(sink.get(), STDOUT_FILENO);
  body();
  std::fflush(stdout);
  dup2(saved.get(), STDOUT_FILENO);
}

// What report_left_out prints.
std::string left_out_lines() {
  file_ptr sink(std::tmpfile());
  report_left_out(sink.get());
  return contents_of(sink.get());
}

// A section prints documents while their text, each with its line feed,
// stays within its print limit: one that would reach the limit shows its
// label only, and counts as past the section's limits.
TEST(ReportDocument, ASectionPrintsUpToItsLimit) {
  const size_t limit = section_print_limit;
  struct limit_case {
    const char* name;
    std::vector<size_t> sizes;  // of the documents' text, in order
    int refused;                // of them, the last ones
  };
  const limit_case cases[] = {
      {"one byte within the limit", {limit - 1}, 0},
      {"at the limit", {limit}, 1},
      {"room for a line feed and one more document", {limit - 12, 10}, 0},
      {"no room for the next document's line feed", {limit - 11, 10}, 1},
  };
  // The documents are as long as asked: a short one shows it at once.
  for (size_t size : {size_t{8}, size_t{10}, (size_t{3} << 20) + 7}) {
    SCOPED_TRACE(size);
    json_ptr document(document_printing(size));
    ASSERT_EQ(printed_size(document.get()), size);
  }
  for (const limit_case& row : cases) {
    SCOPED_TRACE(row.name);
    without_output([&] {
      report_header("T");
      for (size_t size : row.sizes)
        report_document(document_printing(size), nullptr, 0);
    });
    EXPECT_EQ(left_out_lines(),
              row.refused ? "orvane-report: 1 entry was past its section's "
                            "limits, and shows its name only: 1 in T\n"
                          : "");
    // Nothing of a refused document is left staged for the next section.
    EXPECT_EQ(capture_stdout([] {
                report_header("U");
                report_document(json_object(), nullptr, 0);
              }),
              "\n----- U -----\n{}\n");
  }
}

using ReportDirectory = ScratchDir;

TEST_F(ReportDirectory, Sections) {
  std::string missing = path("missing");
  EXPECT_EQ(capture_stdout([&] {
              report_directory("Emitra", missing.c_str(), sender_mask_rules, sender_mask_rule_count);
            }),
            "\n----- Emitra -----\nUnable to open folder " + missing + "\n");

  write("plain-file", "{}");
  std::string file = path("plain-file");
  EXPECT_EQ(capture_stdout(
                [&] { report_directory("Tempra", file.c_str(), nullptr, 0); }),
            "\n----- Tempra -----\nUnable to open folder " + file + "\n");

  // One that is a FIFO, found in the lookup cache as on any run after the
  // first: it is not opened as a file would be, which waits for a writer.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::string fifo = path("fifo");
  alarm(10);
  EXPECT_EQ(capture_stdout(
                [&] { report_directory("Intaka", fifo.c_str(), nullptr, 0); }),
            "\n----- Intaka -----\nUnable to open folder " + fifo + "\n");
  alarm(0);

  ASSERT_EQ(mkdir(path("empty").c_str(), 0700), 0);
  std::string empty = path("empty");
  EXPECT_EQ(capture_stdout([&] {
              report_directory("Intaka", empty.c_str(), receiver_mask_rules,
                               receiver_mask_rule_count);
            }),
            "\n----- Intaka -----\n");

  ASSERT_EQ(mkdir(path("one").c_str(), 0700), 0);
  write("one/stream.json", R"({"SRTP": {"SRTPKey": "k"}})");
  std::string one = path("one");
  EXPECT_EQ(capture_stdout(
                [&] { report_directory("Emitra", one.c_str(), sender_mask_rules, sender_mask_rule_count); }),
            "\n----- Emitra -----\n\nstream.json\n"
            "{\n  \"SRTP\": {\n    \"SRTPKey\": \"****\"\n  }\n}\n");
}

// Jansson's allocator, made to fail at one chosen allocation.
struct allocation_budget {
  long fail_at = 0;  // 1-based; 0 never fails
  long made = 0;
  long live = 0;
};
allocation_budget budget;

void* failing_malloc(size_t size) {
  if (++budget.made == budget.fail_at) return nullptr;
  void* block = std::malloc(size);
  if (block) ++budget.live;
  return block;
}

void counting_free(void* block) {
  if (!block) return;
  --budget.live;
  std::free(block);
}

// What report_own_failures prints.
std::string own_failures() {
  file_ptr sink(std::tmpfile());
  report_own_failures(sink.get());
  return contents_of(sink.get());
}

// A folder that cannot be listed for want of file descriptors is the
// program's own failure, which fails the report; one that is missing is
// not.
TEST_F(ReportDirectory, AFolderNotListedForWantOfDescriptorsIsAFailure) {
  ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
  write("folder/doc.json", "{}");
  const std::string folder = path("folder");
  const std::string missing = path("missing");
  std::string printed;
  printed = capture_stdout([&] {
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      taken.push_back(fd);
    report_directory("T", folder.c_str(), nullptr, 0);
    for (int fd : taken) close(fd);
    report_directory("U", missing.c_str(), nullptr, 0);
  });
  EXPECT_EQ(printed, "\n----- T -----\nUnable to open folder " + folder +
                         "\n\n----- U -----\nUnable to open folder " +
                         missing + "\n");
  EXPECT_EQ(own_failures(),
            "orvane-report: 1 folder was not listed: Too many open files\n");
}

// The tally keeps a row for each kind and error met, up to its size; what
// comes after takes the last row, and the report still fails.
TEST(OwnFailures, MoreThanTheTallyHoldsStillFail) {
  for (int error = 1; error <= 20; ++error)
    count_own_failure(failure_kind::not_read, error);
  file_ptr sink(std::tmpfile());
  EXPECT_EQ(report_own_failures(sink.get()), 16);
  const std::string lines = contents_of(sink.get());
  EXPECT_TRUE(lines.starts_with("orvane-report: 1 entry was not read: " +
                                std::string(std::strerror(1)) + "\n"))
      << lines;
  EXPECT_TRUE(lines.ends_with("orvane-report: 1 entry was not read: " +
                              std::string(std::strerror(20)) + "\n"))
      << lines;
  EXPECT_EQ(report_own_failures(sink.get()), 0);
}

// Each kind of the program's own failure, for one entry or folder and for
// many: what it hit, and why, in its own words where it has no error
// number, each on a line of its own in the order the kinds were met.
TEST(OwnFailures, EachKindSaysWhatFailedAndWhy) {
  struct kind_case {
    const char* name;
    failure_kind kind;
    int error;
    const char *one, *many;
  };
  const kind_case cases[] = {
      {"not read", failure_kind::not_read, EMFILE,
       "1 entry was not read: Too many open files",
       "2 entries were not read: Too many open files"},
      {"not listed", failure_kind::not_listed, ENOMEM,
       "1 folder was not listed: Cannot allocate memory",
       "2 folders were not listed: Cannot allocate memory"},
      {"a masked member left out", failure_kind::member_left_out, ENOMEM,
       "1 entry was printed with a masked member left out: Cannot allocate "
       "memory",
       "2 entries were printed with a masked member left out: Cannot "
       "allocate memory"},
      {"no /proc", failure_kind::no_proc, 0,
       "1 entry was not read: /proc is not mounted",
       "2 entries were not read: /proc is not mounted"},
      {"another namespace's /proc", failure_kind::foreign_proc, 0,
       "1 entry was not read: /proc does not show this process",
       "2 entries were not read: /proc does not show this process"},
      {"no write to wait for", failure_kind::no_write_wait, 0,
       "1 entry was not read: its file system cannot show a write in "
       "progress",
       "2 entries were not read: their file system cannot show a write in "
       "progress"},
      {"a helper died", failure_kind::helper_died, 0,
       "1 entry was not read: its helper process died",
       "2 entries were not read: their helper processes died"},
      {"a listing's helper died", failure_kind::listing_died, 0,
       "1 folder was not listed whole: its helper process died",
       "2 folders were not listed whole: their helper processes died"},
  };
  for (const kind_case& row : cases) {
    SCOPED_TRACE(row.name);
    count_own_failure(row.kind, row.error);
    EXPECT_EQ(own_failures(), std::string("orvane-report: ") + row.one + "\n");
    count_own_failure(row.kind, row.error);
    count_own_failure(row.kind, row.error);
    EXPECT_EQ(own_failures(), std::string("orvane-report: ") + row.many + "\n");
  }
  std::string expected;
  for (const kind_case& row : cases) {
    count_own_failure(row.kind, row.error);
    expected += std::string("orvane-report: ") + row.one + "\n";
  }
  file_ptr sink(std::tmpfile());
  EXPECT_EQ(report_own_failures(sink.get()),
            static_cast<int>(std::size(cases)));
  EXPECT_EQ(contents_of(sink.get()), expected);
}

// Which errors are the program's own shortage, rather than the entry's
// fault: running out of descriptors, its own or the system's, or memory.
TEST(OwnFailures, ShortagesAreOfDescriptorsOrMemory) {
  for (int error : {EMFILE, ENFILE, ENOMEM}) {
    SCOPED_TRACE(std::strerror(error));
    EXPECT_TRUE(is_shortage(error));
  }
  for (int error : {0, ENOENT, EACCES, EISDIR, ELOOP, ENOSPC, EIO}) {
    SCOPED_TRACE(std::strerror(error));
    EXPECT_FALSE(is_shortage(error));
  }
}

// What services left out, met in any order across sections: one line for
// each kind, in the order the kinds were first met, each section's count in
// the order met, and the words for one or many. A failure that holds the
// program's own as well counts in both tallies.
TEST(LeftOut, OneLineForEachKindWhateverTheOrderMet) {
  const auto met = [](left_out kind, const char* section) {
    count_load_failure({false, failure_kind::not_read, 0, kind}, section);
  };
  met(left_out::held_up, "Tempra");
  met(left_out::kept_changing, "Emitra");
  met(left_out::held_up, "Intaka");
  met(left_out::held_up, "Tempra");
  met(left_out::past_limits, "Intaka");
  met(left_out::listing_held_up, "Emitra Runtime");
  met(left_out::listing_held_up, "Intaka Runtime");
  met(left_out::none, "Tempra");
  count_load_failure({true, failure_kind::not_read, ENOMEM, left_out::held_up},
                     "Emitra");
  file_ptr sink(std::tmpfile());
  EXPECT_EQ(report_left_out(sink.get()), 4);
  EXPECT_EQ(contents_of(sink.get()),
            "orvane-report: writers held up 4 entries, which show their names "
            "only: 2 in Tempra, 1 in Intaka, 1 in Emitra\n"
            "orvane-report: 1 entry kept changing while it was read, and shows "
            "its name only: 1 in Emitra\n"
            "orvane-report: 1 entry was past its section's limits, and shows "
            "its name only: 1 in Intaka\n"
            "orvane-report: writers held up the listing of 2 folders, which "
            "show only the entries listed by then: 1 in Emitra Runtime, 1 in "
            "Intaka Runtime\n");
  EXPECT_EQ(own_failures(),
            "orvane-report: 1 entry was not read: " +
                std::string(std::strerror(ENOMEM)) + "\n");
  EXPECT_EQ(report_left_out(sink.get()), 0);
}

// The lines of one report count what it met alone: the rows that an
// earlier report filled, and that this one does not reach, add nothing,
// however the kinds met interleave.
TEST(LeftOut, EachReportCountsAfresh) {
  const auto met = [](left_out kind, const char* section) {
    count_load_failure({false, failure_kind::not_read, 0, kind}, section);
  };
  met(left_out::held_up, "Tempra");
  met(left_out::held_up, "Emitra");
  met(left_out::kept_changing, "Emitra");
  met(left_out::held_up, "Intaka");
  file_ptr sink(std::tmpfile());
  EXPECT_EQ(report_left_out(sink.get()), 2);
  EXPECT_EQ(contents_of(sink.get()),
            "orvane-report: writers held up 3 entries, which show their names "
            "only: 1 in Tempra, 1 in Emitra, 1 in Intaka\n"
            "orvane-report: 1 entry kept changing while it was read, and shows "
            "its name only: 1 in Emitra\n");

  met(left_out::held_up, "Intaka");
  file_ptr next(std::tmpfile());
  EXPECT_EQ(report_left_out(next.get()), 1);
  EXPECT_EQ(contents_of(next.get()),
            "orvane-report: writers held up 1 entry, which shows its name "
            "only: 1 in Intaka\n");
}

// A whole listing, loading, masking and printing, once for every
// allocation it makes, with that one allocation failing: no secret comes
// out, nothing leaks, the document prints whole or not at all, and the
// failure is never silent. The sender's SRTP object has eight members, so
// that even replacing the key needs Jansson to grow its member table.
TEST_F(ReportDirectory, NoSecretWhenMemoryRunsShort) {
  const char* secret = "planted-secret-Zm9vYmFy";
  struct sweep_case {
    const char* name;
    const mask_rule* rules;
    int32_t count;
    std::string document;
  };
  const sweep_case cases[] = {
      {"sender", sender_mask_rules, sender_mask_rule_count,
       std::string(
           R"({"Name": "Stage left", "SRTP": {"Cipher": "AES_CM_128_HMAC_SHA1_80",
          "MKI": 1, "Lifetime": 2147483648, "KDR": 0, "Window": 64,
          "Roll": false, "SRTPKey": ")") +
           secret + R"(", "Salt": "x"}})"},
      {"receiver", receiver_mask_rules, receiver_mask_rule_count,
       std::string(R"({"Sources": [{"Name": "a", "SRTP": {"SRTPKey": ")") +
           secret + R"("}}, {"Name": "b", "SRTP": {"Cipher": "c"}},
          {"SRTP": {"A": 1, "B": 2, "C": 3, "D": 4, "E": 5, "F": 6, "G": 7,
          "SRTPKey": ")" +
           secret + R"("}}]})"},
      // Text past the staging buffer, then objects that the serialiser
      // needs memory to enter: it must take it from its reserve.
      {"larger than the staging buffer", sender_mask_rules,
       sender_mask_rule_count,
       R"({"Log": ")" + std::string(staging_size + 4096, 'l') +
           R"(", "SRTP": {"Cipher": "c", "SRTPKey": ")" + secret +
           R"("}, "More": [{"A": {}}, {"B": []}]})"},
  };
  for (const sweep_case& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(mkdir(path(row.name).c_str(), 0700), 0);
    write(std::string(row.name) + "/doc.json", row.document);
    std::string directory = path(row.name);
    std::string label = "\n----- T -----\n\ndoc.json\n";

    json_set_alloc_funcs(failing_malloc, counting_free);
    budget = {};
    std::string complete = capture_stdout(
        [&] { report_directory("T", directory.c_str(), row.rules, row.count); });
    const long allocations = budget.made;
    ASSERT_GT(allocations, 0);
    EXPECT_EQ(budget.live, 0);
    EXPECT_EQ(complete.find(secret), std::string::npos);
    EXPECT_NE(complete.find("\"SRTPKey\": \"****\""), std::string::npos);
    EXPECT_EQ(own_failures(), "");

    for (long fail_at = 1; fail_at <= allocations; ++fail_at) {
      SCOPED_TRACE("allocation " + std::to_string(fail_at) + " of " +
                   std::to_string(allocations) + " fails");
      budget = {fail_at, 0, 0};
      std::string output = capture_stdout(
          [&] { report_directory("T", directory.c_str(), row.rules, row.count); });
      EXPECT_EQ(budget.live, 0);
      EXPECT_EQ(output.find(secret), std::string::npos) << output;
      ASSERT_EQ(output.compare(0, label.size(), label), 0) << output;
      // Jansson may drop text from a string it cannot grow, so a document
      // whose load met a failure is not printed at all.
      std::string text = output.substr(label.size());
      const std::string failure = own_failures();
      if (failure ==
          "orvane-report: 1 entry was not read: Cannot allocate memory\n") {
        EXPECT_EQ(text, "");
        continue;
      }
      EXPECT_EQ(failure,
                "orvane-report: 1 entry was printed with a masked member left "
                "out: Cannot allocate memory\n");
      if (text.empty()) continue;
      budget.fail_at = 0;
      json_ptr printed(json_loads(text.c_str(), 0, nullptr));
      EXPECT_TRUE(printed) << output.substr(0, 200);
      EXPECT_EQ(text.back(), '\n');
    }
    json_set_alloc_funcs(std::malloc, std::free);
  }
}

}  // namespace
