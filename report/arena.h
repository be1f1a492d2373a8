// A bump allocator for Jansson, holding one document at a time.
//
// A report loads, masks, prints and frees its documents one after another,
// so their memory can come from one arena that is released in one step
// after each: no per-value bookkeeping, and no per-value free.
#ifndef ORVANE_REPORT_ARENA_H_
#define ORVANE_REPORT_ARENA_H_

#include <cstddef>

// Makes Jansson allocate from the arena, for the rest of the run. Call it
// before any Jansson value exists.
void use_document_arena();

// Releases everything allocated from the arena since the last release, and
// keeps its first chunk for the next document. Call it only when no Jansson
// value is alive. Does nothing unless use_document_arena was called.
void release_document_arena();

// While `on`, Jansson's allocations and frees go straight to malloc and free.
// Serialising a document allocates and frees a little per object and array,
// which would pile up in the arena; nothing the arena holds is freed while a
// document is serialised.
void bypass_document_arena(bool on);

// The arena's allocator, as Jansson calls it: a block of `size` bytes,
// aligned for any value Jansson stores, or null when memory is exhausted.
void* document_arena_malloc(size_t size);

// Jansson's free: the arena releases its blocks together, so this does
// nothing.
void document_arena_free(void* block);

#endif  // ORVANE_REPORT_ARENA_H_
