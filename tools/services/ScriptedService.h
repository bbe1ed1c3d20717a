#pragma once
// What the stand-ins of the remote services share: the replies a test
// scripted for the next requests, and a record of what a service received
// that a test can wait on. Both may be used from any thread: handlers run on
// the connections' threads while the test reads.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "services/LocalServer.h"

namespace services {

// The next requests get the scripted replies, one each, in turn; once they
// are used up the service answers by itself (with its default reply, or as
// it works out).
class ReplyScript {
 public:
  explicit ReplyScript(Reply defaultReply = Reply::text(204, "")) : defaultReply_(std::move(defaultReply)) {}

  // Appended after the replies still waiting.
  void append(std::vector<Reply> replies) {
    dispatch::MutexLock lock(mutex_);
    for (Reply& reply : replies) scripted_.push_back(std::move(reply));
  }
  void setDefaultReply(Reply reply) {
    dispatch::MutexLock lock(mutex_);
    defaultReply_ = std::move(reply);
  }
  // The next scripted reply, counted as answered; nullopt when none waits.
  std::optional<Reply> takeScripted() {
    dispatch::MutexLock lock(mutex_);
    if (scripted_.empty()) return std::nullopt;
    ++answered_;
    Reply reply = std::move(scripted_.front());
    scripted_.pop_front();
    return reply;
  }
  // The next scripted reply, or the default one; counted as answered.
  Reply next() {
    if (auto reply = takeScripted()) return std::move(*reply);
    dispatch::MutexLock lock(mutex_);
    ++answered_;
    return defaultReply_;
  }
  std::size_t answeredCount() const {
    dispatch::MutexLock lock(mutex_);
    return answered_;
  }

 private:
  mutable dispatch::Mutex mutex_;
  std::deque<Reply> scripted_ TV_GUARDED_BY(mutex_);
  Reply defaultReply_ TV_GUARDED_BY(mutex_);
  std::size_t answered_ TV_GUARDED_BY(mutex_) = 0;
};

// What a service received, in arrival order.
template <class T>
class Recording {
 public:
  void add(T item) {
    dispatch::MutexLock lock(mutex_);
    items_.push_back(std::move(item));
    arrived_.notify_all();
  }
  std::vector<T> all() const {
    dispatch::MutexLock lock(mutex_);
    return items_;
  }
  std::size_t count() const {
    dispatch::MutexLock lock(mutex_);
    return items_.size();
  }
  // Waits until at least `count` items arrived; false when the limit passed first.
  bool waitForCount(std::size_t count, std::chrono::milliseconds limit) const {
    dispatch::MutexLock lock(mutex_);
    return arrived_.wait_for(mutex_, limit, [&]() TV_REQUIRES(mutex_) { return items_.size() >= count; });
  }
  void clear() {
    dispatch::MutexLock lock(mutex_);
    items_.clear();
  }

 private:
  mutable dispatch::Mutex mutex_;
  mutable dispatch::CondVar arrived_;
  std::vector<T> items_ TV_GUARDED_BY(mutex_);
};

}  // namespace services
