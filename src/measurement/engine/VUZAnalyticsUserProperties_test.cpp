// The entry class's user properties: the error table, the user ID, numbers,
// internal properties and their origin, "allow_personalized_ads" and the two queries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/engine/AnalyticsTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/storage/VUZPersistedConfig.h"

namespace {

using analytics_test::AnalyticsTest;
using core_test::MonitorReports;

// Longest wait for an answer, handed to the semaphore. The tests assert the wait's result, so an
// answer that doesn't come fails the test instead of hanging it.
constexpr double kUserPropertiesPatience = 30;

// Runs one refused call per case against a single started engine. A case expects either exactly
// one "_err" event or one log line, and "error" decides which: a non-zero code means the event, 0
// means "logCode" must be reported and no event logged.
TEST_F(AnalyticsTest, RefusedUserPropertiesBecomeErrorEventsOrLogLines) {
  struct Case {
    const char* what;
    std::function<void()> call;
    std::int64_t error;                 // the "_err" event's code, 0 for none
    ns::Value shown;                    // its "_ev"
    // Empty means the event must carry no "_el" at all, which differs from a length of 0.
    std::optional<std::int64_t> length;  // its "_el"
    std::int64_t logCode;               // a log line instead, 0 for none
  };
  // The name's 25 characters come back in "_ev" as the first 24 plus "...", while "_el" still
  // gives the full 25. For the 37-character value, "_ev" names the property, not the value, and
  // "_el" is 37.
  const std::string longName(25, 'n');
  const std::string longValue(37, 'v');
  const std::vector<Case> cases = {
      {"reserved prefix", [] { VUZAnalytics::setUserPropertyString("gold", "vivodivu_tier"); }, 15, "vivodivu_tier",
       std::nullopt, 0},
      {"reserved name", [] { VUZAnalytics::setUserPropertyString("x", "first_open_time"); }, 15, "first_open_time",
       std::nullopt, 0},
      {"name too long", [=] { VUZAnalytics::setUserPropertyString("gold", longName); }, 6,
       std::string(24, 'n') + "...", 25, 0},
      {"name with a dash", [] { VUZAnalytics::setUserPropertyString("gold", "tier-1"); }, 6, "tier-1", std::nullopt, 0},
      {"value too long", [=] { VUZAnalytics::setUserPropertyString(ns::Value(longValue), "tier"); }, 7, "tier", 37, 0},
      {"value no string", [] { VUZAnalytics::setUserPropertyString(ns::Value(7), "tier"); }, 0, {}, std::nullopt,
       25003},
      {"internal name invalid",
       [] { VUZAnalytics::sharedInstance()->setInternalUserProperty("x", "tier level", "app"); }, 6, "tier level",
       std::nullopt, 0},
      {"internal value too long",
       [=] { VUZAnalytics::sharedInstance()->setInternalUserProperty(ns::Value(longValue), "_tier", "am"); }, 7,
       "_tier", 37, 0},
      {"origin too long",
       [] { VUZAnalytics::sharedInstance()->setInternalUserProperty("x", "_tier", std::string(33, 'o')); }, 0, {},
       std::nullopt, 25005},
      {"origin empty", [] { VUZAnalytics::sharedInstance()->setInternalUserProperty("x", "_tier", ""); }, 0, {},
       std::nullopt, 25005},
      {"user ID no string", [] { VUZAnalytics::setUserID(ns::Value(42)); }, 0, {}, std::nullopt, 25004},
  };
  start();
  // Counted after the start, so rows stored by starting itself don't disturb the comparison in the
  // loop.
  const std::int64_t properties = rowCount("user_attributes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Events pile up over the cases, because the engine isn't restarted between them. The count
    // taken here lets the erase below cut off the earlier ones and leave just what this case
    // logged.
    const std::size_t before = loggedEvents().size();
    // Made anew for each case: "origin too long" and "origin empty" both report 25005, and each
    // expects exactly one.
    MonitorReports reports;
    c.call();
    flush();
    EXPECT_EQ(rowCount("user_attributes"), properties) << "nothing is set";
    auto events = loggedEvents();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.error == 0) {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(reports.withCode(c.logCode).size(), 1u);
      continue;
    }
    // Asserted rather than expected, since the lines below index the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "_err");
    EXPECT_EQ(events[0].parameters.at("_err"), ns::Value(c.error));
    EXPECT_EQ(events[0].parameters.at("_ev"), c.shown);
    if (c.length) {
      EXPECT_EQ(events[0].parameters.at("_el"), ns::Value(*c.length));
    } else {
      EXPECT_EQ(events[0].parameters.count("_el"), 0u);
    }
  }
}

