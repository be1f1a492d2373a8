#include "report/label.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "report/characters.h"
#include "report/report_lines.h"

namespace {

// How a character of a name is shown.
enum class shown { as_is, short_escape, byte_escape, unicode_escape };

shown how_shown(uint32_t code_point) {
  switch (code_point) {
    case '\n':
    case '\t':
    case '\r':
    case '\\':
    case '"':
      return shown::short_escape;
    default:
      break;
  }
  if (code_point < 0x20 || code_point == 0x7f) return shown::byte_escape;
  return is_unseen(code_point) ? shown::unicode_escape : shown::as_is;
}

// Whether `code_point` is a dash to a reader: '-', Unicode's dash
// punctuation, or the minus sign.
bool is_dash(gunichar code_point) {
  return code_point == '-' || code_point == 0x2212 ||
         g_unichar_type(code_point) == G_UNICODE_DASH_PUNCTUATION;
}

// Whether `name` starts as a line of the report's own would: as many dashes
// of any kind as a section header's rule has, or the message of a folder not
// listed. Such a label, alone on its line after an empty one, could pass for
// the real line.
bool looks_like_report_line(const char* name) {
  if (std::strncmp(name, folder_message, sizeof folder_message - 1) == 0)
    return true;
  const auto* text = reinterpret_cast<const unsigned char*>(name);
  for (size_t dashes = 0; dashes < sizeof header_rule - 1; ++dashes) {
    uint32_t code_point;
    size_t length = utf8_sequence(text, &code_point);
    if (length == 0 || !is_dash(code_point)) return false;
    text += length;
  }
  return true;
}

char short_escape(uint32_t code_point) {
  switch (code_point) {
    case '\n':
      return 'n';
    case '\t':
      return 't';
    case '\r':
      return 'r';
    default:  // '\\' and '"' stand for themselves
      return static_cast<char>(code_point);
  }
}

}  // namespace

bool name_is_plain(const char* name) {
  if (looks_like_report_line(name)) return false;
  const auto* text = reinterpret_cast<const unsigned char*>(name);
  while (*text) {
    // Most names are ASCII letters, digits and punctuation.
    if (*text >= 0x20 && *text < 0x7f && *text != '"' && *text != '\\') {
      ++text;
      continue;
    }
    uint32_t code_point;
    size_t length = utf8_sequence(text, &code_point);
    if (length == 0 || how_shown(code_point) != shown::as_is) return false;
    text += length;
  }
  return true;
}

gchar* entry_label(const char* name) {
  if (name_is_plain(name)) return g_strdup(name);
  GString* label = g_string_new("\"");
  const auto* text = reinterpret_cast<const unsigned char*>(name);
  while (*text) {
    uint32_t code_point;
    size_t length = utf8_sequence(text, &code_point);
    if (length == 0) {
      g_string_append_printf(label, "\\x%02x", *text);
      ++text;
      continue;
    }
    switch (how_shown(code_point)) {
      case shown::as_is:
        g_string_append_len(label, reinterpret_cast<const char*>(text),
                            static_cast<gssize>(length));
        break;
      case shown::short_escape:
        g_string_append_c(label, '\\');
        g_string_append_c(label, short_escape(code_point));
        break;
      case shown::byte_escape:
        g_string_append_printf(label, "\\x%02x", code_point);
        break;
      case shown::unicode_escape:
        g_string_append_printf(
            label, code_point <= 0xffff ? "\\u%04x" : "\\U%08x", code_point);
        break;
    }
    text += length;
  }
  g_string_append_c(label, '"');
  return g_string_free(label, FALSE);
}
