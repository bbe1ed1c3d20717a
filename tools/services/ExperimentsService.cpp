#include "services/ExperimentsService.h"

#include <zlib.h>

#include <deque>
#include <mutex>

namespace services {

struct ExperimentsService::State {
  mutable std::mutex mutex;
  std::deque<Reply> scripted;
  Reply defaultReply = Reply::text(204, "");
  std::size_t answered = 0;
};

ExperimentsService::ExperimentsService() : state_(std::make_shared<State>()) {}
ExperimentsService::~ExperimentsService() = default;

Handler ExperimentsService::handler() const {
  return [state = state_](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    ++state->answered;
    if (state->scripted.empty()) return state->defaultReply;
    Reply reply = std::move(state->scripted.front());
    state->scripted.pop_front();
    return reply;
  };
}

void ExperimentsService::scriptReplies(std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
  for (Reply& reply : replies) state_->scripted.push_back(std::move(reply));
}

void ExperimentsService::setDefaultReply(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->defaultReply = std::move(reply);
}

std::size_t ExperimentsService::answeredCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

std::string ExperimentsService::gzip(std::string_view body) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return status == Z_STREAM_END ? out : std::string();
}

Reply ExperimentsService::gzipReply(int status, std::string_view body) {
  Reply reply;
  reply.status = status;
  reply.body = gzip(body);
  reply.contentType = "application/x-protobuf";
  return reply;
}

Reply ExperimentsService::contentEncodedReply(int status, std::string_view body) {
  Reply reply = gzipReply(status, body);
  reply.headers.emplace_back("Content-Encoding", "gzip");
  return reply;
}

}  // namespace services
