#pragma once
// The shared-object form of the heartbeat controller, one per app, made with
// the app identifier; the core's heartbeat logger is its user. Every call has
// the threading of the controller operation behind it: log() and
// flushAsyncWithCompletionHandler() return at once; flush() and
// flushHeartbeatFromToday() wait for the storage queue and must not be called
// from a completion handler of a controller for the same id.

#include <functional>
#include <memory>
#include <string>

#include "VivodivuCoreInternal/HeartbeatController.h"
#include "VivodivuCoreInternal/RIRHeartbeatsPayload.h"

class RIRHeartbeatController {
 public:
  // A controller of the heartbeats kept for `id`, on the process clock.
  explicit RIRHeartbeatController(const std::string& id);
  RIRHeartbeatController(const RIRHeartbeatController&) = delete;
  RIRHeartbeatController& operator=(const RIRHeartbeatController&) = delete;

  // At most one heartbeat a day; returns at once.
  void log(const std::string& agent);
  // Every stored heartbeat; the store is emptied.
  std::shared_ptr<RIRHeartbeatsPayload> flush();
  // The same without waiting: the handler runs once, on the storage queue.
  void flushAsyncWithCompletionHandler(std::function<void(std::shared_ptr<RIRHeartbeatsPayload>)> completionHandler);
  // Only today's heartbeat, which is removed from the store.
  std::shared_ptr<RIRHeartbeatsPayload> flushHeartbeatFromToday();
  // Puts the heartbeats of a flushed payload that was not delivered back into
  // the store, for a later flush; waits for the storage. Nothing for null.
  void putBack(const std::shared_ptr<RIRHeartbeatsPayload>& payload);

 private:
  HeartbeatController heartbeatController_;
};
