#pragma once
// An operation queue that runs one operation at a time, in the order they
// were added, and can be suspended: while it is suspended, operations
// accumulate without running (one that already started finishes). It is the
// hand-off that holds work back until something is ready and then lets it
// through in order.
//
// Operations run on a serial dispatch queue labelled with the queue's name,
// so Queue::current() names it while one runs. An operation that throws is
// reported in the system log, as a work item's throw is (Dispatch.h), and
// the next one still starts.
//
// The queue owns nothing but its operations: it has no cap. A caller that
// adds from outside input decides how much may wait (operationCount).
//
// Thread-safety: every member may be called from any thread. Operations keep
// the queue alive until they have run; dropping the last reference to a
// queue with operations waiting while it is suspended frees them unrun.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"

namespace dispatch {

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
  struct Token {};

 public:
  // A queue named `name`, suspended from the start when asked.
  static std::shared_ptr<OperationQueue> make(std::string name, bool suspended = false);
  OperationQueue(Token, std::string name, bool suspended);
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  const std::string& name() const { return name_; }

  // Adds an operation behind those already waiting. An empty one is ignored.
  void addOperation(Work operation);

  // Suspending stops operations that have not started from starting;
  // resuming lets them run, in order.
  void setSuspended(bool suspended);
  bool isSuspended() const;

  // Operations waiting or running.
  std::size_t operationCount() const;

  // Waits until no operation waits or runs. While the queue stays suspended
  // with operations waiting, that is until someone resumes it or a close
  // drops them. Called from an
  // operation of this queue it would wait for itself forever: it aborts the
  // process with a message naming the queue instead.
  void waitUntilAllOperationsAreFinished();

  // Ends the queue for good, for an ordered shutdown: operations added from
  // now on are dropped. Those waiting run (unless the queue is suspended)
  // until `deadline` (real time); what has not started by then is released
  // unrun. An operation still running is waited for until `holdDeadline`.
  // Called from an operation of the queue it does not wait. Answers how many
  // operations it dropped; droppedAfterClose() counts later ones too.
  std::size_t close(std::chrono::steady_clock::time_point deadline,
                    std::chrono::steady_clock::time_point holdDeadline);
  std::size_t droppedAfterClose() const;
  // Takes operations again (tests that go on after a shutdown).
  void reopenForTesting();

 private:
  // Starts running operations on the dispatch queue when none runs and the
  // queue is not suspended.
  void startNextLocked() TV_REQUIRES(mutex_);
  void drain();

  const std::string name_;
  const QueuePtr queue_;
  mutable Mutex mutex_;
  CondVar idle_;
  std::deque<Work> waiting_ TV_GUARDED_BY(mutex_);
  bool suspended_ TV_GUARDED_BY(mutex_);
  bool running_ TV_GUARDED_BY(mutex_) = false;
  bool closed_ TV_GUARDED_BY(mutex_) = false;
  std::size_t dropped_ TV_GUARDED_BY(mutex_) = 0;  // dropped by and after close()
};

}  // namespace dispatch
