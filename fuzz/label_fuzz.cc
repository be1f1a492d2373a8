// Fuzz target: any name an entry can have, shown as its label. The label
// must be one line of valid UTF-8 with no control, line-breaking or
// bidirectional character, and it must read back as the very name, so that
// no two names share a label.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "masking/handles.h"
#include "report/label.h"

namespace {

bool may_show(gunichar code_point) {
  return code_point >= 0x20 && code_point != 0x7f &&
         !(code_point >= 0x80 && code_point <= 0x9f) && code_point != 0x2028 &&
         code_point != 0x2029 &&
         !(code_point >= 0x202a && code_point <= 0x202e) &&
         !(code_point >= 0x2066 && code_point <= 0x2069);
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
      case 'u': {
        if ((value = hex_number(body.c_str() + at + 1, 4)) < 0) return false;
        char bytes[8];
        *name += std::string(bytes, g_unichar_to_utf8(value, bytes));
        at += 4;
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
  if (name_is_plain(name.c_str())) {
    // A plain label holds no quote, so it can never pass for a quoted one.
    if (label != name || label.find('"') != std::string::npos) std::abort();
    return 0;
  }
  std::string read_back;
  if (!unquote(label, &read_back) || read_back != name) std::abort();
  return 0;
}
