#include "services/LocalServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace services {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The server library inflates request bodies by their Content-Encoding, and
// parses (and limits to 8 KiB) form-encoded bodies, before a handler sees
// them. These fields are renamed before routing so that the body stays as it
// came over the wire; the recording puts the names back.
const std::string kHeldPrefix = "X-Services-Held-";
const char* const kHeldFields[] = {"Content-Encoding", "Content-Type"};
// Headers the server library adds to a request for its own bookkeeping.
const char* const kLibraryHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The descriptor of this process's TCP connection with these two ports. The
// server library does not hand its sockets to handlers; the connection is
// unique by its ports on the loopback address.
int findConnection(int localPort, int remotePort) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 0 || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
    if (portOf(local) != localPort) continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    if (portOf(peer) != remotePort) continue;
    found = static_cast<int>(fd);
    break;
  }
  closedir(dir);
  return found;
}

// Makes the next close of the connection send a reset instead of a normal end.
void abortOnClose(int fd) {
  if (fd < 0) return;
  linger option{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

}  // namespace

std::optional<std::string> headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoringCase(h.first, name); }));
}

std::optional<std::string> RecordedRequest::decodedBody(std::size_t maxBytes) const {
  const auto encoding = header("Content-Encoding");
  if (!encoding || encoding->empty() || equalsIgnoringCase(*encoding, "identity")) {
    if (body.size() > maxBytes) return std::nullopt;
    return body;
  }
  if (!equalsIgnoringCase(*encoding, "gzip") && !equalsIgnoringCase(*encoding, "deflate")) return std::nullopt;
  z_stream stream{};
  // 15 window bits, +32: a gzip or zlib wrapper, detected.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return std::nullopt;
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(body.size(), 0xffffffffu));
  if (body.size() > 0xffffffffu) {
    inflateEnd(&stream);
    return std::nullopt;
  }
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    const std::size_t produced = sizeof buffer - stream.avail_out;
    if (out.size() + produced > maxBytes) {
      status = Z_MEM_ERROR;
      break;
    }
    out.append(buffer, produced);
    if (status == Z_OK && produced == 0 && stream.avail_in == 0) {
      status = Z_DATA_ERROR;  // the input ended inside the stream
      break;
    }
  }
  const bool complete = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return std::nullopt;
  return out;
}

struct Gate::State {
  mutable std::mutex mutex;
  mutable std::condition_variable opened;
  bool open = false;
};

Gate::Gate() : state_(std::make_unique<State>()) {}
Gate::~Gate() = default;

void Gate::open() {
  std::lock_guard lock(state_->mutex);
  state_->open = true;
  state_->opened.notify_all();
}

bool Gate::isOpen() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

bool Gate::waitOpen(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->opened.wait_for(lock, limit, [&] { return state_->open; });
}

Reply Reply::text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  reply.body = "moved";
  return reply;
}

struct LocalServer::Impl {
  struct Route {
    std::vector<Reply> replies;
    std::size_t next = 0;
    Handler handler;
  };

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = -1;
  bool tls = false;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::string, Route> routes;
  std::vector<RecordedRequest> recorded;
  std::vector<std::shared_ptr<Gate>> gates;  // opened at stop, so no reply waits for a gone test

  Reply replyFor(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      auto it = routes.find(request.path);
      if (it == routes.end()) return Reply::text(404, "no reply scripted for " + request.path);
      Route& route = it->second;
      if (route.handler) {
        handler = route.handler;
      } else if (!route.replies.empty()) {
        Reply reply = route.replies[std::min(route.next, route.replies.size() - 1)];
        if (route.next < route.replies.size()) ++route.next;
        if (reply.gate) gates.push_back(reply.gate);
        return reply;
      } else {
        return Reply::text(404, "no reply scripted for " + request.path);
      }
    }
    Reply reply = handler(request);
    if (reply.gate) {
      std::lock_guard lock(mutex);
      gates.push_back(reply.gate);
    }
    return reply;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request;
    request.method = req.method;
    request.path = req.path;
    request.target = req.target;
    request.body = req.body;
    request.tls = tls;
    for (const auto& field : req.headers) {
      const std::string& name = field.first;
      if (name.starts_with(kHeldPrefix)) {
        request.headers.emplace_back(name.substr(kHeldPrefix.size()), field.second);
        continue;
      }
      const bool own = std::any_of(std::begin(kLibraryHeaders), std::end(kLibraryHeaders),
                                   [&](const char* h) { return name == h; });
      if (!own) request.headers.emplace_back(name, field.second);
    }
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      arrived.notify_all();
    }

    Reply reply = replyFor(request);
    if (reply.gate) reply.gate->waitOpen(kGateLimit);

    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.resetAfterBodyBytes) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      const std::size_t cut = std::min(*reply.resetAfterBodyBytes, body->size());
      const int localPort = req.local_port;
      const int remotePort = req.remote_port;
      const SSL* ssl = req.ssl;
      res.set_content_provider(body->size(), reply.contentType,
                               [body, cut, localPort, remotePort, ssl](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 if (cut > 0) sink.write(body->data(), cut);
                                 abortOnClose(ssl ? SSL_get_fd(ssl) : findConnection(localPort, remotePort));
                                 return false;  // the library closes the connection: a reset
                               });
    } else if (!reply.body.empty()) {
      res.set_content(reply.body, reply.contentType);
    }
  }
};

LocalServer::LocalServer(std::optional<TLSIdentity> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    auto server = std::make_unique<httplib::SSLServer>(tls->certificatePath.c_str(), tls->privateKeyPath.c_str());
    if (!server->is_valid()) throw std::runtime_error("services: the TLS identity could not be loaded");
    impl_->server = std::move(server);
    impl_->tls = true;
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *impl_->server;
  // Enough threads for the concurrent clients of the tests and benchmarks.
  server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  server.set_keep_alive_timeout(1);
  server.set_tcp_nodelay(true);  // replies go out in pieces: no waiting for acknowledgements
  server.set_payload_max_length(256u * 1024 * 1024);
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object is the server's own, non-constant one.
    auto& headers = const_cast<httplib::Headers&>(req.headers);
    for (const char* held : kHeldFields) {
      std::vector<std::string> values;
      auto range = headers.equal_range(held);
      for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
      headers.erase(range.first, range.second);
      for (auto& value : values) headers.emplace(kHeldPrefix + held, std::move(value));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);

  impl_->port = server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("services: cannot listen on 127.0.0.1");
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // The listening socket already accepts; wait until the accept loop runs so
  // that stop() can end it.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& gate : impl_->gates) gate->open();
  }
  impl_->server->stop();
  impl_->thread.join();
}

int LocalServer::port() const { return impl_->port; }
bool LocalServer::isTLS() const { return impl_->tls; }

std::string LocalServer::origin(std::string_view host) const {
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(impl_->port);
}

std::string LocalServer::url(std::string_view path, std::string_view host) const {
  return origin(host) + std::string(path);
}

void LocalServer::setReply(const std::string& path, Reply reply) { setReplies(path, {std::move(reply)}); }

void LocalServer::setReplies(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = Impl::Route{std::move(replies), 0, nullptr};
}

void LocalServer::setHandler(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = Impl::Route{{}, 0, std::move(handler)};
}

void LocalServer::removeRoute(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.erase(path);
}

std::vector<RecordedRequest> LocalServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t LocalServer::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

bool LocalServer::waitForRequestCount(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->recorded.size() >= count; });
}

void LocalServer::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace services
