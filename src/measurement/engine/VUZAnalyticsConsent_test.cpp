// The entry class's consent calls (values, sources, persistence, restarts,
// concurrent callers, "_dcu" and the personalised-ads switch), the reset of
// analytics data, the app instance ID and the session calls.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <optional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/FileManager.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/engine/AnalyticsTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/reporters/VUZSessionReporter.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

using analytics_test::AnalyticsTest;
using analytics_test::kAppID;
using core_test::MonitorReports;

// Long enough never to trip on a loaded machine; a test only waits this long when it fails.
constexpr double kPatience = 30;

// Direct access to the preferences domain that holds the persisted consent and the reset's state,
// so that a test can plant or read single keys without going through the entry class's calls.
VUZUserDefaults& suite() { return VUZAnalyticsStoredState::suite(); }

// Three calls build up the counts. The first has one bad value and nothing else, the second one
// good entry, one bad value and one unknown type, the third no entries at all. The counts checked
// at the end are totals over all three.
TEST_F(AnalyticsTest, ConsentValuesOtherThanGrantedOrDeniedAndOtherTypesAreDroppedCountedAndLogged) {
  start();
  MonitorReports reports;
  VUZAnalytics::setConsent({{"ad_storage", "yes"}}, VUZConsentSettings3P);
  flush();
  EXPECT_EQ(reports.withCode(25042).at(0).contexts, (ns::Array{"yes"}));
  // The bad value was the call's only entry, so dropping it leaves nothing to apply. The call is
  // then reported like an empty one, and neither the current nor the stored consent changes.
  EXPECT_EQ(reports.withCode(25041).size(), 1u);
  EXPECT_FALSE(VUZConsentSettingsUtil::consentSettings());
  EXPECT_EQ(VUZAnalytics::persistedConsentSource(), VUZConsentSourceNone);

  VUZAnalytics::setConsent({{"ad_storage", "granted"}, {"analytics_storage", "Denied"}, {"fun_storage", "granted"}},
                           VUZConsentSettings3P);
  VUZAnalytics::setConsent({}, VUZConsentSettings3P);
  flush();
  EXPECT_EQ(reports.withCode(25042).size(), 2u) << "values are compared exactly";
  // The second report comes from the empty call. The call before it still had "ad_storage" left
  // after its two bad entries were dropped, so it adds none.
  EXPECT_EQ(reports.withCode(25041).size(), 2u);
  EXPECT_EQ(VUZConsentSettingsUtil::consentSettings(), (ns::Dictionary{{"ad_storage", "granted"}}));
  // One count for "yes" and one for "Denied". "fun_storage" carries a valid status, so it counts
  // only as an invalid type.
  EXPECT_EQ(diagnostics("invalid_consent_status"), 2);
  EXPECT_EQ(diagnostics("invalid_consent_type"), 1);
}

// The engine is never started here and nothing is flushed: the checks read right after each call,
// so consent has to be applied and persisted before setConsent returns.
TEST_F(AnalyticsTest, ConsentSourcesAndWhereEachIsKept) {
  MonitorReports reports;
  VUZAnalytics::setConsent({{"ad_storage", "denied"}}, VUZConsentSettingsTCF);
  EXPECT_EQ(VUZConsentSettingsUtil::consentSource(), VUZConsentSourceTCF);
  EXPECT_EQ(VUZAnalytics::consentSettingsTCF(), (ns::Dictionary{{"ad_storage", "denied"}}));
  EXPECT_EQ(VUZAnalytics::persistedConsentSource(), VUZConsentSourceTCF);

  // The application's consent ranks with TCF data; the whole merged settings are kept.
  VUZAnalytics::setConsent({{"analytics_storage", "denied"}}, VUZConsentSettings3P);
  EXPECT_EQ(VUZConsentSettingsUtil::consentSource(), VUZConsentSourceAPI);
  // The first call's "ad_storage" came from TCF data, yet it is stored under the application's key
  // too, because what is written is the result of the merge and not the call's own dictionary.
  EXPECT_EQ(VUZAnalytics::consentSettings3P(),
            (ns::Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}}));
  EXPECT_EQ(VUZAnalytics::persistedConsentSource(), VUZConsentSourceAPI);
  EXPECT_EQ(reports.withCode(25055).size(), 1u) << "only the application's consent is described";

  // Without a key the consent counts as the class's own, which ranks below the application's
  // consent now in force. The call is refused as a whole: it is reported, the settings stay as
  // they were and nothing is stored under the class's own key.
  VUZAnalytics::setConsent({{"ad_storage", "granted"}});
  EXPECT_EQ(reports.withCode(25043).size(), 1u);
  EXPECT_EQ(VUZConsentSettingsUtil::consentSettings(),
            (ns::Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}}));
  EXPECT_FALSE(VUZAnalytics::consentSettings1P());

  // A key of its own choosing counts as the class's own consent.
  restartAnalytics();
  // The restart drops the consent in memory and this call the stored one. Both must go first, or
  // the weaker consent set next would be refused as the one above was.
  VUZAnalytics::clearConsent();
  VUZAnalytics::setConsent({{"ad_user_data", "granted"}}, "some_key");
  EXPECT_EQ(VUZConsentSettingsUtil::consentSource(), VUZConsentSourceOtherKey);
  EXPECT_EQ(VUZAnalytics::consentSettings1P(), (ns::Dictionary{{"ad_user_data", "granted"}}));
}

