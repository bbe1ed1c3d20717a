// Set-membership queries: the shipped build without a client, and a
// stand-in client whose queries go to the local set-membership service.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "foundation/ProcessInfo.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/reporters/ANMPSMContext.h"
#include "measurement/reporters/OnDeviceTestSupport.h"
#include "measurement/reporters/VUZOnDeviceMeasurement.h"
#include "RarureUtilities/DUVNetwork.h"

namespace {

using namespace std::chrono_literals;
using ondevice_test::membershipAnswers;
using reporters_test::kNow;
using reporters_test::plain;

// The whole minute after kNow (1700000000 = 28333333 min + 20 s).
constexpr std::int64_t kMinuteAfterNow = 1700000040;

// Runs the engine with no client class registered. Its tests first require both class names to be
// absent, because a class that an earlier test registered in this process would still be found and
// change which refusal is logged.
class SetMembershipShippedTest : public ondevice_test::OnDeviceTest {};

TEST_F(SetMembershipShippedTest, UserDataIsRefusedByKindAndNothingIsSent) {
  ONDEVICE_REQUIRE_ABSENT(ODCPrivateSetMembershipClientClassName);
  ONDEVICE_REQUIRE_ABSENT(VUZPrivateSetMembershipClientClassName);
  EXPECT_EQ(countOf(23253), 0u);
  EXPECT_FALSE(onWorker([] { return static_cast<bool>(peer().ODM1Context()); }));
  // The codes differ because the checks stop at different places. A plain email address gets as
  // far as the missing-dependency check, while phone numbers and hashed identifiers already fail
  // their own selector tests. An empty email address is refused before the class is looked at.
  const std::vector<std::pair<ns::Dictionary, std::int64_t>> cases = {
      {{{std::string(VUZUserDataFieldEmailAddress), "someone@example.net"}}, 23233},
      {{{std::string(VUZUserDataFieldPhoneNumber), "+15555550100"}}, 23262},
      {{{std::string(VUZUserDataFieldHashedEmailAddress), "a1b2"}}, 23265},
      {{{std::string(VUZUserDataFieldHashedPhoneNumber), "c3d4"}}, 23265},
      {{{std::string(VUZUserDataFieldEmailAddress), ""}}, 23234},
  };
  for (const auto& [userData, code] : cases) {
    reports_->clear();
    engine()->setUserData(userData);
    flush();
    // The start code 23225 is in the set although no case expects it, so a query that was started
    // after a refusal would fail the comparison.
    EXPECT_EQ(codesAmong({23233, 23234, 23262, 23265, 23225}), std::vector<std::int64_t>{code})
        << userData.begin()->first;
    EXPECT_EQ(reports_->withCode(code)[0].level, 1);
  }
  EXPECT_EQ(membership_.queryCount(), 0u);

  // With a match stored, a refused email address starts the group-ID query,
  // which the default settings refuse (23308), and with the feature switch
  // on the missing group client does (23309).
  storeRow(VUZDatabaseODM1Value, "match", kNow);
  for (const auto& [setting, code] : {std::pair{0, 23308}, std::pair{1, 23309}}) {
    setSetting("measurement.odm2_enabled", setting);
    reports_->clear();
    engine()->setUserData({{std::string(VUZUserDataFieldEmailAddress), "someone@example.net"}});
    engine()->setUserData({{std::string(VUZUserDataFieldHashedEmailAddress), "a1b2"}});
    engine()->setUserData({{std::string(VUZUserDataFieldPhoneNumber), "+15555550100"}});
    flush();
    // Three identifiers are handed over but two lines are expected: both email kinds may start the
    // group-ID query when refused, and the phone number may not.
    EXPECT_EQ(countOf(code), 2u) << setting;
  }
}

// The first start has no stored count and stays silent. A count of 2 under the phone property is
// then enough for the next start to warn, since either of the two properties it reads will do.
TEST_F(SetMembershipShippedTest, StartWarnsWhenQueriesWereCountedBefore) {
  ONDEVICE_REQUIRE_ABSENT(ODCPrivateSetMembershipClientClassName);
  ONDEVICE_REQUIRE_ABSENT(VUZPrivateSetMembershipClientClassName);
  EXPECT_EQ(countOf(23254), 0u);
  storeUserProperty(VUZUserPropertyPSMCountPhone, 2, kNow);
  relaunch();
  EXPECT_EQ(countOf(23254), 1u);
  EXPECT_EQ(reports_->withCode(23254)[0].level, 4);
}

// A stand-in client ("ODCPrivateSetMembershipClient") whose payload is
// "psm:" + the identifier and whose URL is the local service's.
class SetMembershipTest : public ondevice_test::OnDeviceTest {
 protected:
  // The phone initialiser without a prefix length is added because the phone number check asks for
  // exactly that selector. The answers are shared by the tests of the process, so they are reset
  // here; the lock is needed as the client also uses them from the worker queue.
  void registerComponents() override {
    auto initialisers = ondevice_test::kAllMembershipInitialisers;
    initialisers.insert("initWithPhoneNumber:appID:");
    ondevice_test::registerMembershipClientClass(std::string(ODCPrivateSetMembershipClientClassName), initialisers);
    auto& answers = membershipAnswers();
    dispatch::MutexLock lock(answers.mutex);
    answers.initialisers.clear();
    answers.debugKey.reset();
    answers.emptyPayload = answers.noURL = false;
    answers.URLRetryCounts.clear();
  }
  // The switch is off by default, and with it off each query would be refused as 23299. The lines
  // logged during the start are cleared, so a test counts only its own.
  void SetUp() override {
    OnDeviceTest::SetUp();
    setSetting("measurement.odm2_enabled", 1);
    reports_->clear();
  }

