/*
 * Drives the session reporter on a clock the tests move by hand, and checks the logged events, the
 * persisted session state and the user properties that result. Some tests go through the engine's
 * own reporter, which follows activate() and resign(); others build a second reporter over the
 * same persisted state and call its methods directly. Both see one session number and one last
 * activity time, so what one does to a session is visible to the other. Clock steps are chosen
 * around the 1,800 s default timeout and the 3,600 s engagement cap, and forget() marks the point
 * from which named() counts events.
 */
#include "measurement/reporters/VUZSessionReporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "measurement/core/VUZAlarm.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/reporters/ReportersTestSupport.h"
#include "measurement/reporters/VUZReporterSupport.h"
#include "measurement/storage/VUZPersistedConfig.h"

namespace {

using core_test::MonitorReports;
using reporters_test::kNow;
using reporters_test::plain;

// Shared set-up of the tests below. reporter_ holds either a reporter from make() or, in the
// Engagement test, the engine's own, so helpers and case lambdas can work on whichever one is
// under test.
class VUZSessionReporterTest : public reporters_test::ReporterTest {
 protected:
  void SetUp() override {
    ReporterTest::SetUp();
    config_ = VUZPersistedConfig::sharedInstance();
  }
  void TearDown() override {
    // Released before the base class tears down: dropping the last reference to a reporter from
    // make() cancels its timer, which should happen while the surroundings it uses still stand.
    reporter_.reset();
    ReporterTest::TearDown();
  }

  // The engine's own reporter, which hears the application through the
  // screen-view reporter.
  std::shared_ptr<VUZSessionReporter> engineReporter() { return engine()->sessionReporter(); }

  // A reporter of the test's own, over the same persisted state and settings.
  std::shared_ptr<VUZSessionReporter> make(bool enabled = true) {
    // A new reporter sets both uptime marks to now, so time that passed before make() never shows
    // up as engagement. It also consumes a stored timeout, which is why a second make() can answer
    // differently from the first.
    reporter_ = VUZSessionReporter::initWithPersistedConfig(config_, settings_);
    // With the application active this may start a due session and arms the timer; with it
    // inactive the stored session state is left as the test prepared it.
    if (enabled) reporter_->setReportingEnabled(true);
    return reporter_;
  }

  // The "_et" of each "_e" logged since the last forget().
  std::vector<std::int64_t> engagements() {
    std::vector<std::int64_t> out;
    for (const auto& e : named("_e")) out.push_back(plain(e.parameters, "_et").asInteger());
    return out;
  }

  // Runs the main queue, where the engagement timer fires, until `count` "_e" were logged.
  void waitForEngagements(std::size_t count) {
    // Advancing the clock alone does not run the timer's work; the main queue has to be pumped.
    // The wait ends at `count` or more, so callers compare the exact list afterwards.
    EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] { return named("_e").size() >= count; }));
  }

  static std::int64_t stored(const std::string& name) { return userProperty(name).asInteger(); }

  std::shared_ptr<VUZPersistedConfig> config_;
  std::shared_ptr<VUZSessionReporter> reporter_;
};

