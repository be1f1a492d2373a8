// The built-in rule sets and the table of the report's sections.
#ifndef ORVANE_REPORT_SECTIONS_H_
#define ORVANE_REPORT_SECTIONS_H_

#include <cstdint>

#include "masking/masking.h"

// The sender's SRTP key: "SRTP/SRTPKey".
extern const mask_rule sender_mask_rules[];
extern const int32_t sender_mask_rule_count;

// The receiver's SRTP keys, one per source: "Sources/*/SRTP/SRTPKey".
extern const mask_rule receiver_mask_rules[];
extern const int32_t receiver_mask_rule_count;

// One section of the report. A section with a `label` shows the one file at
// `source` under that label; any other lists the directory `source`.
// `rules` is null, with `count` 0, where nothing is masked.
struct report_section {
  const char* title;
  const char* source;
  const char* label;
  const mask_rule* rules;
  int32_t count;
};

// The sections in the order they are printed.
extern const report_section report_sections[];
extern const int32_t report_section_count;

#endif  // ORVANE_REPORT_SECTIONS_H_
