#include "measurement/reporters/VUZScreenViewReporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "measurement/engine/VUZAnalytics.h"
#include "measurement/reporters/ReportersTestSupport.h"

namespace {

using core_test::MonitorReports;
using reporters_test::plain;

class VUZScreenViewReporterTest : public reporters_test::ReporterTest {
 protected:
  std::shared_ptr<VUZScreenViewReporter> reporter() { return VUZScreenViewReporter::sharedInstance(); }

  void track(const ns::Dictionary& parameters, double timestamp = reporters_test::kNow) {
    reporter()->trackScreenWithParameters(parameters, timestamp);
    settleReporters();
  }
};

TEST_F(VUZScreenViewReporterTest, ScreenViewsBecomeScreenViewEventsThatNameThePreviousScreen) {
  activate();
  MonitorReports reports;
  track({{"screen_name", "Home"}}, reporters_test::kNow - 5);
  ASSERT_EQ(named("_vs").size(), 1u);
  const auto first = named("_vs")[0];
  EXPECT_EQ(first.origin, "app");
  EXPECT_EQ(first.timestamp, reporters_test::kNow - 5);
  const std::int64_t firstID = plain(first.parameters, "_si").asInteger();
  EXPECT_EQ(plain(first.parameters, "_sn"), ns::Value("Home"));
  EXPECT_EQ(plain(first.parameters, "_mst"), ns::Value(1));
  for (const char* absent : {"_sc", "_pi", "_pn", "_pc", "_et"}) EXPECT_FALSE(first.parameters.contains(absent)) << absent;
  EXPECT_EQ(reports.withCode(31014).size(), 1u);  // no class
  EXPECT_EQ(reports.withCode(31029).size(), 1u);

  track({{"screen_name", "Settings"}, {"screen_class", "SettingsView"}, {"tab", "privacy"}});
  ASSERT_EQ(named("_vs").size(), 2u);
  const auto second = named("_vs")[1];
  EXPECT_EQ(plain(second.parameters, "_si"), ns::Value(firstID + 1));
  EXPECT_EQ(plain(second.parameters, "_sc"), ns::Value("SettingsView"));
  EXPECT_EQ(plain(second.parameters, "_pi"), ns::Value(firstID));
  EXPECT_EQ(plain(second.parameters, "_pn"), ns::Value("Home"));
  EXPECT_FALSE(second.parameters.contains("_pc"));
  // Custom parameters survive normalisation; the screen's own do not.
  EXPECT_EQ(plain(second.parameters, "tab"), ns::Value("privacy"));
  EXPECT_FALSE(second.parameters.contains("screen_name"));
  EXPECT_FALSE(second.parameters.contains("screen_class"));
  // Without efficient engagement reporting no engagement rides on it.
  EXPECT_FALSE(second.parameters.contains("_et"));

  // What the engine stamps on its other events from now on.
  const ns::Dictionary current = reporter()->screenParameters();
  EXPECT_EQ(current.size(), 3u);
  EXPECT_EQ(plain(current, "_si"), ns::Value(firstID + 1));
  EXPECT_EQ(plain(current, "_sn"), ns::Value("Settings"));
  std::optional<std::string> name, screenClass;
  reporter()->getScreenName(&name, &screenClass);
  EXPECT_EQ(name, "Settings");
  EXPECT_EQ(screenClass, "SettingsView");
  EXPECT_EQ(reporter()->previousScreen()->instanceID(), firstID + 1);
}

TEST_F(VUZScreenViewReporterTest, RefusedScreenViewsChangeNothingAndUseNoInstanceID) {
  activate();
  track({{"screen_name", "Home"}, {"screen_class", "HomeView"}});
  const std::int64_t homeID = plain(reporter()->screenParameters(), "_si").asInteger();
  struct Case {
    const char* label;
    ns::Dictionary parameters;
    std::int64_t code;
  };
  const Case cases[] = {
      {"name past the limit", {{"screen_name", std::string(501, 'n')}}, 31027},
      {"empty name", {{"screen_name", ""}}, 31027},
      {"numeric name", {{"screen_name", std::int64_t{7}}}, 31027},
      {"empty class", {{"screen_name", "Other"}, {"screen_class", ""}}, 31028},
      {"class past the limit", {{"screen_class", std::string(501, 'c')}}, 31028},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MonitorReports reports;
    forget();
    track(c.parameters);
    EXPECT_EQ(reports.withCode(c.code).size(), 1u);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(plain(reporter()->screenParameters(), "_si"), ns::Value(homeID));
  }
  // The limit comes from the settings.
  settings_->set("measurement.upload.max_event_parameter_value_length", 600);
  track({{"screen_name", std::string(501, 'n')}});
  EXPECT_EQ(plain(reporter()->screenParameters(), "_si"), ns::Value(homeID + 1));
}

TEST_F(VUZScreenViewReporterTest, TheActiveFlagOpensAtTheFirstActivationAndStays) {
  // Before any screen view there are no screen parameters.
  EXPECT_TRUE(reporter()->screenParameters().empty());
  EXPECT_FALSE(VUZIsAppActive());
  // Before the first activation tracking is allowed.
  track({{"screen_name", "Splash"}});
  EXPECT_EQ(named("_vs").size(), 1u);
  EXPECT_FALSE(reporter()->screenParameters().empty());

  activate();
  EXPECT_TRUE(VUZIsAppActive());
  resign();
  EXPECT_TRUE(VUZIsAppActive());  // resignation leaves the flag set
  track({{"screen_name", "Home"}});
  EXPECT_EQ(named("_vs").size(), 2u);

  // Only entering the background would close the gates.
  MonitorReports reports;
  reporter()->handleApplicationDidEnterBackground({});
  EXPECT_FALSE(VUZIsAppActive());
  track({{"screen_name", "Hidden"}});
  EXPECT_EQ(reports.withCode(31026).size(), 1u);
  EXPECT_TRUE(reporter()->screenParameters().empty());
  reporter()->logViewScreenEventWithPreviousScreen(nullptr, std::make_shared<VUZScreen>("Late", std::nullopt, 1), {});
  EXPECT_EQ(reports.withCode(31013).size(), 1u);
  EXPECT_EQ(named("_vs").size(), 2u);

  reporter()->setScreenName("Manual", "ManualView");
  EXPECT_EQ(reports.withCode(31000).size(), 1u);
  EXPECT_FALSE(VUZIsScreenReportingEnabled());
}

TEST_F(VUZScreenViewReporterTest, ScreenParametersOfAScreen) {
  struct Case {
    const char* label;
    std::optional<std::string> name;
    std::optional<std::string> screenClass;
    bool swiftUI;
    ns::Dictionary expected;
    ns::Dictionary expectedPrevious;
    std::vector<std::int64_t> codes;
  };
  const std::string tooLong(501, 'x');
  const Case cases[] = {
      {"name and class", "Home", "HomeView", false, {{"_si", 9}, {"_sc", "HomeView"}, {"_sn", "Home"}},
       {{"_pi", 9}, {"_pc", "HomeView"}, {"_pn", "Home"}}, {}},
      {"SwiftUI", "Home", "HomeView", true, {{"_si", 9}, {"_sc", "HomeView"}, {"_sn", "Home"}, {"_swui", 1}},
       {{"_pi", 9}, {"_pc", "HomeView"}, {"_pn", "Home"}}, {}},
      {"no class", "Home", std::nullopt, false, {{"_si", 9}, {"_sn", "Home"}}, {{"_pi", 9}, {"_pn", "Home"}}, {31014}},
      {"empty class", "Home", "", false, {{"_si", 9}}, {{"_pi", 9}, {"_pn", "Home"}}, {31014, 31015}},
      {"class too long", "Home", tooLong, false, {{"_si", 9}}, {{"_pi", 9}, {"_pn", "Home"}}, {31015}},
      {"name too long", tooLong, "HomeView", false, {{"_si", 9}, {"_sc", "HomeView"}}, {{"_pi", 9}, {"_pc", "HomeView"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    VUZScreen screen(c.name, c.screenClass, 9);
    screen.setIsSwiftUI(c.swiftUI);
    MonitorReports reports;
    EXPECT_EQ(VUZScreenParameters(screen), c.expected);
    // The screen reporter's codes only: the engine's other reporters report
    // on their own threads meanwhile (the search-ad reporter, 32000 and up,
    // when an earlier test of this process registered its framework).
    std::vector<std::int64_t> codes;
    for (const auto code : reports.codes()) {
      if (code >= 31000 && code < 32000) codes.push_back(code);
    }
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(VUZPreviousScreenParameters(screen), c.expectedPrevious);
  }
}

// Work on the reporter's own queue (the screen-change hand-off, "_vs"
// logging) may ask for the screen: it is read there at once instead of
// waiting for the queue it holds.
TEST_F(VUZScreenViewReporterTest, TheScreenCanBeReadFromTheReportersOwnQueue) {
  activate();
  track({{"screen_name", "Home"}});
  ns::Dictionary parameters;
  std::optional<std::string> name;
  reporter()->queue()->sync([&] {
    parameters = reporter()->screenParameters();
    reporter()->getScreenName(&name, nullptr);
  });
  EXPECT_EQ(plain(parameters, "_sn"), ns::Value("Home"));
  EXPECT_EQ(name, "Home");
}

TEST_F(VUZScreenViewReporterTest, InstanceIDsWrapPastTheLargestInteger) {
  activate();
  reporter()->setCurrentScreenInstanceIDForTesting(std::numeric_limits<std::int64_t>::max());
  track({{"screen_name", "Last"}});
  track({{"screen_name", "First"}});
  const auto views = named("_vs");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(plain(views[0].parameters, "_si"), ns::Value(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(plain(views[1].parameters, "_si"), ns::Value(std::numeric_limits<std::int64_t>::min() + 1));
}

// Screen views from several threads at once: each takes its own ID, and the
// screens form one chain in which every screen is some other's previous
// screen exactly once.
TEST_F(VUZScreenViewReporterTest, ConcurrentScreenViewsEachNameADistinctPreviousScreen) {
  activate();
  constexpr int kThreads = 4;
  constexpr int kViews = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kViews; ++i) {
        reporter()->trackScreenWithParameters({{"screen_name", "S" + std::to_string(t) + "_" + std::to_string(i)}},
                                              reporters_test::kNow);
        (void)reporter()->screenParameters();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  settleReporters();

  const auto views = named("_vs");
  ASSERT_EQ(views.size(), static_cast<std::size_t>(kThreads * kViews));
  std::set<std::int64_t> ids, previous;
  for (const auto& view : views) {
    ids.insert(plain(view.parameters, "_si").asInteger());
    if (view.parameters.contains("_pi")) previous.insert(plain(view.parameters, "_pi").asInteger());
  }
  EXPECT_EQ(ids.size(), views.size());
  EXPECT_EQ(previous.size(), views.size() - 1);
  // The views are stored in the order their threads reach the store, not the
  // order they took their IDs: the screen taken last (the highest ID) is the
  // one that is nobody's previous screen.
  ASSERT_FALSE(ids.empty());
  ids.erase(std::prev(ids.end()));
  EXPECT_EQ(previous, ids);
}

// Through the public entry: "screen_view" is never stored itself; "_vs"
// is, and every later internal event carries the screen shown.
TEST_F(VUZScreenViewReporterTest, ScreenViewsThroughThePublicEntry) {
  activate();
  forget();
  VUZAnalytics::logEventWithName("screen_view", {{"screen_name", "Home"}, {"screen_class", "HomeView"}});
  VUZAnalytics::logEventWithName("screen_view", {{"screen_name", std::string(501, 'n')}});  // refused
  VUZAnalytics::logEventWithName("screen_view", {{"screen_name", "Settings"}, {"screen_class", "SettingsView"}});
  VUZAnalytics::logInternalEventWithOrigin("auto", "_ab", {});
  settleReporters();
  EXPECT_EQ(names(), (std::vector<std::string>{"_vs", "_vs", "_ab"}));
  const auto views = named("_vs");
  ASSERT_EQ(views.size(), 2u);
  const ns::Value homeID = plain(views[0].parameters, "_si");
  ASSERT_TRUE(homeID.isInteger());
  EXPECT_EQ(views[0].origin, "app");
  EXPECT_EQ(views[0].timestamp, reporters_test::kNow);
  EXPECT_FALSE(views[0].parameters.contains("_pi"));
  EXPECT_EQ(plain(views[1].parameters, "_si"), ns::Value(homeID.asInteger() + 1));  // none used by the refusal
  EXPECT_EQ(plain(views[1].parameters, "_pi"), homeID);
  EXPECT_EQ(plain(views[1].parameters, "_pc"), ns::Value("HomeView"));
  EXPECT_EQ(plain(views[1].parameters, "_pn"), ns::Value("Home"));
  const auto later = named("_ab").at(0);
  EXPECT_EQ(plain(later.parameters, "_si"), ns::Value(homeID.asInteger() + 1));
  EXPECT_EQ(plain(later.parameters, "_sc"), ns::Value("SettingsView"));
  EXPECT_EQ(plain(later.parameters, "_sn"), ns::Value("Settings"));
}

// Activations, resignations, screen views from several threads and
// analytics switched off and on, all at once: clean under the sanitizers,
// and the screen views stored each name a distinct previous screen.
TEST_F(VUZScreenViewReporterTest, ConcurrentActivationScreenViewsAndEnabling) {
  activate();
  forget();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 30; ++i) {
        VUZAnalytics::logEventWithName("screen_view", {{"screen_name", "S" + std::to_string(t) + "_" + std::to_string(i)}});
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10 && !done; ++i) {
      VUZAnalytics::setAnalyticsEnabled(i % 2 == 1);
    }
    VUZAnalytics::setAnalyticsEnabled(true);
  });
  for (int i = 0; i < 20; ++i) {
    resign();
    activate();
  }
  for (auto& thread : threads) thread.join();
  done = true;
  settleReporters();

  std::set<std::int64_t> ids, previous;
  std::size_t withPrevious = 0;
  for (const auto& view : named("_vs")) {
    ids.insert(plain(view.parameters, "_si").asInteger());
    if (view.parameters.contains("_pi")) {
      ++withPrevious;
      previous.insert(plain(view.parameters, "_pi").asInteger());
    }
  }
  EXPECT_EQ(ids.size(), named("_vs").size());
  EXPECT_EQ(previous.size(), withPrevious);
  EXPECT_TRUE(VUZIsAppActive());
}

}  // namespace
