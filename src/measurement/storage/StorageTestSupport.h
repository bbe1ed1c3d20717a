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

// The writer's side of killWriter: tells the parent how far it got.
class WriterProgress {
 public:
  explicit WriterProgress(int fd) : fd_(fd) {}
  // Step `step` is done: what it wrote must survive the kill.
  void acknowledge(int step) {
    if (::write(fd_, &step, sizeof step) != static_cast<ssize_t>(sizeof step)) _exit(3);
  }

 private:
  int fd_;
};

struct KilledWriterRun {
  int lastAcknowledged = -1;  // -1: none
  bool killed = false;        // ended by our SIGKILL
};

// Runs `writer` in a forked child (with fresh shared instances, as a new
// process has) and kills it with SIGKILL once it has acknowledged `step`, after
// a random pause below `jitter` so that rounds land anywhere in the write that
// follows. A writer that returns exits with 0 and is not counted as killed.
inline KilledWriterRun killWriter(const std::function<void(WriterProgress&)>& writer, int step,
                                  std::chrono::microseconds jitter = std::chrono::microseconds(0)) {
  KilledWriterRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const pid_t child = fork();
  if (child == 0) {
    ::close(fds[0]);
    testsupport::resetSharedInstancesForTesting();
    ns::UserDefaults::resetForTest();
    WriterProgress progress(fds[1]);
    writer(progress);
    _exit(0);
  }
  ::close(fds[1]);
  int acknowledged = -1;
  while (acknowledged < step && ::read(fds[0], &acknowledged, sizeof acknowledged) == sizeof acknowledged) {
  }
  if (jitter.count() > 0) {
    std::mt19937_64 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % static_cast<std::uint64_t>(jitter.count())));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Acknowledgements still in the pipe count: they were made before the kill.
  int last = acknowledged;
  while (::read(fds[0], &last, sizeof last) == sizeof last) acknowledged = last;
  ::close(fds[0]);
  run.lastAcknowledged = acknowledged;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return run;
}

// Runs `body` in a forked child with fresh shared instances and answers the
// text it returns, or "<child failed>" when it did not return normally.
inline std::string readInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  const pid_t child = fork();
  if (child == 0) {
    ::close(fds[0]);
    testsupport::resetSharedInstancesForTesting();
    ns::UserDefaults::resetForTest();
    const std::string text = body();
    const ssize_t written = ::write(fds[1], text.data(), text.size());
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "<child failed>";
}

}  // namespace storage_test