// The engine is started first, on a fresh home, and the application
// activated afterwards.
TEST_F(VUZSessionReporterTest, TheFirstActivationStartsSessionOneAndReactivationsStartOthersAfterTheTimeout) {
  EXPECT_TRUE(named("_s").empty());  // enabled while inactive: nothing
  // The session is the activation's, not the engine's start: its ID is the
  // second of the activation, truncated.
  ns::Clock::advance(12.75);
  activate();
  ASSERT_EQ(named("_s").size(), 1u);
  const auto start = named("_s")[0];
  EXPECT_EQ(start.origin, "auto");
  EXPECT_EQ(start.timestamp, kNow + 12.75);
  // kNow is 1700000000, so the activation at 1700000012.75 gives the ID 1700000012, while the
  // event's timestamp above keeps the fraction.
  EXPECT_EQ(plain(start.parameters, "_sid"), ns::Value(std::int64_t{1700000012}));
  EXPECT_EQ(plain(start.parameters, "_sno"), ns::Value(std::int64_t{1}));
  EXPECT_EQ(config_->sessionNumber(), 1);
  EXPECT_EQ(config_->lastSessionActivityClockTime(), kNow + 12.75);
  EXPECT_EQ(stored("_sid"), 1700000012);
  EXPECT_EQ(stored("_sno"), 1);
  EXPECT_TRUE(engineReporter()->userEngagementTimer()->scheduledTimestamp());

  struct Step {
    const char* label;
    double after;  // seconds of clock time since the last activity
    bool starts;
  };
  // The timeout is 1,800 s and the comparison is strict: a distance of exactly 1,800 starts
  // nothing, 1,801 does. The distance is taken without its sign, so -1,801 starts a session as
  // well. The expected session numbers are therefore 1, 1, 2 and 3.
  const Step steps[] = {
      {"within the timeout", 1000, false},
      {"exactly the timeout", 1800, false},
      {"past the timeout", 1801, true},
      {"clock set back past the timeout", -1801, true},
  };
  std::int64_t number = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    resign();
    EXPECT_FALSE(engineReporter()->userEngagementTimer()->scheduledTimestamp());
    // Resigning accounts engagement and may log "_e"; forgetting after it leaves just the events
    // of the coming activation.
    forget();
    // The base is read after resign(), whose accounting moved the last activity, so the steps do
    // not add up: the second is 1,800 s away, not 2,800. Session distance uses clock time while
    // engagement uses uptime, so the wall time can be moved alone, even backwards.
    ns::Clock::setWallTimeOnly(config_->lastSessionActivityClockTime() + step.after);
    activate();
    if (step.starts) ++number;
    const auto starts = named("_s");
    ASSERT_EQ(starts.size(), step.starts ? 1u : 0u);
    if (step.starts) EXPECT_EQ(plain(starts[0].parameters, "_sno"), ns::Value(number));
    EXPECT_EQ(config_->sessionNumber(), number);
    EXPECT_EQ(stored("_sno"), number);
    // The timer is armed by the activation itself, whether or not a session started.
    EXPECT_TRUE(engineReporter()->userEngagementTimer()->scheduledTimestamp());
  }
}

// An activation before the engine's reporter is on: the session starts when
// analytics is enabled while the application is active.
TEST_F(VUZSessionReporterTest, EnablingStartsADueSessionOnlyWhileActive) {
  VUZAnalytics::setAnalyticsEnabled(false);
  // The switch reaches the reporter on the engine's worker queue. Without the flush the activation
  // could still find reporting on and start a session.
  flush();
  activate();
  EXPECT_TRUE(named("_s").empty());
  EXPECT_EQ(config_->sessionNumber(), 0);  // not even its number
  engineReporter()->logSessionStartEvent();
  EXPECT_EQ(config_->sessionNumber(), 0);

  VUZAnalytics::setAnalyticsEnabled(true);
  flush();
  ASSERT_EQ(named("_s").size(), 1u);
  EXPECT_EQ(config_->sessionNumber(), 1);
  EXPECT_TRUE(engineReporter()->userEngagementTimer()->scheduledTimestamp());
  // The session begun above set the last activity to now, so the distance is 0 and a repeated
  // enable raises nothing.
  engineReporter()->setReportingEnabled(true);  // not due again
  EXPECT_EQ(named("_s").size(), 1u);

  VUZAnalytics::setAnalyticsEnabled(false);
  flush();
  // Disabling cancels the timer even though the application is still active.
  EXPECT_FALSE(engineReporter()->userEngagementTimer()->scheduledTimestamp());
}