// Each case plants a stored state, restarts so that memory is empty, loads, and compares the
// settings and the source. Sources 5 and 10 rank alike and the later call wins between them.
TEST_F(AnalyticsTest, StoredConsentLoadsWithTheLatestSourcesSettingsAndItsSourceCapped) {
  struct Case {
    const char* name;
    // Plants the stored state, either by writing raw keys, which allows pairs of source and
    // dictionary that do not match, or by real consent calls.
    std::function<void()> store;
    // None means that no consent applies at all, which is not the same as an empty dictionary.
    std::optional<ns::Dictionary> settings;
    // The source expected after the load, which may differ from the one stored.
    std::int64_t source;
  };
  const std::vector<Case> cases = {
      {"nothing stored", [] {}, std::nullopt, VUZConsentSourceNone},
      {"own consent with its source",
       [] {
         suite().setObject(ns::Value(ns::Dictionary{{"ad_storage", "denied"}}), VUZConsentSettings1P);
         suite().setInteger(30, VUZAnalyticsConsentSourceKey);
       },
       ns::Dictionary{{"ad_storage", "denied"}}, 30},
      {"own consent with a weaker source",
       [] {
         suite().setObject(ns::Value(ns::Dictionary{{"ad_storage", "denied"}}), VUZConsentSettings1P);
         // The class's own consent loads with a source of at most 40, so the stored 50 comes back
         // as 40, while the 30 of the case before is kept.
         suite().setInteger(50, VUZAnalyticsConsentSourceKey);
       },
       ns::Dictionary{{"ad_storage", "denied"}}, 40},
      {"a source without its own dictionary",
       [] {
         suite().setObject(ns::Value(ns::Dictionary{{"ad_storage", "granted"}}), VUZConsentSettingsTCF);
         // 30 points to the class's own consent, but only the TCF dictionary exists. The load
         // falls back to that dictionary and takes its source, 5, in place of the stored 30.
         suite().setInteger(30, VUZAnalyticsConsentSourceKey);
       },
       ns::Dictionary{{"ad_storage", "granted"}}, 5},
      {"TCF data, then the application's consent",
       [] {
         VUZAnalytics::setConsent({{"ad_storage", "denied"}}, VUZConsentSettingsTCF);
         // Equal rank lets the later call replace the earlier one, so "granted" and source 10 are
         // expected. The next case makes the calls in the other order and expects "denied" and 5.
         VUZAnalytics::setConsent({{"ad_storage", "granted"}}, VUZConsentSettings3P);
       },
       ns::Dictionary{{"ad_storage", "granted"}}, 10},
      {"the application's consent, then TCF data",
       [] {
         VUZAnalytics::setConsent({{"ad_storage", "granted"}}, VUZConsentSettings3P);
         VUZAnalytics::setConsent({{"ad_storage", "denied"}}, VUZConsentSettingsTCF);
       },
       ns::Dictionary{{"ad_storage", "denied"}}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the consent that the case before left in memory. Otherwise it could outrank or merge
    // with what this case's own calls set.
    restartAnalytics();
    VUZAnalytics::clearConsent();
    c.store();
    restartAnalytics();  // the stored consent is all that is left
    // Guards the checks below: if consent had survived the restart, they could pass without the
    // load doing anything.
    ASSERT_EQ(VUZConsentSettingsUtil::consentSource(), VUZConsentSourceNone);
    VUZAnalytics::loadPersistedConsentSettings();
    EXPECT_EQ(VUZConsentSettingsUtil::consentSettings(), c.settings);
    EXPECT_EQ(VUZConsentSettingsUtil::consentSource(), c.source);
  }

  // The start loads them while no consent applies.
  restartAnalytics();
  // Relies on what the last case in the table left stored, TCF data with "ad_storage" denied. A
  // case added at the end of the table changes what is expected here.
  start();
  EXPECT_EQ(VUZConsentSettingsUtil::consentSettings(), (ns::Dictionary{{"ad_storage", "denied"}}));
  EXPECT_EQ(VUZConsentSettingsUtil::consentSource(), VUZConsentSourceTCF);
}

// Whenever no consent call is between its priority check and its
// persistence (the consent lock is free), what is stored is what applies.
TEST_F(AnalyticsTest, ConcurrentConsentCallsNeverLeaveTheStoredConsentBehindTheCurrentOne) {
  // Tells both callers to stop. They hold it by reference, so they must be joined before it goes
  // out of scope.
  std::atomic<bool> done{false};
  const auto caller = [&done](const std::string& key, const std::string& status) {
    // The key and status are copied into the returned closure, because the references passed to
    // the outer one do not outlive the call that makes the thread's body.
    return [&done, key, status] {
      while (!done) VUZAnalytics::setConsent({{"ad_storage", status}}, key);
    };
  };
  VUZAnalytics::setConsent({{"ad_storage", "granted"}}, VUZConsentSettings3P);
  std::thread tcf(caller(VUZConsentSettingsTCF, "denied"));
  std::thread application(caller(VUZConsentSettings3P, "granted"));
  std::string mismatch;
  // A mismatch is recorded and ends the loop instead of failing on the spot: a fatal assertion
  // would return while the threads are still joinable, and destroying a joinable std::thread
  // terminates the program.
  for (int i = 0; i < 300 && mismatch.empty(); ++i) {
    // Held for one check and released at the end of each pass, so that the callers can change the
    // consent between checks. The stored and the current values must be read under the same hold
    // to be comparable.
    dispatch::MutexLock lock(VUZAnalyticsStoredState::consentLock());
    const std::int64_t source = VUZAnalytics::persistedConsentSource();
    // Only TCF and application consent are set in this test, so a source other than TCF means the
    // application's dictionary.
    const auto stored =
        source == VUZConsentSourceTCF ? VUZAnalytics::consentSettingsTCF() : VUZAnalytics::consentSettings3P();
    const auto current = VUZConsentSettingsUtil::consentSettings();
    if (source != VUZConsentSettingsUtil::consentSource() || stored != current) {
      mismatch = "check " + std::to_string(i) + ": stored source " + std::to_string(source) + " " +
                 ns::Value(stored.value_or(ns::Dictionary{})).description() + ", current " +
                 ns::Value(current.value_or(ns::Dictionary{})).description();
    }
  }
  // Must come before the joins, since the callers loop until they see it.
  done = true;
  tcf.join();
  application.join();
  EXPECT_EQ(mismatch, "");
}

TEST_F(AnalyticsTest, AChangedAdUserDataStateLogsDcuOnlyUnderRemoteConsentDefaults) {
  start();
  VUZAnalytics::setConsent({{"ad_user_data", "denied"}}, VUZConsentSettings3P);
  flush();
  EXPECT_TRUE(loggedEvents().empty()) << "no remote consent defaults yet";

  const auto engine = VUZAnalyticsEngine();
  // The configuration is changed on the engine's worker queue, and sync makes sure that it is in
  // place before the next consent call. A fatal assertion inside the block leaves only the block,
  // not the test.
  engine->scheduler()->workerQueue()->sync([&] {
    ASSERT_TRUE(engine->remoteConfigInstance()->updateMeasurementConfig(
        remote_config_test::ConfigBuilder(kAppID).consent().consentDefault(2, 2).build()));
  });
  // Goes from denied to granted, now with the remote defaults in place, and so accounts for the
  // one event expected below.
  VUZAnalytics::setConsent({{"ad_user_data", "granted"}}, VUZConsentSettings3P);
  VUZAnalytics::setConsent({{"ad_user_data", "granted"}, {"ad_storage", "granted"}}, VUZConsentSettings3P);
  flush();
  const auto events = loggedEvents();
  ASSERT_EQ(events.size(), 1u) << "the second call changed nothing for ad user data";
  EXPECT_EQ(events[0].origin, "auto");
  EXPECT_EQ(events[0].name, "_dcu");
  EXPECT_EQ(events[0].parameters, (ns::Dictionary{{"_r", 1}}));
}

TEST_F(AnalyticsTest, AdPersonalizationConsentIsPersistedAsThePersonalizedAdsSwitch) {
  start();
  VUZAnalytics::setConsent({{"ad_personalization", "denied"}}, VUZConsentSettings3P);
  flush();
  // The switch has three states: false, true and null for never set. Comparing with a Value keeps
  // false apart from null.
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->allowPersonalizedAds(), ns::Value(false));
  VUZAnalytics::setConsent({{"ad_personalization", "granted"}}, VUZConsentSettings3P);
  flush();
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->allowPersonalizedAds(), ns::Value(true));
  // Consent without ad personalization leaves the switch alone.
  VUZPersistedConfig::sharedInstance()->setAllowPersonalizedAds(ns::Value());
  // The switch was just cleared to null, so a write of either true or false by this call would
  // show.
  VUZAnalytics::setConsent({{"ad_storage", "granted"}}, VUZConsentSettings3P);
  flush();
  EXPECT_TRUE(VUZPersistedConfig::sharedInstance()->allowPersonalizedAds().isNull());
}

