#pragma once
// Records at most one heartbeat per UTC day into an app's stored bundle, and
// hands the stored heartbeats out as a payload. It holds no heartbeat state of
// its own: every operation is a transform the storage runs on its queue, so
// operations apply in the order they were called.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "VivodivuCoreInternal/HeartbeatStorage.h"
#include "VivodivuCoreInternal/HeartbeatsPayload.h"
#include "foundation/Date.h"

class HeartbeatController {
 public:
  using DateProvider = std::function<ns::Date()>;

  // Capacity of a bundle the controller starts.
  static constexpr std::int64_t kHeartbeatsStoreSize = 30;

  // Midnight UTC starting the day that holds `date`.
  static ns::Date standardizedDate(ns::Date date);

  // The current time of the process clock.
  explicit HeartbeatController(const std::string& id);
  // Shares the storage of every controller made with an id naming the same file.
  HeartbeatController(const std::string& id, DateProvider dateProvider);
  HeartbeatController(std::shared_ptr<HeartbeatStorageProtocol> storage, DateProvider dateProvider);

  // The provider's date moved to the start of its UTC day.
  ns::Date currentDate() const { return standardizedDate(dateProvider_()); }

  // Records a heartbeat of `agent` for today unless one was recorded within
  // the last day. Takes the date now and returns at once.
  //
  // A last-added date more than a day after today (left by a clock that was
  // set far ahead) counts as stale, so heartbeats do not stop until that date.
  // A day that already has a stored heartbeat (a clock set back, then forward
  // again) gets none again; it becomes the last-added date instead.
  void log(const std::string& agent);

  // Every stored heartbeat, grouped by agent; the store is emptied but keeps
  // its last-added dates. Blocks until the storage queue has run it; never
  // call it from that queue. A failed read or write gives the empty payload,
  // and the heartbeats stay for a later flush.
  HeartbeatsPayload flush();
  // The same without blocking; `completion` runs exactly once, on the storage
  // queue, with the empty payload when the storage fails.
  void flushAsync(std::function<void(HeartbeatsPayload)> completion);
  // Removes today's heartbeat and answers it alone (or the empty payload).
  // The last-added dates are kept, so no other heartbeat is recorded today.
  // Blocks like flush().
  HeartbeatsPayload flushHeartbeatFromToday();

  // Puts the heartbeats of a flushed payload that could not be delivered back
  // into the store, so that a later flush, in this process or the next, hands
  // them out again (see HeartbeatsBundle::putBack: date order, the newest
  // kept, no day of an agent twice, last-added dates untouched). A store that
  // holds no bundle gets a new one whose last-added dates are the newest day
  // put back, as if those heartbeats had just been logged. Blocks like
  // flush(); a failed write is not reported.
  void putBack(const HeartbeatsPayload& payload);

 private:
  std::shared_ptr<HeartbeatStorageProtocol> storage_;
  DateProvider dateProvider_;
};
