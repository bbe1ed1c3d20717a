#pragma once
// This thread's CPU time, for tests that compare two costs measured in the
// same run as a ratio (never against a fixed time): other work on the
// machine does not count.

#include <time.h>

#include <algorithm>
#include <functional>
#include <limits>

namespace testsupport {

// The least of three runs' CPU time (this thread's) of `f`, in seconds.
inline double leastThreadCpuSeconds(const std::function<void()>& f) {
  double least = std::numeric_limits<double>::infinity();
  for (int run = 0; run < 3; ++run) {
    timespec begin{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &begin);
    f();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    least = std::min(least, static_cast<double>(end.tv_sec - begin.tv_sec) + (end.tv_nsec - begin.tv_nsec) * 1e-9);
  }
  return least;
}

}  // namespace testsupport
