// The upload against the local collector, through the engine: what a batch
// carries, what each reply does to the queue and the persisted times; and
// the uploader on its own, with the test in the engine's place (the paths
// the engine cannot be steered into). When the alarm is armed:
// VUZUploadSchedule_test.cpp.

#include <gtest/gtest.h>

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
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "RarureUtilities/DUVGzip.h"
#include "RarureUtilities/DUVNetwork.h"
#include "RarureUtilities/DUVReachabilityChecker.h"
#include "measurement/core/VUZAlarm.h"
#include "network/URLError.h"
#include "measurement/core/VUZDigest.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/UploadTestSupport.h"
#include "measurement/engine/VUZAnsweredUploadRecord.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZUploader.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "services/LocalServer.h"
#include "services/UploadCollector.h"
#include "testsupport/Environment.h"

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
  worker([&] { EXPECT_FALSE(VUZMeasurementTestPeer(*engine_).uploadingBundleIDs()); });
}

// The reply's status alone decides: a 200 with a body longer than the
// upload keeps is a success all the same, and its transfer stops at the cap
// rather than holding the whole body. That cut is the upload's own choice,
// no network error in the log; a body the connection breaks off still is.
TEST_F(UploadTest, TheReplysBodyIsCutAtItsCapAndTheStatusDecides) {
  struct Case {
    const char* name;
    services::Reply reply;
    bool networkError;
  };
  const auto body = [](std::size_t bytes) {
    services::Reply reply = services::Reply::text(200, std::string(bytes, 'x'));
    reply.contentType = "application/octet-stream";
    return reply;
  };
  services::Reply brokenOff = body(VUZUploadMaxReplyBytes / 2);
  brokenOff.resetAfterBodyBytes = VUZUploadMaxReplyBytes / 4;
  const Case cases[] = {
      {"a body at the cap", body(VUZUploadMaxReplyBytes), false},
      {"a body of 8 MiB, cut at the cap", body(std::size_t{8} << 20), false},
      {"a body the connection breaks off", brokenOff, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    collector_.clear();
    log("level_up");
    collector_.scriptReplies({c.reply});
    MonitorReports reports;
    upload();
    ASSERT_TRUE(waitForUploads(1));
    ASSERT_TRUE(waitForExchange());
    EXPECT_EQ(count("queue"), 0);
    EXPECT_EQ(persisted().lastSuccessfulUploadTimestamp(), kUploadNow);
    EXPECT_EQ(reports.withCode(23043).size(), 0u);
    const auto networkErrors = reports.withCode(901017);
    ASSERT_EQ(networkErrors.size(), c.networkError ? 1u : 0u);
    if (c.networkError) EXPECT_NE(networkErrors[0].contexts.at(0).asInteger(), ns::NSURLErrorDataLengthExceedsMaximum);
  }
}

// After a success the next batch goes at once, without waiting for the
// alarm: the client no longer counts the finished request when its
// completion runs.
TEST_F(UploadTest, ASuccessSendsTheNextBatchAtOnce) {
  configure(config().setting("measurement.upload.max_bundles", "1"));
  worker([&] { ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(kUploadNow, nullptr)); });
  // Three clock hours: three bundles, one to a batch.
  for (int hour = 0; hour < 3; ++hour) {
    VUZMeasurementTestPeer(*engine_).logEventWithOrigin("app", true, "tick", ns::Dictionary{{"h", hour}},
                                                        kUploadNow - 3 * 3600 + hour * 3600, true, false, false,
                                                        nullptr, {});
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
    worker([&] { EXPECT_FALSE(VUZMeasurementTestPeer(*engine_).uploadingBundleIDs()); });
    EXPECT_FALSE(ns::FileManager::fileExistsAtPath(VUZMeasurementTestPeer(*engine_).answeredUploadRecordPath()))
        << "not an answer";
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
  worker([&] { sent = VUZMeasurementTestPeer(*engine_).uploadingBundleIDs().value_or(std::vector<std::int64_t>{}); });
  ASSERT_EQ(sent, queuedRowIDs());
  ASSERT_EQ(sent.size(), 1u);
  const std::string record = VUZMeasurementTestPeer(*engine_).answeredUploadRecordPath();

  std::promise<void> release = holdWorker();
  gate->open();
  const bool recorded = waitFor([&] { return VUZAnsweredUploadRecord::read(record) == sent; });
  release.set_value();
  ASSERT_TRUE(recorded) << "no record of the answered rows while the worker was busy";
  ASSERT_TRUE(waitForExchange());
  EXPECT_EQ(count("queue"), 0);
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(record)) << "removed once the rows are gone";
}

