// The upload schedule and the upload against the local collector: when the
// alarm is armed, what a batch carries, what each reply does to the queue
// and the persisted times, and that nothing is lost or sent twice.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Date.h"
#include "measurement/core/VUZDigest.h"
#include "measurement/engine/UploadTestSupport.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/VUZDatabase.h"

namespace {

using core_test::MonitorReports;
namespace Bundle = ANMPBMeasurementBundleField;

constexpr double kNow = 1700000000.0;

class UploadTest : public sdk_test::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    startWithFreshConfiguration();
  }
};

// ---------------------------------------------------------------------------
// The upload and its replies

// The batch goes out gzip-compressed to "/a"; its bundle holds the event, the
// upload time and the library version. A 204 empties the queue and sets the
// success time, clearing the failure and back-off times.
TEST_F(UploadTest, ABatchReachesTheCollector) {
  persisted().setLastFailedUploadTimestamp(kNow - 100);
  persisted().setLastBackoffTimestamp(kNow - 100);
  log("level_up", {{"level", 3}});
  upload();
  ASSERT_TRUE(waitForUploads(1));
  const auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& sent = uploads[0];
  EXPECT_EQ(sent.request.method, "POST");
  EXPECT_EQ(sent.request.path, "/a");
  EXPECT_EQ(sent.request.header("Content-Encoding"), "gzip");
  EXPECT_EQ(sent.request.header("Content-Type"), "application/x-www-form-urlencoded");
  ASSERT_TRUE(sent.batch) << sent.problem;
  ASSERT_EQ(sent.bundles.size(), 1u);
  const auto& bundle = sent.bundles[0];
  EXPECT_EQ(bundle.eventNames(), std::vector<std::string>{"level_up"});
  EXPECT_EQ(bundle.events[0].parameters.at("level"), ns::Value(3));
  EXPECT_EQ(bundle.integerField(4), static_cast<std::int64_t>(kNow * 1000));
  EXPECT_EQ(bundle.integerField(18), 121902);
  EXPECT_EQ(bundle.integerField(39), std::nullopt) << "never tried before";
  EXPECT_EQ(bundle.integerField(47), std::nullopt) << "checksums are off";

  EXPECT_EQ(count("queue"), 0);
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(persisted().lastSuccessfulUploadTimestamp(), kNow);
  EXPECT_EQ(persisted().lastFailedUploadTimestamp(), 0);
  EXPECT_EQ(persisted().lastBackoffTimestamp(), 0);
  worker([&] { EXPECT_FALSE(engine_->uploadingBundleIDs()); });
}

// After a success the next batch goes at once, without waiting for the
// alarm: the client no longer counts the finished request when its
// completion runs.
TEST_F(UploadTest, ASuccessSendsTheNextBatchAtOnce) {
  configure(config().setting("measurement.upload.max_bundles", "1"));
  worker([&] { ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(kNow, nullptr)); });
  // Three clock hours: three bundles, one to a batch.
  for (int hour = 0; hour < 3; ++hour) {
    engine_->logEventWithOrigin("app", true, "tick", ns::Dictionary{{"h", hour}}, kNow - 3 * 3600 + hour * 3600, true,
                                false, false, nullptr, {});
  }
  drain(*engine_);
  upload();
  ASSERT_TRUE(waitForUploads(3));
  ASSERT_TRUE(waitFor([&] { return count("queue") == 0; }));
  const auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 3u) << "each bundle once";
  for (int hour = 0; hour < 3; ++hour) {
    ASSERT_EQ(uploads[hour].bundles.size(), 1u);
    EXPECT_EQ(uploads[hour].bundles[0].events.at(0).parameters.at("h"), ns::Value(hour));
  }
}

