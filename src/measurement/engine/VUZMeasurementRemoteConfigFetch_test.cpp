// The configuration fetch against the local configuration service: the
// request and its validators, what each reply does, a reply that cannot be
// used changing nothing, and the weekly fetch at activation.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Date.h"
#include "foundation/NotificationCenter.h"
#include "measurement/consent/AudienceTestSupport.h"
#include "measurement/core/VUZApplicationNotifications.h"
#include "measurement/engine/UploadTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZMeasurementRemoteConfigFetch.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/HostileProgramsTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "network/URLError.h"
#include "services/LocalServer.h"

namespace {

using core_test::MonitorReports;

constexpr double kFetchNow = 1700000000.0;
const std::string kETag = "\"v1\"";
const std::string kLastModified = "Sun, 06 Nov 1994 08:49:37 GMT";

class FetchTest : public sdk_test::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // The application's Rarure app ID, which a configuration must name.
    useRarureAppID(sdk_test::kEngineAppID);
    configuration_.setConfiguration(sdk_test::kEngineAppID, encoded(config().version(5).audience(audienceOfLevelUp())),
                                    kETag, kLastModified);
  }

  static std::shared_ptr<ANMPBAudience> audienceOfLevelUp() {
    return audience_test::audience(1, {audience_test::eventFilter(1, "level_up")});
  }
  static std::string encoded(remote_config_test::ConfigBuilder builder) {
    const auto bytes = builder.build()->protoBuffer();
    return std::string(bytes->begin(), bytes->end());
  }

  // A program field of `count` entities of 4 wire bytes each: 1.6 MB for
  // 400,000, well within the reply cap, and about 150 bytes each once decoded.
  static std::string smallEntitiesProgramField(int count) {
    const auto bytes = prototest::Wire().bytes(9, hostile_programs::smallEntitiesProgram(count)).data();
    return std::string(bytes.begin(), bytes.end());  // dynamic_event_editing
  }

  void fetch() {
    worker([&] { VUZMeasurementTestPeer(*engine_).fetchRemoteConfig(); });
  }
  double lastUpdate() {
    double t = -1;
    worker([&] { t = engine_->remoteConfigInstance()->lastRemoteConfigUpdateTimestamp(); });
    return t;
  }
  std::int64_t version() { return engine_->remoteConfigInstance()->version(); }
};

// A fresh home: the configuration is expired, so the first upload pass asks
// for it instead of bundling; the reply stores it with its validators, and
// the events go out right after. Once the cache interval the reply set has
// passed, the next fetch is conditional.
TEST_F(FetchTest, AFreshHomeFetchesFirstThenUploads) {
  configuration_.setConfiguration(
      sdk_test::kEngineAppID,
      encoded(config().version(5).audience(audienceOfLevelUp()).setting("measurement.config.cache_time", "7200000")),
      kETag, kLastModified);
  start();
  setConnected(true);
  ASSERT_EQ(count("raw_events"), 2) << "the first open and its engagement";
  upload();
  ASSERT_TRUE(waitForFetches(1));
  ASSERT_TRUE(waitForUploads(1));

  const auto fetches = configuration_.fetches();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].request.method, "GET");
  EXPECT_EQ(fetches[0].appID, sdk_test::kEngineAppID);
  EXPECT_EQ(fetches[0].request.path, "/config/app/" + sdk_test::kEngineAppID);
  EXPECT_EQ(fetches[0].platform, "macos");
  EXPECT_EQ(fetches[0].runtimeVersion, "0");
  EXPECT_EQ(fetches[0].zivVersion, "121902");
  EXPECT_EQ(fetches[0].ifNoneMatch, std::nullopt);
  EXPECT_EQ(fetches[0].ifModifiedSince, std::nullopt);
  EXPECT_EQ(fetches[0].status, 200);

  EXPECT_EQ(version(), 5);
  EXPECT_EQ(lastUpdate(), kFetchNow);
  EXPECT_EQ(persisted().configServerETag(), kETag);
  EXPECT_EQ(persisted().configServerLastModifiedString(), ns::Value(kLastModified));
  EXPECT_EQ(persisted().configZIVVersion(), 121902);
  EXPECT_EQ(count("event_filters"), 1) << "the audience went to the audience store";
  worker([&] {
    const auto stored = db().queryMeasurementConfigWithError(nullptr);
    ASSERT_TRUE(stored);
    EXPECT_EQ(NANOGetArrayCount(stored, ANMPBMeasurementConfigField::audiences), 0) << "and not into the stored configuration";
  });

  const auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].bundles.size(), 1u);
  EXPECT_EQ(uploads[0].bundles[0].eventNames(), (std::vector<std::string>{"_f", "_e"}));
  EXPECT_EQ(uploads[0].bundles[0].integerField(18), 121902);
  EXPECT_EQ(uploads[0].bundles[0].integerField(35), 5) << "the configuration's version";

  // Within the two hours the reply set, a pass that finds nothing to send
  // asks for nothing.
  ns::Clock::advance(7199);
  upload();
  ASSERT_TRUE(waitForExchange());
  EXPECT_EQ(configuration_.fetchCount(), 1u);

  // Once they have passed, it asks with the validators, and a 304 keeps
  // what is stored.
  ns::Clock::advance(1);
  upload();
  ASSERT_TRUE(waitForFetches(2));
  const auto second = configuration_.fetches().at(1);
  EXPECT_EQ(second.ifNoneMatch, kETag);
  EXPECT_EQ(second.ifModifiedSince, kLastModified);
  EXPECT_EQ(second.status, 304);
  EXPECT_EQ(lastUpdate(), kFetchNow + 7200);
  EXPECT_EQ(version(), 5);
  EXPECT_EQ(persisted().configServerETag(), kETag);
}