// The engine echoes each ad personalization decision back into the consent
// through "_npa" on its worker. The echo of an earlier call, arriving after a
// later call, must leave the later decision alone, even until the later
// call's own echo comes.
TEST_F(AnalyticsTest, AnEarlierAdPersonalizationEchoNeverOverwritesALaterCall) {
  start();
  const auto engine = VUZAnalyticsEngine();
  ASSERT_TRUE(engine);
  const auto worker = engine->scheduler()->workerQueue();
  auto& state = VUZAnalyticsSharedState();
  // Both calls' operations pass the entry class; their echoes wait on the worker.
  const auto passEntryClass = [&state] {
    // The order matters: the operations are drained first, then the empty block waits behind
    // whatever they have put on the serial queue.
    state.operationQueue->waitUntilAllOperationsAreFinished();
    state.serialQueue->sync([] {});
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the worker until the promise is fulfilled. It has to be queued before the first consent
  // call, or that call's echo could run before the second call is made.
  worker->async([released] { released.wait(); });

  VUZAnalytics::setConsent({{"ad_personalization", "granted"}}, VUZConsentSettings3P);
  passEntryClass();
  std::optional<std::int64_t> betweenTheEchoes;
  // A probe queued behind the first call's work and ahead of the second's. It runs when the first
  // echo is done and the second has yet to come, the only moment at which a wrongly restored
  // "granted" would show.
  worker->async([&betweenTheEchoes] { betweenTheEchoes = VUZConsentSettingsUtil::adPersonalization(); });
  VUZAnalytics::setConsent({{"ad_personalization", "denied"}}, VUZConsentSettings3P);
  passEntryClass();
  // The worker is still held, so this denial (0) comes from the consent call itself and not from
  // an echo.
  EXPECT_EQ(VUZConsentSettingsUtil::adPersonalization(), 0);
  release.set_value();
  flush();

  // An empty optional does not equal 0, so this also fails if the probe never ran.
  EXPECT_EQ(betweenTheEchoes, 0) << "the first call's echo undid the second call";
  EXPECT_EQ(VUZConsentSettingsUtil::adPersonalization(), 0);
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->allowPersonalizedAds(), ns::Value(false));
}

