// Reading the entries of the device's directories as JSON documents: each
// as one version of it, whole, however its writer rewrites it meanwhile,
// and within bounded time and work, however its writer stalls.
//
// A read takes the file's status, waits until a write would move its change
// time on, waits for a write in progress to end, reads up to the size in the
// status and compares the status after with it. A write in progress set its
// times when it began and holds the file's lock to its end: waiting for the
// lock catches one that began before the status, and the times catch any
// that begins during the read. The helper process (helper.h) lists the
// folders, resolves their entries, waits and reads, and is left behind when
// a writer holds it up past what its document, or its section, may wait.
//
// Each section is a source: a folder, whose every entry is read, or one
// file. The report plans its sources, in the order it prints them, and an
// entry queue that spans them keeps the helper listing and reading ahead,
// the next section's entries included, while the report prints. What one
// section's services cost comes out of that section's bounds alone.
#ifndef ORVANE_REPORT_READ_H_
#define ORVANE_REPORT_READ_H_

#include <cstdint>
#include <ctime>

#include <jansson.h>

#include "report/failures.h"

// How many times a file that changes while it is read is read in all.
constexpr int document_read_attempts = 3;

// How long writers may hold up the report: for one document, over all its
// reads, and for each section. An honest write of a document ends within
// milliseconds; a document whose writer has not ended by then shows its
// label only, and once a section's time is spent, so does every document
// of it not yet read. The wait for the clock to pass a document's change
// time before its first read, up to its file system's time step, comes on
// top of the document's own time, but out of its section's.
constexpr timespec document_wait_limit = {1, 0};
constexpr timespec section_wait_limit = {5, 0};

// How much of its files' sizes a section may read, over all the attempts
// at all its entries: an entry whose size is more than its section has
// left shows its label only.
constexpr int64_t section_read_limit = int64_t{64} * 1024 * 1024;

// How many path components a section's entries may look up in all, across
// the links they follow (resolve.h): an entry that its section has none
// left for shows its label only.
constexpr long section_lookup_limit = 65536;

// A source of documents: a folder, whose every entry is read, or one file.
struct read_source {
  const char* path;
  bool folder;
};

// Plans the sources that the report reads, in the order it will begin
// them, so that the entries of each are read ahead while those before it
// print. Forgets any plan before. Borrows `sources`, which must live until
// finish_reading. At most most_planned_sources are planned.
constexpr int most_planned_sources = 16;
void plan_reading(const read_source* sources, int count);

// Begins reading the source `path` (a folder, or one file), relative to
// `directory` (AT_FDCWD for the working directory; an absolute `path`
// ignores it): the next one planned, or, where it is not the one planned
// next, on its own, dropping what is read ahead. Returns false when it is a
// folder that cannot be listed, with `*shortage` set to the error number
// where the program itself ran short of memory or file descriptors, or 0.
// Borrows every argument; `path` must live until the source's entries are
// read.
bool begin_source(int directory, const char* path, bool folder,
                  int* shortage);

// The name of the next entry of the source begun last, in the order the
// file system lists them (the file's own name for one file), or null when
// every entry has been read. The text lives until read_next_entry.
const char* next_entry_name();

// Reads the entry that next_entry_name named as one JSON document of any
// type, with Jansson's decoding of JSON_DECODE_ANY, and goes on to the
// next. A file that changed while it was read is read again, up to
// document_read_attempts times in all. Returns a new reference, owned by
// the caller; or null: the entry is not a regular file, cannot be read, is
// not one JSON value, or was left out (`failure` says why when it is not
// the entry's own kind or content). Any allocation that fails while a
// document loads counts as ENOMEM, since Jansson may then have dropped text
// from it; but where the document arena refused it for the document's
// memory limit (arena.h), the document is past its limits.
// REQUIRES: next_entry_name gave a name; no Jansson value from the
// document arena is alive, since the arena is released between reads.
json_t* read_next_entry(load_failure* failure);

// What cut the listing of the source begun last short, once
// next_entry_name has given null: nothing, the program's own failure, or
// writers that held the folder up past its section's time.
load_failure listing_failure();

// Ends the run's reading: lets the helper go and waits for it to end, and
// reaps every helper left behind that has ended. Forgets the plan.
// A process forked from one that reads may read only once its parent's
// reading was finished before the fork: until then the helper, its socket
// and the names it holds are the parent's, which a child's reading or
// finish would take from it.
void finish_reading();

// The one entry `name` of `directory` as begin_source, next_entry_name and
// read_next_entry read it, on its own.
// REQUIRES: no Jansson value from the document arena is alive.
json_t* load_entry(int directory, const char* name, load_failure* failure);

// load_entry of `path`, for a caller that does not ask why it gave null.
json_t* load_document(const char* path);

// The checks that reading makes, for tests that show what each one catches
// alone. The report makes them all and changes none.
struct document_read_checks {
  bool settle = true;  // begin only once a write would move the times on
  bool wait_for_writes = true;
  bool compare_status = true;
  // Called, while the helper waits, with the entry's O_PATH descriptor
  // and `data`, after the first piece of each attempt is read.
  void (*after_piece)(int fd, void* data) = nullptr;
  void* data = nullptr;
};
extern document_read_checks read_checks;

#endif  // ORVANE_REPORT_READ_H_
