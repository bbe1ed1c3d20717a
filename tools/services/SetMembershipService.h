#pragma once
// The set-membership query service ("/psm/v1/query") as a handler to mount
// on the local server.
//
// A query is a POST whose body is a set-membership client's payload, as the
// SDK's network client sends it (gzip, announced by Content-Encoding). The
// URL is the client's own (its query items are recorded as sent). Without a
// scripted reply the service answers as the real one would:
//  - another method: 405; a body that does not inflate (at most 1 MiB): 400;
//  - a payload a test registered (addMember): 200 with the member's value as
//    the body;
//  - any other payload: 204, no body (no match).
// Scripted replies (any status, body and headers, or a closed connection)
// take the next queries in turn before any of that, whatever they ask.
//
// Every request that reaches the handler is recorded as a Query, before its
// reply goes out.
//
// Mounting: server.mount(std::string(SetMembershipService::kPath), service.handler()).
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

class SetMembershipService {
 public:
  static constexpr std::string_view kPath = "/psm/v1/query";
  static constexpr std::size_t kMaxPayloadBytes = 1024 * 1024;

  struct Query {
    RecordedRequest request;
    std::optional<std::string> payload;  // the body inflated; none when it did not inflate
    int status = 0;                      // as answered; 0 for a closed connection
  };

  SetMembershipService();
  ~SetMembershipService();
  SetMembershipService(const SetMembershipService&) = delete;
  SetMembershipService& operator=(const SetMembershipService&) = delete;

  Handler handler() const;

  // A query with this payload matches from now on, answered with `value`.
  void addMember(const std::string& payload, std::string value);
  // The next queries get these replies, one each, in turn; appended after
  // replies still waiting.
  void scriptReplies(std::vector<Reply> replies);

  std::vector<Query> queries() const;
  std::size_t queryCount() const;
  // Waits until at least `count` queries arrived; false when the limit passed first.
  bool waitForQueryCount(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace services
