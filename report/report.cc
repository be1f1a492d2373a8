#include "report/report.h"

#include <fcntl.h>

#include <cstdio>

#include "report/arena.h"
#include "report/failures.h"
#include "report/label.h"
#include "report/output.h"
#include "report/read.h"
#include "report/report_lines.h"
#include "util/handles.h"

void report_header(const char* title) {
  check_printed(std::printf("\n%s %s %s\n", header_rule, title, header_rule));
}

void report_label(const char* name) {
  if (name_is_plain(name)) {
    check_printed(std::printf("\n%s\n", name));
    return;
  }
  gtext_ptr label(entry_label(name));
  check_printed(std::printf("\n%s\n", label.get()));
}

void report_document(json_t* document, const mask_rule* rules, int32_t count) {
  json_ptr owned(document);
  if (apply_mask_rules(owned.get(), rules, count) > 0)
    count_own_failure(failure_kind::member_left_out, ENOMEM);
  // Once Jansson's serialiser starts on a document of valid UTF-8, as every
  // loaded one is, it cannot fail part way, so the text can go out as it is
  // made: the document prints whole or not at all.
  if (dump_from_reserve(owned.get(), stage_text, nullptr, JSON_INDENT(2)) !=
      0) {
    drop_staged();  // what a refusal leaves staged never goes out
    return;
  }
  stage_text("\n", 1, nullptr);
  flush_staged();
}

namespace {

// Prints the document of the entry that next_entry_name named, as
// report_entry does, and goes on to the next; what kept it out is counted
// against `section`.
void print_next(const mask_rule* rules, int32_t count, const char* section) {
  load_failure failure;
  if (json_t* document = read_next_entry(&failure))
    report_document(document, rules, count);
  else
    count_load_failure(failure, section);
  release_document_arena();
}

}  // namespace

void report_entry(int directory, const char* name, const mask_rule* rules,
                  int32_t count, const char* section) {
  int shortage;
  (void)begin_source(directory, name, false, &shortage);
  if (next_entry_name()) print_next(rules, count, section);
}

void report_directory(const char* title, const char* directory,
                      const mask_rule* rules, int32_t count) {
  report_header(title);
  int shortage;
  if (!begin_source(AT_FDCWD, directory, true, &shortage)) {
    if (shortage) count_own_failure(failure_kind::not_listed, shortage);
    check_printed(std::printf("%s %s\n", folder_message, directory));
    return;
  }
  while (const char* name = next_entry_name()) {
    report_label(name);
    print_next(rules, count, title);
  }
}
