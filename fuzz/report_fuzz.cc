// Fuzz target: any bytes, in a file that the report reads and prints as it
// does an entry of a section: report_entry with the document arena, once
// with each built-in rule set and once with none. What is printed must be
// exactly what json_dumps with JSON_INDENT(2) gives, and a line feed, for
// the same bytes loaded and masked the same way with malloc's memory, with
// DEL, the C1 controls, the format characters and the line and paragraph
// separators written as JSON escapes; or nothing where that gives no text.
// The masking itself is checked on its own as well.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "masking/masking.h"
#include "report/arena.h"
#include "report/failures.h"
#include "report/output.h"
#include "report/report.h"
#include "report/sections.h"
#include "util/testing.h"

namespace {

// Whether the "SRTP" object of `holder`, if it has one, holds "SRTPKey" as
// "****". Read without the walker, so that it checks the walker.
bool srtp_key_masked(const json_t* holder) {
  const json_t* srtp = json_object_get(holder, "SRTP");
  if (!json_is_object(srtp)) return true;
  const json_t* key = json_object_get(srtp, "SRTPKey");
  return json_is_string(key) &&
         std::strcmp(json_string_value(key), "****") == 0;
}

bool sender_masked(const json_t* document) {
  return !json_is_object(document) || srtp_key_masked(document);
}

bool receiver_masked(const json_t* document) {
  const json_t* sources = json_object_get(document, "Sources");
  if (json_is_array(sources)) {
    for (size_t index = 0; index < json_array_size(sources); ++index) {
      const json_t* source = json_array_get(sources, index);
      if (json_is_object(source) && !srtp_key_masked(source)) return false;
    }
  } else if (json_is_object(sources)) {
    const char* name;
    json_t* source;
    json_object_foreach(const_cast<json_t*>(sources), name, source) {
      if (json_is_object(source) && !srtp_key_masked(source)) return false;
    }
  }
  return true;
}

bool anything_masked(const json_t*) { return true; }

struct rule_set_check {
  const mask_rule* rules;
  const int32_t& count;
  bool (*masked)(const json_t*);
};

const int32_t no_rules = 0;
const rule_set_check rule_sets[] = {
    {sender_mask_rules, sender_mask_rule_count, sender_masked},
    {receiver_mask_rules, receiver_mask_rule_count, receiver_masked},
    {nullptr, no_rules, anything_masked},
};

// Standard output while the report prints: everything written to it.
std::string printed;

ssize_t keep_printed(void*, const char* data, size_t size) {
  printed.append(data, size);
  return static_cast<ssize_t>(size);
}

// `text` with every character that the report escapes in a document
// written as \uXXXX, or a surrogate pair.
std::string escaped(const std::string& text) {
  std::string result;
  for (const char* at = text.c_str(); *at; at = g_utf8_next_char(at)) {
    const gunichar code_point = g_utf8_get_char(at);
    const GUnicodeType type = g_unichar_type(code_point);
    if (code_point < 0x7f ||
        (type != G_UNICODE_CONTROL && type != G_UNICODE_FORMAT &&
         type != G_UNICODE_LINE_SEPARATOR &&
         type != G_UNICODE_PARAGRAPH_SEPARATOR)) {
      result.append(at, g_utf8_next_char(at) - at);
      continue;
    }
    gunichar2* units = g_ucs4_to_utf16(&code_point, 1, nullptr, nullptr,
                                       nullptr);
    for (gunichar2* unit = units; *unit; ++unit) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", *unit);
      result += escape;
    }
    g_free(units);
  }
  return result;
}

// What the report must print for `data`, with the rules: the document
// loaded, masked and serialised with Jansson's own calls and malloc's
// memory. Aborts where the masking misses a key.
std::string expected_text(const uint8_t* data, size_t size,
                          const rule_set_check& set) {
  json_set_alloc_funcs(std::malloc, std::free);
  json_ptr document(json_loadb(reinterpret_cast<const char*>(data), size,
                               JSON_DECODE_ANY, nullptr));
  if (!document) return "";
  apply_mask_rules(document.get(), set.rules, set.count);
  if (!set.masked(document.get())) std::abort();
  json_text_ptr text(json_dumps(document.get(), JSON_INDENT(2)));
  return text ? escaped(text.get()) + "\n" : "";
}

// A scratch directory that holds the input, removed at exit.
std::string scratch;

void remove_scratch() {
  (void)unlink((scratch + "/input.json").c_str());
  (void)rmdir(scratch.c_str());
}

// What the report prints for the entry `name` of the directory open at
// `directory`, as it prints an entry of a section.
std::string report_text(int directory, const char* name,
                        const rule_set_check& set) {
  printed.clear();
  FILE* sink =
      fopencookie(nullptr, "w", {nullptr, keep_printed, nullptr, nullptr});
  if (!sink) std::abort();
  FILE* saved = stdout;
  stdout = sink;
  use_document_arena();
  report_entry(directory, name, set.rules, set.count, "fuzz");
  // The program's own resources never run short here.
  if (finish_report() != 0 || report_own_failures(sink) != 0) std::abort();
  stdout = saved;
  std::fclose(sink);
  return printed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int directory = -1;
  if (directory < 0) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") +
                          "/orvane-report-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    scratch = pattern;
    std::atexit(remove_scratch);
    directory = open(scratch.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) std::abort();
  }
  // Written in place, as a service may write its file.
  int file = openat(directory, "input.json",
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0 ||
      (size && write(file, data, size) != static_cast<ssize_t>(size)))
    std::abort();
  close(file);
  for (const rule_set_check& set : rule_sets) {
    const std::string expected = expected_text(data, size, set);
    if (report_text(directory, "input.json", set) != expected) std::abort();
  }
  json_set_alloc_funcs(std::malloc, std::free);
  return 0;
}
