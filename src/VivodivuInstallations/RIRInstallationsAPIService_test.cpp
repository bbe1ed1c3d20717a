// The installations REST client against the local installations service.

#include "VivodivuInstallations/RIRInstallationsAPIService.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VivodivuCore/RIRHeartbeatLogger.h"
#include "VivodivuCore/RIRLogger.h"
#include "VivodivuCoreInternal/HeartbeatStorage.h"
#include "VivodivuCoreInternal/HeartbeatsBundle.h"
#include "VivodivuCoreInternal/HeartbeatsPayload.h"
#include "VivodivuInstallations/InstallationsTestSupport.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "VivodivuInstallations/RIRInstallationsHTTPError.h"
#include "VivodivuInstallations/RIRInstallationsItem+RegisterInstallationAPI.h"
#include "dispatch/Shutdown.h"
#include "foundation/JSON.h"
#include "network/URLError.h"
#include "services/InstallationsService.h"
#include "services/TestCertificateAuthority.h"
#include "testsupport/TestHome.h"

namespace {

using installations_test::createReply;
using installations_test::jsonOf;
using installations_test::reasonOf;
using services::InstallationsService;
using services::Reply;
using Operation = InstallationsService::Operation;

// The same value is expected word for word in the sent header and searched for in every logged
// line by DebugLinesShowNoSecrets, so it has to be a string that no log line would contain by
// chance.
const std::string kAPIKey = "ATarvolenKeyForTheInstallationsTests00000";
const std::string kProject = "project-1";
// The fixture's TestBundle supplies this as CFBundleIdentifier, and the service is expected to
// send it as X-Ios-Bundle-Identifier.
const std::string kBundleID = "com.example.installations";

// The heartbeats a header value carries: agent -> "yyyy-MM-dd" days.
std::map<std::string, std::vector<std::string>> heartbeatsIn(const std::string& headerValue) {
  // Undoes the header's encoding layer by layer: URL-safe base64, compression, JSON, then the
  // payload's own decoder. A value that fails at the base64 or the JSON step gives an empty map,
  // so callers compare against the days they expect instead of only checking that the header is
  // there.
  std::map<std::string, std::vector<std::string>> out;
  auto zipped = heartbeat_data::dataFromBase64URLEncoded(headerValue);
  if (!zipped) return out;
  auto json = ns::JSON::parse(heartbeat_data::unzipped(*zipped), nullptr);
  if (!json) return out;
  for (const auto& entry : HeartbeatsPayload::decode(*json).userAgentPayloads) {
    // The payload's own formatter turns the dates back into days, and an agent's days keep the
    // order in which the payload lists them. That is why the heartbeat test can compare whole
    // lists.
    for (const auto& date : entry.dates) out[entry.agent].push_back(HeartbeatsPayload::dateFormatter().stringFromDate(date));
  }
  return out;
}

// Runs the real client against a local HTTP server. A test scripts replies or lets the server
// answer by itself, starts a call, pumps the main run loop through wait() or pumpMainUntil(), and
// then inspects the recorded requests. Derived fixtures point the same client at another server by
// overriding serviceOrigin().
class APIServiceTest : public installations_test::InstallationsTest {
 protected:
  void SetUp() override {
    // The base set-up has to come before makeService(): the service reads its origin from the
    // environment once, when it is made, so a later change would not reach it.
    InstallationsTest::SetUp();
    RIRSetLoggerLevel(RIRLoggerLevelDebug);
    // The heartbeat store is opened by app ID. Putting the test's name into it, as in
    // "1:1:ios:PathSegmentsAreEscaped", keeps one test from finding heartbeats that another one
    // stored.
    appID = std::string("1:1:ios:") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    makeService();
  }
  // A new heartbeat logger and service for the app, as after a restart.
  void makeService() {
    // The service shares ownership of the logger, so both references are dropped before a new
    // logger is made for the same app ID. What the new logger then knows of earlier days has to
    // come from the store, which is what the restart steps of the heartbeat test rely on.
    service.reset();
    heartbeat.reset();
    heartbeat = std::make_shared<RIRHeartbeatLogger>(appID, [] { return std::string("agent/1"); });
    service = std::make_unique<RIRInstallationsAPIService>(kAPIKey, kProject, heartbeat);
  }
  void TearDown() override {
    InstallationsTest::TearDown();
    RIRLoggerResetForTest();
  }
  // The trickling and TLS fixtures override this to name their own server; `server` then still
  // exists but is not the one the client addresses.
  std::optional<std::string> serviceOrigin() const override { return server.origin(); }

  // Moves the frozen clock in steps until the service has received `count`
  // requests. A retry's timer is armed only once the failed reply has been
  // handled on another queue, which on a busy machine can come after a first
  // move of the clock: that move does not reach the timer, the next one does.
  bool advanceUntilRequests(std::size_t count, double step) {
    // The bound turns a retry that never comes into a false result instead of a hang: at most 100
    // moves, each followed by up to 0.05 s of pumping, so about 5 s of real time. With a step of
    // 0.1 the frozen clock moves by up to 10 s in total.
    for (int moves = 0; moves < 100; ++moves) {
      ns::Clock::advance(step);
      if (dispatch::runloop::pumpMainUntil([&] { return server.requestCount() >= count; }, 0.05)) return true;
    }
    return false;
  }

  // Pumps until the promise is settled and hands back its error or its value as one outcome. It
  // records a test failure when the promise does not settle, so a promise that is meant to stay
  // unanswered, as after the shutdown, is checked with isPending() instead.
  template <class T>
  ZOZOutcome<T> wait(const ZOZPromisePtr<T>& promise) {
    EXPECT_TRUE(installations_test::settle(promise));
    if (auto error = promise->error()) return *error;
    return promise->value();
  }

  // The default argument is evaluated at each call, so two calls without an argument give records
  // with different VIDs. Passing "" gives a record without one.
  static RIRInstallationsItemPtr unregistered(const std::string& VID = RIRInstallationsItem::generateVID()) {
    auto item = std::make_shared<RIRInstallationsItem>("1:1:ios:app", "__RIRAPP_DEFAULT");
    item->setVivodivuInstallationID(VID);
    item->setRegistrationStatus(RIRInstallationStatusUnregistered);
    return item;
  }
  // The local service has not issued this VID or refresh token, so a request for such a record
  // gets a 404 unless a reply was scripted. The heartbeat test uses that to make a deletion fail.
  static RIRInstallationsItemPtr registered(const std::string& VID, const std::string& refreshToken) {
    auto item = unregistered(VID);
    item->setRefreshToken(refreshToken);
    auto token = std::make_shared<RIRInstallationsStoredAuthToken>();
    token->setStatus(RIRInstallationsAuthTokenStatusTokenReceived);
    token->setToken("old-auth-token");
    token->setExpirationDate(ns::Date{1000});
    item->setAuthToken(token);
    item->setRegistrationStatus(RIRInstallationStatusRegistered);
    return item;
  }
  // The names of the request's headers that the client set, in order.
  static std::vector<std::string> ownHeaderNames(const services::RecordedRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
      // These four are left out because they come from the transport, not from the service's own
      // code. The rest keep their order, so tests can compare the list as a whole; an unexpected
      // extra header shows up there too. The comparison is case-sensitive.
      if (name != "Host" && name != "Accept" && name != "Content-Length" && name != "Accept-Encoding") {
        names.push_back(name);
      }
    }
    return names;
  }
  // Members are destroyed in reverse order, so the server, declared first, outlives the service
  // and the heartbeat logger that are declared below it.
  services::InstallationsService server;
  core_test::TestBundle bundle{{{"CFBundleIdentifier", kBundleID}}};
  std::string appID;
  std::shared_ptr<RIRHeartbeatLogger> heartbeat;
  std::unique_ptr<RIRInstallationsAPIService> service;
};

