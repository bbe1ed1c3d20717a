/*
 * Drives the task manager against a local server under a clock that the tests move by hand, and
 * checks what a fetch leaves behind. The fetch-time functions are first tested as plain arithmetic
 * on a table. The other tests share a fixture: start() builds a manager and registers one SDK,
 * fetch() moves the clock to the pending alarm and waits for the outcome, and the test then reads
 * the stored times, the pending rows and the next alarm. Replies have to be scripted before the
 * fetch that is to receive them, and a fetch needs a started manager with an alarm set.
 */
#include "measurement/storage/ANMETaskManager.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "RarureUtilities/DUVGzip.h"
#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/ProcessInfo.h"
#include "foundation/PropertyList.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMEExperimentRequestBuilder.h"
#include "measurement/storage/ANMETestSupport.h"
#include "network/URLError.h"
#include "services/ExperimentsService.h"
#include "services/LocalServer.h"

namespace {

using anme_test::ids;
using anme_test::kStart;
using anme_test::RecordingObserver;
using anme_test::responseBytes;
using anme_test::snapshot;
using anme_test::waitUntil;
using core_test::MonitorReports;
using services::ExperimentsService;
using services::Reply;

constexpr double kTaskManagerNow = kStart;
constexpr double kMade = kStart - 100;  // the task manager's creation

// The fetch-time rules, with the back-off applied after them.
TEST(ANMEFetchTimeTest, TheNextFetchFollowsSuccessFailureAndBackOff) {
  // The three times are the stored values, where 0 means absent; an expected value of 0 means that
  // no further fetch is planned.
  struct Case {
    const char* name;
    double success, failure, backoff;
    bool first;
    double expected;
  };
  // Lies in the past, so it is used unchanged and the normal fetch time is S + 14400. The failure
  // rows are written relative to that time because the retry steps are counted from it.
  const double S = kTaskManagerNow - 3000;
  // Each retry gap is twice the one before: 1800, then 3600 more gives 5400, then 7200 more gives
  // 12600, up to 113400 at the sixth step. A step must be later than the failure, so a failure at
  // exactly +1800 moves on to +5400, and one at +113400 finds no step left. A success 500 s ahead
  // is mirrored to 500 s ago, hence now - 500 + 14400 = now + 13900.
  const Case cases[] = {
      {"nothing stored, first: 10 s after start", 0, 0, 0, true, kTaskManagerNow + 10},
      {"success long ago, first: 10 s after start", kTaskManagerNow - 20000, 0, 0, true, kTaskManagerNow + 10},
      {"success 1000 s ago, first: 13400 s later", kTaskManagerNow - 1000, 0, 0, true, kTaskManagerNow + 13400},
      {"success just now", kTaskManagerNow, 0, 0, false, kTaskManagerNow + 14400},
      {"a success in the future counts as that far in the past", kTaskManagerNow + 500, 0, 0, false, kTaskManagerNow + 13900},
      {"failure before the first step", S, S + 14400 + 100, 0, false, S + 14400 + 1800},
      {"failure exactly at a step takes the next", S, S + 14400 + 1800, 0, false, S + 14400 + 5400},
      {"failure after the fifth step", S, S + 14400 + 55800, 0, false, S + 14400 + 113400},
      {"failure after the last step: no more", S, S + 14400 + 113400, 0, false, 0},
      {"never a success: steps from the creation", 0, kMade + 100, 0, false, kMade + 1800},
      {"back-off 100 s ago holds 43200 s", S, S + 14400 + 100, kTaskManagerNow - 100, false, kTaskManagerNow - 100 + 43200},
      {"back-off exactly 43200 s ago is over", S, S + 14400 + 100, kTaskManagerNow - 43200, false, S + 14400 + 1800},
      {"back-off a little in the future still holds", 0, 0, kTaskManagerNow + 100, false, kTaskManagerNow + 100 + 43200},
      {"back-off far in the future holds nothing up", 0, 0, kTaskManagerNow + 1e6, false, 14400},
      {"a later fetch time wins over the back-off", kTaskManagerNow, 0, kTaskManagerNow - 40000, false, kTaskManagerNow + 14400},
  };
  for (const Case& c : cases) {
    const double t = ANMEFetchTimeFromLastSuccessfulTimestamp(c.success, c.failure, kTaskManagerNow, c.first, kMade);
    // Zero is a marker for no retries left, not a time. It must bypass the back-off, which for a
    // recent B would turn it into B + 43200 and bring a finished series of retries back.
    const double scheduled = t == 0 ? 0 : ANMEFetchTimeAfterBackoff(t, c.backoff, kTaskManagerNow);
    EXPECT_DOUBLE_EQ(scheduled, c.expected) << c.name;
  }
}

// Fixture for tests that run a whole manager against the local experiments service. The manager is
// made by start() and not in SetUp, so a test can first script replies or replace the bundle and
// the environment.
class ANMETaskManagerTest : public anme_test::ExperimentsTest {
 protected:
  void SetUp() override {
    ExperimentsTest::SetUp();
    server_.mount(std::string(ExperimentsService::kPath), service_.handler());
    // A fetch asks the engine, and sends the identity's diversion key.
    VUZSetEngineAnswers({.isMeasurementRunning = [] { return true; },
                             .diversionKey = [] { return std::optional<std::string>("dk"); }});
  }
  void TearDown() override {
    // The manager goes first, while the process info and bundle it may read are still in place.
    // Both are process-wide, so they are put back here even when a test stops early at a failed
    // assertion.
    manager_.reset();
    ns::ProcessInfo::setProcessInfoForTest(nullptr);
    ns::Bundle::resetMainBundleForTest();
    ExperimentsTest::TearDown();
  }

