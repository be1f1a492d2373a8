#include "report/characters.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

}  // namespace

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

namespace {

// Whether characters of `type` are controls, format characters, or line or
// paragraph separators.
bool is_control_or_format_type(GUnicodeType type) {
  return type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT ||
         type == G_UNICODE_LINE_SEPARATOR ||
         type == G_UNICODE_PARAGRAPH_SEPARATOR;
}

// The characters that Unicode lets a renderer show as nothing (its
// Default_Ignorable_Code_Point property) though they are neither controls
// nor format characters: the combining grapheme joiner, the variation
// selectors, the Hangul fillers, the Khmer inherent vowels and the
// Mongolian free variation selectors; and the blank braille pattern, which
// shows as a space.
struct code_point_range {
  uint32_t first, last;
};
constexpr code_point_range blank_ranges[] = {
    {0x034f, 0x034f}, {0x115f, 0x1160}, {0x17b4, 0x17b5},
    {0x180b, 0x180f}, {0x2800, 0x2800}, {0x3164, 0x3164},
    {0xfe00, 0xfe0f}, {0xffa0, 0xffa0}, {0xe0000, 0xe0fff},
};

bool is_blank(uint32_t code_point) {
  for (const code_point_range& range : blank_ranges)
    if (code_point >= range.first && code_point <= range.last) return true;
  return false;
}

}  // namespace

bool is_control_or_format(uint32_t code_point) {
  if (code_point < 0x7f) return code_point < 0x20;
  return is_control_or_format_type(g_unichar_type(code_point));
}

bool is_unseen(uint32_t code_point) {
  if (code_point < 0x7f) return code_point < 0x20;
  const GUnicodeType type = g_unichar_type(code_point);
  return is_control_or_format_type(type) || type == G_UNICODE_UNASSIGNED ||
         type == G_UNICODE_PRIVATE_USE || type == G_UNICODE_SURROGATE ||
         type == G_UNICODE_SPACE_SEPARATOR || is_blank(code_point);
}

bool is_ascii_without_del(const char* text, size_t size) {
  // Eight bytes at a time: a byte at or above 0x80 has its top bit set, and
  // so does DEL once one is added to it. A carry out of a byte of 0xff can
  // only flag a word that is flagged already.
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t tops = 0x8080808080808080;
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    std::memcpy(&word, text + at, sizeof word);
    if ((word | (word + ones)) & tops) return false;
  }
  for (; at < size; ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x7f) return false;
  }
  return true;
}

size_t json_escape(uint32_t code_point, char escape[json_escape_size]) {
  int length;
  if (code_point <= 0xffff) {
    length = std::snprintf(escape, json_escape_size, "\\u%04X", code_point);
  } else {
    const uint32_t offset = code_point - 0x10000;
    length = std::snprintf(escape, json_escape_size, "\\u%04X\\u%04X",
                           0xd800 + (offset >> 10), 0xdc00 + (offset & 0x3ff));
  }
  return static_cast<size_t>(length);
}
