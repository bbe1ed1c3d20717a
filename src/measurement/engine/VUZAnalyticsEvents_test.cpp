// The entry class's events: the public name check and its "_err" events, the
// screen-view road, screen parameters, timestamps against queue order, the
// forwarded-event screen, the interceptor, listeners, "_aeid" and the safelist.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/engine/AnalyticsTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/reporters/VUZScreenViewReporter.h"
#include "storekit/SKScriptedStore.h"

namespace {

using analytics_test::AnalyticsTest;
using analytics_test::LoggedEvent;
using core_test::MonitorReports;

std::vector<LoggedEvent> named(const std::vector<LoggedEvent>& events, const std::string& name) {
  std::vector<LoggedEvent> out;
  for (const auto& event : events) {
    if (event.name == name) out.push_back(event);
  }
  return out;
}

TEST_F(AnalyticsTest, APublicNameTheCheckRefusesBecomesAnErrorEventAndADroppedEventCount) {
  struct Case {
    std::string name;
    std::int64_t error;
    std::string shownName;
  };
  const std::string longName(41, 'a');
  const std::vector<Case> cases = {
      {"vivodivu_level", 13, "vivodivu_level"},  // reserved prefix
      {"first_open", 13, "first_open"},          // reserved name
      {longName, 2, std::string(40, 'a') + "..."},
      {"1st_level", 2, "1st_level"},
      {"", 2, ""},
  };
  start();
  for (const auto& c : cases) VUZAnalytics::logEventWithName(c.name, {{"level", 3}});
  flush();

  const auto errors = named(loggedEvents(), "_err");
  ASSERT_EQ(errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(errors[i].origin, "auto");
    EXPECT_EQ(errors[i].parameters.at("_err"), ns::Value(cases[i].error));
    EXPECT_EQ(errors[i].parameters.at("_ev"), ns::Value(cases[i].shownName));
  }
  EXPECT_EQ(loggedEvents().size(), cases.size()) << "none of the refused events is logged";
  EXPECT_EQ(diagnostics("event_dropped_count", "invalid_event_name"), static_cast<std::int64_t>(cases.size()));
}

std::vector<LoggedEvent> without(const std::vector<LoggedEvent>& events, const std::string& name) {
  std::vector<LoggedEvent> out;
  for (const auto& event : events) {
    if (event.name != name) out.push_back(event);
  }
  return out;
}

// With the screen-view reporter, whose "_vs" events follow on its own queue.
class AnalyticsScreenTest : public AnalyticsTest {
 protected:
  static void flushScreenViews() {
    flush();
    VUZScreenViewReporter::sharedInstance()->queue()->sync([] {});
    flush();
  }
};

TEST_F(AnalyticsScreenTest, ScreenViewsGoToTheReporterFromThePublicAndInternalEntriesOnly) {
  ns::Clock::setNow(1'700'000'000);
  start();
  VUZAnalytics::logEventWithName("screen_view", {{"screen_name", "Home"}});
  VUZAnalytics::logInternalEventWithOrigin("auto", "screen_view", {{"screen_name", "Settings"}});
  VUZAnalytics::logInternalEventWithOrigin("auto", "screen_view", 1'600'000'000, {{"screen_name", "Timed"}});
  VUZAnalytics::logEventWithOrigin("app", true, "screen_view", {{"screen_name", "Forwarded"}}, 1'600'000'001, true,
                                   true);
  flushScreenViews();
  const auto events = loggedEvents();
  const auto views = named(events, "_vs");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].parameters.at("_sn"), ns::Value("Home"));
  EXPECT_EQ(views[0].origin, "app");
  EXPECT_EQ(views[0].timestamp, 1'700'000'000);
  EXPECT_EQ(views[1].parameters.at("_sn"), ns::Value("Settings"));
  EXPECT_EQ(views[1].parameters.at("_pn"), ns::Value("Home"));
  const auto logged = named(events, "screen_view");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].parameters.at("screen_name"), ns::Value("Timed"));
  EXPECT_EQ(logged[0].timestamp, 1'600'000'000);
  EXPECT_EQ(logged[1].parameters.at("screen_name"), ns::Value("Forwarded"));
  EXPECT_EQ(logged[1].timestamp, 1'600'000'001);
}

TEST_F(AnalyticsScreenTest, TheReportersScreenIsAddedAsItWasAtTheCallUnlessTheEventCarriesOne) {
  start();
  const auto reporter = VUZScreenViewReporter::sharedInstance();
  // The tracked screen is current at once, before its "_vs" is logged.
  reporter->trackScreenWithParameters({{"screen_name", "Home"}}, ns::Clock::now());
  const ns::Value home = held(reporter->screenParameters().at("_si"));
  VUZAnalytics::logEventWithName("tap", {});
  VUZAnalytics::logEventWithName("own_screen", {{"_sn", "Cart"}});
  VUZAnalytics::logInternalEventWithOrigin("auto", "_timed", 1'600'000'000, {});
  reporter->trackScreenWithParameters({{"screen_name", "Later"}}, ns::Clock::now());
  // Only a forwarded event's own screen is taken out of its parameters.
  VUZAnalytics::logEventWithOrigin("app+sst", false, "forwarded", {{"_sn", "Shop"}, {"item", "x"}}, 1'600'000'000,
                                   false, true);
  VUZAnalytics::logEventWithOrigin("app", false, "not_forwarded", {{"_sn", "Shop"}}, 1'600'000'000, false, true);
  flushScreenViews();
  const auto events = without(loggedEvents(), "_vs");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].parameters, (ns::Dictionary{{"_sn", "Home"}, {"_si", home}}));
  // Its own screen kept the reporter's off; as a public event's parameter
  // the engine then refuses it.
  EXPECT_EQ(events[1].parameters, (ns::Dictionary{{"_err", 3}, {"_ev", "_sn"}}));
  EXPECT_EQ(events[2].parameters, (ns::Dictionary{{"_sn", "Home"}, {"_si", home}}));
  // Taken out of the forwarded event's parameters as its screen, which
  // without a screen ID the engine does not add.
  EXPECT_EQ(events[3].parameters, (ns::Dictionary{{"item", "x"}}));
  EXPECT_EQ(events[4].parameters, (ns::Dictionary{{"_sn", "Shop"}}));
}

TEST_F(AnalyticsTest, AcrossThreadsTheEventQueuedFirstNeverCarriesTheLaterTime) {
  ns::Clock::setNow(1'700'000'000);
  start();
  // Eight threads of a hundred events each interleave at every step; each
  // event is stored in its own transaction, and more only cost time.
  constexpr int kThreads = 8;
  constexpr int kEvents = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEvents; ++i) {
        ns::Clock::advance(0.001);  // other threads move the clock while this one logs
        VUZAnalytics::logEventWithName("thread_" + std::to_string(t), {{"i", i}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  flush();
  const auto events = loggedEvents();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEvents));
  for (std::size_t i = 1; i < events.size(); ++i) {
    ASSERT_LE(events[i - 1].timestamp, events[i].timestamp) << "event " << i << " came later with an earlier time";
  }
  // Each thread's own events keep their order too.
  std::vector<std::int64_t> next(kThreads, 0);
  for (const auto& event : events) {
    const int thread = std::stoi(event.name.substr(7));
    ASSERT_EQ(event.parameters.at("i"), ns::Value(next[static_cast<std::size_t>(thread)]++));
  }
}

TEST_F(AnalyticsTest, TheEngineGetsTheEnabledFlagAndTheInterceptorInForce) {
  std::vector<std::string> intercepted;  // the engine calls it on its worker queue
  VUZAnalytics::setLogEventInterceptor(
      [&](const std::string&, const std::string& name, const ns::Dictionary&, double) { intercepted.push_back(name); });
  start();
  MonitorReports reports;
  VUZAnalytics::logEventWithName("intercepted", {});
  VUZAnalytics::setLogEventInterceptor(nullptr);
  VUZAnalytics::logEventWithName("plain", {});
  flush();  // enablement goes straight to the serial queue, past what waits in the operation queue
  VUZAnalytics::setAnalyticsEnabled(false);
  VUZAnalytics::logEventWithName("while_off", {});
  flush();
  EXPECT_EQ(intercepted, std::vector<std::string>{"intercepted"});
  const auto events = loggedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "plain");
  EXPECT_EQ(reports.withCode(23049).size(), 1u) << "the disabled engine's refusal of \"while_off\"";
}

TEST_F(AnalyticsTest, ListenersAreAddedAndRemovedInOrderAndNotifiedOverTheTableAsItWas) {
  MonitorReports reports;
  std::vector<std::string> heard;  // touched on the serial queue only
  const auto first = VUZAnalytics::addLogEventListener([&](const std::shared_ptr<VUZEvent>& event) {
    heard.push_back("first:" + event->name());
  });
  ASSERT_TRUE(first) << "the token comes at once, before start";
  EXPECT_FALSE(VUZAnalytics::addLogEventListener(nullptr));
  VUZAnalytics::removeLogEventListener(std::nullopt);
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{25012, 25013}));
  start();

