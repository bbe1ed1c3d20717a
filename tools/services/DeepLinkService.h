#pragma once
// The ad service's deferred-deep-link endpoint
// ("/radpage/conversion/app/deeplink") as a handler to mount on the local
// server.
//
// A request is a GET with the query keys "sdk_version", "rdid", "id_type",
// "bundleid" and "retry" (and, as the client adds them, "ddl_test", "gcs",
// "dma", "dma_cps", "npa"). Without a scripted reply the service answers as
// the real one would:
//  - another method: 405; a missing query key: 400 naming it;
//  - a device ID ("rdid") with a registered click: 200 and the JSON object
//    {"deeplink": link, "timestamp": seconds, "rclid": ..., "rbraid": ...}
//    (each click identifier only when registered);
//  - any other device: 204, no body (no ad click led to the installation).
// Scripted replies (any status, body and headers, or a closed connection)
// take the next requests in turn before any of that, whatever they ask.
//
// Every request that reaches the handler is recorded, before its reply goes
// out.
//
// Mounting: server.mount(std::string(DeepLinkService::kPath), service.handler()).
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

class DeepLinkService {
 public:
  static constexpr std::string_view kPath = "/radpage/conversion/app/deeplink";

  struct Click {
    std::string deepLink;
    double timestamp = 0;
    std::optional<std::string> rclid;
    std::optional<std::string> rbraid;
  };
  struct Request {
    RecordedRequest request;
    // The query's items as sent, each percent-decoded.
    std::vector<std::pair<std::string, std::string>> query;
    int status = 0;  // as answered; 0 for a closed connection
  };

  DeepLinkService();
  ~DeepLinkService();
  DeepLinkService(const DeepLinkService&) = delete;
  DeepLinkService& operator=(const DeepLinkService&) = delete;

  Handler handler() const;

  // The click a device ID's requests are answered with from now on.
  void setClick(const std::string& deviceID, Click click);
  // The next requests get these replies, one each, in turn; appended after
  // replies still waiting.
  void scriptReplies(std::vector<Reply> replies);
  // The 200 the service answers for a click.
  static Reply clickReply(const Click& click);

  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  // Waits until at least `count` requests arrived; false when the limit passed first.
  bool waitForRequestCount(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace services
