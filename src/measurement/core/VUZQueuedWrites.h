#pragma once
// VUZQueuedWrites: the reading side of state that a serial queue owns and
// that writers change through work queued there (returning at once), for
// state read far more often than written. The rule it keeps is the queue's:
// a read issued after a write has returned (on the writer's thread, or on
// any thread the writer's return was made known to) sees that write. While
// no queued write waits to run, a read runs in place, under the lock;
// while one waits, the read goes behind it on the queue, as every read did
// before. A queued write runs under the same lock, so in-place reads never
// meet a write half done.
//
// Use: a writer calls queued() before it queues its work, and that work
// runs its change through apply() (exactly once per queued(); work that is
// dropped unrun leaves reads going through the queue, which is then how
// they behave anyway). Readers call read(). Work already running on the
// queue, other than a write, takes lock() itself. The state read and
// written this way is TV_GUARDED_BY(lock()); a change or a reader is run
// with it held, and says so (lock().assertHeld(), or TV_REQUIRES).
//
// Thread-safety: every member may be called from any thread. read() must not
// be called from the queue itself (it may wait for the queue), nor from
// inside a reader or a write (the lock is not recursive).

#include <atomic>
#include <cstdint>
#include <utility>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"

class VUZQueuedWrites {
 public:
  // Counts a write as waiting; call before queueing it.
  void queued() { waiting_.fetch_add(1, std::memory_order_relaxed); }

  // Runs a queued write's change under the lock, then counts it as done.
  template <class Change>
  void apply(Change&& change) {
    struct Done {
      std::atomic<std::uint64_t>& waiting;
      ~Done() { waiting.fetch_sub(1, std::memory_order_release); }
    } done{waiting_};
    dispatch::MutexLock lock(mutex_);
    std::forward<Change>(change)();
  }

  // Runs the reader under the lock: in place when no queued write waits,
  // else on the queue, behind every write queued before this call.
  template <class Reader>
  void read(const dispatch::QueuePtr& queue, Reader&& reader) {
    // Acquire: a count of zero reached by a write's release shows that write's change.
    if (waiting_.load(std::memory_order_acquire) == 0) {
      dispatch::MutexLock lock(mutex_);
      reader();
      return;
    }
    queue->sync([&] {
      dispatch::MutexLock lock(mutex_);
      reader();
    });
  }

  dispatch::Mutex& lock() const TV_RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  std::atomic<std::uint64_t> waiting_{0};
  mutable dispatch::Mutex mutex_;
};
