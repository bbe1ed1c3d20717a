#include "dispatch/Shutdown.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <cstdio>
#include <thread>
#include <utility>

#include <unistd.h>

#include "dispatch/ThreadSafety.h"
#include "foundation/UserDefaults.h"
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

// Where a step stands in the run's order.
struct Place {
  Stage stage;
  int rank;
  std::size_t order;
  auto operator<=>(const Place&) const = default;
};
Place placeOf(const Registered& r) { return Place{r.stage, r.rank, r.order}; }

// The preferences' step: foundation cannot register it, so every run takes
// it. Its last attempts are made by the thread that retries refused writes,
// and a stuck one holds the exit no longer than any other running work.
StepResult endPreferenceWriteRetries(const Budget& budget) {
  const auto ended = ns::UserDefaults::endWriteRetries(budget.deadline, budget.holdDeadline);
  return StepResult{ended.skipped, !ended.heldInTime};
}

struct State {
  State() {
    steps.push_back(
        Registered{Stage::CloseStores, rank::kPreferences, "ns::UserDefaults", endPreferenceWriteRetries, nextOrder++});
  }

  Mutex mutex;
  CondVar ended;
  std::vector<Registered> steps TV_GUARDED_BY(mutex);
  std::set<std::string> hooked TV_GUARDED_BY(mutex);  // keys whose registration added an exit hook
  std::size_t nextOrder TV_GUARDED_BY(mutex) = 0;
  std::atomic<bool> begun{false};
  bool running TV_GUARDED_BY(mutex) = false;
  // While the run takes its steps: the place of the step it took last. A
  // step registered meanwhile at a later place (an owner made by a step, as
  // an engine started by a queue's last items) runs in its turn.
  bool takingSteps TV_GUARDED_BY(mutex) = false;
  std::optional<Place> taken TV_GUARDED_BY(mutex);
  std::thread::id runner TV_GUARDED_BY(mutex);
  Report report TV_GUARDED_BY(mutex);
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
    MutexLock lock(s.mutex);
    auto it = std::find_if(s.steps.begin(), s.steps.end(), [&](const Registered& r) { return r.key == key; });
    if (it != s.steps.end()) {
      it->stage = stage;
      it->rank = rank;
      it->step = std::move(step);
    } else {
      it = s.steps.insert(s.steps.end(), Registered{stage, rank, key, std::move(step), s.nextOrder++});
    }
    hook = s.hooked.insert(key).second;
    late = s.begun.load() && !(s.takingSteps && (!s.taken || placeOf(*it) > *s.taken));
  }
  if (late) {
    // Registered once the run has passed its place (something made during
    // the exit, on a thread the shutdown does not own): it ends at once, so
    // that a queue made now takes no work while statics are being destroyed.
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
  MutexLock lock(s.mutex);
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

bool runsInTurn(Stage stage, int rank) {
  State& s = state();
  MutexLock lock(s.mutex);
  if (!s.begun.load()) return true;
  // A new step sorts after every step of its place registered before it.
  return s.takingSteps && (!s.taken || Place{stage, rank, s.nextOrder} > *s.taken);
}

Report run(double timeBoundSeconds, double holdBoundSeconds) {
  State& s = state();
  {
    MutexLock lock(s.mutex);
    if (s.begun.load()) {
      if (s.running && s.runner != std::this_thread::get_id()) {
        s.ended.wait(s.mutex, [&]() TV_REQUIRES(s.mutex) { return !s.running; });
      }
      Report earlier = s.report;
      earlier.ranNow = false;
      return earlier;
    }
    s.begun.store(true, std::memory_order_release);
    s.running = true;
    s.takingSteps = true;
    s.taken.reset();
    s.runner = std::this_thread::get_id();
  }
  const auto started = SteadyClock::now();
  const Budget budget{after(started, timeBoundSeconds), after(started, timeBoundSeconds + holdBoundSeconds)};
  Report report;
  report.ranNow = true;
  // One step at a time, the next after the last taken: a step registered by
  // an earlier one (or by work its queue drained) joins the run in its place.
  for (;;) {
    Registered r;
    {
      MutexLock lock(s.mutex);
      const Registered* next = nullptr;
      for (const Registered& candidate : s.steps) {
        if (s.taken && !(placeOf(candidate) > *s.taken)) continue;
        if (next == nullptr || placeOf(candidate) < placeOf(*next)) next = &candidate;
      }
      if (next == nullptr) {
        s.takingSteps = false;
        break;
      }
      r = *next;
      s.taken = placeOf(r);
    }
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
    MutexLock lock(s.mutex);
    s.report = report;
    s.running = false;
  }
  s.ended.notify_all();
  return report;
}

namespace {
std::atomic<double> gDefaultTimeBoundForTesting{0};
}  // namespace

double defaultTimeBound() {
  const double set = gDefaultTimeBoundForTesting.load(std::memory_order_relaxed);
  return set > 0 ? set : kTimeBound;
}

void setDefaultTimeBoundForTesting(double seconds) {
  gDefaultTimeBoundForTesting.store(seconds > 0 ? seconds : 0, std::memory_order_relaxed);
}

void resetForTesting() {
  State& s = state();
  UniqueLock lock(s.mutex);
  s.ended.wait(lock, [&]() TV_REQUIRES(s.mutex) { return !s.running; });
  s.begun.store(false);
  s.takingSteps = false;
  s.taken.reset();
  s.outlived.store(false);
  s.report = Report{};
  lock.unlock();
  ns::UserDefaults::resumeWriteRetriesForTesting();
}

}  // namespace dispatch::shutdown
