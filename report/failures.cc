#include "report/failures.h"

#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

// The failures counted for report_own_failures, by what failed and its
// error, in the order they were first met.
struct own_failure {
  failure_kind kind;
  int error;
  long count;
};

// Far more than the kinds and errors that can occur together.
own_failure own_failures[16];
int own_failure_rows = 0;

}  // namespace

bool is_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

void count_own_failure(failure_kind kind, int error) {
  int row = 0;
  while (row < own_failure_rows &&
         (own_failures[row].kind != kind || own_failures[row].error != error))
    ++row;
  if (row == own_failure_rows) {
    if (row == static_cast<int>(std::size(own_failures))) --row;
    own_failures[row] = {kind, error, 0};
    own_failure_rows = row + 1;
  }
  ++own_failures[row].count;
}

void count_own_load_failure(const own_load_failure& failure) {
  if (failure.ran_short)
    count_own_failure(failure_kind::not_read, failure.ran_short);
  if (failure.no_proc) count_own_failure(failure_kind::no_proc, 0);
  if (failure.no_write_wait) count_own_failure(failure_kind::no_write_wait, 0);
}

int report_own_failures(FILE* stream) {
  for (int row = 0; row < own_failure_rows; ++row) {
    const own_failure& failure = own_failures[row];
    const bool one = failure.count == 1;
    const char* what = "";
    const char* why = failure.error ? std::strerror(failure.error) : "";
    switch (failure.kind) {
      case failure_kind::not_read:
        what = one ? "entry was not read" : "entries were not read";
        break;
      case failure_kind::not_listed:
        what = one ? "folder was not listed" : "folders were not listed";
        break;
      case failure_kind::no_proc:
        what = one ? "entry was not read" : "entries were not read";
        why = "/proc is not mounted";
        break;
      case failure_kind::no_write_wait:
        what = one ? "entry was not read" : "entries were not read";
        why = "their file system cannot show a write in progress";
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