TEST_F(APIServiceTest, CreateRequestAndItsReply) {
  // Makes one heartbeat due. The first registration takes it from the store, which is why the
  // second registration further down is expected to have no heartbeat header.
  heartbeat->log();
  auto item = unregistered();
  item->setIIDDefaultToken("legacy-token");
  // Taken before the request, so the expiry computed from the reply can only lie at or slightly
  // after this time plus the token's lifetime.
  const double before = ns::Date::now().timeIntervalSince1970;
  auto result = wait(service->registerInstallation(item));
  ASSERT_TRUE(result.isValue()) << result.error().description();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/projects/project-1/installations/");
  // Compares the complete list in order, so a header that is added, dropped or moved fails here
  // even when the value checks below would still pass.
  EXPECT_EQ(ownHeaderNames(sent),
            (std::vector<std::string>{"X-Rarure-Api-Key", "X-Ios-Bundle-Identifier", "Content-Type", "X-vivodivu-client",
                                      "x-rarure-vis-ios-iid-migration-auth"}));
  EXPECT_EQ(sent.header("X-Rarure-Api-Key"), kAPIKey);
  EXPECT_EQ(sent.header("X-Ios-Bundle-Identifier"), kBundleID);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("x-rarure-vis-ios-iid-migration-auth"), "legacy-token");
  EXPECT_EQ(heartbeatsIn(*sent.header("X-vivodivu-client")).count("agent/1"), 1u);
  // Registration has no refresh token yet; only the token and delete requests identify themselves
  // with an Authorization header.
  EXPECT_FALSE(sent.header("Authorization"));
  // Compared as parsed JSON instead of text, so spacing in the body does not matter, but an
  // additional or absent field does.
  EXPECT_EQ(jsonOf(sent.body), ns::Value(ns::Dictionary{{"fid", item->vivodivuInstallationID()},
                                                        {"authVersion", "VIS_v2"},
                                                        {"appId", "1:1:ios:app"},
                                                        {"sdkVersion", "i:12.19.0"}}));

  // The service's reply becomes a registered record; the legacy token stays behind.
  const auto& record = result.value();
  EXPECT_EQ(record->registrationStatus(), RIRInstallationStatusRegistered);
  EXPECT_EQ(record->vivodivuInstallationID(), item->vivodivuInstallationID());
  EXPECT_EQ(record->appID(), "1:1:ios:app");
  EXPECT_EQ(record->vivodivuAppName(), "__RIRAPP_DEFAULT");
  EXPECT_FALSE(record->refreshToken().empty());
  EXPECT_TRUE(record->IIDDefaultToken().empty());
  // A fatal check, because the lines below dereference both the token and its expiration date.
  ASSERT_TRUE(record->authToken() && record->authToken()->expirationDate());
  EXPECT_EQ(record->authToken()->status(), RIRInstallationsAuthTokenStatusTokenReceived);
  // 604800 s is seven days, the lifetime the local service gives its tokens. The client turns that
  // duration into an absolute date, and the tolerance of 5 s covers the time the exchange itself
  // takes.
  EXPECT_NEAR(record->authToken()->expirationDate()->timeIntervalSince1970, before + 604800, 5);
  EXPECT_TRUE(record->isValid(nullptr));
  EXPECT_EQ(server.installationCount(), 1u);

  // No heartbeat is due any more.
  ASSERT_TRUE(wait(service->registerInstallation(unregistered())).isValue());
  EXPECT_EQ(ownHeaderNames(server.requests().back()),
            (std::vector<std::string>{"X-Rarure-Api-Key", "X-Ios-Bundle-Identifier", "Content-Type"}));

  // A record without VID sends "fid" as an empty string.
  auto bare = wait(service->registerRequestWithInstallation(unregistered("")));
  // The request is only built here, not sent, so the body is read from the request object instead
  // of from the server's records. The check is fatal because the next line dereferences the
  // optional body.
  ASSERT_TRUE(bare.isValue() && bare.value().HTTPBody());
  EXPECT_EQ(jsonOf(std::string(bare.value().HTTPBody()->begin(), bare.value().HTTPBody()->end()))["fid"],
            ns::Value(""));
}

