#include "report/arena.h"

#include <jansson.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "report/allocators.h"

namespace {

// Jansson stores pointers, sizes, 64-bit integers, doubles and bytes; none
// needs more than 8-byte alignment, and every byte of rounding counts in a
// document of millions of values.
constexpr size_t alignment = 8;
constexpr size_t first_chunk_size = size_t{64} * 1024;
constexpr size_t largest_chunk_size = size_t{8} * 1024 * 1024;

struct arena_chunk {
  arena_chunk* previous;
  size_t capacity;
  size_t used;
  size_t mapped;  // the bytes of its mapping, this header included
  // The blocks follow.
};

constexpr size_t header_size =
    (sizeof(arena_chunk) + alignment - 1) & ~(alignment - 1);

struct document_arena {
  bool active = false;
  arena_chunk* current = nullptr;  // the newest chunk; the first is kept
  size_t next_capacity = first_chunk_size;
  size_t mapped = 0;  // by the chunks held, in bytes
  bool full = false;  // a chunk was refused for document_memory_limit
};

document_arena arena;

unsigned char* blocks(arena_chunk* chunk) {
  return reinterpret_cast<unsigned char*>(chunk) + header_size;
}

// Chunks are mappings of their own, not malloc's: one released goes back to
// the system with the text it held, and a helper forked from the report can
// drop them all (forget_document_arena). Returns null when memory is
// exhausted.
arena_chunk* map_chunk(arena_chunk* previous, size_t capacity) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (capacity > SIZE_MAX - header_size - page) return nullptr;
  const size_t mapped = (header_size + capacity + page - 1) / page * page;
  void* bytes = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) return nullptr;
  auto* chunk = static_cast<arena_chunk*>(bytes);
  *chunk = {previous, mapped - header_size, 0, mapped};
  return chunk;
}

void unmap_chunk(arena_chunk* chunk) { (void)munmap(chunk, chunk->mapped); }

// Serialising allocates one small block for each object and array it enters,
// to detect cycles, and frees it on leaving; the blocks for the table that
// holds them are replaced as it grows. So the reserve is a stack: a block is
// taken from the top, and freed blocks come off once nothing above them is
// in use. A level of nesting takes under 256 bytes of it.
static_assert(reserve_depth_limit * 256 <= reserve_size);

struct reserve_block {
  size_t size;  // of the whole block, this header included
  bool freed;
};

constexpr size_t reserve_header =
    (sizeof(reserve_block) + alignment - 1) & ~(alignment - 1);

struct serialising_reserve {
  alignas(16) unsigned char bytes[reserve_size];
  size_t top = 0;
  // Each block's size is also kept in the word after it, so that the top
  // block can be found from `top`.
};

serialising_reserve reserve;

// How deeply `value` nests, counting itself, or `limit` + 1 when deeper.
size_t nesting_depth(const json_t* value, size_t limit) {
  if (!json_is_array(value) && !json_is_object(value)) return 0;
  if (limit == 0) return 1;
  size_t deepest = 0;
  if (json_is_array(value)) {
    for (size_t index = 0; index < json_array_size(value) && deepest < limit;
         ++index) {
      size_t depth = nesting_depth(json_array_get(value, index), limit - 1);
      if (depth > deepest) deepest = depth;
    }
  } else if (json_is_object(value)) {
    const char* key;
    json_t* member;
    json_object_foreach(const_cast<json_t*>(value), key, member) {
      size_t depth = nesting_depth(member, limit - 1);
      if (depth > deepest) deepest = depth;
      if (deepest >= limit) break;
    }
  }
  return deepest + 1;
}

}  // namespace

void* reserve_malloc(size_t size) {
  // Checked before rounding up, which could wrap around to a small size.
  if (size > reserve_size) return nullptr;
  size = (size + alignment - 1) & ~(alignment - 1);
  size_t whole = reserve_header + size + sizeof(size_t);
  if (reserve_size - reserve.top < whole) return nullptr;
  unsigned char* start = reserve.bytes + reserve.top;
  *reinterpret_cast<reserve_block*>(start) = {whole, false};
  *reinterpret_cast<size_t*>(start + whole - sizeof(size_t)) = whole;
  reserve.top += whole;
  return start + reserve_header;
}

