/*
 * Keeps heartbeats in a ring buffer beside a map of last-added dates, and turns both into JSON and
 * back. append pushes at the tail and updates the map; removeHeartbeat pops back from the tail and
 * pushes again what it passed; putBack rebuilds the ring from a date-sorted list. Of the
 * operations that change a bundle, only append and markAdded touch the map, so removing a
 * heartbeat does not make its period due again.
 */
#include "VivodivuCoreInternal/HeartbeatsBundle.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Error.h"
#include "foundation/JSON.h"
#include "foundation/Limits.h"

// The distant past stands for "not added yet": append returns a period to this same value when the
// heartbeat behind its date is overwritten.
HeartbeatsBundle::Cache HeartbeatsBundle::defaultCache() {
  Cache cache;
  for (auto period : kTimePeriodAllCases) cache.emplace(period, ns::Date::distantPast());
  return cache;
}

HeartbeatsBundle::HeartbeatsBundle(std::int64_t capacity, Cache cache)
    : capacity_(capacity), lastAddedHeartbeatDates_(std::move(cache)), buffer_(capacity) {}

void HeartbeatsBundle::append(const Heartbeat& heartbeat) {
  // Zero slots would accept the push without storing anything, and the periods would then be
  // marked for a heartbeat that does not exist.
  if (capacity_ <= 0) return;
  try {
    // The reset comes before the marking below. With capacity 1 and two heartbeats of the same
    // date, the second push clears that date and the loop after it sets it again; the other way
    // round the period would end at the distant past.
    if (auto overwritten = buffer_.push(heartbeat)) {
      for (auto& [period, date] : lastAddedHeartbeatDates_) {
        if (date == overwritten->date) date = ns::Date::distantPast();
      }
    }
    for (auto period : heartbeat.timePeriods) lastAddedHeartbeatDates_[period] = heartbeat.date;
  } catch (const RingBufferError& error) {
    // The buffer is damaged: start over, and keep a trace of why in place of
    // the heartbeat, so that the failure shows up where heartbeats are read.
    *this = HeartbeatsBundle(capacity_);
    std::string description = error.description();
    // The description becomes one word without spaces, so agent "a" turns into "a
    // error/Out-of-bounds-push-at-index-3-...".
    for (auto& c : description) {
      if (c == ' ') c = '-';
    }
    Heartbeat diagnostic{heartbeat.agent + " error/" + description, heartbeat.date, 0, heartbeat.timePeriods};
    // The new buffer has at least one slot and its tail at 0, so the diagnostic lands in slot 0.
    // The catch keeps a buffer failure from leaving append.
    try {
      buffer_.push(diagnostic);
      for (auto period : diagnostic.timePeriods) lastAddedHeartbeatDates_[period] = diagnostic.date;
    } catch (const RingBufferError&) {
    }
  }
}

bool HeartbeatsBundle::holdsHeartbeatOn(ns::Date date) const {
  return std::any_of(buffer_.begin(), buffer_.end(),
                     [date](const Heartbeat& heartbeat) { return heartbeat.date == date; });
}

// Assigns without comparing, so an earlier date moves a period back. append's overwrite rule looks
// at dates alone and can reset a date set here too.
void HeartbeatsBundle::markAdded(const std::vector<TimePeriod>& periods, ns::Date date) {
  for (auto period : periods) lastAddedHeartbeatDates_[period] = date;
}

std::optional<Heartbeat> HeartbeatsBundle::removeHeartbeat(ns::Date date) {
  if (buffer_.capacity() == 0) return std::nullopt;
  std::vector<Heartbeat> popped;  // newest first
  // A search without a match also steps the tail past the empty slot that ended it. The heartbeats
  // pushed back may then sit in other slots than before, but their ring order is the same.
  std::optional<Heartbeat> match;
  // Every pop that yields a heartbeat empties a slot, so this ends within capacity + 1 pops.
  while (auto heartbeat = buffer_.pop()) {
    if (heartbeat->date == date) {
      match = std::move(heartbeat);
      break;
    }
    popped.push_back(std::move(*heartbeat));
  }
  // The list is newest first, so it is walked backwards to push the oldest first. These pushes
  // refill slots that the pops have just emptied and overwrite nothing.
  for (auto it = popped.rbegin(); it != popped.rend(); ++it) {
    try {
      buffer_.push(std::move(*it));
    } catch (const RingBufferError&) {
    }
  }
  return match;
}

