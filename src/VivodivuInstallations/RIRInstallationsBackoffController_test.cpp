#include "VivodivuInstallations/RIRInstallationsBackoffController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace {

using Event = RIRInstallationsBackoffEventType;

class RIRInstallationsBackoffControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { ns::Clock::setNow(1'700'000'000); }
  void TearDown() override { ns::Clock::useSystem(); }

  // The first whole-or-fractional wait, in thousandths, after which a request is allowed again.
  static double allowedAfter(RIRInstallationsBackoffController& controller) {
    const ns::Date start = ns::Date::now();
    double waited = 0;
    while (!controller.isNextRequestAllowed()) {
      ns::Clock::advance(0.001);
      waited = ns::Date::now().timeIntervalSinceDate(start);
      if (waited > 2 * 86400) break;
    }
    ns::Clock::setNow(start.timeIntervalSince1970);
    return waited;
  }
};

TEST_F(RIRInstallationsBackoffControllerTest, IntervalTable) {
  struct Case {
    Event type;
    std::int64_t count;
    std::int64_t thousandths;
    double interval;
  };
  const std::vector<Case> cases = {
      {Event::Success, 1, 999, 0},
      {Event::UnrecoverableFailure, 1, 999, 86400},
      {Event::UnrecoverableFailure, 7, 0, 86400},
      {Event::RecoverableFailure, 1, 0, 2},
      {Event::RecoverableFailure, 1, 999, 2.999},
      {Event::RecoverableFailure, 2, 500, 4.5},
      {Event::RecoverableFailure, 3, 0, 8},
      {Event::RecoverableFailure, 10, 999, 1024.999},
      {Event::RecoverableFailure, 11, 0, 1800},
      {Event::RecoverableFailure, 1'000'000, 999, 1800},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(RIRInstallationsBackoffController::backoffTimeInterval(c.type, c.count, c.thousandths), c.interval)
        << static_cast<int>(c.type) << " x" << c.count;
  }
}

TEST_F(RIRInstallationsBackoffControllerTest, NothingRegisteredOrASuccessAllowsAtOnce) {
  RIRInstallationsBackoffController controller;
  EXPECT_TRUE(controller.isNextRequestAllowed());
  controller.registerEvent(Event::RecoverableFailure);
  EXPECT_FALSE(controller.isNextRequestAllowed());
  controller.registerEvent(Event::Success);
  EXPECT_TRUE(controller.isNextRequestAllowed());
}

TEST_F(RIRInstallationsBackoffControllerTest, UnrecoverableFailureWaitsOneDayOnTheSettableClock) {
  RIRInstallationsBackoffController controller;
  controller.registerEvent(Event::UnrecoverableFailure);
  ns::Clock::advance(86399.9);
  EXPECT_FALSE(controller.isNextRequestAllowed());
  ns::Clock::advance(0.1);
  EXPECT_TRUE(controller.isNextRequestAllowed());
}

// A clock set back behind the last failure cannot tell how long ago it
// was: the wait starts again from the moment that is seen, instead of
// lasting until the clock is back where it was (a year, for a clock set back
// a year). A clock set forward ends the wait, as elapsed time would.
TEST_F(RIRInstallationsBackoffControllerTest, AClockSetBackWaitsOneIntervalFromThenAndNoLonger) {
  struct Case {
    const char* name;
    Event type;
    double interval;
  };
  const Case cases[] = {{"unrecoverable", Event::UnrecoverableFailure, 86400},
                        {"recoverable", Event::RecoverableFailure, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Clock::setNow(1'700'000'000);
    RIRInstallationsBackoffController controller(RIRRealCurrentDateProvider(), [] { return 0; });
    controller.registerEvent(c.type);
    ns::Clock::advance(-365 * 86400.0);
    EXPECT_FALSE(controller.isNextRequestAllowed());
    ns::Clock::advance(c.interval - 0.5);
    EXPECT_FALSE(controller.isNextRequestAllowed());
    ns::Clock::advance(0.5);
    EXPECT_TRUE(controller.isNextRequestAllowed());

    controller.registerEvent(c.type);
    ns::Clock::advance(10 * 365 * 86400.0);
    EXPECT_TRUE(controller.isNextRequestAllowed());
  }
}

TEST_F(RIRInstallationsBackoffControllerTest, RunsOfRecoverableFailuresDoubleTheWaitAndOtherTypesRestartTheCount) {
  // The random fraction is uniform over 0..999 thousandths; pin it to see the bounds.
  for (std::int64_t fraction : {0, 999}) {
    SCOPED_TRACE(fraction);
    RIRInstallationsBackoffController controller(RIRRealCurrentDateProvider(), [fraction] { return fraction; });
    const std::vector<double> expected = {2, 4, 8, 16};
    for (double base : expected) {
      controller.registerEvent(Event::RecoverableFailure);
      EXPECT_NEAR(allowedAfter(controller), base + fraction / 1000.0, 0.0015);
    }
    EXPECT_EQ(controller.lastEventData()->eventCount, 4);

    // An unrecoverable failure in between starts a new run.
    controller.registerEvent(Event::UnrecoverableFailure);
    EXPECT_EQ(controller.lastEventData()->eventCount, 1);
    controller.registerEvent(Event::RecoverableFailure);
    EXPECT_EQ(controller.lastEventData()->eventCount, 1);
    EXPECT_NEAR(allowedAfter(controller), 2 + fraction / 1000.0, 0.0015);
  }
  // The default fraction stays within the second.
  RIRInstallationsBackoffController controller;
  controller.registerEvent(Event::RecoverableFailure);
  const double wait = allowedAfter(controller);
  EXPECT_GE(wait, 2.0 - 1e-9);
  EXPECT_LT(wait, 3.0);
}

TEST_F(RIRInstallationsBackoffControllerTest, InjectedDateProviderIsTheOnlyClockAsked) {
  ns::Date now{1000};
  RIRInstallationsBackoffController controller([&] { return now; }, [] { return 0; });
  controller.registerEvent(Event::RecoverableFailure);
  ns::Clock::advance(10);  // the process clock does not matter
  EXPECT_FALSE(controller.isNextRequestAllowed());
  now = ns::Date{1002};
  EXPECT_TRUE(controller.isNextRequestAllowed());
}

}  // namespace
