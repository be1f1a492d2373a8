// The report's standard output: text staged and written in large pieces,
// with the characters that must not reach a reader raw escaped, and the
// first failed write kept for the exit status.
#ifndef ORVANE_REPORT_OUTPUT_H_
#define ORVANE_REPORT_OUTPUT_H_

#include <cstddef>

// How much document text stage_text stages before it writes it out. Text
// handed over in a longer run goes straight out.
inline constexpr size_t staging_size = size_t{64} * 1024;

// Takes the result of printf to standard output: a negative one is a failed
// write, kept for finish_report.
void check_printed(int result);

// Jansson's output callback, for a document's text: stages the `size` bytes
// at `text`, which are whole characters, as Jansson hands them over, and
// writes out what is staged when it is full. The characters that
// is_control_or_format() names, which Jansson leaves raw but for the C0
// controls, go out as JSON escapes. Returns 0: a failed write is kept for
// finish_report, and the report goes on.
int stage_text(const char* text, size_t size, void* data);

// Jansson's output callback, as stage_text, but for text that must stay
// staged whole: where the `size` bytes at `text` do not fit in what the
// staging has left, stages none of them, sets the bool at `data` and
// returns -1, which stops Jansson.
int stage_within(const char* text, size_t size, void* data);

// The bytes staged and not yet written out.
size_t staged_size();

// Writes out what stage_text staged.
void flush_staged();

// Drops what stage_text staged, unwritten.
void drop_staged();

// Writes out what standard output buffers so far, so that it reaches the
// reader even if the program is killed. A failed write is kept for
// finish_report.
void flush_printed();

// Writes out what standard output still buffers. Returns 0 when every write
// of the report succeeded, or else the error number of the first that
// failed; a report written after this one starts with no error.
int finish_report();

#endif  // ORVANE_REPORT_OUTPUT_H_
