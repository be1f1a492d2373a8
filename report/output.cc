#include "report/output.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "report/characters.h"

namespace {

// The error number of the first write to standard output that failed. Later
// calls may change errno, so it is kept as it was then.
int first_write_error = 0;

// Keeps errno as the error of a failed write to standard output, unless an
// earlier write failed.
void write_failed() {
  if (!first_write_error) first_write_error = errno ? errno : EIO;
}

// Takes the result of fwrite to standard output: fewer than `expected`
// items is a failure.
void check_written(size_t written, size_t expected) {
  if (written < expected) write_failed();
}

// Text on its way to standard output. Jansson hands over a document a few
// bytes at a time; gathering them here spares a stdio call for each piece.
struct staged_text {
  char bytes[staging_size];
  size_t size = 0;
};

staged_text staged;

// Writes `text` to standard output, with DEL, the C1 controls, the format
// characters and the line and paragraph separators as JSON escapes: Jansson
// escapes only the C0 controls, and these drive a terminal, hide or reorder
// text, or break lines. The text outside strings is ASCII without DEL, so
// every such character is inside a string, where an escape stands for the
// same character. `text` holds whole characters: Jansson hands over a
// string's text so, and what is staged is whole pieces.
void write_out(const char* text, size_t size) {
  if (is_ascii_without_del(text, size)) {
    check_written(std::fwrite(text, 1, size, stdout), size);
    return;
  }
  const char* const end = text + size;
  const char* shown = text;  // the start of what is not yet written
  for (const char* at = text; at < end;) {
    const auto lead = static_cast<unsigned char>(*at);
    if (lead < 0x7f) {
      ++at;
      continue;
    }
    gunichar code_point = lead;
    size_t length = 1;
    if (lead > 0x7f) {
      code_point = g_utf8_get_char_validated(at, end - at);
      if (code_point >= static_cast<gunichar>(-2)) {  // not UTF-8: as it is
        ++at;
        continue;
      }
      length = static_cast<size_t>(g_utf8_next_char(at) - at);
    }
    if (is_control_or_format(code_point)) {
      check_written(std::fwrite(shown, 1, at - shown, stdout), at - shown);
      char escape[json_escape_size];
      const size_t escape_length = json_escape(code_point, escape);
      check_written(std::fwrite(escape, 1, escape_length, stdout),
                    escape_length);
      shown = at + length;
    }
    at += length;
  }
  check_written(std::fwrite(shown, 1, end - shown, stdout), end - shown);
}

}  // namespace

void check_printed(int result) {
  if (result < 0) write_failed();
}

void flush_staged() {
  write_out(staged.bytes, staged.size);
  staged.size = 0;
}

void drop_staged() { staged.size = 0; }

int stage_text(const char* text, size_t size, void*) {
  if (size > sizeof staged.bytes - staged.size) {
    flush_staged();
    if (size > sizeof staged.bytes) {
      write_out(text, size);
      return 0;
    }
  }
  std::memcpy(staged.bytes + staged.size, text, size);
  staged.size += size;
  return 0;
}

int stage_within(const char* text, size_t size, void* data) {
  if (size > sizeof staged.bytes - staged.size) {
    *static_cast<bool*>(data) = true;
    return -1;
  }
  std::memcpy(staged.bytes + staged.size, text, size);
  staged.size += size;
  return 0;
}

size_t staged_size() { return staged.size; }

void flush_printed() {
  errno = 0;
  if (std::fflush(stdout) != 0) write_failed();
}

int finish_report() {
  errno = 0;
  if (std::fflush(stdout) != 0) write_failed();
  int error = first_write_error;
  first_write_error = 0;
  return error;
}
