/*
 * Drives the shared exposure reporter with a clock that moves only when told to, then compares the
 * logged events and the report codes with what each sequence of calls must give. The table cases
 * run one after another in a single test, with no new SetUp between them. Each case therefore ends
 * the units it opened and puts back any switch it changed, or the next case would start from its
 * leftovers.
 */
#include "measurement/reporters/VUZAdExposureReporter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "measurement/reporters/ReportersTestSupport.h"
#include "measurement/reporters/VUZReporterSupport.h"
#include "measurement/reporters/VUZSessionReporter.h"

namespace {

using core_test::MonitorReports;
using reporters_test::plain;

class VUZAdExposureReporterTest : public reporters_test::ReporterTest {
 protected:
  // The application must be active before any unit begins, since a piece that ends while it is
  // inactive is not logged.
  void SetUp() override {
    ReporterTest::SetUp();
    activate();
  }

  static std::shared_ptr<VUZAdExposureReporter> ads() { return VUZAdExposureReporter::sharedInstance(); }

  // "name unit xt" per event (no unit for "_xa").
  std::vector<std::string> exposures() {
    // Events keep the order in which they were logged, so the expected lists also check that a
    // unit's piece comes before the general one.
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name != "_xu" && e.name != "_xa") continue;  // the session's own events
      EXPECT_EQ(e.origin, "am");
      const ns::Value unit = plain(e.parameters, "_ai");
      out.push_back(e.name + " " + (unit.isString() ? unit.asString() + " " : "") +
                    std::to_string(plain(e.parameters, "_xt").asInteger()));
    }
    return out;
  }
};

