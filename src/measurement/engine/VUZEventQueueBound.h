#pragma once
// The bound on the events and calls waiting between the callers of the
// entry class and the engine's worker queue. A logged event holds a ticket
// from the moment the caller hands it over until the worker takes it up to
// store it (or it is dropped on the way: no engine, a call refused before
// start); the ticket counts it and its approximate size. Past either limit
// the logging call gets no ticket and drops the event at once: the caller
// never waits and what waits stays bounded, whatever the callers log while
// the disk is slow.
//
// The other entry calls that wait for the worker take their tickets by kind
// (VUZWaitingCall). User properties, queries, opened URLs, purchases, user
// data, the session ID and the dropped-event count take theirs from the same
// places as events: a flood of them and a flood of events end the same way.
// Every other kind, the calls that change what is collected or how, has a
// reserve of its own, bounded in count and bytes, that no flood of another
// kind takes: a reset and a listener's addition are dropped past it; a call
// that sets a state the latest call decides (enablement, ad
// personalization, the user ID, default parameters, the session timeout,
// the interceptor, the open-URL listener) is not: it joins the latest
// waiting call of its kind (VUZLatestCall.h). The table below says which
// kind does what. A call's ticket travels with its work item to the serial
// queue and, when the engine hands that work on to its worker queue, with
// the worker's item (VUZCarriedPlace).
//
// Drops are counted by kind and reported together (level 1, code 25070), at
// most once per report interval: the first drop arms the report, which then
// tells every drop since: the events' as "Too many events waiting to be
// stored. Events dropped" with their count, and each kind of call's as
// "Too many calls waiting to be handled. Calls dropped. Call, count" with
// the kind's name and count. Lost events and calls are an error the log
// prints at its default level, as the engine's other data-loss lines are.
// The process's shutdown tells the drops not yet reported at once (its
// CancelTimers stage) and disarms the report; drops after it are only counted.
//
// Thread-safety: every member may be called from any thread; tickets may be
// moved to and released on any thread. The bound is process-wide and never
// destroyed, so a ticket outlives any engine or entry-class state.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "foundation/Value.h"

inline constexpr std::size_t VUZEventQueueMaxEvents = 10'000;
inline constexpr std::size_t VUZEventQueueMaxBytes = 16 * 1024 * 1024;
// What an entry call costs while it waits beyond the value it carries: its
// work items on the operation, serial and worker queues, its record. A call
// that carries little counts this much.
inline constexpr std::size_t VUZWaitingCallOverhead = 512;
// Each reserve of a kind of call that must not be lost behind another
// kind's flood; also the most bytes the waiting call of a kind that joins
// later calls (default parameters) may grow to.
inline constexpr std::size_t VUZKeptCallsMaxCalls = 1'000;
inline constexpr std::size_t VUZKeptCallsMaxBytes = 4 * 1024 * 1024;
// Seconds between two reports of dropped events.
inline constexpr double VUZEventQueueDropReportInterval = 10.0;

class VUZEventQueueBound;