TEST_F(APIServiceTest, CannedCreateReplies) {
  const std::string sentVID = "dAAAAAAAAAAAAAAAAAAAAA";
  // Differs from the VID that is sent, so the "a new fid" case passes only if the record takes
  // over the VID of the reply. The ending "-_" covers the two characters that URL-safe base64 has
  // in place of "+" and "/".
  const std::string newVID = "eBBBBBBBBBBBBBBBBBBB-_";
  // An empty VID marks a case that must fail. An empty reason then means that the status itself is
  // rejected as an HTTP error, while a filled one means a 2xx reply whose content could not be
  // used. So {"300", 300, ..., "", 0, ""} is checked for an HTTP error of status 300 that carries
  // the body.
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Success: the VID and seconds to expiry expected; failure: the reason.
    std::string VID;
    double expiresIn;
    std::string reason;
  } cases[] = {
      {"3600s", 200, createReply(sentVID, "3600s"), sentVID, 3600, ""},
      {"3600 without unit", 200, createReply(sentVID, "3600"), sentVID, 3600, ""},
      {"a new fid", 200, createReply(newVID), newVID, 604800, ""},
      {"no fid", 200, R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":"10s"}})", sentVID, 10, ""},
      {"299", 299, createReply(sentVID, "1s"), sentVID, 1, ""},
      {"fid not of the generated form", 200, createReply("..%2F..%2Fother"), "", 0,
       "A required response field with name fid is missing"},
      {"fid too short", 200, createReply("dAAAAAAAAAA"), "", 0, "A required response field with name fid is missing"},
      {"no refresh token", 200, R"({"authToken":{"token":"t","expiresIn":"1s"}})", "", 0,
       "A required response field with name refreshToken is missing"},
      {"empty refresh token", 200, R"({"refreshToken":"","authToken":{"token":"t","expiresIn":"1s"}})", "", 0,
       "A required response field with name refreshToken is missing"},
      {"auth token not an object", 200, R"({"refreshToken":"r","authToken":"t"})", "", 0,
       "A required response field with name authToken is missing"},
      {"no token", 200, R"({"refreshToken":"r","authToken":{"expiresIn":"1s"}})", "", 0,
       "A required response field with name authToken.token is missing"},
      {"no expiry", 200, R"({"refreshToken":"r","authToken":{"token":"t"}})", "", 0,
       "A required response field with name authToken.expiresIn is missing"},
      {"expiry not a number", 200, createReply(sentVID, "soon"), "", 0,
       "A required response field with name authToken.expiresIn is missing"},
      {"expiry negative", 200, createReply(sentVID, "-5s"), "", 0,
       "A required response field with name authToken.expiresIn is missing"},
      {"expiry with another unit", 200, createReply(sentVID, "60m"), "", 0,
       "A required response field with name authToken.expiresIn is missing"},
      {"expiry of only a unit", 200, createReply(sentVID, "s"), "", 0,
       "A required response field with name authToken.expiresIn is missing"},
      {"not JSON", 200, "<html>", "", 0, "Failed to serialize JSON data."},
      {"a JSON array", 200, "[]", "", 0, "Failed to serialize JSON data."},
      {"204 without body", 204, "", "", 0, "Failed to serialize JSON data."},
      {"300", 300, createReply(sentVID), "", 0, ""},
      {"400", 400, R"({"error":{}})", "", 0, ""},
  };
  for (const auto& c : cases) {
    // One reply is scripted for each case because each is expected to cause one request. A status
    // of 500 would not fit into this table: it is retried, and the second attempt would go past
    // the scripted reply.
    server.scriptReplies(Operation::Create, {InstallationsService::json(c.status, c.body)});
    const double before = ns::Date::now().timeIntervalSince1970;
    auto result = wait(service->registerInstallation(unregistered(sentVID)));
    if (!c.VID.empty()) {
      ASSERT_TRUE(result.isValue()) << c.name << ": " << result.error().description();
      // When the reply names no fid, the record keeps the VID that was sent; that is why the "no
      // fid" case expects sentVID.
      EXPECT_EQ(result.value()->vivodivuInstallationID(), c.VID) << c.name;
      // A lifetime counts as seconds with or without the unit: "3600s" and "3600" both end at
      // about `before` + 3600, whereas "60m" is rejected and not read as 60 seconds.
      EXPECT_NEAR(result.value()->authToken()->expirationDate()->timeIntervalSince1970, before + c.expiresIn, 5)
          << c.name;
      continue;
    }
    ASSERT_TRUE(result.isError()) << c.name;
    // Unusable content and refused statuses share this domain and code. They can be told apart
    // only by what the error carries: the reply for an HTTP error, the reason text for a parsing
    // error.
    EXPECT_EQ(result.error().domain, kVivodivuInstallationsErrorDomain) << c.name;
    EXPECT_EQ(result.error().code, RIRInstallationsErrorCodeUnknown) << c.name;
    if (c.reason.empty()) {
      EXPECT_TRUE(RIRInstallationsErrorUtil::isAPIError(result.error(), c.status)) << c.name;
      auto HTTPError = RIRInstallationsHTTPError::fromError(result.error());
      ASSERT_TRUE(HTTPError) << c.name;
      // The HTTP error keeps the body byte for byte, so a caller can still examine what the
      // service said.
      EXPECT_EQ(std::string(HTTPError->data().begin(), HTTPError->data().end()), c.body) << c.name;
    } else {
      EXPECT_EQ(reasonOf(result.error()), c.reason) << c.name;
    }
  }
  // The reader's error travels underneath the JSON error.
  server.scriptReplies(Operation::Create, {InstallationsService::json(200, "{")});
  auto unreadable = wait(service->registerInstallation(unregistered(sentVID)));
  ASSERT_TRUE(unreadable.isError());
  ASSERT_TRUE(unreadable.error().underlyingError());
  EXPECT_EQ(unreadable.error().underlyingError()->domain, ns::NSCocoaErrorDomain);
  // One request for each case and one for the unreadable reply: neither unusable content nor a
  // status such as 300 or 400 leads to a second attempt.
  EXPECT_EQ(server.requestCount(), std::size(cases) + 1);
}

TEST_F(APIServiceTest, AServerErrorIsRetriedOnceASecondLater) {
  // Freezes the clock that the retry timer runs on. From here on the delay passes only when the
  // test advances it, however slow the machine is.
  ns::Clock::setNow(1'800'000'000);
  server.scriptReplies(Operation::Create, {InstallationsService::json(500, "{}"), InstallationsService::json(500, "{}")});
  auto promise = service->registerInstallation(unregistered());
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return server.requestCount() == 1; }));
  // The retry waits for the clock: nothing is sent until a second has passed.
  dispatch::runloop::pumpMainUntil([] { return false; }, 0.05);
  // 0.9 s is less than the delay of one second, whether or not the retry's timer was already
  // armed, so a second request at this point would mean that the delay is not respected.
  ns::Clock::advance(0.9);
  dispatch::runloop::pumpMainUntil([] { return false; }, 0.05);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_TRUE(promise->isPending());
  // If the timer was armed before the first move, 0.9 + 0.1 reaches its second at once. If it was
  // armed only after that move, it is due at 1.9, and about ten further steps of 0.1 get there.
  ASSERT_TRUE(advanceUntilRequests(2, 0.1));
  auto result = wait(promise);
  ASSERT_TRUE(result.isError());
  // The second 500 is passed on as an ordinary HTTP error, and the count of two below shows that
  // the retry is not itself retried.
  EXPECT_TRUE(RIRInstallationsErrorUtil::isAPIError(result.error(), 500));
  EXPECT_EQ(server.requestCount(), 2u);

  // A 500 followed by a good reply succeeds; a 503 is not retried.
  server.scriptReplies(Operation::Create,
                       {InstallationsService::json(500, "{}"), InstallationsService::json(200, createReply(""))});
  auto recovered = service->registerInstallation(unregistered());
  // The count goes on from the first part: request 3 is the new registration's first attempt,
  // request 4 its retry.
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return server.requestCount() == 3; }));
  ASSERT_TRUE(advanceUntilRequests(4, 0.1));
  EXPECT_TRUE(wait(recovered).isValue());
  EXPECT_EQ(server.requestCount(), 4u);

  server.scriptReplies(Operation::Create, {InstallationsService::json(503, "{}")});
  auto unavailable = wait(service->registerInstallation(unregistered()));
  ASSERT_TRUE(unavailable.isError());
  EXPECT_TRUE(RIRInstallationsErrorUtil::isAPIError(unavailable.error(), 503));
  // Two seconds exceed the retry delay, so a retry wrongly armed after the 503 would be sent now
  // and raise the count above 5, which is 2 + 2 + 1 requests.
  ns::Clock::advance(2.0);
  dispatch::runloop::pumpMainUntil([] { return false; }, 0.05);
  EXPECT_EQ(server.requestCount(), 5u);
}

