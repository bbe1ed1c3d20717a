/*
 * Checks how a settings object turns a key into an answer: a built-in default, a server value that
 * the accessor converts and bounds, or an experiment flag that outranks both. ServerSettings is
 * fed a map of keys to values, while ChangingSettings replaces the lookup itself so that calls can
 * be counted. The shared object comes from VUZMeasurementRemoteConfig(), which answers the
 * built-in settings until VUZSetEngineAnswers names others. Accessors remember their answers, so
 * the order of changing a value, telling the settings and reading matters.
 */
#include "measurement/core/VUZRemoteSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/RecordsTestSupport.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZMonitor.h"

namespace {

using core_test::MeasurementCoreTest;
using core_test::MonitorReports;
using records_test::ServerSettings;

class VUZRemoteSettingsTest : public MeasurementCoreTest {};

TEST_F(VUZRemoteSettingsTest, BuiltInDefaults) {
  auto& s = *VUZMeasurementRemoteConfig();
  EXPECT_EQ(s.uploadingInterval(), 3600);
  EXPECT_EQ(s.uploadingRealTimeInterval(), 10);
  EXPECT_EQ(s.uploadingBackoffInterval(), 43200);
  EXPECT_EQ(s.maxEventsPerDay(), 100000);
  EXPECT_EQ(s.maxPublicEventParams(), 100);
  EXPECT_EQ(s.maxItemScopedCustomParameters(), 27);
  EXPECT_EQ(s.maxPublicEventParameterValueLength(), 500);
  EXPECT_EQ(s.maxInternalEventParameterValueLength(), 500);
  EXPECT_EQ(s.maxQueueTime(), 2419200);
  EXPECT_EQ(s.databaseDeleteStaleBundlesInterval(), 86400);
  EXPECT_EQ(s.maxEventsStored(), 100000);
  EXPECT_EQ(s.uploadMaxBundlesLimit(), 100);
  EXPECT_EQ(s.uploadMaxEventsPerBundle(), 1000);
  EXPECT_EQ(s.uploadMaxSizeLimitBytes(), 65536);
  EXPECT_EQ(s.maxBundlesCreatedPerIteration(), 100);
  EXPECT_EQ(s.analyticsAccountTimeZoneOffsetMinutes(), 0);
  EXPECT_TRUE(s.diagnosticsEnabled());
  EXPECT_TRUE(s.appInBackgroundParameterEnabled());
  EXPECT_FALSE(s.SBTEnabled());
  EXPECT_FALSE(s.checksumEnabled());
  EXPECT_EQ(s.maxPSMStartCount(), 3);
  settle();  // debug mode can be switched on once the monitor has started
  VUZMeasurementMonitor().setDebugModeEnabled(true);
  ASSERT_TRUE(VUZMeasurementMonitor().isDebugModeEnabled());
  // This is the same object that answered 3 above. The answer has to follow the debug mode, so a
  // remembered 3 must not outlive the switch.
  EXPECT_EQ(s.maxPSMStartCount(), 10);
  VUZMeasurementMonitor().setDebugModeEnabled(false);

  MonitorReports reports;
  // The number lookup answers null here although a default of 1 is passed, and it reports code
  // 29020. The typed lookup below turns the same situation into its own default, 7.
  EXPECT_TRUE(s.numberFromCacheWithKey("", 1, ns::Value(), ns::Value(), nullptr).isNull());
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{29020});
  EXPECT_EQ(s.intValueFromCacheWithKey("", 7, 10, 0), 7);
}

