// The tallies of what kept entries out of the report beyond their own kind
// or content: the program's own failures, for want of its own resources or
// of what it cannot do without, which fail the report; and what a section's
// services did, which does not.
#ifndef ORVANE_REPORT_FAILURES_H_
#define ORVANE_REPORT_FAILURES_H_

#include <cstdint>
#include <cstdio>

// Whether `error` means that the program itself ran short of memory or file
// descriptors, rather than that an entry is at fault.
bool is_shortage(int error);

// What the program failed at.
enum class failure_kind : uint8_t {
  not_read,         // an entry, for want of memory, descriptors or processes
  not_listed,       // a folder, for want of memory or file descriptors
  member_left_out,  // an entry printed without a member masking could not set
  no_proc,          // an entry, /proc not being mounted
  foreign_proc,     // an entry, /proc showing another PID namespace's
  no_write_wait,    // an entry whose folder's file system shows no write
  helper_died,      // an entry whose helper process ended as it read it
  listing_died,     // a folder whose helper process ended as it listed it
};

// Counts one failure of `kind`, with its error number, or 0 for the kinds
// that have none.
void count_own_failure(failure_kind kind, int error);

// Why an entry whose service is at fault shows its label only.
enum class left_out : uint8_t {
  none,
  held_up,          // writers held it, or its section, up past their bounds
  kept_changing,    // it changed during every read it had time for
  past_limits,      // past what its section may read, look up or print, or
                    // what memory a document may take
  listing_held_up,  // a folder, listed only in part: writers held it up
};

// What kept an entry from loading beyond its own kind or content: at most
// one failure of the program's own, and what its service did.
struct load_failure {
  bool own = false;  // the program failed, at `kind` with `error`
  failure_kind kind = failure_kind::not_read;
  int error = 0;
  left_out service = left_out::none;
};

// Counts what `failure` holds of the program's own, if anything, and what
// it holds of the service's against the section titled `section`.
void count_load_failure(const load_failure& failure, const char* section);

// Prints on `stream` one line for each kind and error of the program's own
// failures counted since the last call, in the order they were first met,
// saying how many entries or folders it hit. Returns how many lines it
// printed, and forgets what they counted.
int report_own_failures(FILE* stream);

// Prints on `stream` one line for each kind of what services did that was
// counted since the last call, saying how many entries it left out and how
// many in each section, in the order met. Returns how many lines it
// printed, and forgets what they counted.
int report_left_out(FILE* stream);

#endif  // ORVANE_REPORT_FAILURES_H_
