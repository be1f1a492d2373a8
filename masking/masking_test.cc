// The mask rules and the path walker: keys set or removed where a rule
// reaches them, wildcards one level deep, and every document of another
// shape left as it was.
#include "masking/masking.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "util/testing.h"

namespace {

// Runs small JSON documents through apply_mask_rules and compares what is left with an expected
// text. A rule pairs a slash-separated path with a replacement, or with null to remove the key.
// The rule arrays feed two tables: mask_cases, run with memory to spare, and a shorter one, run
// while Jansson's allocator refuses everything, where the count of removed members matters too.
// Both sides of a comparison pass through compact, so spacing in the literals is free but member
// order counts. The last test calls mask_path directly with null arguments.
const mask_rule sender[] = {{"SRTP/SRTPKey", "****"}};
const mask_rule receiver[] = {{"Sources/*/SRTP/SRTPKey", "****"}};
const mask_rule remove_key[] = {{"SRTP/SRTPKey", nullptr}};
const mask_rule remove_in_sources[] = {{"Sources/*/SRTP/SRTPKey", nullptr}};
// The row using this expects "*any" to reach an array's element just as a bare "*" does.
const mask_rule long_wildcard[] = {{"Sources/*any/SRTP/SRTPKey", "****"}};
const mask_rule top_wildcard[] = {{"*/SRTPKey", "****"}};
// In [{"o": {"K": "b"}}] the first wildcard takes the element, the second takes "o", and K is
// replaced. An array met by the second wildcard is not entered.
const mask_rule two_wildcards[] = {{"*/*/K", "****"}};
const mask_rule literal_index[] = {{"Sources/0/SRTP/SRTPKey", "****"}};
// The order shows in the result: removing first makes the later set append the key after Cipher,
// whereas setting first would leave no key at all.
const mask_rule remove_then_set[] = {{"SRTP/SRTPKey", nullptr},
                                     {"SRTP/SRTPKey", "****"}};
// Splits into two empty segments, so it sets the key "" inside the object held under the key "".
const mask_rule empty_segments[] = {{"/", "****"}};
// Unlike "/", this names no key at all: its document has a "" member, which must keep its value 1.
const mask_rule empty_path[] = {{"", "****"}};
const mask_rule lone_wildcard[] = {{"*", "****"}};
// The replacement is null, so a final wildcard that matched would empty the array; the row expects
// both elements to stay.
const mask_rule trailing_wildcard[] = {{"Sources/*", nullptr}};
// The usable rule comes second, to show that a null path skips one rule and does not end the run.
const mask_rule null_path[] = {{nullptr, "****"}, {"SRTP/SRTPKey", "****"}};

struct mask_case {
  const char* name;
  // Null in one row, paired with a count of 1, so the count alone must not lead to a read.
  const mask_rule* rules;
  // Passed on as it stands, zero and -1 included; both must leave the document unchanged.
  int32_t count;
  const char* input;
  const char* expected;
};

// Where the expected text equals the input, the row asserts that nothing is touched. Several
// inputs hold an SRTPKey outside the rule's path, such as the 7 under "Other", to catch matching
// by name alone.
const mask_case mask_cases[] = {
    {"sender key replaced in place", sender, 1,
     R"({"SRTP": {"Cipher": "AES_CM_128_HMAC_SHA1_80", "SRTPKey": "s3cret", "Lifetime": 31}, "Name": "n"})",
     R"({"SRTP": {"Cipher": "AES_CM_128_HMAC_SHA1_80", "SRTPKey": "****", "Lifetime": 31}, "Name": "n"})"},
    {"sender key added last", sender, 1,
     R"({"SRTP": {"Cipher": "c", "Lifetime": 31}})",
     R"({"SRTP": {"Cipher": "c", "Lifetime": 31, "SRTPKey": "****"}})"},
    {"non-string key replaced", sender, 1,
     R"({"SRTP": {"SRTPKey": {"Master": "k", "Salt": "s"}, "Next": [1]}, "Other": {"SRTPKey": 7}})",
     R"({"SRTP": {"SRTPKey": "****", "Next": [1]}, "Other": {"SRTPKey": 7}})"},
    {"numeric key replaced", sender, 1, R"({"SRTP": {"SRTPKey": 12345}})",
     R"({"SRTP": {"SRTPKey": "****"}})"},
    {"SRTP of the wrong type", sender, 1,
     R"({"SRTP": "k", "a": {"SRTP": [{"SRTPKey": "k"}]}})",
     R"({"SRTP": "k", "a": {"SRTP": [{"SRTPKey": "k"}]}})"},
    {"SRTP an array", sender, 1, R"({"SRTP": [{"SRTPKey": "k"}]})",
     R"({"SRTP": [{"SRTPKey": "k"}]})"},
    {"SRTP null", sender, 1, R"({"SRTP": null, "T": true})",
     R"({"SRTP": null, "T": true})"},
    {"no SRTP at all", sender, 1, R"({"Name": "n"})", R"({"Name": "n"})"},
    {"top-level array is not indexed", sender, 1,
     R"([{"SRTP": {"SRTPKey": "k"}}])", R"([{"SRTP": {"SRTPKey": "k"}}])"},
    {"top-level scalar", sender, 1, R"("SRTP")", R"("SRTP")"},
    {"receiver sources array", receiver, 1,
     R"({"Sources": [{"SRTP": {"SRTPKey": "k1", "Cipher": "c"}}, "text", 4,
                     {"SRTP": {"Cipher": "c"}}, {"Name": "no srtp"},
                     [{"SRTP": {"SRTPKey": "nested"}}], {"SRTP": "s"}, null]})",
     R"({"Sources": [{"SRTP": {"SRTPKey": "****", "Cipher": "c"}}, "text", 4,
                     {"SRTP": {"Cipher": "c", "SRTPKey": "****"}}, {"Name": "no srtp"},
                     [{"SRTP": {"SRTPKey": "nested"}}], {"SRTP": "s"}, null]})"},
    {"receiver sources object", receiver, 1,
     R"({"Sources": {"a": {"SRTP": {"SRTPKey": "k1"}}, "b": "x",
                     "c": [{"SRTP": {"SRTPKey": "nested"}}], "d": {"SRTP": {}}}})",
     R"({"Sources": {"a": {"SRTP": {"SRTPKey": "****"}}, "b": "x",
                     "c": [{"SRTP": {"SRTPKey": "nested"}}], "d": {"SRTP": {"SRTPKey": "****"}}}})"},
    {"receiver sources scalar", receiver, 1, R"({"Sources": "k", "S": 1})",
     R"({"Sources": "k", "S": 1})"},
    {"receiver leaves a top-level SRTP alone", receiver, 1,
     R"({"SRTP": {"SRTPKey": "k"}, "Sources": []})",
     R"({"SRTP": {"SRTPKey": "k"}, "Sources": []})"},
    {"wildcard with more characters", long_wildcard, 1,
     R"({"Sources": [{"SRTP": {"SRTPKey": "k"}}]})",
     R"({"Sources": [{"SRTP": {"SRTPKey": "****"}}]})"},
    {"wildcard at the top", top_wildcard, 1,
     R"({"a": {"SRTPKey": "k"}, "b": {}, "c": 1})",
     R"({"a": {"SRTPKey": "****"}, "b": {"SRTPKey": "****"}, "c": 1})"},
    {"two wildcards skip an array held in an array", two_wildcards, 1,
     R"([[{"K": "a"}], {"o": {"K": "b"}, "s": "t"}, {"K": "c"}])",
     R"([[{"K": "a"}], {"o": {"K": "****"}, "s": "t"}, {"K": "c"}])"},
    {"two wildcards skip an array held in an object", two_wildcards, 1,
     R"({"n": [{"K": "a"}], "o": {"p": {"K": "b"}, "q": [{"K": "c"}]}})",
     R"({"n": [{"K": "a"}], "o": {"p": {"K": "****"}, "q": [{"K": "c"}]}})"},
    {"literal segment never indexes an array", literal_index, 1,
     R"({"Sources": [{"SRTP": {"SRTPKey": "k"}}]})",
     R"({"Sources": [{"SRTP": {"SRTPKey": "k"}}]})"},
    {"removal where present", remove_key, 1,
     R"({"SRTP": {"A": 1, "SRTPKey": "k", "B": 2}})",
     R"({"SRTP": {"A": 1, "B": 2}})"},
    {"removal where absent adds nothing", remove_key, 1,
     R"({"SRTP": {"A": 1}, "B": {"SRTPKey": "k"}})",
     R"({"SRTP": {"A": 1}, "B": {"SRTPKey": "k"}})"},
    {"removal through a wildcard", remove_in_sources, 1,
     R"({"Sources": [{"SRTP": {"SRTPKey": "k", "C": 1}}, {"SRTP": {}}]})",
     R"({"Sources": [{"SRTP": {"C": 1}}, {"SRTP": {}}]})"},
    {"rules run in table order", remove_then_set, 2,
     R"({"SRTP": {"SRTPKey": "k", "Cipher": "c"}})",
     R"({"SRTP": {"Cipher": "c", "SRTPKey": "****"}})"},
    {"count limits the rules", remove_then_set, 1,
     R"({"SRTP": {"SRTPKey": "k", "Cipher": "c"}})",
     R"({"SRTP": {"Cipher": "c"}})"},
    {"empty segments are the empty key", empty_segments, 1,
     R"({"": {"a": 1}, "b": {}})", R"({"": {"a": 1, "": "****"}, "b": {}})"},
    {"absent rule array", nullptr, 1, R"({"SRTP": {"SRTPKey": "k"}})",
     R"({"SRTP": {"SRTPKey": "k"}})"},
    {"count zero", sender, 0, R"({"SRTP": {"SRTPKey": "k"}})",
     R"({"SRTP": {"SRTPKey": "k"}})"},
    {"negative count", sender, -1, R"({"SRTP": {"SRTPKey": "k"}})",
     R"({"SRTP": {"SRTPKey": "k"}})"},
    {"empty path changes nothing", empty_path, 1, R"({"": 1, "a": {}})",
     R"({"": 1, "a": {}})"},
    {"lone wildcard changes nothing", lone_wildcard, 1,
     R"({"a": {"b": 1}, "c": [{}]})", R"({"a": {"b": 1}, "c": [{}]})"},
    {"trailing wildcard changes nothing", trailing_wildcard, 1,
     R"({"Sources": [{"a": 1}, {"b": {}}]})",
     R"({"Sources": [{"a": 1}, {"b": {}}]})"},
    {"a rule without a path is passed over", null_path, 2,
     R"({"SRTP": {"SRTPKey": "k"}})", R"({"SRTP": {"SRTPKey": "****"}})"},
};

