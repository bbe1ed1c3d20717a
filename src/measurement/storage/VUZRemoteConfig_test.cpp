/*
 * Checks how VUZRemoteConfig turns server text into bounded answers, builds its endpoint URLs, and
 * keeps a configuration in memory and in the database. The first fixture works mostly on instances
 * that only parse a configuration; the second opens a database, fixes the clock, and follows a
 * configuration through storing, publishing, reloading, expiry and reset. Tests compare a changed
 * instance with a fresh one over the same database to tell what is in force from what is stored.
 * Report codes are compared in order, since each refused call leaves its own.
 */
#include "measurement/storage/VUZRemoteConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "testsupport/Environment.h"

namespace {

using core_test::MonitorReports;
using remote_config_test::ConfigBuilder;
using remote_config_test::kAppID;

// Base of both groups of tests. It owns the optional database and undoes the process-wide state
// that tests here change: the main bundle and the two origin variables.
class VUZRemoteConfigTest : public core_test::MeasurementCoreTest {
 protected:
  void TearDown() override {
    // The server-side tagging test installs a bundle of its own for the whole process; without
    // this, later tests would read its Info.plist.
    ns::Bundle::resetMainBundleForTest();
    MeasurementCoreTest::TearDown();
    // Once the process has ended: a thread that reads the environment while
    // it changes may read freed memory.
    testsupport::clearVariable("TARVOLEN_ORIGIN_UPLOAD");
    testsupport::clearVariable("TARVOLEN_ORIGIN_CONFIG");
  }

  // The origin variable as the next launch finds it: the process ends first,
  // so that none of its threads reads the environment while it changes.
  void relaunchWithOrigin(const char* variable, const char* origin) {
    // The test's handle on the database goes first, so that it does not outlive the process that
    // restart() brings to an end.
    database_.reset();
    restart();
    // A null origin means the variable is unset, which is not the same as setting it to an empty
    // text.
    if (origin) {
      setenv(variable, origin, 1);
    } else {
      testsupport::clearVariable(variable);
    }
  }

  // An instance of the app with no database, holding the configuration parsed.
  static std::shared_ptr<VUZRemoteConfig> parsed(const std::shared_ptr<ANMPBMeasurementConfig>& config) {
    // Parsing is called directly, so nothing is stored. That is enough for answers that come from
    // settings, while answers taken from the configuration in force need inForce().
    auto remote = VUZRemoteConfig::initWithAppIDMeasurementConfig(kAppID, nullptr, nullptr);
    remote->parseRemoteConfigFromMeasurementConfig(config);
    return remote;
  }
  static std::shared_ptr<VUZRemoteConfig> withSetting(const std::string& key, const std::string& value) {
    return parsed(ConfigBuilder().setting(key, value).build());
  }
  // An instance over the test's database with the configuration in force.
  std::shared_ptr<VUZRemoteConfig> inForce(const std::shared_ptr<ANMPBMeasurementConfig>& config) {
    // Opened on first use and kept for later calls; relaunchWithOrigin() drops it, so the next
    // call opens it anew.
    if (!database_) database_ = VUZDatabase::initWithDatabaseName("rarure-app-measurement.sql", nullptr, nullptr);
    auto remote = VUZRemoteConfig::initWithAppIDMeasurementConfig(kAppID, database_, config);
    // Checked here because a configuration that was not taken would make the URL tests compare the
    // built-in endpoint without noticing.
    EXPECT_NE(remote->measurementConfig(), nullptr);
    return remote;
  }