// The whole road on a fresh home: an event logged through the entry class
// waits for the network; once it is up the alarm's upload pass finds the
// configuration expired and fetches it first, then the event goes out.
TEST_F(FetchTest, AnEventOfAFreshHomeReachesTheCollector) {
  start();
  VUZAnalytics::logEventWithName("level_up", {{"level", 7}});
  sdk_test::flushEntryClassAndEngine();
  EXPECT_EQ(alarmIn(), std::nullopt) << "no network yet";
  setConnected(true);
  drain(*engine_);
  ASSERT_EQ(alarmIn(), 15) << "the initial delay after the newest data";
  ns::Clock::advance(15);
  ASSERT_TRUE(waitForUploads(1));

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/config/app/" + sdk_test::kEngineAppID);
  EXPECT_EQ(requests[0].queryValue("platform"), "macos");
  EXPECT_EQ(requests[0].queryValue("runtime_version"), "0");
  EXPECT_EQ(requests[0].queryValue("ziv_version"), "121902");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/a");
  EXPECT_EQ(requests[1].header("Content-Encoding"), "gzip");

  const auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_TRUE(uploads[0].batch) << uploads[0].problem;
  bool found = false;
  for (const auto& bundle : uploads[0].bundles) {
    EXPECT_EQ(bundle.integerField(4), static_cast<std::int64_t>((kFetchNow + 15) * 1000));
    EXPECT_EQ(bundle.integerField(18), 121902);
    for (const auto& event : bundle.events) {
      if (event.name != "level_up") continue;
      found = true;
      EXPECT_EQ(event.parameters.at("level"), ns::Value(7));
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("queue"), 0);
}

// What each reply does to the failure and back-off times and to the time
// of the last update; the stored configuration and its validators stay. A
// transfer that broke off after its status delivered no whole reply: a
// failed fetch, like no reply at all, which does not put the next fetch off
// by the cache interval. A body over the limit stops the transfer there (the
// error says so) instead of being read whole first.
TEST_F(FetchTest, Replies) {
  const std::string next = encoded(config().version(10));
  const std::string tooLarge =
      encoded(config().version(10).setting("measurement.padding", std::string(VUZRemoteConfigMaxReplyBytes, 'x')));
  const auto withETag = [](std::string body) {
    return services::ConfigurationService::configurationReply(std::move(body), "\"new\"", "");
  };
  const auto gzipped = [](services::Reply reply) {
    reply.headers.emplace_back("Content-Encoding", "gzip");
    return reply;
  };
  auto cut = withETag(next);
  cut.resetAfterBodyBytes = next.size() / 2;
  struct Case {
    const char* name;
    services::Reply reply;
    bool usable;
    bool backoff;
    std::optional<std::int64_t> transferError = std::nullopt;  // the error a failure carries, when one is known
  };
  const Case cases[] = {
      {"304", services::Reply::text(304, ""), true, false},
      {"404", services::Reply::text(404, "none"), true, false},
      {"429", services::Reply::retryAfter(429, 60), false, true},
      {"503", services::Reply::text(503, ""), false, true},
      {"500", services::Reply::text(500, ""), false, false},
      {"no reply", services::Reply::closedConnection(), false, false},
      {"a 200 cut by a reset", cut, false, false},
      {"a body over the limit", withETag(tooLarge), false, false, ns::NSURLErrorDataLengthExceedsMaximum},
      {"a body that inflates past the limit", gzipped(withETag(services::gzipEncoded(tooLarge))), false, false,
       ns::NSURLErrorDataLengthExceedsMaximum},
      {"a body that does not inflate", gzipped(withETag("not gzip at all")), false, false},
  };
  startWithFreshConfiguration();
  configure(config().version(9));
  std::size_t fetches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Clock::advance(60);
    const double now = ns::Clock::now();
    const double before = lastUpdate();
    const auto eTag = persisted().configServerETag();
    persisted().setLastFailedUploadTimestamp(now - 30);
    persisted().setLastBackoffTimestamp(now - 30);
    configuration_.scriptReplies({c.reply});
    MonitorReports reports;
    fetch();
    ASSERT_TRUE(waitForFetches(++fetches));
    // An upload the clock's step let out may end first and clear the pending
    // flag the wait reads: the reply's own first line tells it came.
    ASSERT_TRUE(waitFor([&] { return !reports.withCode(23127).empty(); }));
    drain(*engine_);
    EXPECT_EQ(persisted().lastFailedUploadTimestamp(), c.usable ? 0 : now);
    EXPECT_EQ(persisted().lastBackoffTimestamp(), c.usable ? 0 : c.backoff ? now : now - 30);
    EXPECT_EQ(lastUpdate(), c.usable ? now : before);
    const auto failures = reports.withCode(23128);
    EXPECT_EQ(failures.size(), c.usable ? 0u : 1u);
    EXPECT_EQ(version(), 9);
    EXPECT_EQ(persisted().configServerETag(), eTag);
    if (c.transferError && !failures.empty()) {
      const auto error = failures[0].contexts.at(1).ifObject<ns::ErrorObject>();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->error.code, *c.transferError) << error->error.description();
    }
  }
}

