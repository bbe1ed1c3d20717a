// The upload's schedule, through the engine against the local collector:
// when the next upload is due, from the newest data, the last success and
// the retry ladder, and when the alarm is armed, kept or cancelled.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/Date.h"
#include "measurement/engine/UploadTestSupport.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "services/UploadCollector.h"

namespace {

using core_test::MonitorReports;

constexpr double kScheduleNow = 1700000000.0;

// ---------------------------------------------------------------------------
// The schedule

class ScheduleTest : public sdk_test::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    startWithFreshConfiguration();
    persisted().setLastSuccessfulUploadTimestamp(0);
    persisted().setLastFailedUploadTimestamp(0);
    persisted().setLastBackoffTimestamp(0);
  }
  // One stored event at `at`; the alarm its storage armed is cancelled.
  void dataAt(double at) {
    VUZMeasurementTestPeer(*engine_).logEventWithOrigin("app", true, "tick", ns::Dictionary{}, at, true, false, false,
                                                        nullptr, {});
    drain(*engine_);
    VUZMeasurementTestPeer(*engine_).alarm()->cancel();
  }
  double nextUploadingTime() {
    double t = 0;
    worker([&] { t = VUZMeasurementTestPeer(*engine_).nextUploadingTime(); });
    return t;
  }
  void updateSchedule() {
    worker([&] { VUZMeasurementTestPeer(*engine_).updateSchedule(); });
  }
};

// When the next upload is due, from the newest data, the last success, the
// intervals and the retry ladder.
TEST_F(ScheduleTest, NextUploadingTime) {
  struct Case {
    const char* name;
    double dataAge;  // seconds before now; negative: none
    double sinceSuccess;  // 0: none
    double sinceFailure;  // 0: none
    bool realtime;
    bool debug;
    double expected;  // seconds from now; NaN: nothing due
  };
  const double none = std::nan("");
  const Case cases[] = {
      {"fresh data, old success: the initial delay", 5, 7200, 0, false, false, 10},
      {"a recent success: the interval after it", 5, 600, 0, false, false, 3000},
      {"real-time data: the short interval", 5, 5, 0, true, false, 5},
      {"debug mode: capped at one second after the data", 5, 7200, 0, false, true, -4},
      {"no data", -1, 7200, 0, false, false, none},
      {"a failure after the data: the first rung", 100, 7200, 10, false, false, -85 + 1800},
      {"a later rung", 20000, 7200, 10, false, false, -19985 + 1800 + 3600 + 7200 + 14400},
      // Past the sixth rung (113,400 s after the candidate) the attempts go
      // on at its spacing (57,600 s), not never.
      {"past the last rung", 200000, 7200, 1, false, false, -199985 + 113400 + 57600 + 57600},
      // Written while the clock ran 30 days ahead, a failure lies in the
      // future once the clock is set right: it counts as one now, not as one
      // the ladder must climb past.
      {"a failure recorded ahead of the clock: the first rung from now", 100, 7200, -30 * 86400.0, false, false,
       -85 + 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetStoredEvents();
    exec("DELETE FROM queue");
    // The times first: with them in place, the alarm the stored event arms
    // is the case's own, in the future. Set after, an old event with no
    // failure yet armed an alarm already due, which under load could run an
    // upload pass before dataAt cancelled it.
    persisted().setLastSuccessfulUploadTimestamp(c.sinceSuccess ? kScheduleNow - c.sinceSuccess : 0);
    persisted().setLastFailedUploadTimestamp(c.sinceFailure ? kScheduleNow - c.sinceFailure : 0);
    if (c.dataAge >= 0) dataAt(kScheduleNow - c.dataAge);
    if (c.realtime) exec("UPDATE raw_events SET is_realtime = 1");
    VUZMeasurementMonitor().setDebugModeEnabled(c.debug);
    const double t = nextUploadingTime();
    VUZMeasurementMonitor().setDebugModeEnabled(false);
    if (std::isnan(c.expected)) {
      EXPECT_EQ(t, 0);
    } else {
      EXPECT_DOUBLE_EQ(t - kScheduleNow, c.expected);
    }
  }
}

// The newest event time the schedule keeps between commits gives way to
// every write of the raw events it did not make, and to a table made anew:
// each case writes through the store's own connection, not through the
// event road (then, in some, the road stores one more event), and changes
// the newest stored time, or leaves none. The times stay within the initial
// delay, so that no upload falls due and moves the rows meanwhile.
TEST_F(ScheduleTest, TheNewestEventTimeFollowsRawEventsWrittenElsewhere) {
  dataAt(kScheduleNow - 5);
  persisted().setLastSuccessfulUploadTimestamp(kScheduleNow - 7200);
  EXPECT_DOUBLE_EQ(nextUploadingTime() - kScheduleNow, 10);  // the initial delay after the data
  const double none = std::nan("");
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    double thenStoredAgo;  // NaN: nothing stored after them
    double expected;       // seconds from now; NaN: nothing due
  };
  const Case cases[] = {
      {"a write elsewhere that leaves the raw events alone", {"UPDATE app_metadata SET day = day"}, none, 10},
      {"the newest row's time changed", {"UPDATE raw_events SET timestamp = timestamp - 3"}, none, 7},
      {"a newer row added",
       {"INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
        "SELECT name, timestamp + 5, metadata_fingerprint, data, is_realtime FROM raw_events"},
       none, 12},
      {"the newest row deleted",
       {"DELETE FROM raw_events WHERE timestamp = (SELECT MAX(timestamp) FROM raw_events)"}, none, 7},
      // The road's commit after them must not take the time it knew before.
      {"rows made older, then an event stored", {"UPDATE raw_events SET timestamp = timestamp - 1000"}, 12, 3},
      // Made anew by statements that change no row, then a row written
      // elsewhere, so that the schedule asks the database again.
      {"the table made anew, empty",
       {"ALTER TABLE raw_events RENAME TO raw_events_gone",
        "CREATE TABLE raw_events AS SELECT * FROM raw_events_gone WHERE 0", "UPDATE app_metadata SET day = day"},
       none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& sql : c.statements) exec(sql);
    if (!std::isnan(c.thenStoredAgo)) dataAt(kScheduleNow - c.thenStoredAgo);
    const double t = nextUploadingTime();
    if (std::isnan(c.expected)) {
      EXPECT_EQ(t, 0);
    } else {
      EXPECT_DOUBLE_EQ(t - kScheduleNow, c.expected);
    }
  }
}

