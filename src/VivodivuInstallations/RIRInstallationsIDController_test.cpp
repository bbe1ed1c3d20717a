// The ID controller against the local installations service, a real keychain
// file and real user defaults in a test home; time moves on the settable clock.

#include "VivodivuInstallations/RIRInstallationsIDController.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VivodivuCore/RIRHeartbeatLogger.h"
#include "VivodivuCore/RIRLogger.h"
#include "VivodivuInstallations/InstallationsTestSupport.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "VivodivuInstallations/RIRInstallationsHTTPError.h"
#include "foundation/JSON.h"
#include "foundation/NotificationCenter.h"
#include "oslog/OSLog.h"
#include "security/SecItem.h"
#include "services/InstallationsService.h"

namespace {

using installations_test::createReply;
using installations_test::jsonOf;
using installations_test::reasonOf;
using services::InstallationsService;
using services::Reply;
using Operation = InstallationsService::Operation;

const std::string kIDControllerAPIKey = "ATarvolenInstallationsTestKey0000000000";
const std::string kIDControllerProject = "tarvolen-project";
const std::string kAppID = "1:123456789:ios:abcdef";
const std::string kDefaultApp = "__RIRAPP_DEFAULT";

// Legacy stores that answer what a test sets (the real ones read files and keychain items).
class ScriptedIIDStore : public RIRInstallationsIIDStore {
 public:
  std::optional<std::string> IID;
  std::optional<ns::Error> deleteError;
  int deletions = 0;
  ZOZPromisePtr<std::string> existingIID() override {
    if (!IID) return RIRInstallationsErrorUtil::rejectedPromiseWithError<std::string>(ns::Error("legacy", 1));
    return ZOZPromise<std::string>::resolvedWith(*IID);
  }
  ZOZPromisePtr<ns::Value> deleteExistingIID() override {
    ++deletions;
    if (deleteError) return RIRInstallationsErrorUtil::rejectedPromiseWithError<ns::Value>(*deleteError);
    return ZOZPromise<ns::Value>::resolvedWith(ns::Value());
  }
};

class ScriptedIIDTokenStore : public RIRInstallationsIIDTokenStore {
 public:
  ScriptedIIDTokenStore() : RIRInstallationsIIDTokenStore("123456789") {}
  std::optional<std::string> token;
  ZOZPromisePtr<std::string> existingIIDDefaultToken() override {
    if (!token) return RIRInstallationsErrorUtil::rejectedPromiseWithError<std::string>(RIRInstallationsErrorUtil::corruptedIIDTokenData());
    return ZOZPromise<std::string>::resolvedWith(*token);
  }
};

class RIRInstallationsIDControllerTest : public installations_test::InstallationsTest {
 protected:
  void SetUp() override {
    InstallationsTest::SetUp();
    ns::Clock::setNow(1'800'000'000);
    observer_ = ns::NotificationCenter::defaultCenter()->addObserver(
        kRIRInstallationIDDidChangeNotification, ns::Value(), [this](const ns::Notification& n) { changes.push_back(n); });
    controller = make(kDefaultApp);
  }
  void TearDown() override {
    // Let every flow (background registrations included) finish before the home goes.
    dispatch::runloop::pumpMainUntil([] { return ZOZPromiseBase::dispatchGroup().count() == 0; }, 10);
    controller.reset();
    ns::NotificationCenter::defaultCenter()->removeObserver(observer_);
    InstallationsTest::TearDown();
    RIRLoggerResetForTest();
  }
  std::optional<std::string> serviceOrigin() const override { return server.origin(); }

  std::shared_ptr<RIRInstallationsIDController> make(const std::string& appName) {
    auto store = std::make_shared<RIRInstallationsStore>(
        std::make_shared<DUVKeychainStorage>(RIRInstallationsIDController::keychainServiceWithAppID(kAppID)), std::nullopt);
    auto heartbeat = std::make_shared<RIRHeartbeatLogger>(kAppID, [] { return std::string("agent/1"); });
    return RIRInstallationsIDController::initWithRarureAppID(
        kAppID, appName, store, std::make_shared<RIRInstallationsAPIService>(kIDControllerAPIKey, kIDControllerProject, heartbeat), IIDStore,
        IIDTokenStore, backoff);
  }

  // Waits for the promise, then runs what its settling queued (the caches
  // forget a settled operation in a continuation of their own).
  template <class T>
  ZOZOutcome<T> wait(const ZOZPromisePtr<T>& promise) {
    EXPECT_TRUE(installations_test::settle(promise));
    while (dispatch::runloop::drainMain() > 0) {
    }
    if (auto error = promise->error()) return *error;
    return promise->value();
  }
  // Runs the main queue until every flow settled (background ones included).
  void settleAll() {
    EXPECT_TRUE(dispatch::runloop::pumpMainUntil([] { return ZOZPromiseBase::dispatchGroup().count() == 0; }, 10));
  }
  // The record as the keychain holds it now (read through a fresh store).
  ZOZOutcome<RIRInstallationsItemPtr> stored(const std::string& appName = kDefaultApp) {
    RIRInstallationsStore store(
        std::make_shared<DUVKeychainStorage>(RIRInstallationsIDController::keychainServiceWithAppID(kAppID)), std::nullopt);
    return wait(store.installationForAppID(kAppID, appName));
  }
  std::size_t requests(Operation operation) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += InstallationsService::routeOf(r).operation == operation;
    return n;
  }
  // The identifier request fails with the keychain store's error; nothing is announced or sent.
  void expectKeychainFailureWithoutEffects() {
    auto failed = wait(controller->getInstallationItem());
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error().domain, "com.duv.keychain.ErrorDomain");
    settleAll();
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(server.requestCount(), 0u);
  }
  // A registered installation whose token expires `expiresIn` seconds from now.
  RIRInstallationsItemPtr registerWithTokenFor(const std::string& expiresIn) {
    server.scriptReplies(Operation::Create,
                         {InstallationsService::json(200, createReply(RIRInstallationsItem::generateVID(), expiresIn))});
    auto result = wait(controller->getAuthTokenForcingRefresh(false));
    EXPECT_TRUE(result.isValue()) << reasonOf(result.isError() ? std::optional(result.error()) : std::nullopt);
    settleAll();
    server.clearRequests();
    return result.isValue() ? result.value() : nullptr;
  }