// What a server value turns into, accessor by accessor.
TEST_F(VUZRemoteSettingsTest, ServerValuesAreConvertedAndBounded) {
  // Every accessor is read as a double so that intervals, counts and switches fit one table; a
  // switch becomes 1 or 0.
  struct Case {
    std::string key;
    ns::Value server;
    std::function<double(VUZRemoteSettings&)> read;
    double expected;
  };
  auto interval = [](VUZRemoteSettings& s) { return s.uploadingInterval(); };
  auto created = [](VUZRemoteSettings& s) { return static_cast<double>(s.maxBundlesCreatedPerIteration()); };
  auto delay = [](VUZRemoteSettings& s) { return s.SKANInitialCVFetchDelay(); };
  auto sampling = [](VUZRemoteSettings& s) { return s.isEventSamplingEnabled() ? 1.0 : 0.0; };
  auto perDay = [](VUZRemoteSettings& s) { return static_cast<double>(s.maxEventsPerDay()); };
  auto batch = [](VUZRemoteSettings& s) { return static_cast<double>(s.uploadMaxSizeLimitBytes()); };
  auto timezone = [](VUZRemoteSettings& s) { return static_cast<double>(s.analyticsAccountTimeZoneOffsetMinutes()); };
  auto internal = [](VUZRemoteSettings& s) { return static_cast<double>(s.maxInternalEventParameterValueLength()); };
  auto debug = [](VUZRemoteSettings& s) { return s.uploadingDebugModeInterval(); };
  // Intervals arrive in milliseconds and are answered in seconds: 60000 gives 60, and 1500 gives
  // 1.5. The bundle count and the fetch delay take a small value as it is (100, 120) but divide a
  // large one by 1000 (5000 gives 5). An unusable value falls back to the default, as 5e9 gives
  // 100000, whereas an internal value length of 100 is raised to 256. Zero and negative numbers
  // can be real answers, and 123.9 is cut to 123, not rounded.
  const Case cases[] = {
      {"measurement.upload.interval", 60000, interval, 60},
      {"measurement.upload.interval", 5000, interval, 3600},  // 5 s is below the minimum of 15
      {"measurement.upload.interval", 60000.9, interval, 60},
      {"measurement.upload.interval", "60000", interval, 3600},  // not a number: the default
      {"measurement.upload.max_bundles_created_per_iteration", 5000, created, 5},
      {"measurement.upload.max_bundles_created_per_iteration", 100, created, 100},
      {"measurement.skan.initial_cv_fetch_delay_sec", 120, delay, 120},
      {"measurement.skan.initial_cv_fetch_delay_sec", 60000, delay, 60},
      {"measurement.event_sampling_enabled", 1, sampling, 1},
      {"measurement.event_sampling_enabled", 2, sampling, 0},
      {"measurement.upload.max_events_per_day", 5e9, perDay, 100000},  // out of every range
      {"measurement.upload.max_events_per_day", 123.9, perDay, 123},
      {"measurement.upload.max_batch_size", 0, batch, 0},
      {"measurement.account.time_zone_offset_minutes", -900, timezone, -900},
      {"measurement.upload.max_event_parameter_value_length", 100, internal, 256},
      {"measurement.upload.max_event_parameter_value_length", 300, internal, 300},
      {"measurement.upload.debug_upload_interval", 1500, debug, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.server.description());
    // Each row needs settings of its own: rows share accessors, and an answer remembered from the
    // row before would hide the new server value.
    ServerSettings settings({{c.key, c.server}});
    EXPECT_EQ(c.read(settings), c.expected);
    EXPECT_EQ(c.read(settings), c.expected) << "as remembered";
  }
}

TEST_F(VUZRemoteSettingsTest, ExperimentFlagsOverrideSwitches) {
  class Flagged : public ServerSettings {
   public:
    using ServerSettings::ServerSettings;
    // An empty optional means that no experiment decides, so the server value or the default
    // stands; false is a decision and switches the setting off.
    std::optional<bool> experimentFlagValue(const std::string& name) const override {
      if (name == "sbt_enabled") return true;
      if (name == "diagnostics_enabled") return false;
      return std::nullopt;
    }
  };
  // The server says 0 and the flag says true, so the flag must win over a server value. For
  // diagnostics the flag beats the built-in true instead, and the last two accessors have no flag
  // and keep their ordinary answers.
  Flagged settings({{"measurement.sbt_enabled", 0}});
  EXPECT_TRUE(settings.SBTEnabled());
  EXPECT_FALSE(settings.diagnosticsEnabled());
  EXPECT_TRUE(settings.ODFEnabled());
  EXPECT_FALSE(settings.blocklistInternal());
}

