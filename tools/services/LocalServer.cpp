/*
 * Runs an HTTP/1.x server on the loopback address, with optional TLS, that records requests and
 * answers them from scripted replies or handlers. One thread waits for connections and starts a
 * thread for each; that thread reads a head, parses it, reads the body, records the request, picks
 * a reply, waits for its gate if it has one, and writes it. Routes, mounts, recorded requests and
 * the bookkeeping of connections share one mutex, which is not held while a handler runs or a
 * reply waits. Shutting down depends on order: gates open first, then accepting ends, then the
 * connection threads are joined.
 */
#include "services/LocalServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include "dispatch/ThreadSafety.h"

namespace services {

namespace {

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Bounds both a declared Content-Length and the running total of a chunked body.
constexpr std::size_t kMaxBodyBytes = 256u * 1024 * 1024;
// A chunk-size line is hex digits and perhaps extensions; anything longer is not one.
constexpr std::size_t kMaxChunkLineBytes = 1024;

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// can have.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs only; text made of nothing else gives an empty view.
std::string_view trimmedText(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Returns -1 for anything but a hex digit, so callers must test the sign before using the value.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%41b" into "Ab": 4 * 16 + 1 = 65, then the b is copied. An escape that is cut short or
// has a digit that is not hex, such as "%4" or "%zz", is copied as it stands rather than rejected.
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

// The characters HTTP allows in methods and header names. Space, tab and colon are not among them,
// which is what makes parseHead() refuse folded lines and blanks before the colon.
bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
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

struct SSLContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// One accepted connection, plain or TLS. Reads block; writes never raise
// SIGPIPE (plain sends say so; TLS writes run on threads that block it).
class Connection {
 public:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Frees the SSL object but leaves the descriptor open: Impl::serve() closes it afterwards, under
  // the server's mutex. After resetOnClose() the TLS closing message is left out, so the client
  // sees no orderly end.
  ~Connection() {
    if (ssl_) {
      if (!reset_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False when the TLS handshake failed (a client that does not trust the
  // identity, or no client at all).
  bool handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }

  // Appends what arrives to `buffer`; false at the end of the stream or on an error.
  bool readMore(std::string& buffer) {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      // A signal can interrupt a plain recv() without anything being wrong with the connection, so
      // that one case is retried.
      if (!ssl_ && n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n;
      if (ssl_) {
        // SSL_write takes an int length. The cap of 2^30 bytes keeps the cast in range, and the
        // loop sends what is left.
        n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
      } else {
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      // A send may take only part of the bytes; the loop goes on with the rest until the view is
      // empty.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Makes the close of the connection send a reset instead of a normal end.
  void resetOnClose() {
    reset_ = true;
    // Lingering switched on with zero seconds makes close() send a reset. The option only takes
    // effect when serve() closes the descriptor.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }

 private:
  int fd_;
  SSL* ssl_;
  bool reset_ = false;
};

// What the head of a request says about its framing.
struct Framing {
  // Empty when no Content-Length was sent, which lets parseHead() tell a first header from a
  // repeated one.
  std::optional<std::size_t> contentLength;
  bool chunked = false;
  bool otherCoding = false;
  bool close = false;
  bool expectContinue = false;
};

// Expects the head without its closing blank line and fills both outputs as it goes. On false they
// may be half filled, so the caller must drop them.
bool parseHead(std::string_view head, RecordedRequest* request, Framing* framing) {
  auto lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  request->requestLine = std::string(requestLine);
  // The target is what lies between the first and the last space. In "GET /a?b=1 HTTP/1.1" these
  // are at 3 and 10, so the target is the 10 - 3 - 1 = 6 characters from index 4, "/a?b=1".
  const auto firstSpace = requestLine.find(' ');
  const auto lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace || firstSpace == 0) return false;
  request->method = std::string(requestLine.substr(0, firstSpace));
  if (!std::all_of(request->method.begin(), request->method.end(), isTokenChar)) return false;
  request->target = std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
  const std::string_view version = requestLine.substr(lastSpace + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (request->target.empty() || request->target[0] != '/') return false;
  // The query is cut off before decoding, so an escaped question mark (%3F) stays part of the
  // path.
  request->path = percentDecoded(std::string_view(request->target).substr(0, request->target.find('?')));
  bool keepAlive = false;
  // The last line of the head has no line end of its own, so a missing "\r\n" means the rest of
  // the head is this line.
  head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
    const auto colon = line.find(':');
    // No empty names, no blanks in names, no folded lines.
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return false;
    const std::string_view value = trimmedText(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Length")) {
      // The digit test comes first because std::stoull would also take a sign or leading blanks.
      // Twelve digits at most keep the number far below its range, so it cannot throw.
      if (value.empty() || value.size() > 12 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
      const auto length = static_cast<std::size_t>(std::stoull(std::string(value)));
      // Repeated lengths pass when they agree as numbers, so "5" and "05" are the same; differing
      // ones make the head malformed, as the end of the body would be ambiguous.
      if (framing->contentLength && *framing->contentLength != length) return false;
      framing->contentLength = length;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      // Only chunked alone is read.
      if (equalsIgnoringCase(value, "chunked")) {
        framing->chunked = true;
      } else {
        framing->otherCoding = true;
      }
    } else if (equalsIgnoringCase(name, "Connection")) {
      framing->close = framing->close || equalsIgnoringCase(value, "close");
      keepAlive = keepAlive || equalsIgnoringCase(value, "keep-alive");
    } else if (equalsIgnoringCase(name, "Expect")) {
      framing->expectContinue = equalsIgnoringCase(value, "100-continue");
    }
    request->headers.emplace_back(std::string(name), std::string(value));
  }
  // HTTP/1.1 connections stay open unless the client asks to close, HTTP/1.0 ones close unless it
  // asks for keep-alive.
  if (version == "HTTP/1.0" && !keepAlive) framing->close = true;
  return true;
}

}  // namespace

std::optional<std::string> headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// Compresses in a single call. An empty body still gives a gzip header and trailer, so an empty
// result can only mean failure.
std::string gzipEncoded(std::string_view body) {
  z_stream stream{};
  // zlib counts its input in 32 bits here; a longer body would be cut by the cast below.
  if (body.size() > 0xffffffffu) return {};
  // 15 is the largest window, and adding 16 asks zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound() gives the worst-case size for these settings, so one deflate() with Z_FINISH
  // has room to reach the end of the stream. It must be asked after deflateInit2().
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  // Cuts the worst-case buffer down to the bytes really written.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return status == Z_STREAM_END ? out : std::string();
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoringCase(h.first, name); }));
}

// Splits first and decodes afterwards, so an escaped "&" or "=" stays inside its item.
// "?a=1&&b=x%3Dy&c" gives (a, 1), (b, x=y) and (c, empty); the empty item between the two "&" is
// skipped.
std::vector<std::pair<std::string, std::string>> RecordedRequest::queryItems() const {
  std::vector<std::pair<std::string, std::string>> items;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return items;
  std::string_view query = std::string_view(target).substr(mark + 1);
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view item = query.substr(0, end);
    query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    items.emplace_back(percentDecoded(item.substr(0, equals)),
                       equals == std::string_view::npos ? std::string() : percentDecoded(item.substr(equals + 1)));
  }
  return items;
}

std::optional<std::string> RecordedRequest::queryValue(std::string_view name) const {
  for (auto& [key, value] : queryItems()) {
    // The pairs belong to the temporary list, which lives until the loop ends, so the value can be
    // moved out instead of copied.
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

// Inflates in steps of up to 16 KiB, so the output limit is checked while the data grows and not
// after it has been expanded. The loop runs on Z_OK; any other status ends it, and only a complete
// stream is returned.
std::optional<std::string> RecordedRequest::decodedBody(std::size_t maxBytes) const {
  const auto encoding = header("Content-Encoding");
  if (!encoding || encoding->empty() || equalsIgnoringCase(*encoding, "identity")) {
    if (body.size() > maxBytes) return std::nullopt;
    return body;
  }
  if (!equalsIgnoringCase(*encoding, "gzip") && !equalsIgnoringCase(*encoding, "deflate")) return std::nullopt;
  if (body.size() > 0xffffffffu) return std::nullopt;
  z_stream stream{};
  // 15 window bits, +32: a gzip or zlib wrapper, detected.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return std::nullopt;
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    const std::size_t produced = sizeof buffer - stream.avail_out;
    // Checked before appending, so the result never grows past maxBytes. The error status makes
    // the stream count as incomplete below.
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
  // Bytes left over after the end of the stream also fail the body, so a second gzip member behind
  // the first is refused.
  const bool complete = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return std::nullopt;
  return out;
}

// The flag is read and set under the mutex, so a waiter cannot miss an opening that falls between
// its check and its sleep.
struct Gate::State {
  mutable dispatch::Mutex mutex;
  mutable dispatch::CondVar opened;
  bool open TV_GUARDED_BY(mutex) = false;
};

Gate::Gate() : state_(std::make_unique<State>()) {}
Gate::~Gate() = default;

void Gate::open() {
  dispatch::MutexLock lock(state_->mutex);
  state_->open = true;
  // Several replies may wait on the same gate, so all of them are woken.
  state_->opened.notify_all();
}

bool Gate::isOpen() const {
  dispatch::MutexLock lock(state_->mutex);
  return state_->open;
}

bool Gate::waitOpen(std::chrono::milliseconds limit) const {
  dispatch::MutexLock lock(state_->mutex);
  // The predicate is tested before sleeping, so a gate that is already open returns at once, and a
  // spurious wake-up goes back to waiting.
  return state_->opened.wait_for(state_->mutex, limit, [&]() TV_REQUIRES(state_->mutex) { return state_->open; });
}

Reply Reply::text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::json(int status, std::string body) {
  Reply reply = text(status, std::move(body));
  reply.contentType = "application/json";
  return reply;
}

Reply Reply::retryAfter(int status, int seconds) {
  Reply reply = text(status, "");
  reply.headers.emplace_back("Retry-After", std::to_string(seconds));
  return reply;
}

Reply Reply::closedConnection() {
  Reply reply;
  reply.closeWithoutReply = true;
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
  // Holds either scripted replies or a handler. setReplies() and setHandler() replace the whole
  // route, so the two are not mixed.
  struct Route {
    std::vector<Reply> replies;
    // Index of the reply to give next; it stops at replies.size(), which stands for "repeat the
    // last one".
    std::size_t next = 0;
    Handler handler;
  };

  // Set in the constructor before any thread starts and not changed afterwards, so the connection
  // threads read it without the mutex. The same holds for port.
  std::unique_ptr<SSL_CTX, SSLContextDeleter> tls;
  int listenFd = -1;
  // stop() writes a byte to the second end to wake acceptLoop(), which polls the first.
  int wakePipe[2] = {-1, -1};
  int port = -1;
  std::thread acceptThread;

  mutable dispatch::Mutex mutex;
  mutable dispatch::CondVar arrived;
  bool stopping TV_GUARDED_BY(mutex) = false;
  std::vector<std::thread> connectionThreads TV_GUARDED_BY(mutex);
  // Descriptors of connections still being served. Each is removed and closed under one lock, so
  // stop() cannot shut down a number that has since been reused for something else.
  std::vector<int> connectionFds TV_GUARDED_BY(mutex);
  // Connections that ended; their threads are joined at the next accept, so
  // a long-running server keeps no thread per past connection.
  std::vector<std::thread::id> endedThreads TV_GUARDED_BY(mutex);
  std::map<std::string, Route> routes TV_GUARDED_BY(mutex);
  std::map<std::string, Handler> mounts TV_GUARDED_BY(mutex);
  std::vector<RecordedRequest> recorded TV_GUARDED_BY(mutex);
  // Opened at stop, so no reply waits for a gone test.
  std::vector<std::shared_ptr<Gate>> gates TV_GUARDED_BY(mutex);

  // Also cleans up when the LocalServer constructor throws, since its destructor does not run
  // then; the -1 defaults mark what was not yet opened.
  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakePipe[0] >= 0) ::close(wakePipe[0]);
    if (wakePipe[1] >= 0) ::close(wakePipe[1]);
  }

  // Runs on acceptThread until the wake pipe has something to read or poll() fails.
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the listening socket, so stopping wins over clients still waiting to be
      // accepted.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      // Replies go out in pieces: no waiting for acknowledgements.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<std::thread> ended;
      {
        dispatch::MutexLock lock(mutex);
        // A connection accepted while stop() is beginning is closed at once instead of getting a
        // thread.
        if (stopping) {
          ::close(fd);
          return;
        }
        for (const auto id : endedThreads) {
          auto it = std::find_if(connectionThreads.begin(), connectionThreads.end(),
                                 [&](const std::thread& t) { return t.get_id() == id; });
          if (it == connectionThreads.end()) continue;
          // Moved out before the erase, because destroying a thread object that is still joinable
          // ends the program.
          ended.push_back(std::move(*it));
          connectionThreads.erase(it);
        }
        endedThreads.clear();
        connectionFds.push_back(fd);
        // Started under the mutex, which serve() needs before it can list itself as ended. The
        // thread object is therefore in connectionThreads before its id can be in endedThreads.
        connectionThreads.emplace_back([this, fd] { serve(fd); });
      }
      // Joined after the mutex is released, so waiting for a finishing thread does not hold up the
      // other connections.
      for (auto& thread : ended) thread.join();
    }
  }

  void serve(int fd) {
    ::pthread_setname_np(::pthread_self(), kLocalServerThreadName);
    // A TLS write to a connection the client closed raises SIGPIPE on the
    // writing thread; blocked here, the write fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    {
      SSL* ssl = nullptr;
      if (tls) {
        ssl = SSL_new(tls.get());
        if (ssl) SSL_set_fd(ssl, fd);
      }
      if (!tls || ssl) {
        // Lives in an inner block so that its destructor, which may still write the TLS closing
        // message, runs while the descriptor is open.
        Connection connection(fd, ssl);
        if (connection.handshake()) serveRequests(connection);
      }
      ERR_clear_error();
    }
    dispatch::MutexLock lock(mutex);
    auto it = std::find(connectionFds.begin(), connectionFds.end(), fd);
    if (it != connectionFds.end()) connectionFds.erase(it);
    ::close(fd);
    endedThreads.push_back(std::this_thread::get_id());
  }

  // Reads requests from one connection and answers them, until the client
  // closes it, asks to close it, or sends something unreadable.
  void serveRequests(Connection& connection) {
    // Outlives the single request: bytes read past the end of one request are the start of the
    // next, so a client may send several without waiting.
    std::string buffer;
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes) {
          respond(connection, Reply::text(431, "request head too large"), false, false);
          return;
        }
        if (!connection.readMore(buffer)) return;
      }
      // The loop above allows a read of up to 16 KiB beyond the limit. With 65,536 bytes and no
      // end yet it reads on, and an end then found at 70,000 is caught here.
      if (headEnd > kMaxHeadBytes) {
        respond(connection, Reply::text(431, "request head too large"), false, false);
        return;
      }
      RecordedRequest request;
      request.tls = tls != nullptr;
      Framing framing;
      if (!parseHead(std::string_view(buffer).substr(0, headEnd), &request, &framing)) {
        respond(connection, Reply::text(400, "malformed request"), false, false);
        return;
      }
      buffer.erase(0, headEnd + 4);
      if (framing.otherCoding) {
        respond(connection, Reply::text(501, "only chunked bodies are read"), false, false);
        return;
      }
      // Refused from the declared length alone, before any more of the body is read. With chunked
      // framing Content-Length is ignored, and readChunkedBody() applies the limit.
      if (!framing.chunked && framing.contentLength.value_or(0) > kMaxBodyBytes) {
        respond(connection, Reply::text(413, "body too large"), false, false);
        return;
      }
      // A client that sent "Expect: 100-continue" may hold its body back until told to go on, so
      // the interim answer must go out before reading. It is left out when the whole declared body
      // is already in the buffer.
      const bool bodyPending = framing.chunked || framing.contentLength.value_or(0) > buffer.size();
      if (framing.expectContinue && bodyPending && !connection.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
      const int bodyStatus = framing.chunked ? readChunkedBody(connection, buffer, &request.body)
                                             : readBody(connection, buffer, framing.contentLength.value_or(0), &request.body);
      if (bodyStatus != 0) {
        // A positive status can still be answered; -1 means the client is gone and there is nobody
        // to answer.
        if (bodyStatus > 0) respond(connection, Reply::text(bodyStatus, "unreadable body"), false, false);
        return;
      }
      {
        // Recorded before the reply is chosen, so a test can see that a request arrived while its
        // reply is still held by a gate or a slow handler.
        dispatch::MutexLock lock(mutex);
        recorded.push_back(request);
        arrived.notify_all();
      }
      Reply reply = replyFor(request);
      // The result is not needed: once the limit has passed the reply goes out all the same.
      if (reply.gate) reply.gate->waitOpen(kGateLimit);
      const bool answered = respond(connection, reply, !framing.close, request.method == "HEAD");
      if (answered && reply.sent) reply.sent();
      if (!answered || framing.close) return;
    }
  }