TEST_F(VUZSessionReporterTest, SessionTestsOfTheInactiveApplication) {
  // No activation yet: the application is inactive.
  config_->setLastSessionActivityClockTime(kNow - 100);
  // Enabling while inactive begins no session, so the stored time of 100 s ago survives for the
  // tests below.
  make();
  EXPECT_FALSE(reporter_->isSessionExpired());
  EXPECT_TRUE(reporter_->extendSession());
  EXPECT_EQ(config_->lastSessionActivityClockTime(), kNow);

  ns::Clock::advance(1801);
  // This test just compares and leaves the stored time alone; extendSession below goes through the
  // expiry test, which clears it.
  EXPECT_TRUE(reporter_->shouldStartNewSession());
  EXPECT_FALSE(reporter_->extendSession());
  EXPECT_EQ(config_->lastSessionActivityClockTime(), 0.0);  // cleared when the expiry is noticed
  // A cleared time of 0.0 lies far more than the timeout from now, so the session stays expired
  // until a new one begins.
  EXPECT_TRUE(reporter_->isSessionExpired());

  // The engine's start: due, begun once.
  EXPECT_TRUE(reporter_->startNewSessionIfDue());
  // The first call set the last activity to now in the same step that raised the number, so the
  // second finds a distance of 0.
  EXPECT_FALSE(reporter_->startNewSessionIfDue());
  EXPECT_EQ(config_->sessionNumber(), 1);
  EXPECT_FALSE(reporter_->isSessionExpired());
  const auto sid = reporter_->sessionIDPropertyWithTimestamp(kNow + 1801.9);
  ASSERT_TRUE(sid);
  // Truncated, not rounded: 1700001801.9 gives 1700001801. The time the property was set keeps its
  // fraction.
  EXPECT_EQ(sid->value()->int64Value(), 1700001801);
  EXPECT_EQ(sid->lastSetTimestamp(), kNow + 1801.9);
  // Converting a NaN to an integer is undefined in C++, so such a timestamp has to be refused
  // before the conversion.
  EXPECT_FALSE(reporter_->sessionIDPropertyWithTimestamp(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(reporter_->sessionNumberProperty()->value()->int64Value(), 1);

  // Active, no session counts as expired.
  activate();
  ns::Clock::advance(5000);
  // 5,000 s is well past the timeout, yet being active overrides it, and the extension below
  // succeeds for the same reason.
  EXPECT_FALSE(reporter_->isSessionExpired());
  EXPECT_TRUE(reporter_->extendSession());
}

TEST_F(VUZSessionReporterTest, TheTimeoutComesFromAStoredValueOrTheSettings) {
  config_->setSessionTimeoutValue(ns::Value(60.0));
  EXPECT_EQ(make()->timeoutSessionInterval(), 60.0);
  EXPECT_TRUE(config_->sessionTimeoutValue().isNull());  // taken once
  // The stored 60 was removed by the previous make(), so this reporter falls back to the remote
  // default.
  EXPECT_EQ(make()->timeoutSessionInterval(), 1800.0);
  settings_->set("measurement.session.default_timeout_interval", 90);
  EXPECT_EQ(make()->timeoutSessionInterval(), 90.0);

  MonitorReports reports;
  config_->setLastSessionActivityClockTime(kNow - 10);
  // The old timeout of 90 s is applied first: 10 s have passed, so the session is not expired and
  // its stored time stays. The new value then becomes 0.
  reporter_->setTimeoutSessionInterval(-5);
  EXPECT_EQ(reports.withCode(33001).size(), 1u);
  EXPECT_EQ(reporter_->timeoutSessionInterval(), 0.0);
  // Now the old timeout is 0, so the 10 s already passed expire the inactive application's session
  // before the new value is kept.
  reporter_->setTimeoutSessionInterval(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(reports.withCode(33001).size(), 2u);
  ns::Clock::advance(0.5);
  // With a timeout of 0 a session is due as soon as clock time and last activity differ at all.
  EXPECT_TRUE(reporter_->shouldStartNewSession());
}

// Runs each case on the engine's reporter right after an activation, so the engagement marks start
// at that moment, and compares the "_et" values in milliseconds, in the order logged.
TEST_F(VUZSessionReporterTest, Engagement) {
  const VUZScreen home("Home", "HomeView", 41);
  struct Case {
    const char* label;
    bool efficient = false;
    bool redundantRemoval = false;
    double engagementInterval = 3600;
    // Captures the test by reference, so it uses the reporter_ assigned in the loop below, not the
    // one present when the table is built.
    std::function<void()> run;
    std::vector<std::int64_t> engagements;
  };
  const auto advance = [](double seconds) { ns::Clock::advance(seconds); };
  const Case cases[] = {
      {"resign after 42.5 s", false, false, 3600,
       [&] {
         advance(42.5);
         reporter_->handleAppWillResignActiveWithScreen(nullptr);
         // The accounting done on resigning re-arms the timer, so the cancellation has to have the
         // last word.
         EXPECT_FALSE(reporter_->userEngagementTimer()->scheduledTimestamp());
       },
       {42500}},
      {"the timer fires every hour", false, false, 3600,
       [&] {
         std::atomic<int> ticks{0};
         const auto token = ns::NotificationCenter::defaultCenter()->addObserver(
             kVUZSessionReporterEngagementTimerDidFire, ns::Value(), [&](const ns::Notification&) { ++ticks; });
         // One second short of the interval: draining the main queue must find no timer due.
         advance(3599);
         dispatch::runloop::drainMain();
         EXPECT_TRUE(named("_e").empty());
         advance(1);
         waitForEngagements(1);
         advance(3600);
         // The first firing moved the mark, so the second hour counts 3,600,000 ms again and not
         // 7,200,000.
         waitForEngagements(2);
         EXPECT_EQ(ticks.load(), 2);
         EXPECT_TRUE(reporter_->userEngagementTimer()->scheduledTimestamp());  // re-armed
         // The observer refers to the local `ticks` and must be gone before that variable is.
         ns::NotificationCenter::defaultCenter()->removeObserver(token);
       },
       {3600000, 3600000}},
      {"a longer interval is still cut at 3,600 s", false, false, 6000,
       [&] {
         // The 6,000 s timer has not fired yet, so the whole 5,000 s is pending; 5,000,000 ms is
         // cut to 3,600,000.
         advance(5000);
         reporter_->handleAppWillResignActiveWithScreen(nullptr);
       },
       {3600000}},
      {"an interval of zero arms no timer, which would fire without end", false, false, 0,
       [&] {
         EXPECT_FALSE(reporter_->userEngagementTimer()->scheduledTimestamp());
         dispatch::runloop::drainMain();
         EXPECT_TRUE(named("_e").empty());
         advance(5);
         reporter_->handleAppWillResignActiveWithScreen(nullptr);
       },
       {5000}},
      {"a screen change under 1 s", false, false, 3600,
       [&] {
         advance(0.5);
         reporter_->handleScreenDidChangeFromScreen(&home, nullptr);
       },
       {}},
      {"a screen change after 2 s reports the screen left", false, false, 3600,
       [&] {
         advance(2);
         reporter_->handleScreenDidChangeFromScreen(&home, nullptr);
         const auto e = named("_e").at(0);
         EXPECT_EQ(plain(e.parameters, "_si"), ns::Value(41));
         EXPECT_EQ(plain(e.parameters, "_sn"), ns::Value("Home"));
         EXPECT_FALSE(e.parameters.contains("_fr"));
         reporter_->handleScreenDidChangeFromScreen(nullptr, &home);  // no screen left: nothing
       },
       {2000}},
      {"efficient: a screen change is marked and the screen view cuts the same span", true, false, 3600,
       [&] {
         advance(3);
         reporter_->handleScreenDidChangeFromScreen(&home, nullptr);
         EXPECT_EQ(plain(named("_e").at(0).parameters, "_fr"), ns::Value(1));
         // A screen change's "_e" leaves the free-ride mark in place, so the cut still sees the
         // full 3 s that "_e" reported.
         EXPECT_EQ(reporter_->cutFreerideEngagementTimeMillis(), 3000);
         advance(2);
         EXPECT_EQ(reporter_->cutFreerideEngagementTimeMillis(), 2000);
         // Any other "_e" moves the free-ride mark.
         advance(4);
         // Measured from the cut at 5 s, not from the "_e" at 3 s: at 9 s this gives 4,000 ms
         // rather than 6,000.
         reporter_->handleAppWillResignActiveWithScreen(nullptr);
         EXPECT_EQ(reporter_->cutFreerideEngagementTimeMillis(), 0);
       },
       {3000, 4000}},
      {"efficient with redundant removal: screen changes log nothing", true, true, 3600,
       [&] {
         advance(3);
         reporter_->handleScreenDidChangeFromScreen(&home, nullptr);
       },
       {}},
      {"uptime unreadable", false, false, 3600,
       [&] {
         advance(10);
         VUZSetUptimeUnreadableForTesting(true);
         MonitorReports reports;
         // The accounting still takes place and logs an "_e" with a time of 0, the first of the
         // two expected values.
         reporter_->handleAppWillResignActiveWithScreen(nullptr);
         EXPECT_EQ(reports.withCode(33004).size(), 1u);
         EXPECT_EQ(reports.withCode(33004)[0].level, 4);
         // The mark stays at the last readable uptime.
         VUZSetUptimeUnreadableForTesting(false);
         advance(5);
         // The handler was called directly, so the application itself is still active and this
         // accounting is allowed. It covers 10 + 5 s, hence 15,000 ms.
         reporter_->logUserEngagementEvent();
       },
       {0, 15000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings_->set("measurement.collection.efficient_engagement_reporting_enabled", c.efficient ? 1 : 0);
    settings_->set("measurement.collection.redundant_engagement_removal_enabled", c.redundantRemoval ? 1 : 0);
    // Set before activate(), because the activation arms the timer with this interval.
    settings_->set("measurement.session.event_user_engagement_interval", c.engagementInterval);
    activate();
    reporter_ = engineReporter();
    forget();
    c.run();
    EXPECT_EQ(engagements(), c.engagements);
    for (const auto& e : named("_e")) EXPECT_EQ(e.origin, "auto");
    // Makes the next activate() a real activation with new marks. Anything logged here comes after
    // the comparison and is dropped by the next forget().
    resign();
  }
}

TEST_F(VUZSessionReporterTest, WhileDisabledEngagementIsAccountedButNotLogged) {
  activate();
  forget();
  // Made after the activation, so its marks start here, with the timer idle and reporting off.
  make(false);
  config_->setLastSessionActivityClockTime(kNow - 100);
  ns::Clock::advance(30);
  // Answers 0 because no "_e" carried the 30 s; the marks move all the same and that span is given
  // up.
  EXPECT_EQ(reporter_->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
  EXPECT_TRUE(named("_e").empty());
  EXPECT_EQ(config_->lastSessionActivityClockTime(), kNow + 30);
  EXPECT_TRUE(reporter_->userEngagementTimer()->scheduledTimestamp());  // re-armed all the same
  reporter_->setReportingEnabled(true);
  ns::Clock::advance(7);
  // Counts from the mark moved while disabled: 7,000 ms, not 37,000. Enabling started no session,
  // as the last activity had just been set to now.
  EXPECT_EQ(reporter_->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 7000);
}

// The negative engagement time is reported with the reporter's lock free:
// the log line's observer can ask the reporter itself. The probe runs on
// another thread, so a lock still held only makes it wait, and the wait
// ends long before it could trip a loaded machine.
TEST_F(VUZSessionReporterTest, TheNegativeEngagementTimeIsReportedOutsideTheLock) {
  activate();
  make();
  ns::Clock::advance(10);
  std::atomic<int> reported{0};
  std::atomic<bool> heldWhileReporting{false};
  VUZMeasurementMonitor().setReportObserverForTesting(
      [&](VUZLogLevel, std::int64_t code, const std::string&, const ns::Array&) {
        if (code != 33004) return;
        ++reported;
        // Shared with the probe thread, which may outlive the wait and must still have a promise
        // to fulfil.
        auto answered = std::make_shared<std::promise<void>>();
        auto probe = answered->get_future();
        // Detached rather than joined: if the lock were held by the waiting thread, a join would
        // never return, whereas the timed wait turns that into a failed expectation. The copied
        // pointer keeps the reporter alive for the probe.
        std::thread([reporter = reporter_, answered] {
          reporter->isReportingEnabled();
          answered->set_value();
        }).detach();
        if (probe.wait_for(std::chrono::seconds(30)) != std::future_status::ready) heldWhileReporting = true;
      });
  VUZSetUptimeUnreadableForTesting(true);
  // Both ways to the report are tried, the accounting and the plain query, so two reports are
  // expected.
  reporter_->logEngagementEventAndReturnTimeWithScreen(nullptr, false);
  reporter_->incurredEngagementTime();
  VUZSetUptimeUnreadableForTesting(false);
  // The observer refers to locals of this test and has to be removed before they go out of scope.
  VUZMeasurementMonitor().setReportObserverForTesting(nullptr);
  EXPECT_EQ(reported.load(), 2);
  EXPECT_FALSE(heldWhileReporting.load());
}

// Inactive calls are refused with a report each, 33005 for the session start and 33006 for the
// accounting, and leave the session number at 0.
TEST_F(VUZSessionReporterTest, NothingIsAccountedOrStartedBeforeTheFirstActivation) {
  make();
  MonitorReports reports;
  reporter_->logSessionStartEvent();
  EXPECT_EQ(reporter_->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
  EXPECT_EQ(reports.withCode(33005).size(), 1u);
  EXPECT_EQ(reports.withCode(33006).size(), 1u);
  EXPECT_TRUE(named("_s").empty());
  EXPECT_TRUE(named("_e").empty());
  EXPECT_EQ(config_->sessionNumber(), 0);
}

TEST_F(VUZSessionReporterTest, TheEnginesSessionStartEvent) {
  activate();
  VUZScreenViewReporter::sharedInstance()->trackScreenWithParameters({{"screen_name", "Home"}}, kNow);
  // The screen is recorded on the screen-view reporter's queue; without settling, the event below
  // could be built before there is a current screen.
  settleReporters();
  const auto foreground = VUZCreateSessionStartEvent(3, false, kNow + 0.75);
  ASSERT_TRUE(foreground);
  EXPECT_EQ(foreground->origin(), "auto");
  EXPECT_EQ(foreground->timestamp(), kNow + 0.75);
  EXPECT_EQ(plain(foreground->parameters(), "_sid"), ns::Value(std::int64_t{1700000000}));
  // The number is the caller's, put in as given; the persisted session number plays no part here.
  EXPECT_EQ(plain(foreground->parameters(), "_sno"), ns::Value(std::int64_t{3}));
  EXPECT_EQ(plain(foreground->parameters(), "_sn"), ns::Value("Home"));
  EXPECT_FALSE(foreground->parameters().contains("_aib"));

  const auto background = VUZCreateSessionStartEvent(4, true, kNow);
  ASSERT_TRUE(background);
  EXPECT_EQ(plain(background->parameters(), "_aib"), ns::Value(std::int64_t{1}));
  // The tracked screen is still current, but a background start carries "_aib" in place of the
  // screen's parameters.
  EXPECT_FALSE(background->parameters().contains("_si"));
}

}  // namespace

// Started while the application is already active: the activation came
// before the engine had a session reporter, so the first open starts the
// session, at the time the library was loaded.
class VUZSessionReporterActiveAtStartTest : public VUZSessionReporterTest {
 protected:
  // Runs ahead of the engine's start, so the activation finds no reporter to start a session.
  void beforeStart() override {
    activate();
    VUZAnalytics::setLoadTimestamp(kNow - 30);
  }
};

TEST_F(VUZSessionReporterActiveAtStartTest, TheFirstOpenStartsTheSessionAtTheLoadTime) {
  const auto all = storedEvents();
  std::vector<std::string> names;
  for (const auto& event : all) names.push_back(event.name);
  ASSERT_EQ(std::count(names.begin(), names.end(), "_s"), 1) << ::testing::PrintToString(names);
  const auto firstOpen = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.name == "_f"; });
  const auto start = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.name == "_s"; });
  // Both iterators must point at events before their distances are compared; the count of 1 above
  // already vouches for `start`.
  ASSERT_NE(firstOpen, all.end());
  EXPECT_LT(firstOpen - all.begin(), start - all.begin());
  EXPECT_EQ(firstOpen->timestamp, kNow - 30);
  EXPECT_EQ(start->timestamp, kNow - 30);
  // 1700000000 - 30: the ID follows the load time, not the moment the engine started.
  EXPECT_EQ(plain(start->parameters, "_sid"), ns::Value(std::int64_t{1699999970}));
  EXPECT_EQ(plain(start->parameters, "_sno"), ns::Value(std::int64_t{1}));
  EXPECT_EQ(stored("_sid"), 1699999970);
  EXPECT_EQ(stored("_sno"), 1);

  // A re-activation within the timeout starts none.
  resign();
  // 600 s is within the 1,800 s timeout, so the number must stay at 1.
  ns::Clock::advance(600);
  activate();
  EXPECT_TRUE(named("_s").empty());
  EXPECT_EQ(config_->sessionNumber(), 1);
}
