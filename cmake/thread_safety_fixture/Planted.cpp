// State the build must refuse to touch, planted as an engine file would hold
// it: a count only the worker queue may read, read without checking the
// queue, and a name one lock guards, written without the lock.
#include <string>

#include "dispatch/SequenceChecker.h"
#include "dispatch/ThreadSafety.h"

class Planted {
 public:
  int count() const { return count_; }
  void rename(std::string name) { name_ = std::move(name); }

 private:
  dispatch::SequenceChecker sequence_;
  int count_ TV_GUARDED_BY(sequence_) = 0;
  dispatch::Mutex mutex_;
  std::string name_ TV_GUARDED_BY(mutex_);
};

int plantedCount(const Planted& planted) { return planted.count(); }