// Compact text that keeps the members' order, which json_equal ignores.
std::string compact(const json_t* value) {
  // JSON_ENCODE_ANY is needed because one document is a bare string, which json_dumps otherwise
  // refuses.
  json_text_ptr text(json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY));
  return text ? text.get() : "<unserialisable>";
}

// Reparses the literal and hands it to the other overload, so that expected and actual texts are
// formatted by the same code.
std::string compact(const char* json) {
  json_ptr value(json_loads(json, JSON_DECODE_ANY, nullptr));
  // A mistyped literal yields a text that is not JSON, which no serialised document can equal, so
  // its row fails.
  return value ? compact(value.get()) : "<invalid test JSON>";
}

TEST(ApplyMaskRules, Cases) {
  for (const mask_case& row : mask_cases) {
    SCOPED_TRACE(row.name);
    // Parsed afresh for each row, because masking changes the document in place.
    json_ptr document(json_loads(row.input, JSON_DECODE_ANY, nullptr));
    ASSERT_TRUE(document);
    // Starts at a value other than the expected 0, so that the check below also proves that the
    // call assigned its result.
    size_t removed = 1;
    // Masking must write nothing to standard error, even for rules that are absent or have no
    // path.
    EXPECT_EQ(output_of(STDERR_FILENO,
                        [&] {
                          removed = apply_mask_rules(document.get(), row.rules,
                                                     row.count);
                        }),
              "");
    EXPECT_EQ(compact(document.get()), compact(row.expected));
    // With memory to spare, no member is removed for want of it, a rule
    // that removes included.
    EXPECT_EQ(removed, 0u);
  }
}

