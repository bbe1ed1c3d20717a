#pragma once
// Each app's bridge to its daily heartbeat store: it records a heartbeat for
// the current user agent and turns stored heartbeats into the value of the
// "X-vivodivu-client" request header.
//
// No lock of its own beyond the provider's: the heartbeat controller runs
// every operation on its storage queue, in call order. The asynchronous forms
// call back on that queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VivodivuCoreInternal/RIRHeartbeatController.h"
#include "VivodivuCoreInternal/RIRHeartbeatsPayload.h"
#include "dispatch/ThreadSafety.h"

// Today's heartbeat code: none stored for today, or one stored.
inline constexpr std::int64_t RIRDailyHeartbeatCodeNone = 0;
inline constexpr std::int64_t RIRDailyHeartbeatCodeSome = 2;

// What the installations client needs of a heartbeat logger.
class RIRHeartbeatLoggerProtocol {
 public:
  virtual ~RIRHeartbeatLoggerProtocol() = default;
  virtual void log() = 0;
  virtual std::int64_t heartbeatCodeForToday() = 0;
  virtual void asyncHeaderValueWithCompletionHandler(
      std::function<void(std::optional<std::string>)> completionHandler) = 0;
  virtual std::optional<std::string> headerValue() = 0;
  // Puts the heartbeats of a header value that headerValue() gave but that
  // was never delivered back into the store, so that a later headerValue(),
  // in this process or the next, carries them again. Waits for the store.
  virtual void putBackHeaderValue(const std::string& headerValue) = 0;
};

class RIRHeartbeatLogger final : public RIRHeartbeatLoggerProtocol {
 public:
  using UserAgentProvider = std::function<std::string()>;

  // Records with the shared user agent of the app registry.
  explicit RIRHeartbeatLogger(const std::string& appID);
  RIRHeartbeatLogger(const std::string& appID, UserAgentProvider userAgentProvider);
  RIRHeartbeatLogger(const RIRHeartbeatLogger&) = delete;
  RIRHeartbeatLogger& operator=(const RIRHeartbeatLogger&) = delete;

  // Answers the app registry's current user agent text.
  static UserAgentProvider currentUserAgentProvider();
  UserAgentProvider userAgentProvider() const;
  void setUserAgentProvider(UserAgentProvider userAgentProvider);

  // Records a heartbeat of the provider's user agent, at most one a day;
  // returns at once. Without a provider nothing is recorded.
  void log() override;
  // Every stored heartbeat, removed from the store.
  std::shared_ptr<RIRHeartbeatsPayload> flushHeartbeatsIntoPayload();
  void flushHeartbeatsIntoPayloadWithCompletionHandler(
      std::function<void(std::shared_ptr<RIRHeartbeatsPayload>)> completionHandler);
  // The header value of every stored heartbeat (which are removed), or nothing when none is stored.
  std::optional<std::string> headerValue() override;
  void asyncHeaderValueWithCompletionHandler(
      std::function<void(std::optional<std::string>)> completionHandler) override;
  // A value that is not a heartbeat header value puts nothing back.
  void putBackHeaderValue(const std::string& headerValue) override;
  // Removes today's heartbeat: 2 when there was one, else 0.
  std::int64_t heartbeatCodeForToday() override;

 private:
  RIRHeartbeatController heartbeatController_;
  mutable dispatch::Mutex providerMutex_;
  UserAgentProvider userAgentProvider_ TV_GUARDED_BY(providerMutex_);
};

// The header text of a payload; nothing for a missing or empty payload.
std::optional<std::string> RIRHeaderValueFromHeartbeatsPayload(const std::shared_ptr<RIRHeartbeatsPayload>& payload);
