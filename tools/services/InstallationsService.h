#pragma once
// The installations REST API, for tests and the demo: create an
// installation, generate an auth token, delete an installation. It is a
// handler mounted on a LocalServer of its own (plain HTTP on 127.0.0.1), which
// records every request raw.
//
// Replies: a test may script the replies of the next requests of one
// operation (status, body, headers, a gate to hold them, a reset after part
// of the body), or hand every request to a handler. Without either, the
// service answers as the real one would:
//  - POST /v1/projects/<project>/installations/ with a JSON body whose "fid"
//    is the installation's identifier: 200 with "name", "fid",
//    "refreshToken" and "authToken" {"token", "expiresIn" "604800s"}. A "fid"
//    that is empty or not of the generated form (22 URL-safe Base64
//    characters, the first one of c, d, e, f) gets a new one from the
//    service. No API key header: 403; a body that is not a JSON object: 400.
//  - POST /v1/projects/<project>/installations/<fid>/authTokens:generate with
//    "Authorization: VIS_v2 <refresh token>": 200 {"token", "expiresIn"};
//    an unknown installation 404, another refresh token 401.
//  - DELETE /v1/projects/<project>/installations/<fid>/ with the same
//    authorization: 200 "{}" and the installation is forgotten; unknown 404,
//    another refresh token 401.
//  - Anything else: 404.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/LocalServer.h"

namespace services {

class InstallationsService {
 public:
  enum class Operation { Create, GenerateAuthToken, Delete, Other };

  // What a request asks for, from its method and path.
  struct Route {
    Operation operation = Operation::Other;
    std::string projectID;
    std::string fid;  // empty for Create and Other
  };
  static Route routeOf(const RecordedRequest& request);

  // Listens on 127.0.0.1, on a free port. Throws std::runtime_error when it cannot.
  InstallationsService();
  ~InstallationsService();
  InstallationsService(const InstallationsService&) = delete;
  InstallationsService& operator=(const InstallationsService&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>": the value for TARVOLEN_ORIGIN_INSTALLATIONS.
  std::string origin() const;

  // The next requests of the operation get these replies, one each, in turn;
  // once they are used up the service answers by itself again. Replaces what
  // was scripted for the operation before.
  void scriptReplies(Operation operation, std::vector<Reply> replies);
  // Every request the scripts leave goes to the handler (null: the service's
  // own answers).
  void setHandler(Handler handler);
  // A reply with a JSON body.
  static Reply json(int status, std::string body) { return Reply::json(status, std::move(body)); }

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until at least `count` requests arrived; false when the limit passed first.
  bool waitForRequestCount(std::size_t count, std::chrono::milliseconds limit) const;
  void clearRequests();

  // How many installations the service knows (created and not deleted).
  std::size_t installationCount() const;

  // Stops listening, ends every connection and waits for the threads. Called
  // by the destructor; opens every gate so that no reply waits for a gone test.
  void stop();

  // The server the service is mounted on, for a test that needs another
  // path answered beside it.
  LocalServer& server() { return server_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  LocalServer server_;
};

}  // namespace services
