// Owning handles for the resources of the C libraries and of the system,
// for the product in both folders. Each handle is wrapped on the line that
// acquires it, so it is released on every path; .release() is used only
// where ownership passes on.
#ifndef ORVANE_UTIL_HANDLES_H_
#define ORVANE_UTIL_HANDLES_H_

#include <unistd.h>

#include <cstddef>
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

// A file descriptor, as the pointer that a handle holds: -1 is none.
struct file_descriptor {
  int fd = -1;
  // constexpr, so that static arrays of handles need no code at start-up.
  constexpr file_descriptor(std::nullptr_t = nullptr) {}
  constexpr file_descriptor(int value) : fd(value) {}
  constexpr explicit operator bool() const { return fd >= 0; }
  constexpr operator int() const { return fd; }
  friend bool operator==(file_descriptor, file_descriptor) = default;
};
// The program only reads and looks through its descriptors, so closing one
// loses nothing.
struct close_deleter {
  using pointer = file_descriptor;
  void operator()(file_descriptor held) const { (void)close(held.fd); }
};

// A held reference to a Jansson value.
using json_ptr = std::unique_ptr<json_t, json_decref_deleter>;
// A directory listing of GLib's.
using gdir_ptr = std::unique_ptr<GDir, g_dir_close_deleter>;
// A text that GLib allocated.
using gtext_ptr = std::unique_ptr<gchar, g_free_deleter>;
// A null-terminated array of texts that GLib allocated.
using gstrv_ptr = std::unique_ptr<gchar*, g_strfreev_deleter>;
using gerror_ptr = std::unique_ptr<GError, g_error_free_deleter>;
// An open file descriptor.
using fd_ptr = std::unique_ptr<int, close_deleter>;

#endif  // ORVANE_UTIL_HANDLES_H_