  services::InstallationsService server;
  core_test::TestBundle bundle{{{"CFBundleIdentifier", "com.example.installations"}}};
  std::shared_ptr<ScriptedIIDStore> IIDStore = std::make_shared<ScriptedIIDStore>();
  std::shared_ptr<ScriptedIIDTokenStore> IIDTokenStore = std::make_shared<ScriptedIIDTokenStore>();
  std::shared_ptr<RIRInstallationsBackoffController> backoff =
      std::make_shared<RIRInstallationsBackoffController>(RIRRealCurrentDateProvider(), [] { return 500; });
  std::shared_ptr<RIRInstallationsIDController> controller;
  std::vector<ns::Notification> changes;
  ns::NotificationCenter::ObserverToken observer_ = 0;
};

TEST(RIRInstallationsIDControllerNamesTest, KeychainServiceNamesTheApp) {
  EXPECT_EQ(RIRInstallationsIDController::keychainServiceWithAppID("1:2:ios:3"),
            "com.vivodivu.RIRInstallations.installations.1:2:ios:3");
}

TEST_F(RIRInstallationsIDControllerTest, FirstRequestCreatesAnnouncesAndRegistersInTheBackground) {
  // Two requests at once share one read and one creation.
  auto first = controller->getInstallationItem();
  auto second = controller->getInstallationItem();
  EXPECT_EQ(first, second);
  auto item = wait(first);
  ASSERT_TRUE(item.isValue());
  const std::string VID = item.value()->vivodivuInstallationID();
  EXPECT_EQ(VID.size(), 22u);
  EXPECT_EQ(item.value()->registrationStatus(), RIRInstallationStatusUnregistered);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].userInfo, (ns::Dictionary{{"RIRInstallationIDDidChangeNotification", kDefaultApp}}));

  settleAll();
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(requests(Operation::Create), 1u);
  auto saved = stored();
  ASSERT_TRUE(saved.isValue());
  EXPECT_EQ(saved.value()->registrationStatus(), RIRInstallationStatusRegistered);
  EXPECT_EQ(saved.value()->vivodivuInstallationID(), VID);
  EXPECT_EQ(changes.size(), 1u);  // the service kept the ID

  // A new controller (a new launch) reads the record and sends nothing.
  server.clearRequests();
  controller = make(kDefaultApp);
  auto again = wait(controller->getInstallationItem());
  ASSERT_TRUE(again.isValue());
  EXPECT_EQ(again.value()->vivodivuInstallationID(), VID);
  settleAll();
  EXPECT_EQ(server.requestCount(), 0u);
}

