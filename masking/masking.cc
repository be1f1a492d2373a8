#include "masking/masking.h"

#include "util/handles.h"

namespace {

bool is_wildcard(const gchar* segment) { return segment[0] == '*'; }

// Stores `replacement` as member `key` of `node`, or removes the member when
// the replacement is null. Jansson may need memory for either the new string
// or the member table, even when `key` exists already; if it cannot have it,
// the member is removed, so that its old value never reaches the report.
// Returns 1 when that happened, else 0.
size_t mask_member(json_t* node, const char* key, const char* replacement) {
  if (!json_is_object(node)) return 0;
  if (!replacement) {
    json_object_del(node, key);
    return 0;
  }
  json_ptr value(json_string(replacement));
  if (value && json_object_set_new(node, key, value.release()) == 0) return 0;
  json_object_del(node, key);
  return 1;
}

// Runs the rest of the walk once for every object that sits one level below
// `node`, whether `node` is an array or an object.
size_t mask_children(json_t* node, gchar** rest, const char* replacement) {
  size_t removed = 0;
  if (json_is_array(node)) {
    // The walk below changes the members of the elements, never the array
    // itself; the size is still read afresh before each element, so that
    // the loop stays in bounds should that ever change.
    for (size_t index = 0; index < json_array_size(node); ++index) {
      json_t* element = json_array_get(node, index);
      if (!element) break;
      if (json_is_object(element))
        removed += mask_path(element, rest, replacement);
    }
  } else if (json_is_object(node)) {
    const char* key;
    json_t* value;
    json_object_foreach(node, key, value) {
      if (json_is_object(value)) removed += mask_path(value, rest, replacement);
    }
  }
  return removed;
}

}  // namespace

size_t mask_path(json_t* node, char** segments, const char* replacement) {
  if (!node || !segments) return 0;
  for (gchar** segment = segments; *segment; ++segment) {
    if (is_wildcard(*segment))
      return mask_children(node, segment + 1, replacement);
    if (!segment[1]) return mask_member(node, *segment, replacement);
    node = json_object_get(node, *segment);
    if (!node) return 0;
  }
  return 0;
}

size_t apply_mask_rules(json_t* document, const mask_rule* rules,
                        int32_t count) {
  if (!document || !rules || count < 1) return 0;
  size_t removed = 0;
  for (int32_t index = 0; index < count; ++index) {
    const mask_rule& rule = rules[index];
    if (!rule.path) continue;
    gstrv_ptr segments(g_strsplit(rule.path, "/", 0));
    removed += mask_path(document, segments.get(), rule.replacement);
  }
  return removed;
}
