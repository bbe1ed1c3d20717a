/*
 * Starts the process-wide shutdown and keeps the two things it reports: whether a dropped call has
 * been logged, and how many events were not stored. Both are atomics shared by whichever threads
 * drop calls or let events go. Notes add to the count during the run, and the final tell adds the
 * events still waiting and logs the sum.
 */
#include "measurement/core/VUZShutdown.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "dispatch/Shutdown.h"
#include "oslog/OSLog.h"

namespace {

os_log_t shutdownLog() {
  static os_log_t log = os_log_create("com.rarure.measurement", "shutdown");
  return log;
}

std::atomic<bool> gDropLogged{false};
std::atomic<std::size_t> gEventsNotKept{0};

}  // namespace

void VUZShutdownMeasurement() {
  // Once per shutdown: a test process that ends its simulated process again
  // (dispatch::shutdown::resetForTesting) reports the first drop again.
  if (!dispatch::shutdown::hasBegun()) {
    gDropLogged.store(false);
    VUZShutdownResetEventsNotKept();
  }
  dispatch::shutdown::run();
}

bool VUZShutdownHasBegun() { return dispatch::shutdown::hasBegun(); }

void VUZShutdownNoteEventsNotKept(std::size_t events) {
  if (events > 0) gEventsNotKept.fetch_add(events, std::memory_order_relaxed);
}

std::size_t VUZShutdownTellEventsNotKept(std::size_t stillWaiting) {
  const std::size_t total = gEventsNotKept.load(std::memory_order_relaxed) + stillWaiting;
  if (total > 0) {
    os_log_error(shutdownLog(), "Measurement is shutting down: " + std::to_string(total) +
                                    " events logged before it began were not stored (its time bound passed first)");
  }
  return total;
}

void VUZShutdownResetEventsNotKept() { gEventsNotKept.store(0, std::memory_order_relaxed); }

void VUZShutdownNoteDroppedCall(std::string_view what) {
  // The exchange sets the flag and reads its old value in one step, so of several threads dropping
  // calls at once only one logs.
  if (gDropLogged.exchange(true)) return;
  os_log_with_type(shutdownLog(), OS_LOG_TYPE_DEFAULT,
                   "Measurement is shutting down: call dropped (" + std::string(what) +
                       "); later calls are dropped without a report");
}

std::chrono::steady_clock::time_point VUZShutdownDrainDeadline(const dispatch::shutdown::Budget& budget) {
  const auto now = std::chrono::steady_clock::now();
  if (budget.deadline <= now) return budget.deadline;
  // With 10 s left, min(0.4, 5) keeps 0.4 s and the drains get 9.6 s; with 0.5 s left, half is
  // smaller, so 0.25 s is kept.
  const auto kept = std::min<std::chrono::steady_clock::duration>(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(VUZShutdownSettleSeconds)),
      (budget.deadline - now) / 2);
  return budget.deadline - kept;
}