TEST_F(APIServiceTest, TokenAndDeleteRequests) {
  // Against the service's own answers: register, refresh, delete.
  auto record = wait(service->registerInstallation(unregistered())).value();
  ASSERT_TRUE(record);
  auto refreshed = wait(service->refreshAuthTokenForInstallation(record));
  ASSERT_TRUE(refreshed.isValue()) << refreshed.error().description();
  // Compares pointers: the refresh answers with a copy, so the caller's original record still
  // holds its old token, as the next line confirms.
  EXPECT_NE(refreshed.value(), record);
  EXPECT_NE(refreshed.value()->authToken()->token(), record->authToken()->token());
  EXPECT_EQ(refreshed.value()->refreshToken(), record->refreshToken());
  EXPECT_EQ(refreshed.value()->registrationStatus(), RIRInstallationStatusRegistered);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target,
            "/v1/projects/project-1/installations/" + record->vivodivuInstallationID() + "/authTokens:generate");
  EXPECT_EQ(ownHeaderNames(requests[1]),
            (std::vector<std::string>{"X-Rarure-Api-Key", "X-Ios-Bundle-Identifier", "Content-Type", "Authorization"}));
  EXPECT_EQ(requests[1].header("Authorization"), "VIS_v2 " + record->refreshToken());
  // The token request nests the SDK version under "installation", unlike the registration body,
  // which has it at the top level.
  EXPECT_EQ(jsonOf(requests[1].body),
            ns::Value(ns::Dictionary{{"installation", ns::Dictionary{{"sdkVersion", "i:12.19.0"}}}}));

  auto deleted = wait(service->deleteInstallation(refreshed.value()));
  ASSERT_TRUE(deleted.isValue()) << deleted.error().description();
  // Deletion, in contrast, answers with the very object it was given, because the reply has
  // nothing that would change the record.
  EXPECT_EQ(deleted.value(), refreshed.value());
  // `requests` is a copy taken before the deletion, so it has to be fetched again to include the
  // third request.
  requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].target, "/v1/projects/project-1/installations/" + record->vivodivuInstallationID() + "/");
  // The deletion carries an empty JSON object, not an empty body, which matches the JSON content
  // type checked below.
  EXPECT_EQ(requests[2].body, "{}");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].header("Authorization"), "VIS_v2 " + record->refreshToken());
  EXPECT_EQ(server.installationCount(), 0u);

  // The service no longer knows it: 404 for both.
  for (auto promise : {service->refreshAuthTokenForInstallation(record), service->deleteInstallation(record)}) {
    // Both calls were made when the list was built, before the first wait. The order in which the
    // server answers them does not matter, since both must end in a 404.
    auto result = wait(promise);
    ASSERT_TRUE(result.isError());
    EXPECT_TRUE(RIRInstallationsErrorUtil::isAPIError(result.error(), 404));
  }

  // Token replies are parsed like the create reply's auth token.
  server.scriptReplies(Operation::GenerateAuthToken, {InstallationsService::json(200, R"({"token":"t2","expiresIn":"x"})"),
                                                      Reply::text(204, "")});
  // The reasons stand in the order of the scripted replies, which are used up one by one: first
  // the expiry "x", which is no number, then a 204 with an empty body, which is no JSON.
  for (const char* reason : {"A required response field with name authToken.expiresIn is missing",
                             "Failed to serialize JSON data."}) {
    auto result = wait(service->refreshAuthTokenForInstallation(record));
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(reasonOf(result.error()), reason);
  }

  // Delete ignores the body: 204 and 299 pass, 300 fails.
  server.scriptReplies(Operation::Delete, {Reply::text(204, ""), Reply::text(299, "x"), Reply::text(300, "x")});
  // The three calls consume the three scripted replies in order. The text "x" of the second one is
  // not JSON, and the deletion still succeeds because only the status counts.
  EXPECT_TRUE(wait(service->deleteInstallation(record)).isValue());
  EXPECT_TRUE(wait(service->deleteInstallation(record)).isValue());
  auto redirected = wait(service->deleteInstallation(record));
  ASSERT_TRUE(redirected.isError());
  EXPECT_TRUE(RIRInstallationsErrorUtil::isAPIError(redirected.error(), 300));
}

TEST_F(APIServiceTest, PathSegmentsAreEscaped) {
  // Left as they are, "/" would start a new path segment, "?" a query and "#" a fragment, so the
  // request would name another resource.
  auto record = registered("a/b?c#d", "r");
  server.scriptReplies(Operation::Delete, {Reply::text(200, "{}")});
  wait(service->deleteInstallation(record));
  ASSERT_EQ(server.requestCount(), 1u);
  // Each of the three characters becomes its percent code: "/" is %2F, "?" is %3F and "#" is %23.
  // The slash at the end belongs to the path and stays as it is.
  EXPECT_EQ(server.requests()[0].target, "/v1/projects/project-1/installations/a%2Fb%3Fc%23d/");
}

TEST_F(APIServiceTest, RejectedBeforeSending) {
  // An invalid record.
  auto invalid = unregistered();
  invalid->setRegistrationStatus(RIRInstallationStatusUnknown);
  auto result = wait(service->registerInstallation(invalid));
  ASSERT_TRUE(result.isError());
  // The reason names the one invalid field, so the record's other fields passed the validation.
  EXPECT_EQ(reasonOf(result.error()), "RIRInstallationsItem validation errors: invalid `registrationStatus`");

  // A body that cannot be written as JSON rejects with the writer's error,
  // sends nothing, and leaves the heartbeats for the next request.
  heartbeat->log();
  // Raw data has no JSON form, which makes the writer fail. requestWithURL is called directly
  // because the bodies built for the three service calls do not contain such a value.
  auto unwritable = wait(service->requestWithURL(server.origin() + "/v1/projects/p/installations/", "POST",
                                                 {{"fid", ns::Data{1, 2}}}, std::nullopt, {}));
  ASSERT_TRUE(unwritable.isError());
  EXPECT_EQ(reasonOf(unwritable.error()), "Failed to serialize JSON data.");
  ASSERT_TRUE(unwritable.error().underlyingError());
  EXPECT_EQ(unwritable.error().underlyingError()->domain, ns::NSCocoaErrorDomain);
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(wait(service->registerInstallation(unregistered())).isValue());
  // The heartbeat was logged once, before the failed build. Its presence on this later request
  // shows that the body is serialized before heartbeats are taken from the store; in the other
  // order it would be lost, as nothing was sent that could fail and put it back.
  EXPECT_TRUE(server.requests().back().header("X-vivodivu-client"));
}

