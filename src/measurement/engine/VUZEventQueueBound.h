#pragma once
// The bound on the events waiting between the callers of the entry class and
// the engine's worker queue. A logged event holds a ticket from the moment
// the caller hands it over until the worker takes it up to store it (or it is
// dropped on the way: no engine, a call refused before start); the ticket
// counts it and its approximate size. Past either limit the logging call gets
// no ticket and drops the event at once: the caller never waits and what
// waits stays bounded, whatever the callers log while the disk is slow.
//
// Drops are counted and reported together (level 1, code 25070, "Too many
// events waiting to be stored. Events dropped"), at most once per report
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
// Seconds between two reports of dropped events.
inline constexpr double VUZEventQueueDropReportInterval = 10.0;

class VUZEventQueueBound;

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
  VUZEventQueueTicket(VUZEventQueueBound* bound, std::size_t bytes, bool issuedBeforeShutdown)
      : bound_(bound), bytes_(bytes), issuedBeforeShutdown_(issuedBeforeShutdown) {}
  VUZEventQueueBound* bound_ = nullptr;
  std::size_t bytes_ = 0;
  bool issuedBeforeShutdown_ = false;
};

class VUZEventQueueBound {
 public:
  // The process's bound, with the limits above.
  static VUZEventQueueBound& shared();

  // A ticket for an event of about `bytes`, or none when the event would
  // pass a limit: the drop is counted and its report armed.
  std::optional<VUZEventQueueTicket> enter(std::size_t bytes);

  // What waits now, and the drops not yet reported.
  std::size_t waitingEvents() const { return events_.load(std::memory_order_relaxed); }
  std::size_t waitingBytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::uint64_t unreportedDrops() const { return unreported_.load(std::memory_order_relaxed); }

  // Other limits, until called again (a test fills a small bound).
  void setLimitsForTesting(std::size_t maxEvents, std::size_t maxBytes);
  // Reports the drops counted so far now, as the armed report will.
  void reportDropsForTesting() { report(); }

  // About how much memory an event's name and parameters take while it waits.
  static std::size_t approximateBytes(const std::string& name, const ns::Dictionary& parameters);

 private:
  friend class VUZEventQueueTicket;
  VUZEventQueueBound() = default;
  void leave(std::size_t bytes);
  void noteDrop();
  void report();

  std::atomic<std::size_t> maxEvents_{VUZEventQueueMaxEvents};
  std::atomic<std::size_t> maxBytes_{VUZEventQueueMaxBytes};
  std::atomic<std::size_t> events_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::uint64_t> unreported_{0};
  std::atomic<bool> reportArmed_{false};
};
