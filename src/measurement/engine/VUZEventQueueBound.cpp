#include "measurement/engine/VUZEventQueueBound.h"

#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/Shutdown.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/core/VUZValue.h"

namespace {

// What an event costs while it waits beyond its parameters: the work items
// and closures of its queues, its timestamp and flags, its screen parameters.
constexpr std::size_t kEventOverhead = 512;
// One entry of a dictionary or array, and a value that holds no text.
constexpr std::size_t kEntryOverhead = 64;
// Past this the count stops: nothing that large fits in the bound.
constexpr std::size_t kCountedEnough = VUZEventQueueMaxBytes + 1;

// The values still to count, in an explicit stack: a value nested deeper
// than any call stack could take is counted like a flat one.
class WaitingBytesCounter {
 public:
  explicit WaitingBytesCounter(std::size_t total) : total_(total) {}

  // A flat value (the common case) is counted without touching the stack.
  void add(const ns::Value& value) {
    push(value);
    while (!pending_.empty() && total_ < kCountedEnough) {
      const ns::Value* next = pending_.back();
      pending_.pop_back();
      if (const ns::Array* array = next->ifArray()) {
        for (const ns::Value& element : *array) {
          push(element);
          if (total_ >= kCountedEnough) break;
        }
      } else if (const ns::Dictionary* dictionary = next->ifDictionary()) {
        for (const auto& [key, element] : *dictionary) {
          total_ += key.size();
          push(element);
          if (total_ >= kCountedEnough) break;
        }
      } else if (const auto held = next->ifObject<VUZValue>()) {
        // A value object holds its text or its items; the object stays
        // alive in the value being counted.
        push(held->value());
      }
    }
    pending_.clear();
  }
  void addBytes(std::size_t bytes) { total_ += bytes; }
  std::size_t total() const { return total_ < kCountedEnough ? total_ : kCountedEnough; }

 private:
  // Counts a value's own size, and keeps a container for later.
  void push(const ns::Value& value) {
    total_ += kEntryOverhead;
    if (const std::string* text = value.ifString()) {
      total_ += text->size();
    } else if (const ns::Data* data = value.ifData()) {
      total_ += data->size();
    } else if (value.isArray() || value.isDictionary() || value.isObject()) {
      pending_.push_back(&value);
    }
  }

  std::size_t total_;
  std::vector<const ns::Value*> pending_;
};

// The ticket of the call whose work runs on this thread (VUZCarriedPlace).
// A plain pointer: nothing for a thread's or the process's exit to destroy.
thread_local VUZEventQueueTicket* tCarriedPlace = nullptr;

}  // namespace

