// The upload schedule and the upload against the local collector: when the
// alarm is armed, what a batch carries, what each reply does to the queue
// and the persisted times, and that nothing is lost or sent twice.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "measurement/core/VUZDigest.h"
#include "measurement/engine/UploadTestSupport.h"
#include "measurement/engine/VUZAnsweredUploadRecord.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/VUZDatabase.h"
#include "services/LocalServer.h"
#include "services/UploadCollector.h"
#include "testsupport/KilledWriter.h"

namespace {

using core_test::MonitorReports;
namespace UploadBundle = ANMPBMeasurementBundleField;

constexpr double kUploadNow = 1700000000.0;

class UploadTest : public sdk_test::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    startWithFreshConfiguration();
  }

  // Holds the worker queue until the returned promise is set: what is
  // scheduled on it meanwhile waits behind the hold, in order.
  std::promise<void> holdWorker() {
    std::promise<void> holding;
    std::promise<void> release;
    engine_->scheduler()->workerQueue()->async([&holding, released = release.get_future().share()] {
      holding.set_value();
      released.wait();
    });
    holding.get_future().wait();
    return release;
  }

  std::vector<std::int64_t> queuedRowIDs() {
    std::vector<std::int64_t> out;
    worker([&] {
      const auto rows = db().sqliteStore()->recordsForQuery("SELECT rowid FROM queue ORDER BY rowid", {}, nullptr);
      for (const auto& row : rows.value_or(std::vector<VUZRecord>{})) out.push_back(row.at("rowid").asInteger());
    });
    return out;
  }
  // The names of every event an upload carried, sorted.
  static std::vector<std::string> sentNames(const services::CollectedUpload& upload) {
    std::vector<std::string> names;
    for (const auto& bundle : upload.bundles) {
      for (const auto& name : bundle.eventNames()) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// ---------------------------------------------------------------------------
// The upload and its replies

// The batch goes out gzip-compressed to "/a"; its bundle holds the event, the
// upload time and the library version. A 204 empties the queue and sets the
// success time, clearing the failure and back-off times.
TEST_F(UploadTest, ABatchReachesTheCollector) {
  persisted().setLastFailedUploadTimestamp(kUploadNow - 100);
  persisted().setLastBackoffTimestamp(kUploadNow - 100);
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
  EXPECT_EQ(bundle.integerField(4), static_cast<std::int64_t>(kUploadNow * 1000));
  EXPECT_EQ(bundle.integerField(18), 121902);
  EXPECT_EQ(bundle.integerField(39), std::nullopt) << "never tried before";
  EXPECT_EQ(bundle.integerField(47), std::nullopt) << "checksums are off";

  EXPECT_EQ(count("queue"), 0);
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(persisted().lastSuccessfulUploadTimestamp(), kUploadNow);
  EXPECT_EQ(persisted().lastFailedUploadTimestamp(), 0);
  EXPECT_EQ(persisted().lastBackoffTimestamp(), 0);
  worker([&] { EXPECT_FALSE(engine_->uploadingBundleIDs()); });
}

// After a success the next batch goes at once, without waiting for the
// alarm: the client no longer counts the finished request when its
// completion runs.
TEST_F(UploadTest, ASuccessSendsTheNextBatchAtOnce) {
  configure(config().setting("measurement.upload.max_bundles", "1"));
  worker([&] { ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(kUploadNow, nullptr)); });
  // Three clock hours: three bundles, one to a batch.
  for (int hour = 0; hour < 3; ++hour) {
    engine_->logEventWithOrigin("app", true, "tick", ns::Dictionary{{"h", hour}}, kUploadNow - 3 * 3600 + hour * 3600, true,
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
    EXPECT_EQ(persisted().lastFailedUploadTimestamp(), kUploadNow);
    EXPECT_EQ(persisted().lastBackoffTimestamp(), c.backoff ? kUploadNow : 0);
    EXPECT_EQ(persisted().lastSuccessfulUploadTimestamp(), 0);
    EXPECT_EQ(reports.withCode(23043).size(), 1u);
    worker([&] { EXPECT_FALSE(engine_->uploadingBundleIDs()); });
    EXPECT_FALSE(ns::FileManager::fileExistsAtPath(engine_->answeredUploadRecordPath())) << "not an answer";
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

// The collector's answer is recorded by the transfer thread before the
// worker hears of it: with the worker busy when the reply arrives, the record
// of the batch's rows is there all the same (a process killed now does not
// send them again). The worker then deletes the rows and the record.
TEST_F(UploadTest, TheAnswerIsRecordedBeforeTheWorkerHearsOfIt) {
  log("level_up");
  auto gate = std::make_shared<services::Gate>();
  services::Reply held = services::Reply::text(204, "");
  held.gate = gate;
  collector_.scriptReplies({held});
  upload();
  std::vector<std::int64_t> sent;
  worker([&] { sent = engine_->uploadingBundleIDs().value_or(std::vector<std::int64_t>{}); });
  ASSERT_EQ(sent, queuedRowIDs());
  ASSERT_EQ(sent.size(), 1u);
  const std::string record = engine_->answeredUploadRecordPath();

  std::promise<void> release = holdWorker();
  gate->open();
  const bool recorded = waitFor([&] { return VUZAnsweredUploadRecord::read(record) == sent; });
  release.set_value();
  ASSERT_TRUE(recorded) << "no record of the answered rows while the worker was busy";
  ASSERT_TRUE(waitForExchange());
  EXPECT_EQ(count("queue"), 0);
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(record)) << "removed once the rows are gone";
}

// At start, before anything is queued or sent, the rows a whole record names
// leave the queue: the batch answered before the last exit is not sent
// again. A record that does not read whole (cut short by the exit, damaged,
// foreign) removes nothing, and one naming other rows removes only those:
// those batches go again. The record is gone after the start either way.
TEST_F(UploadTest, ABatchAnsweredBeforeTheLastExitIsNotSentAgain) {
  struct Case {
    const char* name;
    // The record's bytes from those of the whole record of the queued rows;
    // none: no record.
    std::function<std::optional<std::string>(const std::string& whole)> bytes;
    bool answered;
  };
  const Case cases[] = {
      {"the whole record", [](const std::string& whole) { return whole; }, true},
      {"no record", [](const std::string&) { return std::nullopt; }, false},
      {"an empty file", [](const std::string&) { return std::string(); }, false},
      {"cut before its hash", [](const std::string& whole) { return whole.substr(0, whole.size() - 8); }, false},
      {"cut in its hash", [](const std::string& whole) { return whole.substr(0, whole.size() - 1); }, false},
      {"a row ID's byte changed",
       [](const std::string& whole) {
         std::string changed = whole;
         changed[12] = static_cast<char>(changed[12] ^ 1);
         return changed;
       },
       false},
      {"a record of another row", [](const std::string&) { return VUZAnsweredUploadRecord::encode({987654321}); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A batch the collector refused stays queued: the rows the record names.
    collector_.clear();
    collector_.scriptReplies({services::Reply::text(500, "")});
    log("before_exit");
    upload();
    ASSERT_TRUE(waitForUploads(1));
    const auto rows = queuedRowIDs();
    ASSERT_EQ(rows.size(), 1u);
    const std::string record = engine_->answeredUploadRecordPath();
    if (const auto bytes = c.bytes(VUZAnsweredUploadRecord::encode(rows))) {
      std::ofstream(record, std::ios::binary | std::ios::trunc) << *bytes;
    }

    restartProcess();
    startWithFreshConfiguration();
    EXPECT_FALSE(ns::FileManager::fileExistsAtPath(record));
    EXPECT_EQ(queuedRowIDs(), c.answered ? std::vector<std::int64_t>{} : rows);
    collector_.clear();
    log("after_start");
    upload();
    ASSERT_TRUE(waitForUploads(1));
    const std::vector<std::string> expected =
        c.answered ? std::vector<std::string>{"after_start"} : std::vector<std::string>{"after_start", "before_exit"};
    EXPECT_EQ(sentNames(collector_.uploads().at(0)), expected);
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

// A pass whose bundling rejects the oldest run whole queues nothing; the
// newer events behind it still wait, so the alarm is armed again (on the
// retry ladder) instead of leaving them for an event that may not come.
TEST_F(UploadTest, ARejectedRunLeavesTheAlarmArmedForTheEventsBehindIt) {
  MonitorReports reports;
  // Both are due at once: the alarm their storage arms fires by itself. The
  // worker is held while both are logged, so that both are stored before
  // the pass that alarm starts: on a busy machine the first one's alarm
  // could otherwise run a pass between the two and send "tick" on its own.
  std::promise<void> release = holdWorker();
  engine_->logEventWithOrigin("auto", false, "_cmp", ns::Dictionary{{"_dlee", 1}, {"source", "s"}}, kUploadNow - 7200, true,
                              false, false, nullptr, {});
  engine_->logEventWithOrigin("app", true, "tick", ns::Dictionary{}, kUploadNow - 3600, true, false, false, nullptr, {});
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return !reports.withCode(23037).empty(); }));
  drain(*engine_);
  EXPECT_EQ(reports.withCode(23100).size(), 1u);
  EXPECT_EQ(collector_.uploadCount(), 0u);
  EXPECT_EQ(storedNames(), std::vector<std::string>{"tick"});
  const auto wait = alarmIn();
  ASSERT_TRUE(wait) << "the alarm waits for the events left";
  ns::Clock::advance(*wait);
  ASSERT_TRUE(waitForUploads(1));
  EXPECT_EQ(collector_.uploads().at(0).bundles.at(0).eventNames(), std::vector<std::string>{"tick"});
}

// With checksums on, tag 47 is the low 64 bits of the MD5 of the bundle as
// encoded without it.
TEST_F(UploadTest, Checksum) {
  configure(config().setting("measurement.quality.checksum", "1"));
  worker([&] { ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(kUploadNow, nullptr)); });
  log("level_up");
  upload();
  ASSERT_TRUE(waitForUploads(1));
  const auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.at(0).bundles.size(), 1u);
  const auto& bundle = uploads[0].bundles[0];
  const auto checksum = bundle.integerField(47);
  ASSERT_TRUE(checksum);
  NANOClearField(bundle.message, UploadBundle::checksum);
  EXPECT_EQ(*checksum, vuz_64LSBMD5(*bundle.message->protoBuffer()));
}

// The batch filter: the leading run of bundles of the first one's app and
// device; the first always goes, also without an app ID.
TEST(UploadBatchFilterTest, TheLeadingRunOfOneAppAndDevice) {
  const auto bundle = [](std::optional<std::string> appID, std::optional<std::string> resettable,
                         std::optional<std::string> vendor) {
    auto b = ANMPBMeasurementBundle::initWithMessageInfo();
    if (appID) NANOSetString(b, UploadBundle::app_id, *appID);
    if (resettable) NANOSetString(b, UploadBundle::resettable_device_id, *resettable);
    if (vendor) NANOSetString(b, UploadBundle::vendor_device_id, *vendor);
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
    // The times first: with them in place, the alarm the stored event arms
    // is the case's own, in the future. Set after, an old event with no
    // failure yet armed an alarm already due, which under load could run an
    // upload pass before dataAt cancelled it.
    persisted().setLastSuccessfulUploadTimestamp(c.sinceSuccess ? kUploadNow - c.sinceSuccess : 0);
    persisted().setLastFailedUploadTimestamp(c.sinceFailure ? kUploadNow - c.sinceFailure : 0);
    if (c.dataAge >= 0) dataAt(kUploadNow - c.dataAge);
    if (c.realtime) exec("UPDATE raw_events SET is_realtime = 1");
    VUZMeasurement::monitor().setDebugModeEnabled(c.debug);
    const double t = nextUploadingTime();
    VUZMeasurement::monitor().setDebugModeEnabled(false);
    if (std::isnan(c.expected)) {
      EXPECT_EQ(t, 0);
    } else {
      EXPECT_DOUBLE_EQ(t - kUploadNow, c.expected);
    }
  }
}

// The alarm: armed for the due time, never before the back-off ends, kept
// when already armed earlier, re-armed for an earlier time, at once for a
// time already due; nothing during a suspension.
TEST_F(ScheduleTest, TheAlarm) {
  dataAt(kUploadNow - 5);
  persisted().setLastSuccessfulUploadTimestamp(kUploadNow - 3500);
  updateSchedule();
  EXPECT_EQ(alarmIn(), 100);

  MonitorReports reports;
  persisted().setLastSuccessfulUploadTimestamp(kUploadNow - 3400);
  updateSchedule();
  EXPECT_EQ(alarmIn(), 100) << "a later time keeps the pending alarm";
  EXPECT_EQ(reports.withCode(23027).size(), 1u);
  persisted().setLastSuccessfulUploadTimestamp(kUploadNow - 3550);
  updateSchedule();
  EXPECT_EQ(alarmIn(), 50) << "an earlier time replaces it";

  // A 429 an hour ago: nothing before the back-off period has passed.
  persisted().setLastBackoffTimestamp(kUploadNow - 3600);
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
  dataAt(kUploadNow - 15);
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
  dataAt(kUploadNow - 5);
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

// ---------------------------------------------------------------------------
// Killed while events queue up

namespace kill_test {

constexpr const char* kWriterFilter = "UploadKillTest.WriterForTheKillTest";
constexpr const char* kHomeVariable = "UPLOAD_KILL_TEST_HOME";
constexpr const char* kOriginVariable = "UPLOAD_KILL_TEST_ORIGIN";
constexpr const char* kRoundVariable = "UPLOAD_KILL_TEST_ROUND";
// Rounds of the kill test; TV_UPLOAD_KILLS asks for more (100 when measuring:
// about four minutes under the sanitizers on a machine with cores to spare).
constexpr int kDefaultRounds = 6;
constexpr int kWriterThreads = 8;
// A thread waits for the worker after this many events, so the backlog
// stays bounded (a few hundred events) instead of growing without end.
constexpr int kEventsBetweenWaits = 60;
// How long the collector takes to answer: the round trip of a real network.
constexpr auto kReplyDelay = std::chrono::milliseconds(150);
// A batch answered this long before the kill has had time to be recorded as
// answered: the transfer thread records it the moment it reads the reply, so
// the road is that thread's one wake-up.
// TV_UPLOAD_KILL_SETTLED_MS sets it (50 when measuring); the default leaves
// room for a loaded machine, where each wake-up may wait for a core.
constexpr int kDefaultSettledMilliseconds = 600;
// The margins the run also reports on, beside the one it checks.
constexpr int kReportedMargins[] = {0, 25, 50, 100, 200, 600};

// The writer notes here, per round, when each answered batch's rows had
// left the queue; the parent sets them beside the collector's reply times.
std::string deletedTimesPath(const std::string& home, int round) {
  return home + "/deleted-" + std::to_string(round);
}

// The same for when the transfer thread recorded each answer.
std::string recordedTimesPath(const std::string& home, int round) {
  return home + "/recorded-" + std::to_string(round);
}

// The writer's upload reports (steady clock, code, contexts), shown beside
// the collector's side of a round whose answered batch came again.
std::string traceFilePath(const std::string& home, int round) {
  return home + "/trace-" + std::to_string(round);
}
constexpr std::int64_t kTracedCodes[] = {23033, 23034, 23035, 23036, 23037, 23040, 23041,
                                         23043, 23044, 23045, 23046, 23047, 23122};

std::int64_t steadyNanoseconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// An event's identity across rounds and threads.
std::int64_t eventID(int round, int thread, std::int64_t index) {
  return (static_cast<std::int64_t>(round) * 100 + thread) * 100000000 + index;
}

struct Delivery {
  int round = 0;
  int status = 0;
  std::vector<std::int64_t> eventIDs;
  // When the writer sent it (its clock, the system's: milliseconds since 1970).
  std::optional<std::int64_t> uploadMillis;
  // When its request had arrived whole at the collector.
  std::chrono::steady_clock::time_point arrivedAt;
  // When the reply went out whole; none when it never did.
  std::optional<std::chrono::steady_clock::time_point> repliedAt;
};

// What happened from the round of a batch that came again to the round that
// sent it again, in ms from the kill of its round: the collector's side (each
// upload's arrival and reply, "*" for one that carried an event of the batch),
// the writers' reports and when each writer's transfer thread recorded an answer.
std::string roundTimeline(const std::string& home, const std::vector<Delivery>& deliveries, std::size_t batch,
                          std::chrono::steady_clock::time_point killedAt, const std::set<int>& rounds) {
  const auto fromKill = [&](std::int64_t nanoseconds) {
    return std::to_string((nanoseconds - steadyNanoseconds(killedAt)) / 1000000);
  };
  const std::set<std::int64_t> batchEvents(deliveries[batch].eventIDs.begin(), deliveries[batch].eventIDs.end());
  std::string out;
  for (const auto& delivery : deliveries) {
    if (delivery.round < *rounds.begin() || delivery.round > *rounds.rbegin()) continue;
    const auto carried = std::ranges::count_if(delivery.eventIDs, [&](auto id) { return batchEvents.contains(id); });
    const auto [first, last] = std::ranges::minmax(delivery.eventIDs.empty() ? std::vector<std::int64_t>{0} : delivery.eventIDs);
    out += "\n  collector: arrived " + fromKill(steadyNanoseconds(delivery.arrivedAt)) + " replied " +
           (delivery.repliedAt ? fromKill(steadyNanoseconds(*delivery.repliedAt)) : std::string("never")) +
           " status " + std::to_string(delivery.status) + " events " + std::to_string(delivery.eventIDs.size()) +
           " (" + std::to_string(first) + ".." + std::to_string(last) + ")" +
           (carried > 0 ? " * " + std::to_string(carried) + " of the batch's" : "");
  }
  for (int round = *rounds.begin(); round <= *rounds.rbegin(); ++round) {
    std::ifstream in(traceFilePath(home, round));
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      out += "\n  writer " + std::to_string(round) + ": " + fromKill(std::stoll(line.substr(0, space))) +
             line.substr(space);
    }
    std::ifstream recorded(recordedTimesPath(home, round));
    for (std::int64_t t; recorded >> t;) out += "\n  writer " + std::to_string(round) + ": " + fromKill(t) + " recorded";
  }
  return out;
}

}  // namespace kill_test

class UploadKillTest : public sdk_test::ServicesTest {};

// The writer of AnAnsweredBatchIsNotSentAgainAfterAKill: an engine over the
// shared home, uploading in debug mode (every second, and at once after each
// success) to the parent's collector while eight threads log events.
TEST_F(UploadKillTest, WriterForTheKillTest) {
  auto progress = testsupport::writerProgressFromEnvironment();
  const char* home = std::getenv(kill_test::kHomeVariable);
  const char* origin = std::getenv(kill_test::kOriginVariable);
  const char* roundText = std::getenv(kill_test::kRoundVariable);
  if (!progress || !home || !origin || !roundText) GTEST_SKIP() << "the writer of AnAnsweredBatchIsNotSentAgainAfterAKill";
  const int round = std::atoi(roundText);
  setenv("TARVOLEN_HOME", home, 1);
  // What the last writer left for this start to apply: an answer it
  // recorded (the rows it names must not go again) or none.
  std::string leftRecord = "none";
  std::error_code walkError;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home, walkError)) {
    if (!entry.path().string().ends_with(".sql-answered")) continue;
    const auto rows = VUZAnsweredUploadRecord::read(entry.path().string());
    leftRecord = rows ? std::to_string(rows->size()) + " rows" : "unreadable";
  }
  restart();
  useInfo(defaultInfo());
  ns::Clock::useSystem();
  setenv("TARVOLEN_ORIGIN_UPLOAD", origin, 1);
  start();
  // "Successful upload" is reported right after the answered rows' delete
  // committed: its moment, written at once, outlives the kill.
  const int deleted =
      ::open(kill_test::deletedTimesPath(home, round).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(deleted, 0);
  const int trace =
      ::open(kill_test::traceFilePath(home, round).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(trace, 0);
  const std::string started = std::to_string(kill_test::steadyNanoseconds(std::chrono::steady_clock::now())) +
                              " started, answer record left: " + leftRecord + "\n";
  ASSERT_EQ(::write(trace, started.data(), started.size()), static_cast<ssize_t>(started.size()));
  VUZMeasurement::monitor().setReportObserverForTesting(
      [deleted, trace](VUZLogLevel, std::int64_t code, const std::string&, const ns::Array& contexts) {
        if (std::ranges::find(kill_test::kTracedCodes, code) == std::end(kill_test::kTracedCodes)) return;
        const std::string now = std::to_string(kill_test::steadyNanoseconds(std::chrono::steady_clock::now()));
        const std::string traced = now + " " + std::to_string(code) + " " + ns::Value(contexts).description() + "\n";
        ASSERT_EQ(::write(trace, traced.data(), traced.size()), static_cast<ssize_t>(traced.size()));
        if (code != 23044) return;
        const std::string line = now + "\n";
        ASSERT_EQ(::write(deleted, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      });
  // When the transfer thread recorded each answer (the record's file closed
  // after writing), seen through the kernel's file events: a little late, by
  // this thread's own wake-up.
  const std::string record = engine_->answeredUploadRecordPath();
  const int events = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(events, 0);
  ASSERT_GE(::inotify_add_watch(events, ns::FileManager::deletingLastPathComponent(record).c_str(), IN_CLOSE_WRITE), 0);
  const int recorded =
      ::open(kill_test::recordedTimesPath(home, round).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(recorded, 0);
  std::thread([events, recorded, name = ns::FileManager::lastPathComponent(record)] {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(events, buffer, sizeof buffer);
      if (n <= 0) return;
      const auto now = kill_test::steadyNanoseconds(std::chrono::steady_clock::now());
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name == event->name) {
          const std::string line = std::to_string(now) + "\n";
          if (::write(recorded, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }).detach();
  worker([&] { ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(ns::Clock::now(), nullptr)); });
  VUZMeasurement::monitor().setDebugModeEnabled(true);
  setConnected(true);
  const auto engine = engine_;
  for (int thread = 0; thread < kill_test::kWriterThreads; ++thread) {
    std::thread([engine, round, thread] {
      for (std::int64_t i = 0;; ++i) {
        engine->logEventWithOrigin("app", true, "tick", ns::Dictionary{{"id", kill_test::eventID(round, thread, i)}},
                                   ns::Clock::now(), true, false, false, nullptr, {});
        if (i % kill_test::kEventsBetweenWaits == 0) engine->scheduler()->workerQueue()->sync([] {});
      }
    }).detach();
  }
  upload();
  progress->acknowledge(0);
  // The main queue runs until the kill (the engine's own requests answer
  // past it, but other work of the engine may wait on it).
  dispatch::runloop::pumpMainUntil([] { return false; }, 600);
  _exit(3);
}

// A batch the collector answered is not sent again by a process killed a
// moment after the answer went out (50 ms): the transfer thread records the
// answer before any queue hears of it, and the next start removes the rows a
// record names before anything is sent.
// Delivery stays at least once: a batch answered closer to the kill may come
// again, and nothing is lost.
TEST_F(UploadKillTest, AnAnsweredBatchIsNotSentAgainAfterAKill) {
  const char* asked = std::getenv("TV_UPLOAD_KILLS");
  const int rounds = asked && std::atoi(asked) > 0 ? std::atoi(asked) : kill_test::kDefaultRounds;
  const char* settledText = std::getenv("TV_UPLOAD_KILL_SETTLED_MS");
  const auto settledAfter = std::chrono::milliseconds(
      settledText && std::atoi(settledText) > 0 ? std::atoi(settledText) : kill_test::kDefaultSettledMilliseconds);
  const std::string home = ns::homeRoot() + "/writer";
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(home, true, nullptr));

  services::UploadCollector collector;
  std::mutex mutex;
  std::vector<kill_test::Delivery> deliveries;  // guarded by mutex
  std::atomic<int> currentRound{0};
  services::LocalServer server;
  server.mount(std::string(services::UploadCollector::kPath),
               [&, inner = collector.handler()](const services::RecordedRequest& request) {
                 const int round = currentRound.load();
                 const auto arrivedAt = std::chrono::steady_clock::now();
                 std::size_t index = 0;
                 services::Reply reply;
                 {
                   std::lock_guard lock(mutex);
                   reply = inner(request);
                   const auto uploads = collector.uploads();
                   collector.clear();
                   kill_test::Delivery delivery{round, uploads.empty() ? 0 : uploads.back().status, {}, {}, arrivedAt, {}};
                   for (const auto& bundle : uploads.empty() ? std::vector<services::UploadedBundle>{} : uploads.back().bundles) {
                     if (!delivery.uploadMillis) delivery.uploadMillis = bundle.integerField(UploadBundle::upload_timestamp_millis);
                     for (const auto& event : bundle.events) {
                       if (const auto id = event.parameters.find("id"); id != event.parameters.end() && id->second.isInteger()) {
                         delivery.eventIDs.push_back(id->second.asInteger());
                       }
                     }
                   }
                   index = deliveries.size();
                   deliveries.push_back(std::move(delivery));
                 }
                 std::this_thread::sleep_for(kill_test::kReplyDelay);  // the network's round trip
                 reply.sent = [&mutex, &deliveries, index] {
                   const auto now = std::chrono::steady_clock::now();
                   std::lock_guard lock(mutex);
                   deliveries[index].repliedAt = now;
                 };
                 return reply;
               });

  std::vector<std::chrono::steady_clock::time_point> killedAt(static_cast<std::size_t>(rounds) + 1);
  std::vector<std::int64_t> killedAtMillis(static_cast<std::size_t>(rounds) + 1);  // system clock, after the kill
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE(round);
    currentRound = round;
    testsupport::SpawnOptions options;
    options.environment[kill_test::kHomeVariable] = home;
    options.environment[kill_test::kOriginVariable] = server.origin();
    options.environment[kill_test::kRoundVariable] = std::to_string(round);
    const auto run = testsupport::killTestProgram(kill_test::kWriterFilter,
                                                  testsupport::KillPoint::randomlyAfter(0, std::chrono::seconds(4)), options);
    ASSERT_TRUE(run.killed() && run.killedAt) << run.description;
    killedAt[static_cast<std::size_t>(round)] = *run.killedAt;
    killedAtMillis[static_cast<std::size_t>(round)] = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
  }
  server.stop();

  std::lock_guard lock(mutex);
  // A request of a killed writer may reach the collector's handler only once
  // the next writer runs: each batch belongs to the first writer killed after
  // it was sent.
  for (auto& delivery : deliveries) {
    if (!delivery.uploadMillis) continue;
    for (int round = 1; round <= rounds; ++round) {
      if (*delivery.uploadMillis <= killedAtMillis[static_cast<std::size_t>(round)]) {
        delivery.round = round;
        break;
      }
    }
  }
  std::map<std::int64_t, std::vector<std::size_t>> seenIn;  // event ID: the deliveries that carried it
  for (std::size_t k = 0; k < deliveries.size(); ++k) {
    for (const auto id : deliveries[k].eventIDs) seenIn[id].push_back(k);
  }
  // Per round, in order: the answered batches (a reply that went out) and
  // the moments the writer deleted their rows (one per batch it heard of).
  std::vector<double> replyToDelete;  // milliseconds
  std::vector<double> replyToRecord;  // milliseconds
  std::size_t answered = 0;
  std::map<int, std::pair<std::size_t, std::size_t>> byMargin;  // settled, sent again
  std::vector<std::string> resent;
  std::map<int, std::size_t> answeredInRound;
  std::map<int, std::vector<std::int64_t>> deletedAt;  // per round, read when first needed
  std::map<int, std::vector<std::int64_t>> recordedAt;
  for (std::size_t k = 0; k < deliveries.size(); ++k) {
    const auto& delivery = deliveries[k];
    if ((delivery.status != 200 && delivery.status != 204) || !delivery.repliedAt) continue;
    ++answered;
    if (!deletedAt.contains(delivery.round)) {
      std::ifstream in(kill_test::deletedTimesPath(home, delivery.round));
      auto& times = deletedAt[delivery.round];
      for (std::int64_t t; in >> t;) times.push_back(t);
    }
    if (!recordedAt.contains(delivery.round)) {
      std::ifstream in(kill_test::recordedTimesPath(home, delivery.round));
      auto& times = recordedAt[delivery.round];
      for (std::int64_t t; in >> t;) times.push_back(t);
    }
    const std::size_t nth = answeredInRound[delivery.round]++;
    if (const auto& times = deletedAt[delivery.round]; nth < times.size()) {
      replyToDelete.push_back(static_cast<double>(times[nth] - kill_test::steadyNanoseconds(*delivery.repliedAt)) / 1e6);
    }
    if (const auto& times = recordedAt[delivery.round]; nth < times.size()) {
      replyToRecord.push_back(static_cast<double>(times[nth] - kill_test::steadyNanoseconds(*delivery.repliedAt)) / 1e6);
    }
    const auto beforeKill = killedAt[static_cast<std::size_t>(delivery.round)] - *delivery.repliedAt;
    const auto sentAgainIn = [&]() -> std::optional<int> {
      for (const auto id : delivery.eventIDs) {
        if (seenIn[id].back() != k) return deliveries[seenIn[id].back()].round;
      }
      return std::nullopt;
    }();
    for (const int margin : kill_test::kReportedMargins) {
      if (beforeKill < std::chrono::milliseconds(margin)) continue;
      ++byMargin[margin].first;
      if (sentAgainIn) ++byMargin[margin].second;
    }
    if (beforeKill >= settledAfter && sentAgainIn) {
      resent.push_back("round " + std::to_string(delivery.round) + ": a batch of " +
                       std::to_string(delivery.eventIDs.size()) + " events answered " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(beforeKill).count()) +
                       " ms before the kill, sent again in round " + std::to_string(*sentAgainIn) +
                       kill_test::roundTimeline(home, deliveries, k, killedAt[static_cast<std::size_t>(delivery.round)],
                                                {delivery.round, *sentAgainIn}));
    }
  }
  std::cout << "[ kill test ] " << rounds << " kills, " << deliveries.size() << " uploads, " << answered
            << " answered; " << resent.size() << " answered " << settledAfter.count()
            << " ms or more before a kill sent again\n[ kill test ] answered this long before a kill: sent again";
  for (const auto& [margin, counts] : byMargin) {
    std::cout << "; " << margin << " ms: " << counts.second << " of " << counts.first;
  }
  for (const auto& step : {std::pair{"reply to record", &replyToRecord}, std::pair{"reply to delete", &replyToDelete}}) {
    const char* label = step.first;
    std::vector<double>* times = step.second;
    std::sort(times->begin(), times->end());
    if (times->empty()) continue;
    const auto at = [&](double q) {
      return (*times)[std::min(times->size() - 1, static_cast<std::size_t>(q * static_cast<double>(times->size())))];
    };
    std::cout << "\n[ kill test ] " << label << " (ms), " << times->size() << " batches: median " << at(0.5)
              << ", 90% " << at(0.9) << ", 99% " << at(0.99) << ", max " << times->back();
  }
  // Nothing stored is lost: each writing thread's events are stored in the
  // order it logged them and go out oldest first, so what arrived of a
  // thread is every event up to its last one (the kill only cuts the tail
  // off). A gap is an event the queue lost, one a record removed unsent say.
  std::map<std::int64_t, std::set<std::int64_t>> arrivedOf;  // (round, thread): indices
  for (const auto& [id, carriers] : seenIn) arrivedOf[id / 100000000].insert(id % 100000000);
  std::vector<std::string> gaps;
  for (const auto& [writer, indices] : arrivedOf) {
    const auto missing = static_cast<std::int64_t>(*indices.rbegin() + 1 - static_cast<std::int64_t>(indices.size()));
    if (missing > 0) {
      gaps.push_back("round " + std::to_string(writer / 100) + " thread " + std::to_string(writer % 100) + ": " +
                     std::to_string(missing) + " of its first " + std::to_string(*indices.rbegin() + 1) +
                     " events never arrived");
    }
  }
  std::cout << "\n[ kill test ] " << seenIn.size() << " events arrived from " << arrivedOf.size()
            << " writing threads; " << gaps.size() << " threads with events lost\n";
  EXPECT_GT(answered, 0u) << "the writers uploaded nothing";
  EXPECT_TRUE(resent.empty()) << ::testing::PrintToString(resent);
  EXPECT_TRUE(gaps.empty()) << ::testing::PrintToString(gaps);
}

}  // namespace
