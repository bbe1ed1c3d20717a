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
 public:
  // What one queued item applies; the item holds it.
  struct Waiting {
    std::optional<T> value;  // guarded by the kind's lock
    std::uint64_t epoch = 0;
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
    std::lock_guard lock(mutex_);
    if (joinIfWaiting) {
      if (const Claim latest = latest_.lock(); latest && latest->value && latest->epoch == epoch_) {
        return join(*latest->value, std::move(value));
      }
    }
    auto claim = std::make_shared<Waiting>();
    claim->value = std::move(value);
    claim->epoch = epoch_;
    if (!queue(claim)) return false;
    latest_ = claim;
    return true;
  }
  // The value the item holding `claim` applies now; none when a call applied
  // at once set it aside (discard).
  std::optional<T> take(const Claim& claim) {
    std::lock_guard lock(mutex_);
    if (latest_.lock() == claim) latest_.reset();
    std::optional<T> value = std::exchange(claim->value, std::nullopt);
    if (claim->epoch != epoch_) return std::nullopt;
    return value;
  }
  // A call applied at once, without waiting: the items that wait apply
  // nothing, so that none of them undoes it.
  void discard() {
    std::lock_guard lock(mutex_);
    ++epoch_;
    latest_.reset();
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<Waiting> latest_;  // guarded by mutex_
  std::uint64_t epoch_ = 0;        // guarded by mutex_
};

// The join of a kind whose latest call replaces what waits.
struct VUZLatestCallReplaces {
  template <class T>
  bool operator()(T& waiting, T&& later) const {
    waiting = std::move(later);
    return true;
  }
};
