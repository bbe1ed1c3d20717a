#pragma once
// The measurement configuration endpoint ("/config/app/<app ID>") as a
// handler to mount on the local server.
//
// A fetch is a GET of "/config/app/" + the app ID (percent-encoded in the
// target) with the query keys "platform", "runtime_version" and
// "ziv_version". Without a scripted reply the service answers as the real one
// would:
//  - another method: 405; no app ID: 404; a missing query key: 400 naming it;
//  - an app ID without a configuration: 404;
//  - "If-None-Match" given: 304 when one of its entity tags (or "*") matches
//    the configuration's, else 200; otherwise "If-Modified-Since" given: 304
//    when it equals the configuration's Last-Modified text or names a time
//    not before it, else 200;
//  - 200: the configuration's bytes ("application/x-protobuf") with its
//    "ETag" and "Last-Modified" (each only when not empty); a 304 carries the
//    same two headers.
// Scripted replies (any status, body and headers, or a closed connection)
// take the next fetches in turn before any of that, whatever they ask.
//
// Every request that reaches the handler is recorded as a Fetch, before its
// reply goes out.
//
// Mounting: server.mount(std::string(ConfigurationService::kPath), service.handler()).
// The handler holds the service's state, not the service: it may outlive it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/LocalServer.h"

namespace services {

class ConfigurationService {
 public:
  static constexpr std::string_view kPath = "/config/app/";

  struct Fetch {
    RecordedRequest request;
    std::string appID;  // decoded, from the path
    std::optional<std::string> platform;
    std::optional<std::string> runtimeVersion;
    std::optional<std::string> zivVersion;
    std::optional<std::string> ifNoneMatch;
    std::optional<std::string> ifModifiedSince;
    int status = 0;  // as answered; 0 for a closed connection
  };

  ConfigurationService();
  ~ConfigurationService();
  ConfigurationService(const ConfigurationService&) = delete;
  ConfigurationService& operator=(const ConfigurationService&) = delete;

  Handler handler() const;

  // What the app ID's fetches get from now on (the encoded configuration
  // message, or any bytes a test wants served) and its validators.
  void setConfiguration(const std::string& appID, std::string body, std::string eTag, std::string lastModified);
  void removeConfiguration(const std::string& appID);

  // The next fetches get these replies, one each, in turn; appended after
  // replies still waiting.
  void scriptReplies(std::vector<Reply> replies);
  // A 200 carrying `body` and the two validators (each only when not empty),
  // for scripting a reply the service would not give by itself.
  static Reply configurationReply(std::string body, const std::string& eTag, const std::string& lastModified);

  std::vector<Fetch> fetches() const;
  std::size_t fetchCount() const;
  // Waits until at least `count` fetches arrived; false when the limit passed first.
  bool waitForFetchCount(std::size_t count, std::chrono::milliseconds limit) const;
  void clear();

  // The time of an HTTP date in its preferred form ("Sun, 06 Nov 1994
  // 08:49:37 GMT"), in seconds since 1970; nullopt for any other text.
  static std::optional<long long> parseHTTPDate(std::string_view text);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace services
