// State the build must refuse to touch, planted as a file of any library of
// the tree would hold it; each line marked "refused" must fail, and nothing
// else: a count only the worker queue may read, read without checking the
// queue; members of a lock, of a shared lock and of a recursive one, read or
// written without holding them (or, the shared one, written holding it only
// shared); a wait on a condition without the lock, and a wait whose
// predicate reads what the lock guards without saying it runs under it; a
// helper that needs the lock, called without it; the pointee of a guarded
// pointer written without the lock; a member read after its scoped lock let go.
#include <memory>
#include <string>

#include "dispatch/SequenceChecker.h"
#include "dispatch/ThreadSafety.h"

class Planted {
 public:
  int count() const { return count_; }  // refused
  void rename(std::string name) { name_ = std::move(name); }  // refused

  int readWithoutLock() const { return table_; }  // refused
  void writeAsReader(int value) {
    dispatch::ReaderLock lock(tableMutex_);
    table_ = value;  // refused
  }

  void waitWithoutLock() { ready_.wait(mutex_); }  // refused
  void waitReadingUnheld() {
    dispatch::MutexLock lock(mutex_);
    ready_.wait(mutex_, [&] { return !name_.empty(); });  // refused
  }

  void helperWithoutLock() { renameLocked("x"); }  // refused

  void writePointee() { *buffer_ = 1; }  // refused

  int readRecursive() const { return depth_; }  // refused

  std::size_t readAfterUnlock() {
    dispatch::UniqueLock lock(mutex_);
    lock.unlock();
    return name_.size();  // refused
  }

 private:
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

int plantedCount(const Planted& planted) { return planted.count(); }