  // A listener that adds another while it is being called.
  std::optional<VUZLogEventListenerToken> added;
  const auto adding = VUZAnalytics::addLogEventListener([&](const std::shared_ptr<VUZEvent>& event) {
    heard.push_back("adding:" + event->name());
    if (!added) {
      added = VUZAnalytics::addLogEventListener(
          [&](const std::shared_ptr<VUZEvent>& later) { heard.push_back("added:" + later->name()); });
    }
  });
  flush();
  heard.clear();  // the start's own events
  const auto event = VUZEvent::initWithOrigin("app", true, "level_up", 1'700'000'000, 0, {});
  ASSERT_TRUE(event);
  VUZAnalytics::notifyEventListeners(event);
  flush();
  EXPECT_EQ(heard, (std::vector<std::string>{"first:level_up", "adding:level_up"}));
  VUZAnalytics::notifyEventListeners(event);
  flush();
  EXPECT_EQ(heard.size(), 5u);
  EXPECT_EQ(heard.back(), "added:level_up");

  reports.clear();
  VUZAnalytics::removeLogEventListener(first);
  VUZAnalytics::removeLogEventListener(first);
  VUZAnalytics::removeLogEventListener(adding);
  VUZAnalytics::removeLogEventListener(added);
  heard.clear();
  VUZAnalytics::notifyEventListeners(event);
  flush();
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{25015}));

  // With none left (the refused removal took none away), a stored event
  // costs the entry class's queues nothing.
  const auto& operations = VUZAnalyticsSharedState().operationQueue;
  operations->setSuspended(true);
  VUZAnalytics::notifyEventListeners(event);
  EXPECT_EQ(operations->operationCount(), 0u);
  VUZAnalytics::addLogEventListener([&](const std::shared_ptr<VUZEvent>& later) { heard.push_back(later->name()); });
  VUZAnalytics::notifyEventListeners(event);
  EXPECT_EQ(operations->operationCount(), 2u) << "the add, then the notification";
  operations->setSuspended(false);
  flush();
  EXPECT_EQ(heard, (std::vector<std::string>{"level_up"}));
}

