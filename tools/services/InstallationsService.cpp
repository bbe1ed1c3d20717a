/*
 * Plays an installations API from memory: it creates installations, issues auth tokens against
 * their refresh tokens and deletes them. The server's handler calls State::replyFor, which
 * classifies the request with routeOf and takes the answer from the operation's script, then the
 * test's handler, then answer(). Create stores the refresh token under project and fid, and the
 * other two operations look it up there, so they need a Create before them. One mutex guards the
 * scripts, the handler and the installations, as a test may change them while requests are served.
 */
#include "services/InstallationsService.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "dispatch/ThreadSafety.h"
#include "foundation/Base64.h"

namespace services {

namespace {

constexpr std::string_view kProjectsPrefix = "/v1/projects/";
constexpr std::string_view kInstallations = "/installations/";
constexpr std::string_view kGenerate = "/authTokens:generate";

std::string randomBase64URL(std::size_t byteCount) {
  std::vector<unsigned char> bytes(byteCount);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("services: no randomness");
  return ns::base64Encode(bytes, ns::Base64Alphabet::URLSafe, false);
}

bool isURLSafeBase64(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// The form the clients generate: 22 URL-safe Base64 characters whose first
// one encodes the top nibble 0111 (c, d, e or f).
bool isGeneratedFID(const std::string& fid) {
  return fid.size() == 22 && std::all_of(fid.begin(), fid.end(), isURLSafeBase64) && fid[0] >= 'c' && fid[0] <= 'f';
}

std::string newFID() {
  // 17 bytes make 23 Base64 characters without padding, cut to the 22 of a fid.
  std::string fid = randomBase64URL(17).substr(0, 22);
  // The first character has to be c, d, e or f to pass isGeneratedFID; the second one's code picks
  // it: 'A' is 65, 65 % 4 is 1, so 'd'.
  fid[0] = "cdef"[static_cast<unsigned char>(fid[1]) % 4];
  return fid;
}

}  // namespace

// Cuts the path at fixed markers: "/v1/projects/p1/installations/abc/authTokens:generate" gives
// project "p1" and the rest "abc/authTokens:generate", from which the suffix is removed to leave
// fid "abc". A path that does not fit keeps the default route, Other.
InstallationsService::Route InstallationsService::routeOf(const RecordedRequest& request) {
  Route route;
  std::string_view path = request.path;
  if (!path.starts_with(kProjectsPrefix)) return route;
  path.remove_prefix(kProjectsPrefix.size());
  const auto slash = path.find(kInstallations);
  // Position 0 means an empty project, as in "/v1/projects//installations/".
  if (slash == std::string_view::npos || slash == 0) return route;
  const std::string project(path.substr(0, slash));
  if (project.find('/') != std::string::npos) return route;
  std::string_view rest = path.substr(slash + kInstallations.size());
  if (rest.empty()) {
    if (request.method == "POST") route = Route{Operation::Create, project, {}};
    return route;
  }
  if (request.method == "POST" && rest.ends_with(kGenerate)) {
    rest.remove_suffix(kGenerate.size());
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
      route = Route{Operation::GenerateAuthToken, project, std::string(rest)};
    }
    return route;
  }
  // The closing slash is required: a DELETE without it stays Other and gets 404 from answer().
  if (request.method == "DELETE" && rest.ends_with('/')) {
    rest.remove_suffix(1);
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
      route = Route{Operation::Delete, project, std::string(rest)};
    }
  }
  return route;
}

struct InstallationsService::State {
  dispatch::Mutex mutex;
  std::map<Operation, std::deque<Reply>> scripts TV_GUARDED_BY(mutex);
  Handler handler TV_GUARDED_BY(mutex);
  // fid -> refresh token, per project.
  std::map<std::pair<std::string, std::string>, std::string> installations TV_GUARDED_BY(mutex);

  Reply replyFor(const RecordedRequest& request) {
    const Route route = routeOf(request);
    Handler custom;
    {
      dispatch::MutexLock lock(mutex);
      auto script = scripts.find(route.operation);
      if (script != scripts.end() && !script->second.empty()) {
        Reply reply = std::move(script->second.front());
        script->second.pop_front();
        return reply;
      }
      // Copied under the lock and called after it is released, so a handler may call methods that
      // take the same mutex, and a slow one does not hold up other requests.
      custom = handler;
    }
    if (custom) return custom(request);
    return answer(request, route);
  }

