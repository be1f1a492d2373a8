#include "report/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "masking/handles.h"
#include "report/arena.h"

namespace {

// Opens `path` for reading without waiting for a writer, as a FIFO would
// make open() do. Returns a new stream, or null.
FILE* open_stream(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "r");
  if (!stream) close(fd);
  return stream;
}

// Jansson's input callback: the next bytes of the stream, or 0 at its end or
// on an error. Jansson's lexer then takes them from its own buffer, which is
// far cheaper than the fgetc per byte that json_loadf makes.
size_t read_stream(void* buffer, size_t size, void* stream) {
  return std::fread(buffer, 1, size, static_cast<FILE*>(stream));
}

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
// bytes at a time; gathering them here is far cheaper than a stdio call for
// each.
struct staged_text {
  char bytes[64 * 1024];
  size_t size = 0;
};

staged_text staged;

void flush_staged() {
  check_written(std::fwrite(staged.bytes, 1, staged.size, stdout), staged.size);
  staged.size = 0;
}

// Jansson's output callback. A failed write is kept for the exit status; the
// report goes on regardless.
int print_text(const char* text, size_t size, void*) {
  if (size > sizeof staged.bytes - staged.size) {
    flush_staged();
    if (size > sizeof staged.bytes) {
      check_written(std::fwrite(text, 1, size, stdout), size);
      return 0;
    }
  }
  std::memcpy(staged.bytes + staged.size, text, size);
  staged.size += size;
  return 0;
}

}  // namespace

void report_header(const char* title) {
  check_printed(std::printf("\n----- %s -----\n", title));
}

void report_label(const char* name) {
  check_printed(std::printf("\n%s\n", name));
}

int finish_report() {
  errno = 0;
  if (std::fflush(stdout) != 0) write_failed();
  int error = first_write_error;
  first_write_error = 0;
  return error;
}

json_t* load_document(const char* path) {
  file_ptr stream(open_stream(path));
  if (!stream) return nullptr;
  // Anything but a regular file could block or never end: a FIFO with no
  // writer, /dev/zero, a socket.
  struct stat status;
  if (fstat(fileno(stream.get()), &status) != 0 || !S_ISREG(status.st_mode))
    return nullptr;
  return json_load_callback(read_stream, stream.get(), JSON_DECODE_ANY,
                            nullptr);
}

void report_document(json_t* document, const mask_rule* rules, int32_t count) {
  json_ptr owned(document);
  apply_mask_rules(owned.get(), rules, count);
  // Once Jansson's serialiser starts, it cannot fail part way, so the text
  // can go out as it is made: a document either prints whole or not at all.
  if (dump_from_reserve(owned.get(), print_text, nullptr, JSON_INDENT(2)) !=
      0) {
    staged.size = 0;  // nothing is ever passed on before a refusal
    return;
  }
  print_text("\n", 1, nullptr);
  flush_staged();
}

void report_entry(const char* path, const mask_rule* rules, int32_t count) {
  if (json_t* document = load_document(path))
    report_document(document, rules, count);
  release_document_arena();
}

void report_directory(const char* title, const char* directory,
                      const mask_rule* rules, int32_t count) {
  report_header(title);
  dir_ptr dir(g_dir_open(directory, 0, nullptr));
  if (!dir) {
    check_printed(std::printf("Unable to open folder %s\n", directory));
    return;
  }
  while (const gchar* name = g_dir_read_name(dir.get())) {
    report_label(name);
    gstring_ptr path(g_strdup_printf("%s/%s", directory, name));
    report_entry(path.get(), rules, count);
  }
}
