// The two allocators behind arena.h, declared here for their tests alone:
// the report uses them only through arena.h.
#ifndef ORVANE_REPORT_ALLOCATORS_H_
#define ORVANE_REPORT_ALLOCATORS_H_

#include <cstddef>

// The arena's allocator, as Jansson calls it: a block of `size` bytes,
// 8-byte aligned, or null when memory is exhausted or `size` cannot be met.
void* document_arena_malloc(size_t size);

// Jansson's free for the arena: it releases its blocks together, so this
// does nothing.
void document_arena_free(void* block);

// Gives Jansson back malloc and free, and returns everything the arena
// holds to the system, so that a test leaves no trace of use_document_arena
// for the next.
// REQUIRES: no Jansson value from the arena is alive.
void stop_document_arena();

// The reserve's size, in bytes.
constexpr size_t reserve_size = 1 << 20;

// The serialiser's allocator: a block of `size` bytes, 8-byte aligned, from
// the top of the reserve, or null when what is left of it is too small.
void* reserve_malloc(size_t size);

// Frees a block of reserve_malloc's. The reserve is a stack: its top comes
// down past every freed block that nothing above is still using.
void reserve_free(void* block);

#endif  // ORVANE_REPORT_ALLOCATORS_H_
