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
// kind takes: a reset and a listener change are dropped past it; a call
// that sets a state the latest call decides (enablement, ad
// personalization, the user ID, default parameters, the session timeout,
// the interceptor, the open-URL listener) is not: it joins the latest
// waiting call of its kind (VUZLatestCall.h). A call's ticket travels with
// its work item to the serial queue and, when the engine hands that work on
// to its worker queue, with the worker's item (VUZCarriedPlace).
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

// The kinds of entry calls that wait for the worker. Up to DiagnosticsCount
// they take their places among the events'; from Reset on each kind has a
// reserve of its own. Past it a Reset or a ListenerChange is dropped; the
// kinds from Enablement on get no place and no drop is counted: the call
// joins the latest waiting call of its kind instead (a DefaultParameters
// call is dropped only when the joined parameters would pass
// VUZKeptCallsMaxBytes, noteDroppedCall).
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
};
inline constexpr std::size_t VUZWaitingCallKinds = 16;
// The kind's name in the drop report ("user property", "reset", ...).
std::string_view VUZWaitingCallName(VUZWaitingCall kind);

// One waiting event's place within the bound; released when destroyed.
class VUZEventQueueTicket {
 public:
  VUZEventQueueTicket() = default;
  VUZEventQueueTicket(VUZEventQueueTicket&& other) noexcept;
  VUZEventQueueTicket& operator=(VUZEventQueueTicket&& other) noexcept;
  VUZEventQueueTicket(const VUZEventQueueTicket&) = delete;
  VUZEventQueueTicket& operator=(const VUZEventQueueTicket&) = delete;
  // A ticket still holding its place when it goes was dropped on the way:
  // once the shutdown has begun, an event issued before it is counted as not
  // kept (VUZShutdownNoteEventsNotKept).
  ~VUZEventQueueTicket();
  // Gives the place back now (a ticket holding none does nothing): the event
  // was taken up, or its drop is told otherwise.
  void release();
  // Whether it still holds a place.
  bool holdsPlace() const { return bound_ != nullptr; }

 private:
  friend class VUZEventQueueBound;

  // Where the place was taken: among the events (an event or a call), or in
  // the reserve of a kind (its index among the reserves).
  enum class Kind : std::uint8_t { Event, SharedCall, KeptCall };
  VUZEventQueueTicket(VUZEventQueueBound* bound, std::size_t bytes, bool issuedBeforeShutdown, Kind kind,
                      std::uint8_t reserve = 0)
      : bound_(bound), bytes_(bytes), issuedBeforeShutdown_(issuedBeforeShutdown), kind_(kind), reserve_(reserve) {}
  VUZEventQueueBound* bound_ = nullptr;
  std::size_t bytes_ = 0;
  bool issuedBeforeShutdown_ = false;
  Kind kind_ = Kind::Event;
  std::uint8_t reserve_ = 0;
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
  // its latest waiting call instead (joinsWhenFull).
  std::optional<VUZEventQueueTicket> enterCall(std::size_t bytes, VUZWaitingCall kind);

  // The places of `kind` are full already: a call that would take one is
  // dropped now, before it does any work (the drop is counted). Never for a
  // kind that joins its latest call when full.
  bool refusesCall(VUZWaitingCall kind);
  // Whether `kind` takes its places in a reserve of its own.
  static bool hasReserveOfItsOwn(VUZWaitingCall kind) { return kind >= VUZWaitingCall::Reset; }
  // Whether a call of `kind` that finds no place joins the latest waiting
  // call of its kind rather than being dropped.
  static bool joinsWhenFull(VUZWaitingCall kind) { return kind >= VUZWaitingCall::Enablement; }
  // A call of `kind` dropped for another reason of the bound's (default
  // parameters that would grow past their bytes): counted and reported.
  void noteDroppedCall(VUZWaitingCall kind);

  // What waits now, and the drops not yet reported. Events and calls share
  // the places and bytes; the calls of the reserves are counted apart: of
  // all reserves together, or of the reserve of one kind.
  std::size_t waitingEvents() const;
  std::size_t waitingSharedCalls() const { return sharedCalls_.load(std::memory_order_relaxed); }
  std::size_t waitingBytes() const { return bytes_.load(std::memory_order_relaxed); }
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

 private:
  friend class VUZEventQueueTicket;
  VUZEventQueueBound() = default;
  // The reserves: one for each kind from Reset on.
  static constexpr std::size_t kReserves =
      VUZWaitingCallKinds - static_cast<std::size_t>(VUZWaitingCall::Reset);
  struct Reserve {
    std::atomic<std::size_t> calls{0};
    std::atomic<std::size_t> bytes{0};
  };
  // The reserve of `kind`, or none when it takes its place among the events'.
  static std::optional<std::uint8_t> reserveOf(VUZWaitingCall kind);
  void leave(std::size_t bytes, VUZEventQueueTicket::Kind kind, std::uint8_t reserve);
  // Already full for one more of `more` bytes (the drop is then the caller's to note).
  static bool isFull(const std::atomic<std::size_t>& places, const std::atomic<std::size_t>& maxPlaces,
                     const std::atomic<std::size_t>& bytes, const std::atomic<std::size_t>& maxBytes,
                     std::size_t more);
  // A drop of an event, or of a call of a kind, counted and its report armed.
  void noteEventDrop();
  void noteCallDrop(VUZWaitingCall kind);
  void armReport();
  void report();

  std::atomic<std::size_t> maxEvents_{VUZEventQueueMaxEvents};
  std::atomic<std::size_t> maxBytes_{VUZEventQueueMaxBytes};
  std::atomic<std::size_t> maxKeptCalls_{VUZKeptCallsMaxCalls};
  std::atomic<std::size_t> maxKeptBytes_{VUZKeptCallsMaxBytes};
  // Places taken by events and shared calls, and their bytes.
  std::atomic<std::size_t> events_{0};
  std::atomic<std::size_t> bytes_{0};
  // Of those, the calls'; and each reserve's own.
  std::atomic<std::size_t> sharedCalls_{0};
  Reserve reserves_[kReserves];
  std::atomic<std::uint64_t> unreportedEvents_{0};
  std::atomic<std::uint64_t> unreportedCalls_[VUZWaitingCallKinds]{};
  std::atomic<bool> reportArmed_{false};
};