// The kinds of entry calls that wait for the worker, and how each is
// treated, in one table (VUZWaitingCallKinds, in the order of this list).
// Its columns, each a set of named values:
//  - places: where its calls take their places: among the events', or in a
//    reserve of the kind's own, which no flood of another kind takes;
//  - whenFull: what becomes of a call that finds no place: it is dropped
//    (counted and reported under the kind's name), or it joins the latest
//    waiting call of its kind (VUZLatestCall.h), so that no call of a kind
//    whose latest call decides a state is ever lost;
//  - joinable: for a kind that joins, how far its waiting call may still be
//    joined: until it reaches the entry class's serial queue (a kind that
//    applies a part there), or until the worker takes it;
//  - road: from the caller to the entry class's serial queue: through the
//    operation queue (held until start), the same and then a wait for it to
//    pass (queueOperationWithBlockThenWait), or straight to the serial queue
//    until the start (so that it runs before start too) and through the
//    operation queue from then on, in line with the other calls;
//  - wipe: whether a reset called after it wipes what it does on the worker;
//  - parts: for a kind whose calls are latest calls (VUZLatestCall.h; the
//    entry class keeps a lane of them and defines the parts,
//    VUZWaitingCallParts), where they apply: a part on the serial queue, a
//    part on the worker (an item of `workerBlockID`), or both;
//  - applied: each waiting call in its turn, or the calls waiting together
//    as one (the latest of them: one wipe does for every reset);
//  - atTheEnd: what the ordered end does with the latest call of the kind
//    its drains left unapplied: lets it go with the process, or applies it
//    (in the order of the calls: what a call applied as one wipes is void,
//    and the calls of other kinds made before a kind's call that switches
//    the engine apply on the engine before it, the others after it).
// A kind that joins and survives the end is one row here, plus its parts.
enum class VUZWaitingCall : std::uint8_t {
  UserProperty,
  UserPropertyQuery,
  OpenedURL,
  Purchase,
  UserData,
  SessionID,
  DiagnosticsCount,
  Reset,
  ListenerChange,
  Enablement,
  AdPersonalization,
  UserID,
  DefaultParameters,
  SessionTimeout,
  Interceptor,
  OpenURLListener,
  Count,  // not a kind: the number of kinds
};
enum class VUZCallPlaces : std::uint8_t { AmongEvents, OwnReserve };
enum class VUZCallWhenFull : std::uint8_t { Dropped, Joins };
enum class VUZCallJoinable : std::uint8_t { Never, UntilSerialQueue, UntilWorker };
enum class VUZCallRoad : std::uint8_t { OperationQueue, OperationQueueThenWait, SerialQueue };
enum class VUZCallWipe : std::uint8_t { Kept, WipedByLaterReset };
enum class VUZCallAnswers : std::uint8_t { Nothing, FromWhatIsStored };
enum class VUZCallParts : std::uint8_t { None, SerialQueue, Worker, SerialQueueAndWorker };
enum class VUZCallsApplied : std::uint8_t { EachInTurn, AsOne };
enum class VUZCallAtTheEnd : std::uint8_t { LetGo, Applied, AppliedSwitchingTheEngine };

struct VUZWaitingCallKind {
  VUZWaitingCall call;
  // The kind's name in the drop report ("user property", "reset", ...).
  std::string_view name;
  VUZCallPlaces places;
  VUZCallWhenFull whenFull;
  VUZCallJoinable joinable = VUZCallJoinable::Never;
  VUZCallRoad road = VUZCallRoad::OperationQueue;
  // What a call of the kind does on the worker is what a reset called after
  // it wipes: when that reset has been applied first (the worker applies the
  // resets waiting together at once, VUZAnalytics), the call is void there.
  VUZCallWipe wipe = VUZCallWipe::Kept;
  // A call of the kind answers its caller from what is stored: it sees
  // what the calls before it stored, so a reset before it is never folded
  // into one after it (the later one's wipe would take what it must see).
  VUZCallAnswers answers = VUZCallAnswers::Nothing;
  VUZCallParts parts = VUZCallParts::None;
  std::string_view workerBlockID = "";
  VUZCallsApplied applied = VUZCallsApplied::EachInTurn;
  VUZCallAtTheEnd atTheEnd = VUZCallAtTheEnd::LetGo;

  constexpr bool isLatestCall() const { return parts != VUZCallParts::None; }
  constexpr bool hasSerialPart() const {
    return parts == VUZCallParts::SerialQueue || parts == VUZCallParts::SerialQueueAndWorker;
  }
  constexpr bool hasWorkerPart() const {
    return parts == VUZCallParts::Worker || parts == VUZCallParts::SerialQueueAndWorker;
  }
};

