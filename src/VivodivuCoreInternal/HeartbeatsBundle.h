#pragma once
// One app's bounded collection of heartbeats, with the date on which a
// heartbeat was last added for each period, so that at most one is added per
// period. A plain value: the storage's serial queue serialises its use.
//
// Stored form (JSON, one document per app):
//   {"capacity": n,
//    "lastAddedHeartbeatDates": [1, <date>, ...],   key and value alternating
//    "buffer": {"circularQueue": [heartbeat or null, ... n entries], "tailIndex": t}}
// with dates as seconds since 2001-01-01T00:00:00Z.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "VivodivuCoreInternal/Heartbeat.h"
#include "VivodivuCoreInternal/HeartbeatsPayload.h"
#include "VivodivuCoreInternal/RingBuffer.h"
#include "foundation/Date.h"
#include "foundation/Value.h"

class HeartbeatsBundle {
 public:
  using Cache = std::map<TimePeriod, ns::Date>;

  // The largest capacity a stored bundle may have. The controller uses 30; a
  // stored document claiming more is not a bundle.
  static constexpr std::int64_t kMaxCapacity = 1000;

  // Every period at the distant past.
  static Cache defaultCache();

  explicit HeartbeatsBundle(std::int64_t capacity, Cache cache = defaultCache());

  std::int64_t capacity() const { return capacity_; }
  const Cache& lastAddedHeartbeatDates() const { return lastAddedHeartbeatDates_; }
  const RingBuffer<Heartbeat>& buffer() const { return buffer_; }

  // Stores the heartbeat (overwriting the oldest once full) and marks its
  // periods as added on its date. A period whose date was that of an
  // overwritten heartbeat goes back to the distant past. A buffer whose tail
  // index is out of range is reset, and a diagnostic heartbeat naming the
  // failure is stored in place of this one. Nothing with capacity 0.
  void append(const Heartbeat& heartbeat);

  // Removes and answers the most recently pushed heartbeat dated exactly
  // `date`, walking back from the tail until an empty slot; the others keep
  // their order.
  std::optional<Heartbeat> removeHeartbeat(ns::Date date);

  // Whether a stored heartbeat is dated exactly `date`.
  bool holdsHeartbeatOn(ns::Date date) const;
  // Marks the periods as added on `date` without storing a heartbeat.
  void markAdded(const std::vector<TimePeriod>& periods, ns::Date date);

  // Takes back heartbeats that were handed out but never delivered. They join
  // the stored ones in date order, so that the newest stay once the capacity
  // is reached and the oldest are overwritten first; a heartbeat of an agent
  // and day already stored is not added twice, and one without a finite date
  // is ignored. The last-added dates are left as they are: they alone decide
  // whether today's heartbeat is due. Answers whether anything was added.
  bool putBack(const std::vector<Heartbeat>& heartbeats);

  // One entry per agent, sorted by agent, each agent's dates in slot order; version 2.
  HeartbeatsPayload makeHeartbeatsPayload() const;

  ns::Value encode() const;
  // Decodes and checks a stored document: the capacity lies in 0 ... kMaxCapacity,
  // the buffer has exactly that many slots and its tail index names one of
  // them (0 for capacity 0). Anything else throws HeartbeatCodingError.
  static HeartbeatsBundle decode(const ns::Value& value);

  // The stored bytes: compact JSON. Throws HeartbeatCodingError.
  ns::Data jsonData() const;
  // Parses and decodes stored bytes. Throws HeartbeatCodingError.
  static HeartbeatsBundle fromJSONData(const ns::Data& bytes);

  friend bool operator==(const HeartbeatsBundle&, const HeartbeatsBundle&) = default;

  // Test hook: a bundle exactly as given, unchecked (a damaged buffer).
  static HeartbeatsBundle makeUncheckedForTest(std::int64_t capacity, Cache cache, RingBuffer<Heartbeat> buffer) {
    return HeartbeatsBundle(capacity, std::move(cache), std::move(buffer));
  }

 private:
  HeartbeatsBundle(std::int64_t capacity, Cache cache, RingBuffer<Heartbeat> buffer)
      : capacity_(capacity), lastAddedHeartbeatDates_(std::move(cache)), buffer_(std::move(buffer)) {}

  std::int64_t capacity_;
  Cache lastAddedHeartbeatDates_;
  RingBuffer<Heartbeat> buffer_;
};