bool HeartbeatsBundle::putBack(const std::vector<Heartbeat>& heartbeats) {
  const std::int64_t slots = buffer_.capacity();
  if (capacity_ <= 0 || slots == 0) return false;
  // The stored heartbeats from the oldest push on: the slots from the tail
  // round to the one before it.
  std::vector<Heartbeat> merged;
  const auto& queue = buffer_.circularQueue();
  // A tail outside the slots would give a wrong index below, so reading then starts at slot 0.
  // With slots {h3, h1, h2} and tail 1 the walk yields h1, h2, h3.
  const std::int64_t tail = buffer_.tailIndex() >= 0 && buffer_.tailIndex() < slots ? buffer_.tailIndex() : 0;
  for (std::int64_t i = 0; i < slots; ++i) {
    if (const auto& slot = queue[static_cast<std::size_t>((tail + i) % slots)]) merged.push_back(*slot);
  }
  std::set<std::pair<std::string, double>> present;
  for (const auto& heartbeat : merged) present.emplace(heartbeat.agent, heartbeat.date.timeIntervalSince1970);
  bool added = false;
  for (const auto& heartbeat : heartbeats) {
    if (!std::isfinite(heartbeat.date.timeIntervalSince1970)) continue;
    // emplace also records the new pair, so a repeat within the argument is dropped as well. Dates
    // match by their exact seconds.
    if (!present.emplace(heartbeat.agent, heartbeat.date.timeIntervalSince1970).second) continue;
    merged.push_back(heartbeat);
    added = true;
  }
  // Nothing new: the buffer keeps its slots and tail exactly as they are.
  if (!added) return false;
  // Stored heartbeats normally follow in date order already; a stable sort
  // keeps the order of those that share a day.
  std::stable_sort(merged.begin(), merged.end(), [](const Heartbeat& a, const Heartbeat& b) {
    return std::isless(a.date.timeIntervalSince1970, b.date.timeIntervalSince1970);
  });
  // Only the end of the sorted list fits. With 3 slots holding days 2, 3, 4 and days 1 and 5 put
  // back, the last three of five remain: 3, 4, 5.
  const auto keep = std::min<std::size_t>(merged.size(), static_cast<std::size_t>(slots));
  RingBuffer<Heartbeat> rebuilt(slots);
  // Pushing the oldest first into an empty ring leaves the tail at the next slot to overwrite, and
  // also replaces a tail that was out of range.
  for (auto it = merged.end() - static_cast<std::ptrdiff_t>(keep); it != merged.end(); ++it) rebuilt.push(std::move(*it));
  buffer_ = std::move(rebuilt);
  return true;
}

HeartbeatsPayload HeartbeatsBundle::makeHeartbeatsPayload() const {
  std::map<std::string, std::vector<ns::Date>> byAgent;  // sorted by agent
  for (auto& heartbeat : buffer_) byAgent[heartbeat.agent].push_back(heartbeat.date);
  HeartbeatsPayload payload;
  payload.version = 2;
  payload.userAgentPayloads.reserve(byAgent.size());
  for (auto& [agent, dates] : byAgent) payload.userAgentPayloads.push_back({agent, std::move(dates)});
  return payload;
}

