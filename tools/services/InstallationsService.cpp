#include "services/InstallationsService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace services {

namespace {

// Limits on what a client may send, so a broken client cannot make the
// service hold without bound.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

constexpr std::string_view kProjectsPrefix = "/v1/projects/";
constexpr std::string_view kInstallations = "/installations/";
constexpr std::string_view kGenerate = "/authTokens:generate";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string randomBase64URL(std::size_t byteCount) {
  std::vector<unsigned char> bytes(byteCount);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("services: no randomness");
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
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
  std::string fid = randomBase64URL(17).substr(0, 22);
  fid[0] = "cdef"[static_cast<unsigned char>(fid[1]) % 4];
  return fid;
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

InstallationsService::Route InstallationsService::routeOf(const RecordedRequest& request) {
  Route route;
  std::string_view path = request.path;
  if (!path.starts_with(kProjectsPrefix)) return route;
  path.remove_prefix(kProjectsPrefix.size());
  const auto slash = path.find(kInstallations);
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
  if (request.method == "DELETE" && rest.ends_with('/')) {
    rest.remove_suffix(1);
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
      route = Route{Operation::Delete, project, std::string(rest)};
    }
  }
  return route;
}

struct InstallationsService::Impl {
  int listenFd = -1;
  int wakePipe[2] = {-1, -1};
  int port = -1;
  std::thread acceptThread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  bool stopping = false;
  std::vector<std::thread> connectionThreads;
  std::vector<int> connectionFds;
  // Connections that ended; their threads are joined at the next accept, so
  // a long-running service keeps no thread per past connection.
  std::vector<std::thread::id> endedThreads;
  std::vector<RecordedRequest> recorded;
  std::map<Operation, std::deque<Reply>> scripts;
  Handler handler;
  std::vector<std::shared_ptr<Gate>> gates;
  // fid -> refresh token, per project.
  std::map<std::pair<std::string, std::string>, std::string> installations;

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<std::thread> ended;
      {
        std::lock_guard lock(mutex);
        if (stopping) {
          ::close(fd);
          return;
        }
        for (const auto id : endedThreads) {
          auto it = std::find_if(connectionThreads.begin(), connectionThreads.end(),
                                 [&](const std::thread& t) { return t.get_id() == id; });
          if (it == connectionThreads.end()) continue;
          ended.push_back(std::move(*it));
          connectionThreads.erase(it);
        }
        endedThreads.clear();
        connectionFds.push_back(fd);
        connectionThreads.emplace_back([this, fd] { serve(fd); });
      }
      for (auto& thread : ended) thread.join();
    }
  }

  // Reads requests from one connection and answers them, until the client
  // closes it, asks to close it, or sends something unreadable.
  void serve(int fd) {
    std::string buffer;
    char chunk[16384];
    auto readMore = [&]() {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    bool open = true;
    while (open) {
      std::size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes) {
          respond(fd, Reply::text(431, "request head too large"), false);
          return finish(fd);
        }
        if (!readMore()) return finish(fd);
      }
      RecordedRequest request;
      std::optional<std::size_t> contentLength;
      bool closeAfter = false, expectContinue = false, chunked = false;
      if (!parseHead(std::string_view(buffer).substr(0, headEnd), &request, &contentLength, &closeAfter,
                     &expectContinue, &chunked)) {
        respond(fd, Reply::text(400, "malformed request"), false);
        return finish(fd);
      }
      buffer.erase(0, headEnd + 4);
      if (chunked) {
        respond(fd, Reply::text(501, "chunked bodies are not read"), false);
        return finish(fd);
      }
      const std::size_t length = contentLength.value_or(0);
      if (length > kMaxBodyBytes) {
        respond(fd, Reply::text(413, "body too large"), false);
        return finish(fd);
      }
      if (expectContinue && length > buffer.size() && !writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return finish(fd);
      }
      while (buffer.size() < length) {
        if (!readMore()) return finish(fd);
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard lock(mutex);
        recorded.push_back(request);
        arrived.notify_all();
      }
      Reply reply = replyFor(request);
      if (reply.gate) reply.gate->waitOpen(kGateLimit);
      open = respond(fd, reply, !closeAfter) && !closeAfter;
    }
    finish(fd);
  }

  void finish(int fd) {
    std::lock_guard lock(mutex);
    auto it = std::find(connectionFds.begin(), connectionFds.end(), fd);
    if (it != connectionFds.end()) connectionFds.erase(it);
    ::close(fd);
    endedThreads.push_back(std::this_thread::get_id());
  }

  static bool parseHead(std::string_view head, RecordedRequest* request, std::optional<std::size_t>* contentLength,
                        bool* closeAfter, bool* expectContinue, bool* chunked) {
    auto lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return false;
    request->method = std::string(requestLine.substr(0, firstSpace));
    request->target = std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    if (!requestLine.substr(lastSpace + 1).starts_with("HTTP/1.")) return false;
    if (request->target.empty() || request->target[0] != '/') return false;
    request->path = percentDecoded(std::string_view(request->target).substr(0, request->target.find('?')));
    head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
    while (!head.empty()) {
      lineEnd = head.find("\r\n");
      const std::string_view line = head.substr(0, lineEnd);
      head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return false;
      std::string name(line.substr(0, colon));
      std::string value = trim(line.substr(colon + 1));
      if (equalsIgnoringCase(name, "Content-Length")) {
        if (value.empty() || !std::all_of(value.begin(), value.end(), ::isdigit) || value.size() > 12) return false;
        *contentLength = static_cast<std::size_t>(std::stoull(value));
      } else if (equalsIgnoringCase(name, "Connection")) {
        *closeAfter = equalsIgnoringCase(value, "close");
      } else if (equalsIgnoringCase(name, "Expect")) {
        *expectContinue = equalsIgnoringCase(value, "100-continue");
      } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
        *chunked = true;
      }
      request->headers.emplace_back(std::move(name), std::move(value));
    }
    return true;
  }

  // False when the connection broke or was reset on purpose.
  bool respond(int fd, const Reply& reply, bool keepAlive) {
    const bool noBody = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    if (!noBody) {
      head += "Content-Type: " + reply.contentType + "\r\n";
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!writeAll(fd, head)) return false;
    if (noBody) return true;
    if (reply.resetAfterBodyBytes) {
      writeAll(fd, std::string_view(reply.body).substr(0, std::min(*reply.resetAfterBodyBytes, reply.body.size())));
      linger option{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
      return false;
    }
    return writeAll(fd, reply.body);
  }

  // A gate taken after stop() began would otherwise hold its reply until the
  // gate's time limit. Called with the mutex held.
  void holdUnlessStopping(const std::shared_ptr<Gate>& gate) {
    if (stopping) {
      gate->open();
    } else {
      gates.push_back(gate);
    }
  }

  Reply replyFor(const RecordedRequest& request) {
    const Route route = routeOf(request);
    Handler custom;
    {
      std::lock_guard lock(mutex);
      auto script = scripts.find(route.operation);
      if (script != scripts.end() && !script->second.empty()) {
        Reply reply = std::move(script->second.front());
        script->second.pop_front();
        if (reply.gate) holdUnlessStopping(reply.gate);
        return reply;
      }
      custom = handler;
    }
    if (custom) {
      Reply reply = custom(request);
      if (reply.gate) {
        std::lock_guard lock(mutex);
        holdUnlessStopping(reply.gate);
      }
      return reply;
    }
    return answer(request, route);
  }

  // The service's own answers.
  Reply answer(const RecordedRequest& request, const Route& route) {
    using nlohmann::json;
    if (route.operation == Operation::Other) return Reply::text(404, "no such operation");
    if (!request.header("X-Rarure-Api-Key") || request.header("X-Rarure-Api-Key")->empty()) {
      return InstallationsService::json(403, R"({"error":{"code":403,"message":"API key missing"}})");
    }
    if (route.operation == Operation::Create) {
      const json body = json::parse(request.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        return InstallationsService::json(400, R"({"error":{"code":400,"message":"body is not a JSON object"}})");
      }
      std::string fid;
      if (auto it = body.find("fid"); it != body.end() && it->is_string()) fid = it->get<std::string>();
      if (!isGeneratedFID(fid)) fid = newFID();
      const std::string refreshToken = "2_" + randomBase64URL(24);
      {
        std::lock_guard lock(mutex);
        installations[{route.projectID, fid}] = refreshToken;
      }
      const json reply = {{"name", "projects/" + route.projectID + "/installations/" + fid},
                          {"fid", fid},
                          {"refreshToken", refreshToken},
                          {"authToken", {{"token", "3_" + randomBase64URL(24)}, {"expiresIn", "604800s"}}}};
      return InstallationsService::json(200, reply.dump());
    }
    const std::string authorization = request.header("Authorization").value_or("");
    std::lock_guard lock(mutex);
    auto it = installations.find({route.projectID, route.fid});
    if (it == installations.end()) {
      return InstallationsService::json(404, R"({"error":{"code":404,"message":"installation not found"}})");
    }
    if (authorization != "VIS_v2 " + it->second) {
      return InstallationsService::json(401, R"({"error":{"code":401,"message":"refresh token not valid"}})");
    }
    if (route.operation == Operation::Delete) {
      installations.erase(it);
      return InstallationsService::json(200, "{}");
    }
    const json reply = {{"token", "3_" + randomBase64URL(24)}, {"expiresIn", "604800s"}};
    return InstallationsService::json(200, reply.dump());
  }
};

