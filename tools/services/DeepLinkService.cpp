/*
 * Answers deferred-deep-link lookups from a table of clicks by device ID, and lets a test put
 * scripted replies in front. The mounted handler calls State::answer, which takes a scripted reply
 * if one waits, otherwise works one out from the request, and records request and status either
 * way. Tests fill the table and the script and read the recording through the same shared state;
 * the mutex here guards just the table.
 */
#include "services/DeepLinkService.h"

#include <array>
#include <map>

#include <nlohmann/json.hpp>

#include "dispatch/ThreadSafety.h"
#include "services/ScriptedService.h"

namespace services {

namespace {

constexpr std::array<std::string_view, 5> kDeepLinkQueryKeys = {"sdk_version", "rdid", "id_type", "bundleid", "retry"};

}  // namespace

struct DeepLinkService::State {
  ReplyScript replies;
  Recording<Request> requests;
  dispatch::Mutex mutex;
  std::map<std::string, Click> clicks TV_GUARDED_BY(mutex);  // by device ID

  Reply answerByItself(const RecordedRequest& request) {
    if (request.method != "GET") return Reply::text(405, "only GET");
    // Keys are checked in the array's order, so a request lacking several is told of the first:
    // without "rdid" and "retry" the text names "rdid".
    for (const auto key : kDeepLinkQueryKeys) {
      if (!request.queryValue(key)) return Reply::text(400, "missing query key " + std::string(key));
    }
    dispatch::MutexLock lock(mutex);
    // The loop above has already refused a request without "rdid", so the value can be
    // dereferenced.
    const auto click = clicks.find(*request.queryValue("rdid"));
    if (click == clicks.end()) return Reply::text(204, "");
    return clickReply(click->second);
  }

  Reply answer(const RecordedRequest& request) {
    std::optional<Reply> reply = replies.takeScripted();
    if (!reply) reply = answerByItself(request);
    // Recorded before the reply is moved out below, since the status is read from it.
    requests.add({request, request.queryItems(), reply->closeWithoutReply ? 0 : reply->status});
    return std::move(*reply);
  }
};

DeepLinkService::DeepLinkService() : state_(std::make_shared<State>()) {}
DeepLinkService::~DeepLinkService() = default;

Handler DeepLinkService::handler() const {
  return [state = state_](const RecordedRequest& request) { return state->answer(request); };
}

void DeepLinkService::setClick(const std::string& deviceID, Click click) {
  dispatch::MutexLock lock(state_->mutex);
  state_->clicks[deviceID] = std::move(click);
}

void DeepLinkService::scriptReplies(std::vector<Reply> replies) { state_->replies.append(std::move(replies)); }

Reply DeepLinkService::clickReply(const Click& click) {
  nlohmann::json body = {{"deeplink", click.deepLink}, {"timestamp", click.timestamp}};
  if (click.rclid) body["rclid"] = *click.rclid;
  if (click.rbraid) body["rbraid"] = *click.rbraid;
  return Reply::json(200, body.dump());
}

std::vector<DeepLinkService::Request> DeepLinkService::requests() const { return state_->requests.all(); }
std::size_t DeepLinkService::requestCount() const { return state_->requests.count(); }
bool DeepLinkService::waitForRequestCount(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->requests.waitForCount(count, limit);
}

}  // namespace services
