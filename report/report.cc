#include "report/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// Serialised text, kept from one document to the next so that its buffer is
// grown only a few times in a run.
struct text_buffer {
  std::unique_ptr<char, free_deleter> data;
  size_t size = 0;
  size_t capacity = 0;
};

text_buffer document_text;

// Jansson's output callback: appends to the text, keeping room for the line
// feed that ends it. Returns -1, which ends the serialisation, when memory
// runs out.
int append_text(const char* chunk, size_t size, void* data) {
  auto& text = *static_cast<text_buffer*>(data);
  if (text.capacity - text.size <= size) {
    size_t wanted = text.size + size + 1;
    size_t capacity = text.capacity ? text.capacity : 4096;
    while (capacity < wanted) capacity *= 2;
    char* grown = static_cast<char*>(std::realloc(text.data.get(), capacity));
    if (!grown) return -1;
    text.data.release();
    text.data.reset(grown);
    text.capacity = capacity;
  }
  std::memcpy(text.data.get() + text.size, chunk, size);
  text.size += size;
  return 0;
}

// The error number of the first write to standard output that failed. Later
// calls may change errno, so it is kept as it was then.
int first_write_error = 0;

// Takes the result of a write to standard output: a negative count, or one
// short of `expected`, is a failure.
void check_write(long written, long expected) {
  if (written >= 0 && written >= expected) return;
  if (!first_write_error) first_write_error = errno ? errno : EIO;
}

}  // namespace

void report_header(const char* title) {
  check_write(std::printf("\n----- %s -----\n", title), 0);
}

void report_label(const char* name) {
  check_write(std::printf("\n%s\n", name), 0);
}

int finish_report() {
  errno = 0;
  if (std::fflush(stdout) != 0) check_write(-1, 0);
  return first_write_error;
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
  text_buffer& text = document_text;
  text.size = 0;
  // The whole text is made before any of it is printed, so that a document
  // that cannot be serialised in full shows its label alone.
  bypass_document_arena(true);
  int dumped =
      json_dump_callback(owned.get(), append_text, &text, JSON_INDENT(2));
  bypass_document_arena(false);
  if (dumped != 0) return;
  text.data.get()[text.size] = '\n';
  check_write(std::fwrite(text.data.get(), 1, text.size + 1, stdout),
              text.size + 1);
}

void report_directory(const char* title, const char* directory,
                      const mask_rule* rules, int32_t count) {
  report_header(title);
  dir_ptr dir(g_dir_open(directory, 0, nullptr));
  if (!dir) {
    check_write(std::printf("Unable to open folder %s\n", directory), 0);
    return;
  }
  while (const gchar* name = g_dir_read_name(dir.get())) {
    report_label(name);
    gstring_ptr path(g_strdup_printf("%s/%s", directory, name));
    if (json_t* document = load_document(path.get()))
      report_document(document, rules, count);
    release_document_arena();
  }
}