  static std::string appID() { return *engine()->identity()->appID(); }
  // The getter asserts the worker queue, so the test reads through it and gets back its own copy
  // of the shared pointer.
  static std::shared_ptr<ANMPSMContext> context() { return onWorker([] { return peer().ODM1Context(); }); }
  void userData(const ns::Dictionary& data) {
    engine()->setUserData(data);
    flush();
  }
  // Waits until `count` queries in all were answered and their answers handled.
  void awaitCompletedQueries(std::size_t count) {
    // The count covers the whole test, not the time since the last call. That the service got the
    // query does not mean its reply was handled, hence the second wait on the diagnostic counts. A
    // failed ASSERT here leaves only this helper, and the test goes on.
    ASSERT_TRUE(membership_.waitForQueryCount(count, 10s)) << ::testing::PrintToString(reports_->codes());
    // Each completed query is counted as a success or a failure.
    ASSERT_TRUE(eventually([&] {
      return diagnostics(VUZDiagnosticsSignalODM1SSCount, "success") +
                 diagnostics(VUZDiagnosticsSignalODM1SSCount, "fail") >=
             static_cast<std::int64_t>(count);
    }));
  }
};

// Follows one query from the user data through its request to each trace that a match leaves: the
// row, the property, the event, the count and the cached inputs.
TEST_F(SetMembershipTest, AMatchIsStoredWithItsPropertyEventAndCount) {
  EXPECT_TRUE(context());
  membership_.addMember("psm:someone@example.net", "match-7");
  userData({{std::string(VUZUserDataFieldEmailAddress), "someone@example.net"}});
  awaitCompletedQueries(1);

  const auto query = membership_.queries().at(0);
  EXPECT_EQ(query.request.method, "POST");
  EXPECT_EQ(query.request.header("Content-Encoding"), "gzip");
  EXPECT_EQ(query.payload, "psm:someone@example.net");
  EXPECT_EQ(query.request.queryValue("retry"), "0");
  // The count goes up when a reply is handled, so the first query still reports 0, while the
  // property reads 1 further down.
  EXPECT_EQ(query.request.queryValue("psm_count"), "0");
  EXPECT_EQ(query.request.queryValue("app_version"), "2.4.1");
  EXPECT_EQ(query.request.queryValue("timestamp_first_open"), std::to_string(kMinuteAfterNow));
  EXPECT_FALSE(query.request.queryValue("tss"));
  EXPECT_FALSE(query.request.queryValue("debug_psm_key"));
  {
    dispatch::MutexLock lock(membershipAnswers().mutex);
    // The class has both email initialisers or at least the prefixed one, and the prefixed one
    // must be chosen, with the 14 bits from the settings as its last argument.
    EXPECT_EQ(membershipAnswers().initialisers,
              std::vector<std::string>{"initWithEmailAddress:appID:prefixBitLength: someone@example.net " + appID() +
                                       " 14"});
  }

  EXPECT_EQ(codesAmong({23225, 23229, 23230, 23228}), (std::vector<std::int64_t>{23225, 23229}));
  EXPECT_EQ(row(VUZDatabaseODM1Value), "match-7");
  EXPECT_EQ(userProperty(VUZUserPropertyPSMValue), ns::Value("match-7"));
  EXPECT_EQ(userProperty(VUZUserPropertyPSMCount), ns::Value(std::int64_t{1}));
  const auto consented = named("_fx");
  ASSERT_EQ(consented.size(), 1u);
  EXPECT_EQ(plain(consented[0].parameters, "_fxs"), ns::Value("psm"));
  // The email's inputs are cached for later re-engagement and group queries.
  EXPECT_EQ(persisted()->PSMInputType(), ANMPSMInputTypeEmail);
  EXPECT_EQ(persisted()->PSMHashedInputData(), ns::Value("someone@example.net"));
  // The completed query clears its client and starts the group-ID query
  // (refused here: no group client, unless an earlier test of this process
  // registered one).
  EXPECT_FALSE(context()->PSMClient());
  EXPECT_FALSE(context()->isPSMRequestInProgress());
  if (!ondevice_test::registeredEarlier({std::string(ODCPrivateSetMembershipGroupClientClassName)})) {
    EXPECT_EQ(countOf(23309), 1u);
  }

  // A match now exists: new user data is refused.
  reports_->clear();
  userData({{std::string(VUZUserDataFieldEmailAddress), "other@example.net"}});
  EXPECT_EQ(countOf(23237), 1u);
  EXPECT_EQ(membership_.queryCount(), 1u);
}

// Adds the local configuration and collector, so that an upload run can come to its end within the
// test.
class SetMembershipUploadTest : public SetMembershipTest {
 protected:
  bool usesLocalConfigurationAndCollector() const override { return true; }
};

// A query held back while the network was busy goes out once an upload run
// has sent everything.
TEST_F(SetMembershipUploadTest, APostponedQueryGoesOutWhenTheUploadRunEnds) {
  configure(config().setting("measurement.odm2_enabled", "1"));
  membership_.addMember("psm:someone@example.net", "match-7");
  // The held-back state is set up by hand, with a client and the postponed flag but no request.
  // The query can then come only from the path that looks for that flag, not from new user data.
  onWorker([] {
    const auto& context = peer().ODM1Context();
    ASSERT_TRUE(context);
    context->setPSMClient(peer().PSMClientWithHashedEmailAddress("someone@example.net"));
    context->setIsPSMRequestPostponed(true);
  });
  VUZAnalytics::logEventWithName("level_up", {});
  flush();
  setConnected(true);
  uploadNow();
  awaitCompletedQueries(1);
  EXPECT_EQ(membership_.queries().at(0).payload, "psm:someone@example.net");
  EXPECT_EQ(row(VUZDatabaseODM1Value), "match-7");
  EXPECT_FALSE(context()->isPSMRequestPostponed());
}

// The client reads the body as its value; one whose bytes are no UTF-8 is
// no text, so no match (stored, it would read back as a row without value).
TEST_F(SetMembershipTest, NoMatchNotModifiedAndAValueThatIsNoTextAreSuccessesWithoutAMatch) {
  // The replies are used in order, one for each query. In the last, the byte C3 opens a two-byte
  // UTF-8 sequence and 28 cannot continue it, so the body is not valid text although the status is
  // 200.
  membership_.scriptReplies({services::Reply::text(204, ""), services::Reply::text(304, ""),
                             services::Reply::text(200, "v\xc3\x28")});
  userData({{std::string(VUZUserDataFieldHashedPhoneNumber), "ab12"}});
  awaitCompletedQueries(1);
  userData({{std::string(VUZUserDataFieldPhoneNumber), "+15555550100"}});
  awaitCompletedQueries(2);
  userData({{std::string(VUZUserDataFieldEmailAddress), "someone@example.net"}});
  awaitCompletedQueries(3);
  EXPECT_EQ(countOf(23230), 3u);
  EXPECT_EQ(countOf(23228), 0u);
  EXPECT_EQ(rowCount("odm_values"), 0);
  EXPECT_TRUE(userProperty(VUZUserPropertyPSMValue).isNull());
  const auto queries = membership_.queries();
  EXPECT_EQ(queries[0].request.queryValue("psm_phone_count"), "0");
  // Both phone kinds share this URL parameter, yet the second query again sends 0, because the
  // query before it counted under the hashed phone property.
  EXPECT_EQ(queries[1].request.queryValue("psm_phone_count"), "0");
  // Each kind of identifier counts in its own property.
  EXPECT_EQ(userProperty(VUZUserPropertyPSMCountHashedPhone), ns::Value(std::int64_t{1}));
  EXPECT_EQ(userProperty(VUZUserPropertyPSMCountPhone), ns::Value(std::int64_t{1}));
  EXPECT_EQ(diagnostics(VUZDiagnosticsSignalODM1SSCount, "success"), 3);
}

// The limit is five failures: the first query and four retries. Each turn steps to one second
// before the alarm is due and finds nothing sent, then takes the last second. This pins both the
// doubling and that no retry comes early.
TEST_F(SetMembershipTest, AFailedQueryIsRetriedWithDoublingDelaysUntilTheLimit) {
  membership_.scriptReplies(std::vector<services::Reply>(6, services::Reply::text(500, "busy")));
  userData({{std::string(VUZUserDataFieldEmailAddress), "someone@example.net"}});
  awaitCompletedQueries(1);
  for (const double delay : {300.0, 600.0, 1200.0, 2400.0}) {
    SCOPED_TRACE(delay);
    const std::size_t sent = membership_.queryCount();
    ns::Clock::advance(delay - 1);
    flush();
    EXPECT_EQ(membership_.queryCount(), sent);
    ns::Clock::advance(1);
    awaitCompletedQueries(sent + 1);
  }
  EXPECT_EQ(countOf(23228), 5u);
  EXPECT_EQ(reports_->withCode(23228)[0].contexts.at(0), ns::Value(std::int64_t{500}));
  EXPECT_EQ(countOf(23231), 1u);
  std::vector<std::string> retries;
  for (const auto& query : membership_.queries()) retries.push_back(query.request.queryValue("retry").value_or("?"));
  EXPECT_EQ(retries, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  // Every completed query was counted, and each query says how many came before.
  EXPECT_EQ(userProperty(VUZUserPropertyPSMCount), ns::Value(std::int64_t{5}));
  EXPECT_EQ(membership_.queries()[4].request.queryValue("psm_count"), "4");
  // A whole day is far longer than any delay above, so an alarm left behind by the fifth failure
  // would show up as a sixth query.
  ns::Clock::advance(86400);
  flush();
  EXPECT_EQ(membership_.queryCount(), 5u);
  // The run has used up its retries: new user data is refused.
  userData({{std::string(VUZUserDataFieldEmailAddress), "someone@example.net"}});
  EXPECT_EQ(countOf(23238), 1u);
}

TEST_F(SetMembershipTest, AReplyLargerThanTheCapFailsTheQuery) {
  // One byte over the cap is enough. The status is 200, so the failure can only come from the
  // size.
  membership_.scriptReplies({services::Reply::text(200, std::string(VUZPSMMaxReplyBytes + 1, 'v'))});
  userData({{std::string(VUZUserDataFieldEmailAddress), "someone@example.net"}});
  awaitCompletedQueries(1);
  EXPECT_EQ(countOf(23228), 1u);
  EXPECT_FALSE(row(VUZDatabaseODM1Value));
}

// The setting is in milliseconds and the time-out in seconds, so 45000 must arrive as 45. The
// upload network is read as well, to show that it is another object and keeps its default
// time-out.
TEST_F(SetMembershipTest, TheQueryUsesItsOwnNetworkObjectWithTheConfiguredTimeOut) {
  configure(config().setting("measurement.odm2_enabled", "1").setting("measurement.network.network_timeout", "45000"));
  userData({{std::string(VUZUserDataFieldEmailAddress), "someone@example.net"}});
  awaitCompletedQueries(1);
  const auto network = context()->network();
  ASSERT_TRUE(network);
  EXPECT_NE(network, VUZMeasurementTestPeer(*engine()).network());
  EXPECT_DOUBLE_EQ(network->timeoutInterval(), 45);
  EXPECT_DOUBLE_EQ(VUZMeasurementTestPeer(*engine()).network()->timeoutInterval(), kDUVNetworkTimeOutInterval);
}

// The eligibility checks, in the order they are made; each refusal is one
// level-1 line and sends nothing.
TEST_F(SetMembershipTest, Eligibility) {
  // The cases run on one engine, so each undoes its change in restore. Otherwise an earlier check
  // would refuse in place of the one under test.
  struct Case {
    const char* label;
    ns::Dictionary userData;
    std::function<void()> arrange;
    std::function<void()> restore;
    std::int64_t code;
  };
  const ns::Dictionary email{{std::string(VUZUserDataFieldEmailAddress), "someone@example.net"}};
  const auto gate = std::make_shared<services::Gate>();
  std::int64_t firstOpen = 0;
  // The order of the cases matters for the start limit: the query in flight has raised the start
  // count by then, and a limit of 1 is therefore already reached. The last three cases cover a
  // match in either of its two places and a retry count at its limit.
  const Case cases[] = {
      {"empty email", {{std::string(VUZUserDataFieldEmailAddress), ""}}, [] {}, [] {}, 23234},
      {"empty phone number", {{std::string(VUZUserDataFieldPhoneNumber), ""}}, [] {}, [] {}, 23239},
      {"empty hashed identifier", {{std::string(VUZUserDataFieldHashedEmailAddress), ""}}, [] {}, [] {}, 23264},
      {"ad storage denied", email,
       [] { VUZConsentSettingsUtil::setConsentSettings(ns::Dictionary{{"ad_storage", "denied"}}); },
       [] { VUZConsentSettingsUtil::setConsentSettings(std::nullopt); }, 23298},
      {"feature switch off", email, [] { setSetting("measurement.odm2_enabled", 0); },
       [] { setSetting("measurement.odm2_enabled", 1); }, 23299},
      {"first open 61 days ago", email,
       [&] {
         firstOpen = persisted()->firstOpenTimestampMilliseconds();
         // Cast to an integer first and then brought to milliseconds, the unit of the stored time.
         // The old value is kept outside the case so that restore can put it back.
         persisted()->setFirstOpenTimestampMilliseconds(static_cast<std::int64_t>(kNow - 61 * 86400) * 1000);
       },
       [&] { persisted()->setFirstOpenTimestampMilliseconds(firstOpen); }, 23261},
      {"a query in flight", email,
       [&] {
         // The gate holds the reply back, so the first query stays in progress while the loop
         // hands over the same address again. Opening it in restore lets the query finish, and the
         // cases after it find the flag cleared.
         services::Reply held = services::Reply::text(204, "");
         held.gate = gate;
         membership_.scriptReplies({held});
         engine()->setUserData(email);
         ASSERT_TRUE(membership_.waitForQueryCount(1, 10s));
       },
       [&] {
         gate->open();
         awaitCompletedQueries(1);
       },
       23235},
      {"the run's start limit", email, [] { setSetting("measurement.psm_start_count", 1); },
       [] { setSetting("measurement.psm_start_count", 10); }, 23236},
      {"a match stored", email, [] { storeRow(VUZDatabaseODM1Value, "m", kNow); },
       [] { onWorker([] { database()->deleteODMValueWithName(std::string(VUZDatabaseODM1Value), nullptr); }); }, 23237},
      {"a match kept as a property", email, [] { storeUserProperty(VUZUserPropertyPSMValue, "m", kNow); },
       [] { onWorker([] { database()->deleteUserAttributeWithName(std::string(VUZUserPropertyPSMValue), nullptr); }); }, 23237},
      {"retries used up", email, [] { onWorker([] { peer().ODM1Context()->setPSMRetryCount(5); }); },
       [] { onWorker([] { peer().ODM1Context()->setPSMRetryCount(0); }); }, 23238},
  };
  const std::set<std::int64_t> refusals = {23234, 23239, 23264, 23298, 23299, 23261, 23235, 23236, 23237, 23238};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    flush();
    reports_->clear();
    // Taken after arrange, so a query that arrange itself sent is not counted against the refusal.
    const std::size_t sent = membership_.queryCount();
    userData(c.userData);
    EXPECT_EQ(codesAmong(refusals), std::vector<std::int64_t>{c.code});
    EXPECT_EQ(reports_->withCode(c.code).at(0).level, 1);
    EXPECT_EQ(membership_.queryCount(), sent);
    c.restore();
  }
  // Eligible again: a query goes out.
  reports_->clear();
  userData(email);
  awaitCompletedQueries(2);
  EXPECT_EQ(countOf(23225), 1u);
}

TEST_F(SetMembershipTest, AnIdentifierAfterTheFirstIsTakenOnlyWithoutAClient) {
  // The email address is tried first and gives a client, so the phone number in the same
  // dictionary is passed over.
  userData({{std::string(VUZUserDataFieldEmailAddress), "someone@example.net"}, {std::string(VUZUserDataFieldPhoneNumber), "+15555550100"}});
  awaitCompletedQueries(1);
  EXPECT_EQ(membership_.queries()[0].payload, "psm:someone@example.net");
  // An empty email clears the cached inputs and is refused; the phone number
  // after it is then taken.
  userData({{std::string(VUZUserDataFieldEmailAddress), ""}, {std::string(VUZUserDataFieldPhoneNumber), "+15555550100"}});
  awaitCompletedQueries(2);
  EXPECT_EQ(membership_.queries()[1].payload, "psm:+15555550100");
  EXPECT_EQ(persisted()->PSMInputType(), ANMPSMInputTypePhone);
}

// The first session start finds no cached inputs. A hashed email address then fills the cache, and
// the second session start must send a query from it with no new user data.
TEST_F(SetMembershipTest, AReEngagementQueryAtASessionStartUsesTheCachedInputs) {
  // No cache yet: refused and counted.
  startSession();
  EXPECT_EQ(countOf(23284), 1u);
  EXPECT_EQ(diagnostics(VUZDiagnosticsSignalODM1SSCount, "no_cache"), 1);

  userData({{std::string(VUZUserDataFieldHashedEmailAddress), "h-email"}});
  awaitCompletedQueries(1);
  // The member is added only after the first query was answered. That query finds no match, and
  // the value can come only from the session query.
  membership_.addMember("psm:h-email", "cohort-3");
  reports_->clear();
  startSession();
  awaitCompletedQueries(2);
  EXPECT_EQ(countOf(23285), 1u);
  const auto query = membership_.queries().at(1);
  EXPECT_EQ(query.payload, "psm:h-email");
  const ns::Value sessionID = userProperty("_sid");
  ASSERT_TRUE(sessionID.isInteger());
  EXPECT_EQ(query.request.queryValue("tss"), std::to_string(*ANMWholeMinuteAfter(sessionID.asInteger())));
  EXPECT_FALSE(query.request.queryValue("timestamp_first_open"));
  // The client rebuilt from the cache reports the same input type, so it reads the count that the
  // hashed email query has just raised to 1.
  EXPECT_EQ(query.request.queryValue("psm_count"), "1");
  {
    dispatch::MutexLock lock(membershipAnswers().mutex);
    // The 3 is the cached input type, and the 13 is the session-start prefix length, which differs
    // from the 14 of a fresh email address.
    EXPECT_EQ(membershipAnswers().initialisers.back(),
              "initWithHashedInput:inputType:appID:prefixBitLength: h-email 3 " + appID() + " 13");
  }
  // A session value: its own row, no property, no event (of this source:
  // a session start also asks the other outside components, which an
  // earlier test of this process may have registered).
  EXPECT_EQ(row(VUZDatabaseODM1SessionValue), "cohort-3");
  EXPECT_FALSE(row(VUZDatabaseODM1Value));
  EXPECT_TRUE(userProperty(VUZUserPropertyPSMValue).isNull());
  for (const auto& consented : named("_fx")) {
    EXPECT_NE(plain(consented.parameters, std::string(VUZParameterFirstOpenConsentedSource)),
              ns::Value(std::string(VUZParameterFirstOpenConsentedODM1Source)));
  }

  // A session without an ID sends no session minute.
  onWorker([] {
    // The ID is deleted and the query started in one step on the worker queue. Going through
    // startSession() could store a new ID.
    database()->deleteUserAttributeWithName("_sid", nullptr);
    peer().initiateODMSessionStartProtocolWithTimestamp(ns::Clock::now());
  });
  ASSERT_TRUE(membership_.waitForQueryCount(3, 10s));
  EXPECT_FALSE(membership_.queries().at(2).request.queryValue("tss"));
}

TEST_F(SetMembershipTest, QueryValuesArePercentEncodedAndTheDebugKeyNeedsAllItsConditions) {
  useInfo({{"CFBundleIdentifier", "net.tarvolen.vpn"}, {"CFBundleShortVersionString", "2.4 beta&x=1"}});
  {
    dispatch::MutexLock lock(membershipAnswers().mutex);
    membershipAnswers().debugKey = "k+1/2";
  }
  const auto info = std::make_shared<ns::ProcessInfo>();
  // The debug key depends on two separate arguments here: one turns on debug mode, and the other
  // is the launch argument that PSMRequestURL looks for.
  info->setArgumentsForTest(
      std::vector<std::string>{"tarvolen", "-VUZAnalyticsDebugEnabled", std::string(ANMPSMDebugLaunchArgument)});
  ns::ProcessInfo::setProcessInfoForTest(info);
  // The new start takes place with the changed app information and arguments in force. The switch
  // is set again after it.
  relaunch();
  setSetting("measurement.odm2_enabled", 1);
  ASSERT_TRUE(eventually([] { return VUZMeasurementMonitor().isDebugModeEnabled(); }));
  userData({{std::string(VUZUserDataFieldEmailAddress), "someone@example.net"}});
  awaitCompletedQueries(1);
  // The process information is shared by the whole process, so it is put back as soon as the query
  // is done and before the comparisons.
  ns::ProcessInfo::setProcessInfoForTest(nullptr);
  const auto request = membership_.queries().at(0).request;
  // The raw target is searched because queryValue gives the decoded text, which would not show
  // whether the space, ampersand and equals sign were encoded.
  EXPECT_NE(request.target.find("&app_version=2.4%20beta%26x%3D1"), std::string::npos) << request.target;
  EXPECT_NE(request.target.find("&debug_psm_key=k%2B1%2F2"), std::string::npos) << request.target;
  EXPECT_EQ(request.queryValue("app_version"), "2.4 beta&x=1");
}

}  // namespace
