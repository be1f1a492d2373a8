// orvane-report: prints the configuration and runtime documents of the
// clock, sender and receiver services as one plain-text report, with their
// SRTP keys masked.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "report/arena.h"
#include "report/failures.h"
#include "report/helper.h"
#include "report/output.h"
#include "report/report.h"
#include "report/sections.h"

namespace {

void report_file(const report_section& section) {
  report_header(section.title);
  report_label(section.label);
  report_entry(AT_FDCWD, section.source, section.rules, section.count);
}

}  // namespace

int main() {
  use_document_arena();
  // Reports are mostly collected into files and pipes: write them in large
  // pieces. A terminal keeps its line buffering. (glibc takes no size
  // without a buffer.) Should the buffer be refused, stdio's own serves.
  static char output_buffer[64 * 1024];
  if (!isatty(STDOUT_FILENO))
    (void)std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  // What is printed before the report waits for a writer is not lost if it
  // is killed meanwhile.
  before_blocking = flush_printed;
  for (int32_t index = 0; index < report_section_count; ++index) {
    const report_section& section = report_sections[index];
    if (section.label)
      report_file(section);
    else
      report_directory(section.title, section.source, section.rules,
                       section.count);
  }
  // A report that did not reach its reader, or that left out what the
  // program could not read for want of its own resources, must not look
  // like success. The exit status tells, should standard error fail too.
  int status = 0;
  if (int error = finish_report()) {
    (void)std::fprintf(stderr, "orvane-report: cannot write the report: %s\n",
                       std::strerror(error));
    status = 1;
  }
  if (report_own_failures(stderr) > 0) status = 1;
  return status;
}
