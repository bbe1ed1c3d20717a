#pragma once
// The waiting calls of a kind whose latest call is all that counts in the
// end: a state the caller sets (enablement, the user ID, the session
// timeout, the default event parameters, ...). Each call queues an item of
// its own while its kind has room (VUZEventQueueBound): every call then
// takes effect at its place in line, among the other kinds' calls. Past the
// room, a call joins its value to the latest item of its kind that still
// waits (replacing it, or merging with it for a kind whose calls add up)
// instead of being dropped: a flood of one kind holds no more than its room
// and one item, whatever the callers do, and the state still ends as the
// last call left it. A joined call takes effect at the place of the item it
// joined, earlier than its own: only ever within a flood of its kind.
//
// An item dropped unrun (a queue closed at the end) lets go of its value
// with it: a later call queues anew rather than joining a value no item will
// apply.
//
// Thread-safety: any thread. `offer` queues under the kind's lock, so that no
// call joins an item that failed to be queued; the queuing must post the
// item, never run it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

template <class T>
class VUZLatestCall {
  struct Core;

 public:
  // What one queued item applies; the item holds it.
  class Waiting {
   public:
    explicit Waiting(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    // An item let go unrun is no longer one to join.
    ~Waiting() {
      if (!published_) return;
      std::lock_guard lock(core_->mutex);
      if (core_->latest == this) core_->latest = nullptr;
    }

   private:
    friend class VUZLatestCall;
    const std::shared_ptr<Core> core_;
    std::optional<T> value_;     // guarded by core_->mutex once published
    std::uint64_t epoch_ = 0;    // fixed before it is published
    bool published_ = false;     // set once, under core_->mutex, before anyone else sees it
  };
  using Claim = std::shared_ptr<Waiting>;

  // With `joinIfWaiting` (the kind has no room) and an item of the kind
  // still waiting, `join(T& waiting, T&& value)` folds the call's value into
  // the latest one and answers whether it took it (false drops the call).
  // Otherwise `queue(claim)` queues a new item that will take() the value
  // with that claim, and answers whether it could (false drops the call).
  // Answers whether the call was taken.
  template <class Join, class Queue>
  bool offer(T value, bool joinIfWaiting, Join&& join, Queue&& queue) {
    Claim claim;
    {
      std::lock_guard lock(core_->mutex);
      if (joinIfWaiting) {
        if (Waiting* latest = core_->latest; latest && latest->value_ && latest->epoch_ == core_->epoch) {
          return join(*latest->value_, std::move(value));
        }
      }
      claim = std::make_shared<Waiting>(core_);
      claim->value_ = std::move(value);
      claim->epoch_ = core_->epoch;
      // Published before it is queued: a call on another thread may join it
      // as soon as the lock is let go, and the item may run at once.
      claim->published_ = true;
      core_->latest = claim.get();
      if (queue(claim)) return true;
      core_->latest = nullptr;
      claim->published_ = false;
    }
    return false;
  }
  // The value the item holding `claim` applies now; none when a call applied
  // at once set it aside (discard).
  std::optional<T> take(const Claim& claim) {
    std::lock_guard lock(core_->mutex);
    if (core_->latest == claim.get()) core_->latest = nullptr;
    std::optional<T> value = std::exchange(claim->value_, std::nullopt);
    if (claim->epoch_ != core_->epoch) return std::nullopt;
    return value;
  }
  // A call applied at once, without waiting: the items that wait apply
  // nothing, so that none of them undoes it.
  void discard() {
    std::lock_guard lock(core_->mutex);
    ++core_->epoch;
    core_->latest = nullptr;
  }

 private:
  // Shared with the items, which may outlive the owner of the kind's calls.
  struct Core {
    std::mutex mutex;
    Waiting* latest = nullptr;  // guarded by mutex: the item to join, if one waits
    std::uint64_t epoch = 0;    // guarded by mutex
  };
  const std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// The join of a kind whose latest call replaces what waits. The value
// replaced goes with the call, after the kind's lock is let go.
struct VUZLatestCallReplaces {
  template <class T>
  bool operator()(T& waiting, T&& later) const {
    std::swap(waiting, later);
    return true;
  }
};
