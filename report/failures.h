// The tally of the program's own failures: what it could not do for want
// of its own resources, or could not watch, as against what an entry's own
// fault kept from the report, which shows only in its label alone.
#ifndef ORVANE_REPORT_FAILURES_H_
#define ORVANE_REPORT_FAILURES_H_

#include <cstdio>

// Whether `error` means that the program itself ran short of memory or file
// descriptors, rather than that an entry is at fault.
bool is_shortage(int error);

// What the program failed at.
enum class failure_kind {
  not_read,         // an entry, for want of memory, descriptors or processes
  not_listed,       // a folder, for want of memory or file descriptors
  member_left_out,  // an entry printed without a member masking could not set
  no_proc,          // an entry, /proc not being mounted
  no_write_wait,    // an entry on a file system where no write can be waited for
};

// Counts one failure of `kind`, with its error number, or 0 for the kinds
// that have none.
void count_own_failure(failure_kind kind, int error);

// What kept an entry from loading through no fault of its own.
struct own_load_failure {
  int ran_short = 0;  // the error number, when the program ran short
  bool no_proc = false;
  bool no_write_wait = false;
};

// Counts what `failure` holds, if anything.
void count_own_load_failure(const own_load_failure& failure);

// Prints on `stream` one line for each kind and error counted since the
// last call, in the order they were first met, saying how many entries or
// folders it hit. Returns how many lines it printed, and forgets what they
// counted.
int report_own_failures(FILE* stream);

#endif  // ORVANE_REPORT_FAILURES_H_
