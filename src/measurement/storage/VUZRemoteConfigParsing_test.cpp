#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "foundation/Bundle.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZMeasurementServices.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

using core_test::MonitorReports;
using remote_config_test::ConfigBuilder;
using remote_config_test::Editors;
using remote_config_test::kAppID;
using Strings = std::map<std::string, std::string>;

class VUZRemoteConfigParsingTest : public core_test::MeasurementCoreTest {
 protected:
  void SetUp() override {
    MeasurementCoreTest::SetUp();
    remote_ = VUZRemoteConfig::initWithAppIDMeasurementConfig(kAppID, nullptr, nullptr);
  }
  void parse(ConfigBuilder& builder) { remote_->parseRemoteConfigFromMeasurementConfig(builder.build()); }
  void parse(ConfigBuilder&& builder) { parse(builder); }

  std::shared_ptr<VUZRemoteConfig> remote_;
};

TEST_F(VUZRemoteConfigParsingTest, ALaterSettingOfTheSameKeyWins) {
  MonitorReports reports;
  parse(ConfigBuilder()
            .setting("measurement.upload.max_events_per_day", "10")
            .setting("measurement.upload.interval", "60000")
            .settingWithoutValue("measurement.upload.interval")  // skipped: the earlier value stays
            .setting("", "5")                                   // skipped
            .setting("measurement.upload.max_events_per_day", "20"));
  EXPECT_EQ(remote_->maxEventsPerDay(), 20);
  EXPECT_EQ(remote_->uploadingInterval(), 60);
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{29019, 29019}));
}

// Without a settings list there is nothing to parse; another app's
// configuration changes nothing either.
TEST_F(VUZRemoteConfigParsingTest, NoConfigurationOrAnotherAppsChangesNothing) {
  parse(ConfigBuilder().setting("measurement.upload.max_events_per_day", "10").dataControl("app_instance_id"));
  MonitorReports reports;
  remote_->parseRemoteConfigFromMeasurementConfig(nullptr);
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{29012});
  parse(ConfigBuilder("1:999:macos:other").setting("measurement.upload.max_events_per_day", "30").consent(false));
  parse(ConfigBuilder().withoutAppID().setting("measurement.upload.max_events_per_day", "40"));
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{29012}) << "silently";
  EXPECT_EQ(remote_->maxEventsPerDay(), 10);
  EXPECT_EQ(remote_->dataControls(), std::vector<std::string>{"app_instance_id"});
  EXPECT_TRUE(remote_->isDMARegion());
}

// The private set membership block overrides the settings of its keys, and
// its numbers are bounded as the settings' own are.
TEST_F(VUZRemoteConfigParsingTest, PrivateSetMembershipNumbersAreBounded) {
  struct Case {
    std::optional<std::int32_t> email, phone, delay;
    std::int32_t expectedEmail, expectedPhone, expectedDelay;
  } cases[] = {
      {40, 19, 91, 14, 11, 60},  // above each maximum: the defaults
      {20, 18, 90, 20, 18, 90},
      {6, 6, 7, 6, 6, 7},
      {5, 5, 6, 14, 11, 60},     // below each minimum
      {-1, 0, 0, 14, 11, 60},
      {std::nullopt, std::nullopt, std::nullopt, 16, 12, 30},  // absent: the settings answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.email.value_or(-99) << "/" << c.phone.value_or(-99) << "/"
                                    << c.delay.value_or(-99));
    parse(ConfigBuilder()
              .setting("measurement.psm_prefix_email", "16")
              .setting("measurement.psm_prefix_phone", "12")
              .setting("measurement.psm_signin_delay", "30")
              .psm(c.email, c.phone, c.delay));
    EXPECT_EQ(remote_->hashPrefixBitLengthEmail(), c.expectedEmail);
    EXPECT_EQ(remote_->hashPrefixBitLengthPhone(), c.expectedPhone);
    EXPECT_EQ(remote_->maxSignInDelayInDays(), c.expectedDelay);
  }
}