ns::Value HeartbeatsBundle::encode() const {
  using namespace heartbeat_coding;
  ns::Array cache;
  for (auto& [period, date] : lastAddedHeartbeatDates_) {
    cache.push_back(encodeTimePeriod(period));
    cache.push_back(encodeDate(date));
  }
  ns::Array slots;
  slots.reserve(buffer_.circularQueue().size());
  // Empty slots are written as null rather than skipped: the tail index counts slots, and decode
  // compares their number with the capacity.
  for (auto& slot : buffer_.circularQueue()) slots.push_back(slot ? slot->encode() : ns::Value());
  return ns::Dictionary{
      {"capacity", capacity_},
      {"lastAddedHeartbeatDates", std::move(cache)},
      {"buffer", ns::Dictionary{{"circularQueue", std::move(slots)}, {"tailIndex", buffer_.tailIndex()}}},
  };
}

HeartbeatsBundle HeartbeatsBundle::decode(const ns::Value& value) {
  using namespace heartbeat_coding;
  auto capacity = decodeInteger(member(value, "capacity"), "\"capacity\"");
  if (capacity < 0 || capacity > kMaxCapacity) {
    throw HeartbeatCodingError("capacity " + std::to_string(capacity) + " is outside 0 ... " +
                               std::to_string(kMaxCapacity));
  }

  auto& pairs = array(member(value, "lastAddedHeartbeatDates"), "\"lastAddedHeartbeatDates\"");
  // The loop below reads two entries at a time and would run past the end of an odd list.
  if (pairs.size() % 2 != 0) throw HeartbeatCodingError("\"lastAddedHeartbeatDates\" has a key without a value");
  // Starts empty, not from defaultCache(), so a period the document does not name has no entry.
  // When a period appears twice, the later pair wins.
  Cache cache;
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    cache.insert_or_assign(decodeTimePeriod(pairs[i]), decodeDate(pairs[i + 1], "a last-added date"));
  }

  auto& buffer = member(value, "buffer");
  auto& queue = array(member(buffer, "circularQueue"), "\"circularQueue\"");
  auto tailIndex = decodeInteger(member(buffer, "tailIndex"), "\"tailIndex\"");
  // Checked before any slot is decoded, so a long queue costs nothing more.
  if (queue.size() != static_cast<std::size_t>(capacity)) {
    throw HeartbeatCodingError("the buffer has " + std::to_string(queue.size()) + " slots for capacity " +
                               std::to_string(capacity));
  }
  bool tailInRange = capacity == 0 ? tailIndex == 0 : (tailIndex >= 0 && tailIndex < capacity);
  if (!tailInRange) {
    throw HeartbeatCodingError("tail index " + std::to_string(tailIndex) + " is outside the buffer of " +
                               std::to_string(capacity) + " slots");
  }
  RingBuffer<Heartbeat>::Slots slots;
  slots.reserve(queue.size());
  for (auto& slot : queue) {
    if (slot.isNull()) {
      slots.emplace_back();
    } else {
      slots.emplace_back(Heartbeat::decode(slot));
    }
  }
  return HeartbeatsBundle(capacity, std::move(cache), RingBuffer<Heartbeat>(std::move(slots), tailIndex));
}

ns::Data HeartbeatsBundle::jsonData() const {
  ns::Error error;
  auto bytes = ns::JSON::serializeData(encode(), &error);
  if (!bytes) throw HeartbeatCodingError("cannot write the bundle: " + error.localizedDescription());
  return std::move(*bytes);
}

HeartbeatsBundle HeartbeatsBundle::fromJSONData(const ns::Data& bytes) {
  ns::Error error;
  // The depth limit applies while parsing, before decode sees a value. A parse failure is rethrown
  // as HeartbeatCodingError, so callers handle one type for bad bytes of either kind.
  auto value = ns::JSON::parse(
      bytes, &error, ns::JSONReadingOptions{.fragmentsAllowed = false, .maxDepth = ns::limits::kHeartbeatStorageDepth});
  if (!value) throw HeartbeatCodingError("not JSON: " + error.localizedDescription());
  return decode(*value);
}