TEST_F(APIServiceTest, AClosedPortGivesTheSessionError) {
  // Read before the server stops. Afterwards nothing listens on that port, so a connection to it
  // is refused.
  const std::string origin = server.origin();
  server.stop();
  RIRInstallationsAPIService closed(kAPIKey, kProject, heartbeat);
  EXPECT_EQ(closed.serviceOrigin(), origin);
  auto result = wait(closed.registerInstallation(unregistered()));
  ASSERT_TRUE(result.isError());
  // A transport error reaches the caller of the service in the session's own domain. It is wrapped
  // in the installations domain only by publicDomainErrorWithError, which keeps the original
  // underneath.
  EXPECT_EQ(result.error().domain, ns::NSURLErrorDomain);
  EXPECT_EQ(result.error().code, ns::NSURLErrorCannotConnectToHost);
  const ns::Error published = RIRInstallationsErrorUtil::publicDomainErrorWithError(result.error());
  EXPECT_EQ(published.domain, kVivodivuInstallationsErrorDomain);
  EXPECT_EQ(published.code, RIRInstallationsErrorCodeUnknown);
  EXPECT_EQ(published.underlyingError(), result.error());
}

// Replies no installations service would send end the request as a
// failure: a body far larger than any reply, and a redirect to another
// origin, which would carry the API key and the legacy token there (only
// the authorization field stays behind on the platform's own way). A
// redirect that stays on the service's origin is followed.
TEST_F(APIServiceTest, OversizedRepliesAndRedirectsElsewhereFail) {
  // Same host but another port, which is enough to make it another origin.
  services::LocalServer elsewhere;
  // The target would answer with a usable registration, so a redirect that was wrongly followed
  // would show up as a success and not as some unrelated failure.
  elsewhere.setReply("/taken", InstallationsService::json(200, createReply("")));
  // Splices the padding into a valid reply: substr(1) drops the reply's opening brace, which the
  // padding's text supplies. The result is a good record of over 1048576 bytes, sixteen times the
  // limit of 65536, so its size is the only reason to refuse it.
  const std::string padded = R"({"padding":")" + std::string(1024 * 1024, 'p') + R"(",)" + createReply("").substr(1);
  auto migrating = unregistered();
  // Gives the registration a legacy token, so that a request arriving at the other origin would
  // reveal whether that token went along with the API key.
  migrating->setIIDDefaultToken("legacy-token");
  struct Case {
    const char* name;
    Reply reply;
    std::int64_t expectedStatus;  // of the HTTP error; 0: a transport error; 200: registered
    std::int64_t expectedURLErrorCode;
  };
  const Case cases[] = {
      {"a body of a megabyte", InstallationsService::json(200, padded), 0, ns::NSURLErrorDataLengthExceedsMaximum},
      {"307 to another origin", Reply::redirect(307, elsewhere.url("/taken")), 307, 0},
      {"302 to another origin", Reply::redirect(302, elsewhere.url("/taken")), 302, 0},
      {"308 to another origin", Reply::redirect(308, elsewhere.url("/taken")), 308, 0},
      {"307 to the same origin", Reply::redirect(307, server.origin() + "/v1/projects/" + kProject + "/installations/"),
       200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the redirect within the origin only the 307 is scripted. The repeated request then finds
    // no scripted reply and is answered by the service itself; a 307 keeps the method and the
    // body, so it registers as usual.
    server.scriptReplies(Operation::Create, {c.reply});
    auto result = wait(service->registerInstallation(migrating));
    if (c.expectedStatus == 200) {
      EXPECT_TRUE(result.isValue()) << (result.isError() ? result.error().description() : "");
    } else if (!result.isError()) {
      ADD_FAILURE() << "the reply was taken";
    } else if (c.expectedStatus != 0) {
      EXPECT_TRUE(RIRInstallationsErrorUtil::isAPIError(result.error(), c.expectedStatus))
          << result.error().description();
    } else {
      EXPECT_EQ(result.error().domain, ns::NSURLErrorDomain);
      EXPECT_EQ(result.error().code, c.expectedURLErrorCode);
    }
    // Looked at whatever the result was: a request that reached the other origin is a failure even
    // if the caller got the expected error.
    for (const auto& request : elsewhere.requests()) {
      ADD_FAILURE() << "sent to another origin with "
                    << request.header(kRIRInstallationsAPIKeyHeader).value_or("no API key") << " and "
                    << request.header(kRIRInstallationsIIDMigrationAuthHeader).value_or("no legacy token");
    }
    // Otherwise a request recorded in one case would be reported again in each case after it.
    elsewhere.clearRequests();
  }
}

// A server of one connection that answers with a head announcing a long
// body and then sends the body a byte at a time, each when the test says:
// progress that never ends.
class TricklingServer {
 public:
  TricklingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the system pick a free one. getsockname
    // below writes the chosen port back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The calls are chained with || and so run in order, stopping at the first failure: bind,
    // listen, and then getsockname, which can report the port only once the socket is bound.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the listener and the port are set. The thread uses the mutex and the
    // connection field, which are declared before it and therefore already initialised.
    thread_ = std::thread([this] { accept(); });
  }
  ~TricklingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      // The accepting thread may be storing the connection at this moment, so it is read under the
      // lock. The lock is released before the join, because the thread needs it to finish.
      std::lock_guard lock(mutex_);
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    // The shutdowns above wake the thread from a blocking accept; the descriptors are closed only
    // after it has ended, so it cannot use a number that was already freed. After the join the
    // connection can be read without the lock.
    thread_.join();
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool answering() {
    std::lock_guard lock(mutex_);
    // The connection is stored only after the head was sent, so true means that the client can
    // already have the status line and the body's first byte.
    return connection_ >= 0;
  }
  // One more byte of the body; false once the client has gone.
  bool trickle() {
    std::lock_guard lock(mutex_);
    // MSG_NOSIGNAL makes a send to a departed client return an error instead of raising SIGPIPE,
    // which would end the test program. The space is JSON whitespace, so the body so far stays the
    // valid beginning of an object.
    return connection_ >= 0 && ::send(connection_, " ", 1, MSG_NOSIGNAL) == 1;
  }

 private:
  void accept() {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Reached when the destructor shuts the listener down before any client has connected.
    if (connection < 0) return;
    std::string head;
    char buffer[4096];
    // The head may arrive in several pieces, so the blank line that ends it is searched for in
    // everything received so far. The request's body is not waited for.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    // Announces a million bytes and sends the first. At one byte for each call of trickle() the
    // reply cannot finish within the test's limits.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{";
    ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    // Publishing the connection is the last step: from here on the test's thread may send on it,
    // and it must not do so before the head has gone out.
    std::lock_guard lock(mutex_);
    connection_ = connection;
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  // Stays -1 until the head has been answered; guarded by mutex_ while the thread runs.
  int connection_ = -1;
  std::thread thread_;
};

class APIServiceTricklingTest : public APIServiceTest {
 protected:
  std::optional<std::string> serviceOrigin() const override { return trickling.origin(); }
  // Constructed together with the fixture and so before SetUp, in which the overridden origin is
  // needed.
  TricklingServer trickling;
};

// Each byte is progress, so the time-out between two of them never comes;
// the request still ends, on the settable clock, long before the service
// could finish.
TEST_F(APIServiceTricklingTest, ABodyThatNeverEndsStillEndsTheRequest) {
  ns::Clock::setNow(1'800'000'000);
  auto promise = service->registerInstallation(unregistered());
  // Advancing the clock makes sense only once the reply is under way; before that, the test would
  // not be about a body that keeps making progress.
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return trickling.answering(); }, 10));
  double waited = 0;
  // Each round sends one byte and then moves the clock by 10 s, so the limit of 60 s for the whole
  // request is reached after about six rounds. A failed send means that the client has hung up;
  // the promise may then still be pending for a moment, which settle() below waits out.
  while (promise->isPending() && waited < 3600 && trickling.trickle()) {
    ns::Clock::advance(10);
    waited += 10;
    dispatch::runloop::pumpMainUntil([&] { return !promise->isPending(); }, 0.02);
  }
  ASSERT_TRUE(installations_test::settle(promise)) << "still running after " << waited << " s";
  ASSERT_TRUE(promise->isRejected());
  EXPECT_EQ(promise->error()->domain, ns::NSURLErrorDomain);
  // The announced length is far above the 64 KiB limit, yet the time-out is the expected error.
  // The size limit must therefore go by the bytes that arrive, not by Content-Length.
  EXPECT_EQ(promise->error()->code, ns::NSURLErrorTimedOut);
  // Ten times the actual limit, which leaves room for a time-out that is handled some rounds late
  // while still ruling out that the loop ran to its own bound of 3600.
  EXPECT_LE(waited, 600);
}

