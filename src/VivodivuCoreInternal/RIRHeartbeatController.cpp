/*
 * Passes each call on to the one heartbeat controller it owns and wraps the payloads that come
 * back in shared objects; putBack() unwraps such an object again. It adds no locking or state.
 */
#include "VivodivuCoreInternal/RIRHeartbeatController.h"

#include <utility>

RIRHeartbeatController::RIRHeartbeatController(const std::string& id) : heartbeatController_(id) {}

void RIRHeartbeatController::log(const std::string& agent) { heartbeatController_.log(agent); }

std::shared_ptr<RIRHeartbeatsPayload> RIRHeartbeatController::flush() {
  return std::make_shared<RIRHeartbeatsPayload>(heartbeatController_.flush());
}

void RIRHeartbeatController::flushAsyncWithCompletionHandler(
    std::function<void(std::shared_ptr<RIRHeartbeatsPayload>)> completionHandler) {
  // The handler moves into the lambda because it may run after this call has returned. An empty
  // one is skipped, since calling it would throw std::bad_function_call.
  heartbeatController_.flushAsync([handler = std::move(completionHandler)](HeartbeatsPayload payload) {
    if (handler) handler(std::make_shared<RIRHeartbeatsPayload>(std::move(payload)));
  });
}

std::shared_ptr<RIRHeartbeatsPayload> RIRHeartbeatController::flushHeartbeatFromToday() {
  return std::make_shared<RIRHeartbeatsPayload>(heartbeatController_.flushHeartbeatFromToday());
}

void RIRHeartbeatController::putBack(const std::shared_ptr<RIRHeartbeatsPayload>& payload) {
  if (payload) heartbeatController_.putBack(payload->heartbeatsPayload());
}
