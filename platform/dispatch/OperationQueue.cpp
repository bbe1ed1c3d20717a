#include "dispatch/OperationQueue.h"

#include <cstdlib>
#include <utility>

#include "oslog/OSLog.h"

namespace dispatch {

std::shared_ptr<OperationQueue> OperationQueue::make(std::string name, bool suspended) {
  return std::make_shared<OperationQueue>(Token{}, std::move(name), suspended);
}

OperationQueue::OperationQueue(Token, std::string name, bool suspended)
    : name_(std::move(name)), queue_(Queue::serial(name_)), suspended_(suspended) {}

void OperationQueue::addOperation(Work operation) {
  if (!operation) return;
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(operation));
  startNextLocked();
}

void OperationQueue::setSuspended(bool suspended) {
  std::lock_guard lock(mutex_);
  suspended_ = suspended;
  startNextLocked();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + (running_ ? 1 : 0);
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  if (isOnQueue(queue_)) {
    static os_log_t log = os_log_create("com.tarvolen.dispatch", "operation-queue");
    os_log_fault(log, "waiting for the operation queue \"" + name_ + "\" from its own operation would deadlock");
    std::abort();
  }
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return waiting_.empty() && !running_; });
}

void OperationQueue::startNextLocked() {
  if (running_ || suspended_ || waiting_.empty()) return;
  running_ = true;
  Work operation = std::move(waiting_.front());
  waiting_.pop_front();
  queue_->async([self = shared_from_this(), operation = std::move(operation)] {
    // Finishes the operation even when it throws (the dispatch queue reports
    // the throw once this guard has let the next one start).
    struct Finish {
      OperationQueue& queue;
      ~Finish() { queue.operationFinished(); }
    } finish{*self};
    operation();
  });
}

void OperationQueue::operationFinished() {
  std::lock_guard lock(mutex_);
  running_ = false;
  startNextLocked();
  if (waiting_.empty() && !running_) idle_.notify_all();
}

}  // namespace dispatch
