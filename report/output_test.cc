// The report's standard output: the escaping of what a reader must not see
// raw, and the first failed write kept for the exit status.
#include "report/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "report/report.h"
#include "util/testing.h"

namespace {

// DEL, a C1 control and the line separator, alone in text of every length
// up to 17 bytes and at every place in it: the scan that passes plain text
// eight bytes at a time must find each, in a word or in the bytes after
// the last whole one, and leave the text around it as it is.
TEST(PrintText, EscapesWhatTheScanFindsAnywhere) {
  struct unseen_case {
    const char* name;
    std::string raw, escaped;
  };
  const unseen_case cases[] = {
      {"DEL", "\x7f", "\\u007F"},
      {"a C1 control", "\xc2\x9b", "\\u009B"},
      {"the line separator", "\xe2\x80\xa8", "\\u2028"},
  };
  for (const unseen_case& row : cases) {
    for (size_t length = row.raw.size(); length <= 17; ++length) {
      for (size_t at = 0; at + row.raw.size() <= length; ++at) {
        SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(at) +
                     " of " + std::to_string(length));
        const std::string before(at, 'a');
        const std::string after(length - at - row.raw.size(), 'z');
        const std::string text = before + row.raw + after;
        EXPECT_EQ(output_of(STDOUT_FILENO,
                            [&] {
                              stage_text(text.data(), text.size(), nullptr);
                              flush_staged();
                            }),
                  before + row.escaped + after);
      }
    }
  }
  const std::string plain(17, 'p');
  EXPECT_EQ(output_of(STDOUT_FILENO,
                      [&] {
                        stage_text(plain.data(), plain.size(), nullptr);
                        flush_staged();
                      }),
            plain);
}

// Standard output replaced by a stream whose writes fail, while `error` is
// set, with that error number, or come up short with `short_write`, or fail
// and leave errno alone with `silent_failure`.
constexpr int short_write = -1;
constexpr int silent_failure = -2;
struct failing_output {
  int error = 0;
  std::string written;
};

ssize_t write_failing(void* cookie, const char* data, size_t size) {
  auto* sink = static_cast<failing_output*>(cookie);
  if (sink->error == silent_failure) return 0;
  if (sink->error == short_write && size > 1) size /= 2;
  if (sink->error > 0) {
    errno = sink->error;
    return 0;  // a cookie's write reports an error so, never by -1
  }
  sink->written.append(data, size);
  return static_cast<ssize_t>(size);
}

// A header, a label and a document, with the writes of each failing as the
// case says: finish_report gives the first error, however later writes fare,
// and the report goes on after a failure.
TEST(FinishReport, GivesTheFirstFailedWrite) {
  struct write_case {
    const char* name;
    int header, label, document;  // how that part's writes fail, or 0
    int expected;                 // short_write: any error number
  };
  const write_case cases[] = {
      {"every write succeeds", 0, 0, 0, 0},
      {"EIO, then ENOSPC", EIO, 0, ENOSPC, EIO},
      {"ENOSPC, then EIO", 0, ENOSPC, EIO, ENOSPC},
      {"a label line alone", 0, EIO, 0, EIO},
      {"a document alone", 0, 0, ENOSPC, ENOSPC},
      {"one EAGAIN that later writes do not repeat", EAGAIN, 0, 0, EAGAIN},
      {"one short write", short_write, 0, 0, short_write},
  };
  const std::string document_text = "{\n  \"Next\": 1\n}\n";
  for (const write_case& row : cases) {
    SCOPED_TRACE(row.name);
    failing_output sink;
    FILE* stream =
        fopencookie(&sink, "w", {nullptr, write_failing, nullptr, nullptr});
    ASSERT_NE(stream, nullptr);
    // Unbuffered, so that each part is written while its error is set.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    json_t* document = json_loads(R"({"Next": 1})", 0, nullptr);
    ASSERT_NE(document, nullptr);
    std::fflush(stdout);
    FILE* saved = stdout;
    stdout = stream;
    sink.error = row.header;
    report_header("Emitra");
    sink.error = row.label;
    report_label("stream.json");
    sink.error = row.document;
    report_document(document, nullptr, 0);
    sink.error = 0;
    int result = finish_report();
    stdout = saved;
    std::fclose(stream);

    if (row.expected == short_write) {
      EXPECT_NE(result, 0);
    } else {
      EXPECT_EQ(result, row.expected) << std::strerror(result);
    }
    if (!row.document) {
      EXPECT_TRUE(sink.written.ends_with(document_text)) << sink.written;
    }
    if (!row.header && !row.label && !row.document) {
      EXPECT_EQ(sink.written,
                "\n----- Emitra -----\n\nstream.json\n" + document_text);
    }
  }
}

// A section's header first writes out what the sections before printed,
// so that a kill while the section is read loses none of it; the header
// itself waits in the buffer like any other line.
TEST(ReportHeader, WritesOutWhatCameBefore) {
  failing_output sink;
  FILE* stream =
      fopencookie(&sink, "w", {nullptr, write_failing, nullptr, nullptr});
  ASSERT_NE(stream, nullptr);
  std::setvbuf(stream, nullptr, _IOFBF, 4096);
  std::fflush(stdout);
  FILE* saved = stdout;
  stdout = stream;
  report_label("before.json");
  const std::string held = sink.written;
  report_header("Emitra");
  const std::string written = sink.written;
  EXPECT_EQ(finish_report(), 0);
  stdout = saved;
  std::fclose(stream);
  EXPECT_EQ(held, "");
  EXPECT_EQ(written, "\nbefore.json\n");
  EXPECT_EQ(sink.written, "\nbefore.json\n\n----- Emitra -----\n");
}

// A failed write that sets no error number, such as a stream's own, is
// still a failure, told as EIO rather than by whatever errno held before.
TEST(FinishReport, AFailureThatSetsNoErrorIsEIO) {
  failing_output sink;
  FILE* stream =
      fopencookie(&sink, "w", {nullptr, write_failing, nullptr, nullptr});
  ASSERT_NE(stream, nullptr);
  std::fflush(stdout);
  FILE* saved = stdout;
  stdout = stream;
  report_label("stream.json");  // held in the buffer until the flush
  sink.error = silent_failure;
  errno = ENOENT;
  int result = finish_report();
  stdout = saved;
  std::fclose(stream);
  EXPECT_EQ(result, EIO) << std::strerror(result);
}

}  // namespace
