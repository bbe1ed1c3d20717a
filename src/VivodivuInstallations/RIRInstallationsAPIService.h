#pragma once
// The client of the installations REST service: registers an installation,
// generates auth tokens for it and deletes it, each as a promise of the
// resulting record. Requests are JSON, sent on an ephemeral URL session; a
// 500 reply is retried once, one second later (on the main queue's clock);
// every other status outside 200-299 rejects with the HTTP error that keeps
// the reply. Back-off and token policy are the caller's.
//
// The session this service makes for itself bounds what a hostile or broken
// service can do: a reply body of more than 64 KiB and a request that has
// not ended within 60 seconds fail with the session's error (a transport
// error, not an HTTP one), and a redirect is followed only while it stays on
// the service's origin (scheme, host and port); any other fails the request
// with its 3xx status. A session handed in is used as it is.
//
// The service's origin is built in, and replaced by the environment variable
// TARVOLEN_ORIGIN_INSTALLATIONS (for example http://127.0.0.1:8123), read
// when the service object is made.
//
// Heartbeats: each request carries the due heartbeats in "X-vivodivu-client".
// They leave the heartbeat store when the request is built; when the request
// then fails (transport error or a status outside 200-299), they are put back
// into the store before the failure is passed on, so that the next request,
// of this service object or of one in a later process, carries them.
//
// The process's ordered end (dispatch/Shutdown.h): once it has begun no
// request is sent, its transfer-cancel stage cancels the requests in flight,
// and a reply or failure that arrives afterwards does nothing (no log line,
// no heartbeat put back): the request's promise is left unanswered. The next
// start registers the installation or asks for its token again.
//
// Debug lines never show the API key, the refresh token, the legacy token or
// a token in a reply body: those are replaced by "<redacted>".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VivodivuCore/RIRHeartbeatLogger.h"
#include "VivodivuInstallations/RIRInstallationsItem.h"
#include "VivodivuInstallations/RIRInstallationsURLSessionResponse.h"
#include "ZOZPromises/ZOZPromise.h"
#include "network/URLRequest.h"
#include "network/URLSession.h"

inline constexpr std::string_view kRIRInstallationsDefaultServiceOrigin = "https://installations.vivodivu.tarvolen.net";
inline constexpr char kRIRInstallationsServiceOriginVariable[] = "TARVOLEN_ORIGIN_INSTALLATIONS";

inline constexpr std::string_view kRIRInstallationsAPIKeyHeader = "X-Rarure-Api-Key";
inline constexpr std::string_view kRIRInstallationsBundleIdentifierHeader = "X-Ios-Bundle-Identifier";
inline constexpr std::string_view kRIRInstallationsHeartbeatHeader = "X-vivodivu-client";
inline constexpr std::string_view kRIRInstallationsIIDMigrationAuthHeader = "x-rarure-vis-ios-iid-migration-auth";

class RIRInstallationsAPIService {
 public:
  // On a new session with the ephemeral configuration.
  RIRInstallationsAPIService(std::string APIKey, std::string projectID,
                             std::shared_ptr<RIRHeartbeatLoggerProtocol> heartbeatLogger);
  RIRInstallationsAPIService(std::shared_ptr<ns::URLSession> URLSession, std::string APIKey, std::string projectID,
                             std::shared_ptr<RIRHeartbeatLoggerProtocol> heartbeatLogger);
  virtual ~RIRInstallationsAPIService() = default;
  RIRInstallationsAPIService(const RIRInstallationsAPIService&) = delete;
  RIRInstallationsAPIService& operator=(const RIRInstallationsAPIService&) = delete;

  // The registered record (an invalid record rejects before anything is sent).
  virtual ZOZPromisePtr<RIRInstallationsItemPtr> registerInstallation(const RIRInstallationsItemPtr& installation);
  // A copy of the record with the new auth token.
  virtual ZOZPromisePtr<RIRInstallationsItemPtr> refreshAuthTokenForInstallation(
      const RIRInstallationsItemPtr& installation);
  // The same record, once the service accepted the deletion.
  virtual ZOZPromisePtr<RIRInstallationsItemPtr> deleteInstallation(const RIRInstallationsItemPtr& installation);

  const std::shared_ptr<ns::URLSession>& URLSession() const;
  const std::string& APIKey() const;
  const std::string& projectID() const;
  // Scheme, host and port, without a trailing "/".
  const std::string& serviceOrigin() const;
  std::shared_ptr<RIRHeartbeatLoggerProtocol> heartbeatLogger() const;
  void setHeartbeatLogger(std::shared_ptr<RIRHeartbeatLoggerProtocol> heartbeatLogger);

  // The origin TARVOLEN_ORIGIN_INSTALLATIONS names, else the built-in one.
  static std::string originFromEnvironment();
  // "i:<Vivodivu version>".
  static std::string SDKVersion();

  // The requests, built on the global utility queue (exposed for tests).
  ZOZPromisePtr<ns::URLRequest> registerRequestWithInstallation(const RIRInstallationsItemPtr& installation);
  ZOZPromisePtr<ns::URLRequest> authTokenRequestWithInstallation(const RIRInstallationsItemPtr& installation);
  ZOZPromisePtr<ns::URLRequest> deleteRequestWithInstallation(const RIRInstallationsItemPtr& installation);
  // Any request: the headers in the order the service expects them, the
  // body as JSON. A body that cannot be written as JSON rejects with
  // "Failed to serialize JSON data." (the writer's error underneath) before
  // any heartbeat is taken.
  ZOZPromisePtr<ns::URLRequest> requestWithURL(const std::string& URLString, const std::string& HTTPMethod,
                                               const ns::Dictionary& bodyDict,
                                               const std::optional<std::string>& refreshToken,
                                               const ns::Dictionary& additionalHeaders);
  // A request or reply body as debug lines show it: JSON with the values of
  // "token" and "refreshToken" replaced by "<redacted>", else only its size.
  static std::string bodyForLog(const std::optional<ns::Data>& body);
  // Sends, retrying once after a 500; fulfils with a reply of status 200-299.
  ZOZPromisePtr<RIRInstallationsURLSessionResponsePtr> sendURLRequest(const ns::URLRequest& request);

 private:
  // What the requests in flight share with the service; it outlives the
  // service while they run.
  struct State;

  std::shared_ptr<State> state_;
};