// A reply other than 200 or 204 keeps the rows with one more retry (sent in
// the next batch), records the failure and, for 429 and 503, the back-off;
// a closed connection is code 0 and follows the same path.
TEST_F(UploadTest, RepliesThatAreNotASuccess) {
  struct Case {
    const char* name;
    services::Reply reply;
    bool backoff;
  };
  const Case cases[] = {
      {"503", services::Reply::text(503, ""), true},
      {"429", services::Reply::retryAfter(429, 60), true},
      {"500", services::Reply::text(500, "oops"), false},
      {"closed connection", services::Reply::closedConnection(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    collector_.clear();
    persisted().setLastFailedUploadTimestamp(0);
    persisted().setLastBackoffTimestamp(0);
    persisted().setLastSuccessfulUploadTimestamp(0);
    log("level_up");
    collector_.scriptReplies({c.reply});
    MonitorReports reports;
    upload();
    ASSERT_TRUE(waitForUploads(1));
    EXPECT_EQ(count("queue"), 1);
    EXPECT_EQ(retryCounts(), std::vector<std::int64_t>{1});
    EXPECT_EQ(persisted().lastFailedUploadTimestamp(), kNow);
    EXPECT_EQ(persisted().lastBackoffTimestamp(), c.backoff ? kNow : 0);
    EXPECT_EQ(persisted().lastSuccessfulUploadTimestamp(), 0);
    EXPECT_EQ(reports.withCode(23043).size(), 1u);
    worker([&] { EXPECT_FALSE(engine_->uploadingBundleIDs()); });
    // The alarm waits for the back-off, or for the first rung of the ladder.
    const auto wait = alarmIn();
    ASSERT_TRUE(wait);
    EXPECT_GE(*wait, c.backoff ? 43200 : 1800 - 15);

    // The next batch carries the retry, and its 204 empties the queue.
    upload();
    ASSERT_TRUE(waitForUploads(2));
    const auto uploads = collector_.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    ASSERT_EQ(uploads[1].bundles.size(), 1u);
    EXPECT_EQ(uploads[1].bundles[0].integerField(39), 1);
    EXPECT_EQ(count("queue"), 0);
  }
}

// A batch is never sent while the rows of an earlier one are held: its reply
// would delete or count the wrong rows. The attempt re-arms the alarm for
// the first rung of the retry ladder rather than wait for new data.
TEST_F(UploadTest, NoBatchWhileAnotherIsHeld) {
  log("level_up");
  worker([&] { engine_->setUploadingBundleIDs(std::vector<std::int64_t>{424242}); });
  engine_->alarm()->cancel();
  MonitorReports reports;
  upload();
  drain(*engine_);
  EXPECT_EQ(reports.withCode(23047).size(), 1u);
  EXPECT_EQ(collector_.uploadCount(), 0u);
  worker([&] {
    EXPECT_EQ(engine_->uploadingBundleIDs(), std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{424242}));
    EXPECT_FALSE(engine_->isNetworkRequestPending());
  });
  EXPECT_EQ(count("queue"), 1) << "bundled, kept for later";
  const auto wait = alarmIn();
  ASSERT_TRUE(wait);
  EXPECT_GE(*wait, 1800);
}

// With checksums on, tag 47 is the low 64 bits of the MD5 of the bundle as
// encoded without it.
TEST_F(UploadTest, Checksum) {
  configure(config().setting("measurement.quality.checksum", "1"));
  worker([&] { ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(kNow, nullptr)); });
  log("level_up");
  upload();
  ASSERT_TRUE(waitForUploads(1));
  const auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.at(0).bundles.size(), 1u);
  const auto& bundle = uploads[0].bundles[0];
  const auto checksum = bundle.integerField(47);
  ASSERT_TRUE(checksum);
  NANOClearField(bundle.message, Bundle::checksum);
  EXPECT_EQ(*checksum, vuz_64LSBMD5(*bundle.message->protoBuffer()));
}

// The batch filter: the leading run of bundles of the first one's app and
// device; the first always goes, also without an app ID.
TEST(UploadBatchFilterTest, TheLeadingRunOfOneAppAndDevice) {
  const auto bundle = [](std::optional<std::string> appID, std::optional<std::string> resettable,
                         std::optional<std::string> vendor) {
    auto b = ANMPBMeasurementBundle::initWithMessageInfo();
    if (appID) NANOSetString(b, Bundle::app_id, *appID);
    if (resettable) NANOSetString(b, Bundle::resettable_device_id, *resettable);
    if (vendor) NANOSetString(b, Bundle::vendor_device_id, *vendor);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<ANMPBMeasurementBundle>> bundles;
    std::optional<std::string> appID, resettable, vendor;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"one app, one device",
       {bundle("app", "r1", {}), bundle("app", "r1", {}), bundle("app", {}, {})},
       "app",
       "r1",
       {},
       3},
      {"another resettable ID second",
       {bundle("app", "r1", {}), bundle("app", "r2", {}), bundle("app", "r1", {})},
       "app",
       "r1",
       {},
       1},
      {"another vendor ID",
       {bundle("app", {}, "v1"), bundle("app", {}, "v1"), bundle("app", {}, "v2")},
       "app",
       {},
       "v1",
       2},
      {"another app", {bundle("app", {}, {}), bundle("other", {}, {})}, "app", {}, {}, 1},
      {"a first bundle without an app ID", {bundle({}, {}, {}), bundle({}, {}, {}), bundle("app", {}, {})}, {}, {}, {}, 2},
      {"both IDs", {bundle("app", "r1", "v1")}, "app", "r1", "v1", 0},
  };
  for (const auto& c : cases) {
    std::vector<VUZBundleRowIDPair> entries;
    for (std::size_t i = 0; i < c.bundles.size(); ++i) entries.push_back({c.bundles[i], static_cast<std::int64_t>(i + 1)});
    const auto run = VUZMeasurement::filteredBundlesWithCompatibleAppID(c.appID, c.resettable, c.vendor, entries);
    ASSERT_EQ(run.size(), c.expected) << c.name;
    for (std::size_t i = 0; i < run.size(); ++i) EXPECT_EQ(run[i].rowID, static_cast<std::int64_t>(i + 1)) << c.name;
  }
}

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
    engine_->logEventWithOrigin("app", true, "tick", ns::Dictionary{}, at, true, false, false, nullptr, {});
    drain(*engine_);
    engine_->alarm()->cancel();
  }
  double nextUploadingTime() {
    double t = 0;
    worker([&] { t = engine_->nextUploadingTime(); });
    return t;
  }
  void updateSchedule() {
    worker([&] { engine_->updateSchedule(); });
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetStoredEvents();
    exec("DELETE FROM queue");
    if (c.dataAge >= 0) dataAt(kNow - c.dataAge);
    if (c.realtime) exec("UPDATE raw_events SET is_realtime = 1");
    persisted().setLastSuccessfulUploadTimestamp(c.sinceSuccess ? kNow - c.sinceSuccess : 0);
    persisted().setLastFailedUploadTimestamp(c.sinceFailure ? kNow - c.sinceFailure : 0);
    VUZMeasurement::monitor().setDebugModeEnabled(c.debug);
    const double t = nextUploadingTime();
    VUZMeasurement::monitor().setDebugModeEnabled(false);
    if (std::isnan(c.expected)) {
      EXPECT_EQ(t, 0);
    } else {
      EXPECT_DOUBLE_EQ(t - kNow, c.expected);
    }
  }
}

