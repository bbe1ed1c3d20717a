/*
 * Checks the installations service over real connections: how requests are recorded and routed,
 * its own answers, the precedence of scripts and handler, and the release of held replies on stop.
 * Each test starts its own service on a free port, so no installations or recorded requests carry
 * over. Client sends with curl and returns the transfer code, status and body, which the tests
 * check along with the service's counts and recordings.
 */
#include "services/InstallationsService.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace services {
namespace {

using Operation = InstallationsService::Operation;

// `code` tells whether the transfer completed, `status` what the server answered; a reply cut off
// in its body can have status 200 and still a failing code.
struct Result {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Sends requests over one handle, so that keep-alive connections are reused.
class Client {
 public:
  Client() : easy_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(easy_); }
  Result send(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
              const std::string& body) {
    Result result;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // Clears the options of the previous request but keeps the handle's open connections, so each
    // send sets up everything it needs.
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &result.body);
    // curl keeps the pointer and does not copy, so `body` has to live until the transfer ends.
    // This option also makes the request a POST; for DELETE or GET the custom name below replaces
    // just the method, and the body is still sent.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
    result.code = curl_easy_perform(easy_);
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(list);
    return result;
  }

 private:
  CURL* easy_;
};

TEST(InstallationsServiceTest, RecordsHeadersInTheOrderSent) {
  InstallationsService service;
  Client client;
  const std::string url = service.origin() + "/v1/projects/p1/installations/";
  auto result = client.send("POST", url,
                            {"X-Rarure-Api-Key: key", "Zeta: 1", "Alpha: 2", "X-Dup: a", "Content-Type: application/json",
                             "X-Dup: b"},
                            R"({"fid":""})");
  ASSERT_EQ(result.code, CURLE_OK);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers) {
    // curl adds these by itself; without them the list holds what the test sent, in order, with
    // both X-Dup entries.
    if (name != "Host" && name != "Accept" && name != "Content-Length") names.push_back(name + "=" + value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"X-Rarure-Api-Key=key", "Zeta=1", "Alpha=2", "X-Dup=a",
                                             "Content-Type=application/json", "X-Dup=b"}));
  EXPECT_EQ(requests[0].body, R"({"fid":""})");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(InstallationsService::routeOf(requests[0]).operation, Operation::Create);
  EXPECT_EQ(InstallationsService::routeOf(requests[0]).projectID, "p1");
}

