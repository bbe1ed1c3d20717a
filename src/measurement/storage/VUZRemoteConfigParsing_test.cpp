/*
 * Checks what parsing a remote configuration leaves readable in VUZRemoteConfig: settings, event
 * configs, consent, data controls, private set membership numbers and the event editor built from
 * a program. A test assembles a configuration with ConfigBuilder, hands it to the fixture's
 * parse(), then reads the answers through accessors of remote_, with MonitorReports collecting the
 * codes reported on the way. One instance serves a whole test, so a second parse shows what is
 * replaced, emptied or kept. The editor tests also run events through the loaded program, and the
 * last test parses while other threads read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Bundle.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/pixie/ANMPEventEditing.h"
#include "measurement/pixie/PixieEditingTestSupport.h"
#include "measurement/pixie/PixieTestSupport.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

using core_test::MonitorReports;
using remote_config_test::ConfigBuilder;
using remote_config_test::kAppID;
using Strings = std::map<std::string, std::string>;

// Gives each test its own instance, so values cached or parsed by one test cannot answer for
// another.
class VUZRemoteConfigParsingTest : public core_test::MeasurementCoreTest {
 protected:
  void SetUp() override {
    MeasurementCoreTest::SetUp();
    // With neither a database nor an initial configuration, the instance starts from defaults, and
    // what a test parses is the one source of other answers.
    remote_ = VUZRemoteConfig::initWithAppIDMeasurementConfig(kAppID, nullptr, nullptr);
  }
  // Serves named builders and temporaries alike: inside the rvalue overload the parameter has a
  // name and is an lvalue, so its call lands here instead of recursing.
  void parse(ConfigBuilder& builder) { remote_->parseRemoteConfigFromMeasurementConfig(builder.build()); }
  void parse(ConfigBuilder&& builder) { parse(builder); }

  std::shared_ptr<VUZRemoteConfig> remote_;
};

TEST_F(VUZRemoteConfigParsingTest, ALaterSettingOfTheSameKeyWins) {
  MonitorReports reports;
  // Of the five entries, two are skipped (one without a value, one with an empty key). The
  // remaining three leave 20 for the daily maximum, which replaced 10, and 60000 ms for the
  // interval, read back as 60 seconds.
  parse(ConfigBuilder()
            .setting("measurement.upload.max_events_per_day", "10")
            .setting("measurement.upload.interval", "60000")
            .settingWithoutValue("measurement.upload.interval")  // skipped: the earlier value stays
            .setting("", "5")                                   // skipped
            .setting("measurement.upload.max_events_per_day", "20"));
  EXPECT_EQ(remote_->maxEventsPerDay(), 20);
  EXPECT_EQ(remote_->uploadingInterval(), 60);
  // Once for the configuration, with the number skipped.
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{29019}));
  // The context carries the count of skipped entries, so two bad entries still make a single
  // report.
  EXPECT_EQ(reports.withCode(29019)[0].contexts, ns::Array{ns::Value(2)});
}

// Without a settings list there is nothing to parse; another app's
// configuration changes nothing either.
TEST_F(VUZRemoteConfigParsingTest, NoConfigurationOrAnotherAppsChangesNothing) {
  // The baseline is parsed before MonitorReports exists, so the codes compared below come from the
  // refused configurations alone.
  parse(ConfigBuilder().setting("measurement.upload.max_events_per_day", "10").dataControl("app_instance_id"));
  MonitorReports reports;
  remote_->parseRemoteConfigFromMeasurementConfig(nullptr);
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{29012});
  // The setting and the consent value both differ from what is in force: had this been taken, the
  // maximum would read 30 and isDMARegion() would turn false.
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
  // An empty optional leaves the field out of the block, which is not the same as sending 0: an
  // absent email length answers 16 from the settings, while a phone length of 0 is out of bounds
  // and answers the default 11.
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
    // Here -99 only labels an absent field in the failure message; it is never put into a
    // configuration.
    SCOPED_TRACE(testing::Message() << c.email.value_or(-99) << "/" << c.phone.value_or(-99) << "/"
                                    << c.delay.value_or(-99));
    // The settings 16, 12 and 30 are valid and differ from the defaults 14, 11 and 60. That tells
    // two fallbacks apart: a block value out of bounds, such as email 40, gives the default 14 and
    // not the setting's 16.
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
  // Three of the six configs have an empty name and are skipped, whatever else they carry. The two
  // for level_up differ in each field, so the answers below show which one was kept.
  parse(ConfigBuilder()
            .version(7)
            .eventConfig("first_open", true)
            .eventConfig("", true)
            .eventConfig("level_up", false, true, 5)
            .eventConfig("", false)
            .eventConfig("", false)
            .eventConfig("level_up", std::nullopt, std::nullopt, 9));
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{29013, 29014}));
  EXPECT_EQ(reports.withCode(29013)[0].contexts, ns::Array{ns::Value(3)}) << "once, with the number skipped";
  // The 7 is the version given to the builder above.
  EXPECT_EQ(reports.withCode(29014)[0].contexts, ns::Array{ns::Value(7)});
  // The public name first_open is translated to _f while parsing, so a lookup has to use the
  // internal name; the public one finds nothing.
  EXPECT_NE(remote_->eventConfigWithName("_f"), nullptr);
  EXPECT_EQ(remote_->eventConfigWithName("first_open"), nullptr);
  EXPECT_EQ(remote_->samplingRateForEvent("level_up"), 9) << "the later config of the name";
  // The later config replaces the earlier one whole instead of being merged into it: its
  // conversion flag is absent, so the earlier true is gone.
  EXPECT_FALSE(remote_->isEventCustomConversion("level_up"));

  // Drops the parse's codes, so that the next comparison sees only what the lookup with an empty
  // name reports.
  reports.clear();
  EXPECT_EQ(remote_->eventConfigWithName(""), nullptr);
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{29006});

  parse(ConfigBuilder());
  EXPECT_EQ(remote_->eventConfigWithName("_f"), nullptr) << "a parse replaces the event configs";
}

TEST_F(VUZRemoteConfigParsingTest, PerEventAnswers) {
  // The switch blocks public events as a class and no internal switch is set. An event's answer
  // therefore comes from its own blocking config or, failing that, from the class that its leading
  // underscore decides.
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
  // No config names this event, so the public switch alone blocks it.
  EXPECT_TRUE(remote_->isEventBlocklisted("unconfigured"));
  EXPECT_FALSE(remote_->isEventBlocklisted("_internal_kept"));
  EXPECT_TRUE(remote_->isEventBlocklisted("_internal_blocked"));

  EXPECT_TRUE(remote_->isEventCustomConversion("converts"));
  EXPECT_FALSE(remote_->isEventCustomConversion("does_not_convert"));
  EXPECT_FALSE(remote_->isEventCustomConversion("unconfigured"));

  // hasRate and rate are separate answers: a configured rate counts as present even if its value
  // cannot be used. Values from 1 to 65535 are answered as they are, while 0, 65536 and -5 read as
  // 1, the same as no rate at all.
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
  // The numbers are the wire values of consent types and states. For example, (2, 2) becomes
  // analytics_storage denied, (1, 1) followed by (1, 2) leaves ad_storage denied, and (9, 7) has
  // no names and becomes an empty key with an empty value.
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
  // The entry without a name adds nothing to the set.
  EXPECT_EQ(remote_->corePlatformServices(), std::set<std::string>{"svc"});
  EXPECT_EQ(remote_->regionalDefaults(), (Strings{{"ad_personalization", "granted"}}));

  // Without a consent block the caches empty and the region stays.
  parse(ConfigBuilder());
  EXPECT_TRUE(remote_->consentDefaults().empty());
  EXPECT_TRUE(remote_->consentDelegations().empty());
  EXPECT_TRUE(remote_->corePlatformServices().empty());
  EXPECT_TRUE(remote_->regionalDefaults().empty());
  // The region differs from the four collections: the false came from the earlier block and
  // survives a configuration that has no block.
  EXPECT_FALSE(remote_->isDMARegion());

  parse(ConfigBuilder().consent());  // a block without the region reads as no DMA region
  EXPECT_FALSE(remote_->isDMARegion());
  parse(ConfigBuilder().consent(true));
  EXPECT_TRUE(remote_->isDMARegion());
  parse(ConfigBuilder().consent(false));
  // The region is set to false just before, so the true that follows can only come from the reset
  // putting the default back.
  remote_->reset();
  EXPECT_TRUE(remote_->isDMARegion());
}

TEST_F(VUZRemoteConfigParsingTest, DataControlsAreReplacedByEachParse) {
  // The middle entry has no name and is left out, while the order of the other two is kept.
  parse(ConfigBuilder().dataControl("app_instance_id").dataControl(std::nullopt).dataControl("device_model"));
  // Held across the next parse to show that the caller's list is independent of the instance's
  // own.
  const auto first = remote_->dataControls();
  EXPECT_EQ(first, (std::vector<std::string>{"app_instance_id", "device_model"}));
  parse(ConfigBuilder().dataControl("device_info"));
  EXPECT_EQ(remote_->dataControls(), std::vector<std::string>{"device_info"});
  EXPECT_EQ(first, (std::vector<std::string>{"app_instance_id", "device_model"})) << "a copy handed out stays";
}

// A program whose edit callback renames the event after a setting, writes
// what the three host modules answer into its parameters (texts behind "v:",
// so that they stay texts) and logs a line.
const char* const kEditingProgram = R"(
  (Const "reg" (require "internal.registerCallback"))
  (Const "rc" (require "internal.remoteConfig"))
  (Const "md" (require "internal.appMetadata"))
  (Const "L" (require "internal.logger"))
  (DefineFunction "setting" (Quote "key" "fallback")
    (Return (Apply (Get "rc") "getValue" (CreateArray (Get "key") (Get "fallback")))))
  (DefineFunction "put" (Quote "e" "name" "value")
    (Apply (Get "e") "setParamValue" (CreateArray (Get "name") (Get "value"))))
  (reg "rule" (Fn "edit" (Quote "e")
      (Apply (Get "e") "setEventName" (CreateArray (setting "measurement.text" "none")))
      (put (Get "e") "interval" (Add "v:" (setting "measurement.upload.interval" "none")))
      (put (Get "e") "fraction" (Add "v:" (setting "measurement.fraction" "none")))
      (put (Get "e") "missing" (setting "measurement.unknown" 7))
      (Const "meta" (md))
      (put (Get "e") "platform" (GetProperty (Get "meta") "platform"))
      (put (Get "e") "package" (Add "v:" (GetProperty (Get "meta") "package_name")))
      (put (Get "e") "version" (GetProperty (Get "meta") "ziv_version"))
      (put (Get "e") "app_version" (Add "v:" (GetProperty (Get "meta") "app_version")))
      (Apply (Get "L") "log" (CreateArray 6 "edited" (Apply (Get "e") "getEventName" (CreateArray))))
      (Return 0))
    (CreateObject "type" "edit"))
)";

// The parameters the program above writes, for the settings and metadata given.
ns::Dictionary editedParameters(const std::string& interval, const std::string& appVersion) {
  // Test programs may run without a main bundle or without an identifier in it; the metadata
  // module then answers the text "undefined", and the expectation has to follow.
  const auto bundle = ns::Bundle::mainBundle();
  const auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
  // The fraction 0.25 is the number the test caches by hand, and 7 is the fallback the program
  // passes for a key that is not configured. Numbers come back from the program as doubles, hence
  // 7.0 and 121902.0.
  return {{"interval", "v:" + interval},
          {"fraction", "v:0.25"},
          {"missing", 7.0},
          {"platform", "macos"},
          {"package", "v:" + (identifier ? *identifier : std::string("undefined"))},
          {"version", 121902.0},
          {"app_version", "v:" + appVersion}};
}

// The first program is loaded into a new editor with the three host modules;
// its callbacks then edit events.
TEST_F(VUZRemoteConfigParsingTest, TheFirstProgramIsLoadedIntoANewEditor) {
  MonitorReports reports;
  // Three programs are sent but only the first is run: the second would fail to load, and the
  // report below still counts all three.
  parse(ConfigBuilder()
            .setting("measurement.text", "abc")
            .setting("measurement.upload.interval", "60000")
            .program(pixietest::programBytes(kEditingProgram))
            .program(pixietest::programBytes("#kind:99"))  // never loaded: it would fail
            .program(pixietest::programBytes("(Return 1)")));
  const auto editor = remote_->eventEditing();
  ASSERT_NE(editor, nullptr);
  ASSERT_EQ(reports.withCode(29027).size(), 1u);
  EXPECT_EQ(reports.withCode(29027)[0].contexts, ns::Array{ns::Value(3)}) << "the number of programs";
  EXPECT_TRUE(reports.withCode(29026).empty());

  // Runs one event through the editor and returns the edited copy. Reports are cleared first, so
  // that the log lines counted afterwards belong to this event and not to the load or to an
  // earlier event.
  const auto handle = [&](const std::string& name) {
    reports.clear();
    ns::Error error;
    EXPECT_TRUE(editor->handleEvent(ANMPEvent::initWithName(name, 1000, {}), &error));
    EXPECT_EQ(error, ns::Error());
    EXPECT_TRUE(editor->hasEdits());
    return editor->eventContext().outputEvent();
  };
  EXPECT_EQ(remote_->uploadingInterval(), 60);  // looked up: the cache now holds the number
  // Puts a number straight into the cache under a key no configuration sets, so the module's
  // answer 0.25 shows that it reads cached values as well as setting texts.
  remote_->cacheValue(0.25, "measurement.fraction");
  auto edited = handle("purchase");
  EXPECT_EQ(edited->name(), "abc");
  EXPECT_EQ(edited->parameters(), editedParameters("60", "undefined")) << "no application version known";
  ASSERT_EQ(reports.withCode(24005).size(), 1u);
  // The program logs with level 6 and the report arrives with level 1. Its context is "abc" and
  // not "purchase", because the program renames the event before it logs.
  EXPECT_EQ(reports.withCode(24005)[0].level, 1);
  EXPECT_EQ(reports.withCode(24005)[0].message, "edited");
  EXPECT_EQ(reports.withCode(24005)[0].contexts, ns::Array{"abc"});

  // A configuration without programs keeps the editor, whose module reads
  // the new settings; so does a reset. The metadata is asked afresh.
  parse(ConfigBuilder().setting("measurement.text", "def").setting("measurement.upload.interval", "120000"));
  EXPECT_EQ(remote_->eventEditing(), editor);
  // The parse emptied the cache, so the fraction has to be put back; without this the program
  // would write "v:none".
  remote_->cacheValue(0.25, "measurement.fraction");
  VUZSetEngineAnswers({.appVersion = [] { return std::optional<std::string>("2.5"); }});
  edited = handle("purchase");
  EXPECT_EQ(edited->name(), "def");
  // Nothing called uploadingInterval() since the parse, so the module answers the raw
  // milliseconds, "120000", and not the converted 120.
  EXPECT_EQ(edited->parameters(), editedParameters("120000", "2.5")) << "not looked up yet: the setting's text";
  remote_->reset();
  EXPECT_EQ(remote_->eventEditing(), editor) << "a reset keeps the editor";
  // With the settings gone, the program's own fallback "none" becomes the event name.
  EXPECT_EQ(handle("purchase")->name(), "none") << "and its module sees the settings in force";

  // The next configuration with programs makes a new editor.
  parse(ConfigBuilder().program(pixietest::programBytes("1")));
  ASSERT_NE(remote_->eventEditing(), nullptr);
  // A configuration that brings programs replaces the editor even though one was already loaded,
  // in contrast to the parse and the reset above.
  EXPECT_NE(remote_->eventEditing(), editor);
}

// A program that does not load drops the editor; the rest of the
// configuration is parsed all the same.
TEST_F(VUZRemoteConfigParsingTest, AProgramThatFailsToLoadFreezesNothing) {
  using pixietest::editingProgramBytes;
  // Each program fails at a different stage: decoding an entity, finishing the top level, reading
  // the activity data, finding an activity's function, registering a callback, or calling a
  // module. The last passes getValue a key without the fallback it takes.
  const struct {
    const char* name;
    pixietest::Bytes program;
  } cases[] = {
      {"an entity of no known kind", editingProgramBytes("#kind:99")},
      {"a top level that ends in a return", editingProgramBytes("(Return 1)")},
      {"activity data that is no map", editingProgramBytes("1", {{"rule", {"12"}}})},
      {"an activity named after no function", editingProgramBytes("1", {{"rule", {"(CreateObject)"}}})},
      {"a callback of no known type",
       editingProgramBytes(
           R"((Const "reg" (require "internal.registerCallback")) (reg "r" (Fn "f" (Quote)) (CreateObject "type" "x")))")},
      {"a module the program misuses",
       editingProgramBytes(R"((Apply (require "internal.remoteConfig") "getValue" (CreateArray "k")))")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loads a program that works first, so that the null editor checked later is the failed load's
    // doing and not the initial state.
    parse(ConfigBuilder().program(pixietest::programBytes("1")));
    ASSERT_NE(remote_->eventEditing(), nullptr);
    // Sets data controls, consent and region to values other than those of the next configuration,
    // so the checks below cannot pass on leftovers if the parse stopped at the program.
    parse(ConfigBuilder().dataControl("device_model").consent(true).consentDefault(1, 1));
    MonitorReports reports;
    parse(ConfigBuilder()
              .setting("measurement.upload.max_events_per_day", "77")
              .program(c.program)
              .dataControl("app_instance_id")
              .consent(false)
              .consentDefault(2, 2)
              .psm(20, std::nullopt, std::nullopt));
    // A failed load gives exactly one 29026 and no 29027, the code a successful load reports.
    EXPECT_EQ(reports.withCode(29026).size(), 1u);
    EXPECT_TRUE(reports.withCode(29027).empty());
    EXPECT_EQ(remote_->eventEditing(), nullptr);
    EXPECT_EQ(remote_->maxEventsPerDay(), 77);
    EXPECT_EQ(remote_->dataControls(), std::vector<std::string>{"app_instance_id"});
    EXPECT_EQ(remote_->consentDefaults(), (Strings{{"analytics_storage", "denied"}}));
    EXPECT_FALSE(remote_->isDMARegion());
    EXPECT_EQ(remote_->hashPrefixBitLengthEmail(), 20);
  }
}

// Readers on other threads see the settings of one configuration or of the
// next, never the default in between, while configurations follow each other.
TEST_F(VUZRemoteConfigParsingTest, ReadersNeverSeeADefaultBetweenTwoParses) {
  // Both configurations are built before a thread starts, so the loop below does nothing but
  // parse. Their intervals read as 60 and 120 seconds, neither of which is the default.
  const auto first = ConfigBuilder().setting("measurement.upload.interval", "60000").build();
  const auto second = ConfigBuilder().setting("measurement.upload.interval", "120000").build();
  remote_->parseRemoteConfigFromMeasurementConfig(first);
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // The threads capture locals by reference, so they have to be joined before this test returns.
    readers.emplace_back([&] {
      while (!done.load()) {
        const double interval = remote_->uploadingInterval();
        // The built-in interval of 3600 seconds would be counted here, as would any other value
        // that belongs to neither configuration.
        if (interval != 60 && interval != 120) unexpected.fetch_add(1);
        // The results are not used; the calls make the other parsed collections be read while a
        // parse replaces them.
        remote_->dataControls();
        remote_->isEventBlocklisted("level_up");
      }
    });
  }
  // Even rounds parse the second configuration and odd rounds the first. The last round is 299,
  // which is odd, so the interval must end at 60.
  for (int round = 0; round < 300; ++round) {
    remote_->parseRemoteConfigFromMeasurementConfig(round % 2 ? first : second);
  }
  // Set before joining, because the readers loop until they see it and join() would otherwise
  // never return.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(unexpected.load(), 0);
  // No reader put a number made from an earlier configuration over the last one.
  EXPECT_EQ(remote_->uploadingInterval(), 60);
}

}  // namespace
