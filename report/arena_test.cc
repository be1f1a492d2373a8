// The document arena and the serialiser's reserve: aligned blocks, what
// each refuses, release, and serialising from the reserve as Jansson does.
#include "report/arena.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "report/allocators.h"
#include "util/testing.h"

namespace {

// Every test leaves Jansson's allocator and the arena as it found them,
// whatever it asserts.
class DocumentArena : public testing::Test {
 protected:
  void TearDown() override { stop_document_arena(); }
};

TEST_F(DocumentArena, BlocksAreAlignedApartAndReusedAfterRelease) {
  use_document_arena();
  void* first = document_arena_malloc(3);
  ASSERT_NE(first, nullptr);
  struct size_case {
    const char* name;
    size_t size;
  };
  const size_case cases[] = {{"empty", 0},
                             {"odd", 13},
                             {"a word and a byte", 9},
                             {"a chunk's worth", 64 * 1024},
                             {"larger than any chunk", 20 * 1024 * 1024}};
  for (const size_case& row : cases) {
    SCOPED_TRACE(row.name);
    auto* block = static_cast<unsigned char*>(document_arena_malloc(row.size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    std::memset(block, 0xa5, row.size);  // all of it is usable
    // The next block starts past this one.
    auto* next = static_cast<unsigned char*>(document_arena_malloc(1));
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next >= block + row.size || next + 1 <= block);
    EXPECT_TRUE(row.size == 0 || block[row.size - 1] == 0xa5);
    document_arena_free(block);
  }
  release_document_arena();
  EXPECT_EQ(document_arena_malloc(3), first);
}

TEST_F(DocumentArena, RefusesWhatItCannotHold) {
  use_document_arena();
  struct size_case {
    const char* name;
    size_t size;
  };
  const size_case cases[] = {
      {"rounding up wraps", SIZE_MAX},
      {"rounding up wraps, by less", SIZE_MAX - 3},
      {"a chunk's header wraps", SIZE_MAX - 20},
      {"more than memory holds", SIZE_MAX / 2},
  };
  for (const size_case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(document_arena_malloc(row.size), nullptr);
  }
  EXPECT_NE(document_arena_malloc(8), nullptr);  // and it carries on
}

// The chunk kept after a release held the text of the document released:
// none of it is left there for the next document, nor for a helper that
// shares the memory.
TEST_F(DocumentArena, ReleaseLeavesNoTextBehind) {
  use_document_arena();
  auto* secret = static_cast<unsigned char*>(document_arena_malloc(64));
  ASSERT_NE(secret, nullptr);
  std::memset(secret, 'k', 64);
  // And more than the first chunk holds, which goes back to the system.
  ASSERT_NE(document_arena_malloc(256 * 1024), nullptr);
  release_document_arena();
  auto* next = static_cast<unsigned char*>(document_arena_malloc(64));
  ASSERT_EQ(next, secret);
  for (size_t at = 0; at < 64; ++at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(next[at], 0);
  }
}

// Chunks grow as a document does: a small one stays in the first, and a
// large one takes a few mappings, not one for each handful of values.
// Blocks of one chunk follow each other; a new chunk is a gap.
TEST_F(DocumentArena, ALargeDocumentTakesFewChunks) {
  use_document_arena();
  const size_t block = 4096;
  auto* previous = static_cast<unsigned char*>(document_arena_malloc(block));
  ASSERT_NE(previous, nullptr);
  int chunks = 1;
  int chunks_for_small = 0;
  for (size_t made = block; made < size_t{64} * 1024 * 1024; made += block) {
    if (made == 32 * 1024) chunks_for_small = chunks;
    auto* next = static_cast<unsigned char*>(document_arena_malloc(block));
    ASSERT_NE(next, nullptr);
    if (next != previous + block) ++chunks;
    previous = next;
  }
  EXPECT_EQ(chunks_for_small, 1);
  // Doubling from 64 KiB up to 8 MiB a chunk takes 14.
  EXPECT_LE(chunks, 16);
  EXPECT_FALSE(document_arena_full());
}

// The arena says it is full only once it refused a block for the memory
// limit, until the next release.
TEST_F(DocumentArena, FullOnceTheLimitRefusesUntilRelease) {
  EXPECT_FALSE(document_arena_full());
  use_document_arena();
  EXPECT_FALSE(document_arena_full());
  ASSERT_NE(document_arena_malloc(8), nullptr);
  EXPECT_FALSE(document_arena_full());
  // A size that cannot be met at all is no matter of the limit.
  EXPECT_EQ(document_arena_malloc(SIZE_MAX), nullptr);
  EXPECT_FALSE(document_arena_full());
  EXPECT_EQ(document_arena_malloc(document_memory_limit), nullptr);
  EXPECT_TRUE(document_arena_full());
  // What the limit still leaves room for is given, and the arena stays
  // full until the release.
  EXPECT_NE(document_arena_malloc(8), nullptr);
  EXPECT_TRUE(document_arena_full());
  release_document_arena();
  EXPECT_FALSE(document_arena_full());
  EXPECT_NE(document_arena_malloc(document_memory_limit / 2), nullptr);
  EXPECT_FALSE(document_arena_full());
}

// Without use_document_arena, Jansson's values are malloc's, and a release
// must not hand out again what the arena gave before.
TEST_F(DocumentArena, ReleaseDoesNothingUnlessInUse) {
  auto* block = static_cast<unsigned char*>(document_arena_malloc(16));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5a, 16);
  release_document_arena();
  EXPECT_NE(document_arena_malloc(16), block);
  EXPECT_EQ(block[15], 0x5a);
}

// The reserve hands out a stack of blocks: each aligned, usable to its last
// byte, and taken back once it and everything above it are freed.
TEST(SerialisingReserve, BlocksAreAlignedWholeAndTakenBack) {
  const size_t sizes[] = {1, 3, 8, 9, 17, 4096 + 1};
  void* blocks[std::size(sizes)];
  for (size_t index = 0; index < std::size(sizes); ++index) {
    SCOPED_TRACE(sizes[index]);
    blocks[index] = reserve_malloc(sizes[index]);
    ASSERT_NE(blocks[index], nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[index]) % 8, 0u);
    std::memset(blocks[index], 0xff, sizes[index]);
  }
  // Freed out of order: the top comes down only once the blocks above are
  // free too.
  for (size_t index : {1, 0, 3, 2, 5, 4}) reserve_free(blocks[index]);
  void* again = reserve_malloc(1);
  EXPECT_EQ(again, blocks[0]);
  reserve_free(again);
}