// A 200 that cannot be used (another app's configuration, bytes that do not
// decode) leaves the stored configuration, the
// settings in force, the audiences and the validators as they were. Its time
// counts as an update, so that such a server is asked again after the cache
// interval rather than at every upload pass.
TEST_F(FetchTest, AReplyThatCannotBeUsedChangesNothing) {
  start();
  setConnected(true);
  fetch();
  ASSERT_TRUE(waitForFetches(1));
  ASSERT_EQ(version(), 5);
  ASSERT_EQ(count("event_filters"), 1);

  struct Case {
    const char* name;
    std::string body;
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"another app", encoded(remote_config_test::ConfigBuilder("1:42:macos:other").version(6)), 23136},
      {"not a configuration", std::string("\xff\xff\xff\x01", 4), 23135},
      {"too large once decoded", encoded(config().version(6)) + smallEntitiesProgramField(400000), 23367},
  };
  std::size_t fetches = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Clock::advance(60);
    configuration_.scriptReplies({services::ConfigurationService::configurationReply(c.body, "\"other\"", "")});
    MonitorReports reports;
    fetch();
    ASSERT_TRUE(waitForFetches(++fetches));
    // An upload the clock's step let out may end first and clear the pending
    // flag the wait reads: the reply's own line tells it was handled.
    ASSERT_TRUE(waitFor([&] { return !reports.withCode(c.code).empty(); }));
    drain(*engine_);
    EXPECT_EQ(reports.withCode(c.code).size(), 1u);
    EXPECT_EQ(version(), 5);
    worker([&] {
      const auto stored = db().queryMeasurementConfigWithError(nullptr);
      ASSERT_TRUE(stored);
      EXPECT_EQ(NANOGetInt64(stored, ANMPBMeasurementConfigField::version), 5);
    });
    EXPECT_EQ(count("event_filters"), 1);
    EXPECT_EQ(persisted().configServerETag(), kETag);
    EXPECT_EQ(persisted().configServerLastModifiedString(), ns::Value(kLastModified));
    EXPECT_EQ(lastUpdate(), ns::Clock::now());
  }
}