// A null return is how an allocator tells Jansson that memory has run out.
void* refuse_memory(size_t) { return nullptr; }

// Jansson's allocator refuses everything, once a test has loaded its
// document, until the test ends.
class MaskWithoutMemory : public testing::Test {
 protected:
  // The allocator setting is process-wide and would outlive the test. GoogleTest runs TearDown
  // even after a fatal assertion has ended the body.
  void TearDown() override { json_set_alloc_funcs(std::malloc, std::free); }
};

// Where the replacement cannot be stored, each member that a rule reaches
// is removed instead, and counted, so that the report can say so.
TEST_F(MaskWithoutMemory, MembersNotReplacedAreRemovedAndCounted) {
  struct short_case {
    const char* name;
    const mask_rule* rules;
    int32_t count;
    const char* input;
    const char* expected;
    // Counts only members lost for want of memory; what a removing rule takes out on purpose adds
    // 0.
    size_t removed;
  };
  // In the three-source row, the source holding only "Name" has no SRTP to reach, so four sources
  // give 3. In the last row the removing rule adds 0 and the setting rule 1, although the key is
  // already gone by then.
  const short_case cases[] = {
      {"the sender's key", sender, 1,
       R"({"SRTP": {"SRTPKey": "k", "Cipher": "c"}})",
       R"({"SRTP": {"Cipher": "c"}})", 1},
      {"a key in each of three sources", receiver, 1,
       R"({"Sources": [{"SRTP": {"SRTPKey": "a"}}, {"SRTP": {"SRTPKey": "b"}},
                       {"Name": "n"}, {"SRTP": {"SRTPKey": "c"}}]})",
       R"({"Sources": [{"SRTP": {}}, {"SRTP": {}}, {"Name": "n"}, {"SRTP": {}}]})",
       3},
      {"keys of sources held in an object", receiver, 1,
       R"({"Sources": {"x": {"SRTP": {"SRTPKey": "a"}}, "y": {"SRTP": {"SRTPKey": "b"}}}})",
       R"({"Sources": {"x": {"SRTP": {}}, "y": {"SRTP": {}}}})", 2},
      {"removal needs no memory", remove_in_sources, 1,
       R"({"Sources": [{"SRTP": {"SRTPKey": "a"}}]})",
       R"({"Sources": [{"SRTP": {}}]})", 0},
      {"rules add up", remove_then_set, 2, R"({"SRTP": {"SRTPKey": "k"}})",
       R"({"SRTP": {}})", 1},
  };
  for (const short_case& row : cases) {
    SCOPED_TRACE(row.name);
    // Must come before the allocator is swapped, as parsing allocates. Flags of 0 suffice because
    // each input is an object at the top.
    json_ptr document(json_loads(row.input, 0, nullptr));
    ASSERT_TRUE(document);
    // The free function stays the real one: the document's blocks came from malloc, and removing
    // members releases some of them during the call.
    json_set_alloc_funcs(refuse_memory, std::free);
    const size_t removed =
        apply_mask_rules(document.get(), row.rules, row.count);
    // Restored before the comparisons, since compact both parses and serialises; under refusal it
    // would return its fallback texts and fail the row.
    json_set_alloc_funcs(std::malloc, std::free);
    EXPECT_EQ(removed, row.removed);
    EXPECT_EQ(compact(document.get()), compact(row.expected));
  }
}

// Covers a null document, a null segment list and a list holding only its terminator; each must
// report 0 removed.
TEST(ApplyMaskRules, AbsentArgumentsAreHarmless) {
  EXPECT_EQ(apply_mask_rules(nullptr, sender, 1), 0u);
  EXPECT_EQ(mask_path(nullptr, nullptr, "****"), 0u);
  json_ptr document(json_loads(R"({"SRTP": {"SRTPKey": "k"}})", 0, nullptr));
  EXPECT_EQ(mask_path(document.get(), nullptr, "****"), 0u);
  // Holds just the null terminator, so it is a valid list of zero segments, distinct from the null
  // pointer passed above.
  gchar* no_segments[] = {nullptr};
  EXPECT_EQ(mask_path(document.get(), no_segments, "****"), 0u);
  // Checked once after both calls on this document, so a change made by either would show.
  EXPECT_EQ(compact(document.get()), compact(R"({"SRTP": {"SRTPKey": "k"}})"));
}

}  // namespace
