#pragma once
// The waiting calls of a kind whose latest call is all that counts in the
// end: a state the caller sets (enablement, the user ID, the session
// timeout, the default event parameters, a reset, ...). This is the one
// place where calls of such a kind are joined.
//
// Each call queues an item of its own while its kind has room
// (VUZEventQueueBound): every call then takes effect at its place in line,
// among the other kinds' calls. Past the room, a call joins its value to the
// newest item of its kind that still waits (replacing it, or merging with it
// for a kind whose calls add up: VUZJoinCalls) instead of being dropped. An
// item goes through two stages, the entry class's serial queue and the
// engine's worker queue; the value stays in the item until the stage that
// applies it takes it, so the newest item can be joined until then. A kind
// that applies a part of its value on the serial queue (the entry class's
// switch) is joined only before that part ran; an item without a place that
// reaches the serial queue while an older one of its kind waits for the
// worker joins that one instead of queuing another worker item. So a flood
// of one kind holds no more than its room and two items, whatever the
// callers do, and the state still ends as the last call left it. A joined
// call takes effect at the place of the item it joined, earlier than its own:
// only ever within a flood of its kind.
//
// Joins never cross a reset: each call is made in the reset epoch current
// when it is made (VUZAnalytics raises it with each reset it queues), and a
// call joins only an item of its own epoch, so a call made after a reset
// returned never takes effect before that reset.
//
// A kind whose waiting calls are applied as one (the resets: one wipe does
// for all of them) folds each call into the newest call of the kind made
// after it, when one has been made by the time its item runs, wherever that
// one is on its way (and, when none has, after waiting a moment for one:
// takeFolding), so that a flood of such calls costs one application however
// fast the worker keeps up. A call that must see what the calls before it
// did (a question answered from what is stored) keeps the calls before it
// and those after it apart: it is queued under the kind's lock
// (queueApart), so that where it stands among them is where it stands in
// line, and no call is folded across it. What the calls of other kinds
// between the two do is the caller's to settle (VUZAnalytics: what the
// later call wipes is void; an enablement call between them applies in its
// turn).
//
// Every call of every kind takes its number from one process-wide count, so
// that what the end finds unapplied can be put back in the order of the
// calls, across kinds.
//
// An item dropped unrun (a queue closed at the end) lets go of its value
// with it, except while the process ends: then the value is kept among the
// kind's leftovers, which the end applies once the queues have closed
// (VUZAnalytics' settle), so that the latest call of the kind is not lost.
//
// Thread-safety: any thread; the kind's lock guards its items and what it
// keeps of them. `offer` and `queueApart` queue under it, so that no call
// joins an item that failed to be queued and the calls of the kind and those
// that keep them apart are in line in the order of the lock; the queuing
// must post the work, never run it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dispatch/Shutdown.h"
#include "dispatch/ThreadSafety.h"
#include "measurement/engine/VUZEventQueueBound.h"

// The join of a kind whose latest call replaces what waits: the value
// replaced goes with the call, after the kind's lock is let go. A kind
// whose calls add up overloads this for its value.
template <class T>
bool VUZJoinCalls(T& waiting, T&& later) {
  std::swap(waiting, later);
  return true;
}

// The order of the calls of every kind (VUZLatestCall's items and leftovers).
inline constinit std::atomic<std::uint64_t> gVUZLatestCallOrder{0};

template <class T>
class VUZLatestCall {
  struct Core;

 public:
  // What one queued item applies; the item holds it.
  class Item {
   public:
    explicit Item(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    // An item let go unrun is no longer one to join; while the process
    // ends its value is kept for the end to apply.
    ~Item() {
      dispatch::MutexLock lock(core_->mutex);
      if (!published_) return;
      core_->forget(this);
      if (core_->applies(*this) && dispatch::shutdown::hasBegun()) {
        core_->leftovers.push_back(Leftover{seq_, epoch_, pastSerialQueue_, std::move(*value_)});
      }
    }

   private:
    friend class VUZLatestCall;
    // Says to the analysis that the lane's lock, which the caller holds, is
    // this item's: the items of a lane are guarded by the lane's lock (one
    // item's path to it is not the lane's own).
    void heldWithItsLane() const TV_ASSERT_CAPABILITY(core_->mutex) {}
    const std::shared_ptr<Core> core_;
    std::optional<T> value_ TV_GUARDED_BY(core_->mutex);
    std::uint64_t seq_ TV_GUARDED_BY(core_->mutex) = 0;
    std::uint64_t epoch_ TV_GUARDED_BY(core_->mutex) = 0;
    // For a kind whose calls are applied as one: the calls that keep them
    // apart queued before it (queueApart).
    std::uint64_t apart_ TV_GUARDED_BY(core_->mutex) = 0;
    std::uint64_t discards_ TV_GUARDED_BY(core_->mutex) = 0;
    // The flags last, in one word: every call makes an item, and a word more
    // took an enablement call's in a flood to the next allocation size and
    // half a microsecond more.
    bool pastSerialQueue_ TV_GUARDED_BY(core_->mutex) = false;
    // Set once, before anyone else sees the item.
    bool published_ TV_GUARDED_BY(core_->mutex) = false;
  };
  using Claim = std::shared_ptr<Item>;