  // A started manager with "app_measurement" registered; its first fetch is
  // due 10 s from now.
  void start(const std::shared_ptr<ANMEExperimentObserverDelegate>& observer = nullptr) {
    // The SDK is registered and its observer set before the task manager starts, so the first
    // fetch already finds a client to ask and to describe in the request. Starting only queues
    // work on the worker queue, which is why settle() follows before anything is read.
    manager_ = ANMEManager::initWithTaskManager(makeTaskManager());
    const auto property = ANMESDKProperty::initWithName("app_measurement");
    property->setVersion(121902);
    client_ = manager_->registerSDKProperty(property, {{"sbt_enabled", ns::Value(0)}});
    client_->setDelegate(observer);
    manager_->taskManager()->startTaskManager();
    settle(*manager_);
  }

  // An absent key reads as 0, so a test that expects 0 is checking that the time was removed or
  // not written.
  double stored(const std::string& key) const { return manager_->taskManager()->persistedStorage()->doubleForKey(key); }

  // Moves the clock to the next fetch and waits until its reply was handled.
  void fetch() {
    // Taken before the clock moves, because advancing it can set off the request at once and a
    // later count might already include it.
    const std::size_t before = server_.requestCount();
    const double due = scheduledFetch();
    // A fatal assertion returns from this helper alone and not from the test, so callers wrap
    // fetch() in ASSERT_NO_FATAL_FAILURE.
    ASSERT_GT(due, 0) << "no fetch is scheduled";
    ns::Clock::advance(due - ns::Clock::now());
    ASSERT_TRUE(waitUntil([&] { return server_.requestCount() > before; }));
    const double now = ns::Clock::now();
    // The request reaching the server does not mean its reply was handled. Success writes S and
    // failure writes F, both as the current time, so either one equal to now marks the end. Exact
    // comparison works because the clock stands still between advances.
    ASSERT_TRUE(waitUntil([&] {
      return stored(std::string(ANMEFetchSuccessTimestampKey)) == now || stored(std::string(ANMEFetchFailureTimestampKey)) == now;
    }));
    settle(*manager_);
  }

  // Gives one text per stored row, the SDK name, a colon and the experiment ids, such as
  // "app_measurement:5". The ids are joined without a separator, so ids 1 and 2 would read as 12;
  // the tests here store at most one id per row.
  std::vector<std::string> pendingRows() {
    std::vector<std::string> out;
    for (const auto& row : rows(*manager_->taskManager(), ANMEPendingSnapshotTableName)) {
      const auto s = ANMESnapshotFromRecord(row);
      std::string text = s ? s->SDKName() + ":" : "<unreadable>";
      for (std::int32_t id : ids(s)) text += std::to_string(id);
      out.push_back(text);
    }
    return out;
  }

