#pragma once
// dispatch::SequenceChecker: the check that an object documented as used from
// one serial queue only (its "worker queue") really is. Such an object has no
// lock of its own; a call from anywhere else races with the worker and
// corrupts it silently. The checker makes that call fail loudly in tests.
//
//   class Store {
//     bool write(...) {
//       TV_DISPATCH_CHECK_SEQUENCE(sequence_);  // first line of every public operation
//       ...
//     }
//     dispatch::SequenceChecker sequence_;
//   };
//
// Binding. A checker made with a queue is bound to it from the start. A
// checker made without one binds at its first check to the innermost serial
// queue the caller holds (dispatch::currentSerialQueue(): the queue whose
// item runs, or that waits in a sync for this one; the main queue on the main
// thread outside any item). A caller that holds no serial queue (a plain
// thread, a concurrent queue's item) cannot be bound to and fails.
//
// The check. The caller passes when it holds the bound queue (as
// dispatch::isOnQueue answers: a sync onto another queue keeps holding it).
// Otherwise, in debug and sanitizer builds, the process aborts with a message
// naming the file and line, the bound queue and the queue the caller is on.
// With NDEBUG the macro checks nothing: no load, and the empty call it makes
// is inlined away. Either way the checker is a capability of clang's thread
// safety analysis (dispatch/ThreadSafety.h): a member TV_GUARDED_BY it is
// read only in a function that checked it first, or that TV_REQUIRES it. A
// destructor does not check (nor calls what does): the last owner may let go
// anywhere.
//
// Hand-over. detach() forgets the binding, so that the next check binds
// again: for an object made on one queue and then handed to the one it lives
// on, or handed from one worker to the next. A bound checker keeps its queue
// alive until it is detached or destroyed.
//
// Thread-safety: check, detach and bind may be called from any thread.

#include <atomic>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"

namespace dispatch {

class TV_CAPABILITY("sequence") SequenceChecker {
 public:
  // Binds at the first check.
  SequenceChecker() = default;
  // Bound to `queue` (null: binds at the first check).
  explicit SequenceChecker(QueuePtr queue);
  // A copy is a new object: it binds at its own first check. Assignment
  // leaves this checker's binding as it was.
  SequenceChecker(const SequenceChecker&) noexcept {}
  SequenceChecker& operator=(const SequenceChecker&) noexcept { return *this; }

  // Use TV_DISPATCH_CHECK_SEQUENCE, which names the caller's file and line.
  void check(const char* file, int line) const TV_ASSERT_CAPABILITY(this) {
    const Queue* bound = bound_.load(std::memory_order_acquire);
    if (bound == nullptr || !isOnQueue(*bound)) checkSlow(file, line);
  }
  // What the macro calls with NDEBUG: nothing, but the analysis learns the
  // caller is on the sequence, as a debug build checks it is.
  void checkedInDebugBuilds() const TV_ASSERT_CAPABILITY(this) {}
  // Forgets the queue; the next check binds again.
  void detach();
  // Binds to `queue` now, replacing any binding: for tests that use a
  // worker-only object from the test's own thread as if it were the worker.
  void bindForTesting(QueuePtr queue);

 private:
  void checkSlow(const char* file, int line) const;

  // Binding, detaching and failing take one lock shared by every checker:
  // they are rare, and a checker stays two words.
  static Mutex bindingMutex_;
  mutable QueuePtr queue_ TV_GUARDED_BY(bindingMutex_);
  // queue_.get(), written holding bindingMutex_, for the pass that takes no lock.
  mutable std::atomic<const Queue*> bound_{nullptr};
};

}  // namespace dispatch

#ifdef NDEBUG
#define TV_DISPATCH_CHECK_SEQUENCE(checker) (checker).checkedInDebugBuilds()
#else
#define TV_DISPATCH_CHECK_SEQUENCE(checker) (checker).check(__FILE__, __LINE__)
#endif