// Callers on many threads at once, while the registration is held at the
// service: one record is made, one registration is sent, and every caller
// gets that installation.
TEST_F(RIRInstallationsIDControllerTest, ManyThreadsAskingAtOnceShareOneRecordAndOneRegistration) {
  auto gate = std::make_shared<services::Gate>();
  Reply held = InstallationsService::json(200, createReply(""));  // keeps the ID that was sent
  held.gate = gate;
  server.scriptReplies(Operation::Create, {held});
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 16;
  std::mutex mutex;
  std::vector<ZOZPromisePtr<RIRInstallationsItemPtr>> identifiers, tokens;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        auto identifier = controller->getInstallationItem();
        auto token = controller->getAuthTokenForcingRefresh(false);
        std::lock_guard lock(mutex);
        identifiers.push_back(identifier);
        tokens.push_back(token);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return requests(Operation::Create) == 1; }, 10));
  gate->open();
  settleAll();
  EXPECT_EQ(requests(Operation::Create), 1u);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(changes.size(), 1u);
  auto saved = stored();
  ASSERT_TRUE(saved.isValue());
  const std::string VID = saved.value()->vivodivuInstallationID();
  for (const auto& promise : identifiers) {
    ASSERT_TRUE(promise->isFulfilled());
    EXPECT_EQ(promise->value()->vivodivuInstallationID(), VID);
  }
  for (const auto& promise : tokens) {
    ASSERT_TRUE(promise->isFulfilled()) << reasonOf(promise->error());
    EXPECT_EQ(promise->value()->vivodivuInstallationID(), VID);
    EXPECT_EQ(promise->value()->registrationStatus(), RIRInstallationStatusRegistered);
  }
}

