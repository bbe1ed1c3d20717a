// The same state as Planted.cpp, each read after the check of its queue and
// each read or write holding its lock (a shared lock's writes exclusively),
// each wait under its lock with a predicate that says so: the build takes it,
// so a refusal of Planted.cpp is the analysis's and not a broken compiler
// call's.
#include <memory>
#include <string>

#include "dispatch/SequenceChecker.h"
#include "dispatch/ThreadSafety.h"

class Kept {
 public:
  int count() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    return countOnSequence();
  }
  void rename(std::string name) {
    dispatch::MutexLock lock(mutex_);
    name_ = std::move(name);
    ready_.notify_all();
  }

  int readWithLock() const {
    dispatch::ReaderLock lock(tableMutex_);
    return table_;
  }
  void writeAsWriter(int value) {
    dispatch::WriterLock lock(tableMutex_);
    table_ = value;
  }

  void waitForName() {
    dispatch::MutexLock lock(mutex_);
    ready_.wait(mutex_, [&]() TV_REQUIRES(mutex_) { return !name_.empty(); });
  }
  bool waitForNameThroughScope() {
    dispatch::UniqueLock lock(mutex_);
    return ready_.wait_for(lock, std::chrono::milliseconds(1), [&] {
      mutex_.assertHeld();
      return !name_.empty();
    });
  }

  void helperWithLock() {
    dispatch::MutexLock lock(mutex_);
    renameLocked("x");
  }

  void writePointee() {
    dispatch::MutexLock lock(mutex_);
    *buffer_ = 1;
  }

  int readRecursive() {
    dispatch::RecursiveMutexLock outer(recursiveMutex_);
    return depth_;
  }

  std::size_t readBeforeUnlock() {
    dispatch::UniqueLock lock(mutex_);
    std::size_t size = name_.size();
    lock.unlock();
    lock.lock();
    return size + name_.size();
  }

 private:
  int countOnSequence() const TV_REQUIRES(sequence_) { return count_; }
  void renameLocked(std::string name) TV_REQUIRES(mutex_) { name_ = std::move(name); }

  dispatch::SequenceChecker sequence_;
  int count_ TV_GUARDED_BY(sequence_) = 0;
  dispatch::Mutex mutex_;
  dispatch::CondVar ready_;
  std::string name_ TV_GUARDED_BY(mutex_);
  std::unique_ptr<int> buffer_ TV_PT_GUARDED_BY(mutex_) = std::make_unique<int>(0);
  mutable dispatch::SharedMutex tableMutex_;
  int table_ TV_GUARDED_BY(tableMutex_) = 0;
  dispatch::RecursiveMutex recursiveMutex_;
  int depth_ TV_GUARDED_BY(recursiveMutex_) = 0;
};

int keptCount(const Kept& kept) { return kept.count(); }