InstallationsService::InstallationsService() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  if (::pipe2(impl.wakePipe, O_CLOEXEC) != 0) throw std::runtime_error("services: no pipe");
  impl.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (impl.listenFd < 0 || ::bind(impl.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl.listenFd, 64) != 0 ||
      ::getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (impl.listenFd >= 0) ::close(impl.listenFd);
    ::close(impl.wakePipe[0]);
    ::close(impl.wakePipe[1]);
    throw std::runtime_error("services: cannot listen on 127.0.0.1");
  }
  impl.port = ntohs(address.sin_port);
  impl.acceptThread = std::thread([&impl] { impl.acceptLoop(); });
}

InstallationsService::~InstallationsService() { stop(); }

void InstallationsService::stop() {
  Impl& impl = *impl_;
  if (!impl.acceptThread.joinable()) return;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
    for (auto& gate : impl.gates) gate->open();
  }
  const char wake = 1;
  while (::write(impl.wakePipe[1], &wake, 1) < 0 && errno == EINTR) {
  }
  impl.acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl.mutex);
    // Reading ends (idle keep-alive connections see the end at once), but a
    // reply released by an opened gate can still be written.
    for (int fd : impl.connectionFds) ::shutdown(fd, SHUT_RD);
    threads.swap(impl.connectionThreads);
  }
  for (auto& thread : threads) thread.join();
  ::close(impl.listenFd);
  ::close(impl.wakePipe[0]);
  ::close(impl.wakePipe[1]);
}

int InstallationsService::port() const { return impl_->port; }

std::string InstallationsService::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void InstallationsService::scriptReplies(Operation operation, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[operation] = std::deque<Reply>(std::make_move_iterator(replies.begin()),
                                                std::make_move_iterator(replies.end()));
}

void InstallationsService::setHandler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

Reply InstallationsService::json(int status, std::string body) {
  Reply reply = Reply::text(status, std::move(body));
  reply.contentType = "application/json";
  return reply;
}

std::vector<RecordedRequest> InstallationsService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t InstallationsService::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

bool InstallationsService::waitForRequestCount(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->recorded.size() >= count; });
}

void InstallationsService::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

std::size_t InstallationsService::installationCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->installations.size();
}

}  // namespace services
