#include "report/label.h"

#include <cstddef>
#include <cstdint>

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence at `text`, with its code point in
// `code_point`, or 0 when the byte there starts none: a stray continuation,
// an overlong form, a surrogate, or a code point beyond U+10FFFF. The NUL
// that ends the text is never a continuation, so no read passes it.
size_t utf8_sequence(const unsigned char* text, uint32_t* code_point) {
  const unsigned char lead = text[0];
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t length;
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text[1] < low || text[1] > high) return 0;
  uint32_t value = lead & (0x7f >> length);
  for (size_t at = 1; at < length; ++at) {
    if (!is_continuation(text[at])) return 0;
    value = (value << 6) | (text[at] & 0x3f);
  }
  *code_point = value;
  return length;
}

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
  // C1 controls; the line and paragraph separators; the bidirectional
  // embeddings, overrides and isolates, which reorder what follows them.
  if ((code_point >= 0x80 && code_point <= 0x9f) || code_point == 0x2028 ||
      code_point == 0x2029 || (code_point >= 0x202a && code_point <= 0x202e) ||
      (code_point >= 0x2066 && code_point <= 0x2069))
    return shown::unicode_escape;
  return shown::as_is;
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
        g_string_append_printf(label, "\\u%04x", code_point);
        break;
    }
    text += length;
  }
  g_string_append_c(label, '"');
  return g_string_free(label, FALSE);
}