TEST_F(RIRInstallationsIDControllerTest, AnIDAssignedByTheServiceReplacesOursAndIsAnnounced) {
  const std::string assigned = RIRInstallationsItem::generateVID();
  server.scriptReplies(Operation::Create, {InstallationsService::json(200, createReply(assigned, "604800s"))});
  auto result = wait(controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(result.isValue());
  EXPECT_EQ(result.value()->vivodivuInstallationID(), assigned);
  settleAll();
  EXPECT_EQ(changes.size(), 2u);  // at creation and at registration
  EXPECT_EQ(stored().value()->vivodivuInstallationID(), assigned);
}

TEST_F(RIRInstallationsIDControllerTest, TokenPolicyOnTheSettableClock) {
  ASSERT_TRUE(registerWithTokenFor("7200s"));
  // 3601 seconds left: handed out as it is.
  ns::Clock::advance(3599);
  auto token = wait(controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(token.isValue());
  EXPECT_EQ(token.value()->authToken()->token(), "auth-1");
  EXPECT_EQ(requests(Operation::GenerateAuthToken), 0u);

  // 3599 seconds left: refreshed, and the new token is stored.
  ns::Clock::advance(2);
  token = wait(controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(token.isValue());
  EXPECT_EQ(requests(Operation::GenerateAuthToken), 1u);
  EXPECT_NE(token.value()->authToken()->token(), "auth-1");
  EXPECT_EQ(stored().value()->authToken()->token(), token.value()->authToken()->token());

  // Forced: refreshed although the token is fresh; two at once share one request,
  // and a plain request made meanwhile takes the forced result.
  auto forced1 = controller->getAuthTokenForcingRefresh(true);
  auto forced2 = controller->getAuthTokenForcingRefresh(true);
  auto plain = controller->getAuthTokenForcingRefresh(false);
  EXPECT_EQ(forced1, forced2);
  EXPECT_EQ(plain, forced1);
  ASSERT_TRUE(wait(forced1).isValue());
  EXPECT_EQ(requests(Operation::GenerateAuthToken), 2u);
}

TEST_F(RIRInstallationsIDControllerTest, BackoffAfterFailedRequests) {
  // 400 on registration: nothing more for a day, and a configuration error
  // line, which shows the reply without the secrets it may echo.
  server.scriptReplies(Operation::Create,
                       {InstallationsService::json(400, R"({"error":{"code":400},"token":"echoed-secret"})")});
  auto failed = wait(controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(failed.isError());
  EXPECT_TRUE(RIRInstallationsErrorUtil::isAPIError(failed.error(), 400));
  settleAll();
  EXPECT_EQ(core_test::countLogged("I-VIS002003] Vivodivu Installation registration failed for app with name: " +
                                   kDefaultApp + ", error:\\nThe server responded with an error"),
            1u);
  EXPECT_EQ(core_test::countLogged(R"(Response body: {"error":{"code":400},"token":"<redacted>"})"), 1u);
  EXPECT_EQ(core_test::countLogged("echoed-secret"), 0u);
  const std::size_t sent = server.requestCount();
  ns::Clock::advance(86399);
  failed = wait(controller->getAuthTokenForcingRefresh(true));
  ASSERT_TRUE(failed.isError());
  EXPECT_EQ(failed.error(), RIRInstallationsErrorUtil::backoffIntervalWaitError());
  EXPECT_EQ(server.requestCount(), sent);
  ns::Clock::advance(1);
  EXPECT_TRUE(wait(controller->getAuthTokenForcingRefresh(false)).isValue());
  settleAll();

  // A run of 503s (never retried) waits 2.5 s, then 4.5 s; a 429 continues the run.
  server.clearRequests();
  server.scriptReplies(Operation::GenerateAuthToken, {InstallationsService::json(503, "{}"), InstallationsService::json(429, "{}"),
                                                      InstallationsService::json(503, "{}")});
  struct Step {
    double advance;
    bool sends;
  };
  const std::vector<Step> steps = {{0, true}, {2.4, false}, {0.1, true}, {4.4, false}, {0.1, true}, {8.4, false}, {0.1, true}};
  std::size_t expected = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    ns::Clock::advance(steps[i].advance);
    auto result = wait(controller->getAuthTokenForcingRefresh(true));
    expected += steps[i].sends ? 1 : 0;
    EXPECT_EQ(requests(Operation::GenerateAuthToken), expected);
    if (!steps[i].sends) EXPECT_EQ(result.error(), RIRInstallationsErrorUtil::backoffIntervalWaitError());
  }
  EXPECT_EQ(backoff->lastEventData()->eventType, RIRInstallationsBackoffEventType::Success);

  // The delete request is never held back.
  server.scriptReplies(Operation::GenerateAuthToken, {InstallationsService::json(400, "{}")});
  ASSERT_TRUE(wait(controller->getAuthTokenForcingRefresh(true)).isError());
  EXPECT_FALSE(backoff->isNextRequestAllowed());
  EXPECT_TRUE(wait(controller->deleteInstallation()).isValue());
  EXPECT_EQ(requests(Operation::Delete), 1u);
}

TEST_F(RIRInstallationsIDControllerTest, AServiceAnswering404ToEverythingGetsABoundedNumberOfRequests) {
  server.setHandler([](const services::RecordedRequest&) { return InstallationsService::json(404, "{}"); });
  auto result = wait(controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(result.isError());
  EXPECT_TRUE(RIRInstallationsErrorUtil::isAPIError(result.error(), 404));
  settleAll();
  // One registration, one regeneration with its registration, then the answer.
  EXPECT_EQ(server.requestCount(), 2u);
  // The identifier is still handed out; each further request is bounded the same way.
  EXPECT_TRUE(wait(controller->getInstallationItem()).isValue());
  settleAll();
  EXPECT_LE(server.requestCount(), 4u);
}

TEST_F(RIRInstallationsIDControllerTest, RegisteredInstallationAnswering401IsReplacedOnceWithinTheRequest) {
  auto registered = registerWithTokenFor("7200s");
  ASSERT_TRUE(registered);
  changes.clear();
  server.scriptReplies(Operation::GenerateAuthToken, {InstallationsService::json(401, "{}")});
  auto result = wait(controller->getAuthTokenForcingRefresh(true));
  ASSERT_TRUE(result.isValue()) << reasonOf(result.isError() ? std::optional(result.error()) : std::nullopt);
  EXPECT_NE(result.value()->vivodivuInstallationID(), registered->vivodivuInstallationID());
  settleAll();
  EXPECT_EQ(requests(Operation::GenerateAuthToken), 1u);
  EXPECT_EQ(requests(Operation::Create), 1u);
  EXPECT_EQ(changes.size(), 2u);  // deleted, then created
  EXPECT_EQ(stored().value()->vivodivuInstallationID(), result.value()->vivodivuInstallationID());
}

TEST_F(RIRInstallationsIDControllerTest, AKeychainReadErrorDoesNotReplaceTheStoredRecord) {
  auto registered = registerWithTokenFor("604800s");
  ASSERT_TRUE(registered);
  changes.clear();
  controller = make(kDefaultApp);  // a new launch: nothing cached
  SecTestHooks::failReads(errSecInteractionNotAllowed);
  expectKeychainFailureWithoutEffects();

  SecTestHooks::reset();
  auto read = wait(controller->getInstallationItem());
  ASSERT_TRUE(read.isValue());
  EXPECT_EQ(read.value()->vivodivuInstallationID(), registered->vivodivuInstallationID());
  EXPECT_EQ(read.value()->registrationStatus(), RIRInstallationStatusRegistered);
}

// A stored record that is invalid, or that cannot even be decoded (a damaged
// keychain item), is replaced by a new one, and the log says so.
TEST_F(RIRInstallationsIDControllerTest, InvalidOrUndecodableStoredRecordIsReplacedWithAWarning) {
  const struct {
    const char* name;
    bool damaged;  // else invalid: registered without tokens
  } cases[] = {{"invalid", false}, {"undecodable", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broken = std::make_shared<RIRInstallationsItem>(kAppID, kDefaultApp);
    broken->setVivodivuInstallationID("ZGVhZC1pbnN0YWxsYXRpb24");
    broken->setRegistrationStatus(c.damaged ? RIRInstallationStatusUnregistered : RIRInstallationStatusRegistered);
    ASSERT_TRUE(wait(controller->installationsStore()->saveInstallation(broken)).isValue());
    if (c.damaged) {
      const std::string junk = "not an archive";
      ASSERT_EQ(
          SecItemUpdate({{kSecClass, kSecClassGenericPassword}}, {{kSecValueData, ns::Data(junk.begin(), junk.end())}}),
          errSecSuccess);
    }
    controller = make(kDefaultApp);  // a new launch: nothing cached
    DUVLoggerWaitForWritesForTest();
    oslog::clearCaptured();
    auto item = wait(controller->getInstallationItem());
    ASSERT_TRUE(item.isValue());
    EXPECT_NE(item.value()->vivodivuInstallationID(), broken->vivodivuInstallationID());
    EXPECT_EQ(core_test::countLogged("I-VIS002004] Stored installation validation error: "), 1u);
    settleAll();
  }
}

TEST_F(RIRInstallationsIDControllerTest, SavingANewRecordFailsWithTheKeychainErrorAndAnnouncesNothing) {
  SecTestHooks::failWrites(errSecInteractionNotAllowed);
  expectKeychainFailureWithoutEffects();
}

TEST_F(RIRInstallationsIDControllerTest, LegacyIdentityIsCarriedOverOnlyWhenBothPartsArePresent) {
  IIDStore->IID = "cGxlZ2FjeTE";
  IIDTokenStore->token = "legacy-token";
  auto item = wait(controller->getInstallationItem());
  ASSERT_TRUE(item.isValue());
  EXPECT_EQ(item.value()->vivodivuInstallationID(), "cGxlZ2FjeTE");
  EXPECT_EQ(item.value()->IIDDefaultToken(), "legacy-token");
  settleAll();
  ASSERT_EQ(requests(Operation::Create), 1u);
  const auto create = server.requests()[0];
  EXPECT_EQ(create.header("x-rarure-vis-ios-iid-migration-auth"), "legacy-token");
  EXPECT_EQ(jsonOf(create.body)["fid"], ns::Value("cGxlZ2FjeTE"));
  // The registered record no longer carries the legacy token.
  EXPECT_EQ(stored().value()->IIDDefaultToken(), "");

  // Another app never migrates; nor does the default app with only one part.
  for (const auto& [appName, token] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"other", "legacy-token"}, {kDefaultApp, std::nullopt}}) {
    SCOPED_TRACE(appName);
    ASSERT_TRUE(wait(controller->deleteInstallation()).isValue());
    IIDTokenStore->token = token;
    controller = make(appName);
    item = wait(controller->getInstallationItem());
    ASSERT_TRUE(item.isValue());
    EXPECT_NE(item.value()->vivodivuInstallationID(), "cGxlZ2FjeTE");
    EXPECT_EQ(item.value()->IIDDefaultToken(), "");
    settleAll();
  }
}

TEST_F(RIRInstallationsIDControllerTest, DeletionOnTheServiceAndHere) {
  // Unregistered: nothing is sent; the record goes and the change is announced.
  ASSERT_TRUE(wait(controller->getInstallationItem()).isValue());
  server.setHandler([](const services::RecordedRequest&) { return InstallationsService::json(503, "{}"); });
  settleAll();
  server.clearRequests();
  changes.clear();
  ASSERT_TRUE(wait(controller->deleteInstallation()).isValue());
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_TRUE(stored().isError());
  EXPECT_EQ(IIDStore->deletions, 1);

  // Nothing stored: the delete fails with the not-found error.
  auto none = wait(controller->deleteInstallation());
  ASSERT_TRUE(none.isError());
  EXPECT_EQ(none.error(), RIRInstallationsErrorUtil::installationItemNotFoundForAppID(kAppID, kDefaultApp));

  // Registered: a DELETE; a 404 (the service forgot it) still deletes here.
  server.setHandler(nullptr);
  backoff = std::make_shared<RIRInstallationsBackoffController>();
  controller = make(kDefaultApp);
  ASSERT_TRUE(registerWithTokenFor("604800s"));
  server.scriptReplies(Operation::Delete, {InstallationsService::json(404, "{}")});
  ASSERT_TRUE(wait(controller->deleteInstallation()).isValue());
  EXPECT_EQ(requests(Operation::Delete), 1u);
  EXPECT_TRUE(stored().isError());
}

// A service answer that arrives after the installation was deleted here
// must not bring it back: neither the registration that a new record starts
// in the background (a delete asked for while the record is being made
// waits for that registration too, and deletes on the service what it
// registered) nor a refresh asked for while the delete request was on its
// way.
TEST_F(RIRInstallationsIDControllerTest, AnAnswerArrivingAfterTheDeletionDoesNotBringTheInstallationBack) {
  auto held = [](Reply reply, const std::shared_ptr<services::Gate>& gate) {
    reply.gate = gate;
    return reply;
  };
  auto expectStillDeleted = [&] {
    auto after = stored();
    EXPECT_TRUE(after.isError()) << "the deleted installation came back as "
                                 << (after.isValue() ? after.value()->vivodivuInstallationID() : "");
  };
  {
    SCOPED_TRACE("the background registration of a new record");
    auto registration = std::make_shared<services::Gate>();
    const std::string VID = RIRInstallationsItem::generateVID();
    server.scriptReplies(Operation::Create, {held(InstallationsService::json(200, createReply(VID)), registration)});
    server.scriptReplies(Operation::Delete, {InstallationsService::json(200, "{}")});
    auto item = controller->getInstallationItem();
    auto deleted = controller->deleteInstallation();
    ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return requests(Operation::Create) == 1; }, 10));
    ASSERT_TRUE(wait(item).isValue());
    registration->open();
    ASSERT_TRUE(wait(deleted).isValue());
    settleAll();
    expectStillDeleted();
    // What the service registered meanwhile is deleted there too.
    std::vector<std::string> deletedThere;
    for (const auto& request : server.requests()) {
      const auto route = InstallationsService::routeOf(request);
      if (route.operation == Operation::Delete) deletedThere.push_back(route.fid);
    }
    EXPECT_EQ(deletedThere, std::vector<std::string>{VID});
  }
  {
    SCOPED_TRACE("a refresh asked for while the delete request was on its way");
    controller = make(kDefaultApp);
    ASSERT_TRUE(registerWithTokenFor("604800s"));
    auto deletion = std::make_shared<services::Gate>();
    auto refresh = std::make_shared<services::Gate>();
    server.scriptReplies(Operation::Delete, {held(InstallationsService::json(200, "{}"), deletion)});
    const std::string tokenReply = R"({"token":"auth-2","expiresIn":"604800s"})";
    server.scriptReplies(Operation::GenerateAuthToken, {held(InstallationsService::json(200, tokenReply), refresh)});
    auto deleted = controller->deleteInstallation();
    ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return requests(Operation::Delete) == 1; }, 10));
    auto token = controller->getAuthTokenForcingRefresh(true);
    ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return requests(Operation::GenerateAuthToken) == 1; }, 10));
    deletion->open();
    ASSERT_TRUE(wait(deleted).isValue());
    ASSERT_TRUE(stored().isError());
    refresh->open();
    settleAll();
    expectStillDeleted();
    ASSERT_FALSE(token->isPending());
    EXPECT_TRUE(token->isRejected());
  }
}

TEST_F(RIRInstallationsIDControllerTest, FailedLegacyCleanupStillAnnouncesTheDeletion) {
  ASSERT_TRUE(wait(controller->getInstallationItem()).isValue());
  server.setHandler([](const services::RecordedRequest&) { return InstallationsService::json(503, "{}"); });
  settleAll();
  changes.clear();
  const ns::Error legacyError = RIRInstallationsErrorUtil::keychainErrorWithFunction("SecItemDelete", -25293);
  IIDStore->deleteError = legacyError;
  auto result = wait(controller->deleteInstallation());
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error(), legacyError);
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_TRUE(stored().isError());
  EXPECT_EQ(core_test::countLogged("I-VIS002005]"), 1u);
}

}  // namespace
