/*
 * Answers token lookups, taking replies queued by a test first and a table of registered tokens
 * after that. The handler closure and the service object share one State through a shared_ptr, so
 * a token registered while the server runs counts for the next request. Each request is recorded
 * with the status it gets before its reply is returned, so a client that has its reply can already
 * find the lookup listed.
 */
#include "services/AttributionService.h"

#include <map>
#include <optional>

#include "dispatch/ThreadSafety.h"
#include "services/ScriptedService.h"

namespace services {

struct AttributionService::State {
  ReplyScript replies;
  Recording<Lookup> lookups;
  dispatch::Mutex mutex;
  std::map<std::string, std::string> answers TV_GUARDED_BY(mutex);

  Reply answerByItself(const Lookup& lookup) {
    if (lookup.request.method != "POST") return Reply::json(405, R"({"error":"only POST"})");
    if (lookup.token.empty()) return Reply::json(400, R"({"error":"no token"})");
    // Held until the reply has been built from found->second, since setAnswer may replace that
    // string from another thread.
    dispatch::MutexLock lock(mutex);
    const auto found = answers.find(lookup.token);
    if (found == answers.end()) return Reply::json(404, R"({"error":"unknown token"})");
    return Reply::json(200, found->second);
  }

  Reply answer(const RecordedRequest& request) {
    Lookup lookup;
    lookup.request = request;
    lookup.token = request.body;
    std::optional<Reply> reply = replies.takeScripted();
    if (!reply) reply = answerByItself(lookup);
    // Set before the record is moved into lookups; 0 overrides whatever status a closing reply
    // carries.
    lookup.status = reply->closeWithoutReply ? 0 : reply->status;
    lookups.add(std::move(lookup));
    return std::move(*reply);
  }
};

AttributionService::AttributionService() : state_(std::make_shared<State>()) {}
AttributionService::~AttributionService() = default;

Handler AttributionService::handler() const {
  return [state = state_](const RecordedRequest& request) { return state->answer(request); };
}

void AttributionService::setAnswer(const std::string& token, std::string json) {
  dispatch::MutexLock lock(state_->mutex);
  state_->answers[token] = std::move(json);
}

void AttributionService::scriptReplies(std::vector<Reply> replies) { state_->replies.append(std::move(replies)); }

std::vector<AttributionService::Lookup> AttributionService::lookups() const { return state_->lookups.all(); }
std::size_t AttributionService::lookupCount() const { return state_->lookups.count(); }
bool AttributionService::waitForLookupCount(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->lookups.waitForCount(count, limit);
}

}  // namespace services
