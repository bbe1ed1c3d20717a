// The same state as Planted.cpp, each read after the check of its queue and
// each write under its lock: the build takes it, so a refusal of
// Planted.cpp is the analysis's and not a broken compiler call's.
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
  }

 private:
  int countOnSequence() const TV_REQUIRES(sequence_) { return count_; }

  dispatch::SequenceChecker sequence_;
  int count_ TV_GUARDED_BY(sequence_) = 0;
  dispatch::Mutex mutex_;
  std::string name_ TV_GUARDED_BY(mutex_);
};

int keptCount(const Kept& kept) { return kept.count(); }
