#pragma once
// A value that only one thread at a time may read or change: a small box with
// its own lock. The lock is not recursive: a body run by withLock() must not
// call withLock() or value() on the same box. Doing so is a programming error
// that stops the process with a message, instead of hanging it.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <type_traits>
#include <utility>

#include "dispatch/ThreadSafety.h"

template <class Value>
class UnfairLock {
 public:
  explicit UnfairLock(Value value) : value_(std::move(value)) {}
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  // Runs `body` with exclusive, mutable access to the value and answers what
  // it answers. What the body throws reaches the caller after the lock is
  // released.
  template <class Body>
  std::invoke_result_t<Body&, Value&> withLock(Body&& body) {
    Guard guard(*this);
    return body(value_);
  }

  // A copy of the value.
  Value value() const {
    Guard guard(*this);
    return value_;
  }

 private:
  class TV_SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(const UnfairLock& box) TV_ACQUIRE(box.mutex_) : box_(box) {
      if (box_.owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        std::fputs("UnfairLock: the lock is already held by this thread (recursive use)\n", stderr);
        std::abort();
      }
      box_.mutex_.lock();
      box_.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Guard() TV_RELEASE() {
      box_.owner_.store(std::thread::id(), std::memory_order_relaxed);
      box_.mutex_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    const UnfairLock& box_;
  };

  mutable dispatch::Mutex mutex_;
  // The thread inside the lock, so that a recursive use is caught. Only the
  // holder writes it; another thread can never read its own id here.
  mutable std::atomic<std::thread::id> owner_{};
  Value value_ TV_GUARDED_BY(mutex_);
};
