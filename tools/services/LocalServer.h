#pragma once
// The one local server of the stand-ins of the remote services: HTTP or HTTPS
// on 127.0.0.1, started in-process by tests, benchmarks and the demo.
//
// It records every request raw: the request line, the header lines in the
// order the client sent them (names as spelt, duplicates kept, values without
// the surrounding blanks) and the body bytes as they came over the wire (a
// chunked body without its framing; a gzip-encoded body stays gzip, and
// decodedBody() undoes it on request, with an output limit).
//
// How a request is answered, first match wins:
//  1. a route of its exact path: scripted replies (setReply, setReplies) or a
//     handler (setHandler);
//  2. the handler mounted under the longest prefix of its path (mount);
//  3. 404.
//
// Adding the stand-in of a remote service means writing a Handler and
// mounting it under the service's path prefix; see InstallationsService for
// one that answers as the real service would and still lets a test script
// its next replies. A service never opens a server of its own.
//
// Connections: one thread each, kept alive for as long as the client keeps
// them (no idle time-out, no pool whose threads idle connections could hold),
// so that many concurrent clients are served at once. Handlers run on the
// connection's thread, so a handler that blocks holds only its own client.
//
// Limits: a request head of more than 64 KiB gets 431, a body of more than
// 256 MiB gets 413, a malformed head 400, a transfer coding other than
// chunked 501; each of those closes the connection and records nothing.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace services {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header in a list, names compared without regard to case.
std::optional<std::string> headerValue(const HeaderList& headers, std::string_view name);

// `body` in the gzip format, as a body with "Content-Encoding: gzip" carries
// it; empty when compression fails.
std::string gzipEncoded(std::string_view body);

struct RecordedRequest {
  std::string requestLine;  // as sent, without the line end
  std::string method;
  std::string path;    // decoded path, without the query
  std::string target;  // the request target as sent (path and query)
  HeaderList headers;  // in the order sent
  std::string body;    // as received, not decoded
  bool tls = false;

  std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
  std::size_t headerCount(std::string_view name) const;
  // The query of the target as name-value pairs in the order sent, each
  // percent-decoded ("+" stays as it is); a pair without "=" has an empty value.
  std::vector<std::pair<std::string, std::string>> queryItems() const;
  // The first value of a query item; nullopt when there is none of that name.
  std::optional<std::string> queryValue(std::string_view name) const;
  // The body with a gzip or deflate Content-Encoding undone; nullopt when it
  // does not inflate or would exceed maxBytes. A body without encoding is
  // returned as it is.
  std::optional<std::string> decodedBody(std::size_t maxBytes = 64u * 1024 * 1024) const;
};

// Holds the replies that wait on it until it opens. Opening is for good.
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void open();
  bool isOpen() const;
  // False when the limit passed before the gate opened.
  bool waitOpen(std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Reply {
  int status = 200;
  // Sent after the server's own Content-Type (left out when these name one)
  // and Content-Length.
  HeaderList headers;
  std::string body;
  std::string contentType = "text/plain";
  // Sends the status line and the headers, announcing the whole body's
  // length, then this many bytes of the body, then resets the connection.
  std::optional<std::size_t> resetAfterBodyBytes;
  // Sends nothing at all and closes the connection: the client gets no
  // response, as from a server that went away after reading the request.
  bool closeWithoutReply = false;
  // The reply waits until the gate opens (at most kGateLimit), then goes out.
  std::shared_ptr<Gate> gate;
  // Called on the connection's thread once the whole reply has been handed
  // to the connection: the moment it went out, for a test that measures what
  // the client did after it. Not called for a reply that could not be sent.
  std::function<void()> sent;

  static Reply text(int status, std::string body);
  static Reply json(int status, std::string body);
  static Reply redirect(int status, std::string location);
  // A reply without a body carrying "Retry-After: <seconds>".
  static Reply retryAfter(int status, int seconds);
  // No reply: see closeWithoutReply.
  static Reply closedConnection();
};

// How long a reply waits at most for its gate, so a forgotten gate never
// keeps a server thread forever.
inline constexpr std::chrono::seconds kGateLimit{30};

// Answers one request. Called on the connection's thread, possibly on
// several threads at once; it must guard its own state.
using Handler = std::function<Reply(const RecordedRequest&)>;

// The name of every thread a server runs, so that a test counting the
// threads of its process can leave the server's out.
inline constexpr const char* kLocalServerThreadName = "local-server";

class LocalServer {
 public:
  struct TLSIdentity {
    std::string certificatePath;  // PEM, the server's certificate (chain)
    std::string privateKeyPath;   // PEM
  };

  // Listens on 127.0.0.1, on a free port; HTTPS when an identity is given.
  // Throws std::runtime_error when the server cannot be set up.
  explicit LocalServer(std::optional<TLSIdentity> tls = std::nullopt);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const;
  bool isTLS() const;
  // "http://127.0.0.1:<port>" or "https://..." (with `host` in place of the address when given).
  std::string origin(std::string_view host = "127.0.0.1") const;
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  // Scripts the replies for one path (any method).
  void setReply(const std::string& path, Reply reply);
  // The replies in turn; the last one repeats.
  void setReplies(const std::string& path, std::vector<Reply> replies);
  void setHandler(const std::string& path, Handler handler);
  void removeRoute(const std::string& path);

  // Every request whose path starts with `prefix` and that no route of its
  // exact path takes goes to the handler; the longest matching prefix wins.
  // Mounting again under the same prefix replaces the handler.
  void mount(const std::string& prefix, Handler handler);
  void unmount(const std::string& prefix);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until at least `count` requests arrived; false when the limit passed first.
  bool waitForRequestCount(std::size_t count, std::chrono::milliseconds limit) const;
  void clearRequests();

  // Stops listening, ends every connection and waits for the server's
  // threads. Opens every gate a reply waits on (also one a handler returns
  // while stopping), so that no reply waits for a gone test; a reply
  // released that way still goes out. Called by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace services