TEST_F(VUZAdExposureReporterTest, Exposures) {
  struct Case {
    const char* label;
    std::function<void()> run;
    std::vector<std::string> exposures;
    std::vector<std::int64_t> codes;  // the reporter's codes, in order
  };
  const auto advance = [](double seconds) { ns::Clock::advance(seconds); };
  const Case cases[] = {
      {"nested units end at the outer end",
       [&] {
         // The first end only takes away a nesting level. The piece still runs from the first
         // begin, 2 s + 1 s = 3000 ms.
         ads()->beginAdUnitExposure("A");
         ads()->beginAdUnitExposure("A");
         advance(2);
         ads()->endAdUnitExposure("A");
         EXPECT_TRUE(exposures().empty());
         advance(1);
         ads()->endAdUnitExposure("A");
       },
       {"_xu A 3000", "_xa 3000"},
       {}},
      {"999 ms is too short",
       [&] {
         // Both pieces are tried and both are too short, so there is one code for the unit (1009)
         // and then one for the general piece (1006).
         ads()->beginAdUnitExposure("A");
         advance(0.999);
         ads()->endAdUnitExposure("A");
       },
       {},
       {1009, 1006}},
      {"1000 ms is logged",
       [&] {
         ads()->beginAdUnitExposure("A");
         advance(1.0);
         ads()->endAdUnitExposure("A");
       },
       {"_xu A 1000", "_xa 1000"},
       {}},
      {"two units: the general piece runs while any is open",
       [&] {
         // A is open from 0 to 5 s, B from 2 to 9 s, and the general piece from 0 until the last
         // unit ends at 9 s.
         ads()->beginAdUnitExposure("A");
         advance(2);
         ads()->beginAdUnitExposure("B");
         advance(3);
         ads()->endAdUnitExposure("A");
         advance(4);
         ads()->endAdUnitExposure("B");
       },
       {"_xu A 5000", "_xu B 7000", "_xa 9000"},
       {}},
      {"unknown unit and empty IDs",
       [&] {
         ads()->endAdUnitExposure("never");
         ads()->beginAdUnitExposure("");
         ads()->endAdUnitExposure("");
       },
       {},
       {1004, 1000, 1003}},
      {"an engagement tick cuts every open piece and restarts them",
       [&] {
         // The tick logs 2 s for A, B and the general piece and restarts all three, so the ends
         // log only the 3 s that follow.
         ads()->beginAdUnitExposure("A");
         ads()->beginAdUnitExposure("B");
         advance(2);
         ns::NotificationCenter::defaultCenter()->postNotification(kVUZSessionReporterEngagementTimerDidFire);
         advance(3);
         ads()->endAdUnitExposure("A");
         ads()->endAdUnitExposure("B");
       },
       {"_xu A 2000", "_xu B 2000", "_xa 2000", "_xu A 3000", "_xu B 3000", "_xa 3000"},
       {}},
      {"time while inactive is not counted",
       [&] {
         // Resigning logs the first 2 s. Activation moves the start times past the 100 s gap;
         // without that the last pieces would be 103000 ms.
         ads()->beginAdUnitExposure("A");
         advance(2);
         resign();
         advance(100);
         activate();
         advance(3);
         ads()->endAdUnitExposure("A");
       },
       {"_xu A 2000", "_xa 2000", "_xu A 3000", "_xa 3000"},
       {}},
      {"a screen change cuts with the screen left",
       [&] {
         ads()->beginAdUnitExposure("A");
         advance(2);
         const VUZScreen left("Home", "HomeView", 5);
         ads()->handleScreenDidChangeFromScreen(&left, nullptr);
         // Were this call to cut as well, its pieces of 0 ms would add a second pair of 1009 and
         // 1006 to the codes.
         ads()->handleScreenDidChangeFromScreen(nullptr, &left);  // no screen left: no cut
         EXPECT_EQ(plain(events().at(0).parameters, "_sn"), ns::Value("Home"));
         EXPECT_EQ(plain(events().at(1).parameters, "_si"), ns::Value(5));
         // No time has passed since the cut, so these last pieces are 0 ms long and only leave
         // their codes.
         ads()->endAdUnitExposure("A");
       },
       {"_xu A 2000", "_xa 2000"},
       {1009, 1006}},
      {"disabled",
       [&] {
         ads()->setReportingEnabled(false);
         ads()->beginAdUnitExposure("A");
         advance(2);
         ads()->endAdUnitExposure("A");
         ads()->setReportingEnabled(true);
       },
       {},
       {1007, 1005}},
      {"a piece with an unreadable time is dropped",
       [&] {
         ads()->beginAdUnitExposure("A");
         advance(2);
         VUZSetUptimeUnreadableForTesting(true);
         ads()->endAdUnitExposure("A");
         VUZSetUptimeUnreadableForTesting(false);
       },
       {},
       {1001, 1001}},
      {"a piece begun at an unreadable time is dropped",
       [&] {
         // Begin reads the time on the caller's thread before it goes to the queue, so the switch
         // can be put back at once.
         VUZSetUptimeUnreadableForTesting(true);
         ads()->beginAdUnitExposure("A");
         VUZSetUptimeUnreadableForTesting(false);
         advance(2);
         ads()->endAdUnitExposure("A");
       },
       {},
       {1001, 1001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    forget();
    MonitorReports reports;
    c.run();
    EXPECT_EQ(exposures(), c.exposures);
    std::vector<std::int64_t> codes;
    for (const auto code : reports.codes()) {
      // Other reporters share the monitor, so only codes from 1000 to 1011 are compared.
      if (code >= 1000 && code <= 1011) codes.push_back(code);
    }
    EXPECT_EQ(codes, c.codes);
  }
}

TEST_F(VUZAdExposureReporterTest, AtTheUnitLimitOnlyNewUnitsAreRefused) {
  MonitorReports reports;
  for (int i = 0; i < 100; ++i) ads()->beginAdUnitExposure("unit" + std::to_string(i));
  ads()->beginAdUnitExposure("unit100");
  // An open unit may still nest: its end then leaves it open.
  ads()->beginAdUnitExposure("unit7");
  ns::Clock::advance(2);
  ads()->endAdUnitExposure("unit7");
  // The refused unit was never opened, so its end reports 1004.
  ads()->endAdUnitExposure("unit100");
  EXPECT_TRUE(exposures().empty());
  ASSERT_EQ(reports.withCode(1002).size(), 1u);
  EXPECT_EQ(reports.withCode(1002)[0].contexts, ns::Array{"unit100"});
  EXPECT_EQ(reports.withCode(1004).size(), 1u);
  ads()->endAdUnitExposure("unit7");
  // The other 99 units are still open, so no "_xa" follows.
  EXPECT_EQ(exposures(), std::vector<std::string>{"_xu unit7 2000"});
}

TEST_F(VUZAdExposureReporterTest, EventsCarryTheCurrentScreenAtAnEndOrATick) {
  VUZScreenViewReporter::sharedInstance()->trackScreenWithParameters({{"screen_name", "Feed"}}, reporters_test::kNow);
  // The screen change must be finished before forget(), or its events could land among those
  // checked below.
  settleReporters();
  forget();
  ads()->beginAdUnitExposure("A");
  ns::Clock::advance(2);
  ads()->endAdUnitExposure("A");
  // Without this check the loop below would pass on an empty list.
  ASSERT_EQ(exposures().size(), 2u);
  for (const auto& e : events()) EXPECT_EQ(plain(e.parameters, "_sn"), ns::Value("Feed")) << e.name;
}

}  // namespace
