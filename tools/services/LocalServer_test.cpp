/*
 * Exercises the local HTTP test server from the client side, over real sockets. Most tests script
 * replies on a server, send requests with fetch(), or with RawConnection where the exact bytes
 * matter, and compare what the client got with what the server recorded. Tests that hold a reply
 * keep to one order: send the request, wait until it is recorded, open the gate, then collect the
 * reply. The query test needs no server and works on a RecordedRequest it fills itself.
 */
#include "services/LocalServer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "services/TestCertificateAuthority.h"
#include "testsupport/TestHome.h"

namespace services {
namespace {

// Transport outcome and HTTP status are kept apart because they can disagree: a reply cut off in
// its body leaves status 200 beside an error code. Status is 0 when no response arrived.
struct LocalResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// The library may deliver a body in several pieces without a terminating zero, so each is appended
// by length. Returning any other size than the one handed over would abort the transfer.
size_t localAppend(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request with the transfer library, nothing else in between.
LocalResult fetch(const std::string& url, const std::string* postBody = nullptr, curl_slist* headers = nullptr,
             const std::string* caFile = nullptr) {
  LocalResult result;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // fetch() also runs on the client threads of the gate tests, where the library must not use
  // signals for its timeouts.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, localAppend);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &result.body);
  if (postBody) {
    // The library does not copy the body, so it has to outlive the transfer. The size is passed
    // because gzip data may contain zero bytes, where strlen would stop.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postBody->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
  }
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile->c_str());
  result.code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(easy);
  return result;
}

// A connection of our own, for bytes no client library would send.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // One call has to take all the bytes; a short write counts as failure. MSG_NOSIGNAL turns a
  // connection already closed by the peer into a false result instead of a SIGPIPE that would end
  // the test program.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes the connection.
  std::string readToEnd() {
    // A read error ends the loop just as an orderly close does, and the bytes received until then
    // are returned. It blocks while the connection stays open, so requests read this way ask for
    // Connection: close or expect a refusal.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string gzip(const std::string& text) {
  z_stream stream{};
  // 15 asks for the largest window, and the added 16 selects the gzip wrapper instead of zlib's
  // own.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // One deflate call with Z_FINISH completes only if all the output fits, so the buffer starts at
  // the upper bound and is cut to the real length afterwards.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(LocalServerTest, ScriptedRepliesAndRecordedRequests) {
  LocalServer server;
  server.setReplies("/seq", {Reply::text(200, "first"), Reply::text(503, "second")});
  // Registered for the path alone: the query in /echo?a=1 does not keep it from matching, and the
  // target still shows it.
  server.setHandler("/echo", [](const RecordedRequest& r) { return Reply::text(201, r.method + " " + r.target); });

  EXPECT_EQ(fetch(server.url("/seq")).body, "first");
  auto second = fetch(server.url("/seq"));
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(fetch(server.url("/seq")).status, 503);  // the last reply repeats
  auto echo = fetch(server.url("/echo?a=1"));
  EXPECT_EQ(echo.status, 201);
  EXPECT_EQ(echo.body, "GET /echo?a=1");
  EXPECT_EQ(fetch(server.url("/nothing")).status, 404);

  auto requests = server.requests();
  // Three for /seq, one for /echo and one for /nothing, as a request answered 404 is recorded too.
  // Index 3 is therefore the echo.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[3].path, "/echo");
  EXPECT_FALSE(requests[3].header("REMOTE_ADDR"));  // the library's bookkeeping is not a header
  // The client sends this name as Host, so the lookup has to ignore case.
  EXPECT_TRUE(requests[3].header("host"));
}

TEST(LocalServerTest, GzipBodyIsRecordedAsSent) {
  LocalServer server;
  server.setReply("/up", Reply::text(204, ""));
  const std::string payload(5000, 'x');
  const std::string compressed = gzip(payload);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Encoding: gzip");
  auto result = fetch(server.url("/up"), &compressed, headers);
  curl_slist_free_all(headers);
  EXPECT_EQ(result.status, 204);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, compressed);
  EXPECT_EQ(requests[0].header("Content-Encoding"), "gzip");
  EXPECT_EQ(requests[0].decodedBody(), payload);
  EXPECT_FALSE(requests[0].decodedBody(100));  // over the limit
  // Half a gzip stream must yield nothing, not the part that does inflate.
  RecordedRequest broken = requests[0];
  broken.body.resize(broken.body.size() / 2);
  EXPECT_FALSE(broken.decodedBody());
}

TEST(LocalServerTest, ResetAfterHeadersIsATransportError) {
  LocalServer server;
  Reply reply = Reply::text(200, std::string(100000, 'r'));
  reply.resetAfterBodyBytes = 10;
  server.setReply("/reset", reply);
  auto result = fetch(server.url("/reset"));
  EXPECT_EQ(result.status, 200);
  EXPECT_NE(result.code, CURLE_OK);
  // An upper bound rather than exactly 10, since a reset may discard bytes the client has not read
  // yet.
  EXPECT_LE(result.body.size(), 10u);
}

TEST(LocalServerTest, HTTPSWithTheTestAuthority) {
  testsupport::TempDir dir;
  TestCertificateAuthority ca(dir.path());
  LocalServer server(ca.issueServerIdentity({"127.0.0.1", "localhost"}));
  server.setReply("/", Reply::text(200, "secure"));
  EXPECT_TRUE(server.isTLS());
  auto trusted = fetch(server.url("/"), nullptr, nullptr, &ca.certificatePath());
  EXPECT_EQ(trusted.code, CURLE_OK);
  EXPECT_EQ(trusted.body, "secure");
  EXPECT_EQ(fetch(server.url("/", "localhost"), nullptr, nullptr, &ca.certificatePath()).code, CURLE_OK);

  // A directory of its own: each authority writes its certificate as ca.pem, so a shared one would
  // lose the first.
  testsupport::TempDir otherDir;
  TestCertificateAuthority other(otherDir.path(), "Other CA");  // a CA the server does not use
  std::string otherPath = other.certificatePath();
  EXPECT_NE(fetch(server.url("/"), nullptr, nullptr, &otherPath).code, CURLE_OK);
  // Only the two accepted requests count: with the wrong authority the client gives up in the
  // handshake, before it sends a request.
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST(LocalServerTest, GateHoldsTheReply) {
  LocalServer server;
  auto gate = std::make_shared<Gate>();
  Reply reply = Reply::text(200, "late");
  reply.gate = gate;
  server.setReply("/slow", reply);
  std::thread client([&] { EXPECT_EQ(fetch(server.url("/slow")).body, "late"); });
  // The request is recorded before its reply is released, so this wait ends while the gate is
  // still shut.
  ASSERT_TRUE(server.waitForRequestCount(1, std::chrono::seconds(10)));
  gate->open();
  client.join();
}

// The sent hook marks the moment a reply went out: not while the reply is
// held, once after it was written, and never for a reply that was not sent.
TEST(LocalServerTest, SentHookRunsOnceTheReplyWentOut) {
  LocalServer server;
  std::atomic<int> sentCount{0};
  auto gate = std::make_shared<Gate>();
  Reply reply = Reply::text(200, "late");
  reply.gate = gate;
  reply.sent = [&] { ++sentCount; };
  server.setReply("/held", reply);
  Reply dropped = Reply::closedConnection();
  // Adding 100 makes a wrong call recognisable: the final count would be 101 instead of 1.
  dropped.sent = [&] { sentCount += 100; };
  server.setReply("/dropped", dropped);

  std::thread client([&] { EXPECT_EQ(fetch(server.url("/held")).body, "late"); });
  ASSERT_TRUE(server.waitForRequestCount(1, std::chrono::seconds(10)));
  EXPECT_EQ(sentCount.load(), 0) << "held by its gate";
  gate->open();
  client.join();
  EXPECT_NE(fetch(server.url("/dropped")).code, CURLE_OK);
  server.stop();  // waits for the connections' threads, and so for their hooks
  EXPECT_EQ(sentCount.load(), 1);
}

TEST(LocalServerTest, RecordsTheRequestAsSent) {
  LocalServer server;
  server.setReply("/raw", Reply::text(200, "ok"));
  RawConnection client(server.port());
  ASSERT_TRUE(client.connected());
  // Chunk sizes are hexadecimal: 3 gives abc and 10 gives sixteen bytes, so the body has 19. The
  // chunk extension and the trailer leave no trace in the record.
  ASSERT_TRUE(client.send("POST /r%61w?q=%20 HTTP/1.1\r\nHost: h\r\nzeta:  1 \r\nAlpha: 2\r\nX-Dup: a\r\n"
                          "Transfer-Encoding: chunked\r\nX-Dup: b\r\nConnection: close\r\n\r\n"
                          "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: t\r\n\r\n"));
  EXPECT_TRUE(client.readToEnd().starts_with("HTTP/1.1 200 OK\r\n"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.requestLine, "POST /r%61w?q=%20 HTTP/1.1");
  EXPECT_EQ(r.method, "POST");
  // %61 stays encoded in the target but becomes the letter a in the path, which is how the request
  // finds the /raw route.
  EXPECT_EQ(r.target, "/r%61w?q=%20");
  EXPECT_EQ(r.path, "/raw");
  // Order, spelling and duplicates are kept as sent; only the blanks around a value go, as with
  // zeta.
  EXPECT_EQ(r.headers, (HeaderList{{"Host", "h"},
                                   {"zeta", "1"},
                                   {"Alpha", "2"},
                                   {"X-Dup", "a"},
                                   {"Transfer-Encoding", "chunked"},
                                   {"X-Dup", "b"},
                                   {"Connection", "close"}}));
  EXPECT_EQ(r.body, "abc0123456789abcdef");  // without the chunk framing
}

// Requests the server refuses: each gets its status, closes the connection
// and is not recorded.
TEST(LocalServerTest, RefusesMalformedRequests) {
  LocalServer server;
  server.setReply("/", Reply::text(200, "ok"));
  // In the case of the chunk without its line end, the size is 1, so the chunk is over after a,
  // and b stands where the line end is due. The large Content-Length gets its 413 from the
  // declared length alone, since no body follows.
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"no version", "GET /\r\n\r\n", 400},
      {"not HTTP/1", "GET / HTTP/2.0\r\n\r\n", 400},
      {"target not a path", "GET http://x/ HTTP/1.1\r\n\r\n", 400},
      {"header without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nA: 1\r\n b\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk without its line end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 400},
      {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n", 413},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    RawConnection client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.bytes)) << c.name;
    // The space after the number makes the whole status code count. That readToEnd() returns at
    // all shows the connection was closed.
    EXPECT_TRUE(client.readToEnd().starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name;
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(LocalServerTest, QueryItemsAreDecodedInTheOrderSent) {
  RecordedRequest request;
  // Percent escapes are decoded but a plus sign is kept: %31%2B+ becomes 1++. The empty piece
  // between the two ampersands is dropped, =empty-name stays as an item without a name, and c=x=y
  // splits at its first equals sign.
  request.target = "/p?b=2&a=%31%2B+&flag&&=empty-name&a=again&c=x=y";
  EXPECT_EQ(request.queryItems(), (std::vector<std::pair<std::string, std::string>>{
                                      {"b", "2"}, {"a", "1++"}, {"flag", ""}, {"", "empty-name"}, {"a", "again"},
                                      {"c", "x=y"}}));
  EXPECT_EQ(request.queryValue("a"), "1++");
  EXPECT_EQ(request.queryValue("flag"), "");
  // An absent name gives nullopt, unlike flag, which is present without a value.
  EXPECT_EQ(request.queryValue("missing"), std::nullopt);
  request.target = "/p";
  EXPECT_TRUE(request.queryItems().empty());
}

TEST(LocalServerTest, MountedHandlersTakeWhatNoRouteTakes) {
  LocalServer server;
  server.mount("/v1/", [](const RecordedRequest&) { return Reply::text(200, "v1"); });
  server.mount("/v1/deep/", [](const RecordedRequest&) { return Reply::text(200, "deep"); });
  server.setReply("/v1/deep/exact", Reply::text(200, "exact"));
  struct Case {
    const char* path;
    long status;
    const char* body;
  } cases[] = {
      {"/v1/x", 200, "v1"},
      {"/v1/deep/x", 200, "deep"},  // the longest prefix
      {"/v1/deep/exact", 200, "exact"},  // a route of the exact path first
      {"/v2/x", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto result = fetch(server.url(c.path));
    EXPECT_EQ(result.status, c.status) << c.path;
    if (c.body) EXPECT_EQ(result.body, c.body) << c.path;
  }
  // Once the longer prefix is gone, its paths fall to /v1/.
  server.unmount("/v1/deep/");
  EXPECT_EQ(fetch(server.url("/v1/deep/x")).body, "v1");
}

// Clients whose replies are held, or whose connections idle between
// requests, never keep another client waiting for a free server thread.
TEST(LocalServerTest, ServesManyConnectionsAtOnce) {
  LocalServer server;
  auto gate = std::make_shared<Gate>();
  Reply held = Reply::text(200, "late");
  held.gate = gate;
  server.setReply("/held", held);
  constexpr std::size_t kClients = 64;
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send("GET /held HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  }
  // All 64 requests must be recorded while none has been answered, which a server tying a smaller,
  // fixed set of threads to its connections could not reach.
  EXPECT_TRUE(server.waitForRequestCount(kClients, std::chrono::seconds(30)));
  gate->open();
  for (auto& client : clients) EXPECT_TRUE(client->readToEnd().ends_with("\r\n\r\nlate"));
}

}  // namespace
}  // namespace services
