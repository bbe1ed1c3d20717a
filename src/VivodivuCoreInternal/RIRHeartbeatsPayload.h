#pragma once
// The shared-object form of a heartbeats payload, as the core's heartbeat
// logger uses it: ask isEmpty() first, and send headerValue() under
// "X-vivodivu-client" only for a payload that is not empty. headerValue() is
// nullopt when no value could be made; then no header is sent either.

#include <optional>
#include <string>

#include "VivodivuCoreInternal/HeartbeatsPayload.h"

class RIRHeartbeatsPayload {
 public:
  // Made by RIRHeartbeatController from the payload it flushed.
  explicit RIRHeartbeatsPayload(HeartbeatsPayload heartbeatsPayload)
      : heartbeatsPayload_(std::move(heartbeatsPayload)) {}

  std::optional<std::string> headerValue() const { return heartbeatsPayload_.headerValue(); }
  bool isEmpty() const { return heartbeatsPayload_.isEmpty(); }
  const HeartbeatsPayload& heartbeatsPayload() const { return heartbeatsPayload_; }

 private:
  const HeartbeatsPayload heartbeatsPayload_;
};

static_assert(HTTPHeaderRepresentable<RIRHeartbeatsPayload>);
