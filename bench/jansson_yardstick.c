/* The least that any report built on Jansson must cost, as a yardstick for
 * orvane-report: each file named is read whole, parsed with json_loadb and
 * serialised with json_dump_callback, indented by two blanks, into one
 * buffer, which goes to standard output after each document. No masking,
 * no headers or labels, no checks of what a file is.
 *
 * Usage: jansson_yardstick FILE... */
#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct buffer {
  char* bytes;
  size_t size;
  size_t capacity;
};

/* Makes room for `more` bytes after what `buffer` holds. Returns 0, or -1
 * when memory is exhausted. */
static int reserve(struct buffer* buffer, size_t more) {
  if (buffer->capacity - buffer->size >= more) return 0;
  size_t capacity = buffer->capacity ? buffer->capacity : 64 * 1024;
  while (capacity - buffer->size < more) capacity *= 2;
  char* grown = realloc(buffer->bytes, capacity);
  if (!grown) return -1;
  buffer->bytes = grown;
  buffer->capacity = capacity;
  return 0;
}

/* Jansson's output callback: appends to the buffer. */
static int append(const char* text, size_t size, void* data) {
  struct buffer* buffer = data;
  if (reserve(buffer, size) != 0) return -1;
  memcpy(buffer->bytes + buffer->size, text, size);
  buffer->size += size;
  return 0;
}

/* Reads the file at `path` whole into `buffer`, in place of what it held.
 * Returns 0, or -1 when the file cannot be read. */
static int read_whole(const char* path, struct buffer* buffer) {
  FILE* in = fopen(path, "rb");
  if (!in) return -1;
  buffer->size = 0;
  size_t got;
  do {
    if (reserve(buffer, 64 * 1024) != 0) break;
    got = fread(buffer->bytes + buffer->size, 1,
                buffer->capacity - buffer->size, in);
    buffer->size += got;
  } while (got > 0);
  int failed = ferror(in);
  fclose(in);
  return failed ? -1 : 0;
}

int main(int argc, char** argv) {
  struct buffer input = {NULL, 0, 0};
  struct buffer text = {NULL, 0, 0};
  int status = 0;
  for (int index = 1; index < argc; ++index) {
    if (read_whole(argv[index], &input) != 0) continue;
    json_t* document =
        json_loadb(input.bytes, input.size, JSON_DECODE_ANY, NULL);
    if (!document) continue;
    text.size = 0;
    if (json_dump_callback(document, append, &text, JSON_INDENT(2)) == 0 &&
        append("\n", 1, &text) == 0 &&
        fwrite(text.bytes, 1, text.size, stdout) != text.size)
      status = 1;
    json_decref(document);
  }
  free(input.bytes);
  free(text.bytes);
  if (fflush(stdout) != 0) status = 1;
  return status;
}