TEST_F(VUZRemoteSettingsTest, TheEngineNamesItsSettings) {
  const auto builtIn = VUZMeasurementRemoteConfig();  // no engine settings yet
  EXPECT_EQ(builtIn->maxPublicEventParams(), 100);
  VUZSetEngineAnswers({.remoteSettings = std::make_shared<ServerSettings>(
                           std::map<std::string, ns::Value>{{"measurement.upload.max_public_event_params", 30}})});
  // The config is fetched again instead of reusing builtIn, which still points to the settings in
  // force before the engine answered.
  EXPECT_EQ(VUZMeasurementRemoteConfig()->maxPublicEventParams(), 30);
  VUZSetEngineAnswers({});
  // This compares the pointers, not the values: clearing the answers must bring back the very same
  // built-in object.
  EXPECT_EQ(VUZMeasurementRemoteConfig(), builtIn);
}

// Settings whose answers change; each lookup is counted.
class ChangingSettings : public VUZRemoteSettings {
 public:
  ns::Value numberFromCacheWithKey(const std::string& key, const ns::Value& defaultValue, const ns::Value&,
                                   const ns::Value&, const NumberBlock&) override {
    // Counted before the search, so a lookup that ends in the default counts as well. The bounds
    // and the block are ignored, and the stored value goes back untouched.
    ++lookups;
    const auto it = values_.find(key);
    return it == values_.end() ? defaultValue : it->second;
  }
  // Without telling, the accessors keep their answers; telling makes them look again.
  void change(const std::string& key, ns::Value value, bool tell) {
    values_[key] = std::move(value);
    if (tell) settingsDidChange();
  }
  int lookups = 0;

 private:
  std::map<std::string, ns::Value> values_;
};

// The event road reads its limits several times per event: an accessor looks
// its setting up once and again only after the settings say they changed.
TEST_F(VUZRemoteSettingsTest, AnAccessorLooksItsSettingUpAgainOnlyAfterAChange) {
  ChangingSettings settings;
  settings.change("measurement.upload.max_events_per_day", 5, true);
  EXPECT_EQ(settings.maxEventsPerDay(), 5);
  EXPECT_EQ(settings.maxEventsPerDay(), 5);
  EXPECT_EQ(settings.lookups, 1);
  EXPECT_EQ(settings.maxPublicEventsPerDay(), 50000) << "each setting has an answer of its own";
  EXPECT_EQ(settings.lookups, 2);

  // The stored value is now 7, but nobody told the settings, so the accessor still answers 5 and
  // the count stays at 2.
  settings.change("measurement.upload.max_events_per_day", 7, false);
  EXPECT_EQ(settings.maxEventsPerDay(), 5);
  settings.change("measurement.upload.max_events_per_day", 9, true);
  EXPECT_EQ(settings.maxEventsPerDay(), 9);
  EXPECT_EQ(settings.maxPublicEventsPerDay(), 50000);
  // Telling drops the remembered answers of all accessors, not just that of the changed key: both
  // settings read here are looked up again, which takes the count from 2 to 4.
  EXPECT_EQ(settings.lookups, 4);

  // The typed lookups remember nothing.
  EXPECT_EQ(settings.intValueFromCacheWithKey("measurement.upload.max_events_per_day", 1, 100, 0), 9);
  EXPECT_EQ(settings.intValueFromCacheWithKey("measurement.upload.max_events_per_day", 1, 100, 0), 9);
  // Each typed call adds one lookup, 4 + 2 = 6, even though the accessor for the same key already
  // remembers 9.
  EXPECT_EQ(settings.lookups, 6);
}

}  // namespace
