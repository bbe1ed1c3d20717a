/*
 * Enforces that an object is used from one serial queue. The inline check passes without a lock
 * when the cached pointer names a queue the caller holds. Anything else reaches checkSlow, which
 * binds, passes or aborts under the mutex that also covers detaching and rebinding.
 */
#include "dispatch/SequenceChecker.h"

#include <cstdlib>
#include <string>

#include "oslog/OSLog.h"

namespace dispatch {

constinit Mutex SequenceChecker::bindingMutex_;

// bound_ reads the member because the parameter has been moved from, so queue_ must stay declared
// before bound_.
SequenceChecker::SequenceChecker(QueuePtr queue) : queue_(std::move(queue)), bound_(queue_.get()) {}

void SequenceChecker::detach() {
  MutexLock lock(bindingMutex_);
  bound_.store(nullptr, std::memory_order_release);
  queue_.reset();
}

void SequenceChecker::bindForTesting(QueuePtr queue) {
  MutexLock lock(bindingMutex_);
  queue_ = std::move(queue);
  bound_.store(queue_.get(), std::memory_order_release);
}

void SequenceChecker::checkSlow(const char* file, int line) const {
  QueuePtr expected;
  {
    MutexLock lock(bindingMutex_);
    if (!queue_) {
      // The first check binds, unless another thread's bound it meanwhile.
      queue_ = currentSerialQueue();
      bound_.store(queue_.get(), std::memory_order_release);
      if (queue_) return;
      static os_log_t log = os_log_create("com.tarvolen.dispatch", "queue");
      os_log_fault(log, std::string(file) + ":" + std::to_string(line) +
                            ": a worker-only object was first used outside any serial queue");
      std::abort();
    }
    if (isOnQueue(*queue_)) return;
    // The copy keeps the queue alive for the failure message once the lock is released, even if
    // another thread detaches.
    expected = queue_;
  }
  failQueueAssertion(expected, file, line);
}

}  // namespace dispatch
