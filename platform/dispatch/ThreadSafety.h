#pragma once
// The thread rules the compiler checks. A member that one lock guards, or
// that only its object's worker queue touches, says so with an attribute
// instead of a comment, and clang's -Wthread-safety (on for every target of
// the tree, with -Werror) refuses a read or write that does not hold the
// lock or has not checked the queue:
//
//   class Engine {
//     void onWorker() {
//       TV_DISPATCH_CHECK_SEQUENCE(sequence_);  // the worker queue from here on
//       ++count_;
//     }
//     void anywhere() {
//       dispatch::MutexLock lock(mutex_);
//       name_ = "x";
//     }
//     dispatch::SequenceChecker sequence_;     // dispatch/SequenceChecker.h
//     int count_ TV_GUARDED_BY(sequence_) = 0;
//     dispatch::Mutex mutex_;
//     std::string name_ TV_GUARDED_BY(mutex_);
//   };
//
// A private helper that callers reach only after their own check says so
// with TV_REQUIRES(sequence_). The analysis looks at one function at a time:
// a lambda is a function of its own, and checks again what it reads. A
// member read under either of two rules (written on the queue holding the
// lock, read on the queue without it or elsewhere holding it) keeps one rule
// here, and the reader outside it says why in TV_NO_THREAD_SAFETY_ANALYSIS.
// A lock of state that lives for the process (a registry, a slot read
// until the exit) is a namespace-scope `constinit dispatch::Mutex`: made at
// compile time, nothing to destroy. What it guards says TV_GUARDED_BY it,
// or, where that is a never-destroyed object reached through an accessor,
// the accessor says TV_REQUIRES it.
// cmake/thread_safety_fixture holds the planted faults that show the build
// refuses them.
//
// The locks here are the only ones the tree holds as members: a plain
// Mutex (with MutexLock, or UniqueLock where a scope lets go and takes it
// again), a SharedMutex (ReaderLock, WriterLock), a RecursiveMutex for the
// few objects whose callbacks may come back into them, and a CondVar that
// waits on a Mutex. Each costs what the standard lock under it costs.
//
// Other compilers see no attributes and check nothing.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TV_THREAD_ANNOTATION(x)
#endif

// A type that is a capability (a lock, a queue's sequence), named in messages.
#define TV_CAPABILITY(name) TV_THREAD_ANNOTATION(capability(name))
// An object that holds a capability for its lifetime (a scoped lock).
#define TV_SCOPED_CAPABILITY TV_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only while the capability is held.
#define TV_GUARDED_BY(x) TV_THREAD_ANNOTATION(guarded_by(x))
// What the pointer member points to is, only while the capability is held.
#define TV_PT_GUARDED_BY(x) TV_THREAD_ANNOTATION(pt_guarded_by(x))
// The function is called only while the capabilities are held.
#define TV_REQUIRES(...) TV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function is called only while they are not (it takes them itself).
#define TV_EXCLUDES(...) TV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes, gives back, or checks that the caller holds the capability.
#define TV_ACQUIRE(...) TV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TV_RELEASE(...) TV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TV_ACQUIRE_SHARED(...) TV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TV_RELEASE_SHARED(...) TV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TV_RELEASE_GENERIC(...) TV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TV_TRY_ACQUIRE_SHARED(...) TV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The function is called only while the capabilities are held, shared at least.
#define TV_REQUIRES_SHARED(...) TV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TV_ASSERT_SHARED_CAPABILITY(x) TV_THREAD_ANNOTATION(assert_shared_capability(x))
// Locks of one object are taken in this order (checked with -Wthread-safety-beta only).
#define TV_ACQUIRED_BEFORE(...) TV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TV_ACQUIRED_AFTER(...) TV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TV_TRY_ACQUIRE(...) TV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TV_ASSERT_CAPABILITY(x) TV_THREAD_ANNOTATION(assert_capability(x))
// The function answers a reference to the capability it names.
#define TV_RETURN_CAPABILITY(x) TV_THREAD_ANNOTATION(lock_returned(x))
// The analysis skips the function; its comment says why the rule holds.
#define TV_NO_THREAD_SAFETY_ANALYSIS TV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace dispatch {

class CondVar;

// A std::mutex the analysis knows as a lock. Made at compile time and with
// nothing to destroy, it may be a static or a namespace-scope lock
// (constinit) without a constructor at start or a destructor at exit.
class TV_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TV_ACQUIRE() { mutex_.lock(); }
  void unlock() TV_RELEASE() { mutex_.unlock(); }
  bool try_lock() TV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis the caller holds it, where a function cannot say so
  // in its signature (a callback run holding it); nothing at run time.
  void assertHeld() const TV_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::lock_guard does.