// What a removal that takes nothing away tells: 25014 only while no listener
// was ever added, 25015 for a token that is not (or no longer) in the table,
// whether or not its addition has reached the table yet.
TEST_F(AnalyticsTest, ARemovalThatTakesNothingAwayTellsWhy) {
  struct Row {
    const char* name;
    void (*calls)();
    std::int64_t told;
  };
  const Row rows[] = {
      {"no listener was ever added", [] { VUZAnalytics::removeLogEventListener(VUZLogEventListenerToken{42}); },
       25014},
      {"a token removed twice before its addition reached the table",
       [] {
         const auto token = VUZAnalytics::addLogEventListener([](const std::shared_ptr<VUZEvent>&) {});
         VUZAnalytics::removeLogEventListener(token);
         VUZAnalytics::removeLogEventListener(token);
       },
       25015},
      {"a token never handed out, once a listener was added",
       [] {
         VUZAnalytics::addLogEventListener([](const std::shared_ptr<VUZEvent>&) {});
         VUZAnalytics::removeLogEventListener(VUZLogEventListenerToken{424242});
       },
       25015},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restartAnalytics();
    MonitorReports reports;
    row.calls();  // before the start: an addition waits in the operation queue
    start();
    EXPECT_EQ(reports.withCode(row.told).size(), 1u);
    EXPECT_EQ(reports.withCode(row.told == 25014 ? 25015 : 25014).size(), 0u);
  }
}

TEST_F(AnalyticsTest, AnAdEventIDBecomesAnIntegerOnlyWhenItIsAWholeNumberThatFits) {
  struct Case {
    std::string origin;
    ns::Value aeid;
    ns::Value expected;  // the held value after the conversion, or the value left as it was
    bool logged;
  };
  const std::vector<Case> cases = {
      {"am", "42", 42, false},
      {"am", "-7", -7, false},
      {"am", "+12.", 12, false},
      {"am", "9223372036854775807", INT64_MAX, false},
      {"am", "-9223372036854775808", INT64_MIN, false},
      {"am", "1.5", "1.5", true},
      {"am", "9223372036854775808", "9223372036854775808", true},
      {"am", "123456789012345678901234567890", "123456789012345678901234567890", true},
      {"am", "twelve", "twelve", true},
      {"am", 42, 42, false},          // not a string: left alone
      {"app", "1.5", "1.5", false},   // another origin: left alone
  };
  start();
  MonitorReports reports;
  for (const auto& c : cases) {
    VUZAnalytics::sharedInstance()->logInternalEventConvertingAdEventIDWithOrigin(c.origin, "_ai", {{"_aeid", c.aeid}});
  }
  flush();
  const auto events = loggedEvents();
  ASSERT_EQ(events.size(), cases.size());
  std::size_t expectedLogs = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].aeid.description());
    EXPECT_EQ(events[i].parameters.at("_aeid"), cases[i].expected);
    expectedLogs += cases[i].logged ? 1 : 0;
  }
  EXPECT_EQ(reports.withCode(25024).size(), expectedLogs);
}

