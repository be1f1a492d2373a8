/*
 * Keeps two tables of counts while a report runs and prints each as summary lines on request.
 * Failures of the program itself go into one, and entries or folders left out because of what
 * services did go into the other; one load failure can add to both. Counting finds or adds a row
 * through a shared helper, and each report function prints its table, empties it and returns the
 * number of lines written. The tables are plain globals with no lock, so calls must not overlap.
 */
#include "report/failures.h"

#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

// The program's own failures counted for report_own_failures, by what
// failed and its error, in the order they were first met.
struct own_failure {
  failure_kind kind;
  // An errno value, or 0 where there is none to describe.
  int error;
  long count;
};

// Far more than the kinds and errors that can occur together.
own_failure own_failures[16];
// Rows below this index are in use; setting it to 0 empties the table, since a row is written
// whole before it is counted in.
int own_failure_rows = 0;

// What services did, counted for report_left_out, by kind and section, in
// the order first met.
struct left_out_count {
  left_out kind;
  // Only the pointer is kept, so the text must stay valid and unchanged until report_left_out has
  // printed it.
  const char* section;
  long count;
};

// Every kind in every section the report has.
left_out_count left_out_counts[48];
int left_out_rows = 0;

// Adds one to the row of `rows` that `matches`, or to a new row made by
// `make`; into the last row when all `capacity` are taken.
template <typename Row, typename Matches, typename Make>
void count_in(Row* rows, int capacity, int* used, Matches matches, Make make) {
  int row = 0;
  while (row < *used && !matches(rows[row])) ++row;
  if (row == *used) {
    if (row == capacity) --row;
    rows[row] = make();
    *used = row + 1;
  }
  // A row fresh from `make` has a count of 0, so this one step serves new and existing rows alike.
  ++rows[row].count;
}

}  // namespace

// EMFILE is the process's own limit on descriptors, ENFILE the whole system's.
bool is_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// Kind and error together pick the row: two not_read failures with EMFILE share one row with a
// count of 2, while one with ENOMEM gets a row of its own.
void count_own_failure(failure_kind kind, int error) {
  count_in(
      own_failures, static_cast<int>(std::size(own_failures)),
      &own_failure_rows,
      [&](const own_failure& row) {
        return row.kind == kind && row.error == error;
      },
      [&] { return own_failure{kind, error, 0}; });
}

void count_load_failure(const load_failure& failure, const char* section) {
  if (failure.own) count_own_failure(failure.kind, failure.error);
  if (failure.service == left_out::none) return;
  // strcmp and the "%s" that prints the section both need a string, so null becomes an empty one.
  if (!section) section = "";
  count_in(
      left_out_counts, static_cast<int>(std::size(left_out_counts)),
      &left_out_rows,
      [&](const left_out_count& row) {
        // Sections are compared by their text, so equal names at different addresses share a row.
        return row.kind == failure.service &&
               std::strcmp(row.section, section) == 0;
      },
      [&] { return left_out_count{failure.service, section, 0}; });
}

// Each row gives one line, so the row count is also the number of lines. A not_read row with
// EMFILE and a count of 2 prints "2 entries were not read", then the text of that error.
int report_own_failures(FILE* stream) {
  for (int row = 0; row < own_failure_rows; ++row) {
    const own_failure& failure = own_failures[row];
    const bool one = failure.count == 1;
    const char* what = one ? "entry was not read" : "entries were not read";
    const char* why = failure.error ? std::strerror(failure.error) : "";
    // Kinds that leave `why` alone end their line with the text of the errno; the others replace
    // it with a fixed reason, whatever error was counted.
    switch (failure.kind) {
      case failure_kind::not_read:
        break;
      case failure_kind::not_listed:
        what = one ? "folder was not listed" : "folders were not listed";
        break;
      case failure_kind::no_proc:
        why = "/proc is not mounted";
        break;
      case failure_kind::foreign_proc:
        why = "/proc does not show this process";
        break;
      case failure_kind::no_write_wait:
        why = one ? "its file system cannot show a write in progress"
                  : "their file system cannot show a write in progress";
        break;
      case failure_kind::helper_died:
        why = one ? "its helper process died" : "their helper processes died";
        break;
      case failure_kind::listing_died:
        what = one ? "folder was not listed whole" : "folders were not listed whole";
        why = one ? "its helper process died" : "their helper processes died";
        break;
      case failure_kind::member_left_out:
        what = one ? "entry was printed with a masked member left out"
                   : "entries were printed with a masked member left out";
        break;
    }
    (void)std::fprintf(stream, "orvane-report: %ld %s: %s\n", failure.count,
                       what, why);
  }
  const int lines = own_failure_rows;
  own_failure_rows = 0;
  return lines;
}

// Prints one line for each kind, with its total and then its sections. Rows of held_up in A with
// 2, kept_changing in A with 1 and held_up in B with 3 give two lines: the first totals 5 and ends
// "2 in A, 3 in B", and the third row is skipped because its kind has been printed.
int report_left_out(FILE* stream) {
  int lines = 0;
  for (int first = 0; first < left_out_rows; ++first) {
    const left_out kind = left_out_counts[first].kind;
    bool earlier = false;  // the kind has had its line
    long total = 0;
    for (int row = 0; row < left_out_rows; ++row) {
      if (left_out_counts[row].kind != kind) continue;
      if (row < first) earlier = true;
      total += left_out_counts[row].count;
    }
    if (earlier) continue;
    const bool one = total == 1;
    // Each message stops after a colon and a space; the sections and the newline are added below.
    switch (kind) {
      case left_out::held_up:
        (void)std::fprintf(stream,
                           "orvane-report: writers held up %ld %s, which %s: ",
                           total, one ? "entry" : "entries",
                           one ? "shows its name only" : "show their names only");
        break;
      case left_out::kept_changing:
        (void)std::fprintf(
            stream, "orvane-report: %ld %s while %s read, and %s: ", total,
            one ? "entry kept changing" : "entries kept changing",
            one ? "it was" : "they were",
            one ? "shows its name only" : "show their names only");
        break;
      case left_out::past_limits:
        (void)std::fprintf(
            stream, "orvane-report: %ld %s past %s section's limits, and %s: ",
            total, one ? "entry was" : "entries were", one ? "its" : "their",
            one ? "shows its name only" : "show their names only");
        break;
      case left_out::listing_held_up:
        (void)std::fprintf(
            stream,
            "orvane-report: writers held up the listing of %ld %s, which %s "
            "only the entries listed by then: ",
            total, one ? "folder" : "folders", one ? "shows" : "show");
        break;
      // count_load_failure returns before counting this kind, so no row holds it.
      case left_out::none:
        break;
    }
    const char* separator = "";
    // Starting at `first` misses nothing, as no earlier row has this kind.
    for (int row = first; row < left_out_rows; ++row) {
      if (left_out_counts[row].kind != kind) continue;
      (void)std::fprintf(stream, "%s%ld in %s", separator,
                         left_out_counts[row].count,
                         left_out_counts[row].section);
      separator = ", ";
    }
    (void)std::fputc('\n', stream);
    ++lines;
  }
  // Emptied once printed, so a later call reports only what is counted after this one.
  left_out_rows = 0;
  return lines;
}