  // The test is the owner: a VUZRemoteConfig does not keep the database alive, so this has to stay
  // set for as long as an instance should be able to store.
  std::shared_ptr<VUZDatabase> database_;
};

// ---- The settings table ----

using remote_config_test::Kind;
using remote_config_test::Row;
using remote_config_test::settingsTable;

// The server's text for a value in the row's own unit: milliseconds for
// times (and for the count read as a time), the number itself otherwise.
std::string serverText(const Row& row, double value) {
  // A time of 3600 seconds becomes "3600000", and a count of 5 that is read as a time becomes
  // "5000". The cast drops any fraction left after the multiplication.
  const bool milliseconds = row.kind == Kind::Time || row.kind == Kind::CountInTime;
  return std::to_string(static_cast<long long>(milliseconds ? value * 1000 : value));
}

TEST_F(VUZRemoteConfigTest, TheTableHoldsEightyTwoDistinctKeys) {
  std::set<std::string> keys;
  for (const auto& row : settingsTable()) keys.insert(row.key);
  // A set drops duplicates, so 82 here together with 82 rows in the table proves that no key is
  // listed twice.
  EXPECT_EQ(keys.size(), 82u);
  EXPECT_EQ(settingsTable().size(), 82u);
}

// Each setting, without a configuration, with a value inside its bounds, just
// outside each bound, and with text that is no number.
TEST_F(VUZRemoteConfigTest, EverySettingAnswersItsDefaultOrItsBoundedServerValue) {
  // Each check below makes a new instance, because the first lookup of a key is cached and would
  // answer for the texts that follow.
  for (const auto& row : settingsTable()) {
    SCOPED_TRACE(row.key);
    {
      auto remote = VUZRemoteConfig::initWithAppIDMeasurementConfig(kAppID, nullptr, nullptr);
      EXPECT_EQ(row.read(*remote), row.defaultValue) << "no configuration";
      EXPECT_EQ(row.read(*VUZRemoteConfig::defaultInstance()), row.defaultValue) << "the default instance";
      EXPECT_EQ(row.read(*parsed(ConfigBuilder().build())), row.defaultValue) << "a configuration without the key";
    }
    // Inside: a bound that differs from the default (both bounds, when both do).
    for (double inside : {row.min, row.max}) {
      // A bound equal to the default is skipped: the answer would be the same whether the text was
      // used or ignored.
      if (inside == row.defaultValue) continue;
      EXPECT_EQ(row.read(*withSetting(row.key, serverText(row, inside))), inside) << serverText(row, inside);
    }
    // The upper case goes one past the maximum in the row's own unit, the lower one a single step
    // in the server's unit. For a minimum of 15 seconds that is "15000" less 1, so "14999".
    // Booleans have the neighbours of 0 and 1 spelled out.
    const struct {
      std::string text;
      const char* why;
    } defaults[] = {
        {row.kind == Kind::Bool ? "2" : serverText(row, row.max + 1), "above the maximum"},
        {row.kind == Kind::Bool ? "-1" : std::to_string(std::stoll(serverText(row, row.min)) - 1), "below the minimum"},
        {"ten", "not a number"},
        {"", "empty"},
        {"99999999999999999999999", "beyond every integer"},
    };
    for (const auto& d : defaults) {
      EXPECT_EQ(row.read(*withSetting(row.key, d.text)), row.defaultValue) << d.why << ": \"" << d.text << "\"";
    }
  }
}

// What the server's text turns into on its way to an answer.
TEST_F(VUZRemoteConfigTest, ServerTextIsConvertedBeforeItIsBounded) {
  // Each row gives a key, the server's text, the accessor to ask and its answer. An answer equal
  // to the accessor's default means that the text was refused.
  struct Case {
    const char* key;
    const char* text;
    std::function<double(VUZRemoteConfig&)> read;
    double expected;
  };
  // The accessors return different types; wrapping each one to return a double lets a single table
  // compare them all.
  auto interval = [](VUZRemoteConfig& c) { return c.uploadingInterval(); };
  auto created = [](VUZRemoteConfig& c) { return static_cast<double>(c.maxBundlesCreatedPerIteration()); };
  // The default is itself 120. The text "120" is 0.12 seconds and is refused, so its row answers
  // the default and not a reading in seconds, whereas "60000" is accepted and gives 60.
  auto fetchDelay = [](VUZRemoteConfig& c) { return c.SKANInitialCVFetchDelay(); };
  auto perDay = [](VUZRemoteConfig& c) { return static_cast<double>(c.maxEventsPerDay()); };
  auto sampling = [](VUZRemoteConfig& c) { return c.isEventSamplingEnabled() ? 1.0 : 0.0; };
  auto offset = [](VUZRemoteConfig& c) { return static_cast<double>(c.analyticsAccountTimeZoneOffsetMinutes()); };
  // This answer has a floor: a configured length of 100 is raised to 256, while 300 stays 300.
  auto internalLength = [](VUZRemoteConfig& c) { return static_cast<double>(c.maxInternalEventParameterValueLength()); };
  // Order matters in these rows. For the bundle count, "1500" is divided to 1.5, passes the
  // minimum of 1, and is then cut to 1; "100" becomes 0.1 and is refused. For events per day,
  // "1000000.5" exceeds the maximum before its fraction could be dropped.
  const Case cases[] = {
      {"measurement.upload.interval", "60000", interval, 60},
      {"measurement.upload.interval", "5000", interval, 3600},  // 5 s is below 15 s
      {"measurement.upload.interval", "60000.9", interval, 60},  // whole milliseconds first
      {"measurement.upload.interval", "15000.5", interval, 15},
      {"measurement.upload.interval", "14999.9", interval, 3600},
      // A count read through the time lookup: the server's number is divided by 1000.
      {"measurement.upload.max_bundles_created_per_iteration", "5000", created, 5},
      {"measurement.upload.max_bundles_created_per_iteration", "100", created, 100},  // 0.1 is below 1
      {"measurement.upload.max_bundles_created_per_iteration", "1500", created, 1},
      // Keys ending in "_sec" still carry milliseconds.
      {"measurement.skan.initial_cv_fetch_delay_sec", "120", fetchDelay, 120},
      {"measurement.skan.initial_cv_fetch_delay_sec", "60000", fetchDelay, 60},
      // Fractions of an integer setting are dropped after the bounds check.
      {"measurement.upload.max_events_per_day", "123.9", perDay, 123},
      {"measurement.upload.max_events_per_day", "1000000.5", perDay, 100000},  // above the maximum before truncation
      {"measurement.upload.max_events_per_day", "-0.5", perDay, 100000},       // below 0 before truncation
      {"measurement.upload.max_events_per_day", "+42", perDay, 42},
      {"measurement.upload.max_events_per_day", "007", perDay, 7},
      {"measurement.upload.max_events_per_day", "1e3", perDay, 100000},
      {"measurement.upload.max_events_per_day", "1,000", perDay, 100000},
      {"measurement.upload.max_events_per_day", " 42", perDay, 100000},
      {"measurement.upload.max_events_per_day", "42 ", perDay, 100000},
      {"measurement.upload.max_events_per_day", "0x10", perDay, 100000},
      {"measurement.upload.max_events_per_day", "-", perDay, 100000},
      {"measurement.upload.max_events_per_day", ".", perDay, 100000},
      {"measurement.event_sampling_enabled", "1", sampling, 1},
      {"measurement.event_sampling_enabled", "0", sampling, 0},
      {"measurement.event_sampling_enabled", "2", sampling, 0},
      {"measurement.event_sampling_enabled", "yes", sampling, 0},
      {"measurement.account.time_zone_offset_minutes", "-900", offset, -900},
      {"measurement.account.time_zone_offset_minutes", "-901", offset, 0},
      {"measurement.upload.max_event_parameter_value_length", "100", internalLength, 256},
      {"measurement.upload.max_event_parameter_value_length", "300", internalLength, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = \"" + c.text + "\"");
    EXPECT_EQ(c.read(*withSetting(c.key, c.text)), c.expected);
  }
  // Without a configured length the answer is 500, well above the floor of 256 seen in the table.
  EXPECT_EQ(VUZRemoteConfig::defaultInstance()->maxInternalEventParameterValueLength(), 500);
}

TEST_F(VUZRemoteConfigTest, NumbersReadFromSettingText) {
  // Pairs a setting's text with the number it reads as; a null number means that the text as a
  // whole is not one. Partial reads do not count: "1.2.3" gives null and not 1.2.
  struct Case {
    ns::Value text;
    ns::Value number;
  } cases[] = {
      {"0", 0},
      {"-900", -900},
      {"+5", 5},
      {"9223372036854775807", ns::Value(std::int64_t{9223372036854775807})},
      {"9223372036854775808", 9223372036854775808.0},  // past int64: a double, checked as such
      {"0.5", 0.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"", nullptr},
      {"+", nullptr},
      {"1.2.3", nullptr},
      {"1e5", nullptr},
      {"inf", nullptr},
      {"nan", nullptr},
      {"--1", nullptr},
      {"١٢", nullptr},  // digits of another script
  };
  // The largest int64 stays an exact integer, and one more than that turns into a double instead
  // of wrapping round to a negative number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.description());
    EXPECT_EQ(VUZRemoteConfig::numberFromString(c.text), c.number);
  }
  // Created after the loop, so that only the next call's report is collected: a value that is not
  // text at all, which gives null and is named in the report.
  MonitorReports reports;
  EXPECT_TRUE(VUZRemoteConfig::numberFromString(ns::Value(5)).isNull());
  ASSERT_EQ(reports.codes(), std::vector<std::int64_t>{29018});
  EXPECT_EQ(reports.all()[0].contexts, ns::Array{ns::Value(5)});
}