  // A value the end found unapplied (see above).
  struct Leftover {
    std::uint64_t seq = 0;
    std::uint64_t epoch = 0;
    bool pastSerialQueue = false;
    T value;
  };

  // The lane of the kind of `row` (VUZWaitingCallKinds): how far a caller
  // may join a waiting item (until it has passed the serial queue, for a
  // kind that applies a part there), and whether its calls are applied as
  // one (takeFolding).
  explicit VUZLatestCall(const VUZWaitingCallKind& row)
      : core_(std::make_shared<Core>(row.applied == VUZCallsApplied::AsOne)),
        joinsPastSerialQueue_(row.joinable == VUZCallJoinable::UntilWorker) {}

  // A call made in reset epoch `epoch`. With `mayJoin` and an item of the
  // kind still waiting that the call may join (of the same epoch), its
  // value is joined to the newest one (VUZJoinCalls; false drops the call).
  // Otherwise `queue(claim)` queues a new item that will take the value with
  // that claim, and answers whether it could (false drops the call). Answers
  // whether the call was taken.
  template <class Queue>
  bool offer(T value, bool mayJoin, std::uint64_t epoch, Queue&& queue) {
    Claim claim;
    {
      dispatch::MutexLock lock(core_->mutex);
      if (mayJoin) {
        if (Item* newest = core_->newest; newest && core_->applies(*newest)) {
          newest->heldWithItsLane();
          if (newest->epoch_ == epoch && (joinsPastSerialQueue_ || !newest->pastSerialQueue_)) {
            return VUZJoinCalls(*newest->value_, std::move(value));
          }
        }
      }
      claim = std::make_shared<Item>(core_);
      claim->heldWithItsLane();
      claim->value_ = std::move(value);
      claim->seq_ = gVUZLatestCallOrder.fetch_add(1, std::memory_order_relaxed) + 1;
      claim->epoch_ = epoch;
      claim->apart_ = core_->apart;
      claim->discards_ = core_->discards;
      // Published before it is queued: a call on another thread may join it
      // as soon as the lock is let go, and the item may run at once.
      claim->published_ = true;
      core_->newest = claim.get();
      if (core_->foldsCalls) core_->newestSinceApart[core_->apart] = claim.get();
      if (queue(claim)) {
        // An item waiting to be folded into a later call has one now.
        if (core_->foldsCalls) core_->laterCall.notify_all();
        return true;
      }
      core_->forget(claim.get());
      claim->published_ = false;
    }
    return false;
  }

  // For a kind whose calls are applied as one: queues a call that must not
  // be passed over by a fold (a question answered from what is stored),
  // under the kind's lock, so that it stands between the calls of the kind
  // queued before it and those queued after it as it stands in line; none
  // of them is folded across it (takeFolding). Answers what `queue()` does.
  template <class Queue>
  bool queueApart(Queue&& queue) {
    dispatch::MutexLock lock(core_->mutex);
    // Counted even when the queuing fails: two calls then fold no more.
    ++core_->apart;
    core_->laterCall.notify_all();
    return queue();
  }