void reserve_free(void* block) {
  if (!block) return;
  reinterpret_cast<reserve_block*>(static_cast<unsigned char*>(block) -
                                   reserve_header)
      ->freed = true;
  while (reserve.top > 0) {
    size_t whole = *reinterpret_cast<size_t*>(reserve.bytes + reserve.top -
                                              sizeof(size_t));
    auto* top =
        reinterpret_cast<reserve_block*>(reserve.bytes + reserve.top - whole);
    if (!top->freed) break;
    reserve.top -= whole;
  }
}

int dump_from_reserve(const json_t* document, json_dump_callback_t callback,
                      void* data, size_t flags) {
  if (nesting_depth(document, reserve_depth_limit) > reserve_depth_limit)
    return -1;
  json_malloc_t saved_malloc;
  json_free_t saved_free;
  json_get_alloc_funcs(&saved_malloc, &saved_free);
  // Nothing the document holds is freed while it is serialised, so no block
  // crosses between the two allocators.
  json_set_alloc_funcs(reserve_malloc, reserve_free);
  int result = json_dump_callback(document, callback, data, flags);
  json_set_alloc_funcs(saved_malloc, saved_free);
  return result;
}

void* document_arena_malloc(size_t size) {
  if (size > SIZE_MAX - header_size - alignment) return nullptr;
  size = (size + alignment - 1) & ~(alignment - 1);
  arena_chunk* chunk = arena.current;
  if (!chunk || chunk->capacity - chunk->used < size) {
    // Chunks double, up to a limit, so that a large document takes few of
    // them and a small one stays in the first.
    size_t capacity = arena.next_capacity > size ? arena.next_capacity : size;
    if (arena.mapped > document_memory_limit ||
        capacity > document_memory_limit - arena.mapped) {
      arena.full = true;
      return nullptr;
    }
    arena_chunk* fresh = map_chunk(chunk, capacity);
    if (!fresh) return nullptr;
    arena.mapped += fresh->mapped;
    arena.current = chunk = fresh;
    if (arena.next_capacity < largest_chunk_size) arena.next_capacity *= 2;
  }
  void* block = blocks(chunk) + chunk->used;
  chunk->used += size;
  return block;
}

void document_arena_free(void*) {}

void use_document_arena() {
  arena.active = true;
  json_set_alloc_funcs(document_arena_malloc, document_arena_free);
}

void release_document_arena() {
  if (!arena.active) return;
  arena_chunk* chunk = arena.current;
  while (chunk && chunk->previous) {
    arena_chunk* previous = chunk->previous;
    unmap_chunk(chunk);
    chunk = previous;
  }
  // The chunk kept holds the text of the document just released: it goes,
  // so that nothing of it stays in memory that a helper left waiting may
  // share, past the report's end.
  if (chunk) {
    explicit_bzero(blocks(chunk), chunk->used);
    chunk->used = 0;
  }
  arena.current = chunk;
  arena.next_capacity = first_chunk_size * 2;
  arena.mapped = chunk ? chunk->mapped : 0;
  arena.full = false;
}

bool document_arena_full() { return arena.active && arena.full; }

void stop_document_arena() {
  json_set_alloc_funcs(std::malloc, std::free);
  while (arena_chunk* chunk = arena.current) {
    arena.current = chunk->previous;
    unmap_chunk(chunk);
  }
  arena = document_arena{};
}

void forget_document_arena() {
  while (arena_chunk* chunk = arena.current) {
    arena.current = chunk->previous;
    unmap_chunk(chunk);
  }
  arena.next_capacity = first_chunk_size;
  arena.mapped = 0;
  arena.full = false;
}