inline constexpr VUZWaitingCallKind VUZWaitingCallKinds[] = {
    {.call = VUZWaitingCall::UserProperty, .name = "user property", .places = VUZCallPlaces::AmongEvents,
     .whenFull = VUZCallWhenFull::Dropped, .wipe = VUZCallWipe::WipedByLaterReset},
    {.call = VUZWaitingCall::UserPropertyQuery, .name = "user property query", .places = VUZCallPlaces::AmongEvents,
     .whenFull = VUZCallWhenFull::Dropped, .answers = VUZCallAnswers::FromWhatIsStored},
    {.call = VUZWaitingCall::OpenedURL, .name = "opened URL", .places = VUZCallPlaces::AmongEvents,
     .whenFull = VUZCallWhenFull::Dropped, .wipe = VUZCallWipe::WipedByLaterReset},
    {.call = VUZWaitingCall::Purchase, .name = "purchase", .places = VUZCallPlaces::AmongEvents,
     .whenFull = VUZCallWhenFull::Dropped, .wipe = VUZCallWipe::WipedByLaterReset},
    {.call = VUZWaitingCall::UserData, .name = "user data", .places = VUZCallPlaces::AmongEvents,
     .whenFull = VUZCallWhenFull::Dropped, .road = VUZCallRoad::OperationQueueThenWait,
     .wipe = VUZCallWipe::WipedByLaterReset},
    {.call = VUZWaitingCall::SessionID, .name = "session ID", .places = VUZCallPlaces::AmongEvents,
     .whenFull = VUZCallWhenFull::Dropped, .road = VUZCallRoad::SerialQueue,
     .answers = VUZCallAnswers::FromWhatIsStored},
    {.call = VUZWaitingCall::DiagnosticsCount, .name = "dropped event count", .places = VUZCallPlaces::AmongEvents,
     .whenFull = VUZCallWhenFull::Dropped, .wipe = VUZCallWipe::WipedByLaterReset},
    // Past its reserve a reset is dropped and changes nothing.
    {.call = VUZWaitingCall::Reset, .name = "reset", .places = VUZCallPlaces::OwnReserve,
     .whenFull = VUZCallWhenFull::Dropped, .parts = VUZCallParts::SerialQueueAndWorker,
     .workerBlockID = "VUZMeasurement:3578", .applied = VUZCallsApplied::AsOne,
     .atTheEnd = VUZCallAtTheEnd::Applied},
    // Additions of listeners; a removal takes effect at once and waits for nothing.
    {.call = VUZWaitingCall::ListenerChange, .name = "listener change", .places = VUZCallPlaces::OwnReserve,
     .whenFull = VUZCallWhenFull::Dropped},
    {.call = VUZWaitingCall::Enablement, .name = "enablement", .places = VUZCallPlaces::OwnReserve,
     .whenFull = VUZCallWhenFull::Joins, .joinable = VUZCallJoinable::UntilSerialQueue,
     .road = VUZCallRoad::SerialQueue, .parts = VUZCallParts::SerialQueueAndWorker,
     .workerBlockID = "VUZMeasurement:623", .atTheEnd = VUZCallAtTheEnd::AppliedSwitchingTheEngine},
    {.call = VUZWaitingCall::AdPersonalization, .name = "ad personalization", .places = VUZCallPlaces::OwnReserve,
     .whenFull = VUZCallWhenFull::Joins, .joinable = VUZCallJoinable::UntilSerialQueue,
     .wipe = VUZCallWipe::WipedByLaterReset, .parts = VUZCallParts::SerialQueueAndWorker,
     .workerBlockID = "VUZMeasurement:3111", .atTheEnd = VUZCallAtTheEnd::Applied},
    {.call = VUZWaitingCall::UserID, .name = "user ID", .places = VUZCallPlaces::OwnReserve,
     .whenFull = VUZCallWhenFull::Joins, .joinable = VUZCallJoinable::UntilWorker,
     .wipe = VUZCallWipe::WipedByLaterReset, .parts = VUZCallParts::Worker, .workerBlockID = "VUZMeasurement:3111",
     .atTheEnd = VUZCallAtTheEnd::Applied},
    // Joined calls past VUZKeptCallsMaxBytes together are dropped (noteDroppedCall).
    {.call = VUZWaitingCall::DefaultParameters, .name = "default event parameters",
     .places = VUZCallPlaces::OwnReserve, .whenFull = VUZCallWhenFull::Joins,
     .joinable = VUZCallJoinable::UntilWorker, .wipe = VUZCallWipe::WipedByLaterReset,
     .parts = VUZCallParts::Worker, .workerBlockID = "VUZMeasurement:2607", .atTheEnd = VUZCallAtTheEnd::Applied},
    {.call = VUZWaitingCall::SessionTimeout, .name = "session timeout", .places = VUZCallPlaces::OwnReserve,
     .whenFull = VUZCallWhenFull::Joins, .joinable = VUZCallJoinable::UntilWorker, .road = VUZCallRoad::SerialQueue,
     .wipe = VUZCallWipe::WipedByLaterReset, .parts = VUZCallParts::SerialQueueAndWorker,
     .workerBlockID = "VUZMeasurement:1663", .atTheEnd = VUZCallAtTheEnd::Applied},
    // The interceptor and the open-URL listener end with the process.
    {.call = VUZWaitingCall::Interceptor, .name = "log event interceptor", .places = VUZCallPlaces::OwnReserve,
     .whenFull = VUZCallWhenFull::Joins, .joinable = VUZCallJoinable::UntilSerialQueue,
     .parts = VUZCallParts::SerialQueue},
    {.call = VUZWaitingCall::OpenURLListener, .name = "open URL listener", .places = VUZCallPlaces::OwnReserve,
     .whenFull = VUZCallWhenFull::Joins, .joinable = VUZCallJoinable::UntilSerialQueue,
     .road = VUZCallRoad::SerialQueue, .parts = VUZCallParts::SerialQueue},
};
inline constexpr std::size_t VUZWaitingCallCount = static_cast<std::size_t>(VUZWaitingCall::Count);
static_assert(std::size(VUZWaitingCallKinds) == VUZWaitingCallCount, "one row per kind of waiting call");
// What the table's columns must agree on.
static_assert(
    [] {
      std::size_t appliedAsOne = 0;
      std::size_t switching = 0;
      for (std::size_t i = 0; i < VUZWaitingCallCount; ++i) {
        const VUZWaitingCallKind& row = VUZWaitingCallKinds[i];
        // The rows in the order of VUZWaitingCall.
        if (static_cast<std::size_t>(row.call) != i) return false;
        // A kind that joins says how far; one that does not, never.
        if ((row.whenFull == VUZCallWhenFull::Joins) != (row.joinable != VUZCallJoinable::Never)) return false;
        // Joining, applying as one and the end's applying are done with a kind's latest calls.
        if ((row.whenFull == VUZCallWhenFull::Joins || row.applied == VUZCallsApplied::AsOne ||
             row.atTheEnd != VUZCallAtTheEnd::LetGo) &&
            !row.isLatestCall()) {
          return false;
        }
        // A worker part is an item with a block ID.
        if (row.hasWorkerPart() == row.workerBlockID.empty()) return false;
        // A kind whose calls are applied as one is never joined: each call is one to apply.
        if (row.applied == VUZCallsApplied::AsOne && row.whenFull == VUZCallWhenFull::Joins) return false;
        // A question is queued under the lock of the calls applied as one
        // (VUZLatestCall::queueApart): on a road that never waits there.
        if (row.answers == VUZCallAnswers::FromWhatIsStored && row.road == VUZCallRoad::OperationQueueThenWait) {
          return false;
        }
        appliedAsOne += row.applied == VUZCallsApplied::AsOne ? 1 : 0;
        switching += row.atTheEnd == VUZCallAtTheEnd::AppliedSwitchingTheEngine ? 1 : 0;
      }
      // The end orders its work around at most one of each.
      return appliedAsOne <= 1 && switching <= 1;
    }(),
    "the columns of VUZWaitingCallKinds agree");

