// orvane-report: prints the configuration and runtime documents of the
// clock, sender and receiver services as one plain-text report, with their
// SRTP keys masked.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "report/report.h"

namespace {

const mask_rule sender_mask_rules[] = {
    {"SRTP/SRTPKey", "****"},
};

const mask_rule receiver_mask_rules[] = {
    {"Sources/*/SRTP/SRTPKey", "****"},
};

constexpr int32_t sender_rule_count = std::size(sender_mask_rules);
constexpr int32_t receiver_rule_count = std::size(receiver_mask_rules);

// One section of the report. A section with a `label` shows the one file at
// `source` under that label; any other lists the directory `source`.
struct report_section {
  const char* title;
  const char* source;
  const char* label;
  const mask_rule* rules;
  int32_t count;
};

// The runtime directories hold copies of the services' documents, keys and
// all, so they are masked with the same rules as the configuration.
const report_section report_sections[] = {
    {"Orvane", "/etc/orvane/conf.json", "conf.json", nullptr, 0},
    {"Tempra", "/etc/orvane/tempra", nullptr, nullptr, 0},
    {"Emitra", "/etc/orvane/emitra", nullptr, sender_mask_rules,
     sender_rule_count},
    {"Intaka", "/etc/orvane/intaka", nullptr, receiver_mask_rules,
     receiver_rule_count},
    {"Emitra Runtime", "/run/emitra", nullptr, sender_mask_rules,
     sender_rule_count},
    {"Intaka Runtime", "/run/intaka", nullptr, receiver_mask_rules,
     receiver_rule_count},
};

void report_file(const report_section& section) {
  report_header(section.title);
  std::printf("\n%s\n", section.label);
  if (json_t* document = load_document(section.source))
    report_document(document, section.rules, section.count);
}

}  // namespace

int main() {
  for (const report_section& section : report_sections) {
    if (section.label)
      report_file(section);
    else
      report_directory(section.title, section.source, section.rules,
                       section.count);
  }
  // A report that did not reach its reader must not look like success.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const char* reason = errno ? std::strerror(errno) : "write error";
    std::fprintf(stderr, "orvane-report: cannot write the report: %s\n",
                 reason);
    return 1;
  }
  return 0;
}
