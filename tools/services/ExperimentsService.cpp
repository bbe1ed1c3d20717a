/*
 * Serves scripted replies in turn and then a default one, whatever the request says; the queue,
 * the default and the count of answers live in a ReplyScript shared with the mounted handler. The
 * static functions build gzip-compressed replies for a test to script.
 */
#include "services/ExperimentsService.h"

#include "services/ScriptedService.h"

namespace services {

struct ExperimentsService::State {
  ReplyScript replies;
};

ExperimentsService::ExperimentsService() : state_(std::make_shared<State>()) {}
ExperimentsService::~ExperimentsService() = default;

Handler ExperimentsService::handler() const {
  return [state = state_](const RecordedRequest&) { return state->replies.next(); };
}

void ExperimentsService::scriptReplies(std::vector<Reply> replies) { state_->replies.append(std::move(replies)); }

void ExperimentsService::setDefaultReply(Reply reply) { state_->replies.setDefaultReply(std::move(reply)); }

std::size_t ExperimentsService::answeredCount() const { return state_->replies.answeredCount(); }

std::string ExperimentsService::gzip(std::string_view body) { return gzipEncoded(body); }

Reply ExperimentsService::gzipReply(int status, std::string_view body) {
  Reply reply;
  reply.status = status;
  reply.body = gzip(body);
  reply.contentType = "application/x-protobuf";
  return reply;
}

Reply ExperimentsService::contentEncodedReply(int status, std::string_view body) {
  Reply reply = gzipReply(status, body);
  // Same compressed bytes as gzipReply's; just this header tells the client to decompress them
  // before handing over the body.
  reply.headers.emplace_back("Content-Encoding", "gzip");
  return reply;
}

}  // namespace services