// The row of a kind.
constexpr const VUZWaitingCallKind& VUZWaitingCallKindOf(VUZWaitingCall kind) {
  return VUZWaitingCallKinds[static_cast<std::size_t>(kind)];
}
constexpr std::string_view VUZWaitingCallName(VUZWaitingCall kind) { return VUZWaitingCallKindOf(kind).name; }

// The places and bytes waiting calls of one sort may take: the events'
// (shared with the calls that take their places among them), or a kind's
// reserve.
struct VUZWaitingPool {
  std::atomic<std::size_t> places{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> maxPlaces;
  std::atomic<std::size_t> maxBytes;
  VUZWaitingPool(std::size_t places, std::size_t bytes) : maxPlaces(places), maxBytes(bytes) {}
  // A kind's reserve.
  VUZWaitingPool() : VUZWaitingPool(VUZKeptCallsMaxCalls, VUZKeptCallsMaxBytes) {}
};

// Whose a place is: a logged event's, or another entry call's.
enum class VUZPlaceOf : std::uint8_t { Event, Call };

// One waiting event's or call's place within the bound; released when destroyed.
class VUZEventQueueTicket {
 public:
  VUZEventQueueTicket() = default;
  VUZEventQueueTicket(VUZEventQueueTicket&& other) noexcept;
  VUZEventQueueTicket& operator=(VUZEventQueueTicket&& other) noexcept;
  VUZEventQueueTicket(const VUZEventQueueTicket&) = delete;
  VUZEventQueueTicket& operator=(const VUZEventQueueTicket&) = delete;
  // A ticket still holding its place when it goes was dropped on the way:
  // once the shutdown has begun, an event's is counted as not kept
  // (VUZShutdownNoteEventsNotKept; no place is taken once it has begun).
  ~VUZEventQueueTicket();
  // Gives the place back now (a ticket holding none does nothing): the event
  // was taken up, or its drop is told otherwise.
  void release();
  // Whether it still holds a place.
  bool holdsPlace() const { return bound_ != nullptr; }
  // The event or call was made before a reset that the worker has applied
  // since, and is of a kind whose work that reset wipes: it is void
  // (VUZEventQueueBound::voidBefore). False once the place was given back.
  bool voidedByReset() const;