  // 0 when the body was read; a status to answer with; -1 when the connection ended.
  static int readBody(Connection& connection, std::string& buffer, std::size_t length, std::string* body) {
    while (buffer.size() < length) {
      if (!connection.readMore(buffer)) return -1;
    }
    // Takes exactly the declared length and leaves any further bytes for the next request.
    body->assign(buffer, 0, length);
    buffer.erase(0, length);
    return 0;
  }

  // Returns the same codes as readBody(). Each turn reads a size line, then that many bytes and
  // their line end; a size of zero ends the data and the trailer follows.
  static int readChunkedBody(Connection& connection, std::string& buffer, std::string* body) {
    // Takes one line off the front of the buffer, without its line end. The length is tested again
    // after the end is found, because one read can bring in far more than the limit.
    auto readLine = [&](std::string* line) {
      std::size_t end;
      while ((end = buffer.find("\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxChunkLineBytes) return 400;
        if (!connection.readMore(buffer)) return -1;
      }
      if (end > kMaxChunkLineBytes) return 400;
      line->assign(buffer, 0, end);
      buffer.erase(0, end + 2);
      return 0;
    };
    for (;;) {
      std::string line;
      if (const int status = readLine(&line)) return status;
      const std::string_view digits = trimmedText(std::string_view(line).substr(0, line.find(';')));
      // Eight hex digits reach at most ffffffff, so the sum below stays within 32 bits. "1A;x=y"
      // is cut at the semicolon and gives 1 * 16 + 10 = 26.
      if (digits.empty() || digits.size() > 8) return 400;
      std::size_t size = 0;
      for (char c : digits) {
        const int digit = hexDigit(c);
        if (digit < 0) return 400;
        size = size * 16 + static_cast<std::size_t>(digit);
      }
      if (size == 0) break;
      // Tested on the announced size, before any data of the chunk is awaited.
      if (body->size() + size > kMaxBodyBytes) return 413;
      // The two extra bytes are the line end that must follow the data; without it the sizes and
      // the data are out of step, and the body is refused.
      while (buffer.size() < size + 2) {
        if (!connection.readMore(buffer)) return -1;
      }
      if (buffer.compare(size, 2, "\r\n") != 0) return 400;
      body->append(buffer, 0, size);
      buffer.erase(0, size + 2);
    }
    // Trailer lines are read and dropped, up to the empty line.
    for (std::size_t trailerBytes = 0;;) {
      std::string line;
      if (const int status = readLine(&line)) return status;
      if (line.empty()) return 0;
      // Every line counted here has at least one character, so endless trailers reach the limit
      // and the loop ends.
      trailerBytes += line.size();
      if (trailerBytes > kMaxHeadBytes) return 431;
    }
  }

  // False when the connection broke or was reset on purpose.
  static bool respond(Connection& connection, const Reply& reply, bool keepAlive, bool headOnly) {
    if (reply.closeWithoutReply) return false;
    // HTTP gives these statuses no body, so reply.body is not sent and neither Content-Type nor
    // Content-Length is added for it.
    const bool noBody = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    if (!noBody) {
      if (!headerValue(reply.headers, "Content-Type")) head += "Content-Type: " + reply.contentType + "\r\n";
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    // A HEAD request gets the same head as a GET would, with the length of the body it does not
    // receive.
    if (noBody || headOnly) return connection.writeAll(head);
    if (reply.resetAfterBodyBytes) {
      // A cut beyond the end means the whole body, which is still followed by the reset.
      const std::size_t cut = std::min(*reply.resetAfterBodyBytes, reply.body.size());
      connection.writeAll(head + reply.body.substr(0, cut));
      connection.resetOnClose();
      return false;
    }
    // One write: a head sent apart from a small body would wait for the
    // client's delayed acknowledgement.
    if (reply.body.size() <= 64 * 1024) return connection.writeAll(head + reply.body);
    // A larger body is written from where it is, which spares joining it to the head in a second
    // copy.
    return connection.writeAll(head) && connection.writeAll(reply.body);
  }

  // A gate taken after stop() began would otherwise hold its reply until the
  // gate's time limit.
  void holdUnlessStopping(const std::shared_ptr<Gate>& gate) TV_REQUIRES(mutex) {
    // stop() sets the flag and opens the listed gates under this same mutex. A gate is therefore
    // either listed in time to be opened there or sees the flag and is opened here.
    if (stopping) {
      gate->open();
    } else {
      gates.push_back(gate);
    }
  }

  // Copies the handler under the mutex and calls it after the release. A handler can thus use the
  // server's own methods without a deadlock, and replacing or removing it meanwhile does not
  // destroy the one that is running.
  Reply replyFor(const RecordedRequest& request) {
    Handler handler;
    {
      dispatch::MutexLock lock(mutex);
      auto it = routes.find(request.path);
      if (it != routes.end() && it->second.handler) {
        handler = it->second.handler;
      } else if (it != routes.end() && !it->second.replies.empty()) {
        Route& route = it->second;
        // With two replies, next goes 0, 1, 2: the third request takes min(2, 1) = 1, the last
        // reply again. A route whose list is empty does not get here and falls through to the
        // mounts.
        Reply reply = route.replies[std::min(route.next, route.replies.size() - 1)];
        if (route.next < route.replies.size()) ++route.next;
        if (reply.gate) holdUnlessStopping(reply.gate);
        return reply;
      } else {
        // The longest prefix sorts last among the prefixes of the path.
        for (const auto& [prefix, mounted] : mounts) {
          // Later matches overwrite earlier ones: for "/a/b/c" the handler of "/a" is replaced by
          // that of "/a/b". The prefix is compared as plain text, so "/a" also takes "/ab".
          if (request.path.starts_with(prefix)) handler = mounted;
        }
      }
    }
    if (!handler) return Reply::text(404, "no reply scripted for " + request.path);
    Reply reply = handler(request);
    if (reply.gate) {
      dispatch::MutexLock lock(mutex);
      holdUnlessStopping(reply.gate);
    }
    return reply;
  }
};

// The accept thread is started last, so a throw from the checks before it leaves no thread behind,
// and impl_ releases what was opened.
LocalServer::LocalServer(std::optional<TLSIdentity> identity) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  if (identity) {
    impl.tls.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl.tls ||
        SSL_CTX_use_certificate_chain_file(impl.tls.get(), identity->certificatePath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl.tls.get(), identity->privateKeyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(impl.tls.get()) != 1) {
      ERR_clear_error();
      throw std::runtime_error("services: the TLS identity could not be loaded");
    }
    // Without this mode a blocking SSL_read may return early after a TLS message that carries no
    // data, and readMore() would take that for the end of the stream.
    SSL_CTX_set_mode(impl.tls.get(), SSL_MODE_AUTO_RETRY);
  }
  if (::pipe2(impl.wakePipe, O_CLOEXEC) != 0) throw std::runtime_error("services: no pipe");
  impl.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname() below then reads back which it was.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (impl.listenFd < 0 || ::bind(impl.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl.listenFd, 128) != 0 ||
      ::getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("services: cannot listen on 127.0.0.1");
  }
  impl.port = ntohs(address.sin_port);
  impl.acceptThread = std::thread([&impl] {
    ::pthread_setname_np(::pthread_self(), kLocalServerThreadName);
    impl.acceptLoop();
  });
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::stop() {
  Impl& impl = *impl_;
  // The thread is joinable only until the first stop(), so calling it again, as the destructor
  // does, has no effect.
  if (!impl.acceptThread.joinable()) return;
  {
    dispatch::MutexLock lock(impl.mutex);
    impl.stopping = true;
    // Takes each gate's mutex while holding the server's. The code that waits on a gate does not
    // hold the server's mutex, so the two cannot block each other.
    for (auto& gate : impl.gates) gate->open();
  }
  const char wake = 1;
  while (::write(impl.wakePipe[1], &wake, 1) < 0 && errno == EINTR) {
  }
  // Once this thread has ended no connection can be added, so the lists read below are complete.
  impl.acceptThread.join();
  // Nothing listens from here on: a new client is refused at once.
  ::close(impl.listenFd);
  // Keeps ~Impl() from closing the same number a second time.
  impl.listenFd = -1;
  std::vector<std::thread> threads;
  {
    dispatch::MutexLock lock(impl.mutex);
    // Reading ends (idle keep-alive connections see the end at once), but a
    // reply released by an opened gate can still be written.
    for (int fd : impl.connectionFds) ::shutdown(fd, SHUT_RD);
    // Moved to a local list because serve() needs the mutex to finish; joining while holding it
    // would wait forever.
    threads.swap(impl.connectionThreads);
  }
  for (auto& thread : threads) thread.join();
}

int LocalServer::port() const { return impl_->port; }
bool LocalServer::isTLS() const { return impl_->tls != nullptr; }

std::string LocalServer::origin(std::string_view host) const {
  return std::string(isTLS() ? "https://" : "http://") + std::string(host) + ":" + std::to_string(impl_->port);
}

// Joins the two as they are, so the path has to bring its own leading slash.
std::string LocalServer::url(std::string_view path, std::string_view host) const {
  return origin(host) + std::string(path);
}

void LocalServer::setReply(const std::string& path, Reply reply) { setReplies(path, {std::move(reply)}); }

void LocalServer::setReplies(const std::string& path, std::vector<Reply> replies) {
  dispatch::MutexLock lock(impl_->mutex);
  // Replaces whatever the path had, a handler included, and starts again at the first reply.
  impl_->routes[path] = Impl::Route{std::move(replies), 0, nullptr};
}

void LocalServer::setHandler(const std::string& path, Handler handler) {
  dispatch::MutexLock lock(impl_->mutex);
  impl_->routes[path] = Impl::Route{{}, 0, std::move(handler)};
}

void LocalServer::removeRoute(const std::string& path) {
  dispatch::MutexLock lock(impl_->mutex);
  // Later requests for the path go to a matching mount, or get 404 when there is none.
  impl_->routes.erase(path);
}

void LocalServer::mount(const std::string& prefix, Handler handler) {
  dispatch::MutexLock lock(impl_->mutex);
  impl_->mounts[prefix] = std::move(handler);
}

void LocalServer::unmount(const std::string& prefix) {
  dispatch::MutexLock lock(impl_->mutex);
  impl_->mounts.erase(prefix);
}

// Returns a copy, so the caller can go through it while further requests are being recorded.
std::vector<RecordedRequest> LocalServer::requests() const {
  dispatch::MutexLock lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t LocalServer::requestCount() const {
  dispatch::MutexLock lock(impl_->mutex);
  return impl_->recorded.size();
}

// Counts the requests now in the list, so clearRequests() starts the count again from zero. A
// count already reached returns true without waiting.
bool LocalServer::waitForRequestCount(std::size_t count, std::chrono::milliseconds limit) const {
  dispatch::MutexLock lock(impl_->mutex);
  return impl_->arrived.wait_for(impl_->mutex, limit,
                                 [&]() TV_REQUIRES(impl_->mutex) { return impl_->recorded.size() >= count; });
}

void LocalServer::clearRequests() {
  dispatch::MutexLock lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace services
