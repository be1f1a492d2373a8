// Fuzz target: any name an entry can have, shown as its label. The label
// must be one line of valid UTF-8 with no control, format, separator,
// unassigned or private-use character and no space but U+0020; it must not
// start as a section header or the message of a folder not listed; and it
// must read back as the very name, so that no two names share a label.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report/label.h"
#include "util/handles.h"

namespace {

bool may_show(gunichar code_point) {
  if (code_point == ' ') return true;
  switch (g_unichar_type(code_point)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Whether `label` starts as one of the report's own lines: five dashes of
// any kind, as a header does, or the folder message.
bool forges_a_line(const std::string& label) {
  if (label.starts_with("Unable to open folder")) return true;
  const char* at = label.c_str();
  for (int dashes = 0; dashes < 5; ++dashes, at = g_utf8_next_char(at)) {
    gunichar code_point = g_utf8_get_char(at);
    if (code_point != 0x2212 &&
        g_unichar_type(code_point) != G_UNICODE_DASH_PUNCTUATION)
      return false;
  }
  return true;
}

int hex_digit(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

// The number that `count` hex digits at `text` spell, or -1.
long hex_number(const char* text, int count) {
  long value = 0;
  for (int at = 0; at < count; ++at) {
    int digit = hex_digit(text[at]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The name that a quoted label stands for, read on its own rules; false
// when the label is no well-formed quoted label.
bool unquote(const std::string& label, std::string* name) {
  if (label.size() < 2 || label.front() != '"' || label.back() != '"')
    return false;
  const std::string body = label.substr(1, label.size() - 2);
  for (size_t at = 0; at < body.size(); ++at) {
    if (body[at] == '"') return false;
    if (body[at] != '\\') {
      *name += body[at];
      continue;
    }
    if (++at == body.size()) return false;
    long value;
    switch (body[at]) {
      case 'n':
        *name += '\n';
        break;
      case 't':
        *name += '\t';
        break;
      case 'r':
        *name += '\r';
        break;
      case '\\':
        *name += '\\';
        break;
      case '"':
        *name += '"';
        break;
      case 'x':
        if ((value = hex_number(body.c_str() + at + 1, 2)) < 0) return false;
        *name += static_cast<char>(value);
        at += 2;
        break;
      case 'u':
      case 'U': {
        const int digits = body[at] == 'u' ? 4 : 8;
        if ((value = hex_number(body.c_str() + at + 1, digits)) < 0)
          return false;
        char bytes[8];
        *name += std::string(bytes, g_unichar_to_utf8(value, bytes));
        at += digits;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A name is a C string: it ends at the first NUL.
  std::string name(reinterpret_cast<const char*>(data), size);
  name.resize(std::strlen(name.c_str()));
  gtext_ptr shown(entry_label(name.c_str()));
  const std::string label = shown.get();
  if (!g_utf8_validate(label.data(), static_cast<gssize>(label.size()),
                       nullptr))
    std::abort();
  for (const char* at = label.c_str(); *at; at = g_utf8_next_char(at))
    if (!may_show(g_utf8_get_char(at))) std::abort();
  if (forges_a_line(label)) std::abort();
  if (name_is_plain(name.c_str())) {
    // A plain label holds no quote, so it can never pass for a quoted one.
    if (label != name || label.find('"') != std::string::npos) std::abort();
    return 0;
  }
  std::string read_back;
  if (!unquote(label, &read_back) || read_back != name) std::abort();
  return 0;
}