// The service's own origin is HTTPS: its session answers the server's
// trust as the platform does, accepting a chain to a trusted authority and
// failing the request, as a transport error, on any other.
class APIServiceTLSTest : public APIServiceTest {
 protected:
  void SetUp() override {
    // Has to precede the base set-up, which makes the service and with it the session that takes
    // over the default trust.
    ns::URLSessionConfiguration::setDefaultTrustedCertificatesFile(ca.certificatePath());
    APIServiceTest::SetUp();
  }
  void TearDown() override {
    APIServiceTest::TearDown();
    // The default is shared by the whole process; left in place, it would make sessions of later
    // tests trust this authority.
    ns::URLSessionConfiguration::setDefaultTrustedCertificatesFile(std::nullopt);
  }
  std::optional<std::string> serviceOrigin() const override { return tls.origin(); }

  // The order of these members matters: the authority keeps its files in the directory, and the
  // server's identity is issued by the authority.
  testsupport::TempDir dir;
  services::TestCertificateAuthority ca{dir.path()};
  // The certificate names the address that the client connects to, so in the second half of the
  // test the only thing wrong is the unknown authority.
  services::LocalServer tls{ca.issueServerIdentity({"127.0.0.1"})};
};

TEST_F(APIServiceTLSTest, TheServerIsTrustedOnlyThroughATrustedAuthority) {
  tls.setReply("/v1/projects/" + kProject + "/installations/", InstallationsService::json(200, createReply("")));
  auto registered = wait(service->registerInstallation(unregistered()));
  EXPECT_TRUE(registered.isValue()) << (registered.isError() ? registered.error().description() : "");
  EXPECT_EQ(tls.requestCount(), 1u);

  // Changing the default is not enough, since the existing service already has its session.
  // makeService() gives it a new one, which no longer knows the test's authority.
  ns::URLSessionConfiguration::setDefaultTrustedCertificatesFile(std::nullopt);
  makeService();
  auto untrusted = wait(service->registerInstallation(unregistered()));
  ASSERT_TRUE(untrusted.isError());
  EXPECT_EQ(untrusted.error().domain, ns::NSURLErrorDomain);
  // Still one: the connection failed during the TLS handshake, before a request with the API key
  // could be sent.
  EXPECT_EQ(tls.requestCount(), 1u);
}

TEST_F(APIServiceTest, HeartbeatsOfAFailedRequestGoWithTheNextOne) {
  using Days = std::map<std::string, std::vector<std::string>>;
  // Tells a request without the header (nullopt) from one whose header holds no readable days (an
  // empty map).
  auto lastHeartbeats = [&]() -> std::optional<Days> {
    auto header = server.requests().back().header("X-vivodivu-client");
    if (!header) return std::nullopt;
    return heartbeatsIn(*header);
  };
  // What the app's heartbeat file holds.
  auto stored = [&] {
    Days out;
    // Reads through a storage object of its own and not through the logger, so it sees what has
    // really been written. An empty file means that nothing is stored.
    auto bytes = FileStorage::makeStorage(appID)->read();
    if (bytes.empty()) return out;
    for (const auto& entry : HeartbeatsBundle::fromJSONData(bytes).makeHeartbeatsPayload().userAgentPayloads) {
      for (const auto& date : entry.dates) {
        out[entry.agent].push_back(HeartbeatsPayload::dateFormatter().stringFromDate(date));
      }
    }
    return out;
  };
  ns::Clock::setNow(1'800'000'000);  // 2027-01-15
  heartbeat->log();
  server.scriptReplies(Operation::Create, {InstallationsService::json(503, "{}")});
  // The heartbeat leaves the store when this request is built and returns because of the 503, so
  // it is seen both on the request and in the file.
  EXPECT_TRUE(wait(service->registerInstallation(unregistered())).isError());
  EXPECT_EQ(lastHeartbeats(), (Days{{"agent/1", {"2027-01-15"}}}));
  // Back in the file before the failure was passed on.
  EXPECT_EQ(stored(), (Days{{"agent/1", {"2027-01-15"}}}));

  // After a restart they join the next day's heartbeat on the next request.
  makeService();
  // 86400 s is one day, so the new heartbeat falls on 2027-01-16 and does not merge with the
  // stored one of the 15th.
  ns::Clock::advance(86400);
  heartbeat->log();
  EXPECT_TRUE(wait(service->registerInstallation(unregistered())).isValue());
  EXPECT_EQ(lastHeartbeats(), (Days{{"agent/1", {"2027-01-15", "2027-01-16"}}}));
  // Taken by a 2xx reply: nothing is put back, also for a reply that cannot be read.
  EXPECT_EQ(stored(), Days{});
  ns::Clock::advance(86400);
  heartbeat->log();
  server.scriptReplies(Operation::Create, {InstallationsService::json(200, "{}")});
  // The call fails because the reply lacks its fields, but the status was 200: the service has the
  // heartbeats, and putting them back would report the day twice.
  EXPECT_TRUE(wait(service->registerInstallation(unregistered())).isError());
  EXPECT_EQ(lastHeartbeats(), (Days{{"agent/1", {"2027-01-17"}}}));
  makeService();
  // No heartbeat was logged after the restart, so a header on this request could come only from
  // days wrongly put back.
  EXPECT_TRUE(wait(service->registerInstallation(unregistered())).isValue());
  EXPECT_EQ(lastHeartbeats(), std::nullopt);

  // A transport failure (the reply breaks off) puts them back too.
  ns::Clock::advance(86400);
  heartbeat->log();
  Reply broken = InstallationsService::json(200, createReply(""));
  // The head with its status 200 arrives and the connection breaks after five bytes of the body.
  // That counts as a transport failure although the status was good.
  broken.resetAfterBodyBytes = 5;
  server.scriptReplies(Operation::Create, {broken});
  auto failed = wait(service->registerInstallation(unregistered()));
  ASSERT_TRUE(failed.isError());
  EXPECT_EQ(failed.error().domain, ns::NSURLErrorDomain);
  // The deletion carries the day that the broken registration put back, and its 404 puts it back
  // once more. The next registration takes it for good, so any kind of request can deliver a day
  // left by another kind.
  EXPECT_TRUE(wait(service->deleteInstallation(registered("dAAAAAAAAAAAAAAAAAAAAA", "r"))).isError());  // 404
  EXPECT_EQ(lastHeartbeats(), (Days{{"agent/1", {"2027-01-18"}}}));
  EXPECT_TRUE(wait(service->registerInstallation(unregistered())).isValue());
  EXPECT_EQ(lastHeartbeats(), (Days{{"agent/1", {"2027-01-18"}}}));

  // Through a long outage no more are kept than the store keeps: the newest 30 days.
  server.scriptReplies(Operation::Create, std::vector<Reply>(32, InstallationsService::json(503, "{}")));
  // The 18th was delivered above, so the 32 rounds log 2027-01-19 to 2027-02-19. Keeping the
  // newest 30 drops the 19th and 20th of January, which makes the 21st the first day that is sent.
  for (int day = 0; day < 32; ++day) {
    ns::Clock::advance(86400);
    heartbeat->log();
    EXPECT_TRUE(wait(service->registerInstallation(unregistered())).isError());
  }
  makeService();
  EXPECT_TRUE(wait(service->registerInstallation(unregistered())).isValue());
  const auto kept = lastHeartbeats();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->at("agent/1").size(), 30u);
  EXPECT_EQ(kept->at("agent/1").front(), "2027-01-21");
  EXPECT_EQ(kept->at("agent/1").back(), "2027-02-19");
}

