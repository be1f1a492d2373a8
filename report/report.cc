#include "report/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "masking/handles.h"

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

}  // namespace

void report_header(const char* title) {
  std::printf("\n----- %s -----\n", title);
}

json_t* load_document(const char* path) {
  file_ptr stream(open_stream(path));
  if (!stream) return nullptr;
  // Anything but a regular file could block or never end: a FIFO with no
  // writer, /dev/zero, a socket.
  struct stat status;
  if (fstat(fileno(stream.get()), &status) != 0 || !S_ISREG(status.st_mode))
    return nullptr;
  return json_loadf(stream.get(), JSON_DECODE_ANY, nullptr);
}

void report_document(json_t* document, const mask_rule* rules, int32_t count) {
  json_ptr owned(document);
  apply_mask_rules(owned.get(), rules, count);
  json_text_ptr text(json_dumps(owned.get(), JSON_INDENT(2)));
  if (!text) return;
  std::fputs(text.get(), stdout);
  std::putchar('\n');
}

void report_directory(const char* title, const char* directory,
                      const mask_rule* rules, int32_t count) {
  report_header(title);
  dir_ptr dir(g_dir_open(directory, 0, nullptr));
  if (!dir) {
    std::printf("Unable to open folder %s\n", directory);
    return;
  }
  while (const gchar* name = g_dir_read_name(dir.get())) {
    std::printf("\n%s\n", name);
    gstring_ptr path(g_strdup_printf("%s/%s", directory, name));
    if (json_t* document = load_document(path.get()))
      report_document(document, rules, count);
  }
}
