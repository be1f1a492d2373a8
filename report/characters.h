// Which characters the report shows as they are. Names and documents come
// from the device's services, so a character that a terminal acts on, that
// breaks a line or that cannot be seen must not reach the reader raw.
#ifndef ORVANE_REPORT_CHARACTERS_H_
#define ORVANE_REPORT_CHARACTERS_H_

#include <cstddef>
#include <cstdint>

// The length of the valid UTF-8 sequence at `text`, with its code point in
// `code_point`, or 0 when the byte there starts none: a stray continuation,
// an overlong form, a surrogate, or a code point beyond U+10FFFF. `text`
// ends with a NUL, which is never a continuation, so no read passes it.
size_t utf8_sequence(const unsigned char* text, uint32_t* code_point);

// Whether `code_point` is a control (C0, DEL or C1), a format character
// (the bidirectional controls, the zero-width characters, the soft hyphen,
// the tags and the like), or a line or paragraph separator: Unicode's
// general categories Cc, Cf, Zl and Zp.
bool is_control_or_format(uint32_t code_point);

// Whether `code_point` cannot be told apart on a screen from what is
// around it, or from a character that is: a control or format character as
// above, an unassigned or private-use code point, a space other than
// U+0020, or a character that a renderer may show as nothing or as a blank
// (a variation selector, a Hangul filler, the blank braille pattern and
// the like).
bool is_unseen(uint32_t code_point);

// Whether the `size` bytes at `text` are all ASCII other than DEL, and so
// hold none of the characters above but C0 controls. Quick, for text that
// is almost always so.
bool is_ascii_without_del(const char* text, size_t size);

// Writes at `escape` the JSON escape of `code_point`: \uXXXX, with a
// surrogate pair above U+FFFF, in upper case as Jansson writes its own.
// Returns its length, at most json_escape_size - 1; the text ends with a
// NUL.
constexpr size_t json_escape_size = 13;
size_t json_escape(uint32_t code_point, char escape[json_escape_size]);

#endif  // ORVANE_REPORT_CHARACTERS_H_
