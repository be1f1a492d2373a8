// orvane-report: prints the configuration and runtime documents of the
// clock, sender and receiver services as one plain-text report, with their
// SRTP keys masked.
#include <cstdio>
#include <cstring>

#include "report/arena.h"
#include "report/report.h"
#include "report/sections.h"

namespace {

void report_file(const report_section& section) {
  report_header(section.title);
  report_label(section.label);
  if (json_t* document = load_document(section.source))
    report_document(document, section.rules, section.count);
  release_document_arena();
}

}  // namespace

int main() {
  use_document_arena();
  for (int32_t index = 0; index < report_section_count; ++index) {
    const report_section& section = report_sections[index];
    if (section.label)
      report_file(section);
    else
      report_directory(section.title, section.source, section.rules,
                       section.count);
  }
  // A report that did not reach its reader must not look like success.
  if (int error = finish_report()) {
    std::fprintf(stderr, "orvane-report: cannot write the report: %s\n",
                 std::strerror(error));
    return 1;
  }
  return 0;
}
