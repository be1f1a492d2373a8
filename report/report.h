// Printing of the report's sections and documents on standard output.
#ifndef ORVANE_REPORT_REPORT_H_
#define ORVANE_REPORT_REPORT_H_

#include <cstdint>
#include <cstdio>

#include <jansson.h>

#include "masking/masking.h"

// How much text of documents one section may print, as Jansson serialises
// them: what its read limit gives, twice over, as indenting adds to it. A
// document whose text would take its section past it shows its label only,
// and counts as past its section's limits.
constexpr size_t section_print_limit = size_t{128} * 1024 * 1024;

// Prints the section header line for `title`, after writing out what the
// sections before printed, and starts the section's print limit.
void report_header(const char* title);

// Prints the label line of the entry or file `name`, as entry_label shows
// it.
void report_label(const char* name);

// Masks `document` with the rule set, prints it as JSON indented by two
// blanks and a line feed, then drops it. Takes over the caller's reference;
// `document` must not be null. Text of up to staging_size is staged whole
// before it goes out; a longer one is measured first and then written as
// it is made, and cannot fail part way: a document prints whole, or, when
// it yields no text (a top-level scalar, or nesting deeper than
// reserve_depth_limit) or would pass its section's print limit, not at all.
// That holds for a document whose strings and keys are valid UTF-8, as
// those of every loaded document are; one built with other text is refused
// where the serialiser meets it. A member that masking had to leave out
// counts as an own failure. Borrows `rules`.
void report_document(json_t* document, const mask_rule* rules, int32_t count);

// Prints the document of the entry `name` of `directory`, as load_entry
// loads it, masked with the rule set, when it loads, and nothing otherwise;
// then releases the document arena. What its service did to keep it out is
// counted against the section titled `section`. Borrows every argument.
// REQUIRES: no Jansson value from the arena is alive.
void report_entry(int directory, const char* name, const mask_rule* rules,
                  int32_t count, const char* section);

// Prints the section for `directory`: the header with `title`, then for each
// entry, in the order the file system lists them, a label with its name and,
// when the entry loads, the document masked with the rule set. A directory
// that cannot be listed prints "Unable to open folder <directory>" after the
// header. Entries are read as the reading plan says, if it names
// `directory` next (read.h). Borrows every argument.
// REQUIRES: no Jansson value from the arena is alive.
void report_directory(const char* title, const char* directory,
                      const mask_rule* rules, int32_t count);

#endif  // ORVANE_REPORT_REPORT_H_