TEST_F(AnalyticsTest, ResetKeepsItsStateInTheSuiteUntilTheEngineHasReset) {
  // Freezes the clock, so that the load timestamp the reset records can be compared exactly.
  ns::Clock::setNow(1'700'000'000);
  VUZAnalytics::resetAnalyticsData();
  EXPECT_EQ(VUZAnalytics::loadTimestamp(), 1'700'000'000);
  // The request itself counts as the first try, before an engine exists to carry it out.
  EXPECT_EQ(VUZAnalytics::resetRetryCount(), 1);
  EXPECT_TRUE(VUZAnalytics::needFirstOpenAfterReset());
  const auto newID = VUZAnalytics::appInstanceIDAfterReset();
  ASSERT_TRUE(newID);
  EXPECT_EQ(newID->size(), 32u);
  EXPECT_EQ(VUZAnalytics::appInstanceID(), newID) << "the new ID is answered at once";

  // The engine fails the reset (one of the database's files is a folder
  // that holds a file, so the files cannot all be removed): everything
  // stays for the next start.
  const std::string blocker = VUZFilePathForDatabaseName(VUZMeasurementDatabaseName) + "-shm";
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(blocker, true, nullptr));
  ASSERT_TRUE(ns::FileManager::writeAtomically(blocker + "/keep", ns::Data{1}, nullptr));
  MonitorReports reports;
  start();
  EXPECT_EQ(reports.withCode(25037).size(), 1u);
  // The failed try must not clear the count. Only the lower bound is checked, not how many tries
  // the start adds.
  EXPECT_GE(VUZAnalytics::resetRetryCount(), 1);

  ASSERT_TRUE(ns::FileManager::removeItemAtPath(blocker, nullptr));
  VUZAnalytics::resetAnalyticsData();
  // Read before the flush, because the engine's successful reset clears this ID, as checked below.
  // It is kept to compare with the one the engine ends up with.
  const auto secondID = VUZAnalytics::appInstanceIDAfterReset();
  ASSERT_TRUE(secondID);
  flush();
  // Still the one report from the failed start: the second reset adds none.
  EXPECT_EQ(reports.withCode(25037).size(), 1u);
  EXPECT_EQ(VUZAnalytics::resetRetryCount(), 0);
  // The key is removed rather than stored as 0, which the count read above could not tell apart.
  EXPECT_TRUE(suite().objectForKey(VUZAnalyticsResetRetryCountKey).isNull());
  EXPECT_FALSE(VUZAnalytics::appInstanceIDAfterReset());
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->appInstanceID(), secondID) << "the engine took the new ID";
  // The wipe starts an experiments fetch on the frozen clock: it runs once
  // the clock moves, and the wait at the test's end must not sit it out.
  EXPECT_TRUE(sdk_test::waitForExperimentsFetch()) << "the fetch the reset started never ended";
}