 private:
  friend class VUZEventQueueBound;
  VUZEventQueueTicket(VUZEventQueueBound* bound, VUZWaitingPool* pool, std::size_t bytes, VUZPlaceOf of,
                      VUZCallWipe wipe, std::uint64_t resetEpoch)
      : bound_(bound), pool_(pool), bytes_(bytes), resetEpoch_(resetEpoch), of_(of), wipe_(wipe) {}
  VUZEventQueueBound* bound_ = nullptr;
  VUZWaitingPool* pool_ = nullptr;
  std::size_t bytes_ = 0;
  std::uint64_t resetEpoch_ = 0;
  VUZPlaceOf of_ = VUZPlaceOf::Call;
  VUZCallWipe wipe_ = VUZCallWipe::Kept;
};

// The place of the entry call whose work runs now on this thread, lent to
// the engine for as long as the work runs: the engine's hand-off to its
// worker queue takes it along (take), so the call holds its place until the
// worker has run it. What the work does not hand on is released with the
// work. Nests: an inner scope lends its own place and gives the outer one
// back when it ends.
class VUZCarriedPlace {
 public:
  explicit VUZCarriedPlace(VUZEventQueueTicket& ticket);
  ~VUZCarriedPlace();
  VUZCarriedPlace(const VUZCarriedPlace&) = delete;
  VUZCarriedPlace& operator=(const VUZCarriedPlace&) = delete;
  // The lent place (an empty ticket when none is lent on this thread, or it
  // was taken already).
  static VUZEventQueueTicket take();
  // Whether a place is lent on this thread and not taken yet.
  static bool lendsPlace();

 private:
  VUZEventQueueTicket* outer_;
};

class VUZEventQueueBound {
 public:
  // The process's bound, with the limits above.
  static VUZEventQueueBound& shared();

  // A ticket for an event of about `bytes`, or none when the event would
  // pass a limit: the drop is counted and its report armed.
  std::optional<VUZEventQueueTicket> enter(std::size_t bytes);
  // A ticket for another entry call of about `bytes` (approximateCallBytes),
  // taken where its kind takes its places, or none past that place's
  // limits: the drop is counted and reported by kind, unless the kind joins
  // its latest waiting call instead.
  std::optional<VUZEventQueueTicket> enterCall(std::size_t bytes, VUZWaitingCall kind);

  // The places of `kind` are full already: a call that would take one is
  // dropped now, before it does any work (the drop is counted). Never for a
  // kind that joins its latest call when full.
  bool refusesCall(VUZWaitingCall kind);
  // A call of `kind` dropped for another reason of the bound's (default
  // parameters that would grow past their bytes): counted and reported.
  void noteDroppedCall(VUZWaitingCall kind);

  // The reset epoch: each reset the entry class queues raises it (under its
  // reset lock), and every event and call is made in the epoch current at
  // its call. A call made after a reset returned is of a later epoch than
  // what was queued before that reset.
  std::uint64_t resetEpoch() const { return resetEpoch_.load(std::memory_order_acquire); }
  void setResetEpoch(std::uint64_t epoch) { resetEpoch_.store(epoch, std::memory_order_release); }
  // The worker applied a reset of epoch `epoch`: what waits from earlier
  // epochs, of a kind the reset wipes, is void from now on (what it would
  // have stored that reset wiped). Only ever raised.
  void voidBefore(std::uint64_t epoch);
  // Whether work of `kind` made in `epoch` is void (see voidBefore).
  bool isVoid(VUZWaitingCall kind, std::uint64_t epoch) const {
    return VUZWaitingCallKindOf(kind).wipe == VUZCallWipe::WipedByLaterReset &&
           epoch < voidBefore_.load(std::memory_order_acquire);
  }