TEST_F(APIServiceTest, DebugLinesShowNoSecrets) {
  auto item = unregistered();
  item->setIIDDefaultToken("legacy-token-secret");
  auto record = wait(service->registerInstallation(item)).value();
  ASSERT_TRUE(record);
  auto refreshed = wait(service->refreshAuthTokenForInstallation(record)).value();
  ASSERT_TRUE(refreshed);
  // The deletion meets both kinds of body: the 500 brings JSON with a token to redact, and the
  // retry gets plain text, of which only the size may be shown.
  server.scriptReplies(Operation::Delete, {InstallationsService::json(500, R"({"token":"echoed-secret"})"),
                                           Reply::text(503, "plain text with refresh-secret")});
  ns::Clock::setNow(1'800'000'000);
  auto deleted = service->deleteInstallation(refreshed);
  // Requests 1 and 2 were the registration and the refresh, 3 is the first attempt to delete, and
  // 4 its retry.
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return server.requestCount() == 3; }));
  ASSERT_TRUE(advanceUntilRequests(4, 0.1));
  EXPECT_TRUE(wait(deleted).isError());

  const auto lines = core_test::loggedMessages();
  // The tokens issued by the service are not known beforehand, so they are taken from the records
  // it returned.
  const std::vector<std::string> secrets = {kAPIKey,
                                            "legacy-token-secret",
                                            record->refreshToken(),
                                            record->authToken()->token(),
                                            refreshed->authToken()->token(),
                                            "echoed-secret",
                                            "refresh-secret"};
  std::size_t requestLines = 0;
  for (const auto& line : lines) {
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    if (line.find("I-VIS001001") != std::string::npos) {
      ++requestLines;
      // Each request carries the API key, so its line must contain at least one replacement.
      // Without this check, a line that left out the headers altogether would pass as well.
      EXPECT_NE(line.find("<redacted>"), std::string::npos) << line;
    }
  }
  // One line for each request sent, the retry included.
  EXPECT_EQ(requestLines, 4u);
  // These lines have to exist, or the search for secrets above would succeed merely because
  // nothing was logged.
  for (const char* code : {"I-VIS001003", "I-VIS001004", "I-VIS001005", "I-VIS001007", "I-VIS001009"}) {
    EXPECT_GE(core_test::countLogged(code), 1u) << code;
  }
}