TEST_F(VUZRemoteConfigParsingTest, EventConfigsAreKeptUnderTheInternalName) {
  MonitorReports reports;
  parse(ConfigBuilder()
            .version(7)
            .eventConfig("first_open", true)
            .eventConfig("", true)
            .eventConfig("level_up", false, true, 5)
            .eventConfig("level_up", std::nullopt, std::nullopt, 9));
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{29013, 29014}));
  EXPECT_EQ(reports.withCode(29014)[0].contexts, ns::Array{ns::Value(7)});
  EXPECT_NE(remote_->eventConfigWithName("_f"), nullptr);
  EXPECT_EQ(remote_->eventConfigWithName("first_open"), nullptr);
  EXPECT_EQ(remote_->samplingRateForEvent("level_up"), 9) << "the later config of the name";
  EXPECT_FALSE(remote_->isEventCustomConversion("level_up"));

  reports.clear();
  EXPECT_EQ(remote_->eventConfigWithName(""), nullptr);
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{29006});

  parse(ConfigBuilder());
  EXPECT_EQ(remote_->eventConfigWithName("_f"), nullptr) << "a parse replaces the event configs";
}

TEST_F(VUZRemoteConfigParsingTest, PerEventAnswers) {
  parse(ConfigBuilder()
            .setting("measurement.upload.blacklist_public", "1")
            .eventConfig("kept", false)
            .eventConfig("_internal_kept", false)
            .eventConfig("_internal_blocked", true)
            .eventConfig("converts", std::nullopt, true)
            .eventConfig("does_not_convert", std::nullopt, false)
            .eventConfig("rate_none")
            .eventConfig("rate_0", std::nullopt, std::nullopt, 0)
            .eventConfig("rate_1", std::nullopt, std::nullopt, 1)
            .eventConfig("rate_2", std::nullopt, std::nullopt, 2)
            .eventConfig("rate_65535", std::nullopt, std::nullopt, 65535)
            .eventConfig("rate_65536", std::nullopt, std::nullopt, 65536)
            .eventConfig("rate_negative", std::nullopt, std::nullopt, -5));
  // A config that does not block leaves the event to its class's switch.
  EXPECT_TRUE(remote_->isEventBlocklisted("kept"));
  EXPECT_TRUE(remote_->isEventBlocklisted("unconfigured"));
  EXPECT_FALSE(remote_->isEventBlocklisted("_internal_kept"));
  EXPECT_TRUE(remote_->isEventBlocklisted("_internal_blocked"));

  EXPECT_TRUE(remote_->isEventCustomConversion("converts"));
  EXPECT_FALSE(remote_->isEventCustomConversion("does_not_convert"));
  EXPECT_FALSE(remote_->isEventCustomConversion("unconfigured"));

  const struct {
    const char* name;
    bool hasRate;
    std::int32_t rate;
  } rates[] = {
      {"unconfigured", false, 1}, {"rate_none", false, 1},      {"rate_0", true, 1},
      {"rate_1", true, 1},        {"rate_2", true, 2},          {"rate_65535", true, 65535},
      {"rate_65536", true, 1},    {"rate_negative", true, 1},
  };
  for (const auto& r : rates) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(remote_->eventHasSamplingRate(r.name), r.hasRate);
    EXPECT_EQ(remote_->samplingRateForEvent(r.name), r.rate);
  }
}