  // The service's own answers.
  Reply answer(const RecordedRequest& request, const Route& route) {
    using nlohmann::json;
    if (route.operation == Operation::Other) return Reply::text(404, "no such operation");
    if (!request.header("X-Rarure-Api-Key") || request.header("X-Rarure-Api-Key")->empty()) {
      return Reply::json(403, R"({"error":{"code":403,"message":"API key missing"}})");
    }
    if (route.operation == Operation::Create) {
      // The last argument turns exceptions off: malformed input gives a discarded value, answered
      // with 400 below, instead of a throw out of the handler.
      const json body = json::parse(request.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        return Reply::json(400, R"({"error":{"code":400,"message":"body is not a JSON object"}})");
      }
      std::string fid;
      if (auto it = body.find("fid"); it != body.end() && it->is_string()) fid = it->get<std::string>();
      // Also replaces the empty fid left when the key is absent or not a string.
      if (!isGeneratedFID(fid)) fid = newFID();
      const std::string refreshToken = "2_" + randomBase64URL(24);
      {
        dispatch::MutexLock lock(mutex);
        // Creating the same fid again replaces its refresh token, so the earlier token then gets
        // 401.
        installations[{route.projectID, fid}] = refreshToken;
      }
      const json reply = {{"name", "projects/" + route.projectID + "/installations/" + fid},
                          {"fid", fid},
                          {"refreshToken", refreshToken},
                          {"authToken", {{"token", "3_" + randomBase64URL(24)}, {"expiresIn", "604800s"}}}};
      return Reply::json(200, reply.dump());
    }
    const std::string authorization = request.header("Authorization").value_or("");
    // Held to the end, so the entry found cannot be erased by another request while its token is
    // compared and used.
    dispatch::MutexLock lock(mutex);
    auto it = installations.find({route.projectID, route.fid});
    if (it == installations.end()) {
      return Reply::json(404, R"({"error":{"code":404,"message":"installation not found"}})");
    }
    if (authorization != "VIS_v2 " + it->second) {
      return Reply::json(401, R"({"error":{"code":401,"message":"refresh token not valid"}})");
    }
    if (route.operation == Operation::Delete) {
      installations.erase(it);
      return Reply::json(200, "{}");
    }
    const json reply = {{"token", "3_" + randomBase64URL(24)}, {"expiresIn", "604800s"}};
    return Reply::json(200, reply.dump());
  }
};

// state_ is declared before server_, so it exists when the handler is mounted.
InstallationsService::InstallationsService() : state_(std::make_shared<State>()) {
  // Every path: a request the service does not know is still its request,
  // recorded and answered 404 (or by the test's handler).
  server_.mount("/", [state = state_](const RecordedRequest& request) { return state->replyFor(request); });
}

InstallationsService::~InstallationsService() { stop(); }

void InstallationsService::stop() { server_.stop(); }

int InstallationsService::port() const { return server_.port(); }

std::string InstallationsService::origin() const { return server_.origin(); }

void InstallationsService::scriptReplies(Operation operation, std::vector<Reply> replies) {
  dispatch::MutexLock lock(state_->mutex);
  // An empty vector leaves an empty queue, which replyFor treats as no script.
  state_->scripts[operation] = std::deque<Reply>(std::make_move_iterator(replies.begin()),
                                                 std::make_move_iterator(replies.end()));
}

void InstallationsService::setHandler(Handler handler) {
  dispatch::MutexLock lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<RecordedRequest> InstallationsService::requests() const { return server_.requests(); }

std::size_t InstallationsService::requestCount() const { return server_.requestCount(); }

bool InstallationsService::waitForRequestCount(std::size_t count, std::chrono::milliseconds limit) const {
  return server_.waitForRequestCount(count, limit);
}

void InstallationsService::clearRequests() { server_.clearRequests(); }

std::size_t InstallationsService::installationCount() const {
  dispatch::MutexLock lock(state_->mutex);
  return state_->installations.size();
}

}  // namespace services
