// Which characters count as controls or format characters, which cannot be
// seen, and the quick test for plain ASCII, each at the edges of its ranges.
#include "report/characters.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// The first and last sequences of each length, and those just past them.
TEST(CharacterClasses, Utf8SequencesAtTheEdgesOfEachLength) {
  struct sequence_case {
    const char* name;
    const char* text;
    size_t length;  // 0 where no sequence starts
    uint32_t code_point;
  };
  const sequence_case cases[] = {
      {"ASCII", "A", 1, 'A'},
      {"DEL", "\x7f", 1, 0x7f},
      {"a stray continuation", "\x80\x80\x80\x80", 0, 0},
      {"an overlong two bytes", "\xc1\xbf", 0, 0},
      {"the first of two bytes", "\xc2\x80", 2, 0x80},
      {"the last lead of two bytes", "\xdf\x80", 2, 0x7c0},
      {"the last of two bytes", "\xdf\xbf", 2, 0x7ff},
      {"an overlong three bytes", "\xe0\x9f\xbf", 0, 0},
      {"the first of three bytes", "\xe0\xa0\x80", 3, 0x800},
      {"the last before the surrogates", "\xed\x9f\xbf", 3, 0xd7ff},
      {"a surrogate", "\xed\xa0\x80", 0, 0},
      {"the last of three bytes", "\xef\xbf\xbf", 3, 0xffff},
      {"an overlong four bytes", "\xf0\x8f\xbf\xbf", 0, 0},
      {"the first of four bytes", "\xf0\x90\x80\x80", 4, 0x10000},
      {"the last code point", "\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"past the last code point", "\xf4\x90\x80\x80", 0, 0},
      {"a lead past the last", "\xf5\x80\x80\x80", 0, 0},
      {"the highest byte", "\xff\x80\x80\x80", 0, 0},
      {"cut short", "\xe6\x9d", 0, 0},
  };
  for (const sequence_case& row : cases) {
    SCOPED_TRACE(row.name);
    uint32_t code_point = 0;
    EXPECT_EQ(utf8_sequence(reinterpret_cast<const unsigned char*>(row.text),
                            &code_point),
              row.length);
    if (row.length) {
      EXPECT_EQ(code_point, row.code_point);
    }
  }
}

// Escapes as Jansson writes its own: four digits up to U+FFFF, a surrogate
// pair above.
TEST(CharacterClasses, JsonEscapesOnEitherSideOfU10000) {
  struct escape_case {
    uint32_t code_point;
    const char* escape;
  };
  const escape_case cases[] = {
      {0x7f, "\\u007F"},
      {0x2028, "\\u2028"},
      {0xffff, "\\uFFFF"},
      {0x10000, "\\uD800\\uDC00"},
      {0xe0041, "\\uDB40\\uDC41"},
      {0x10ffff, "\\uDBFF\\uDFFF"},
  };
  for (const escape_case& row : cases) {
    SCOPED_TRACE(row.code_point);
    char escape[json_escape_size];
    EXPECT_EQ(json_escape(row.code_point, escape), std::strlen(row.escape));
    EXPECT_STREQ(escape, row.escape);
  }
}

TEST(CharacterClasses, ControlsFormatsAndTheUnseen) {
  struct class_case {
    const char* name;
    uint32_t code_point;
    bool control_or_format, unseen;
  };
  const class_case cases[] = {
      {"NUL", 0x00, true, true},
      {"the last C0 control", 0x1f, true, true},
      {"the space", 0x20, false, false},
      {"a letter", 'A', false, false},
      {"a quote", '"', false, false},
      {"a tilde, the last before DEL", 0x7e, false, false},
      {"DEL", 0x7f, true, true},
      {"the first C1 control", 0x80, true, true},
      {"the last C1 control", 0x9f, true, true},
      {"the no-break space", 0xa0, false, true},
      {"a letter with an accent", 0xe9, false, false},
      {"the soft hyphen", 0xad, true, true},
      {"the zero-width space", 0x200b, true, true},
      {"the line separator", 0x2028, true, true},
      {"the paragraph separator", 0x2029, true, true},
      {"a bidirectional override", 0x202e, true, true},
      {"an ideographic space", 0x3000, false, true},
      {"private use", 0xe000, false, true},
      {"unassigned", 0x0378, false, true},
      {"a tag", 0xe0041, true, true},
      {"a letter above U+FFFF", 0x20000, false, false},
      {"the combining grapheme joiner", 0x034f, false, true},
      {"a combining accent, which shows", 0x0301, false, false},
      {"the Hangul choseong filler", 0x115f, false, true},
      {"the Hangul jungseong filler", 0x1160, false, true},
      {"the first Hangul jongseong, which shows", 0x11a8, false, false},
      {"a Khmer inherent vowel", 0x17b5, false, true},
      {"a Mongolian free variation selector", 0x180b, false, true},
      {"the blank braille pattern", 0x2800, false, true},
      {"the first braille dot, which shows", 0x2801, false, false},
      {"the Hangul filler", 0x3164, false, true},
      {"a variation selector", 0xfe0f, false, true},
      {"the halfwidth Hangul filler", 0xffa0, false, true},
      {"a variation selector above U+FFFF", 0xe0100, false, true},
  };
  for (const class_case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_control_or_format(row.code_point), row.control_or_format);
    EXPECT_EQ(is_unseen(row.code_point), row.unseen);
  }
}

// Text of every length up to 17 bytes, in whole words and the bytes after
// them: ASCII without DEL passes, and one DEL or byte at or above 0x80
// anywhere in it does not.
TEST(CharacterClasses, AsciiWithoutDelAtEveryPlace) {
  for (size_t length = 0; length <= 17; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::string plain(length, '~');
    EXPECT_TRUE(is_ascii_without_del(plain.data(), plain.size()));
    for (size_t at = 0; at < length; ++at) {
      for (char odd : {'\x7f', '\x80', '\xff'}) {
        SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(odd)) +
                     " at " + std::to_string(at));
        std::string text = plain;
        text[at] = odd;
        EXPECT_FALSE(is_ascii_without_del(text.data(), text.size()));
      }
    }
  }
  // C0 controls are ASCII: the caller tells them apart.
  EXPECT_TRUE(is_ascii_without_del("\x01\x1f\n", 3));
  // Only the bytes given are looked at, in a word or after the last.
  EXPECT_TRUE(is_ascii_without_del("abc\x7f", 3));
  EXPECT_TRUE(is_ascii_without_del("abcdefghijk\x80", 11));
}

}  // namespace