  // The task manager reads its origin when it is made, so the local server's address has to be in
  // force before start() builds one.
  std::string experimentsOrigin() const override { return server_.origin(); }

  // Members are destroyed in reverse order, so the server goes before the service whose handler it
  // has mounted. Keep this order.
  ExperimentsService service_;
  services::LocalServer server_;
  std::shared_ptr<ANMEManager> manager_;
  std::shared_ptr<ANMEClient> client_;
};

// A body sent as it is (the server compresses only text).
Reply protobufReply(int status, std::string body) {
  Reply reply = Reply::text(status, std::move(body));
  reply.contentType = "application/x-protobuf";
  return reply;
}

// Sets to 1 the flag that start() registers with a default of 0.
std::string sbtResponse() { return responseBytes({snapshot("app_measurement", {{5, {{"sbt_enabled", ns::Value(1)}}}})}); }

// A reply of `count` snapshots named by `name` (with the index appended when
// `distinct`), the last one carrying experiment 5, or with `experiments`
// experiments of `flags` flags each in the first.
std::string manySnapshots(std::size_t count, const std::string& name, bool distinct) {
  // The last snapshot keeps the bare name, so 101 distinct ones are sdk0 to sdk99 and then sdk.
  // Without distinct names the earlier entries carry experiment 4 and the last carries 5, which
  // shows which one was taken. The repeated entry is one shared object, so 20,000 of them cost
  // little to build.
  ANMESnapshotList list;
  const auto same = snapshot(name, {{4, {}}});
  for (std::size_t i = 0; i + 1 < count; ++i) list.push_back(distinct ? snapshot(name + std::to_string(i), {}) : same);
  list.push_back(snapshot(name, {{5, {}}}));
  return responseBytes(list);
}
std::string wideSnapshot(std::int32_t experiments, std::int32_t flags) {
  // The reply holds experiments times flags in total. Flag names start again at f0 in each
  // experiment, so two experiments of 5001 flags make 10002 flags but only 5001 different names,
  // and the bound of 10000 is passed only if flags are counted per experiment.
  anme_test::Experiments list;
  for (std::int32_t e = 1; e <= experiments; ++e) {
    anme_test::FlagValues values;
    for (std::int32_t f = 0; f < flags; ++f) values.emplace_back("f" + std::to_string(f), ns::Value(f));
    list.emplace_back(e, values);
  }
  return responseBytes({snapshot("app_measurement", list)});
}

// Each reply of the service against what it leaves: the fetch times, the
// pending rows, and when the next fetch comes.
TEST_F(ANMETaskManagerTest, EachReplyMovesTheFetchTimesAndTheNextFetch) {
  // A run of equal bytes compresses to very little. As a gzip body it therefore gets through the
  // transfer and is stopped when expanded, while with a Content-Encoding the transfer itself
  // expands it and stops at its own cap. The two rows expect different error codes for that
  // reason.
  std::string bomb(8 * ANMEMaxResponseBytes, '\0');
  // Empty snapshots, two wire bytes each: a megabyte that decodes to far more.
  std::string emptySnapshots;
  // The length is passed explicitly because the second byte is zero and would end a C string. Half
  // as many entries as the limit has bytes keeps the expanded body within ANMEMaxResponseBytes, so
  // it is the bound on decoded memory that refuses it.
  for (std::size_t i = 0; i < ANMEMaxResponseBytes / 2; ++i) emptySnapshots += std::string("\x0a\x00", 2);
  // The two flags decide which of the three times must be set and when the next fetch is due. The
  // error fields have defaults, so rows that leave them out skip the check of the report.
  struct Case {
    const char* name;
    Reply reply;
    bool success;
    bool backoff;
    std::vector<std::string> pending;
    // The failure's error in 820002: its code, or a text its description holds.
    std::optional<std::int64_t> errorCode = std::nullopt;
    const char* errorText = nullptr;
  };
  // Several rows change one thing at a time. The 500 carries the same good body as the first row,
  // so its status alone makes it fail, and the body that is no gzip is a valid reply that merely
  // was not compressed. A gzip body that expands to nothing still counts as a success, with no
  // rows.
  const Case cases[] = {
      {"gzip 200", ExperimentsService::gzipReply(200, sbtResponse()), true, false, {"app_measurement:5"}},
      {"200 encoded by the transfer", ExperimentsService::contentEncodedReply(200, sbtResponse()), true, false,
       {"app_measurement:5"}},
      {"gzip 200 of an empty reply", ExperimentsService::gzipReply(200, ""), true, false, {}},
      {"204", Reply::text(204, ""), true, false, {}},
      {"503", Reply::text(503, "busy"), false, true, {}},
      {"429", Reply::text(429, "slow down"), false, true, {}},
      {"500", ExperimentsService::gzipReply(500, sbtResponse()), false, false, {}},
      {"200 whose body is no gzip", protobufReply(200, sbtResponse()), false, false, {}},
      {"gzip 200 of no reply", ExperimentsService::gzipReply(200, "\xff\xff\xff garbage"), false, false, {}},
      {"decompression bomb", ExperimentsService::gzipReply(200, bomb), false, false, {},
       DUVNSDataZlibErrorOutputLimitExceeded},
      // The transfer stops at its cap instead of holding the body first.
      {"decompression bomb encoded by the transfer", ExperimentsService::contentEncodedReply(200, bomb), false, false,
       {}, ns::NSURLErrorDataLengthExceedsMaximum},
      {"a body over the transfer cap", protobufReply(200, std::string(2 * ANMEMaxResponseBytes, 'x')), false, false,
       {}, ns::NSURLErrorDataLengthExceedsMaximum},
      {"a megabyte of empty snapshots", ExperimentsService::gzipReply(200, emptySnapshots), false, false, {},
       std::nullopt, "too large once decoded"},
      {"more SDKs than a reply may carry",
       ExperimentsService::gzipReply(200, manySnapshots(ANMEMaxSnapshotsPerResponse + 1, "sdk", true)), false, false,
       {}, std::nullopt, "snapshots"},
      {"more experiments than a reply may carry",
       ExperimentsService::gzipReply(200, wideSnapshot(ANMEMaxExperimentsPerResponse + 1, 0)), false, false, {},
       std::nullopt, "experiments"},
      {"more flags than a reply may carry",
       ExperimentsService::gzipReply(200, wideSnapshot(2, ANMEMaxFlagsPerResponse / 2 + 1)), false, false, {},
       std::nullopt, "flags"},
      // Within the bounds: as many SDKs as a reply may carry, and one SDK
      // named over and over (only its last snapshot is taken).
      {"as many SDKs as a reply may carry",
       ExperimentsService::gzipReply(200, manySnapshots(ANMEMaxSnapshotsPerResponse, "sdk", true)), true, false,
       [] {
         std::vector<std::string> rows;
         // Gives sdk0 to sdk98, which have no experiments and so end at the colon; the bare sdk,
         // sent last, makes the hundredth row.
         for (std::size_t i = 0; i + 1 < ANMEMaxSnapshotsPerResponse; ++i) {
           rows.push_back("sdk" + std::to_string(i) + ":");
         }
         rows.push_back("sdk:5");
         return rows;
       }()},
      {"one SDK named 20,000 times", ExperimentsService::gzipReply(200, manySnapshots(20000, "app_measurement", false)),
       true, false, {"app_measurement:5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = freshRound();
    // Set again after freshRound(), so that each round finds a running engine whatever its set-up
    // left in place.
    VUZSetEngineAnswers({.isMeasurementRunning = [] { return true; },
                             .diversionKey = [] { return std::optional<std::string>("dk"); }});
    service_.scriptReplies({c.reply});
    start();
    // Created after start(), so that reports made while starting are not counted among those of
    // the fetch.
    MonitorReports reports;
    ASSERT_NO_FATAL_FAILURE(fetch());
    const double fetchedAt = kStart + 10;
    EXPECT_EQ(stored(std::string(ANMEFetchSuccessTimestampKey)), c.success ? fetchedAt : 0);
    EXPECT_EQ(stored(std::string(ANMEFetchFailureTimestampKey)), c.success ? 0 : fetchedAt);
    EXPECT_EQ(stored(std::string(ANMEFetchBackoffTimestampKey)), c.backoff ? fetchedAt : 0);
    EXPECT_EQ(pendingRows(), c.pending);
    // Success: 4 hours on. Failure: the first retry step after the creation; back-off: 12 hours.
    const double next = c.success ? fetchedAt + 14400 : c.backoff ? fetchedAt + 43200 : kStart + 1800;
    // After a plain failure S is absent, so the steps count from the creation at kStart; F is
    // kStart + 10 and the first later step is kStart + 1800. After a 503 or 429 that step lies
    // inside the back-off and is moved to kStart + 10 + 43200.
    EXPECT_EQ(scheduledFetch(), next);
    if (c.errorCode || c.errorText) {
      const auto failures = reports.withCode(820002);
      ASSERT_EQ(failures.size(), 1u);
      // The error is the second context of the report. The size was asserted just before, so
      // reading the first report is within bounds.
      const auto error = failures[0].contexts.at(1).ifObject<ns::ErrorObject>();
      ASSERT_TRUE(error);
      if (c.errorCode) EXPECT_EQ(error->error.code, *c.errorCode);
      if (c.errorText) EXPECT_NE(error->error.localizedDescription().find(c.errorText), std::string::npos)
          << error->error.localizedDescription();
    }
    // Released while this round's home still exists, since the next round starts with a new home
    // and a new manager.
    manager_.reset();
    settle();
  }
}

TEST_F(ANMETaskManagerTest, NoFetchBeforeTheBackOffEnds) {
  service_.scriptReplies({Reply::text(503, "")});
  start();
  ASSERT_NO_FATAL_FAILURE(fetch());
  const double backoff = stored(std::string(ANMEFetchBackoffTimestampKey));
  // Past the first retry step and up to a second before the end of the back-off: nothing.
  ns::Clock::advance(1800);
  // The clock moves in two jumps so that an alarm wrongly left at the retry step, kStart + 1800,
  // would already go off at the first one, which ends at kStart + 1810.
  ns::Clock::advance(backoff + 43199 - ns::Clock::now());
  // An empty block that is waited for runs behind whatever the clock moves put on the worker
  // queue, so the count is not read before that work has run.
  manager_->taskManager()->dispatchSyncOnWorkerQueue([] {});
  EXPECT_EQ(server_.requestCount(), 1u);
  service_.scriptReplies({Reply::text(204, "")});
  ASSERT_NO_FATAL_FAILURE(fetch());
  // fetch() advances to the scheduled time, so the clock now shows when the alarm was set for,
  // which is exactly the end of the back-off. The 204 then removes B.
  EXPECT_EQ(ns::Clock::now(), backoff + 43200);
  EXPECT_EQ(stored(std::string(ANMEFetchBackoffTimestampKey)), 0);
}

TEST_F(ANMETaskManagerTest, TheRequestCarriesTheAppAndOneClientProperty) {
  // A bundle with nothing but an identifier, made main before start(), so the identifier in the
  // request can be compared with a known value instead of that of the test program.
  const std::string bundle = home_.path() + "/Bundle";
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(bundle, true, nullptr));
  const auto info = ns::PropertyList::write(ns::Dictionary{{"CFBundleIdentifier", ns::Value("net.tarvolen.vpn")}},
                                            ns::PropertyList::Format::XML, nullptr);
  ASSERT_TRUE(info && ns::FileManager::writeAtomically(bundle + "/Info.plist", *info, nullptr));
  ns::Bundle::setMainBundleForTest(ns::Bundle::bundleWithPath(bundle));
  auto process = std::make_shared<ns::ProcessInfo>();
  process->setEnvironmentForTest(std::map<std::string, std::string>{{"LANG", "de_AT.UTF-8"}});
  ns::ProcessInfo::setProcessInfoForTest(process);

  // No reply is scripted because only the request matters here; fetch() is content with either
  // outcome.
  start();
  ASSERT_NO_FATAL_FAILURE(fetch());
  const auto sent = server_.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, ExperimentsService::kPath);
  EXPECT_EQ(sent.header("Content-Encoding"), "gzip");
  const auto body = sent.decodedBody();
  ASSERT_TRUE(body);
  const auto request = ANMPBExperimentRequest::initWithBuffer(ns::Data(body->begin(), body->end()));
  ASSERT_TRUE(request);
  const auto app = NANOGetMessage<ANMPBAppProperty>(request, ANMPBExperimentRequestField::app_property);
  ASSERT_TRUE(app);
  EXPECT_EQ(NANOGetString(app, ANMPBAppPropertyField::platform), "macos");
  EXPECT_EQ(NANOGetInt64(app, ANMPBAppPropertyField::library_version), 10000);
  // Comes from LANG=de_AT.UTF-8: the encoding is dropped, the underscore becomes a hyphen and the
  // letters become lower case.
  EXPECT_EQ(NANOGetString(app, ANMPBAppPropertyField::language), "de-at");
  EXPECT_EQ(NANOGetString(app, ANMPBAppPropertyField::bundle_id), "net.tarvolen.vpn");
  // Checks presence and not the value, since the answer depends on how the program was installed;
  // the field must be sent either way.
  EXPECT_TRUE(NANOHasField(app, ANMPBAppPropertyField::is_from_app_store));
  EXPECT_FALSE(NANOHasField(app, ANMPBAppPropertyField::field_2));
  EXPECT_FALSE(NANOHasField(app, ANMPBAppPropertyField::field_3));
  const auto clients =
      NANOGetArray(request, ANMPBExperimentRequestField::client_properties, ANMPBClientProperty::messageClass());
  ASSERT_EQ(clients.count(), 1u);
  const auto client = clients.asArray()[0].ifObject<ANMPBClientProperty>();
  EXPECT_EQ(NANOGetString(client, ANMPBClientPropertyField::name), "app_measurement");
  // The engine's diversion key "dk" from SetUp, a hyphen and the SDK's name.
  EXPECT_EQ(NANOGetString(client, ANMPBClientPropertyField::diversion_key), "dk-app_measurement");
  EXPECT_EQ(NANOGetInt64(client, ANMPBClientPropertyField::version), 121902);

  // Without a language the field is left out.
  process->setEnvironmentForTest(std::map<std::string, std::string>{{"LANG", "C.UTF-8"}});
  // The builder is asked directly, without another fetch. It reads the environment at each call,
  // so changing the process info already installed is enough.
  EXPECT_FALSE(NANOHasField(ANMEExperimentRequestBuilder::sharedInstance()->appPropertyProto(),
                            ANMPBAppPropertyField::language));
}

// Snapshots that could not be stored may be gone at any moment: the fetch
// counts as failed and is retried, while the SDKs still hear of them.
TEST_F(ANMETaskManagerTest, AFetchWhoseSnapshotsCannotBeStoredIsRetried) {
  start();
  // Deletes the database but leaves the alarm set by start(), so the fetch still takes place and
  // fails only when it comes to store the snapshots.
  manager_->taskManager()->clearAndDelete();
  service_.scriptReplies({ExperimentsService::gzipReply(200, sbtResponse())});
  ASSERT_NO_FATAL_FAILURE(fetch());
  EXPECT_EQ(stored(std::string(ANMEFetchSuccessTimestampKey)), 0);
  EXPECT_EQ(stored(std::string(ANMEFetchFailureTimestampKey)), kStart + 10);
  EXPECT_EQ(scheduledFetch(), kStart + 1800);
  // The pending snapshot held in memory was updated although no row could be written.
  EXPECT_EQ(ids(manager_->pendingSnapshotForTesting("app_measurement")), (std::vector<std::int32_t>{5}));
}

TEST_F(ANMETaskManagerTest, AFetchTheSDKsDeclineIsPostponed) {
  auto observer = std::make_shared<RecordingObserver>();
  observer->shouldFetch = false;
  start(observer);
  // fetch() cannot be used here, as it waits for a request that a declined fetch does not send.
  // The clock is moved by the initial delay instead, and the success time marks the postponement.
  ns::Clock::advance(10);
  const double now = ns::Clock::now();
  ASSERT_TRUE(waitUntil([&] { return stored(std::string(ANMEFetchSuccessTimestampKey)) == now; }));
  settle(*manager_);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(scheduledFetch(), now + 14400);
}

// The reply's snapshots come from its list, else from the SDK responses under
// their names; the SDK responses' error codes become errors.
TEST_F(ANMETaskManagerTest, SnapshotsAndErrorsOfAReply) {
  start();
  auto& taskManager = *manager_->taskManager();
  auto response = ANMPBExperimentResponse::initWithMessageInfo();
  ns::Array sdkResponses;
  // The snapshot inside has a name of its own, so the results show whether the response's name
  // replaced it.
  const auto sdkResponse = [&](const std::string& name, std::optional<std::int32_t> code, bool withSnapshot) {
    auto r = ANMPBSdkResponse::initWithMessageInfo();
    NANOSetString(r, ANMPBSdkResponseField::sdk_name, name);
    if (code) NANOSetInt32(r, ANMPBSdkResponseField::error_code, *code);
    if (withSnapshot)
      NANOSetMessage(r, ANMPBSdkResponseField::snapshot, snapshot("unnamed-inside", {{3, {}}})->proto());
    sdkResponses.emplace_back(r);
  };
  sdkResponse("a", 1, true);
  sdkResponse("b", 2, false);
  sdkResponse("c", 3, false);
  sdkResponse("d", 7, false);
  sdkResponse("e", 0, false);
  sdkResponse("", 2, true);
  sdkResponse("a", 2, false);
  sdkResponse("z", 0, true);
  sdkResponse("a", 0, true);
  NANOSetArray(response, ANMPBExperimentResponseField::sdk_responses, ns::Value(sdkResponses));

  // The last snapshot of each SDK name, in the order of those last ones.
  const auto snapshots = taskManager.experimentSnapshotsFromExperimentResponse(response).value();
  // Four responses carry a snapshot: a, the unnamed one, z and a again. The first a gives way to
  // the last, which leaves unnamed, z, a. An empty response name does not replace the inner one,
  // so that snapshot remains "unnamed-inside".
  ASSERT_EQ(snapshots.size(), 3u);
  EXPECT_EQ(snapshots[0]->SDKName(), "unnamed-inside");
  EXPECT_EQ(snapshots[1]->SDKName(), "z");
  EXPECT_EQ(snapshots[2]->SDKName(), "a");
  const auto errors = taskManager.errorsFromExperimentResponse(response);
  std::map<std::string, std::int64_t> codes;
  for (const auto& [name, error] : errors) {
    EXPECT_EQ(error.domain, ANMEErrorDomain);
    codes[name] = error.code;
  }
  // For a, code 1 gives -2, code 2 then replaces it with -3, and the final code 0 does not clear
  // it. Code 7 falls to -1, e with code 0 adds nothing, and the response without a name is left
  // out although its code is 2.
  EXPECT_EQ(codes, (std::map<std::string, std::int64_t>{{"a", -3}, {"b", -3}, {"c", -4}, {"d", -1}}));

  // A list of snapshots wins over the SDK responses.
  NANOSetArray(response, ANMPBExperimentResponseField::snapshots,
               ns::Value(ns::Array{ns::Value(snapshot("listed", {{1, {}}})->proto())}));
  // The SDK responses are still set in the reply, so this shows that a list is used instead of
  // them and not merged with them.
  EXPECT_EQ(taskManager.experimentSnapshotsFromExperimentResponse(response).value().at(0)->SDKName(), "listed");
  // Listed twice: one snapshot, the last.
  NANOSetArray(response, ANMPBExperimentResponseField::snapshots,
               ns::Value(ns::Array{ns::Value(snapshot("listed", {{1, {}}})->proto()),
                                   ns::Value(snapshot("listed", {{2, {}}})->proto())}));
  const auto listed = taskManager.experimentSnapshotsFromExperimentResponse(response).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(ids(listed[0]), (std::vector<std::int32_t>{2}));
  EXPECT_FALSE(taskManager.experimentSnapshotsFromData({}));
  EXPECT_FALSE(taskManager.experimentSnapshotsFromExperimentResponse(nullptr));
}

}  // namespace
