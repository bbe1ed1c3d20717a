#pragma once
// The experiments service ("/sdk-exp") as a handler to mount on the local
// server: it answers the requests in turn with the replies a test scripted,
// then with its default reply (204, no body, until a test sets another).
// The server records every request raw; the handler keeps no request of its
// own.
//
// Mounting: server.mount(std::string(ExperimentsService::kPath), service.handler()).
// The handler holds the service's state, not the service: it may outlive it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/LocalServer.h"

namespace services {

class ExperimentsService {
 public:
  static constexpr std::string_view kPath = "/sdk-exp";

  ExperimentsService();
  ~ExperimentsService();
  ExperimentsService(const ExperimentsService&) = delete;
  ExperimentsService& operator=(const ExperimentsService&) = delete;

  Handler handler() const;
  // The next requests get these replies, one each, in turn; appended after
  // replies still waiting.
  void scriptReplies(std::vector<Reply> replies);
  void setDefaultReply(Reply reply);
  // Requests answered so far.
  std::size_t answeredCount() const;

  // A reply whose body is `body` gzip-compressed, without a Content-Encoding
  // (the protocol's own compression).
  static Reply gzipReply(int status, std::string_view body);
  // The same body announced as Content-Encoding gzip, which the client's
  // transfer undoes.
  static Reply contentEncodedReply(int status, std::string_view body);
  // `body` in the gzip format; empty when compression fails.
  static std::string gzip(std::string_view body);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace services