// The alarm: armed for the due time, never before the back-off ends, kept
// when already armed earlier, re-armed for an earlier time, at once for a
// time already due; nothing during a suspension.
TEST_F(ScheduleTest, TheAlarm) {
  dataAt(kNow - 5);
  persisted().setLastSuccessfulUploadTimestamp(kNow - 3500);
  updateSchedule();
  EXPECT_EQ(alarmIn(), 100);

  MonitorReports reports;
  persisted().setLastSuccessfulUploadTimestamp(kNow - 3400);
  updateSchedule();
  EXPECT_EQ(alarmIn(), 100) << "a later time keeps the pending alarm";
  EXPECT_EQ(reports.withCode(23027).size(), 1u);
  persisted().setLastSuccessfulUploadTimestamp(kNow - 3550);
  updateSchedule();
  EXPECT_EQ(alarmIn(), 50) << "an earlier time replaces it";

  // A 429 an hour ago: nothing before the back-off period has passed.
  persisted().setLastBackoffTimestamp(kNow - 3600);
  updateSchedule();
  EXPECT_EQ(alarmIn(), 50) << "the pending earlier alarm stays";
  engine_->alarm()->cancel();
  updateSchedule();
  EXPECT_EQ(alarmIn(), 43200 - 3600);
  persisted().setLastBackoffTimestamp(0);

  // Due now: fired after a millisecond.
  engine_->alarm()->cancel();
  persisted().setLastSuccessfulUploadTimestamp(0);
  forgetStoredEvents();
  dataAt(kNow - 15);
  updateSchedule();
  ASSERT_TRUE(alarmIn());
  EXPECT_NEAR(*alarmIn(), 0.001, 1e-6);

  // Suspended after a failed delete: nothing for an hour of uptime.
  worker([&] { engine_->setSuspendedUploadTimestamp(ns::Clock::uptime()); });
  updateSchedule();
  EXPECT_EQ(alarmIn(), std::nullopt);
  EXPECT_EQ(reports.withCode(23023).size(), 1u);
  // (A little over the hour: the uptime is any double, and the hour added
  // to it and taken away again need not give exactly 3600.)
  ns::Clock::advance(3600.5);
  dataAt(ns::Clock::now() - 5);
  updateSchedule();
  EXPECT_EQ(alarmIn(), 10);
  worker([&] { EXPECT_EQ(engine_->suspendedUploadTimestamp(), 0); });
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
  dataAt(kNow - 5);
  MonitorReports reports;
  updateSchedule();
  EXPECT_EQ(alarmIn(), std::nullopt);
  EXPECT_EQ(reports.withCode(23026).size(), 1u);
  EXPECT_EQ(engine_->network()->reachabilityDelegate(), engine_);

  setConnected(true);
  drain(*engine_);
  ASSERT_EQ(alarmIn(), 10);
  EXPECT_EQ(engine_->network()->reachabilityDelegate(), nullptr);
  ns::Clock::advance(10);
  ASSERT_TRUE(waitForUploads(1));
  EXPECT_EQ(collector_.uploads().at(0).bundles.at(0).eventNames(), std::vector<std::string>{"tick"});
  ASSERT_TRUE(waitFor([&] { return count("queue") == 0 && count("raw_events") == 0; }));
}

}  // namespace