TEST_F(AnalyticsTest, DefaultEventParametersAndStoreKitPurchasesArePassedOn) {
  SKScriptedStore::shared().addProduct(SKProduct{.productIdentifier = "gold",
                                                 .price = ns::Decimal::decimalNumberWithString("1.5"),
                                                 .priceLocale = {.currencyCode = "USD"}});
  start();
  VUZAnalytics::setDefaultEventParameters(ns::Dictionary{{"theme", "dark"}});
  VUZAnalytics::logEventWithName("with_defaults", {});
  VUZAnalytics::setDefaultEventParameters(std::nullopt);
  VUZAnalytics::logEventWithName("without", {});
  // A verified StoreKit 2 purchase goes to the purchase reporter as it is.
  VUZAnalytics::logTransactionWithProductID("gold", "t2", "t1", std::nullopt, 1, false, false, 2,
                                            ns::Date{1'700'000'000}, ns::Date{1'690'000'000}, std::nullopt,
                                            std::nullopt, "Sandbox", true);
  std::vector<LoggedEvent> events;
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] {
    events = loggedEvents();
    return events.size() == 3;
  }));
  EXPECT_EQ(events[0].parameters, (ns::Dictionary{{"theme", "dark"}}));
  EXPECT_TRUE(events[1].parameters.empty());
  EXPECT_EQ(events[2].name, "_iap");
  EXPECT_EQ(events[2].origin, "auto");
  for (const auto& [key, value] : ns::Dictionary{{"product_id", "gold"}, {"quantity", 2}, {"value", 3000000},
                                                 {"currency", "USD"}, {"validated", 1}, {"sandbox", 1}, {"_skv", "2"}}) {
    EXPECT_EQ(events[2].parameters[key], value) << key;
  }
}

// The free functions need no engine, but what they report reaches the shared
// monitor, whose start-up work reads the home: the fixture gives them a home
// of their own and ends the monitor with the process, before the next test
// switches the home.
class VUZAnalyticsFunctionsTest : public core_test::MeasurementCoreTest {};

TEST_F(VUZAnalyticsFunctionsTest, SafelistValidation) {
  core_test::MonitorReports reports;
  struct Case {
    ns::Value safelist;
    bool valid;
    std::vector<std::int64_t> codes;  // the check's own (the name validator adds its reasons)
  };
  const std::vector<Case> cases = {
      {ns::Array{}, true, {}},
      {ns::Array{"level_up", "_ab", "purchase"}, true, {}},
      {ns::Value(), false, {25034}},
      {ns::Value("level_up"), false, {25034}},
      {ns::Array{"level_up", 7}, false, {25035}},
      {ns::Array{"level up", "level-up"}, false, {25035}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.safelist.description());
    reports.clear();
    EXPECT_EQ(VUZValidateSafelistedEvents(c.safelist), c.valid);
    std::vector<std::int64_t> codes;
    for (const auto code : reports.codes()) {
      if (code == 25034 || code == 25035) codes.push_back(code);
    }
    EXPECT_EQ(codes, c.codes);
  }
}

TEST_F(VUZAnalyticsFunctionsTest, EventsThatSkipTheInterceptorAndListeners) {
  const auto event = [](const std::string& origin, const std::string& name) {
    return VUZEvent::initWithOrigin(origin, false, name, 1'700'000'000, 0, {});
  };
  EXPECT_TRUE(VUZShouldEventSkipInterceptorAndListeners(*event("am", "_ai")));
  EXPECT_TRUE(VUZShouldEventSkipInterceptorAndListeners(*event("auto", "_xa")));
  EXPECT_TRUE(VUZShouldEventSkipInterceptorAndListeners(*event("app", "_xu")));
  EXPECT_FALSE(VUZShouldEventSkipInterceptorAndListeners(*event("app", "_xb")));
  EXPECT_FALSE(VUZShouldEventSkipInterceptorAndListeners(*event("ama", "level_up")));
}

}  // namespace