TEST_F(VUZRemoteConfigParsingTest, ConsentBlock) {
  parse(ConfigBuilder()
            .consent(false)
            .consentDefault(2, 2)
            .consentDefault(1, 1)
            .consentDefault(1, 2)  // a later entry of a type replaces the earlier
            .consentDefault(9, 7)  // unknown names are kept as empty ones
            .consentDelegation(3, 2)
            .corePlatformService("svc")
            .corePlatformService(std::nullopt)
            .regionalDefault(4, 1));
  EXPECT_FALSE(remote_->isDMARegion());
  EXPECT_EQ(remote_->consentDefaults(),
            (Strings{{"", ""}, {"ad_storage", "denied"}, {"analytics_storage", "denied"}}));
  EXPECT_EQ(remote_->consentDelegations(), (Strings{{"ad_user_data", "analytics_storage"}}));
  EXPECT_EQ(remote_->corePlatformServices(), std::set<std::string>{"svc"});
  EXPECT_EQ(remote_->regionalDefaults(), (Strings{{"ad_personalization", "granted"}}));

  // Without a consent block the caches empty and the region stays.
  parse(ConfigBuilder());
  EXPECT_TRUE(remote_->consentDefaults().empty());
  EXPECT_TRUE(remote_->consentDelegations().empty());
  EXPECT_TRUE(remote_->corePlatformServices().empty());
  EXPECT_TRUE(remote_->regionalDefaults().empty());
  EXPECT_FALSE(remote_->isDMARegion());

  parse(ConfigBuilder().consent());  // a block without the region reads as no DMA region
  EXPECT_FALSE(remote_->isDMARegion());
  parse(ConfigBuilder().consent(true));
  EXPECT_TRUE(remote_->isDMARegion());
  parse(ConfigBuilder().consent(false));
  remote_->reset();
  EXPECT_TRUE(remote_->isDMARegion());
}

TEST_F(VUZRemoteConfigParsingTest, DataControlsAreReplacedByEachParse) {
  parse(ConfigBuilder().dataControl("app_instance_id").dataControl(std::nullopt).dataControl("device_model"));
  const auto first = remote_->dataControls();
  EXPECT_EQ(first, (std::vector<std::string>{"app_instance_id", "device_model"}));
  parse(ConfigBuilder().dataControl("device_info"));
  EXPECT_EQ(remote_->dataControls(), std::vector<std::string>{"device_info"});
  EXPECT_EQ(first, (std::vector<std::string>{"app_instance_id", "device_model"})) << "a copy handed out stays";
}

// The first program is loaded into a new editor, which is offered the three modules.
TEST_F(VUZRemoteConfigParsingTest, TheFirstProgramIsLoadedIntoANewEditor) {
  Editors editors;
  MonitorReports reports;
  parse(ConfigBuilder()
            .setting("measurement.text", "abc")
            .setting("measurement.upload.interval", "60000")
            .program(3)
            .program(1)
            .program(2));
  ASSERT_EQ(editors.made().size(), 1u);
  const auto editor = editors.made()[0];
  EXPECT_EQ(remote_->eventEditing(), editor);
  EXPECT_EQ(editor->loaded(), std::vector<std::size_t>{3}) << "only the first program";
  ASSERT_EQ(reports.withCode(29027).size(), 1u);
  EXPECT_EQ(reports.withCode(29027)[0].contexts, ns::Array{ns::Value(3)}) << "the number of programs";

  // "internal.remoteConfig": the settings in force, as text.
  auto store = std::get<VUZKeyValueStoreModule>(*editor->module("internal.remoteConfig"));
  EXPECT_EQ(store.functionName, "internal.remoteConfig");
  EXPECT_EQ(store.getValue("measurement.text"), "abc");
  EXPECT_EQ(store.getValue("measurement.unknown"), std::nullopt);
  EXPECT_EQ(remote_->uploadingInterval(), 60);
  EXPECT_EQ(store.getValue("measurement.upload.interval"), "60") << "looked up: the cached number";
  remote_->maxEventsPerDay();
  EXPECT_EQ(store.getValue("measurement.upload.max_events_per_day"), "100000");
  remote_->cacheValue(0.25, "measurement.fraction");
  EXPECT_EQ(store.getValue("measurement.fraction"), "0.25");

  // "internal.appMetadata": asked afresh on every call.
  auto metadata = std::get<VUZObjectProviderModule>(*editor->module("internal.appMetadata"));
  EXPECT_EQ(metadata.name, "internal.appMetadata");
  ns::Dictionary expected{{"platform", "macos"}, {"ziv_version", 121902}};
  if (auto identifier = ns::Bundle::mainBundle() ? ns::Bundle::mainBundle()->bundleIdentifier() : std::nullopt) {
    expected["package_name"] = *identifier;
  }
  EXPECT_EQ(metadata.block(), expected);
  VUZSetMeasurementServices({.appVersion = [] { return std::optional<std::string>("2.5"); }});
  expected["app_version"] = "2.5";
  EXPECT_EQ(metadata.block(), expected);

  EXPECT_TRUE(std::holds_alternative<VUZMessageLoggerModule>(*editor->module("internal.logger")));

  // A configuration without programs keeps the editor; the module sees the new settings.
  parse(ConfigBuilder().setting("measurement.text", "def"));
  EXPECT_EQ(remote_->eventEditing(), editor);
  EXPECT_EQ(store.getValue("measurement.text"), "def");
  remote_->reset();
  EXPECT_EQ(remote_->eventEditing(), editor) << "a reset keeps the editor";
  EXPECT_EQ(store.getValue("measurement.text"), std::nullopt) << "and its module sees the settings in force";
}