TEST(SerialisingReserve, RefusesWhatIsNotLeft) {
  for (size_t size : {SIZE_MAX, SIZE_MAX - 3, reserve_size, reserve_size - 8}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(reserve_malloc(size), nullptr);
  }
  void* most = reserve_malloc(reserve_size - 1024);
  ASSERT_NE(most, nullptr);
  EXPECT_EQ(reserve_malloc(1024), nullptr);
  void* rest = reserve_malloc(512);
  EXPECT_NE(rest, nullptr);
  reserve_free(rest);
  reserve_free(most);
}

// The reserve's last byte can be handed out, and no byte more: what each
// block costs beside its own bytes is told by where the blocks fall.
TEST(SerialisingReserve, GivesItsLastByte) {
  auto* first = static_cast<unsigned char*>(reserve_malloc(8));
  auto* second = static_cast<unsigned char*>(reserve_malloc(8));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const auto cost = static_cast<size_t>(second - first) - 8;
  reserve_free(second);
  reserve_free(first);
  EXPECT_EQ(reserve_malloc(reserve_size - cost + 1), nullptr);
  void* whole = reserve_malloc(reserve_size - cost);
  EXPECT_EQ(whole, first);
  EXPECT_EQ(reserve_malloc(1), nullptr);
  reserve_free(whole);
  EXPECT_EQ(reserve_malloc(1), first);
  reserve_free(first);
}

// Arrays, or objects each holding the next as "a", `depth` deep; the
// innermost holds `innermost` when it is not null.
json_t* nested(size_t depth, bool objects, json_t* innermost = nullptr) {
  json_t* inner = objects ? json_object() : json_array();
  if (innermost) {
    if (objects)
      json_object_set_new(inner, "v", innermost);
    else
      json_array_append_new(inner, innermost);
  }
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
  const size_t limit = reserve_depth_limit;
  struct depth_case {
    const char* name;
    json_t* document;
    bool printed;
  };
  const depth_case cases[] = {
      {"shallow arrays", nested(3, false), true},
      {"arrays at the parser's limit", nested(2048, false), true},
      {"arrays at the reserve's limit", nested(limit, false), true},
      {"arrays at the limit, holding a value",
       nested(limit, false, json_integer(1)), true},
      {"arrays too deep", nested(limit + 1, false), false},
      {"objects at the reserve's limit", nested(limit, true), true},
      {"objects at the limit, holding a value",
       nested(limit, true, json_true()), true},
      {"objects too deep", nested(limit + 1, true), false},
      {"too deep after an empty array",
       json_pack("[[]o]", nested(limit, false)), false},
      {"too deep after an empty object",
       json_pack("{s{}so}", "a", "b", nested(limit, true)), false},
      {"a scalar", json_integer(7), false},
  };
  for (const depth_case& row : cases) {
    SCOPED_TRACE(row.name);
    json_ptr document(row.document);
    ASSERT_TRUE(document);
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
}

}  // namespace
