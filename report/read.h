// Reading the entries of the device's directories as JSON documents: each
// as one version of it, whole, however its writer rewrites it meanwhile,
// and within bounded time, however its writer stalls.
//
// A read takes the file's status, waits until a write would move its change
// time on, waits for a write in progress to end, reads up to the size in the
// status and compares the status after with it. A write in progress set its
// times when it began and holds the file's lock to its end: waiting for the
// lock catches one that began before the status, and the times catch any
// that begins during the read. Helper processes (helper.h) do the waiting
// and the reading, and are left behind when writers hold them up longer than
// document_wait_limit for one document, or report_wait_limit for the run.
#ifndef ORVANE_REPORT_READ_H_
#define ORVANE_REPORT_READ_H_

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

#include <jansson.h>

#include "report/failures.h"
#include "report/helper.h"
#include "util/handles.h"

// How many times a file that changes while it is read is read in all.
constexpr int document_read_attempts = 3;

// How long writers may hold up the report: for one document, over all its
// reads, and for the whole run. An honest write of a document ends within
// milliseconds; a document whose writer has not ended by then shows its
// label only. Besides, the first read of a document may wait for the clock
// to pass its change time, up to the file system's time step.
constexpr timespec document_wait_limit = {1, 0};
constexpr timespec report_wait_limit = {5, 0};

// What is left of report_wait_limit in this run: once it is spent, nothing
// is waited for any more. Tests set it back.
extern timespec report_wait_left;

// How many entries a queue holds: resolved, and asked of a helper, which
// waits for their writers and reads them while the report prints the ones
// before.
constexpr int entries_ahead = 16;

// What is left to do for an entry of a queue.
enum class entry_state : uint8_t {
  done,    // nothing: it shows its label only
  to_read,
  asked,   // its first piece is asked for, of the helper that reads ahead
};

// An entry of a queue.
struct queued_entry {
  gtext_ptr name;
  fd_ptr file;  // O_PATH, of the regular file the entry resolves to
  struct stat status = {};  // of the file, before this read of it
  write_wait wait = write_wait::none;
  timespec time_step = {};  // of the file system's change times, at least
  timespec left = document_wait_limit;  // and its first wait for the clock
  int reads = 0;                        // begun
  own_load_failure failure;  // what kept the entry from being read
  entry_state state = entry_state::done;
  uint64_t asked_of = 0;  // which of the helpers that read ahead
  uint64_t id = 0;
};

// Entries on their way to be read, in order. Only one queue may hold
// entries at a time: they share the helper that reads ahead.
struct entry_queue {
  queued_entry entries[entries_ahead];
  int first = 0;
  int count = 0;
};

// Resolves the entry `name` of the directory open at `directory` (AT_FDCWD
// for the working directory; an absolute `name` ignores it) as open_entry
// does, and adds it at the end of `queue`, asking a helper for its first
// piece. Only a regular file is read, on a file system where a write in
// progress can be waited for. REQUIRES: `queue` is not full. Borrows every
// argument.
void enqueue_entry(entry_queue* queue, int directory, const char* name);

// As enqueue_entry, for the regular file open at `fd` with the status
// `status`, named "". Borrows `fd`.
void enqueue_file(entry_queue* queue, int fd, const struct stat& status);

// The name of the entry at the front of `queue`. REQUIRES: it is not empty.
const char* front_name(const entry_queue& queue);

// Reads the entry at the front of `queue` as one JSON document of any type,
// with Jansson's decoding of JSON_DECODE_ANY, and takes it off. A file that
// changed while it was read is read again, up to document_read_attempts
// times in all. Returns a new reference, owned by the caller; or null: the
// entry is not a regular file, cannot be read, kept changing, was held up
// by its writer past the limits, or is not one JSON value. `failure` tells
// when the program itself was at fault, and is left with none otherwise.
// Any allocation that fails while a document loads counts as ENOMEM, since
// Jansson may then have dropped text from it.
// REQUIRES: `queue` is not empty, and no Jansson value from the document
// arena is alive, since the arena is released between reads.
json_t* read_front(entry_queue* queue, own_load_failure* failure);

// enqueue_entry and read_front of the one entry `name` in `directory`.
// REQUIRES: no other queue holds entries; no Jansson value from the
// document arena is alive.
json_t* load_entry(int directory, const char* name, own_load_failure* failure);

// enqueue_file and read_front of the file open at `fd`.
// REQUIRES: as load_entry.
json_t* read_document(int fd, const struct stat& status,
                      own_load_failure* failure);

// load_entry of `path`, for a caller that does not ask why it gave null.
json_t* load_document(const char* path);

// The checks that reading makes, for tests that show what each one catches
// alone. The report makes them all and changes none.
struct document_read_checks {
  bool settle = true;  // begin only once a write would move the times on
  bool wait_for_writes = true;
  bool compare_status = true;
  // Called with the entry's descriptor and `data` after each piece is read.
  void (*after_piece)(int fd, void* data) = nullptr;
  void* data = nullptr;
};
extern document_read_checks read_checks;

#endif  // ORVANE_REPORT_READ_H_
