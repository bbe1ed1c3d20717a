/*
 * Runs added operations one at a time, in order, by draining a locked deque from a single item on
 * a serial dispatch queue. Adding or resuming schedules that item if none is pending; it then
 * takes operations until the deque is empty or the queue is suspended, and signals the condition
 * variable that waiters and close() sleep on. The mutex guards all changing state but is not held
 * while an operation runs, so an operation may itself add, suspend or close.
 */
#include "dispatch/OperationQueue.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "foundation/Error.h"
#include "oslog/OSLog.h"

namespace dispatch {

namespace {

os_log_t operationQueueLog() {
  static os_log_t log = os_log_create("com.tarvolen.dispatch", "operation-queue");
  return log;
}

void reportOperationThrow(const std::string& name, const std::string& what) {
  os_log_error(operationQueueLog(),
               "an operation on queue \"" + name + "\" threw " + what + "; the queue goes on");
}

}  // namespace

std::shared_ptr<OperationQueue> OperationQueue::make(std::string name, bool suspended) {
  return std::make_shared<OperationQueue>(Token{}, std::move(name), suspended);
}

OperationQueue::OperationQueue(Token, std::string name, bool suspended)
    : name_(std::move(name)), queue_(Queue::serial(name_)), suspended_(suspended) {}

void OperationQueue::addOperation(Work operation) {
  if (!operation) return;
  UniqueLock lock(mutex_);
  if (closed_) {
    ++dropped_;
    lock.unlock();
    return;  // the operation is released here, without the lock
  }
  waiting_.push_back(std::move(operation));
  startNextLocked();
}

void OperationQueue::setSuspended(bool suspended) {
  MutexLock lock(mutex_);
  suspended_ = suspended;
  // When suspending, this returns at once; a drain already under way sees the flag before it takes
  // its next operation.
  startNextLocked();
}

bool OperationQueue::isSuspended() const {
  MutexLock lock(mutex_);
  return suspended_;
}

std::size_t OperationQueue::operationCount() const {
  MutexLock lock(mutex_);
  return waiting_.size() + (running_ ? 1 : 0);
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  if (isOnQueue(queue_)) {
    os_log_fault(operationQueueLog(), "waiting for the operation queue \"" + name_ + "\" from its own operation would deadlock");
    std::abort();
  }
  MutexLock lock(mutex_);
  idle_.wait(mutex_, [this]() TV_REQUIRES(mutex_) { return waiting_.empty() && !running_; });
}

std::size_t OperationQueue::close(std::chrono::steady_clock::time_point deadline,
                                  std::chrono::steady_clock::time_point holdDeadline) {
  const bool fromInside = isOnQueue(queue_);
  std::deque<Work> dropped;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    // While suspended, waiting operations cannot shrink in number, so this wait then needs only
    // the running one to end.
    if (!fromInside) {
      idle_.wait_until(mutex_, deadline,
                       [this]() TV_REQUIRES(mutex_) { return !running_ && (waiting_.empty() || suspended_); });
    }
    // Swapping under the lock leaves a drain nothing more to take, and the dropped work is
    // destroyed only after the lock is released. With 3 dropped here and 2 added later, this call
    // answers 3 and droppedAfterClose() 5.
    dropped.swap(waiting_);
    dropped_ += dropped.size();
    // A waiter on a suspended queue waits for what was dropped: nothing
    // else would tell it that nothing waits any more.
    if (!dropped.empty()) idle_.notify_all();
    if (!fromInside) idle_.wait_until(mutex_, holdDeadline, [this]() TV_REQUIRES(mutex_) { return !running_; });
  }
  return dropped.size();
}

std::size_t OperationQueue::droppedAfterClose() const {
  MutexLock lock(mutex_);
  return dropped_;
}

void OperationQueue::reopenForTesting() {
  MutexLock lock(mutex_);
  closed_ = false;
  dropped_ = 0;
}

void OperationQueue::startNextLocked() {
  if (running_ || suspended_ || waiting_.empty()) return;
  // Set before the item runs, so that further adds do not schedule a second drain.
  running_ = true;
  queue_->async([self = shared_from_this()] { self->drain(); });
}

// One dispatch item runs operations until none waits or the queue is
// suspended: handing each over as an item of its own would cost a wake-up
// per operation.
void OperationQueue::drain() {
  for (;;) {
    // Scoped to one round, so an operation and its captures are destroyed, unlocked, before the
    // next is taken.
    Work operation;
    {
      MutexLock lock(mutex_);
      if (suspended_ || waiting_.empty()) {
        // Cleared under the same lock as the check: a later add finds it false and schedules a new
        // drain, so no operation is stranded.
        running_ = false;
        idle_.notify_all();
        return;
      }
      operation = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // An exception leaving this loop would skip the reset of running_, and no later drain would
    // start.
    try {
      operation();
    } catch (const ns::Exception& e) {
      reportOperationThrow(name_, "ns::Exception " + e.name() + ": " + e.reason());
    } catch (const std::exception& e) {
      reportOperationThrow(name_, std::string("std::exception: ") + e.what());
    } catch (...) {
      reportOperationThrow(name_, "an exception of unknown type");
    }
  }
}

}  // namespace dispatch