TEST_F(AnalyticsTest, AResetWhileAnalyticsStorageIsDeniedKeepsNoAppInstanceID) {
  start();
  // The denial comes before the reset, so the reset finds storage already denied and makes no new
  // ID, unlike the reset in the test above. The three checks cover the engine's stored ID, the one
  // waiting for the engine and the one answered to callers.
  VUZAnalytics::setConsent({{"analytics_storage", "denied"}}, VUZConsentSettings3P);
  VUZAnalytics::resetAnalyticsData();
  flush();
  EXPECT_FALSE(VUZPersistedConfig::sharedInstance()->appInstanceID()) << "the engine was given none";
  EXPECT_FALSE(VUZAnalytics::appInstanceIDAfterReset());
  EXPECT_FALSE(VUZAnalytics::appInstanceID());
}

TEST_F(AnalyticsTest, TheSessionIDAnswersOnAGlobalQueueWithAnErrorBeforeTheEngineHasStarted) {
  struct Answer {
    // Starts at a value that is never expected as an answer, so that the 0 given with an error is
    // known to have come from the completion.
    std::int64_t sessionID = -1;
    std::optional<ns::Error> error;
    bool onGlobalQueue = false;
  };
  const auto ask = [] {
    // Shared with the completion, because ask may give up waiting and return before the completion
    // runs. Locals captured by reference would then be gone.
    auto answer = std::make_shared<Answer>();
    auto done = std::make_shared<dispatch::Semaphore>();
    VUZAnalytics::sessionIDWithCompletion([answer, done](std::int64_t sessionID, const std::optional<ns::Error>& error) {
      answer->sessionID = sessionID;
      answer->error = error;
      // Has to be read inside the completion, since it is the queue the completion runs on that is
      // checked.
      answer->onGlobalQueue = dispatch::Queue::current() == dispatch::Queue::global();
      done->signal();
    });
    EXPECT_TRUE(done->wait(kPatience));
    return *answer;
  };

  const Answer early = ask();
  EXPECT_EQ(early.sessionID, 0);
  ASSERT_TRUE(early.error);
  EXPECT_EQ(early.error->code, 13);
  EXPECT_EQ(early.error->userInfo.at(ns::NSLocalizedDescriptionKey), ns::Value("Analytics uninitialized"));
  EXPECT_TRUE(early.onGlobalQueue);

  start();
  // The application is not active: the session lasts until the timeout.
  VUZPersistedConfig::sharedInstance()->setLastSessionActivityClockTime(ns::Clock::now());
  // The session ID answered below is the value of this attribute, set straight on the engine so
  // that the expected number is known.
  VUZAnalyticsEngine()->events().setUserAttribute(
      VUZUserAttribute::initWithOrigin("auto", "_sid", VUZValue::initWithInt64(1'700'000'123), ns::Clock::now()));
  flush();
  const Answer started = ask();
  EXPECT_EQ(started.sessionID, 1'700'000'123);
  EXPECT_FALSE(started.error);
  EXPECT_TRUE(started.onGlobalQueue);

  MonitorReports reports;
  // With no completion there is nobody to answer, so the call is only reported.
  VUZAnalytics::sessionIDWithCompletion(nullptr);
  EXPECT_EQ(reports.withCode(25050).size(), 1u);
}

TEST_F(AnalyticsTest, SessionTimeoutIsStoredBeforeStartAndRefusedWhenNegative) {
  MonitorReports reports;
  VUZAnalytics::setSessionTimeoutInterval(-1);
  // Comparisons with NaN are false, so a plain test for less than zero would let it through. It
  // has to be refused like -1, which makes two reports and leaves nothing stored.
  VUZAnalytics::setSessionTimeoutInterval(std::nan(""));
  flush();
  EXPECT_EQ(reports.withCode(25060).size(), 2u);
  EXPECT_TRUE(VUZPersistedConfig::sharedInstance()->sessionTimeoutValue().isNull());

  VUZAnalytics::setSessionTimeoutInterval(900);
  flush();
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->sessionTimeoutValue(), ns::Value(900.0));
  EXPECT_EQ(reports.withCode(25059).at(0).contexts, (ns::Array{900.0}));

  // The engine's session reporter takes the stored timeout as it is made;
  // once the engine has started, a new one is the engine's to apply.
  start();
  // Taking the timeout also removes it from the store, so a null here together with 900 in the
  // reporter shows that it was handed over and not lost.
  EXPECT_TRUE(VUZPersistedConfig::sharedInstance()->sessionTimeoutValue().isNull());
  EXPECT_EQ(VUZAnalyticsEngine()->sessionReporter()->timeoutSessionInterval(), 900.0);
  VUZAnalytics::setSessionTimeoutInterval(60);
  flush();
  EXPECT_TRUE(VUZPersistedConfig::sharedInstance()->sessionTimeoutValue().isNull());
  EXPECT_EQ(VUZAnalyticsEngine()->sessionReporter()->timeoutSessionInterval(), 60.0);
  // One report for 900 and one for 60. Neither the refused values nor the handover at the start
  // adds any.
  EXPECT_EQ(reports.withCode(25059).size(), 2u);
}

// Walks down the order of precedence: a denial of analytics storage hides every ID, then comes the
// ID waiting from a reset, then the identity's own.
TEST_F(AnalyticsTest, TheAppInstanceIDFollowsConsentTheResetAndTheIdentity) {
  start();
  const auto identityID = VUZIdentity::sharedInstance()->appInstanceID();
  ASSERT_TRUE(identityID);
  EXPECT_EQ(VUZAnalytics::appInstanceID(), identityID);
  VUZAnalytics::setAppInstanceIDAfterReset("0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(VUZAnalytics::appInstanceID(), "0123456789ABCDEF0123456789ABCDEF");
  VUZAnalytics::setAppInstanceIDAfterReset("");
  EXPECT_EQ(VUZAnalytics::appInstanceID(), identityID);
  // The identity had an ID a moment ago, so the empty answer comes from the denial and not from a
  // missing ID.
  VUZAnalytics::setConsent({{"analytics_storage", "denied"}}, VUZConsentSettings3P);
  EXPECT_FALSE(VUZAnalytics::appInstanceID());
}

}  // namespace