// At the stored limit (two rows here) every stored event deletes the
// oldest row first: the newest time the schedule keeps holds while the row
// the road stored with it is there, and is asked again when the limit
// deletes that row.
TEST_F(ScheduleTest, AtTheStoredLimitTheNewestTimeGoesWithItsRow) {
  configure(config().setting("measurement.store.max_stored_events_per_app", "2"));
  persisted().setLastSuccessfulUploadTimestamp(kScheduleNow - 7200);
  struct Step {
    const char* name;
    double storedAgo;
    double expected;  // seconds from now: the initial delay after the newest row
  };
  const Step steps[] = {
      {"the first row, newest", 2, 13},
      {"an older second row", 6, 13},
      {"the newest row deleted by the limit", 8, 9},
      {"a newer row, an old one deleted", 1, 14},
      {"an older row, an old one deleted", 9, 14},
      {"the newest row deleted by the limit again", 10, 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    dataAt(kScheduleNow - step.storedAgo);
    EXPECT_DOUBLE_EQ(nextUploadingTime() - kScheduleNow, step.expected);
  }
}

// The alarm: armed for the due time, never before the back-off ends, kept
// when already armed earlier, re-armed for an earlier time, at once for a
// time already due; nothing during a suspension.
TEST_F(ScheduleTest, TheAlarm) {
  dataAt(kScheduleNow - 5);
  persisted().setLastSuccessfulUploadTimestamp(kScheduleNow - 3500);
  updateSchedule();
  EXPECT_EQ(alarmIn(), 100);

  MonitorReports reports;
  persisted().setLastSuccessfulUploadTimestamp(kScheduleNow - 3400);
  updateSchedule();
  EXPECT_EQ(alarmIn(), 100) << "a later time keeps the pending alarm";
  EXPECT_EQ(reports.withCode(23027).size(), 1u);
  persisted().setLastSuccessfulUploadTimestamp(kScheduleNow - 3550);
  updateSchedule();
  EXPECT_EQ(alarmIn(), 50) << "an earlier time replaces it";

  // A 429 an hour ago: nothing before the back-off period has passed.
  persisted().setLastBackoffTimestamp(kScheduleNow - 3600);
  updateSchedule();
  EXPECT_EQ(alarmIn(), 50) << "the pending earlier alarm stays";
  VUZMeasurementTestPeer(*engine_).alarm()->cancel();
  updateSchedule();
  EXPECT_EQ(alarmIn(), 43200 - 3600);
  // A 429 recorded while the clock ran 30 days ahead: the back-off runs from
  // now, not from a moment the clock has yet to reach.
  persisted().setLastBackoffTimestamp(kScheduleNow + 30 * 86400.0);
  VUZMeasurementTestPeer(*engine_).alarm()->cancel();
  updateSchedule();
  EXPECT_EQ(alarmIn(), 43200);
  persisted().setLastBackoffTimestamp(0);

  // Due now: fired after a millisecond.
  VUZMeasurementTestPeer(*engine_).alarm()->cancel();
  persisted().setLastSuccessfulUploadTimestamp(0);
  forgetStoredEvents();
  dataAt(kScheduleNow - 15);
  updateSchedule();
  ASSERT_TRUE(alarmIn());
  EXPECT_NEAR(*alarmIn(), 0.001, 1e-6);

  // Suspended after a failed delete: nothing for an hour of uptime.
  worker([&] { VUZMeasurementTestPeer(*engine_).setSuspendedUploadTimestamp(ns::Clock::uptime()); });
  updateSchedule();
  EXPECT_EQ(alarmIn(), std::nullopt);
  EXPECT_EQ(reports.withCode(23023).size(), 1u);
  // (A little over the hour: the uptime is any double, and the hour added
  // to it and taken away again need not give exactly 3600.)
  ns::Clock::advance(3600.5);
  dataAt(ns::Clock::now() - 5);
  updateSchedule();
  EXPECT_EQ(alarmIn(), 10);
  worker([&] { EXPECT_EQ(VUZMeasurementTestPeer(*engine_).suspendedUploadTimestamp(), 0); });
}

// A worker behind its callers stores events logged a while ago, so the upload
// they make due is already overdue each time one of them works out the
// schedule. The alarm armed for it must stay armed while the next events are
// stored: replaced, its fire went to the back of the worker queue again,
// behind the next event, for as long as events kept coming, and neither the
// upload nor (on a first start) the configuration fetch ever ran. Here each
// stored event queues the next one before the schedule is worked out.
TEST_F(ScheduleTest, EventsStoredLateDoNotPutOffTheUploadTheyMadeDue) {
  constexpr double kLoggedAgo = 60;  // every upload time such events give is past
  constexpr int kMostEvents = 300;
  int logged = 0;  // on the worker queue, after the first
  bool sent = false;
  bool stopped = false;
  std::atomic<bool> done{false};
  const auto logOne = [&] {
    VUZMeasurementTestPeer(*engine_).logEventWithOrigin("app", true, "tick", ns::Dictionary{{"n", logged++}},
                                                        ns::Clock::now() - kLoggedAgo, true, false, false, nullptr, {});
  };
  worker([&] {
    VUZMeasurementTestPeer(*engine_).setCommitRoundObserverForTesting([&](std::size_t) {
      if (stopped) return;
      sent = VUZMeasurementTestPeer(*engine_).uploadingBundleIDs().has_value() || collector_.uploadCount() > 0;
      if (sent || logged >= kMostEvents) {
        stopped = true;
        done = true;
        return;
      }
      logOne();
    });
  });
  worker(logOne);
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  worker([&] { VUZMeasurementTestPeer(*engine_).setCommitRoundObserverForTesting({}); });
  EXPECT_TRUE(sent) << "no upload while " << logged << " events were stored";
  ASSERT_TRUE(waitForUploads(1));
}

// With no data nothing is armed and the persisted state is saved.
TEST_F(ScheduleTest, NoDataArmsNothing) {
  MonitorReports reports;
  updateSchedule();
  EXPECT_EQ(alarmIn(), std::nullopt);
  EXPECT_EQ(reports.withCode(23024).size(), 1u);
}

// Network down: nothing is armed, and the engine waits for reachability;
// network up: the schedule is worked out again and the alarm's upload goes
// out when it fires.
TEST_F(ScheduleTest, TheNetworkComingUpUploads) {
  setConnected(false);
  dataAt(kScheduleNow - 5);
  MonitorReports reports;
  updateSchedule();
  EXPECT_EQ(alarmIn(), std::nullopt);
  EXPECT_EQ(reports.withCode(23026).size(), 1u);
  EXPECT_EQ(VUZMeasurementTestPeer(*engine_).network()->reachabilityDelegate(), engine_);

  setConnected(true);
  drain(*engine_);
  ASSERT_EQ(alarmIn(), 10);
  EXPECT_EQ(VUZMeasurementTestPeer(*engine_).network()->reachabilityDelegate(), nullptr);
  ns::Clock::advance(10);
  ASSERT_TRUE(waitForUploads(1));
  EXPECT_EQ(collector_.uploads().at(0).bundles.at(0).eventNames(), std::vector<std::string>{"tick"});
  ASSERT_TRUE(waitFor([&] { return count("queue") == 0 && count("raw_events") == 0; }));
}

}  // namespace