class TV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() TV_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a Mutex for its scope, and may let go of it and take it again
// inside the scope, as std::unique_lock does; it lets go at the end only if
// it holds it then.
class TV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) TV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~UniqueLock() TV_RELEASE() {
    if (held_) mutex_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() TV_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() TV_RELEASE() {
    held_ = false;
    mutex_.unlock();
  }
  bool ownsLock() const { return held_; }
  Mutex& mutex() const TV_RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A condition variable over a Mutex the caller holds: each wait lets go of
// it while it sleeps and holds it again when it returns, as
// std::condition_variable does over a std::unique_lock. Waits with a
// predicate test it holding the lock; the predicate is a lambda, which the
// analysis checks on its own: one that reads guarded members says so with
// TV_REQUIRES on the lambda, or with mutex.assertHeld() as its first line.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(Mutex& mutex) TV_REQUIRES(mutex) {
    Adopted held(mutex);
    cv_.wait(held.lock);
  }
  template <typename Predicate>
  void wait(Mutex& mutex, Predicate ready) TV_REQUIRES(mutex) {
    Adopted held(mutex);
    cv_.wait(held.lock, std::move(ready));
  }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      TV_REQUIRES(mutex) {
    Adopted held(mutex);
    return cv_.wait_until(held.lock, deadline);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready)
      TV_REQUIRES(mutex) {
    Adopted held(mutex);
    return cv_.wait_until(held.lock, deadline, std::move(ready));
  }
  template <typename Rep, typename Period>
  std::cv_status wait_for(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout) TV_REQUIRES(mutex) {
    Adopted held(mutex);
    return cv_.wait_for(held.lock, timeout);
  }
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout, Predicate ready)
      TV_REQUIRES(mutex) {
    Adopted held(mutex);
    return cv_.wait_for(held.lock, timeout, std::move(ready));
  }
  // The same waits through the scoped lock that holds the mutex.
  void wait(UniqueLock& lock) TV_NO_THREAD_SAFETY_ANALYSIS { wait(lock.mutex()); }
  template <typename Predicate>
  void wait(UniqueLock& lock, Predicate ready) TV_NO_THREAD_SAFETY_ANALYSIS {
    wait(lock.mutex(), std::move(ready));
  }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline)
      TV_NO_THREAD_SAFETY_ANALYSIS {
    return wait_until(lock.mutex(), deadline);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready)
      TV_NO_THREAD_SAFETY_ANALYSIS {
    return wait_until(lock.mutex(), deadline, std::move(ready));
  }
  template <typename Rep, typename Period>
  std::cv_status wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout)
      TV_NO_THREAD_SAFETY_ANALYSIS {
    return wait_for(lock.mutex(), timeout);
  }
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate ready)
      TV_NO_THREAD_SAFETY_ANALYSIS {
    return wait_for(lock.mutex(), timeout, std::move(ready));
  }

 private:
  // The caller's hold of the mutex, lent to the standard wait and given back.
  struct Adopted {
    explicit Adopted(Mutex& mutex) : lock(mutex.mutex_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

// A std::shared_mutex the analysis knows: many readers or one writer.
class TV_CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() TV_ACQUIRE() { mutex_.lock(); }
  void unlock() TV_RELEASE() { mutex_.unlock(); }
  void lock_shared() TV_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() TV_RELEASE_SHARED() { mutex_.unlock_shared(); }
  void assertHeld() const TV_ASSERT_CAPABILITY(this) {}
  void assertReaderHeld() const TV_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex shared (a reader) for its scope.
class TV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) TV_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~ReaderLock() TV_RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex exclusively (the writer) for its scope.
class TV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) TV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() TV_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// A std::recursive_mutex the analysis knows. The analysis counts one hold
// per function: a function that takes it while it holds it already (or
// while it TV_REQUIRES it) is refused, as with a Mutex; a function its
// caller reaches holding it, and that does not say TV_REQUIRES, takes it
// again: the re-entry the lock is for. One that needs it held says
// TV_REQUIRES as with a Mutex.
class TV_CAPABILITY("recursive mutex") RecursiveMutex {
 public:
  void lock() TV_ACQUIRE() { mutex_.lock(); }
  void unlock() TV_RELEASE() { mutex_.unlock(); }
  bool try_lock() TV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void assertHeld() const TV_ASSERT_CAPABILITY(this) {}

 private:
  std::recursive_mutex mutex_;
};

// Holds a RecursiveMutex for its scope.
class TV_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) TV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~RecursiveMutexLock() TV_RELEASE() { mutex_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
};

}  // namespace dispatch
