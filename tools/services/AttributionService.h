#pragma once
// The ad-attribution service ("/api/v1/") as a handler to mount on the local
// server.
//
// A lookup is a POST whose body is an attribution token (text). Without a
// scripted reply the service answers as the real one would:
//  - another method: 405; an empty body: 400; both with a JSON error object;
//  - a token a test registered (setAnswer): 200 with that token's JSON answer;
//  - any other token: 404 with a JSON error object ({"error": "..."}), which
//    carries no "attribution".
// Scripted replies (any status, body and headers, or a closed connection)
// take the next lookups in turn before any of that, whatever they ask.
//
// Every request that reaches the handler is recorded as a Lookup, before its
// reply goes out.
//
// Mounting: server.mount(std::string(AttributionService::kPath), service.handler()).
// The handler holds the service's state, not the service: it may outlive it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/LocalServer.h"

namespace services {

class AttributionService {
 public:
  static constexpr std::string_view kPath = "/api/v1/";

  struct Lookup {
    RecordedRequest request;
    std::string token;  // the body as received
    int status = 0;     // as answered; 0 for a closed connection
  };

  AttributionService();
  ~AttributionService();
  AttributionService(const AttributionService&) = delete;
  AttributionService& operator=(const AttributionService&) = delete;

  Handler handler() const;

  // What a lookup with this token gets from now on: 200 with this JSON text.
  void setAnswer(const std::string& token, std::string json);
  // The next lookups get these replies, one each, in turn; appended after
  // replies still waiting.
  void scriptReplies(std::vector<Reply> replies);

  std::vector<Lookup> lookups() const;
  std::size_t lookupCount() const;
  // Waits until at least `count` lookups arrived; false when the limit passed first.
  bool waitForLookupCount(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace services
