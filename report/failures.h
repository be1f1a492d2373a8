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
  not_read,         // an entry, for want of memory or file descriptors
  not_listed,       // a folder, for want of memory or file descriptors
  not_watched,      // a changing entry, inotify's limits being reached
  member_left_out,  // an entry printed without a member masking could not set
};

// Counts one failure of `kind`, with its error number.
void count_own_failure(failure_kind kind, int error);

// What kept an entry from loading through no fault of its own: each is an
// error number, or 0.
struct load_failure {
  int ran_short = 0;    // memory or file descriptors ran short
  int not_watched = 0;  // it was changing and could not be watched
};

// Counts what `failure` holds, if anything.
void count_load_failure(const load_failure& failure);

// Prints on `stream` one line for each kind and error counted since the
// last call, in the order they were first met, saying how many entries or
// folders it hit. Returns how many lines it printed, and forgets what they
// counted.
int report_own_failures(FILE* stream);

#endif  // ORVANE_REPORT_FAILURES_H_