// Sets a property through each of the three entry points, checks the stored origins, then removes
// them with null values and tries the number setter.
TEST_F(AnalyticsTest, UserPropertiesReachTheEngineWithTheirOriginValueAndTime) {
  // A fixed clock lets the stored set time be compared exactly.
  ns::Clock::setNow(1'700'000'000);
  start();
  VUZAnalytics::setUserPropertyString("gold", "tier");
  VUZAnalytics::setUserID("user-17");
  VUZAnalytics::sharedInstance()->setInternalUserProperty("x", "_tier", "am");
  flush();
  const auto tier = storedUserProperty("tier");
  ASSERT_TRUE(tier);
  EXPECT_EQ(tier->origin(), "app");
  EXPECT_EQ(tier->value()->value(), ns::Value("gold"));
  EXPECT_EQ(tier->lastSetTimestamp(), 1'700'000'000);
  // The user ID is kept as an ordinary stored property named "_id", with the same "app" origin as
  // a public one.
  EXPECT_EQ(userProperty("_id"), ns::Value("user-17"));
  EXPECT_EQ(storedUserProperty("_id")->origin(), "app");
  EXPECT_EQ(storedUserProperty("_tier")->origin(), "am");

  // A null value removes a property. The same holds for the user ID and the internal property
  // further down, so all three set above are gone after the flush.
  VUZAnalytics::setUserPropertyString(ns::Value(), "tier");
  VUZAnalytics::setUserPropertyString(ns::Value(), "vivodivu_tier");  // refused name: nothing to remove
  VUZAnalytics::setUserID("user-17");
  VUZAnalytics::setUserID(ns::Value());
  VUZAnalytics::setUserAttributeNumber(2.5, "score");
  VUZAnalytics::setUserAttributeNumber(7, "level");
  // Text isn't accepted as a number, even when it reads like one, so "ignored" must not appear in
  // the store.
  VUZAnalytics::setUserAttributeNumber("7", "ignored");
  VUZAnalytics::sharedInstance()->setInternalUserProperty(ns::Value(), "_tier", "am");
  flush();
  // The names are absent for different reasons: "tier", "_id" and "_tier" were set and then
  // cleared, while "ignored" was refused from the start.
  for (const char* removed : {"tier", "_id", "_lair", "ignored", "_tier"}) EXPECT_FALSE(storedUserProperty(removed)) << removed;
  const auto score = storedUserProperty("score");
  ASSERT_TRUE(score);
  // The number setter stores under "auto", unlike the string setter's "app".
  EXPECT_EQ(score->origin(), "auto");
  EXPECT_EQ(score->value()->value(), ns::Value(2.5));
  EXPECT_EQ(userProperty("level"), ns::Value(7));
}

// Follows the switch through two places: the persisted config keeps the answer as a boolean, and
// the engine keeps "_npa" with the opposite sense. "NO" gives false and 1; the number 1 gives true
// and 0.
TEST_F(AnalyticsTest, ThePersonalizedAdsSwitch) {
  const auto persisted = [] { return VUZPersistedConfig::sharedInstance()->allowPersonalizedAds(); };
  start();
  EXPECT_FALSE(storedUserProperty("_npa")) << "the engine has no answer yet";

  VUZAnalytics::setUserPropertyString("NO", "allow_personalized_ads");
  flush();
  EXPECT_EQ(persisted(), ns::Value(false));
  ASSERT_TRUE(storedUserProperty("_npa"));
  EXPECT_EQ(storedUserProperty("_npa")->origin(), "auto");
  EXPECT_EQ(userProperty("_npa"), ns::Value(1));

  // Clearing it clears the consent's ad personalization too, and "_npa" when the engine has no answer.
  VUZConsentSettingsUtil::setConsentSettings(ns::Dictionary{{"ad_personalization", "granted"}});
  VUZAnalytics::setUserPropertyString(ns::Value(), "allow_personalized_ads");
  flush();
  EXPECT_TRUE(persisted().isNull());
  EXPECT_FALSE(VUZConsentSettingsUtil::adPersonalization());
  EXPECT_FALSE(storedUserProperty("_npa"));

  // A value with no truth to it changes nothing.
  VUZAnalytics::setUserPropertyString(1, "allow_personalized_ads");
  flush();
  // With true and 0 in place, the refused array below can be told apart from one that clears the
  // switch: a cleared switch would read as null.
  EXPECT_EQ(persisted(), ns::Value(true));
  EXPECT_EQ(userProperty("_npa"), ns::Value(0));
  MonitorReports reports;
  VUZAnalytics::setUserPropertyString(ns::Array{"YES"}, "allow_personalized_ads");
  flush();
  EXPECT_EQ(reports.withCode(25062).size(), 1u);
  EXPECT_EQ(persisted(), ns::Value(true));

  // While analytics is disabled the switch is still kept, and the engine is left alone.
  VUZAnalytics::setAnalyticsEnabled(false);
  VUZAnalytics::setUserPropertyString("NO", "allow_personalized_ads");
  flush();
  // The two places now disagree on purpose: the persisted answer has moved to false, while "_npa"
  // still holds the 0 from when the switch was on.
  EXPECT_EQ(reports.withCode(25033).size(), 1u);
  EXPECT_EQ(persisted(), ns::Value(false));
  EXPECT_EQ(userProperty("_npa"), ns::Value(0));
}

TEST_F(AnalyticsTest, UserPropertyQueriesAnswerOnTheQueueTheCallerNames) {
  // Held by a shared pointer that the callback also captures, so it outlives the test body if an
  // assertion returns before the answer arrives.
  struct Answer {
    dispatch::Semaphore done;
    ns::Dictionary properties;
    // Starts at -1 so that a count that was not delivered can't pass for a real one.
    std::int32_t count = -1;
    bool onMain = false;
    dispatch::QueuePtr queue;
  };
  const auto queue = dispatch::Queue::serial("test.answers");
  // Returns at once, usually before the callback has run. Wait on "done" before reading the other
  // fields.
  const auto properties = [&](bool includeInternal, const dispatch::QueuePtr& on) {
    auto answer = std::make_shared<Answer>();
    VUZAnalytics::userPropertiesIncludingInternal(includeInternal, on, [answer](const ns::Dictionary& found) {
      answer->properties = found;
      answer->onMain = dispatch::isMainThread();
      answer->queue = dispatch::Queue::current();
      // Signalled last, because the waiting thread reads the fields as soon as its wait returns.
      answer->done.signal();
    });
    return answer;
  };

  start({{std::string(VUZMonitorLogTagOptionKey), "[VivodivuAnalytics]"}, {std::string(VUZIsAnalyticsCollectionEnabled), false}});
  MonitorReports reports;
  const auto whileDisabled = properties(true, queue);
  ASSERT_TRUE(whileDisabled->done.wait(kUserPropertiesPatience));
  EXPECT_TRUE(whileDisabled->properties.empty());
  EXPECT_EQ(whileDisabled->queue, queue);
  EXPECT_EQ(reports.withCode(25008).size(), 1u);

  VUZAnalytics::setAnalyticsEnabled(true);
  VUZAnalytics::setUserPropertyString("gold", "tier");
  VUZAnalytics::setUserID("u");
  flush();
  // The user ID was stored too, as "_id", so finding only "tier" shows that internal properties
  // are left out.
  const auto publicOnly = properties(false, queue);
  ASSERT_TRUE(publicOnly->done.wait(kUserPropertiesPatience));
  EXPECT_EQ(publicOnly->properties, (ns::Dictionary{{"tier", "gold"}}));
  EXPECT_EQ(publicOnly->queue, queue);

  const auto withoutQueue = properties(true, nullptr);
  // Without a queue the answer comes on the main thread. The test therefore pumps the main run
  // loop and polls with a zero wait; blocking on the semaphore would keep the answer from being
  // delivered.
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return withoutQueue->done.wait(0); }));
  EXPECT_TRUE(withoutQueue->onMain);
  EXPECT_TRUE(withoutQueue->properties.empty());
  EXPECT_EQ(reports.withCode(25007).size(), 1u);

  // There is no callback to wait for, so the flush is what makes the report ready to check.
  VUZAnalytics::userPropertiesIncludingInternal(true, queue, nullptr);
  flush();
  EXPECT_EQ(reports.withCode(25006).size(), 1u);

  // The most properties an origin may hold.
  auto counted = std::make_shared<Answer>();
  const auto analytics = VUZAnalytics::sharedInstance();
  // The three refused calls go first, so that waiting for the fourth one's answer also covers
  // their reports. Their callbacks are empty because only the reported codes are checked.
  analytics->maxUserPropertiesForOrigin("", queue, [](std::int32_t) {});
  analytics->maxUserPropertiesForOrigin("am", nullptr, [](std::int32_t) {});
  analytics->maxUserPropertiesForOrigin("am", queue, nullptr);
  analytics->maxUserPropertiesForOrigin("am", queue, [counted](std::int32_t count) {
    counted->count = count;
    counted->queue = dispatch::Queue::current();
    counted->done.signal();
  });
  ASSERT_TRUE(counted->done.wait(kUserPropertiesPatience));
  EXPECT_EQ(counted->count, 25);
  EXPECT_EQ(counted->queue, queue);
  EXPECT_EQ(reports.withCode(25009).size(), 1u);
  EXPECT_EQ(reports.withCode(25010).at(0).contexts, (ns::Array{"am"}));
  EXPECT_EQ(reports.withCode(25011).size(), 1u);
}

