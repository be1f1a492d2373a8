// Fuzz target: the path walker with an arbitrary rule against an arbitrary
// document. The input is one flag byte (bit 0: remove instead of replace),
// the rule's path up to a line feed, the replacement up to a line feed, and
// the document.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "masking/handles.h"
#include "masking/masking.h"

namespace {

std::string_view take_line(std::string_view& input) {
  size_t end = input.find('\n');
  std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

// The path cut at every '/', empty segments kept; the empty path has none.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  size_t start = 0;
  for (size_t slash; (slash = path.find('/', start)) != std::string::npos;
       start = slash + 1)
    segments.push_back(path.substr(start, slash - start));
  segments.push_back(path.substr(start));
  return segments;
}

// Whether Jansson takes `text` as a string or key: it must be UTF-8.
bool is_json_text(const char* text) {
  json_ptr probe(json_string(text));
  return probe != nullptr;
}

// Whether every member that segments[index...] reach from `node` holds
// `replacement`, or is gone when `replacement` is null. Walks the document
// on its own, without the walker under test. A member is added where it was
// missing, unless its key is no valid text: then it cannot exist at all.
bool masked(const json_t* node, const std::vector<std::string>& segments,
            size_t index, const char* replacement) {
  const std::string& segment = segments[index];
  const bool last = index + 1 == segments.size();
  if (!segment.empty() && segment[0] == '*') {
    if (last) return true;  // a rule that ends in a wildcard changes nothing
    if (json_is_array(node)) {
      for (size_t at = 0; at < json_array_size(node); ++at) {
        const json_t* element = json_array_get(node, at);
        if (json_is_object(element) &&
            !masked(element, segments, index + 1, replacement))
          return false;
      }
    } else if (json_is_object(node)) {
      const char* key;
      json_t* value;
      json_object_foreach(const_cast<json_t*>(node), key, value) {
        if (json_is_object(value) &&
            !masked(value, segments, index + 1, replacement))
          return false;
      }
    }
    return true;
  }
  if (!json_is_object(node)) return true;
  const json_t* member = json_object_get(node, segment.c_str());
  if (!last) return !member || masked(member, segments, index + 1, replacement);
  if (!replacement) return member == nullptr;
  if (!member) return !is_json_text(segment.c_str());
  return json_is_string(member) &&
         std::strcmp(json_string_value(member), replacement) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool remove = data[0] & 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The rule's texts are C strings: they end at the first NUL.
  std::string path(take_line(input));
  path.resize(std::strlen(path.c_str()));
  std::string replacement(take_line(input));
  replacement.resize(std::strlen(replacement.c_str()));

  json_ptr document(
      json_loadb(input.data(), input.size(), JSON_DECODE_ANY, nullptr));
  if (!document) return 0;
  const mask_rule rule = {path.c_str(), remove ? nullptr : replacement.c_str()};
  apply_mask_rules(document.get(), &rule, 1);

  // A replacement that is no valid text cannot be stored: the member is
  // removed instead.
  const char* expected = rule.replacement;
  if (expected && !is_json_text(expected)) expected = nullptr;
  std::vector<std::string> segments = split(path);
  if (!segments.empty() && !masked(document.get(), segments, 0, expected))
    std::abort();
  return 0;
}
