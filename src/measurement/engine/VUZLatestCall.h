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
// for all of them) folds only the calls of one group: each item enters its
// group as it reaches the serial queue, where the calls of every kind pass
// in the order they were queued, and a later group begins wherever
// something must not be passed over (an enablement call between two
// resets: the second runs on the engine the first one did not). The first
// item of a group to run takes the newest value of its group; when a later
// group waits too, its caller may fold it into that one (see
// takeNewestOfGroup).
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
// keeps of them. `offer` queues under it, so that no call joins an item
// that failed to be queued; the queuing must post the item, never run it.

#include <algorithm>
#include <atomic>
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
    std::uint64_t group_ TV_GUARDED_BY(core_->mutex) = 0;
    // The questions let through before it entered its group.
    std::uint64_t questionsBefore_ TV_GUARDED_BY(core_->mutex) = 0;
    std::uint64_t discards_ TV_GUARDED_BY(core_->mutex) = 0;
    // The flags last, in one word: every call makes an item, and a word more
    // took an enablement call's in a flood to the next allocation size and
    // half a microsecond more.
    bool inGroup_ TV_GUARDED_BY(core_->mutex) = false;  // has entered its group (enterGroup)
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
  // kind that applies a part there), and whether the calls of one group are
  // applied as one (takeNewestOfGroup).
  explicit VUZLatestCall(const VUZWaitingCallKind& row)
      : joinsPastSerialQueue_(row.joinable == VUZCallJoinable::UntilWorker) {
    core_->foldsGroups = row.applied == VUZCallsApplied::AsOne;
  }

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
          if (newest->epoch_ == epoch && !newest->inGroup_ && (joinsPastSerialQueue_ || !newest->pastSerialQueue_)) {
            return VUZJoinCalls(*newest->value_, std::move(value));
          }
        }
      }
      claim = std::make_shared<Item>(core_);
      claim->heldWithItsLane();
      claim->value_ = std::move(value);
      claim->seq_ = gVUZLatestCallOrder.fetch_add(1, std::memory_order_relaxed) + 1;
      claim->epoch_ = epoch;
      claim->discards_ = core_->discards;
      // Published before it is queued: a call on another thread may join it
      // as soon as the lock is let go, and the item may run at once.
      claim->published_ = true;
      core_->newest = claim.get();
      if (queue(claim)) return true;
      core_->forget(claim.get());
      claim->published_ = false;
    }
    return false;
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
  // For a kind whose calls of a group are applied as one: the item, at the
  // serial queue, enters `group` (the count of the calls that stand between
  // groups the serial queue has let through so far), `questions` of them
  // calls that answer from what is stored: a group is folded only into a
  // later one with no question between them. The items of a kind reach the
  // serial queue in the order of their calls, so the last to enter a group
  // is its newest.
  void enterGroup(const Claim& claim, std::uint64_t group, std::uint64_t questions) {
    dispatch::MutexLock lock(core_->mutex);
    claim->heldWithItsLane();
    claim->group_ = group;
    claim->questionsBefore_ = questions;
    claim->inGroup_ = true;
    if (core_->applies(*claim)) core_->newestOfGroup[group] = claim.get();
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
      if (older->epoch_ == claim->epoch_ && !older->inGroup_ && !claim->inGroup_) {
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
    claim->heldWithItsLane();
    const bool applies = core_->applies(*claim);
    core_->forget(claim.get());
    std::optional<T> value = std::exchange(claim->value_, std::nullopt);
    if (!applies) return std::nullopt;
    return value;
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
  // first item of a group to run: the value of the newest item of its group
  // still waiting, and every item made up to that one applies nothing from
  // now on (a call of the group made later still does); none when the
  // claim's item applies nothing. `laterEpoch` gets the epoch of the newest
  // call of a later group that has entered its group and still waits, with
  // no question between the two groups, or stays 0 when none does: that one
  // will apply in its turn, after what stands between the groups, and the
  // caller may fold this group's value into it. The items run in the order
  // of their calls.
  std::optional<Leftover> takeNewestOfGroup(const Claim& claim, std::uint64_t* laterEpoch) {
    dispatch::MutexLock lock(core_->mutex);
    claim->heldWithItsLane();
    if (!core_->applies(*claim)) return std::nullopt;
    const auto found = core_->newestOfGroup.find(claim->group_);
    Item* newest = found == core_->newestOfGroup.end() ? claim.get() : found->second;
    if (!core_->applies(*newest)) newest = claim.get();
    newest->heldWithItsLane();
    for (auto later = core_->newestOfGroup.upper_bound(claim->group_); later != core_->newestOfGroup.end(); ++later) {
      later->second->heldWithItsLane();
      // A question between: what it answers from, the later wipe would take.
      if (later->second->questionsBefore_ != claim->questionsBefore_) break;
      if (core_->applies(*later->second)) *laterEpoch = std::max(*laterEpoch, later->second->epoch_);
    }
    std::optional<Leftover> taken =
        Leftover{newest->seq_, newest->epoch_, newest->pastSerialQueue_, std::move(*newest->value_)};
    newest->value_.reset();
    core_->foldedThrough = newest->seq_;
    core_->hasFolded = true;
    core_->newestOfGroup.erase(core_->newestOfGroup.begin(), core_->newestOfGroup.upper_bound(claim->group_));
    if (core_->newest && !core_->applies(*core_->newest)) core_->newest = nullptr;
    if (core_->newestPastSerialQueue && !core_->applies(*core_->newestPastSerialQueue)) {
      core_->newestPastSerialQueue = nullptr;
    }
    return taken;
  }
  // A call applied at once, without waiting: the items that wait apply
  // nothing, so that none of them undoes it.
  void discard() {
    dispatch::MutexLock lock(core_->mutex);
    ++core_->discards;
    core_->newest = nullptr;
    core_->newestPastSerialQueue = nullptr;
    core_->newestOfGroup.clear();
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
    // Guards the lane's items too (Item::heldWithItsLane).
    dispatch::Mutex mutex;
    // The newest item still waiting, and the same once past the serial queue.
    Item* newest TV_GUARDED_BY(mutex) = nullptr;
    Item* newestPastSerialQueue TV_GUARDED_BY(mutex) = nullptr;
    std::uint64_t discards TV_GUARDED_BY(mutex) = 0;
    std::vector<Leftover> leftovers TV_GUARDED_BY(mutex);
    // A kind whose calls of a group are applied as one: the newest item of
    // each group still waiting, and the calls applied so far (all up to the
    // call numbered foldedThrough, once hasFolded).
    bool foldsGroups = false;  // fixed at construction
    std::map<std::uint64_t, Item*> newestOfGroup TV_GUARDED_BY(mutex);
    std::uint64_t foldedThrough TV_GUARDED_BY(mutex) = 0;
    bool hasFolded TV_GUARDED_BY(mutex) = false;

    // Whether the item still holds a value that is to be applied.
    bool applies(const Item& item) const TV_REQUIRES(mutex) {
      item.heldWithItsLane();
      return item.value_ && item.discards_ == discards && !(hasFolded && item.seq_ <= foldedThrough);
    }
    // The item is no longer one to join or to fold into.
    void forget(Item* item) TV_REQUIRES(mutex) {
      if (newest == item) newest = nullptr;
      if (newestPastSerialQueue == item) newestPastSerialQueue = nullptr;
      if (foldsGroups) {
        item->heldWithItsLane();
        const auto found = newestOfGroup.find(item->group_);
        if (found != newestOfGroup.end() && found->second == item) newestOfGroup.erase(found);
      }
    }
  };
  const std::shared_ptr<Core> core_ = std::make_shared<Core>();
  const bool joinsPastSerialQueue_;
};