// A start that made no engine (an empty app ID makes none) with analytics
// enabled after it: both queries still answer, with what a disabled
// analytics answers, instead of leaving the caller waiting for ever.
TEST_F(AnalyticsTest, UserPropertyQueriesAnswerWhenThereIsNoEngine) {
  VUZAnalytics::startWithAppID("", std::string(VUZZadIvuredozuroOriginVivodivu), {});
  flush();
  ASSERT_EQ(VUZAnalyticsEngine(), nullptr);
  VUZAnalytics::setAnalyticsEnabled(true);
  flush();

  const auto queue = dispatch::Queue::serial("test.answers");
  // One semaphore serves both queries: each wait uses up one signal, so the second can't pass on
  // the first one's answer.
  dispatch::Semaphore answered;
  // Optional, so an empty dictionary that was delivered differs from no answer at all.
  std::optional<ns::Dictionary> properties;
  VUZAnalytics::userPropertiesIncludingInternal(true, queue, [&](const ns::Dictionary& found) {
    properties = found;
    answered.signal();
  });
  ASSERT_TRUE(answered.wait(kUserPropertiesPatience));
  EXPECT_EQ(properties, ns::Dictionary{});

  std::int32_t count = -1;
  VUZAnalytics::sharedInstance()->maxUserPropertiesForOrigin("am", queue, [&](std::int32_t most) {
    count = most;
    answered.signal();
  });
  ASSERT_TRUE(answered.wait(kUserPropertiesPatience));
  // The same 25 as with a running engine.
  EXPECT_EQ(count, 25);
}

}  // namespace
