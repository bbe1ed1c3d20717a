/*
 * Answers queries from a table of registered payloads, with scripted replies taking precedence.
 * The handler runs answer(), which inflates the body, picks a reply, records the query and returns
 * the reply, while a test adds members and reads the record through the public methods. Both sides
 * work on one shared State.
 */
#include "services/SetMembershipService.h"

#include <map>

#include "dispatch/ThreadSafety.h"
#include "services/ScriptedService.h"

namespace services {

struct SetMembershipService::State {
  ReplyScript replies;
  Recording<Query> queries;
  // Covers the members only; replies and queries do their own locking.
  dispatch::Mutex mutex;
  std::map<std::string, std::string> members TV_GUARDED_BY(mutex);

  Reply answerByItself(const Query& query) {
    if (query.request.method != "POST") return Reply::text(405, "only POST");
    if (!query.payload) return Reply::text(400, "the body does not inflate");
    dispatch::MutexLock lock(mutex);
    const auto found = members.find(*query.payload);
    if (found == members.end()) return Reply::text(204, "");
    return Reply::text(200, found->second);
  }

  Reply answer(const RecordedRequest& request) {
    Query query;
    query.request = request;
    // Inflated before the script is consulted, so the record has the payload for scripted replies
    // too.
    query.payload = request.decodedBody(kMaxPayloadBytes);
    std::optional<Reply> reply = replies.takeScripted();
    if (!reply) reply = answerByItself(query);
    query.status = reply->closeWithoutReply ? 0 : reply->status;
    // Recorded before the reply is returned, so a client that has its answer finds its query
    // counted.
    queries.add(std::move(query));
    return std::move(*reply);
  }
};

SetMembershipService::SetMembershipService() : state_(std::make_shared<State>()) {}
SetMembershipService::~SetMembershipService() = default;

Handler SetMembershipService::handler() const {
  return [state = state_](const RecordedRequest& request) { return state->answer(request); };
}

void SetMembershipService::addMember(const std::string& payload, std::string value) {
  dispatch::MutexLock lock(state_->mutex);
  // A payload registered again gets the new value.
  state_->members[payload] = std::move(value);
}

void SetMembershipService::scriptReplies(std::vector<Reply> replies) { state_->replies.append(std::move(replies)); }

std::vector<SetMembershipService::Query> SetMembershipService::queries() const { return state_->queries.all(); }
std::size_t SetMembershipService::queryCount() const { return state_->queries.count(); }
bool SetMembershipService::waitForQueryCount(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->queries.waitForCount(count, limit);
}

}  // namespace services
