/*
 * Takes a user agent from a replaceable provider, hands it to the heartbeat controller, and turns
 * what the controller flushes into header text. The synchronous and asynchronous header calls both
 * go through a flush, so reading a header empties the store; a caller that could not deliver the
 * text returns it through putBackHeaderValue. The mutex covers the provider alone, while the
 * heartbeats are left to the controller.
 */
#include "VivodivuCore/RIRHeartbeatLogger.h"

#include "VivodivuCore/RIRApp.h"
#include "VivodivuCoreInternal/Heartbeat.h"
#include "VivodivuCoreInternal/HeartbeatsPayload.h"

RIRHeartbeatLogger::RIRHeartbeatLogger(const std::string& appID)
    : RIRHeartbeatLogger(appID, currentUserAgentProvider()) {}

RIRHeartbeatLogger::RIRHeartbeatLogger(const std::string& appID, UserAgentProvider userAgentProvider)
    : heartbeatController_(appID), userAgentProvider_(std::move(userAgentProvider)) {}

RIRHeartbeatLogger::UserAgentProvider RIRHeartbeatLogger::currentUserAgentProvider() {
  return [] { return RIRApp::vivodivuUserAgent(); };
}

RIRHeartbeatLogger::UserAgentProvider RIRHeartbeatLogger::userAgentProvider() const {
  dispatch::MutexLock lock(providerMutex_);
  return userAgentProvider_;
}

void RIRHeartbeatLogger::setUserAgentProvider(UserAgentProvider userAgentProvider) {
  dispatch::MutexLock lock(providerMutex_);
  userAgentProvider_ = std::move(userAgentProvider);
}

void RIRHeartbeatLogger::log() {
  // Works on a copy, so the provider runs with the mutex released and may itself call
  // setUserAgentProvider without deadlocking.
  const UserAgentProvider provider = userAgentProvider();
  if (!provider) return;
  heartbeatController_.log(provider());
}

std::shared_ptr<RIRHeartbeatsPayload> RIRHeartbeatLogger::flushHeartbeatsIntoPayload() {
  return heartbeatController_.flush();
}

void RIRHeartbeatLogger::flushHeartbeatsIntoPayloadWithCompletionHandler(
    std::function<void(std::shared_ptr<RIRHeartbeatsPayload>)> completionHandler) {
  heartbeatController_.flushAsyncWithCompletionHandler(
      [completionHandler = std::move(completionHandler)](std::shared_ptr<RIRHeartbeatsPayload> payload) {
        // Calling an empty std::function would throw. The flush has already happened by now, so
        // the heartbeats leave the store even without a handler.
        if (completionHandler) completionHandler(std::move(payload));
      });
}

std::optional<std::string> RIRHeartbeatLogger::headerValue() {
  return RIRHeaderValueFromHeartbeatsPayload(flushHeartbeatsIntoPayload());
}

void RIRHeartbeatLogger::asyncHeaderValueWithCompletionHandler(
    std::function<void(std::optional<std::string>)> completionHandler) {
  flushHeartbeatsIntoPayloadWithCompletionHandler(
      [completionHandler = std::move(completionHandler)](std::shared_ptr<RIRHeartbeatsPayload> payload) {
        if (completionHandler) completionHandler(RIRHeaderValueFromHeartbeatsPayload(payload));
      });
}

void RIRHeartbeatLogger::putBackHeaderValue(const std::string& headerValue) {
  try {
    // Text that does not decode throws before putBack is reached, so the store stays as it was.
    heartbeatController_.putBack(
        std::make_shared<RIRHeartbeatsPayload>(HeartbeatsPayload::fromHeaderValue(headerValue)));
  } catch (const HeartbeatCodingError&) {
  }
}

std::int64_t RIRHeartbeatLogger::heartbeatCodeForToday() {
  // Asking is also taking: after an answer of 2, a second call on the same day answers 0.
  const std::shared_ptr<RIRHeartbeatsPayload> today = heartbeatController_.flushHeartbeatFromToday();
  return !today || today->isEmpty() ? RIRDailyHeartbeatCodeNone : RIRDailyHeartbeatCodeSome;
}

std::optional<std::string> RIRHeaderValueFromHeartbeatsPayload(const std::shared_ptr<RIRHeartbeatsPayload>& payload) {
  // Null and empty payloads both become nullopt, so a caller can tell "no header" from header
  // text.
  if (!payload || payload->isEmpty()) return std::nullopt;
  return payload->headerValue();
}
