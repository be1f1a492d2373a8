// Owning handles for the C libraries' resources. Each handle is wrapped on
// the line that acquires it, so it is released on every path; .release() is
// used only where ownership passes to the library.
#ifndef ORVANE_MASKING_HANDLES_H_
#define ORVANE_MASKING_HANDLES_H_

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>

#include <glib.h>
#include <jansson.h>

struct json_decref_deleter {
  void operator()(json_t* value) const { json_decref(value); }
};
struct g_dir_close_deleter {
  void operator()(GDir* dir) const { g_dir_close(dir); }
};
struct g_free_deleter {
  void operator()(gchar* text) const { g_free(text); }
};
struct g_error_free_deleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct g_strfreev_deleter {
  void operator()(gchar** vector) const { g_strfreev(vector); }
};
// Closing a stream that was only read loses nothing, and the program only
// reads through these; a writer that must know of a failed close closes its
// stream itself.
struct fclose_deleter {
  void operator()(FILE* stream) const { (void)std::fclose(stream); }
};
// Jansson allocates serialised text with the allocator it was given, so it
// is released with that allocator's free, not always with free().
struct json_text_deleter {
  void operator()(char* text) const {
    json_free_t release = nullptr;
    json_get_alloc_funcs(nullptr, &release);
    release(text);
  }
};

// A file descriptor as a handle's pointer: -1 is none.
struct file_descriptor {
  int fd = -1;
  file_descriptor(std::nullptr_t = nullptr) {}
  file_descriptor(int value) : fd(value) {}
  explicit operator bool() const { return fd >= 0; }
  operator int() const { return fd; }
  friend bool operator==(file_descriptor, file_descriptor) = default;
};
// Closing a descriptor that was only read or looked at loses nothing.
struct close_deleter {
  using pointer = file_descriptor;
  void operator()(file_descriptor held) const { (void)close(held.fd); }
};

// A held reference to a Jansson value.
using json_ptr = std::unique_ptr<json_t, json_decref_deleter>;
using dir_ptr = std::unique_ptr<GDir, g_dir_close_deleter>;
using gstring_ptr = std::unique_ptr<gchar, g_free_deleter>;
using gstrv_ptr = std::unique_ptr<gchar*, g_strfreev_deleter>;
using error_ptr = std::unique_ptr<GError, g_error_free_deleter>;
using file_ptr = std::unique_ptr<FILE, fclose_deleter>;
// An open file descriptor.
using fd_ptr = std::unique_ptr<int, close_deleter>;
// Text made by json_dumps.
using json_text_ptr = std::unique_ptr<char, json_text_deleter>;

#endif  // ORVANE_MASKING_HANDLES_H_
