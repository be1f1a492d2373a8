// Fuzz target: any bytes, loaded as the report loads a file, masked with
// each built-in rule set and serialised as the report prints it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "masking/handles.h"
#include "masking/masking.h"
#include "report/sections.h"

namespace {

// Whether the "SRTP" object of `holder`, if it has one, holds "SRTPKey" as
// "****". Read without the walker, so that it checks the walker.
bool srtp_key_masked(const json_t* holder) {
  const json_t* srtp = json_object_get(holder, "SRTP");
  if (!json_is_object(srtp)) return true;
  const json_t* key = json_object_get(srtp, "SRTPKey");
  return json_is_string(key) &&
         std::strcmp(json_string_value(key), "****") == 0;
}

bool sender_masked(const json_t* document) {
  return !json_is_object(document) || srtp_key_masked(document);
}

bool receiver_masked(const json_t* document) {
  const json_t* sources = json_object_get(document, "Sources");
  if (json_is_array(sources)) {
    for (size_t index = 0; index < json_array_size(sources); ++index) {
      const json_t* source = json_array_get(sources, index);
      if (json_is_object(source) && !srtp_key_masked(source)) return false;
    }
  } else if (json_is_object(sources)) {
    const char* name;
    json_t* source;
    json_object_foreach(const_cast<json_t*>(sources), name, source) {
      if (json_is_object(source) && !srtp_key_masked(source)) return false;
    }
  }
  return true;
}

struct rule_set_check {
  const mask_rule* rules;
  const int32_t& count;
  bool (*masked)(const json_t*);
};

const rule_set_check rule_sets[] = {
    {sender_mask_rules, sender_mask_rule_count, sender_masked},
    {receiver_mask_rules, receiver_mask_rule_count, receiver_masked},
};

// Loads through a stdio stream with the report's own decoding flag.
json_t* load(const uint8_t* data, size_t size) {
  if (size == 0) return nullptr;  // fmemopen refuses an empty buffer
  file_ptr stream(fmemopen(const_cast<uint8_t*>(data), size, "r"));
  if (!stream) return nullptr;
  return json_loadf(stream.get(), JSON_DECODE_ANY, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const rule_set_check& set : rule_sets) {
    json_ptr document(load(data, size));
    if (!document) return 0;
    apply_mask_rules(document.get(), set.rules, set.count);
    if (!set.masked(document.get())) std::abort();
    // What is printed must be the masked document itself.
    json_text_ptr text(json_dumps(document.get(), JSON_INDENT(2)));
    if (!text) continue;
    json_ptr again(json_loads(text.get(), JSON_DECODE_ANY, nullptr));
    if (!again || !json_equal(again.get(), document.get())) std::abort();
  }
  return 0;
}
