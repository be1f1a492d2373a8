// Arithmetic on timespec, for the waits of reading and of its helpers.
// Plain and inline: a helper forked from the report uses it too.
#ifndef ORVANE_REPORT_TIMES_H_
#define ORVANE_REPORT_TIMES_H_

#include <ctime>

constexpr long nanoseconds_a_second = 1000000000;

inline bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

inline bool is_zero(const timespec& time) {
  return time.tv_sec == 0 && time.tv_nsec == 0;
}

inline timespec plus(const timespec& a, const timespec& b) {
  timespec sum = {a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec};
  if (sum.tv_nsec >= nanoseconds_a_second) {
    ++sum.tv_sec;
    sum.tv_nsec -= nanoseconds_a_second;
  }
  return sum;
}

// a - b, or zero where b is later.
inline timespec minus(const timespec& a, const timespec& b) {
  if (before(a, b)) return {0, 0};
  timespec gap = {a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
  if (gap.tv_nsec < 0) {
    --gap.tv_sec;
    gap.tv_nsec += nanoseconds_a_second;
  }
  return gap;
}

#endif  // ORVANE_REPORT_TIMES_H_
