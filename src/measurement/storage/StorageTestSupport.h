#pragma once
// Helpers of the measurement storage tests (header only; tests and benchmarks
// include it): a fixture over a fresh home, and other processes to write and
// be killed or to read afresh.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "foundation/UserDefaults.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "testsupport/KilledWriter.h"
#include "testsupport/SharedInstances.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STORAGE_TEST_UNDER_TSAN 1
#endif
#endif

// ThreadSanitizer cannot follow a forked child that starts threads (every
// queue does); the crash and second-process tests hold no threads of their
// own to check and run in the AddressSanitizer build.
#ifdef STORAGE_TEST_UNDER_TSAN
#define SKIP_FORKS_UNDER_TSAN() GTEST_SKIP() << "forks a child: covered by the AddressSanitizer run"
#else
#define SKIP_FORKS_UNDER_TSAN() (void)0
#endif

namespace storage_test {

using testsupport::WriterProgress;

struct KilledWriterRun {
  int lastAcknowledged = -1;  // -1: none
  bool killed = false;        // ended by our SIGKILL
};

// Starts a forked child as a new process would be: no shared instances, no
// defaults in memory.
inline void freshProcessState() {
  testsupport::resetSharedInstancesForTesting();
  ns::UserDefaults::resetForTest();
}

// The killed-writer harness, with fresh shared instances in the writer: kills
// it with SIGKILL once it has acknowledged `step`, after a random pause below
// `jitter` so that rounds land anywhere in the write that follows. A writer
// that returns is not counted as killed.
inline KilledWriterRun killWriter(const std::function<void(WriterProgress&)>& writer, int step,
                                  std::chrono::microseconds jitter = std::chrono::microseconds(0)) {
  const auto run = testsupport::killWriter(
      [&](WriterProgress& progress) {
        freshProcessState();
        writer(progress);
      },
      jitter.count() > 0 ? testsupport::KillPoint::randomlyAfter(step, jitter)
                         : testsupport::KillPoint::afterStep(step));
  EXPECT_TRUE(run.killed()) << run.description;
  return KilledWriterRun{run.lastAcknowledged, run.killed()};
}

// Runs `body` in a forked child with fresh shared instances and answers the
// text it returns, or "<child ended with status N>" when it did not return normally.
inline std::string readInChild(const std::function<std::string()>& body) {
  return testsupport::readInChild([&] {
    freshProcessState();
    return body();
  });
}

}  // namespace storage_test
