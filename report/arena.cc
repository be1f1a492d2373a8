#include "report/arena.h"

#include <jansson.h>

#include <cstdint>
#include <cstdlib>

namespace {

// Jansson stores pointers, sizes, 64-bit integers, doubles and bytes; none
// needs more than 8-byte alignment, and every byte of rounding counts in a
// document of millions of values.
constexpr size_t alignment = 8;
constexpr size_t first_chunk_size = 64 * 1024;
constexpr size_t largest_chunk_size = 8 * 1024 * 1024;

struct arena_chunk {
  arena_chunk* previous;
  size_t capacity;
  size_t used;
  // The blocks follow.
};

constexpr size_t header_size =
    (sizeof(arena_chunk) + alignment - 1) & ~(alignment - 1);

struct document_arena {
  bool active = false;
  bool bypassed = false;
  arena_chunk* current = nullptr;  // the newest chunk; the first is kept
  size_t next_capacity = first_chunk_size;
};

document_arena arena;

unsigned char* blocks(arena_chunk* chunk) {
  return reinterpret_cast<unsigned char*>(chunk) + header_size;
}

}  // namespace

void* document_arena_malloc(size_t size) {
  if (arena.bypassed) return std::malloc(size);
  if (size > SIZE_MAX - header_size - alignment) return nullptr;
  size = (size + alignment - 1) & ~(alignment - 1);
  arena_chunk* chunk = arena.current;
  if (!chunk || chunk->capacity - chunk->used < size) {
    // Chunks double, up to a limit, so that a large document takes few of
    // them and a small one stays in the first.
    size_t capacity = arena.next_capacity > size ? arena.next_capacity : size;
    auto* fresh =
        static_cast<arena_chunk*>(std::malloc(header_size + capacity));
    if (!fresh) return nullptr;
    *fresh = {chunk, capacity, 0};
    arena.current = chunk = fresh;
    if (arena.next_capacity < largest_chunk_size) arena.next_capacity *= 2;
  }
  void* block = blocks(chunk) + chunk->used;
  chunk->used += size;
  return block;
}

void document_arena_free(void* block) {
  if (arena.bypassed) std::free(block);
}

void bypass_document_arena(bool on) { arena.bypassed = on && arena.active; }

void use_document_arena() {
  arena.active = true;
  json_set_alloc_funcs(document_arena_malloc, document_arena_free);
}

void release_document_arena() {
  if (!arena.active) return;
  arena_chunk* chunk = arena.current;
  while (chunk && chunk->previous) {
    arena_chunk* previous = chunk->previous;
    std::free(chunk);
    chunk = previous;
  }
  if (chunk) chunk->used = 0;
  arena.current = chunk;
  arena.next_capacity = first_chunk_size * 2;
}
