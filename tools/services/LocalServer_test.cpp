#include "services/LocalServer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>

#include "services/TestCertificateAuthority.h"
#include "testsupport/TestHome.h"

namespace services {
namespace {

struct Result {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request with the transfer library, nothing else in between.
Result fetch(const std::string& url, const std::string* postBody = nullptr, curl_slist* headers = nullptr,
             const std::string* caFile = nullptr) {
  Result result;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &result.body);
  if (postBody) {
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

std::string gzip(const std::string& text) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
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
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[3].path, "/echo");
  EXPECT_FALSE(requests[3].header("REMOTE_ADDR"));  // the library's bookkeeping is not a header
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

  testsupport::TempDir otherDir;
  TestCertificateAuthority other(otherDir.path(), "Other CA");  // a CA the server does not use
  std::string otherPath = other.certificatePath();
  EXPECT_NE(fetch(server.url("/"), nullptr, nullptr, &otherPath).code, CURLE_OK);
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST(LocalServerTest, GateHoldsTheReply) {
  LocalServer server;
  auto gate = std::make_shared<Gate>();
  Reply reply = Reply::text(200, "late");
  reply.gate = gate;
  server.setReply("/slow", reply);
  std::thread client([&] { EXPECT_EQ(fetch(server.url("/slow")).body, "late"); });
  ASSERT_TRUE(server.waitForRequestCount(1, std::chrono::seconds(10)));
  gate->open();
  client.join();
}

}  // namespace
}  // namespace services
