#include "report/report.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "masking/handles.h"
#include "report/arena.h"
#include "report/characters.h"
#include "report/entry.h"
#include "report/label.h"

namespace {

// The error number of the first write to standard output that failed. Later
// calls may change errno, so it is kept as it was then.
int first_write_error = 0;

// Keeps errno as the error of a failed write to standard output, unless an
// earlier write failed.
void write_failed() {
  if (!first_write_error) first_write_error = errno ? errno : EIO;
}

// Takes the result of printf to standard output.
void check_printed(int result) {
  if (result < 0) write_failed();
}

// Takes the result of fwrite to standard output: fewer than `expected`
// items is a failure.
void check_written(size_t written, size_t expected) {
  if (written < expected) write_failed();
}

// Text on its way to standard output. Jansson hands over a document a few
// bytes at a time; gathering them here spares a stdio call for each piece.
struct staged_text {
  char bytes[64 * 1024];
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

void flush_staged() {
  write_out(staged.bytes, staged.size);
  staged.size = 0;
}

// Jansson's output callback. A failed write is kept for the exit status; the
// report goes on regardless.
int print_text(const char* text, size_t size, void*) {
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

// The program's own failures, counted for report_own_failures by what
// failed and its error, in the order they were first met.
enum class failure_kind { not_read, not_listed, not_watched, member_left_out };

struct own_failure {
  failure_kind kind;
  int error;
  long count;
};

// Far more than the kinds and errors that can occur together.
own_failure own_failures[16];
int own_failure_rows = 0;

void count_own_failure(failure_kind kind, int error) {
  int row = 0;
  while (row < own_failure_rows &&
         (own_failures[row].kind != kind || own_failures[row].error != error))
    ++row;
  if (row == own_failure_rows) {
    if (row == static_cast<int>(std::size(own_failures))) --row;
    own_failures[row] = {kind, error, 0};
    own_failure_rows = row + 1;
  }
  ++own_failures[row].count;
}

// Counts the failure to load an entry, when `failure` says that it was the
// program's own; the entry's own faults show only in its label alone.
void count_load_failure(const own_error& failure) {
  if (failure.error)
    count_own_failure(failure.not_watched ? failure_kind::not_watched
                                          : failure_kind::not_read,
                      failure.error);
}

// The error number behind GLib's failure to open a directory, as far as it
// matters here.
int error_number(const GError* error) {
  if (!error || error->domain != G_FILE_ERROR) return 0;
  switch (error->code) {
    case G_FILE_ERROR_MFILE:
      return EMFILE;
    case G_FILE_ERROR_NFILE:
      return ENFILE;
    case G_FILE_ERROR_NOMEM:
      return ENOMEM;
    default:
      return 0;
  }
}

}  // namespace

void report_header(const char* title) {
  check_printed(std::printf("\n----- %s -----\n", title));
}

void report_label(const char* name) {
  if (name_is_plain(name)) {
    check_printed(std::printf("\n%s\n", name));
    return;
  }
  gtext_ptr label(entry_label(name));
  check_printed(std::printf("\n%s\n", label.get()));
}

int finish_report() {
  errno = 0;
  if (std::fflush(stdout) != 0) write_failed();
  int error = first_write_error;
  first_write_error = 0;
  return error;
}

int report_own_failures(FILE* stream) {
  for (int row = 0; row < own_failure_rows; ++row) {
    const own_failure& failure = own_failures[row];
    const bool one = failure.count == 1;
    const char* what = "";
    switch (failure.kind) {
      case failure_kind::not_read:
        what = one ? "entry was not read" : "entries were not read";
        break;
      case failure_kind::not_listed:
        what = one ? "folder was not listed" : "folders were not listed";
        break;
      case failure_kind::not_watched:
        what = one ? "entry that was changing could not be watched"
                   : "entries that were changing could not be watched";
        break;
      case failure_kind::member_left_out:
        what = one ? "entry was printed with a masked member left out"
                   : "entries were printed with a masked member left out";
        break;
    }
    (void)std::fprintf(stream, "orvane-report: %ld %s: %s\n", failure.count,
                       what, std::strerror(failure.error));
  }
  const int lines = own_failure_rows;
  own_failure_rows = 0;
  return lines;
}

json_t* load_entry(int directory, const char* name, own_error* failure) {
  *failure = {};
  struct stat status;
  fd_ptr file(open_entry(directory, name, &status));
  if (!file) {
    if (is_own_error(errno)) failure->error = errno;
    return nullptr;
  }
  return read_document(file.get(), status, failure);
}

json_t* load_document(const char* path) {
  own_error failure;
  return load_entry(AT_FDCWD, path, &failure);
}

void report_document(json_t* document, const mask_rule* rules, int32_t count) {
  json_ptr owned(document);
  if (apply_mask_rules(owned.get(), rules, count) > 0)
    count_own_failure(failure_kind::member_left_out, ENOMEM);
  // Once Jansson's serialiser starts on a document of valid UTF-8, as every
  // loaded one is, it cannot fail part way, so the text can go out as it is
  // made: the document prints whole or not at all.
  if (dump_from_reserve(owned.get(), print_text, nullptr, JSON_INDENT(2)) !=
      0) {
    staged.size = 0;  // what a refusal leaves staged never goes out
    return;
  }
  print_text("\n", 1, nullptr);
  flush_staged();
}

void report_entry(int directory, const char* name, const mask_rule* rules,
                  int32_t count) {
  own_error failure;
  if (json_t* document = load_entry(directory, name, &failure))
    report_document(document, rules, count);
  else
    count_load_failure(failure);
  release_document_arena();
}

void report_directory(const char* title, const char* directory,
                      const mask_rule* rules, int32_t count) {
  report_header(title);
  GError* listing_error = nullptr;
  gdir_ptr dir(g_dir_open(directory, 0, &listing_error));
  if (!dir) {
    gerror_ptr error(listing_error);
    if (int own_error = error_number(error.get()))
      count_own_failure(failure_kind::not_listed, own_error);
    check_printed(std::printf("Unable to open folder %s\n", directory));
    return;
  }
  // Entries are looked up in the directory that is listed, by name, so
  // that each is resolved from there on.
  fd_ptr entries(open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC));
  const own_error entries_error = {entries || !is_own_error(errno) ? 0 : errno,
                                   false};
  while (const gchar* name = g_dir_read_name(dir.get())) {
    report_label(name);
    if (entries)
      report_entry(entries.get(), name, rules, count);
    else
      count_load_failure(entries_error);
  }
}
