// Jansson's memory in the report: a bump allocator that holds one document
// at a time, and a reserve for serialising.
//
// A report loads, masks, prints and frees its documents one after another,
// so their memory can come from one arena that is released in one step
// after each: no per-value bookkeeping, and no per-value free.
#ifndef ORVANE_REPORT_ARENA_H_
#define ORVANE_REPORT_ARENA_H_

#include <cstddef>

#include <jansson.h>

// Makes Jansson allocate from the arena, for the rest of the run. Call it
// before any Jansson value exists.
void use_document_arena();

// The most memory that the arena maps for one document: one that needs
// more is refused the rest, as if memory ran out, and the arena says so
// (document_arena_full). About 9 times the size of a document of ordinary
// text, and up to some 70 times that of one made of empty objects.
constexpr size_t document_memory_limit = size_t{1} << 30;

// Whether the arena refused memory for document_memory_limit since the
// last release. False unless use_document_arena was called.
bool document_arena_full();

// Releases everything allocated from the arena since the last release, and
// keeps its first chunk for the next document. Does nothing unless
// use_document_arena was called.
// REQUIRES: no Jansson value from the arena is alive.
void release_document_arena();

// Drops every chunk of the arena, with whatever text of documents it holds:
// in a process forked from the report, or in the report once its documents
// are done. Values made after come from new chunks.
// REQUIRES: no Jansson value from the arena is alive.
void forget_document_arena();

// The deepest document that dump_from_reserve serialises.
constexpr size_t reserve_depth_limit = 4096;

// Serialises `document` as json_dump_callback does, with every allocation
// Jansson makes for it taken from a reserve set aside at start-up: once the
// first text reaches `callback`, the rest follows, and nothing Jansson holds
// for it piles up in the arena. Returns json_dump_callback's result, or -1
// without calling `callback` when the document nests deeper than
// reserve_depth_limit (Jansson's parser stops well before). Borrows all.
//
// Jansson itself may still refuse part way, after text has reached
// `callback`: where a string or key is not valid UTF-8. A loaded document
// never holds one, as loading checks every text.
int dump_from_reserve(const json_t* document, json_dump_callback_t callback,
                      void* data, size_t flags);

#endif  // ORVANE_REPORT_ARENA_H_