// A string is parsed once per configuration: the first lookup's answer holds
// for that key whatever bounds a later lookup passes, until the next parse.
TEST_F(VUZRemoteConfigTest, TheFirstLookupOfAKeyIsCachedUntilTheNextParse) {
  auto remote = withSetting("measurement.custom", "50");
  // The arguments after the key are the default, the maximum and the minimum. The configured 50 is
  // above 40, so 7 is answered and also cached.
  EXPECT_EQ(remote->intValueFromCacheWithKey("measurement.custom", 7, 40, 0), 7);   // out of bounds: the default
  // Although 50 would fit these bounds, the cached 7 answers: neither the new default nor the new
  // limits are looked at.
  EXPECT_EQ(remote->intValueFromCacheWithKey("measurement.custom", 9, 100, 0), 7);  // the default is cached
  EXPECT_EQ(remote->intValueFromCacheWithKey("measurement.other", 3, 10, 0), 3);
  // A key without a setting caches its default in the same way, so the second caller's 4 is not
  // used.
  EXPECT_EQ(remote->intValueFromCacheWithKey("measurement.other", 4, 10, 0), 3);

  remote->parseRemoteConfigFromMeasurementConfig(ConfigBuilder().setting("measurement.custom", "50").build());
  // With the cache emptied, the same text is read again under the wider bounds and is now
  // accepted.
  EXPECT_EQ(remote->intValueFromCacheWithKey("measurement.custom", 9, 100, 0), 50);
  EXPECT_EQ(remote->intValueFromCacheWithKey("measurement.other", 4, 10, 0), 4) << "the parse emptied the cache";

  MonitorReports reports;
  // The first four calls are refused and report in order: a lookup with an empty key gives 29020,
  // then a null default, a null value to cache and an empty key to cache give 29019 each. The
  // fifth succeeds, returns its value and reports nothing.
  EXPECT_TRUE(remote->numberFromCacheWithKey("", 1, ns::Value(), ns::Value(), nullptr).isNull());
  EXPECT_TRUE(remote->numberFromCacheWithKey("measurement.x", ns::Value(), ns::Value(), ns::Value(), nullptr).isNull());
  EXPECT_TRUE(remote->cacheValue(ns::Value(), "measurement.x").isNull());
  EXPECT_TRUE(remote->cacheValue(1, "").isNull());
  EXPECT_EQ(remote->cacheValue(12, "measurement.x"), ns::Value(12));
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{29020, 29019, 29019, 29019}));
  // The limit passed is 10, yet 12 is answered: bounds apply when a setting's text is read, not to
  // a number already in the cache.
  EXPECT_EQ(remote->intValueFromCacheWithKey("measurement.x", 1, 10, 0), 12);
  // A default that is no number is answered, not looped on.
  EXPECT_EQ(remote->numberFromCacheWithKey("measurement.y", "abc", ns::Value(), ns::Value(), nullptr), ns::Value("abc"));
  // Asked a second time to show that the answer is the same once the first lookup has been
  // through.
  EXPECT_EQ(remote->numberFromCacheWithKey("measurement.y", "abc", ns::Value(), ns::Value(), nullptr), ns::Value("abc"));
}

TEST_F(VUZRemoteConfigTest, AnEmptyAppIDOrNoDatabaseMakesNoInstance) {
  MonitorReports reports;
  // Both arguments are unusable here, but only 29000 is reported: the app ID is checked before the
  // database, and the first failure ends the call.
  EXPECT_EQ(VUZRemoteConfig::initWithAppID("", nullptr), nullptr);
  EXPECT_EQ(VUZRemoteConfig::initWithAppID(kAppID, nullptr), nullptr);
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{29000, 29001}));
  EXPECT_TRUE(VUZRemoteConfig::defaultInstance()->isDefaultInstance());
  // The default instance is shared, so repeated calls return the same object.
  EXPECT_EQ(VUZRemoteConfig::defaultInstance(), VUZRemoteConfig::defaultInstance());
}

// ---- Endpoints ----

TEST_F(VUZRemoteConfigTest, ConfigurationURLs) {
  // Neither a database nor a configuration is needed for this URL: it is made from the app ID, the
  // arguments and the origin.
  auto remote = VUZRemoteConfig::initWithAppIDMeasurementConfig(kAppID, nullptr, nullptr);
  auto url = remote->remoteConfigURLWithPlatform("macos", 121902, 3);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(),
            "https://measurement.vivodivu.tarvolen.net/config/app/1:123456:macos:abcdef"
            "?platform=macos&runtime_version=3&ziv_version=121902");

  // The path keeps what a path allows; the query escapes what would split it.
  auto odd = VUZRemoteConfig::initWithAppIDMeasurementConfig("1:2 3?#/é", nullptr, nullptr);
  // In the path, the colon and the slash stay while the space, "?", "#" and the non-ASCII letter
  // are escaped, the letter as its UTF-8 bytes %C3%A9. In the query, "&" and "=" inside a value
  // become %26 and %3D, so that they cannot start another parameter.
  url = odd->remoteConfigURLWithPlatform("mac os&x=1", -1, 0);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(),
            "https://measurement.vivodivu.tarvolen.net/config/app/1:2%203%3F%23/%C3%A9"
            "?platform=mac%20os%26x%3D1&runtime_version=0&ziv_version=-1");

  // Only scheme, host and port of the override are taken; its path and query do not show up in the
  // result.
  relaunchWithOrigin("TARVOLEN_ORIGIN_CONFIG", "http://127.0.0.1:8123/ignored/path?q=1");
  // The instance is made anew after the relaunch, as the app would do at its next start.
  remote = VUZRemoteConfig::initWithAppIDMeasurementConfig(kAppID, nullptr, nullptr);
  EXPECT_EQ(remote->remoteConfigURLWithPlatform("macos", 121902, 3)->absoluteString(),
            "http://127.0.0.1:8123/config/app/1:123456:macos:abcdef?platform=macos&runtime_version=3&ziv_version=121902");
  EXPECT_EQ(remote->uploadURL()->absoluteString(), "https://measurement.vivodivu.tarvolen.net/a")
      << "the configuration's origin is not the upload's";

  MonitorReports reports;
  // The default instance is refused with 29021, and an empty platform on an ordinary instance with
  // 29010; both return no URL.
  EXPECT_FALSE(VUZRemoteConfig::defaultInstance()->remoteConfigURLWithPlatform("macos", 1, 1));
  EXPECT_FALSE(remote->remoteConfigURLWithPlatform("", 1, 1));
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{29021, 29010}));
}

