#include "dispatch/Shutdown.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <cstdio>
#include <thread>
#include <utility>

#include <unistd.h>

#include "oslog/OSLog.h"

namespace dispatch::shutdown {

namespace {

struct Registered {
  Stage stage;
  int rank;
  std::string key;
  Step step;
  std::size_t order;
};

struct State {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<Registered> steps;
  std::set<std::string> hooked;  // keys whose registration added an exit hook
  std::size_t nextOrder = 0;
  std::atomic<bool> begun{false};
  bool running = false;
  std::thread::id runner;
  Report report;
  // Work of a step outlived the hold bound (in the run or in a step that
  // registered late): it may still be reading statics, so the exit hook ends
  // the process without destroying any.
  std::atomic<bool> outlived{false};
};

// Never destroyed: the exit hook reads it while statics are destroyed.
State& state() {
  static auto* made = new State();
  return *made;
}

os_log_t shutdownLog() {
  static os_log_t log = os_log_create("com.tarvolen.dispatch", "shutdown");
  return log;
}

// The exit hook. Work that outlived the hold bound still runs on a thread
// the exit does not wait for, and may read any static; destroying them under
// it is a use after free. The process ends here instead, with the exit's
// status and its standard streams flushed, as a kill would end it: what that
// work had not committed is lost, never half-written.
void runAtExit(int status, void*) {
  run();
  if (!state().outlived.load(std::memory_order_acquire)) return;
  std::fflush(nullptr);
  ::_exit(status);
}

SteadyClock::time_point after(SteadyClock::time_point from, double seconds) {
  if (!(seconds >= 0)) seconds = 0;
  seconds = std::min(seconds, 3600.0);
  return from + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

void add(Stage stage, int rank, const std::string& key, Step step) {
  if (!step) return;
  State& s = state();
  bool hook = false;
  bool late = false;
  const Step lateStep = step;
  {
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.steps.begin(), s.steps.end(), [&](const Registered& r) { return r.key == key; });
    if (it != s.steps.end()) {
      it->stage = stage;
      it->rank = rank;
      it->step = std::move(step);
    } else {
      s.steps.push_back(Registered{stage, rank, key, std::move(step), s.nextOrder++});
    }
    hook = s.hooked.insert(key).second;
    late = s.begun.load();
  }
  if (late) {
    // Registered after the run took its steps (something made during the
    // exit, on a thread the shutdown does not own): it ends at once, so that
    // a queue made now takes no work while statics are being destroyed.
    const auto now = SteadyClock::now();
    try {
      const StepResult result = lateStep(Budget{now, after(now, kHoldBound)});
      if (result.held) s.outlived.store(true, std::memory_order_release);
      if (result.skipped > 0 || result.held) {
        os_log_error(shutdownLog(), "shutdown step \"" + key + "\" registered after the end ran at once and skipped work");
      }
    } catch (...) {
      os_log_error(shutdownLog(), "shutdown step \"" + key + "\" threw; the shutdown goes on");
    }
    return;
  }
  // on_exit rather than atexit: the hook needs the exit's status to end the
  // process with it (above). Both share one list, in reverse order.
  if (hook) ::on_exit(runAtExit, nullptr);
}

void remove(const std::string& key) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::erase_if(s.steps, [&](const Registered& r) { return r.key == key; });
}

void addQueue(int rank, const std::string& key, std::weak_ptr<Queue> queue) {
  add(Stage::DrainQueues, rank, key, [queue = std::move(queue)](const Budget& budget) {
    StepResult result;
    if (const auto q = queue.lock()) {
      const CloseOutcome outcome = q->close(budget.deadline, budget.holdDeadline);
      result.skipped = outcome.dropped;
      result.held = !outcome.heldInTime;
    }
    return result;
  });
}

bool hasBegun() { return state().begun.load(std::memory_order_acquire); }

Report run(double timeBoundSeconds, double holdBoundSeconds) {
  State& s = state();
  std::vector<Registered> steps;
  {
    std::unique_lock lock(s.mutex);
    if (s.begun.load()) {
      if (s.running && s.runner != std::this_thread::get_id()) s.ended.wait(lock, [&] { return !s.running; });
      Report earlier = s.report;
      earlier.ranNow = false;
      return earlier;
    }
    s.begun.store(true, std::memory_order_release);
    s.running = true;
    s.runner = std::this_thread::get_id();
    steps = s.steps;
  }
  std::stable_sort(steps.begin(), steps.end(), [](const Registered& a, const Registered& b) {
    if (a.stage != b.stage) return a.stage < b.stage;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.order < b.order;
  });
  const auto started = SteadyClock::now();
  const Budget budget{after(started, timeBoundSeconds), after(started, timeBoundSeconds + holdBoundSeconds)};
  Report report;
  report.ranNow = true;
  for (const Registered& r : steps) {
    StepResult result;
    try {
      result = r.step(budget);
    } catch (...) {
      os_log_error(shutdownLog(), "shutdown step \"" + r.key + "\" threw; the shutdown goes on");
    }
    report.skipped += result.skipped;
    if (result.held) report.heldPast.push_back(r.key);
  }
  report.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  if (report.skipped > 0) {
    os_log_error(shutdownLog(), "shutdown skipped " + std::to_string(report.skipped) +
                                    " queued work items left when its time bound passed");
  }
  for (const std::string& key : report.heldPast) {
    os_log_fault(shutdownLog(), "shutdown: work running on \"" + key +
                                    "\" outlived the hold bound; the exit goes on without destroying statics");
  }
  if (!report.heldPast.empty()) s.outlived.store(true, std::memory_order_release);
  {
    std::lock_guard lock(s.mutex);
    s.report = report;
    s.running = false;
  }
  s.ended.notify_all();
  return report;
}

void resetForTesting() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.ended.wait(lock, [&] { return !s.running; });
  s.begun.store(false);
  s.outlived.store(false);
  s.report = Report{};
}

}  // namespace dispatch::shutdown