  // The item has reached the serial queue: from now on a caller joins it
  // only if its kind allows (joinsPastSerialQueue). False when its value was
  // taken or set aside (discard); else `copy`, when given, gets the value as
  // it stands, left in the item for the worker (for the part applied on the
  // serial queue).
  bool reachSerialQueue(const Claim& claim, std::optional<T>* copy) {
    dispatch::MutexLock lock(core_->mutex);
    claim->heldWithItsLane();
    claim->pastSerialQueue_ = true;
    if (!core_->applies(*claim)) return false;
    if (copy) *copy = claim->value_;
    return true;
  }
  // The item goes on to the worker. One without a place (`mayJoinOlder`)
  // whose kind has an older item of its epoch on its way to the worker
  // joins its value to that one and answers false: no worker item of its own
  // is queued. True otherwise: the caller queues the worker item that takes
  // the value.
  bool forward(const Claim& claim, bool mayJoinOlder) {
    std::optional<T> joined;  // what the join leaves goes after the lock
    dispatch::MutexLock lock(core_->mutex);
    claim->heldWithItsLane();
    if (Item* older = core_->newestPastSerialQueue;
        mayJoinOlder && older && older != claim.get() && core_->applies(*older) && claim->value_) {
      older->heldWithItsLane();
      if (older->epoch_ == claim->epoch_) {
        if (core_->newest == claim.get()) core_->newest = older;
        joined = std::exchange(claim->value_, std::nullopt);
        VUZJoinCalls(*older->value_, std::move(*joined));
        return false;
      }
    }
    core_->newestPastSerialQueue = claim.get();
    return true;
  }
  // The value the item holding `claim` applies now; none when it was taken
  // or a call applied at once set it aside (discard).
  std::optional<T> take(const Claim& claim) {
    dispatch::MutexLock lock(core_->mutex);
    return core_->take(*claim);
  }
  // Whether the item still holds a value to apply.
  bool waits(const Claim& claim) {
    dispatch::MutexLock lock(core_->mutex);
    return core_->applies(*claim);
  }
  // The reset epoch of the call the item was made for.
  std::uint64_t epochOf(const Claim& claim) {
    dispatch::MutexLock lock(core_->mutex);
    claim->heldWithItsLane();
    return claim->epoch_;
  }
  // For a kind whose waiting calls are applied as one (the resets), from the
  // item as it runs (the items run in the order of their calls): the value
  // it applies, as take; and `laterEpoch` gets the epoch of the newest call
  // of the kind made after it that still waits with no call queued apart
  // between them (queueApart), or stays 0 when none does. The caller may
  // then fold this call into that one, which will apply in its turn. When no
  // later call has been made, it waits up to `window` (real time) for one,
  // or for a call queued apart, before it answers: a call made meanwhile is
  // then folded too, however fast the items of the kind are run.
  std::optional<T> takeFolding(const Claim& claim, std::chrono::steady_clock::duration window,
                               std::uint64_t* laterEpoch) {
    dispatch::MutexLock lock(core_->mutex);
    claim->heldWithItsLane();
    if (!core_->applies(*claim)) return core_->take(*claim);
    const std::uint64_t apart = claim->apart_;
    const auto later = [&]() -> Item* {
      core_->mutex.assertHeld();
      const auto found = core_->newestSinceApart.find(apart);
      if (found == core_->newestSinceApart.end() || found->second == claim.get()) return nullptr;
      return core_->applies(*found->second) ? found->second : nullptr;
    };
    // Once the end has begun no later call can come.
    if (!later() && core_->apart == apart && window.count() > 0 && !dispatch::shutdown::hasBegun()) {
      core_->laterCall.wait_until(core_->mutex, std::chrono::steady_clock::now() + window, [&] {
        core_->mutex.assertHeld();
        return later() != nullptr || core_->apart != apart;
      });
    }
    if (Item* found = later()) {
      found->heldWithItsLane();
      *laterEpoch = found->epoch_;
    }
    return core_->take(*claim);
  }
  // A call applied at once, without waiting: the items that wait apply
  // nothing, so that none of them undoes it.
  void discard() {
    dispatch::MutexLock lock(core_->mutex);
    ++core_->discards;
    core_->newest = nullptr;
    core_->newestPastSerialQueue = nullptr;
    core_->newestSinceApart.clear();
  }
  // The values the end found unapplied so far, in the order of their calls.
  std::vector<Leftover> takeLeftovers() {
    std::vector<Leftover> leftovers;
    {
      dispatch::MutexLock lock(core_->mutex);
      leftovers.swap(core_->leftovers);
    }
    std::sort(leftovers.begin(), leftovers.end(), [](const Leftover& a, const Leftover& b) { return a.seq < b.seq; });
    return leftovers;
  }

 private:
  // Shared with the items, which may outlive the owner of the kind's calls.
  struct Core {
    explicit Core(bool folds) : foldsCalls(folds) {}
    // Guards the lane's items too (Item::heldWithItsLane).
    dispatch::Mutex mutex;
    // The newest item still waiting, and the same once past the serial queue.
    Item* newest TV_GUARDED_BY(mutex) = nullptr;
    Item* newestPastSerialQueue TV_GUARDED_BY(mutex) = nullptr;
    std::uint64_t discards TV_GUARDED_BY(mutex) = 0;
    std::vector<Leftover> leftovers TV_GUARDED_BY(mutex);
    // A kind whose calls are applied as one (takeFolding): the calls queued
    // apart so far, the newest item still waiting made after each count of
    // them, and an item's wait for a later call to fold into.
    const bool foldsCalls;
    std::uint64_t apart TV_GUARDED_BY(mutex) = 0;
    std::map<std::uint64_t, Item*> newestSinceApart TV_GUARDED_BY(mutex);
    dispatch::CondVar laterCall;

    // Whether the item still holds a value that is to be applied.
    bool applies(const Item& item) const TV_REQUIRES(mutex) {
      item.heldWithItsLane();
      return item.value_ && item.discards_ == discards;
    }
    // The item is no longer one to join or to fold into.
    void forget(Item* item) TV_REQUIRES(mutex) {
      if (newest == item) newest = nullptr;
      if (newestPastSerialQueue == item) newestPastSerialQueue = nullptr;
      if (foldsCalls) {
        item->heldWithItsLane();
        const auto found = newestSinceApart.find(item->apart_);
        if (found != newestSinceApart.end() && found->second == item) newestSinceApart.erase(found);
      }
    }
    // What the item applies now, taken from it (none when it applies nothing).
    std::optional<T> take(Item& item) TV_REQUIRES(mutex) {
      item.heldWithItsLane();
      const bool applied = applies(item);
      forget(&item);
      std::optional<T> value = std::exchange(item.value_, std::nullopt);
      if (!applied) return std::nullopt;
      return value;
    }
  };
  const std::shared_ptr<Core> core_;
  const bool joinsPastSerialQueue_;
};