// A program that does not load drops the editor; the rest of the
// configuration is parsed all the same.
TEST_F(VUZRemoteConfigParsingTest, AProgramThatFailsToLoadFreezesNothing) {
  {
    Editors working;
    parse(ConfigBuilder().program(1));
  }
  ASSERT_NE(remote_->eventEditing(), nullptr);
  parse(ConfigBuilder().dataControl("device_model").consent(true).consentDefault(1, 1));

  struct Case {
    const char* name;
    bool maker;  // a runtime is there to make an editor
  } cases[] = {{"the program fails", true}, {"no runtime", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Editors> failing;
    if (c.maker) failing.emplace(/*fails=*/true);
    MonitorReports reports;
    parse(ConfigBuilder()
              .setting("measurement.upload.max_events_per_day", "77")
              .program(2)
              .dataControl("app_instance_id")
              .consent(false)
              .consentDefault(2, 2)
              .psm(20, std::nullopt, std::nullopt));
    EXPECT_EQ(reports.withCode(29026).size(), 1u);
    EXPECT_TRUE(reports.withCode(29027).empty());
    EXPECT_EQ(remote_->eventEditing(), nullptr);
    if (c.maker) EXPECT_EQ(failing->made()[0]->loaded(), std::vector<std::size_t>{2});
    EXPECT_EQ(remote_->maxEventsPerDay(), 77);
    EXPECT_EQ(remote_->dataControls(), std::vector<std::string>{"app_instance_id"});
    EXPECT_EQ(remote_->consentDefaults(), (Strings{{"analytics_storage", "denied"}}));
    EXPECT_FALSE(remote_->isDMARegion());
    EXPECT_EQ(remote_->hashPrefixBitLengthEmail(), 20);
    parse(ConfigBuilder().dataControl("device_model").consent(true).consentDefault(1, 1));
  }
}

// Readers on other threads see the settings of one configuration or of the
// next, never the default in between, while configurations follow each other.
TEST_F(VUZRemoteConfigParsingTest, ReadersNeverSeeADefaultBetweenTwoParses) {
  const auto first = ConfigBuilder().setting("measurement.upload.interval", "60000").build();
  const auto second = ConfigBuilder().setting("measurement.upload.interval", "120000").build();
  remote_->parseRemoteConfigFromMeasurementConfig(first);
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const double interval = remote_->uploadingInterval();
        if (interval != 60 && interval != 120) unexpected.fetch_add(1);
        remote_->dataControls();
        remote_->isEventBlocklisted("level_up");
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    remote_->parseRemoteConfigFromMeasurementConfig(round % 2 ? first : second);
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(unexpected.load(), 0);
  // No reader put a number made from an earlier configuration over the last one.
  EXPECT_EQ(remote_->uploadingInterval(), 60);
}

}  // namespace
