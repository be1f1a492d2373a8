// What the tests and fuzz targets of both folders share, and the product
// does not use: handles for text from json_dumps and for stdio streams, and
// the capture of what is written to a standard stream.
#ifndef ORVANE_UTIL_TESTING_H_
#define ORVANE_UTIL_TESTING_H_

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <jansson.h>

#include "util/handles.h"

// Jansson allocates serialised text with the allocator it was given, so it
// is released with that allocator's free, not always with free().
struct json_text_deleter {
  void operator()(char* text) const {
    json_free_t release = nullptr;
    json_get_alloc_funcs(nullptr, &release);
    release(text);
  }
};
struct fclose_deleter {
  void operator()(FILE* stream) const { (void)std::fclose(stream); }
};

// Text made by json_dumps.
using json_text_ptr = std::unique_ptr<char, json_text_deleter>;
using file_ptr = std::unique_ptr<FILE, fclose_deleter>;

// All that `stream` holds, read from its start.
inline std::string contents_of(FILE* stream) {
  std::string text;
  std::rewind(stream);
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, stream))
    text.append(buffer, n);
  return text;
}

// What `body` writes to the descriptor `fd` (standard output or error), by
// way of its stdio stream or directly.
inline std::string output_of(int fd, const std::function<void()>& body) {
  FILE* stream = fd == STDERR_FILENO ? stderr : stdout;
  std::fflush(stream);
  file_ptr sink(std::tmpfile());
  int saved = dup(fd);
  dup2(fileno(sink.get()), fd);
  body();
  std::fflush(stream);
  dup2(saved, fd);
  close(saved);
  return contents_of(sink.get());
}

#endif  // ORVANE_UTIL_TESTING_H_
