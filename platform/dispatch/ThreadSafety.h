#pragma once
// The thread rules the compiler checks. A member that one lock guards, or
// that only its object's worker queue touches, says so with an attribute
// instead of a comment, and clang's -Wthread-safety (on where a library
// asks for it: the measurement engine's) refuses a read or write that does
// not hold the lock or has not checked the queue:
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
// member read under either of two rules (written on the queue under the
// lock, read on the queue without it or elsewhere under it) keeps one rule
// here, and the reader outside it says why in TV_NO_THREAD_SAFETY_ANALYSIS.
// cmake/thread_safety_fixture holds the planted faults that show the build
// refuses them.
//
// Other compilers see no attributes and check nothing.

#include <mutex>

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
#define TV_TRY_ACQUIRE(...) TV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TV_ASSERT_CAPABILITY(x) TV_THREAD_ANNOTATION(assert_capability(x))
// The function answers a reference to the capability it names.
#define TV_RETURN_CAPABILITY(x) TV_THREAD_ANNOTATION(lock_returned(x))
// The analysis skips the function; its comment says why the rule holds.
#define TV_NO_THREAD_SAFETY_ANALYSIS TV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace dispatch {

// A std::mutex the analysis knows as a lock.
class TV_CAPABILITY("mutex") Mutex {
 public:
  void lock() TV_ACQUIRE() { mutex_.lock(); }
  void unlock() TV_RELEASE() { mutex_.unlock(); }
  bool try_lock() TV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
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

}  // namespace dispatch