// A wipe while a batch is out takes the batch's rows, and the new database
// numbers its rows from 1 again, so the first row queued after the wipe has
// the number of the row in flight. The batch's reply, a success or a refusal,
// must not touch it: the event logged after the wipe goes in the next batch,
// never tried before, and the record of the answer goes with the wipe.
TEST_F(UploadTest, TheReplyToABatchTheWipeTookTouchesNoRowQueuedAfterIt) {
  for (const int status : {204, 500}) {
    SCOPED_TRACE(status);
    collector_.clear();
    const auto [gate, sent, queued] = wipeWhileABatchIsOut(status);
    ASSERT_FALSE(HasFailure());

    gate->open();
    ASSERT_TRUE(waitForUploads(1));
    if (status == 204) {
      // The success sends what is queued, batch after batch: the wipe's
      // first open and the event logged after it among it, each once, in
      // bundles never tried before.
      ASSERT_TRUE(waitFor([&] { return count("queue") == 0; }) && waitForExchange());
      std::map<std::string, int> carried;
      for (const auto& sentUpload : collector_.uploads()) {
        for (const auto& bundle : sentUpload.bundles) {
          const auto names = bundle.eventNames();
          for (const char* name : {"_f", "after_wipe"}) {
            if (std::find(names.begin(), names.end(), name) == names.end()) continue;
            ++carried[name];
            EXPECT_EQ(bundle.integerField(39), std::nullopt) << name << " never tried before";
          }
        }
      }
      EXPECT_EQ(carried, (std::map<std::string, int>{{"_f", 1}, {"after_wipe", 1}}))
          << "a row queued after the wipe went with the answered batch";
    } else {
      EXPECT_EQ(retryCounts(), std::vector<std::int64_t>(queued.size(), 0)) << "the refusal counted against them";
    }
    EXPECT_FALSE(ns::FileManager::fileExistsAtPath(VUZMeasurementTestPeer(*engine_).answeredUploadRecordPath()));
    worker([&] { EXPECT_FALSE(VUZMeasurementTestPeer(*engine_).uploadingBundleIDs()); });
    // The next case starts from an empty queue.
    worker([&] { ASSERT_TRUE(db().sqliteStore()->executeSQL("DELETE FROM queue", nullptr)); });
  }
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
    const std::string record = VUZMeasurementTestPeer(*engine_).answeredUploadRecordPath();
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
  worker([&] { VUZMeasurementTestPeer(*engine_).setUploadingBundleIDs(std::vector<std::int64_t>{424242}); });
  VUZMeasurementTestPeer(*engine_).alarm()->cancel();
  MonitorReports reports;
  upload();
  drain(*engine_);
  EXPECT_EQ(reports.withCode(23047).size(), 1u);
  EXPECT_EQ(collector_.uploadCount(), 0u);
  worker([&] {
    EXPECT_EQ(VUZMeasurementTestPeer(*engine_).uploadingBundleIDs(),
              std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{424242}));
    EXPECT_FALSE(VUZMeasurementTestPeer(*engine_).isNetworkRequestPending());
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
  VUZMeasurementTestPeer(*engine_).logEventWithOrigin("auto", false, "_cmp",
                                                      ns::Dictionary{{"_dlee", 1}, {"source", "s"}}, kUploadNow - 7200,
                                                      true, false, false, nullptr, {});
  VUZMeasurementTestPeer(*engine_).logEventWithOrigin("app", true, "tick", ns::Dictionary{}, kUploadNow - 3600, true,
                                                      false, false, nullptr, {});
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
    const auto run = VUZUploader::filteredBundlesWithCompatibleAppID(c.appID, c.resettable, c.vendor, entries);
    ASSERT_EQ(run.size(), c.expected) << c.name;
    for (std::size_t i = 0; i < run.size(); ++i) EXPECT_EQ(run[i].rowID, static_cast<std::int64_t>(i + 1)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The uploader on its own

namespace UploaderField = ANMPBMeasurementBundleField;
const std::string kUploaderAppID = "1:42:macos:uploader";

// The engine's part, played by the test: a real database and settings over
// the test's home, what the schedule reads of it, and what the uploader
// asked of it.
class UploaderTestHost : public VUZUploaderHost, public VUZUploadScheduleSource {
 public:
  VUZUploaderInputs inputs() override {
    if (!alive) return {};
    return {anchor, true, db, settings, madeIdentity, nullptr};
  }
  VUZUploadScheduleInputs scheduleInputs(VUZDatabase& database) override {
    return {0, database.queryLatestBundleTime(nullptr).value_or(0), false, false};
  }
  bool hasDataToUpload(VUZDatabase& database, VUZUploadScheduleInputs* stored) override {
    const bool waits = !database.isQueuedBundleTableEmpty(nullptr).value_or(true);
    if (waits && stored) *stored = scheduleInputs(database);
    return waits;
  }
  bool bundleRawEvents() override { return false; }
  void fetchSBT() override {}
  void fetchRemoteConfig() override {}
  bool requestPostponedDeferredDeepLink() override {
    if (!deepLinkPostponed) return false;
    deepLinkPostponed = false;
    // Its exchange holds the network now.
    if (const auto self = uploader.lock()) self->takeNetwork();
    return true;
  }
  bool retrievePostponedPSMResponse() override {
    if (!setMembershipPostponed) return false;
    setMembershipPostponed = false;
    ++setMembershipQueries;
    return true;
  }

  std::shared_ptr<VUZDatabase> db;
  std::shared_ptr<VUZRemoteConfig> settings;
  std::shared_ptr<VUZIdentity> madeIdentity;
  std::weak_ptr<VUZUploader> uploader;
  std::shared_ptr<int> anchor = std::make_shared<int>(0);
  bool alive = true;
  bool deepLinkPostponed = false;
  bool setMembershipPostponed = false;
  int setMembershipQueries = 0;
};

class UploaderTest : public core_test::MeasurementCoreTest {
 protected:
  void SetUp() override {
    // Named before the process starts and cleared after it ends: a thread
    // that reads the environment while it changes may read freed memory.
    server_ = std::make_unique<services::LocalServer>();
    server_->mount(std::string(services::UploadCollector::kPath), collector_.handler());
    setenv("TARVOLEN_ORIGIN_UPLOAD", server_->origin().c_str(), 1);
    MeasurementCoreTest::SetUp();
    ns::Clock::setNow(kUploadNow);
    scheduler_ = std::make_shared<VUZScheduler>("uploader.test");
    persisted_ = VUZPersistedConfig::initWithSuiteName("uploader.test");
    network_ = DUVNetwork::initWithReachabilityHost("127.0.0.1");
    ASSERT_TRUE(network_);
    checker_ = DUVReachabilityChecker::initWithReachabilityDelegate({}, "127.0.0.1");
    network_->reachability(*checker_, kDUVReachabilityConnected);
    host_ = std::make_shared<UploaderTestHost>();
    configure(remote_config_test::ConfigBuilder(kUploaderAppID));
    worker([&] { host_->madeIdentity = VUZIdentity::initWithPersistedConfig(persisted_); });
    uploader_ = std::make_shared<VUZUploader>(host_, *host_, persisted_, network_, scheduler_,
                                              VUZAlarm::initWithDispatchQueue(scheduler_->workerQueue(), "upload"),
                                              ns::homeRoot() + "/answered-upload",
                                              std::weak_ptr<DUVNetworkReachabilityDelegate>());
    host_->uploader = uploader_;
  }
  void TearDown() override {
    worker([&] {
      uploader_.reset();
      if (host_->db) host_->db->closeForShutdown();
    });
    server_.reset();
    MeasurementCoreTest::TearDown();
    testsupport::clearVariable("TARVOLEN_ORIGIN_UPLOAD");
  }

  void worker(const std::function<void()>& work) { scheduler_->dispatchSyncOnWorkerQueueBlockID("test", work); }
  // The settings of this configuration, fetched a moment ago.
  void configure(remote_config_test::ConfigBuilder builder) {
    const auto config = builder.build();
    worker([&] {
      ns::Error error;
      if (!host_->db) host_->db = VUZDatabase::initWithDatabaseName("uploader-test.sql", persisted_, &error);
      ASSERT_TRUE(host_->db) << error.localizedDescription();
      host_->settings = VUZRemoteConfig::initWithAppIDMeasurementConfig(kUploaderAppID, host_->db, config, persisted_);
      ASSERT_TRUE(host_->settings);
      ASSERT_TRUE(host_->db->updateRemoteConfigSuccessfulTimestamp(ns::Clock::now(), nullptr));
    });
  }
  // A queued bundle of one event with these fields set.
  void queue(const std::function<void(const std::shared_ptr<ANMPBMeasurementBundle>&)>& fields,
             const std::string& eventName = "level_up") {
    auto bundle = ANMPBMeasurementBundle::initWithMessageInfo();
    NANOSetString(bundle, UploaderField::app_id, ns::Value("net.tarvolen.vpn"));
    const auto event = VUZEvent::initWithOrigin("app", false, eventName, kUploadNow - 60, 0,
                                                ns::Dictionary{{"level", ns::Value(VUZValue::initWithInt64(3))}});
    NANOSetArray(bundle, UploaderField::events, ns::Value(ns::Array{ns::Value(event->protoEvent())}));
    NANOSetInt64(bundle, UploaderField::end_timestamp_millis, VUZMillisecondsFromSeconds(kUploadNow - 60));
    fields(bundle);
    worker([&] { ASSERT_TRUE(host_->db->insertBundle(bundle, false, nullptr)); });
  }
  std::int64_t queued() {
    std::int64_t n = -1;
    worker([&] { n = host_->db->sqliteStore()->numberForQuery("SELECT count(*) FROM queue", {}, nullptr)->asInteger(); });
    return n;
  }
  // The queue's rows refuse to be deleted (a trigger aborts the delete), or no longer.
  void deletesFail(bool fail) {
    worker([&] {
      ASSERT_TRUE(host_->db->sqliteStore()->executeSQL(
          fail ? "CREATE TEMP TRIGGER keep_queue BEFORE DELETE ON main.queue BEGIN SELECT RAISE(ABORT, 'kept'); END"
               : "DROP TRIGGER temp.keep_queue",
          nullptr));
    });
  }
  void upload() {
    worker([&] { uploader_->uploadData(host_->inputs()); });
  }
  bool waitFor(const std::function<bool()>& condition) { return dispatch::runloop::pumpMainUntil(condition, 30); }
  // Waits for `count` uploads and their replies' handling.
  bool waitForUploads(std::size_t count) {
    return waitFor([&] { return collector_.uploadCount() >= count; }) && waitFor([&] {
             bool idle = false;
             worker([&] { idle = !uploader_->isNetworkRequestPending(); });
             return idle;
           });
  }

  std::unique_ptr<services::LocalServer> server_;
  services::UploadCollector collector_;
  std::shared_ptr<VUZScheduler> scheduler_;
  std::shared_ptr<VUZPersistedConfig> persisted_;
  std::shared_ptr<DUVNetwork> network_;
  std::shared_ptr<DUVReachabilityChecker> checker_;
  std::shared_ptr<UploaderTestHost> host_;
  std::shared_ptr<VUZUploader> uploader_;
};

// A user property as a bundle holds it.
std::shared_ptr<ANMPBUserAttribute> uploaderAttribute(const std::string& name, std::int64_t value) {
  auto attribute = ANMPBUserAttribute::initWithMessageInfo();
  NANOSetInt64(attribute, ANMPBUserAttributeField::set_timestamp_millis, 1699990000000);
  NANOSetString(attribute, ANMPBUserAttributeField::name, ns::Value(name));
  NANOSetInt64(attribute, ANMPBUserAttributeField::int_value, value);
  return attribute;
}

// The batch goes out with each bundle's fields the pass does not stamp as
// they were stored, not decoded and encoded again: the bytes are those of
// the bundles decoded whole, stamped and encoded, with checksums, data
// controls and consent stamping on. Bundles of every kind of field, also a
// length written long (decoded, as before) and one whose consent state
// differs (it and the one after wait for the next batch).
TEST_F(UploaderTest, ABatchIsTheStoredBundlesWithTheirStampsAsIfDecodedWhole) {
  configure(remote_config_test::ConfigBuilder(kUploaderAppID)
                .setting("measurement.quality.checksum", "1")
                .dataControl("user_id")
                .dataControl("os_version")
                .dataControl("device_model"));
  const auto rich = [](const std::shared_ptr<ANMPBMeasurementBundle>& b) {
    NANOSetArray(b, UploaderField::user_attributes,
                 ns::Value(ns::Array{ns::Value(uploaderAttribute("_fot", 1699990000000)),
                                     ns::Value(uploaderAttribute("_id", 7)), ns::Value(uploaderAttribute("_npa", 0))}));
    NANOSetInt64(b, UploaderField::start_timestamp_millis, 1699999000000);
    NANOSetString(b, UploaderField::platform, ns::Value("macos"));
    NANOSetString(b, UploaderField::os_version, ns::Value("14.2.1"));
    NANOSetString(b, UploaderField::device_model, ns::Value("Mac14,2"));
    NANOSetInt32(b, UploaderField::time_zone_offset_minutes, -60);
    NANOSetString(b, UploaderField::app_version, ns::Value("2.4.1"));
    NANOSetInt32(b, UploaderField::bundle_index, 3);
    NANOSetString(b, UploaderField::consent_signals, ns::Value("G111"));
    NANOSetString(b, UploaderField::consent_diagnostics, ns::Value("19"));
    NANOSetBool(b, UploaderField::is_dma_region, true);
    NANOSetString(b, UploaderField::session_stitching_token, ns::Value("token"));
    NANOSetInt64(b, UploaderField::config_version, 42);
    auto campaign = ANMPBAdCampaignInfo::initWithMessageInfo();
    NANOSetString(campaign, ANMPBAdCampaignInfoField::rclid, ns::Value("click"));
    NANOSetMessage(b, UploaderField::ad_campaign_info, campaign);
  };
  queue(rich);
  queue([&](const auto& b) {
    rich(b);
    NANOSetInt32(b, UploaderField::bundle_index, 4);
  });
  queue([&](const auto& b) {
    rich(b);
    NANOSetInt32(b, UploaderField::bundle_index, 5);
    NANOSetArray(b, UploaderField::user_attributes, ns::Value(ns::Array{ns::Value(uploaderAttribute("_npa", 1))}));
  });
  queue(rich, "after_the_other_consent");
  // Each way in turn over the same queue: the replies refuse the batch, and
  // each batch goes out from the same rows with the same retry count.
  std::vector<ns::Data> batches;
  for (const bool keeps : {true, false}) {
    SCOPED_TRACE(keeps ? "kept as stored" : "decoded whole");
    VUZUploader::setKeepsUnstampedFieldsForTesting(keeps);
    collector_.clear();
    collector_.scriptReplies({services::Reply::text(500, "")});
    upload();
    ASSERT_TRUE(waitForUploads(1));
    worker([&] { EXPECT_TRUE(host_->db->sqliteStore()->executeSQL("UPDATE queue SET retry_count = 0", nullptr)); });
    const auto sent = collector_.uploads().at(0);
    ASSERT_TRUE(sent.batch) << sent.problem;
    ASSERT_EQ(sent.bundles.size(), 2u) << "the third bundle's consent ends the batch";
    const auto& first = sent.bundles[0];
    EXPECT_TRUE(first.integerField(47));
    EXPECT_EQ(first.stringField(9), "14") << "os_version cut by the data controls";
    EXPECT_EQ(first.stringField(10), std::nullopt);
    EXPECT_EQ(first.stringField(8), "macos");
    const auto inflated = duv_dataByInflatingGzippedData(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(sent.request.body.data()), sent.request.body.size()));
    ASSERT_TRUE(inflated);
    batches.push_back(*inflated);
  }
  VUZUploader::setKeepsUnstampedFieldsForTesting(true);
  EXPECT_EQ(batches[0], batches[1]);
  EXPECT_EQ(queued(), 4);
}

// Paths of a pass that the engine's own state steers: a deferred deep link
// postponed behind an earlier exchange goes first, and this pass sends
// nothing; after a success with nothing left, a set-membership query held
// back goes out instead of a schedule; a reply that comes once the engine
// is gone changes nothing.
TEST_F(UploaderTest, WhatTheEngineHoldsBackGoesFirstAndAGoneEngineHearsNothing) {
  queue([](const auto&) {});
  host_->deepLinkPostponed = true;
  upload();
  worker([&] { EXPECT_TRUE(uploader_->isNetworkRequestPending()) << "the deep link's exchange holds the network"; });
  EXPECT_EQ(collector_.uploadCount(), 0u);

  worker([&] { uploader_->releaseNetwork(); });
  host_->setMembershipPostponed = true;
  upload();
  ASSERT_TRUE(waitForUploads(1));
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(host_->setMembershipQueries, 1);

  queue([](const auto&) {});
  auto gate = std::make_shared<services::Gate>();
  services::Reply held = services::Reply::text(204, "");
  held.gate = gate;
  collector_.scriptReplies({held});
  upload();
  ASSERT_TRUE(waitFor([&] { return collector_.uploadCount() >= 2; }));
  host_->alive = false;
  gate->open();
  // The reply is answered by the transfer thread at once; give it the worker's turn.
  ASSERT_TRUE(waitFor([&] { return !network_->hasUploadInProgress(); }));
  worker([] {});
  EXPECT_EQ(queued(), 1) << "not deleted: nobody heard the reply";
  worker([&] {
    EXPECT_TRUE(uploader_->isNetworkRequestPending());
    EXPECT_TRUE(uploader_->uploadingBundleIDs());
  });
}

// A 200 whose rows cannot be deleted suspends uploads for an hour of uptime
// (23045): the rows stay and no pass sends until the hour has passed.
TEST_F(UploaderTest, RowsThatCannotBeDeletedSuspendUploadsForAnHour) {
  queue([](const auto&) {});
  deletesFail(true);
  MonitorReports reports;
  upload();
  ASSERT_TRUE(waitForUploads(1));
  EXPECT_EQ(reports.withCode(23045).size(), 1u);
  EXPECT_EQ(queued(), 1);
  worker([&] { EXPECT_GT(uploader_->suspendedUploadTimestamp(), 0); });
  EXPECT_EQ(persisted_->lastSuccessfulUploadTimestamp(), kUploadNow);

  deletesFail(false);
  upload();
  worker([] {});
  EXPECT_EQ(collector_.uploadCount(), 1u) << "suspended";
  EXPECT_GE(reports.withCode(23023).size(), 1u);
  ns::Clock::advance(3600.5);
  upload();
  ASSERT_TRUE(waitForUploads(2));
  EXPECT_EQ(queued(), 0);
  worker([&] { EXPECT_EQ(uploader_->suspendedUploadTimestamp(), 0); });
}

// The shutdown cancels the batch in flight: that is no failed attempt, so
// the failure mark the pass set as it sent goes back to what it was, and
// the rows stay for the next start.
TEST_F(UploaderTest, TheShutdownsCancelIsNoFailedAttempt) {
  persisted_->setLastFailedUploadTimestamp(kUploadNow - 500);
  queue([](const auto&) {});
  auto gate = std::make_shared<services::Gate>();
  services::Reply held = services::Reply::closedConnection();
  held.gate = gate;
  collector_.scriptReplies({held});
  upload();
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), kUploadNow) << "marked as it was sent";
  worker([&] { uploader_->forgetUploadAttemptCutByShutdown(); });
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), kUploadNow - 500);
  worker([&] { EXPECT_FALSE(uploader_->uploadingBundleIDs()); });
  gate->open();
  ASSERT_TRUE(waitForUploads(1));
  EXPECT_EQ(queued(), 1);
}

}  // namespace
