// Fuzz target: the path walker with an arbitrary rule against an arbitrary
// document, which must change where the rule reaches and nowhere else. The
// input is one flag byte (bit 0: remove instead of replace), the rule's path
// up to a line feed, the replacement up to a line feed, and the document.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "masking/masking.h"
#include "util/handles.h"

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

std::string_view key_of(void* member) {
  return {json_object_iter_key(member), json_object_iter_key_len(member)};
}

// Whether `a` and `b` are the same value, with members in the same order,
// which json_equal does not ask.
bool identical(const json_t* a, const json_t* b) {
  if (json_typeof(a) != json_typeof(b)) return false;
  if (json_is_array(a)) {
    if (json_array_size(a) != json_array_size(b)) return false;
    for (size_t at = 0; at < json_array_size(a); ++at)
      if (!identical(json_array_get(a, at), json_array_get(b, at)))
        return false;
    return true;
  }
  if (!json_is_object(a)) return json_equal(a, b);
  if (json_object_size(a) != json_object_size(b)) return false;
  void* in_b = json_object_iter(const_cast<json_t*>(b));
  for (void* in_a = json_object_iter(const_cast<json_t*>(a)); in_a;
       in_a = json_object_iter_next(const_cast<json_t*>(a), in_a)) {
    if (!in_b || key_of(in_a) != key_of(in_b) ||
        !identical(json_object_iter_value(in_a), json_object_iter_value(in_b)))
      return false;
    in_b = json_object_iter_next(const_cast<json_t*>(b), in_b);
  }
  return true;
}

bool holds(const json_t* value, const char* replacement) {
  return json_is_string(value) &&
         std::strcmp(json_string_value(value), replacement) == 0;
}

// Whether `after`, which masking `before` along segments[index...] gave,
// differs from it exactly where the rule reaches: each member reached holds
// `replacement` (or is gone, when it is null) and everything else is as it
// was, members in their order. Walks both documents on its own, without the
// walker under test.
bool masked_exactly(const json_t* before, const json_t* after,
                    const std::vector<std::string>& segments, size_t index,
                    const char* replacement) {
  const std::string& segment = segments[index];
  const bool last = index + 1 == segments.size();
  auto below = [&](const json_t* was, const json_t* is) {
    return masked_exactly(was, is, segments, index + 1, replacement);
  };
  const bool wildcard = !segment.empty() && segment[0] == '*';
  // A rule that ends in a wildcard changes nothing; a literal segment
  // reaches into objects only.
  if ((wildcard && last) || (!wildcard && !json_is_object(before)) ||
      (wildcard && !json_is_array(before) && !json_is_object(before)))
    return identical(before, after);
  if (json_is_array(before)) {
    // One level of a wildcard: the objects among the elements, never what
    // an inner array holds.
    if (!json_is_array(after) ||
        json_array_size(after) != json_array_size(before))
      return false;
    for (size_t at = 0; at < json_array_size(before); ++at) {
      const json_t* was = json_array_get(before, at);
      const json_t* is = json_array_get(after, at);
      if (!(json_is_object(was) ? below(was, is) : identical(was, is)))
        return false;
    }
    return true;
  }
  if (!json_is_object(after)) return false;
  // The final step keeps a replaced member in its place, drops a removed
  // one, and adds a missing one last, unless its key is no valid text.
  const bool final_step = !wildcard && last;
  const bool adds = final_step && replacement &&
                    !json_object_get(before, segment.c_str()) &&
                    is_json_text(segment.c_str());
  void* is = json_object_iter(const_cast<json_t*>(after));
  for (void* was = json_object_iter(const_cast<json_t*>(before)); was;
       was = json_object_iter_next(const_cast<json_t*>(before), was)) {
    const bool reached = wildcard ? json_is_object(json_object_iter_value(was))
                                  : key_of(was) == segment;
    if (final_step && reached && !replacement) continue;
    if (!is || key_of(is) != key_of(was)) return false;
    const json_t* was_value = json_object_iter_value(was);
    const json_t* is_value = json_object_iter_value(is);
    if (!reached) {
      if (!identical(was_value, is_value)) return false;
    } else if (final_step) {
      if (!holds(is_value, replacement)) return false;
    } else if (!below(was_value, is_value)) {
      return false;
    }
    is = json_object_iter_next(const_cast<json_t*>(after), is);
  }
  if (adds) {
    if (!is || key_of(is) != segment ||
        !holds(json_object_iter_value(is), replacement))
      return false;
    is = json_object_iter_next(const_cast<json_t*>(after), is);
  }
  return is == nullptr;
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
  json_ptr before(json_deep_copy(document.get()));
  if (!before) std::abort();
  const mask_rule rule = {path.c_str(), remove ? nullptr : replacement.c_str()};
  apply_mask_rules(document.get(), &rule, 1);

  // A replacement that is no valid text cannot be stored: the member is
  // removed instead. The empty path changes nothing.
  const char* expected = rule.replacement;
  if (expected && !is_json_text(expected)) expected = nullptr;
  std::vector<std::string> segments = split(path);
  if (segments.empty() ? !identical(before.get(), document.get())
                       : !masked_exactly(before.get(), document.get(), segments,
                                         0, expected))
    std::abort();
  return 0;
}
