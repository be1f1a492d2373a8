#include "report/arena.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "masking/handles.h"

namespace {

TEST(DocumentArena, BlocksAreAlignedAndReusedAfterRelease) {
  use_document_arena();
  void* first = document_arena_malloc(3);
  ASSERT_NE(first, nullptr);
  struct size_case {
    const char* name;
    size_t size;
  };
  const size_case cases[] = {{"empty", 0},
                             {"odd", 13},
                             {"a chunk's worth", 64 * 1024},
                             {"larger than any chunk", 20 * 1024 * 1024}};
  for (const size_case& row : cases) {
    SCOPED_TRACE(row.name);
    auto* block = static_cast<unsigned char*>(document_arena_malloc(row.size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    if (row.size) block[row.size - 1] = 1;  // all of it is usable
    document_arena_free(block);
  }
  release_document_arena();
  EXPECT_EQ(document_arena_malloc(3), first);
  release_document_arena();
  json_set_alloc_funcs(malloc, free);
}

TEST(DocumentArena, RefusesWhatItCannotHold) {
  use_document_arena();
  // Rounding either size up to the alignment, or adding a chunk's header,
  // would wrap around to a small size.
  for (size_t size : {SIZE_MAX, SIZE_MAX - 3}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(document_arena_malloc(size), nullptr);
  }
  EXPECT_NE(document_arena_malloc(8), nullptr);  // and it carries on
  release_document_arena();
  json_set_alloc_funcs(malloc, free);
}

// Arrays, or objects each holding the next as "a", `depth` deep.
json_t* nested(size_t depth, bool objects) {
  json_t* inner = objects ? json_object() : json_array();
  for (size_t level = 1; level < depth; ++level) {
    json_t* outer = objects ? json_object() : json_array();
    if (objects)
      json_object_set_new(outer, "a", inner);
    else
      json_array_append_new(outer, inner);
    inner = outer;
  }
  return inner;
}

int collect(const char* text, size_t size, void* data) {
  static_cast<std::string*>(data)->append(text, size);
  return 0;
}

TEST(DumpFromReserve, SerialisesAsJanssonDoesUpToTheDepthLimit) {
  struct depth_case {
    const char* name;
    size_t depth;
    bool objects;
    bool printed;
  };
  const depth_case cases[] = {
      {"shallow arrays", 3, false, true},
      {"arrays at the parser's limit", 2048, false, true},
      {"arrays at the reserve's limit", reserve_depth_limit, false, true},
      {"arrays too deep", reserve_depth_limit + 1, false, false},
      {"objects at the reserve's limit", reserve_depth_limit, true, true},
      {"objects too deep", reserve_depth_limit + 1, true, false}};
  for (const depth_case& row : cases) {
    SCOPED_TRACE(row.name);
    json_ptr document(nested(row.depth, row.objects));
    std::string text;
    int result =
        dump_from_reserve(document.get(), collect, &text, JSON_INDENT(2));
    if (!row.printed) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_EQ(result, 0);
    json_text_ptr expected(json_dumps(document.get(), JSON_INDENT(2)));
    EXPECT_EQ(text, expected.get());
  }
  json_ptr scalar(json_integer(7));
  std::string text;
  EXPECT_EQ(dump_from_reserve(scalar.get(), collect, &text, JSON_INDENT(2)),
            -1);
  EXPECT_EQ(text, "");
}

}  // namespace
