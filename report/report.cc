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

namespace {

// The section printed now, and what it may still print.
const char* printing_section = "";
size_t print_left = section_print_limit;

// Jansson's output callback that only counts the bytes of `text`.
int count_text(const char*, size_t size, void* data) {
  *static_cast<size_t*>(data) += size;
  return 0;
}

}  // namespace

void report_header(const char* title) {
  // What the sections before printed reaches the reader now, so that a kill
  // (by the out-of-memory killer, say) loses none of it.
  flush_printed();
  printing_section = title;
  print_left = section_print_limit;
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
  // loaded one is, it cannot fail part way, so a text too long to stage can
  // go out as it is made, once it is measured: the document prints whole or
  // not at all.
  constexpr size_t flags = JSON_INDENT(2);
  bool too_long = false;
  size_t size = 0;
  if (dump_from_reserve(owned.get(), stage_within, &too_long, flags) == 0) {
    size = staged_size();
  } else {
    drop_staged();  // what a refusal leaves staged never goes out
    if (!too_long ||
        dump_from_reserve(owned.get(), count_text, &size, flags) != 0)
      return;
  }
  if (size >= print_left) {
    drop_staged();
    count_load_failure({false, failure_kind::not_read, 0, left_out::past_limits},
                       printing_section);
    return;
  }
  print_left -= size + 1;
  if (too_long && dump_from_reserve(owned.get(), stage_text, nullptr, flags) != 0)
    return;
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
  count_load_failure(listing_failure(), title);
}