TEST_F(APIServiceTest, UnreadableOrOddlyShapedRepliesShowNoSecrets) {
  // A reply cut off inside a token: the reader stops in the middle of it.
  // Secrets held in a list or an object rather than a string.
  const std::vector<std::string> secrets = {"cut-refresh-secret", "cut-token-secret", "list-secret", "object-secret"};
  server.scriptReplies(Operation::Create, {InstallationsService::json(200, R"({"refreshToken":"2_cut-refresh-secret)"),
                                           InstallationsService::json(200, R"({"refreshToken":["list-secret"],)"
                                                                           R"("authToken":{"token":{"v":"object-secret"}}})")});
  server.scriptReplies(Operation::GenerateAuthToken,
                       {InstallationsService::json(200, R"({"expiresIn":"1s","token":"3_cut-token-secret)")});
  std::vector<ns::Error> errors;
  // error() is read without a check because neither scripted reply can become a record: the first
  // is cut off, the second has the wrong types.
  for (int i = 0; i < 2; ++i) errors.push_back(wait(service->registerInstallation(unregistered())).error());
  errors.push_back(wait(service->refreshAuthTokenForInstallation(registered("dAAAAAAAAAAAAAAAAAAAAA", "r"))).error());

  // The reader's error is still underneath, saying where reading stopped.
  for (int i : {0, 2}) {
    ASSERT_TRUE(errors[i].underlyingError()) << i;
    EXPECT_NE(errors[i].underlyingError()->localizedDescription().find("column"), std::string::npos)
        << errors[i].underlyingError()->localizedDescription();
  }
  for (const auto& error : errors) {
    // The description matters as much as the log, because the error is handed on to the caller,
    // who may print it.
    for (const auto& secret : secrets) EXPECT_EQ(error.description().find(secret), std::string::npos) << error.description();
  }
  const auto lines = core_test::loggedMessages();
  // Two failed registrations and one failed refresh; the counts make sure that there are lines
  // about them to search.
  EXPECT_GE(core_test::countLogged("I-VIS001006"), 2u);
  EXPECT_GE(core_test::countLogged("I-VIS001008"), 1u);
  for (const auto& line : lines) {
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// A reply's debug line is written by the transfer's completion, on a worker
// thread that the exit does not wait for: what the line's redaction reads
// must outlive the exit's destruction of statics.
TEST(APIServiceExitDeathTest, ARedactedBodyIsLoggedWhileTheProcessExits) {
  // The statement runs in a child process, so its exit does not end the test program. A crash
  // while statics are being destroyed ends the child by a signal and not with status 0.
  EXPECT_EXIT(
      {
        const ns::Data body = [] {
          const std::string text = R"({"refreshToken":"exit-secret","authToken":{"token":"t","expiresIn":"1s"}})";
          return ns::Data(text.begin(), text.end());
        }();
        std::atomic<bool> logging{false};
        std::thread([&body, &logging] {
          // Loops without end so that a redaction is likely to be running whenever the exit
          // reaches the statics; the main thread waits for the first pass before it exits.
          // std::exit does not unwind the stack, so `body` and `logging`, captured by reference,
          // remain valid for the detached thread.
          for (;;) {
            // Aborting gives the child another exit result than 0, which is how a secret that was
            // shown reaches the parent's check.
            if (RIRInstallationsAPIService::bodyForLog(body).find("exit-secret") != std::string::npos) std::abort();
            logging = true;
          }
        }).detach();
        while (!logging) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Hears when every task of a session it was given has completed, after
// their completion handlers ran.
class APIServiceInvalidatedDelegate : public ns::URLSessionDelegate {
 public:
  void URLSessionDidBecomeInvalidWithError(const std::shared_ptr<ns::URLSession>&,
                                           const std::optional<ns::Error>&) override {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a waiter cannot check the flag, miss the notification and then sleep
    // until its limit.
    invalid_ = true;
    changed_.notify_all();
  }
  bool waitInvalid(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is tested first, so the call returns at once if the session became invalid
    // before anyone waited. False means that the limit passed.
    return changed_.wait_for(lock, limit, [this] { return invalid_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool invalid_ = false;
};

// The process's ordered end cancels a request in flight, and its completion,
// which runs on the session's own queue while the exit destroys statics, does
// nothing: no log line, no answer. A request made afterwards is not sent.
TEST_F(APIServiceTest, TheShutdownCancelsARequestInFlightAndItsCompletionDoesNothing) {
  auto delegate = std::make_shared<APIServiceInvalidatedDelegate>();
  auto session =
      ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration(), delegate);
  // Replaces the fixture's service because only a session handed in can have this delegate,
  // through which the end of the task becomes visible while its promise stays unanswered.
  service = std::make_unique<RIRInstallationsAPIService>(session, kAPIKey, kProject, heartbeat);
  auto gate = std::make_shared<services::Gate>();
  auto held = InstallationsService::json(200, createReply(""));
  // The server records the request but holds the reply until the gate opens, so the request is
  // certain to be in flight when the shutdown begins.
  held.gate = gate;
  server.scriptReplies(Operation::Create, {held});
  auto inFlight = service->registerInstallation(unregistered());
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return server.requestCount() == 1; }));
  // Taken before the shutdown and compared afterwards, so lines already logged for other reasons
  // do not count.
  const std::size_t failuresBefore = core_test::countLogged(kRIRInstallationsMessageCodeAPIRequestNetworkError);
  const std::size_t repliesBefore = core_test::countLogged(kRIRInstallationsMessageCodeAPIRequestResponse);

  dispatch::shutdown::run();
  // With the gate still closed, the task completes only if it was cancelled.
  session->finishTasksAndInvalidate();
  // finishTasksAndInvalidate lets running tasks end by themselves and does not cancel them, so the
  // notice within 10 s must come from the shutdown's cancellation.
  const bool completed = delegate->waitInvalid(std::chrono::seconds(10));
  gate->open();
  EXPECT_TRUE(completed) << "the request in flight was not cancelled";
  // If the request was not cancelled, the opened gate lets it end normally. Waiting for that keeps
  // its completion from running into the rest of the test.
  if (!completed) EXPECT_TRUE(delegate->waitInvalid(std::chrono::seconds(30)));
  // Gives an answer that was wrongly queued for the main thread the chance to arrive before the
  // promise is checked.
  dispatch::runloop::pumpMainUntil([] { return false; }, 0.05);
  EXPECT_TRUE(inFlight->isPending());
  EXPECT_EQ(core_test::countLogged(kRIRInstallationsMessageCodeAPIRequestNetworkError), failuresBefore);
  EXPECT_EQ(core_test::countLogged(kRIRInstallationsMessageCodeAPIRequestResponse), repliesBefore);

  // A request once the end has begun does not leave.
  auto fresh = std::make_unique<RIRInstallationsAPIService>(kAPIKey, kProject, heartbeat);
  // Building a request still works once the end has begun; only sending is held back. `fresh` has
  // a session of its own, because the first one has been invalidated and could not show that the
  // shutdown is what stops the request.
  auto request = wait(fresh->registerRequestWithInstallation(unregistered()));
  ASSERT_TRUE(request.isValue());
  auto late = fresh->sendURLRequest(request.value());
  dispatch::runloop::pumpMainUntil([] { return false; }, 0.05);
  EXPECT_TRUE(late->isPending());
  EXPECT_EQ(server.requestCount(), 1u);
  // The shutdown's state belongs to the process, so without the reset later tests in the same run
  // would send nothing.
  dispatch::shutdown::resetForTesting();
}

// The fixture's variable stays in the environment for the whole test, so the
// cases only replace its value; a process without the variable at all is
// another launch.
TEST_F(APIServiceTest, OriginFromTheEnvironment) {
  // The first case shows that a slash at the end is removed, so that paths can be appended
  // directly. The second shows that an empty value counts as not set.
  const std::pair<const char*, std::string_view> cases[] = {
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"", kRIRInstallationsDefaultServiceOrigin},
  };
  for (const auto& [value, origin] : cases) {
    setenv(kRIRInstallationsServiceOriginVariable, value, 1);
    EXPECT_EQ(RIRInstallationsAPIService::originFromEnvironment(), origin) << "'" << value << "'";
  }
  EXPECT_TRUE(kRIRInstallationsDefaultServiceOrigin.starts_with("https://"));

  testsupport::SpawnOptions options;
  // An absent value removes the variable from the child's environment, which the child asserts.
  // The second entry is the marker that makes it run instead of skip.
  options.environment = {{kRIRInstallationsServiceOriginVariable, std::nullopt},
                         {installations_test::kChildWithoutOriginVariable, "1"}};
  // A skipped test ends with status 0 too, so the result means something only when the marker
  // reaches the child under the name it looks for.
  EXPECT_EQ(testsupport::runTestProgram("APIServiceChildProcess.TheBuiltInOriginWithoutTheVariable", {}, options), 0);
}

TEST(APIServiceChildProcess, TheBuiltInOriginWithoutTheVariable) {
  if (!std::getenv(installations_test::kChildWithoutOriginVariable)) GTEST_SKIP() << "runs only as the child of another test";
  // Checks the precondition first: with the variable still present, the comparison below would be
  // about its value and not about the built-in origin.
  ASSERT_EQ(std::getenv(kRIRInstallationsServiceOriginVariable), nullptr);
  EXPECT_EQ(RIRInstallationsAPIService::originFromEnvironment(), kRIRInstallationsDefaultServiceOrigin);
}

}  // namespace
