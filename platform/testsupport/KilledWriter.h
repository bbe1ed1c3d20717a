#pragma once
// The killed-writer harness. Data that must survive a crash is tested by
// killing (SIGKILL) a process in the middle of writing it, then checking what
// a fresh process reads: no stored file, database or queue of ours may be
// left unreadable, and nothing the writer was told is stored may be lost.
//
// A test hands over the writer and the point to kill it at:
//
//   for (int round = 0; round < 3; ++round) {
//     const auto run = testsupport::killWriter(
//         [&](testsupport::WriterProgress& progress) {
//           Store store(path);             // fresh objects, made in the child
//           for (int i = 0;; ++i) {
//             if (!store.add(record(i))) return 1;
//             progress.acknowledge(i);     // record i is durable from here on
//           }
//         },
//         testsupport::KillPoint::randomlyAfter(20, std::chrono::milliseconds(2)));
//     ASSERT_TRUE(run.killed()) << run.description;
//     // What a fresh process reads: every acknowledged record, whole.
//     EXPECT_EQ(testsupport::readInChild([&] { return problemsIn(Store(path), run.lastAcknowledged); }), "");
//   }
//
// The writer runs in a forked child (see testsupport/Process.h for what a
// forked child may use) and reports its progress through `acknowledge`;
// what it returns (if anything) becomes its exit code, so a writer that
// fails can say how.
// The parent kills it at the chosen point:
//  - afterStep(n): as soon as step n is acknowledged;
//  - randomlyAfter(n, limit): after step n, plus a random wait below `limit`,
//    so that rounds land anywhere within a write (the seed is in the run's
//    description; TV_KILL_SEED=<seed> replays it);
//  - whenHeld(): when the writer calls holdForKill(), for example from a test
//    hook of the code under test between two of its own writes: the kill
//    lands exactly there.
// Acknowledgements still in flight when the kill lands are read too:
// `lastAcknowledged` is the last one the writer made. A writer that ends by
// itself, or reaches no kill point within a minute, is not killed by surprise:
// `killed()` is false and the description says what happened.
//
// Usable from any test binary: the measurement store, persisted state and
// bundle tests stand on it as the preference, keychain and heartbeat ones do.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "testsupport/Process.h"

namespace testsupport {

// The writer's side: tells the parent how far it got. Made by killWriter.
class WriterProgress {
 public:
  explicit WriterProgress(int fd) : fd_(fd) {}
  // Step `step` (zero or more) is done: what it wrote survives the kill.
  void acknowledge(int step);
  // Tells the parent the writer stands where it is to be killed, and waits
  // there for the kill.
  [[noreturn]] void holdForKill();

 private:
  int fd_;
};

class KillPoint {
 public:
  static KillPoint afterStep(int step);
  static KillPoint randomlyAfter(int step, std::chrono::microseconds limit);
  static KillPoint whenHeld();

  int step() const { return step_; }
  std::chrono::microseconds limit() const { return limit_; }
  bool held() const { return held_; }

 private:
  int step_ = -1;
  std::chrono::microseconds limit_{0};
  bool held_ = false;
};

struct KilledWriterRun {
  // The last step the writer acknowledged, -1 for none.
  int lastAcknowledged = -1;
  // The writer's exitStatus: 128 + SIGKILL when the harness killed it.
  int exitStatus = -1;
  // How the writer ended, for the failure message of a test.
  std::string description;
  // When the harness sent the kill (the steady clock, taken just before it);
  // unset when it sent none. For tests that set what the writer did against
  // the moment it died.
  std::optional<std::chrono::steady_clock::time_point> killedAt;

  bool killed() const;
};

namespace detail {
KilledWriterRun killWriter(const std::function<int(WriterProgress&)>& writer, const KillPoint& point);
}

// The same with the writer in a fresh process, for code whose threads a
// forked copy would lack: this test program started again, running only the
// test `filter` names (runTestProgram), with `options`. That test finds its
// progress through writerProgressFromEnvironment() and skips when it answers
// nothing, as it does when the program runs all its tests.
KilledWriterRun killTestProgram(const std::string& filter, const KillPoint& point, SpawnOptions options = {});
std::optional<WriterProgress> writerProgressFromEnvironment();

// Runs `writer` (called with a WriterProgress&; returns an exit code, or
// nothing when it loops until killed) in a forked child and kills it at
// `point`. Call it from the test's thread; it returns once the child is gone.
template <typename Writer>
KilledWriterRun killWriter(Writer&& writer, const KillPoint& point) {
  if constexpr (std::is_void_v<std::invoke_result_t<Writer&, WriterProgress&>>) {
    return detail::killWriter(
        [&](WriterProgress& progress) {
          writer(progress);
          return 0;
        },
        point);
  } else {
    return detail::killWriter([&](WriterProgress& progress) { return static_cast<int>(writer(progress)); }, point);
  }
}

}  // namespace testsupport