TEST(InstallationsServiceTest, AnswersAsTheServiceWould) {
  InstallationsService service;
  Client client;
  const std::string base = service.origin() + "/v1/projects/p1/installations/";
  // 22 URL-safe characters starting with 'd', so the service keeps it instead of assigning one.
  const std::string fid = "dGVzdGZpZGFiY2RlZmdoaW";
  auto created = client.send("POST", base, {"X-Rarure-Api-Key: k"}, R"({"fid":")" + fid + R"(","appId":"a"})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto reply = nlohmann::json::parse(created.body);
  EXPECT_EQ(reply["fid"], fid);
  EXPECT_EQ(reply["authToken"]["expiresIn"], "604800s");
  const std::string refreshToken = reply["refreshToken"];
  EXPECT_EQ(service.installationCount(), 1u);

  // A fid not of the generated form gets one from the service.
  auto assigned = nlohmann::json::parse(
      client.send("POST", base, {"X-Rarure-Api-Key: k"}, R"({"fid":"../x"})").body)["fid"].get<std::string>();
  EXPECT_EQ(assigned.size(), 22u);
  EXPECT_NE(assigned, "../x");

  const std::string authorization = "Authorization: VIS_v2 " + refreshToken;
  // Run in order, and the order matters: the token cases need the installation created above,
  // "delete" removes it, and "delete again" then finds none. The unknown path needs no key, since
  // its 404 comes before the key check.
  struct Case {
    const char* name;
    std::string method, url;
    std::vector<std::string> headers;
    std::string body;
    long status;
  } cases[] = {
      {"no API key", "POST", base, {}, "{}", 403},
      {"body not JSON", "POST", base, {"X-Rarure-Api-Key: k"}, "nope", 400},
      {"token", "POST", base + fid + "/authTokens:generate", {"X-Rarure-Api-Key: k", authorization}, "{}", 200},
      {"token with another refresh token", "POST", base + fid + "/authTokens:generate",
       {"X-Rarure-Api-Key: k", "Authorization: VIS_v2 other"}, "{}", 401},
      {"token of an unknown installation", "POST", base + "unknown/authTokens:generate",
       {"X-Rarure-Api-Key: k", authorization}, "{}", 404},
      {"unknown path", "GET", service.origin() + "/v1/other", {}, "", 404},
      {"delete", "DELETE", base + fid + "/", {"X-Rarure-Api-Key: k", authorization}, "{}", 200},
      {"delete again", "DELETE", base + fid + "/", {"X-Rarure-Api-Key: k", authorization}, "{}", 404},
  };
  for (const auto& c : cases) {
    auto result = client.send(c.method, c.url, c.headers, c.body);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.body;
    if (std::string(c.name) == "token") {
      auto token = nlohmann::json::parse(result.body);
      EXPECT_TRUE(token["token"].is_string());
      EXPECT_EQ(token["expiresIn"], "604800s");
    }
  }
  // Two were created, the given fid and the assigned one, and one was deleted.
  EXPECT_EQ(service.installationCount(), 1u);
  // The two creates above plus the eight cases; refused requests are recorded too.
  EXPECT_EQ(service.requestCount(), 2u + std::size(cases));
}

TEST(InstallationsServiceTest, ScriptedRepliesGoFirstPerOperation) {
  InstallationsService service;
  Client client;
  const std::string base = service.origin() + "/v1/projects/p/installations/";
  // Separate queues: the DELETE sent between the creates takes its own 503 and leaves the 204 and
  // 299 waiting.
  service.scriptReplies(Operation::Create,
                        {InstallationsService::json(500, "{}"), Reply::text(204, ""), Reply::text(299, "odd")});
  service.scriptReplies(Operation::Delete, {Reply::text(503, "later")});
  const std::vector<std::string> key = {"X-Rarure-Api-Key: k"};
  EXPECT_EQ(client.send("POST", base, key, "{}").status, 500);
  EXPECT_EQ(client.send("DELETE", base + "f/", key, "{}").status, 503);
  auto noContent = client.send("POST", base, key, "{}");
  EXPECT_EQ(noContent.status, 204);
  EXPECT_EQ(noContent.body, "");
  EXPECT_EQ(client.send("POST", base, key, "{}").body, "odd");
  EXPECT_EQ(client.send("POST", base, key, "{}").status, 200);  // the script is used up
  EXPECT_EQ(client.send("DELETE", base + "f/", key, "{}").status, 404);

  service.setHandler([](const RecordedRequest& r) { return Reply::text(418, r.method); });
  EXPECT_EQ(client.send("DELETE", base + "f/", key, "{}").body, "DELETE");

  // A reply cut off part way through its body.
  Reply cut = Reply::text(200, std::string(100, 'x'));
  cut.resetAfterBodyBytes = 10;
  // A script still goes before the handler set above, which answers again once the script is used
  // up.
  service.scriptReplies(Operation::Create, {cut});
  // Ten of the 100 body bytes go out before the reset, so the transfer fails whatever its status.
  EXPECT_NE(client.send("POST", base, key, "{}").code, CURLE_OK);
  EXPECT_EQ(client.send("POST", base, key, "{}").status, 418);  // a new connection
}

TEST(InstallationsServiceTest, StopReleasesHeldReplies) {
  auto service = std::make_unique<InstallationsService>();
  Reply held = Reply::text(200, "late");
  held.gate = std::make_shared<Gate>();
  service->scriptReplies(Operation::Create, {held});
  const std::string url = service->origin() + "/v1/projects/p/installations/";
  Result result;
  // No API key is sent, which does not matter here: a script is consulted before the key check.
  std::thread client([&] { result = Client().send("POST", url, {}, "{}"); });
  // Without this wait stop() could come before the request has arrived, and the client would get
  // no reply.
  ASSERT_TRUE(service->waitForRequestCount(1, std::chrono::seconds(10)));
  service->stop();  // opens the gate: the reply goes out, then the connection ends
  // `result` is written on the client thread, so it is read after the join.
  client.join();
  EXPECT_EQ(result.body, "late");
}

}  // namespace
}  // namespace services