// Validators go back only for the library version that stored them, and
// only as header values.
TEST_F(FetchTest, ConditionalHeaders) {
  startWithFreshConfiguration();
  struct Case {
    const char* name;
    std::int64_t zivVersion;
    std::string eTag;
    std::string lastModified;
    std::optional<std::string> ifNoneMatch, ifModifiedSince;
  };
  const Case cases[] = {
      {"both", 121902, kETag, kLastModified, kETag, kLastModified},
      {"another library version", 121901, kETag, kLastModified, std::nullopt, std::nullopt},
      {"a value that would end the header", 121902, "\"v1\"\r\nX-Injected: 1", kLastModified, std::nullopt,
       kLastModified},
      {"empty", 121902, "", "", std::nullopt, std::nullopt},
  };
  std::size_t fetches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    persisted().setConfigZIVVersion(c.zivVersion);
    persisted().setConfigServerETag(c.eTag);
    persisted().setConfigServerLastModifiedString(c.lastModified);
    configuration_.scriptReplies({services::Reply::text(304, "")});
    fetch();
    ASSERT_TRUE(waitForFetches(++fetches));
    const auto sent = configuration_.fetches().back();
    EXPECT_EQ(sent.ifNoneMatch, c.ifNoneMatch);
    EXPECT_EQ(sent.ifModifiedSince, c.ifModifiedSince);
    EXPECT_EQ(sent.request.header("X-Injected"), std::nullopt);
  }
}

// While internal blocklisting is on, becoming active fetches once the last
// update is a week old (or a week in the future).
TEST_F(FetchTest, ActivationFetchesWeekly) {
  startWithFreshConfiguration();
  configure(config().setting("measurement.upload.blacklist_internal", "1"));
  configuration_.scriptReplies({services::Reply::text(304, ""), services::Reply::text(304, "")});
  const auto activate = [&] {
    ns::NotificationCenter::defaultCenter()->postNotification(VUZApplicationDidBecomeActiveNotification());
    drain(*engine_);
  };
  activate();
  EXPECT_EQ(configuration_.fetchCount(), 0u) << "updated a moment ago";
  ns::Clock::advance(604800);
  activate();
  ASSERT_TRUE(waitForFetches(1));

  worker([&] { ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(ns::Clock::now() + 604800, nullptr)); });
  activate();
  ASSERT_TRUE(waitForFetches(2)) << "a week in the future counts too";

  configure(config());
  worker([&] { ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(0, nullptr)); });
  activate();
  EXPECT_EQ(configuration_.fetchCount(), 2u) << "not while internal blocklisting is off";
}

// The reply body's checks, apart from the network.
TEST(FetchedConfigurationTest, OnlyAConfigurationOfThisApp) {
  const auto body = [](remote_config_test::ConfigBuilder builder) { return *builder.build()->protoBuffer(); };
  const std::string app = "1:42:macos:feed";
  const auto fetched = VUZFetchedConfigurationFromReply(
      body(remote_config_test::ConfigBuilder(app).version(3).audience(audience_test::audience(1, {})).audience(
          audience_test::audience(2, {}))),
      app);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(NANOGetInt64(fetched->config, ANMPBMeasurementConfigField::version), 3);
  EXPECT_EQ(NANOGetArrayCount(fetched->config, ANMPBMeasurementConfigField::audiences), 0) << "the audiences are taken out";
  EXPECT_EQ(fetched->audiences.size(), 2u);

  EXPECT_FALSE(VUZFetchedConfigurationFromReply(body(remote_config_test::ConfigBuilder(app)), std::nullopt));
  EXPECT_FALSE(VUZFetchedConfigurationFromReply(body(remote_config_test::ConfigBuilder(app).withoutAppID()), app));
  EXPECT_FALSE(VUZFetchedConfigurationFromReply(ns::Data{0x0a, 0x05, 0x01}, app)) << "a field running past the end";
}

}  // namespace