TEST_F(VUZRemoteConfigTest, UploadURLs) {
  // Each row combines the inputs of the upload URL. The origin override wins over everything,
  // consent status 3 switches the host to measurement-2, and a valid subdomain is put in front of
  // whichever built-in host was picked.
  struct Case {
    const char* name;
    const char* subdomain;  // null: none in the configuration
    std::int64_t consentStatus;
    const char* origin;  // TARVOLEN_ORIGIN_UPLOAD, null: unset
    const char* expected;
  } cases[] = {
      {"built in", nullptr, -1, nullptr, "https://measurement.vivodivu.tarvolen.net/a"},
      {"subdomain", "eu", -1, nullptr, "https://eu.measurement.vivodivu.tarvolen.net/a"},
      {"two labels", "a-1.eu", -1, nullptr, "https://a-1.eu.measurement.vivodivu.tarvolen.net/a"},
      {"empty subdomain", "", -1, nullptr, "https://measurement.vivodivu.tarvolen.net/a"},
      {"consent status 3", nullptr, 3, nullptr, "https://measurement-2.vivodivu.tarvolen.net/a"},
      {"consent status 3 and subdomain", "eu", 3, nullptr, "https://eu.measurement-2.vivodivu.tarvolen.net/a"},
      {"consent status 2", nullptr, 2, nullptr, "https://measurement.vivodivu.tarvolen.net/a"},
      // A subdomain that is no host name's beginning would move the upload elsewhere.
      {"a host of its own", "evil.example/", -1, nullptr, "https://measurement.vivodivu.tarvolen.net/a"},
      {"user information", "user@evil.example#", -1, nullptr, "https://measurement.vivodivu.tarvolen.net/a"},
      {"empty label", "a..b", -1, nullptr, "https://measurement.vivodivu.tarvolen.net/a"},
      {"leading dot", ".eu", -1, nullptr, "https://measurement.vivodivu.tarvolen.net/a"},
      {"override", nullptr, -1, "http://127.0.0.1:8123", "http://127.0.0.1:8123/a"},
      {"override with path", nullptr, -1, "http://127.0.0.1:8123/x/y/", "http://127.0.0.1:8123/a"},
      {"override without port", nullptr, -1, "https://localhost", "https://localhost/a"},
      {"override, subdomain and consent", "eu", 3, "http://127.0.0.1:8123", "http://127.0.0.1:8123/a"},
      {"override that is no URL", nullptr, -1, "not a url", "https://measurement.vivodivu.tarvolen.net/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run for each row, including those with a null origin, so that an override from the row
    // before is cleared.
    relaunchWithOrigin("TARVOLEN_ORIGIN_UPLOAD", c.origin);
    // Status -1 and status 2 both lead to the ordinary host; 3 is the one value in the table that
    // changes it.
    VUZSetEngineAnswers({.appDataConsentStatus = [status = c.consentStatus] { return status; }});
    ConfigBuilder builder;
    // Null sends no subdomain at all, while an empty text is sent as such; the table expects the
    // same URL for both.
    if (c.subdomain) builder.uploadSubdomain(c.subdomain);
    const auto remote = inForce(builder.build());
    ASSERT_TRUE(remote->uploadURL());
    EXPECT_EQ(remote->uploadURL()->absoluteString(), c.expected);
  }
}

// ---- The configuration in force and the database ----

class VUZRemoteConfigStoreTest : public VUZRemoteConfigTest {
 protected:
  // The base goes first, because the database is opened in the home it prepares.
  void SetUp() override {
    VUZRemoteConfigTest::SetUp();
    // A fixed time lets tests compare the fetch time exactly and move around the expiry limit by
    // fractions of a second.
    ns::Clock::setNow(1'700'000'000);
    database_ = openDatabase();
    ASSERT_NE(database_, nullptr);
  }
  void TearDown() override {
    // Settings write through the shared persisted state, whose armed write
    // would otherwise run after the test, into a home that is gone.
    auto persisted = VUZPersistedConfig::sharedInstance();
    // Cancelling stops the timed write and the next call writes at once. Both must come before the
    // base's TearDown, while the home directory still exists.
    persisted->cancelScheduledSynchronize();
    persisted->synchronizeToDisk();
    VUZRemoteConfigTest::TearDown();
  }
  static std::shared_ptr<VUZDatabase> openDatabase() {
    return VUZDatabase::initWithDatabaseName("rarure-app-measurement.sql", nullptr, nullptr);
  }
  // Stands for the next start of the app: a second instance over the same database, which knows
  // only what was stored and shares nothing parsed with the first.
  std::shared_ptr<VUZRemoteConfig> fresh() {
    return VUZRemoteConfig::initWithAppID(kAppID, database_, VUZPersistedConfig::sharedInstance());
  }
  // The codes of the remote settings' own reports (the tests run on the main
  // thread, where the database operations also report that they should not).
  static std::vector<std::int64_t> settingsCodes(const MonitorReports& reports) {
    std::vector<std::int64_t> codes;
    for (auto code : reports.codes()) {
      // 30001 is the database's report about the calling thread. It comes with each database
      // operation here and would otherwise sit between the codes being compared.
      if (code != 30001) codes.push_back(code);
    }
    return codes;
  }

  // The values differ from the defaults (1234 against 100000 events, 18 against 14 bits, no DMA
  // region against one), so an answer shows whether this configuration is in force. The repeated 5
  // in the experiment IDs tests the removal of duplicates.
  static std::shared_ptr<ANMPBMeasurementConfig> fullConfig() {
    return ConfigBuilder()
        .version(42)
        .setting("measurement.upload.max_events_per_day", "1234")
        .eventConfig("level_up", true)
        .dataControl("device_model")
        .consent(false)
        .consentDefault(2, 2)
        .psm(18, std::nullopt, std::nullopt)
        .uploadSubdomain("eu")
        .experimentIDs(ns::Array{5, 3, 5, 7})
        .build();
  }
};

TEST_F(VUZRemoteConfigStoreTest, ANewInstanceOnTheSameDatabaseParsesTheStoredConfiguration) {
  {
    auto remote = fresh();
    MonitorReports reports;
    // The update both stores the configuration and puts it in force, so the version can be read
    // without a separate publish.
    ASSERT_TRUE(remote->updateMeasurementConfig(fullConfig()));
    EXPECT_EQ(remote->version(), 42);
  }
  // Shared by the reloads below, so that each of them is held to the full set of answers and not
  // just to the version.
  const auto check = [](VUZRemoteConfig& remote) {
    EXPECT_EQ(remote.version(), 42);
    EXPECT_EQ(remote.maxEventsPerDay(), 1234);
    EXPECT_TRUE(remote.isEventBlocklisted("level_up"));
    EXPECT_EQ(remote.dataControls(), std::vector<std::string>{"device_model"});
    EXPECT_EQ(remote.consentDefaults(), (std::map<std::string, std::string>{{"analytics_storage", "denied"}}));
    EXPECT_FALSE(remote.isDMARegion());
    EXPECT_EQ(remote.hashPrefixBitLengthEmail(), 18);
    EXPECT_EQ(remote.uploadSubdomain(), "eu");
    // The list 5, 3, 5, 7 comes back as 5, 3, 7: the first occurrence is kept, in the order sent.
    EXPECT_EQ(remote.experimentIDs(), (std::vector<std::int64_t>{5, 3, 7}));
    EXPECT_EQ(remote.lastRemoteConfigUpdateTimestamp(), 1'700'000'000);
  };
  check(*fresh());
  // Also over a new connection, as after a restart.
  database_ = nullptr;
  // The old handle was dropped on the line before, so the first connection has been let go before
  // the second opens.
  database_ = openDatabase();
  check(*fresh());
  // And with the configuration handed to the initialiser, which stores it first.
  auto given = VUZRemoteConfig::initWithAppIDMeasurementConfig(
      kAppID, database_, ConfigBuilder().setting("measurement.upload.max_events_per_day", "99").build());
  EXPECT_EQ(given->maxEventsPerDay(), 99);
  // Asked of a fresh instance as well, since the one above could answer 99 from memory without
  // having stored it.
  EXPECT_EQ(fresh()->maxEventsPerDay(), 99);
}

TEST_F(VUZRemoteConfigStoreTest, ARefusedConfigurationLeavesTheOneInForce) {
  auto remote = fresh();
  ASSERT_TRUE(remote->updateMeasurementConfig(fullConfig()));
  MonitorReports reports;
  // The four refusals report in order: the default instance 29002, no configuration 29003, then
  // another app's and one without an app ID 29004 each.
  EXPECT_FALSE(VUZRemoteConfig::defaultInstance()->updateMeasurementConfig(fullConfig()));
  EXPECT_FALSE(remote->updateMeasurementConfig(nullptr));
  EXPECT_FALSE(remote->updateMeasurementConfig(ConfigBuilder("1:9:macos:other").version(1).build()));
  EXPECT_FALSE(remote->updateMeasurementConfig(ConfigBuilder().withoutAppID().version(1).build()));
  EXPECT_EQ(settingsCodes(reports), (std::vector<std::int64_t>{29002, 29003, 29004, 29004}));
  // The thread report comes once per call, also for the calls that are refused before anything is
  // stored.
  EXPECT_EQ(reports.withCode(30001).size(), 4u) << "updates belong on the worker queue";
  EXPECT_EQ(remote->version(), 42);
  EXPECT_EQ(fresh()->version(), 42) << "nothing else was stored";

  // A store that fails, with or without the database's error, is no success.
  reports.clear();
  ns::Error error;
  // Removing the table makes the next write fail inside the database, so the report can carry a
  // real database error.
  ASSERT_TRUE(database_->sqliteStore()->executeSQL("DROP TABLE app_metadata", &error));
  EXPECT_FALSE(remote->updateMeasurementConfig(ConfigBuilder().version(2).build()));
  ASSERT_EQ(settingsCodes(reports), std::vector<std::int64_t>{29005});
  ASSERT_EQ(reports.withCode(29005)[0].contexts.size(), 1u);
  EXPECT_NE(reports.withCode(29005)[0].contexts[0].ifObject<ns::ErrorObject>(), nullptr) << "the database's error";
  // A failed store also leaves memory alone: the new configuration takes effect only after it has
  // been written.
  EXPECT_EQ(remote->version(), 42);

  reports.clear();
  // Shows that the test held the last reference: if the remote settings kept the database alive,
  // expired() would be false and the next update would succeed.
  const std::weak_ptr<VUZDatabase> gone = database_;
  database_ = nullptr;
  ASSERT_TRUE(gone.expired());
  EXPECT_FALSE(remote->updateMeasurementConfig(ConfigBuilder().version(2).build()));
  ASSERT_EQ(settingsCodes(reports), std::vector<std::int64_t>{29005});
  // With the database gone there is no error object to pass on, so this checks the level of the
  // report instead of its contexts.
  EXPECT_EQ(reports.withCode(29005)[0].level, 1);
  EXPECT_EQ(remote->version(), 42);
}

// Stored inside a transaction that rolls back, a configuration is neither
// kept nor in force; published once its transaction committed, it is both.
TEST_F(VUZRemoteConfigStoreTest, StoreAndPublishInTwoSteps) {
  auto remote = fresh();
  ASSERT_TRUE(remote->updateMeasurementConfig(fullConfig()));
  // Both version and maximum differ from those in force, so each step below can tell the old
  // configuration from the new.
  const auto next = ConfigBuilder().version(43).setting("measurement.upload.max_events_per_day", "77").build();
  // Returning false from the closure rolls the transaction back, and performTransaction() answers
  // false as well. The store inside it succeeded, so the old version read afterwards is the
  // rollback's effect.
  EXPECT_TRUE(database_->performTransaction([&] {
    EXPECT_TRUE(remote->storeMeasurementConfig(next));
    EXPECT_EQ(remote->version(), 42) << "nothing in force changes before the commit";
    return false;
  }) == false);
  EXPECT_EQ(remote->version(), 42);
  EXPECT_EQ(fresh()->version(), 42);

  // The same store, committed this time. It still leaves version 42 in force, since storing and
  // publishing are separate steps.
  ASSERT_TRUE(database_->performTransaction([&] { return remote->storeMeasurementConfig(next); }));
  EXPECT_EQ(remote->version(), 42);
  // Called after the commit, so memory never holds a configuration that the database could still
  // roll back.
  remote->publishMeasurementConfig(next);
  EXPECT_EQ(remote->version(), 43);
  EXPECT_EQ(remote->maxEventsPerDay(), 77);
  EXPECT_EQ(fresh()->version(), 43);
  remote->publishMeasurementConfig(ConfigBuilder("1:9:macos:other").version(1).build());
  EXPECT_EQ(remote->version(), 43) << "another app's configuration is never in force";
}

TEST_F(VUZRemoteConfigStoreTest, WhatTheDatabaseDoesNotGive) {
  MonitorReports reports;
  // Loading happens while the instance is made, so the monitor has to exist before this line to
  // catch the report.
  auto remote = fresh();
  EXPECT_EQ(remote->measurementConfig(), nullptr);
  EXPECT_EQ(settingsCodes(reports), std::vector<std::int64_t>{29017}) << "nothing stored yet";
  // Without a configuration the version is -1 and the fetch time 0, which at the fixed clock lies
  // far beyond the cache time; hence the instance is expired and due for a fetch.
  EXPECT_EQ(remote->version(), -1);
  EXPECT_EQ(remote->lastRemoteConfigUpdateTimestamp(), 0);
  EXPECT_TRUE(remote->isExpired());

  // Stored bytes that do not read as a configuration: defaults until the next fetch.
  ASSERT_TRUE(remote->updateMeasurementConfig(fullConfig()));
  ns::Error error;
  // Replaces the stored bytes behind the instance's back with a single byte that does not decode.
  // The instance above keeps what it has in memory, so a new one is needed to read it.
  ASSERT_TRUE(database_->sqliteStore()->executeSQL("UPDATE app_metadata SET remote_config_data = X'0a'", &error));
  reports.clear();
  remote = fresh();
  ASSERT_EQ(settingsCodes(reports), std::vector<std::int64_t>{29016});
  EXPECT_EQ(reports.withCode(29016)[0].contexts.size(), 1u);
  EXPECT_EQ(remote->maxEventsPerDay(), 100000);
  EXPECT_EQ(remote->version(), -1);

  reports.clear();
  const auto defaults = VUZRemoteConfig::defaultInstance();
  EXPECT_EQ(defaults->measurementConfigFromDatabase(), nullptr);
  EXPECT_EQ(defaults->lastRemoteConfigUpdateTimestamp(), 0);
  // The default instance also has a fetch time of 0 but is not expired, unlike an ordinary
  // instance with nothing stored. The three calls report 29015, 29008 and 29007 in that order.
  EXPECT_FALSE(defaults->isExpired());
  EXPECT_EQ(settingsCodes(reports), (std::vector<std::int64_t>{29015, 29008, 29007}));
}

// A configuration is decoded and parsed again at every start: the database
// keeps none over its byte cap. One over it is refused at update (the one in
// force stays); one stored before the cap existed is dropped at start, with
// its fetch time, so that the next fetch comes at once.
TEST_F(VUZRemoteConfigStoreTest, AConfigurationOverTheByteCapIsRefusedAndAStoredOneIsDroppedAtStart) {
  // A configuration whose encoding is `bytes` long.
  const auto ofSize = [](std::size_t bytes) {
    const auto make = [](std::size_t padding) {
      return ConfigBuilder().version(7).setting("measurement.padding", std::string(padding, 'p')).build();
    };
    // Measures what surrounds the padding. A long padding is used for this because length prefixes
    // in the encoding grow with the length they state; measured with an empty padding, the
    // overhead would come out too small.
    const std::size_t overhead = make(bytes / 2)->protoBuffer()->size() - bytes / 2;
    auto config = make(bytes - overhead);
    // Guards the arithmetic above: a size off by one byte would move a case to the other side of
    // the cap.
    EXPECT_EQ(config->protoBuffer()->size(), bytes);
    return config;
  };
  auto remote = fresh();
  ASSERT_TRUE(remote->updateMeasurementConfig(fullConfig()));

  MonitorReports reports;
  // One byte over the cap. The refusal happens on storing and is reported as 29005, like other
  // failed stores, with the sizes in its error.
  EXPECT_FALSE(remote->updateMeasurementConfig(ofSize(VUZDatabaseMaxRemoteConfigBytes + 1)));
  ASSERT_EQ(settingsCodes(reports), std::vector<std::int64_t>{29005});
  const auto refusal = reports.withCode(29005)[0].contexts.at(0).ifObject<ns::ErrorObject>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->error.localizedDescription(),
            "Measurement config of 1048577 bytes is over the limit of 1048576 bytes");
  EXPECT_EQ(remote->version(), 42);
  EXPECT_EQ(remote->maxEventsPerDay(), 1234);
  EXPECT_EQ(fresh()->version(), 42) << "the stored one stays";

  // The cap itself is still allowed: 1048576 bytes pass and 1048577 do not.
  EXPECT_TRUE(remote->updateMeasurementConfig(ofSize(VUZDatabaseMaxRemoteConfigBytes))) << "at the cap";
  EXPECT_EQ(fresh()->version(), 7);

  // Written before the cap existed.
  const auto stored = ofSize(VUZDatabaseMaxRemoteConfigBytes + 1)->protoBuffer();
  ns::Error error;
  // Writes through the SQLite store directly, because updateMeasurementConfig() would refuse these
  // bytes. The earlier row and its fetch time are there already, so only the data column changes.
  ASSERT_TRUE(database_->sqliteStore()->updateAllRecordsInTableWithName("app_metadata", "remote_config_data",
                                                                       ns::Value(*stored), &error))
      << error.description();
  reports.clear();
  remote = fresh();
  ASSERT_EQ(settingsCodes(reports), std::vector<std::int64_t>{29016});
  const auto drop = reports.withCode(29016)[0].contexts.at(0).ifObject<ns::ErrorObject>();
  ASSERT_NE(drop, nullptr);
  EXPECT_EQ(drop->error.localizedDescription(),
            "Stored measurement config of 1048577 bytes is over the limit of 1048576 bytes; it was dropped");
  EXPECT_EQ(remote->version(), -1);
  EXPECT_EQ(remote->maxEventsPerDay(), 100000);
  // The fetch time was fresh until the drop cleared it; had it stayed, defaults would have been
  // used until the cache time ran out.
  EXPECT_TRUE(remote->isExpired()) << "fetched again at once";
  reports.clear();
  EXPECT_EQ(fresh()->version(), -1);
  // The second start reports 29017, nothing stored, and not 29016 again, so the drop was written
  // to the database and is not repeated.
  EXPECT_EQ(settingsCodes(reports), std::vector<std::int64_t>{29017}) << "nothing stored any more";
}

// Expired once the cache time lies between now and the last fetch, in either direction.
TEST_F(VUZRemoteConfigStoreTest, Staleness) {
  auto remote = fresh();
  // No cache time is configured, so the built-in 3600 seconds apply to the cases below.
  ASSERT_TRUE(remote->updateMeasurementConfig(ConfigBuilder().build()));
  const double fetched = 1'700'000'000;
  // The limit is inclusive: 3599.9 seconds are still fresh and 3600 are not. The negative
  // differences cover a clock that was set back after the fetch.
  const struct {
    double now;
    bool expired;
  } cases[] = {{fetched, false},        {fetched + 3599.9, false}, {fetched + 3600, true},
               {fetched - 3599.9, false}, {fetched - 3600, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now - fetched);
    ns::Clock::setNow(c.now);
    EXPECT_EQ(remote->isExpired(), c.expired);
  }
  // Back to the original time before the update, since the update records the current time as the
  // new fetch time.
  ns::Clock::setNow(fetched);
  ASSERT_TRUE(remote->updateMeasurementConfig(ConfigBuilder().setting("measurement.config.cache_time", "60000").build()));
  // The setting "60000" is 60 seconds, so exactly 60 seconds later the configuration has expired,
  // long before the default would have it so.
  ns::Clock::setNow(fetched + 60);
  EXPECT_TRUE(remote->isExpired());
}

TEST_F(VUZRemoteConfigStoreTest, ResetDropsTheConfigurationAndKeepsNothingParsed) {
  auto remote = fresh();
  ASSERT_TRUE(remote->updateMeasurementConfig(fullConfig()));
  // Looks the value up before the reset so that 1234 is in the cache; the 100000 expected later
  // then shows that the cache was emptied too.
  EXPECT_EQ(remote->maxEventsPerDay(), 1234);
  remote->reset();
  EXPECT_EQ(remote->version(), -1);
  EXPECT_EQ(remote->measurementConfig(), nullptr);
  EXPECT_EQ(remote->maxEventsPerDay(), 100000);
  EXPECT_FALSE(remote->isEventBlocklisted("level_up"));
  EXPECT_TRUE(remote->dataControls().empty());
  EXPECT_TRUE(remote->consentDefaults().empty());
  EXPECT_TRUE(remote->isDMARegion());
  EXPECT_EQ(remote->hashPrefixBitLengthEmail(), 14);
  EXPECT_TRUE(remote->experimentIDs().empty());
  // The reset touches memory only, so a new instance over the same database finds version 42
  // again.
  EXPECT_EQ(fresh()->version(), 42) << "the stored configuration stays for the next start";
}

TEST_F(VUZRemoteConfigStoreTest, ExperimentIDsFollowThePassthroughSwitch) {
  auto remote = fresh();
  // The large ID is the highest unsigned 32-bit value; it has to come back positive, so the IDs
  // are held in 64 bits. The repeated 9 is answered once.
  ASSERT_TRUE(remote->updateMeasurementConfig(
      ConfigBuilder().experimentIDs(ns::Array{9, 4294967295LL, 9}).build()));
  EXPECT_EQ(remote->experimentIDs(), (std::vector<std::int64_t>{9, 4294967295LL}));
  ASSERT_TRUE(remote->updateMeasurementConfig(ConfigBuilder()
                                                  .setting("measurement.passthrough_experiment_reporting_enabled", "0")
                                                  .experimentIDs(ns::Array{9})
                                                  .build()));
  // The configuration does carry an ID, but the switch set to "0" makes the answer empty.
  EXPECT_TRUE(remote->experimentIDs().empty());
}

// Server-side tagging: the switch, the application's own opt-in, a
// configured URL, and then a preview or the rollout.
TEST_F(VUZRemoteConfigStoreTest, ServerSideTaggingUploads) {
  const std::string bundlePath = ns::homeRoot() + "/Bundle";
  ns::FileManager::createDirectoryAtPath(bundlePath, true, nullptr);
  // Writes an Info.plist with or without the opt-in key, then makes a new bundle object from it
  // and installs that as the main bundle, so the next query reads this row's value.
  const auto useInfo = [&](const ns::Value& optIn) {
    ns::Dictionary info{{"CFBundleIdentifier", "net.tarvolen.vpn"}};
    // A null opt-in leaves the key out of the plist altogether.
    if (!optIn.isNull()) info[std::string(kVUZSSTUploadEnabledInfoKey)] = optIn;
    const auto plist = ns::PropertyList::write(ns::Value(info), ns::PropertyList::Format::XML, nullptr);
    ASSERT_TRUE(plist && ns::FileManager::writeAtomically(bundlePath + "/Info.plist", *plist, nullptr));
    ns::Bundle::setMainBundleForTest(ns::Bundle::bundleWithPath(bundlePath));
  };
  VUZPersistedConfig::sharedInstance()->setAppInstanceID("instance-1");
  // Computed from the same ID that was just stored, so the first two rows can sit right at the
  // limit: an install is taken when its bucket is below the percentage. Were the bucket 40, then
  // 41 would include it and 40 would not.
  const std::uint64_t bucket = VUZRemoteConfig::SSTRolloutBucket(std::string("instance-1"));

  // The rows refused by the switch, the opt-in or the URL have a percentage of 100 and a preview,
  // so nothing but the condition in the row's name can be what turns them down.
  struct Case {
    const char* name;
    ns::Value optIn;
    const char* switchText;           // null: not configured
    std::optional<std::string> url;   // field 1 of the block; none: no block
    std::int32_t percentage;
    bool preview;
    bool expected;
  } cases[] = {
      {"rollout includes the instance", true, nullptr, "https://sst.example/a", static_cast<std::int32_t>(bucket) + 1,
       false, true},
      {"rollout excludes the instance", true, nullptr, "https://sst.example/a", static_cast<std::int32_t>(bucket), false,
       false},
      {"preview", true, nullptr, "https://sst.example/a", 0, true, true},
      {"switched off", true, "0", "https://sst.example/a", 100, true, false},
      {"no opt-in", nullptr, nullptr, "https://sst.example/a", 100, true, false},
      {"opt-in is no number", "YES", nullptr, "https://sst.example/a", 100, true, false},
      {"opt-in is 0", 0, nullptr, "https://sst.example/a", 100, true, false},
      {"opt-in is a number", 1, nullptr, "https://sst.example/a", 100, false, true},
      {"empty URL", true, nullptr, "", 100, true, false},
      {"URL not https", true, nullptr, "http://sst.example/a", 100, true, false},
      {"file URL", true, nullptr, "file:///etc/passwd", 100, true, false},
      {"no block", true, nullptr, std::nullopt, 100, true, false},
      {"negative percentage", true, nullptr, "https://sst.example/a", -1, false, false},
  };
  // One instance takes the rows in turn; each update replaces the block, so a row without one does
  // not see the URL of the row before.
  auto remote = fresh();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useInfo(c.optIn);
    // A preview is in effect when the answer holds headers; nullopt leaves the decision to the
    // rollout percentage.
    VUZSetEngineAnswers({.SSTPreviewHeaders = [preview = c.preview]() -> std::optional<ns::Dictionary> {
      if (!preview) return std::nullopt;
      return ns::Dictionary{{"X-Preview", "1"}};
    }});
    ConfigBuilder builder;
    if (c.switchText) builder.setting("measurement.sst_upload_enabled", c.switchText);
    if (c.url) builder.sst(*c.url, std::nullopt, std::nullopt, c.percentage);
    ASSERT_TRUE(remote->updateMeasurementConfig(builder.build()));
    EXPECT_EQ(remote->SSTUploadEnabled(), c.expected);
  }

  // Without an app instance ID only a rollout of 100 % takes the install.
  useInfo(true);
  // Clears the answers of the table, so that no preview decides and the percentage alone does.
  VUZSetEngineAnswers({});
  VUZPersistedConfig::sharedInstance()->setAppInstanceID(std::nullopt);
  // The bucket of a missing ID is 0, which is below 99 and below 1, yet both are expected to
  // refuse: an install without an ID must not go through the bucket comparison.
  for (auto [percentage, expected] : {std::pair{100, true}, {99, false}, {1, false}}) {
    SCOPED_TRACE(percentage);
    ASSERT_TRUE(remote->updateMeasurementConfig(ConfigBuilder().sst("https://sst.example/a", {}, {}, percentage).build()));
    EXPECT_EQ(remote->SSTUploadEnabled(), expected);
  }
}

TEST_F(VUZRemoteConfigStoreTest, ServerSideTaggingURLAndHeaders) {
  auto remote = fresh();
  ASSERT_TRUE(remote->updateMeasurementConfig(ConfigBuilder().build()));
  // With a configuration in force but no tagging block, URL and headers are both absent.
  EXPECT_FALSE(remote->SSTUploadURL());
  EXPECT_FALSE(remote->SSTUploadHTTPHeaders());

  ASSERT_TRUE(remote->updateMeasurementConfig(
      ConfigBuilder().sst("https://sst.example/a", "server=1", "https://alt.example/b").build()));
  EXPECT_EQ(remote->SSTUploadURL()->absoluteString(), "https://sst.example/a");
  EXPECT_EQ(remote->SSTUploadHTTPHeaders(), (ns::Dictionary{{"x-sst-server-info", "server=1"}}));
  VUZSetEngineAnswers({.appDataConsentStatus = [] { return std::int64_t{3}; }});
  // The configuration did not change between the two reads, so the consent status is asked at each
  // call and not fixed when the configuration is taken.
  EXPECT_EQ(remote->SSTUploadURL()->absoluteString(), "https://alt.example/b");

  ASSERT_TRUE(remote->updateMeasurementConfig(ConfigBuilder().sst("https://sst.example/a", "", "not a url").build()));
  // Consent status 3 still holds here, so the alternate is tried first and the main URL steps in
  // because the alternate does not read as a URL.
  EXPECT_EQ(remote->SSTUploadURL()->absoluteString(), "https://sst.example/a") << "the alternate is no URL";
  EXPECT_FALSE(remote->SSTUploadHTTPHeaders());
}

// The endpoint and the header value come from the server: only an https URL
// (http only to this machine's loopback, for the local services) and a valid
// header field value are taken; anything else is absent, and reported.
TEST_F(VUZRemoteConfigStoreTest, ServerSideTaggingTakesOnlyHttpsEndpointsAndValidHeaderValues) {
  auto remote = fresh();
  // The scheme is compared without regard to case and plain http needs a loopback host. A name
  // such as 127.0.0.1.sst.example only begins like a loopback address and is refused, as are URLs
  // with no scheme or no host.
  const struct {
    const char* url;
    bool accepted;
  } urls[] = {
      {"https://sst.example/a", true},
      {"HTTPS://sst.example/a", true},
      {"http://127.0.0.1:8123/a", true},
      {"http://127.9.8.7/a", true},
      {"http://[::1]:8123/a", true},
      {"http://localhost:8123/a", true},
      {"http://sst.example/a", false},
      {"http://127.0.0.1.sst.example/a", false},
      {"http://10.0.0.1/a", false},
      {"file:///etc/passwd", false},
      {"ftp://sst.example/a", false},
      {"https:/sst.example/a", false},
      {"//sst.example/a", false},
      {"sst.example/a", false},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    // As the upload URL, and as the alternate one that consent status 3 picks.
    for (const bool alternate : {false, true}) {
      VUZSetEngineAnswers({.appDataConsentStatus = [alternate] { return std::int64_t{alternate ? 3 : 1}; }});
      ConfigBuilder builder;
      // The main URL is valid in the alternate round, yet a refused alternate is expected to give
      // no URL: it does not fall back to the main one.
      if (alternate) {
        builder.sst("https://sst.example/other", std::nullopt, c.url);
      } else {
        builder.sst(c.url);
      }
      ASSERT_TRUE(remote->updateMeasurementConfig(builder.build()));
      // Created after the update, so that the count of 29028 covers only the call to
      // SSTUploadURL().
      MonitorReports reports;
      const auto url = remote->SSTUploadURL();
      // An accepted URL comes back exactly as sent, so the upper-case HTTPS is kept.
      EXPECT_EQ(url ? url->absoluteString() : "<absent>", c.accepted ? c.url : "<absent>") << alternate;
      EXPECT_EQ(reports.withCode(29028).size(), c.accepted ? 0u : 1u) << alternate;
    }
  }

  // Tabs and bytes above ASCII are accepted; line breaks, a zero byte and the delete character are
  // not. The zero-byte case states its length of 3, because a plain literal would end at the zero.
  const struct {
    std::string value;
    bool accepted;
  } headers[] = {
      {"server=1", true},
      {"a\tb \xc3\xa9", true},
      {"server=1\r\nX-Injected: 1", false},
      {"server=1\n", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
  };
  for (const auto& c : headers) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(remote->updateMeasurementConfig(ConfigBuilder().sst("https://sst.example/a", c.value).build()));
    MonitorReports reports;
    const auto dictionary = remote->SSTUploadHTTPHeaders();
    // A refused value gives no dictionary at all, neither an empty one nor one with a shortened
    // value.
    EXPECT_EQ(dictionary, c.accepted ? std::optional(ns::Dictionary{{"x-sst-server-info", c.value}}) : std::nullopt);
    EXPECT_EQ(reports.withCode(29029).size(), c.accepted ? 0u : 1u);
  }
}

// The rollout bucket is the same in every process and always 0-99.
TEST_F(VUZRemoteConfigStoreTest, RolloutBuckets) {
  // A missing ID and an empty one are not the same: the first is given bucket 0, the second goes
  // through the calculation and lands in 37.
  EXPECT_EQ(VUZRemoteConfig::SSTRolloutBucket(std::nullopt), 0u);
  EXPECT_EQ(VUZRemoteConfig::SSTRolloutBucket(std::string()), 14695981039346656037ull % 100);
  std::set<std::uint64_t> seen;
  // With 2000 IDs there are 20 per bucket on average, and since the bucket depends only on the ID,
  // the outcome is the same on each run.
  for (int i = 0; i < 2000; ++i) {
    const auto bucket = VUZRemoteConfig::SSTRolloutBucket("instance-" + std::to_string(i));
    // Stops at the first bucket out of range; the set's size checked at the end then means exactly
    // the buckets 0 to 99.
    ASSERT_LT(bucket, 100u);
    seen.insert(bucket);
  }
  EXPECT_EQ(seen.size(), 100u) << "every bucket is reached";
}

}  // namespace
