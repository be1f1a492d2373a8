#include "report/sections.h"

#include <iterator>

const mask_rule sender_mask_rules[] = {
    {"SRTP/SRTPKey", "****"},
};
const int32_t sender_mask_rule_count = std::size(sender_mask_rules);

const mask_rule receiver_mask_rules[] = {
    {"Sources/*/SRTP/SRTPKey", "****"},
};
const int32_t receiver_mask_rule_count = std::size(receiver_mask_rules);

// The runtime directories hold copies of the services' documents, keys and
// all, so they are masked with the same rules as the configuration.
// bench/harness.py reads this table for the files that the benchmark lays
// out: each row starts with its title, source and label as literals.
const report_section report_sections[] = {
    {"Orvane", "/etc/orvane/conf.json", "conf.json", nullptr, 0},
    {"Tempra", "/etc/orvane/tempra", nullptr, nullptr, 0},
    {"Emitra", "/etc/orvane/emitra", nullptr, sender_mask_rules,
     sender_mask_rule_count},
    {"Intaka", "/etc/orvane/intaka", nullptr, receiver_mask_rules,
     receiver_mask_rule_count},
    {"Emitra Runtime", "/run/emitra", nullptr, sender_mask_rules,
     sender_mask_rule_count},
    {"Intaka Runtime", "/run/intaka", nullptr, receiver_mask_rules,
     receiver_mask_rule_count},
};
const int32_t report_section_count = std::size(report_sections);