VUZEventQueueTicket::VUZEventQueueTicket(VUZEventQueueTicket&& other) noexcept
    : bound_(std::exchange(other.bound_, nullptr)),
      pool_(std::exchange(other.pool_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      resetEpoch_(other.resetEpoch_),
      of_(other.of_),
      wipe_(other.wipe_) {}

VUZEventQueueTicket& VUZEventQueueTicket::operator=(VUZEventQueueTicket&& other) noexcept {
  if (this != &other) {
    release();
    bound_ = std::exchange(other.bound_, nullptr);
    pool_ = std::exchange(other.pool_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    resetEpoch_ = other.resetEpoch_;
    of_ = other.of_;
    wipe_ = other.wipe_;
  }
  return *this;
}

VUZEventQueueTicket::~VUZEventQueueTicket() {
  if (bound_ != nullptr && of_ == VUZPlaceOf::Event && dispatch::shutdown::hasBegun()) {
    VUZShutdownNoteEventsNotKept(1);
  }
  release();
}

bool VUZEventQueueTicket::voidedByReset() const {
  return bound_ != nullptr && wipe_ == VUZCallWipe::WipedByLaterReset &&
         resetEpoch_ < bound_->voidBefore_.load(std::memory_order_acquire);
}

void VUZEventQueueTicket::release() {
  if (VUZEventQueueBound* bound = std::exchange(bound_, nullptr)) bound->leave(*pool_, bytes_, of_);
  bytes_ = 0;
}

VUZCarriedPlace::VUZCarriedPlace(VUZEventQueueTicket& ticket) : outer_(std::exchange(tCarriedPlace, &ticket)) {}

VUZCarriedPlace::~VUZCarriedPlace() { tCarriedPlace = outer_; }

bool VUZCarriedPlace::lendsPlace() { return tCarriedPlace != nullptr && tCarriedPlace->holdsPlace(); }

VUZEventQueueTicket VUZCarriedPlace::take() {
  if (tCarriedPlace == nullptr) return {};
  return std::move(*tCarriedPlace);
}

VUZEventQueueBound& VUZEventQueueBound::shared() {
  // Never destroyed: tickets travel in work items that may run while the process exits.
  static auto* bound = [] {
    auto* made = new VUZEventQueueBound();
    // The armed report would fire on a global queue while the exit destroys
    // the monitor it writes to: the shutdown tells the drops counted so far
    // at once, while the monitor is alive (its queue drains later), and no
    // report is armed after it.
    dispatch::shutdown::add(dispatch::shutdown::Stage::CancelTimers, dispatch::shutdown::rank::kTimers,
                            "VUZEventQueueBound.dropReport", [made](const dispatch::shutdown::Budget&) {
                              made->report();
                              return dispatch::shutdown::StepResult{};
                            });
    // The events the shutdown will not store, counted from its start and told
    // once every queue has drained: what still holds a place then (an event
    // whose entry call was skipped) will never be taken up.
    dispatch::shutdown::add(dispatch::shutdown::Stage::CloseStores, dispatch::shutdown::rank::kEventsNotKeptTell,
                            "VUZEventQueueBound.notKept.tell", [made](const dispatch::shutdown::Budget&) {
                              VUZShutdownTellEventsNotKept(made->waitingEvents());
                              return dispatch::shutdown::StepResult{};
                            });
    return made;
  }();
  return *bound;
}

std::optional<VUZEventQueueTicket> VUZEventQueueBound::take(VUZWaitingPool& pool, std::size_t bytes, VUZPlaceOf of,
                                                            VUZCallWipe wipe, NoPlace* why) {
  *why = NoPlace::Full;
  // Read before anything is counted in: while a flood keeps the bound full,
  // a call that finds it so drops without writing the counters every caller
  // shares (a caller is then held up by the others' writes, not its own).
  if (pool.places.load(std::memory_order_relaxed) >= pool.maxPlaces.load(std::memory_order_relaxed) ||
      pool.bytes.load(std::memory_order_relaxed) + bytes > pool.maxBytes.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  // Once the end has begun no place is taken (the entry class would refuse
  // the call): one counted in for a moment would be counted among the events
  // logged before the end began that it did not keep. A place taken here is
  // one of a call that began before the end.
  if (dispatch::shutdown::hasBegun()) {
    *why = NoPlace::EndHasBegun;
    return std::nullopt;
  }
  // A shared call is counted as a call first, so that the events' count
  // (places less calls) never counts it as an event.
  const bool sharedCall = of == VUZPlaceOf::Call && &pool == &events_;
  if (sharedCall) sharedCalls_.fetch_add(1, std::memory_order_relaxed);
  // Counted in first, then checked: two callers racing for the last place
  // may both be refused, never both let in past the limit.
  const std::size_t places = pool.places.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::size_t total = pool.bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (places > pool.maxPlaces.load(std::memory_order_relaxed) ||
      total > pool.maxBytes.load(std::memory_order_relaxed)) {
    leave(pool, bytes, of);
    return std::nullopt;
  }
  return VUZEventQueueTicket(this, &pool, bytes, of, wipe, resetEpoch());
}

void VUZEventQueueBound::leave(VUZWaitingPool& pool, std::size_t bytes, VUZPlaceOf of) {
  pool.bytes.fetch_sub(bytes, std::memory_order_relaxed);
  pool.places.fetch_sub(1, std::memory_order_relaxed);
  // Uncounted as a call last, for the same reason as in take.
  if (of == VUZPlaceOf::Call && &pool == &events_) sharedCalls_.fetch_sub(1, std::memory_order_relaxed);
}

VUZWaitingPool& VUZEventQueueBound::poolOf(VUZWaitingCall kind) {
  return VUZWaitingCallKindOf(kind).places == VUZCallPlaces::AmongEvents ? events_
                                                                          : reserves_[static_cast<std::size_t>(kind)];
}

const VUZWaitingPool& VUZEventQueueBound::poolOf(VUZWaitingCall kind) const {
  return const_cast<VUZEventQueueBound*>(this)->poolOf(kind);
}

std::optional<VUZEventQueueTicket> VUZEventQueueBound::enter(std::size_t bytes) {
  NoPlace why;
  auto ticket = take(events_, bytes, VUZPlaceOf::Event, VUZCallWipe::WipedByLaterReset, &why);
  if (!ticket) {
    if (why == NoPlace::EndHasBegun) {
      VUZShutdownNoteDroppedCall("logEvent");
    } else {
      noteEventDrop();
    }
  }
  return ticket;
}

std::optional<VUZEventQueueTicket> VUZEventQueueBound::enterCall(std::size_t bytes, VUZWaitingCall kind) {
  NoPlace why;
  auto ticket = take(poolOf(kind), bytes, VUZPlaceOf::Call, VUZWaitingCallKindOf(kind).wipe, &why);
  if (!ticket) {
    if (why == NoPlace::EndHasBegun) {
      VUZShutdownNoteDroppedCall(VUZWaitingCallName(kind));
    } else if (VUZWaitingCallKindOf(kind).whenFull == VUZCallWhenFull::Dropped) {
      // A kind that joins its latest call when full loses nothing: no drop.
      noteCallDrop(kind);
    }
  }
  return ticket;
}

bool VUZEventQueueBound::refusesCall(VUZWaitingCall kind) {
  if (VUZWaitingCallKindOf(kind).whenFull == VUZCallWhenFull::Joins) return false;
  const VUZWaitingPool& pool = poolOf(kind);
  const bool full = pool.places.load(std::memory_order_relaxed) >= pool.maxPlaces.load(std::memory_order_relaxed) ||
                    pool.bytes.load(std::memory_order_relaxed) + VUZWaitingCallOverhead >
                        pool.maxBytes.load(std::memory_order_relaxed);
  if (full) noteCallDrop(kind);
  return full;
}

void VUZEventQueueBound::noteDroppedCall(VUZWaitingCall kind) { noteCallDrop(kind); }

void VUZEventQueueBound::voidBefore(std::uint64_t epoch) {
  std::uint64_t current = voidBefore_.load(std::memory_order_relaxed);
  while (current < epoch && !voidBefore_.compare_exchange_weak(current, epoch, std::memory_order_acq_rel)) {
  }
}

std::size_t VUZEventQueueBound::waitingEvents() const {
  const std::size_t calls = sharedCalls_.load(std::memory_order_relaxed);
  const std::size_t places = events_.places.load(std::memory_order_relaxed);
  return places > calls ? places - calls : 0;
}

std::size_t VUZEventQueueBound::waitingKeptCalls() const {
  std::size_t calls = 0;
  for (const VUZWaitingPool& reserve : reserves_) calls += reserve.places.load(std::memory_order_relaxed);
  return calls;
}

std::size_t VUZEventQueueBound::waitingKeptBytes() const {
  std::size_t bytes = 0;
  for (const VUZWaitingPool& reserve : reserves_) bytes += reserve.bytes.load(std::memory_order_relaxed);
  return bytes;
}

std::size_t VUZEventQueueBound::waitingKeptCalls(VUZWaitingCall kind) const {
  if (VUZWaitingCallKindOf(kind).places == VUZCallPlaces::AmongEvents) return 0;
  return reserves_[static_cast<std::size_t>(kind)].places.load(std::memory_order_relaxed);
}

std::uint64_t VUZEventQueueBound::unreportedDrops() const {
  std::uint64_t drops = unreportedEvents_.load(std::memory_order_relaxed);
  for (const auto& calls : unreportedCalls_) drops += calls.load(std::memory_order_relaxed);
  return drops;
}

void VUZEventQueueBound::noteEventDrop() {
  unreportedEvents_.fetch_add(1, std::memory_order_relaxed);
  armReport();
}

void VUZEventQueueBound::noteCallDrop(VUZWaitingCall kind) {
  unreportedCalls_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  armReport();
}

void VUZEventQueueBound::armReport() {
  // After the shutdown began a drop is only counted: no report could be told.
  if (dispatch::shutdown::hasBegun()) return;
  if (reportArmed_.load(std::memory_order_relaxed) || reportArmed_.exchange(true)) return;
  dispatch::Queue::global(dispatch::QoS::Utility)->after(VUZEventQueueDropReportInterval, [this] {
    // The shutdown told the drops already; the monitor may be going away.
    if (dispatch::shutdown::hasBegun()) {
      reportArmed_.store(false);
      return;
    }
    report();
  });
}

void VUZEventQueueBound::report() {
  // Disarmed first: a drop from now on arms the next report, and one that
  // slips in before the counts are taken is told now and not twice.
  reportArmed_.store(false);
  if (const std::uint64_t dropped = unreportedEvents_.exchange(0); dropped > 0) {
    VUZMeasurementMonitor().logWithLevel(1, 25070, "Too many events waiting to be stored. Events dropped",
                                         static_cast<std::int64_t>(dropped));
  }
  for (const VUZWaitingCallKind& kind : VUZWaitingCallKinds) {
    const std::uint64_t dropped = unreportedCalls_[static_cast<std::size_t>(kind.call)].exchange(0);
    if (dropped == 0) continue;
    VUZMeasurementMonitor().logWithLevel(1, 25070, "Too many calls waiting to be handled. Calls dropped. Call, count",
                                         std::string(kind.name), static_cast<std::int64_t>(dropped));
  }
}

void VUZEventQueueBound::setLimitsForTesting(std::size_t maxEvents, std::size_t maxBytes) {
  events_.maxPlaces.store(maxEvents);
  events_.maxBytes.store(maxBytes);
}

void VUZEventQueueBound::setKeptLimitsForTesting(std::size_t maxCalls, std::size_t maxBytes) {
  for (VUZWaitingPool& reserve : reserves_) {
    reserve.maxPlaces.store(maxCalls);
    reserve.maxBytes.store(maxBytes);
  }
}

std::size_t VUZEventQueueBound::approximateBytes(const std::string& name, const ns::Dictionary& parameters) {
  // Flat parameters (the common case) are counted inline: the walk, and its
  // stack, only for a value that holds others.
  std::size_t total = kEventOverhead + name.size();
  for (const auto& [key, value] : parameters) {
    total += key.size();
    if (const std::string* text = value.ifString()) {
      total += kEntryOverhead + text->size();
    } else if (value.isArray() || value.isDictionary() || value.isObject() || value.isData()) {
      WaitingBytesCounter counter(total);
      counter.add(value);
      total = counter.total();
    } else {
      total += kEntryOverhead;
    }
  }
  return total < kCountedEnough ? total : kCountedEnough;
}

std::size_t VUZEventQueueBound::approximateCallBytes(const ns::Value& value) {
  WaitingBytesCounter counter(VUZWaitingCallOverhead);
  if (!value.isNull()) counter.add(value);
  return counter.total();
}

std::size_t VUZEventQueueBound::approximateCallBytes(const ns::Dictionary& parameters) {
  // As for a value holding them, counted without making that value (a copy
  // of every entry).
  WaitingBytesCounter counter(VUZWaitingCallOverhead + kEntryOverhead);
  for (const auto& [key, value] : parameters) {
    if (counter.total() >= kCountedEnough) break;
    counter.addBytes(key.size());
    counter.add(value);
  }
  return counter.total();
}