  // What waits now, and the drops not yet reported. Events and calls share
  // the places and bytes; the calls of the reserves are counted apart: of
  // all reserves together, or of the reserve of one kind.
  std::size_t waitingEvents() const;
  std::size_t waitingSharedCalls() const { return sharedCalls_.load(std::memory_order_relaxed); }
  std::size_t waitingBytes() const { return events_.bytes.load(std::memory_order_relaxed); }
  std::size_t waitingKeptCalls() const;
  std::size_t waitingKeptBytes() const;
  std::size_t waitingKeptCalls(VUZWaitingCall kind) const;
  // Of events and calls of every kind; of events only; of one kind of call.
  std::uint64_t unreportedDrops() const;
  std::uint64_t unreportedEventDrops() const { return unreportedEvents_.load(std::memory_order_relaxed); }
  std::uint64_t unreportedDrops(VUZWaitingCall kind) const {
    return unreportedCalls_[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
  }

  // Other limits, until called again (a test fills a small bound). The
  // reserves' limits hold for each of them.
  void setLimitsForTesting(std::size_t maxEvents, std::size_t maxBytes);
  void setKeptLimitsForTesting(std::size_t maxCalls, std::size_t maxBytes);
  // Reports the drops counted so far now, as the armed report will.
  void reportDropsForTesting() { report(); }

  // About how much memory an event's name and parameters take while it
  // waits: everything the parameters hold, at any depth, counted without
  // recursion. The count stops once it passes VUZEventQueueMaxBytes (such
  // an event never fits; a value that shares its parts could otherwise take
  // a walk far longer than its memory), and then answers that much and more.
  static std::size_t approximateBytes(const std::string& name, const ns::Dictionary& parameters);
  // The same for an entry call carrying `value` (a user property's value,
  // user data, default parameters).
  static std::size_t approximateCallBytes(const ns::Value& value);
  // The same for a call carrying a dictionary (as the value holding it).
  static std::size_t approximateCallBytes(const ns::Dictionary& parameters);

 private:
  friend class VUZEventQueueTicket;
  VUZEventQueueBound() = default;
  // The pool where calls of `kind` take their places.
  VUZWaitingPool& poolOf(VUZWaitingCall kind);
  const VUZWaitingPool& poolOf(VUZWaitingCall kind) const;
  // Why take gave no place: the pool is full (the caller notes the drop),
  // or the end has begun (the entry class refuses every call from then on).
  enum class NoPlace : std::uint8_t { Full, EndHasBegun };
  // The one way a place is taken: for `bytes` more in `pool`, or none (and
  // why) when either limit would be passed or the end has begun.
  std::optional<VUZEventQueueTicket> take(VUZWaitingPool& pool, std::size_t bytes, VUZPlaceOf of, VUZCallWipe wipe,
                                          NoPlace* why);
  void leave(VUZWaitingPool& pool, std::size_t bytes, VUZPlaceOf of);
  // A drop of an event, or of a call of a kind, counted and its report armed.
  void noteEventDrop();
  void noteCallDrop(VUZWaitingCall kind);
  void armReport();
  void report();

  // The events' places, which the calls of the kinds that take theirs among
  // them share (counted in sharedCalls_ too); and each kind's reserve (the
  // kinds whose places are among the events' leave theirs unused).
  VUZWaitingPool events_{VUZEventQueueMaxEvents, VUZEventQueueMaxBytes};
  std::atomic<std::size_t> sharedCalls_{0};
  VUZWaitingPool reserves_[VUZWaitingCallCount];

  std::atomic<std::uint64_t> resetEpoch_{0};
  std::atomic<std::uint64_t> voidBefore_{0};
  std::atomic<std::uint64_t> unreportedEvents_{0};
  std::atomic<std::uint64_t> unreportedCalls_[VUZWaitingCallCount]{};
  std::atomic<bool> reportArmed_{false};
};
