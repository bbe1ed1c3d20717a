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
// The other entry calls that wait for the worker (user properties, queries,
// opened URLs, purchases, user data, session ID) take their tickets from the
// same places as events (enterCall, VUZWaitingCall::Shared): a flood of
// them and a flood of events end the same way. The calls that change what
// is collected or how (enablement, ad personalization, reset, user ID,
// default parameters, session timeout, interceptor and listeners) take
// theirs from a reserve of their own (VUZWaitingCall::Kept), so that a flood
// of events or properties never drops the user's opt-out, consent or reset;
// the reserve is bounded too, in count and bytes. A call's ticket travels
// with its work item to the serial queue and, when the engine hands that
// work on to its worker queue, with the worker's item (VUZCarriedPlace).
//
// Drops, of events and calls alike, are counted and reported together (level
// 1, code 25070, "Too many events waiting to be stored. Events dropped"), at most once per report
// interval: the first drop arms the report, which then tells every drop since.
// Lost events are an error the log prints at its default level, as the
// engine's other data-loss lines are.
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

#include "foundation/Value.h"

inline constexpr std::size_t VUZEventQueueMaxEvents = 10'000;
inline constexpr std::size_t VUZEventQueueMaxBytes = 16 * 1024 * 1024;
// What an entry call costs while it waits beyond the value it carries: its
// work items on the operation, serial and worker queues, its record. A call
// that carries little counts this much.
inline constexpr std::size_t VUZWaitingCallOverhead = 512;
// The reserve of the calls that must not be lost behind a flood.
inline constexpr std::size_t VUZKeptCallsMaxCalls = 1'000;
inline constexpr std::size_t VUZKeptCallsMaxBytes = 4 * 1024 * 1024;
// Seconds between two reports of dropped events.
inline constexpr double VUZEventQueueDropReportInterval = 10.0;

class VUZEventQueueBound;

// Where a waiting call takes its place: among the events, or in the reserve.
enum class VUZWaitingCall : std::uint8_t { Shared, Kept };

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

 private:
  friend class VUZEventQueueBound;

// Where a waiting call takes its place: among the events, or in the reserve.
enum class VUZWaitingCall : std::uint8_t { Shared, Kept };
  enum class Kind : std::uint8_t { Event, SharedCall, KeptCall };
  VUZEventQueueTicket(VUZEventQueueBound* bound, std::size_t bytes, bool issuedBeforeShutdown, Kind kind)
      : bound_(bound), bytes_(bytes), issuedBeforeShutdown_(issuedBeforeShutdown), kind_(kind) {}
  VUZEventQueueBound* bound_ = nullptr;
  std::size_t bytes_ = 0;
  bool issuedBeforeShutdown_ = false;
  Kind kind_ = Kind::Event;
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
  // taken where `kind` says, or none past that place's limits: the drop is
  // counted and reported with those of events.
  std::optional<VUZEventQueueTicket> enterCall(std::size_t bytes, VUZWaitingCall kind);

  // The bound of `kind` is full already: a call that would take a place
  // there is dropped now, before it does any work (the drop is counted).
  bool refusesCall(VUZWaitingCall kind);

  // What waits now, and the drops not yet reported. Events and calls share
  // the places and bytes; the calls of the reserve are counted apart.
  std::size_t waitingEvents() const;
  std::size_t waitingSharedCalls() const { return sharedCalls_.load(std::memory_order_relaxed); }
  std::size_t waitingBytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::size_t waitingKeptCalls() const { return keptCalls_.load(std::memory_order_relaxed); }
  std::size_t waitingKeptBytes() const { return keptBytes_.load(std::memory_order_relaxed); }
  std::uint64_t unreportedDrops() const { return unreported_.load(std::memory_order_relaxed); }

  // Other limits, until called again (a test fills a small bound).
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
  void leave(std::size_t bytes, VUZEventQueueTicket::Kind kind);
  // Already full for one more of `more` bytes: the drop is noted.
  bool isFull(const std::atomic<std::size_t>& places, const std::atomic<std::size_t>& maxPlaces,
              const std::atomic<std::size_t>& bytes, const std::atomic<std::size_t>& maxBytes, std::size_t more);
  void noteDrop();
  void report();

  std::atomic<std::size_t> maxEvents_{VUZEventQueueMaxEvents};
  std::atomic<std::size_t> maxBytes_{VUZEventQueueMaxBytes};
  std::atomic<std::size_t> maxKeptCalls_{VUZKeptCallsMaxCalls};
  std::atomic<std::size_t> maxKeptBytes_{VUZKeptCallsMaxBytes};
  // Places taken by events and shared calls, and their bytes.
  std::atomic<std::size_t> events_{0};
  std::atomic<std::size_t> bytes_{0};
  // Of those, the calls'; and the reserve's own.
  std::atomic<std::size_t> sharedCalls_{0};
  std::atomic<std::size_t> keptCalls_{0};
  std::atomic<std::size_t> keptBytes_{0};
  std::atomic<std::uint64_t> unreported_{0};
  std::atomic<bool> reportArmed_{false};
};
