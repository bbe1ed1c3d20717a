// The core plugin against Vivodivu core and installations, driven through
// its channels as the Dart side drives it.
#include "vivodivu_core/FLTVivodivuCorePlugin.h"

#include <gtest/gtest.h>

#include "VivodivuCore/CoreTestSupport.h"
#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIRLogger.h"
#include "dispatch/Dispatch.h"
#include "flutter/FlutterDartSide.h"
#include "flutter/FlutterEngine.h"
#include "foundation/UserDefaults.h"
#include "oslog/OSLog.h"
#include "testsupport/SharedInstances.h"
#include "vivodivu_core/FLTVivodivuPluginRegistry.h"

namespace {

using vivodivu_core::CoreInitializeResponse;
using vivodivu_core::CoreVivodivuOptions;
using vivodivu_core::VivodivuCoreMessagesPigeonCodec;

// send() joins this prefix to one of the names below, so kDelete goes out as
// "dev.flutter.pigeon.vivodivu_core_platform_interface.VivodivuAppHostApi.delete".
const std::string kPrefix = "dev.flutter.pigeon.vivodivu_core_platform_interface.";
const std::string kInitializeApp = "VivodivuCoreHostApi.initializeApp";
const std::string kInitializeCore = "VivodivuCoreHostApi.initializeCore";
const std::string kOptionsFromResource = "VivodivuCoreHostApi.optionsFromResource";
const std::string kDataCollection = "VivodivuAppHostApi.setAutomaticDataCollectionEnabled";
const std::string kResourceManagement = "VivodivuAppHostApi.setAutomaticResourceManagementEnabled";
const std::string kDelete = "VivodivuAppHostApi.delete";

// 39 characters starting with "A". The refusal cases further down break one of these two
// properties at a time, so a replacement has to keep both.
const std::string kAPIKey = "ATarvolenCorePluginTestKey_0123456789ab";
const std::string kBundleID = "com.tarvolen.plugin-test";
const std::string kAppID = "1:555000111:ios:c0ffee15";
const std::string kBadName = "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters";
const std::string kConfigurationFails =
    "Configuration fails. It may be caused by an invalid RARURE_APP_ID in RarureService-Info.plist or set in the "
    "customized options.";

// The bundle's default options, with changes (a null value removes the key).
ns::Dictionary serviceInfo(const ns::Dictionary& changes = {}) {
  ns::Dictionary values{{"API_KEY", kAPIKey},
                        {"RARURE_APP_ID", kAppID},
                        {"VCM_SENDER_ID", "555000111"},
                        {"PROJECT_ID", "tarvolen-plugin-test"},
                        {"BUNDLE_ID", kBundleID},
                        {"STORAGE_BUCKET", "tarvolen-plugin-test.bucket"},
                        {"CLIENT_ID", "client-1"}};
  // A null erases the key instead of storing a null: {"PROJECT_ID", ns::Value()} gives options
  // with no PROJECT_ID at all, while any other value replaces or adds its entry.
  for (const auto& [key, value] : changes) {
    if (value.isNull()) values.erase(key);
    else values[key] = value;
  }
  return values;
}

// The default app's options as the Dart side gets them.
std::shared_ptr<CoreVivodivuOptions> defaultAppOptions() {
  // Mirrors the values in serviceInfo(). A value changed there has to change here too, or the
  // isEqual checks on the "[DEFAULT]" response fail.
  auto options = std::make_shared<CoreVivodivuOptions>(kAPIKey, kAppID, "555000111", "tarvolen-plugin-test");
  options->storageBucket = "tarvolen-plugin-test.bucket";
  options->iosClientId = "client-1";
  options->iosBundleId = kBundleID;
  return options;
}

// What the Dart side sends for a second app: every field set.
std::shared_ptr<CoreVivodivuOptions> fullRequest() {
  // App ID, sender ID and project differ from the default app's, so a mix-up of the two apps shows
  // in the answers. The bundle ID stays the one SetUp gives the test bundle.
  auto request = std::make_shared<CoreVivodivuOptions>(kAPIKey, "1:555000222:ios:beef", "555000222", "second-project");
  request->authDomain = "second.auth.example";
  request->databaseURL = "https://second.db.example";
  request->storageBucket = "second.bucket";
  request->measurementId = "M-SECOND";
  request->trackingId = "T-SECOND";
  request->deepLinkURLScheme = "second-scheme";
  request->androidClientId = "android-second";
  request->iosClientId = "ios-second";
  request->iosBundleId = kBundleID;
  request->appGroupId = "group.second";
  return request;
}

// The core plugin is the one plugin these tests register, so the constants hold a single entry
// under its channel name, and that entry is an empty dictionary.
ns::Value expectedConstants() { return ns::Dictionary{{std::string(kFLTVivodivuCoreChannelName), ns::Dictionary{}}}; }

// Gives each test a fake bundle, an engine and cleared process-wide state, plus helpers that send
// a channel message and unpack its reply. A test first ships the options it wants, then registers
// the plugin, then talks to it through send() or the two initialize helpers.
class CorePluginTest : public ::testing::Test {
 protected:
  // Apps, default options, user defaults and shared instances outlive a single test, so they are
  // cleared before the new bundle and engine exist. ARefusedOptionsFile... also calls this by
  // hand, after TearDown(), to start each of its cases afresh.
  void SetUp() override {
    core_test::captureAllLogLevels();
    ns::UserDefaults::resetForTest();
    RIRApp::resetApps();
    RIROptions::resetDefaultOptions();
    RIRApp::resetDataCollectionSwitchFromPlistForTest();
    testsupport::resetSharedInstancesForTesting();
    bundle_ = std::make_unique<core_test::TestBundle>(ns::Dictionary{{"CFBundleIdentifier", kBundleID}});
    engine_ = FlutterEngine::create();
  }
  void TearDown() override {
    // allApps() gives null when no app was configured, which is a normal end for several tests.
    if (auto apps = RIRApp::allApps()) {
      for (const auto& [name, app] : *apps) app->deleteApp(nullptr);
    }
    RIRApp::resetApps();
    RIROptions::resetDefaultOptions();
    RIRApp::resetDataCollectionSwitchFromPlistForTest();
    testsupport::resetSharedInstancesForTesting();
    engine_.reset();
    // Runs until a pass reports no work, because a block run by one pass may queue another. This
    // comes after the engine is gone and before the user defaults and the bundle are, so late
    // blocks still find those two.
    while (dispatch::runloop::drainMain() > 0) {
    }
    ns::UserDefaults::resetForTest();
    bundle_.reset();
    RIRLoggerResetForTest();
  }

  // Has to come before registerPlugin(): the default app is configured during registration, so
  // options added later would not give one.
  void shipServiceInfo(const ns::Dictionary& values = serviceInfo()) {
    bundle_->addResource("RarureService-Info.plist", ns::Value(values));
  }
  void registerPlugin(const std::shared_ptr<FlutterEngine>& engine) {
    FLTVivodivuCorePlugin::registerWith(engine->registrarForPlugin("FLTVivodivuCorePlugin"));
  }
  void registerPlugin() { registerPlugin(engine_); }

  // Sends to the given engine, or to the fixture's own when none is given. A missing reply fails
  // the test and yields a string in its place, so the caller's checks on the value fail as well
  // instead of reading an empty optional.
  ns::Value send(const std::string& method, const ns::Value& message,
                 const std::shared_ptr<FlutterEngine>& engine = nullptr) {
    auto& dart = (engine ? engine : engine_)->dartSide();
    auto reply = dart.sendMessage(kPrefix + method, message, *VivodivuCoreMessagesPigeonCodec::shared());
    EXPECT_TRUE(reply) << method << " got no reply";
    return reply.value_or(ns::Value("<no reply>"));
  }
  // Sends a copy of the request, so the caller's object can still be compared afterwards. Success
  // is a list of one response; an error reply has three elements, which fails the count check and
  // gives null, hence the ASSERT_TRUE on the result in the callers.
  std::shared_ptr<CoreInitializeResponse> initializeApp(const std::string& name, const CoreVivodivuOptions& request) {
    const ns::Value reply = send(kInitializeApp, ns::Array{name, ns::Value(std::make_shared<CoreVivodivuOptions>(request))});
    EXPECT_EQ(reply.count(), 1u) << reply.description();
    return reply.count() == 1 ? reply.asArray()[0].ifObject<CoreInitializeResponse>() : nullptr;
  }
  // The reply nests a list in a list: one app arrives as [[response]], no app as [[]]. An empty
  // result can therefore mean no apps or a reply of the wrong shape, but the second has already
  // failed the test.
  std::vector<std::shared_ptr<CoreInitializeResponse>> initializeCore() {
    const ns::Value reply = send(kInitializeCore, ns::Value());
    std::vector<std::shared_ptr<CoreInitializeResponse>> responses;
    if (reply.count() != 1 || !reply.asArray()[0].isArray()) {
      ADD_FAILURE() << reply.description();
      return responses;
    }
    for (const auto& entry : reply.asArray()[0].asArray()) responses.push_back(entry.ifObject<CoreInitializeResponse>());
    return responses;
  }

  std::unique_ptr<core_test::TestBundle> bundle_;
  std::shared_ptr<FlutterEngine> engine_;
  // Built with the fixture and destroyed with it, so it is in place during both SetUp() and
  // TearDown().
  testsupport::ScopedHome home_;
};

// The success reply of a call without a result: a list holding one null. It differs from a missing
// reply and from the three elements of an error.
const ns::Value kNullReply = ns::Array{ns::Value()};

TEST_F(CorePluginTest, RegistrationConfiguresTheDefaultAppOnceAndInitializeCoreAnswersIt) {
  shipServiceInfo();
  registerPlugin();
  const auto defaultApp = RIRApp::defaultAppIfConfigured();
  ASSERT_TRUE(defaultApp);
  const auto plugin = FLTVivodivuCorePlugin::shared();
  ASSERT_TRUE(plugin);
  EXPECT_EQ(FLTVivodivuPluginRegistry::sharedInstance()->registeredPlugins().at(std::string(kFLTVivodivuCoreChannelName)), plugin);

  const auto first = initializeCore();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0]);
  // Compares the whole response: name, options, data collection flag and plugin constants.
  EXPECT_TRUE(first[0]->isEqual(CoreInitializeResponse("[DEFAULT]", defaultAppOptions(), true, expectedConstants())))
      << first[0]->description();
  // The first initializeCore sets this flag. The calls after it take the path through the
  // registry's didReinitializeVivodivuCore, tested below from the second engine.
  EXPECT_TRUE(plugin->coreInitialized());

  // Another registrar: the same plugin, nothing configured again, the six channels on its messenger.
  auto other = FlutterEngine::create();
  // Registers on a second engine while the first is still alive, so both share one plugin object
  // and one default app.
  registerPlugin(other);
  EXPECT_EQ(FLTVivodivuCorePlugin::shared(), plugin);
  EXPECT_EQ(RIRApp::defaultAppIfConfigured(), defaultApp);
  EXPECT_EQ(other->channelsWithHandlers().size(), 6u);
  // A second initializeCore goes through the registry and answers the same apps.
  const ns::Value again = send(kInitializeCore, ns::Value(), other);
  EXPECT_EQ(again, ns::Value(ns::Array{ns::Value(ns::Array{ns::Value(first[0])})}));

  // A new plugin object finds the default app there and configures nothing.
  testsupport::resetSharedInstancesForTesting();
  registerPlugin(FlutterEngine::create());
  // The local `plugin` still holds the first object, so the new one cannot have been given the
  // same address and the comparison is reliable.
  EXPECT_NE(FLTVivodivuCorePlugin::shared(), plugin);
  EXPECT_EQ(RIRApp::defaultAppIfConfigured(), defaultApp);
}

// Having no apps is an answer and not an error: the helper accepts [[]] and would add a failure
// for a three-element error reply.
TEST_F(CorePluginTest, WithoutDefaultOptionsNothingIsConfiguredAndInitializeCoreAnswersNoApp) {
  registerPlugin();
  EXPECT_FALSE(RIRApp::defaultAppIfConfigured());
  EXPECT_TRUE(initializeCore().empty());
  EXPECT_TRUE(initializeCore().empty());  // the second, through the registry
}

TEST_F(CorePluginTest, ARefusedOptionsFileIsLoggedAndTheHostRunsOnWithoutADefaultApp) {
  struct Case {
    const char* name;
    ns::Dictionary changes;
    std::string reason;  // a part of the logged reason
  };
  // Each row spoils one value of otherwise good options: "B-too-short" has 11 characters, the null
  // removes PROJECT_ID, and the last app ID says "web" where kAppID says "ios".
  const std::vector<Case> cases = {
      {"an API key installations refuses", {{"API_KEY", "B-too-short"}}, "API Key length must be 39 characters"},
      {"no project ID", {{"PROJECT_ID", ns::Value()}}, "`VivodivuOptions.projectID`"},
      {"an app ID that is no app ID", {{"RARURE_APP_ID", "1:555:web:1"}}, kConfigurationFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closes the SetUp() that ran before the test, or the one of the previous case. Each case
    // expects exactly one report, so log entries and apps of the case before must not carry over.
    TearDown();
    SetUp();
    shipServiceInfo(serviceInfo(c.changes));
    registerPlugin();
    EXPECT_FALSE(RIRApp::defaultAppIfConfigured());
    EXPECT_FALSE(FLTVivodivuPlugin::vivodivuAppNamed("[DEFAULT]"));
    std::vector<oslog::Entry> reports;
    // Counts the plugin's own entries; whatever other subsystems log about the same refusal is
    // left aside.
    for (const auto& entry : oslog::capturedEntries()) {
      if (entry.subsystem == "vivodivu_core") reports.push_back(entry);
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, OS_LOG_TYPE_ERROR);
    EXPECT_NE(reports[0].message.find(c.reason), std::string::npos) << reports[0].message;
    // The reason goes to the log without the key. This matters in the last two rows, where the
    // options still contain kAPIKey.
    EXPECT_EQ(reports[0].message.find(kAPIKey), std::string::npos);
    // The plugin answers, and the Dart side can still configure the default app with options of its own.
    EXPECT_TRUE(initializeCore().empty());
    // The refusal at registration must not block the name: the same app is now configured with the
    // good values, sent over the channel.
    auto response = initializeApp("[DEFAULT]", *defaultAppOptions());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->name, "[DEFAULT]");
    EXPECT_TRUE(RIRApp::defaultAppIfConfigured());
  }
}

TEST_F(CorePluginTest, InitializeAppConfiguresANewAppAndAnswersAnExistingOneAsItIs) {
  shipServiceInfo();
  registerPlugin();
  const auto request = fullRequest();
  const auto second = initializeApp("second", *request);
  ASSERT_TRUE(second);
  // What has no place in an app's options comes back absent.
  auto expected = std::make_shared<CoreVivodivuOptions>(*request);
  // Drops the five fields an app's options do not carry. The auth domain is missing from the
  // response too, yet it is recorded in the plugin's own table, as getCustomDomain shows below.
  expected->authDomain.reset();
  expected->measurementId.reset();
  expected->trackingId.reset();
  expected->deepLinkURLScheme.reset();
  expected->androidClientId.reset();
  EXPECT_TRUE(second->isEqual(CoreInitializeResponse("second", expected, true, expectedConstants())))
      << second->description();
  ASSERT_TRUE(RIRApp::appNamed("second"));
  EXPECT_EQ(RIRApp::appNamed("second")->options()->appGroupID(), "group.second");
  EXPECT_EQ(FLTVivodivuPlugin::getCustomDomain("second"), "second.auth.example");

  // Existing apps answer as they are, whatever options come with the request.
  auto other = std::make_shared<CoreVivodivuOptions>(kAPIKey, "1:9:ios:9", "9", "other-project");
  other->authDomain = "other.auth.example";
  const auto again = initializeApp("second", *other);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->isEqual(*second));
  EXPECT_EQ(FLTVivodivuPlugin::getCustomDomain("second"), "second.auth.example");
  const auto byDartName = initializeApp("[DEFAULT]", *other);
  ASSERT_TRUE(byDartName);
  EXPECT_TRUE(byDartName->isEqual(CoreInitializeResponse("[DEFAULT]", defaultAppOptions(), true, expectedConstants())));
  // Core's own name is accepted as well, but the response still carries the Dart side's
  // "[DEFAULT]".
  const auto byCoreName = initializeApp("__RIRAPP_DEFAULT", *other);
  ASSERT_TRUE(byCoreName);
  EXPECT_TRUE(byCoreName->isEqual(*byDartName));

  // initializeCore lists both, in name order.
  const auto all = initializeCore();
  // The default app comes first under either of its names, since '[' (91) and '_' (95) sort before
  // 's' (115).
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0]->isEqual(*byDartName));
  EXPECT_TRUE(all[1]->isEqual(*second));
}

TEST_F(CorePluginTest, TheDefaultAppCanComeFromTheDartSide) {
  // No options were shipped, so registration leaves the default app unconfigured and the request
  // below is what creates it.
  registerPlugin();
  const auto response = initializeApp("[DEFAULT]", *fullRequest());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->name, "[DEFAULT]");
  const auto app = RIRApp::defaultAppIfConfigured();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->options()->rarureAppID(), "1:555000222:ios:beef");
  // getCustomDomain looks its argument up unmapped, so this shows that a request for "[DEFAULT]"
  // files its domain under core's name.
  EXPECT_EQ(FLTVivodivuPlugin::getCustomDomain("__RIRAPP_DEFAULT"), "second.auth.example");
  // Either name finds it.
  EXPECT_EQ(FLTVivodivuPlugin::vivodivuAppNamed("[DEFAULT]"), app);
  EXPECT_EQ(FLTVivodivuPlugin::vivodivuAppNamed("__RIRAPP_DEFAULT"), app);
  // The name mapping compares exactly, case included, so this stays an ordinary name that no app
  // has.
  EXPECT_FALSE(FLTVivodivuPlugin::vivodivuAppNamed("[default]"));
}

TEST_F(CorePluginTest, RefusedConfigurationsAnswerInitializeFailedAndLeaveNothingOfTheAppBehind) {
  shipServiceInfo();
  registerPlugin();
  // Records a domain for a name that has no app. The last case is refused under this name and must
  // bring back "kept.auth.example", not merely erase the entry.
  FLTVivodivuPlugin::setCustomAuthDomain("kept.auth.example", "kept");
  // Domains are kept for the process, also those of earlier tests.
  const auto domainsBefore = FLTVivodivuPlugin::customAuthDomains();
  // Builds a fresh request for each row, so one row's edit cannot reach another. The "refused"
  // domain would stand out in the table if a failed configuration left it there.
  auto with = [](auto edit) {
    auto request = fullRequest();
    request->authDomain = "refused.auth.example";
    edit(*request);
    return request;
  };
  struct Case {
    const char* name;
    std::string appName;
    std::shared_ptr<CoreVivodivuOptions> request;
    std::string reason;  // the start of the message
  };
  // Each row breaks one rule: "A" plus 37 letters is 38 characters, one too few, while "B" plus 38
  // has the right length but the wrong first letter. The three bad names come with options that
  // are good in themselves.
  const std::vector<Case> cases = {
      {"a name with a space", "a b", with([](auto&) {}), kBadName},
      {"a name with a full stop", "a.b", with([](auto&) {}), kBadName},
      {"an empty name", "", with([](auto&) {}), "Name cannot be empty."},
      {"an API key of 38 characters", "third", with([](auto& r) { r.apiKey = "A" + std::string(37, 'k'); }),
       "[VivodivuInstallations][I-VIS008000] Could not configure Vivodivu Installations"},
      {"an API key not starting with A", "third", with([](auto& r) { r.apiKey = "B" + std::string(38, 'k'); }),
       "[VivodivuInstallations][I-VIS008000] Could not configure Vivodivu Installations"},
      {"no project ID", "third", with([](auto& r) { r.projectId = ""; }),
       "[VivodivuInstallations][I-VIS008000] Could not configure Vivodivu Installations"},
      {"an app ID of another platform", "third", with([](auto& r) { r.appId = "1:1:web:1"; }), kConfigurationFails},
      {"an auth domain recorded before, put back", "kept", with([](auto& r) { r.apiKey = "short"; }),
       "[VivodivuInstallations]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ns::Value reply = send(kInitializeApp, ns::Array{c.appName, ns::Value(c.request)});
    // An error reply lists code, message and details, and the details are null here.
    ASSERT_EQ(reply.count(), 3u) << reply.description();
    EXPECT_EQ(reply.asArray()[0], ns::Value("initialize-failed"));
    ASSERT_TRUE(reply.asArray()[1].isString());
    // rfind with position 0 can match at the start alone, so a result of 0 means the message
    // begins with the reason.
    EXPECT_EQ(reply.asArray()[1].asString().rfind(c.reason, 0), 0u) << reply.asArray()[1].asString();
    EXPECT_TRUE(reply.asArray()[2].isNull());

    EXPECT_FALSE(FLTVivodivuPlugin::vivodivuAppNamed(c.appName));
    EXPECT_EQ(RIRApp::allApps()->size(), 1u);  // the default app only
    // Compares the whole table, which covers both outcomes: a name without a domain before has
    // none now, and "kept" has its old one back.
    EXPECT_EQ(FLTVivodivuPlugin::customAuthDomains(), domainsBefore);
    // The host answers the next message.
    EXPECT_EQ(send(kResourceManagement, ns::Array{c.appName, true}), kNullReply);
  }
  // Nothing half-configured stands in the way: the same name with good options configures.
  const auto third = initializeApp("third", *fullRequest());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->name, "third");
}

// As above, but for the default app and with no other app configured, so the refusal must leave
// the process as if the request had not come.
TEST_F(CorePluginTest, ARefusedDefaultAppFromTheDartSideLeavesNoDefaultApp) {
  registerPlugin();
  // Earlier tests may have recorded a domain for the default app, so the check is against this
  // copy and not against an empty table.
  const auto domainsBefore = FLTVivodivuPlugin::customAuthDomains();
  auto request = fullRequest();
  request->apiKey = "not a key";
  const ns::Value reply = send(kInitializeApp, ns::Array{"[DEFAULT]", ns::Value(request)});
  ASSERT_EQ(reply.count(), 3u);
  EXPECT_EQ(reply.asArray()[0], ns::Value("initialize-failed"));
  EXPECT_FALSE(RIRApp::defaultAppIfConfigured());
  EXPECT_FALSE(FLTVivodivuPlugin::vivodivuAppNamed("[DEFAULT]"));
  EXPECT_EQ(FLTVivodivuPlugin::customAuthDomains(), domainsBefore);
  EXPECT_TRUE(initializeApp("[DEFAULT]", *fullRequest()));
  EXPECT_TRUE(RIRApp::defaultAppIfConfigured());
}

TEST_F(CorePluginTest, OptionsFromResourceAnswersEmptyOptionsWhateverTheBundleHolds) {
  shipServiceInfo();
  registerPlugin();
  // The four values the constructor takes come back as empty strings, although the bundle holds
  // good options that registration has just used.
  EXPECT_EQ(send(kOptionsFromResource, ns::Value()),
            ns::Value(ns::Array{ns::Value(std::make_shared<CoreVivodivuOptions>("", "", "", ""))}));
}

TEST_F(CorePluginTest, TheDataCollectionSwitchIsKeptPerAppAndUnknownNamesAreNoError) {
  shipServiceInfo();
  registerPlugin();
  ASSERT_TRUE(initializeApp("second", *fullRequest()));
  // Switches off the default app alone. The second app must still answer true below, which shows
  // that the setting belongs to one app.
  EXPECT_EQ(send(kDataCollection, ns::Array{"[DEFAULT]", false}), kNullReply);
  EXPECT_EQ(send(kDataCollection, ns::Array{"unknown", false}), kNullReply);
  // Only the reply is checked for this switch.
  EXPECT_EQ(send(kResourceManagement, ns::Array{"[DEFAULT]", false}), kNullReply);
  const auto all = initializeCore();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->isAutomaticDataCollectionEnabled, false);
  EXPECT_EQ(all[1]->isAutomaticDataCollectionEnabled, true);
  // Reads the switch from the app itself, so the message has reached core and not just the
  // plugin's answers.
  EXPECT_FALSE(RIRApp::defaultAppIfConfigured()->isDataCollectionDefaultEnabled());
}

TEST_F(CorePluginTest, DeleteForgetsTheAppAndTheNameConfiguresAnew) {
  shipServiceInfo();
  registerPlugin();
  EXPECT_EQ(send(kDelete, ns::Array{"unknown"}), kNullReply);
  ASSERT_TRUE(initializeApp("second", *fullRequest()));
  // Switched off before the deletion, so that the true answered by the new app of the same name
  // proves the old setting is gone.
  EXPECT_EQ(send(kDataCollection, ns::Array{"second", false}), kNullReply);

  EXPECT_EQ(send(kDelete, ns::Array{"second"}), kNullReply);
  EXPECT_FALSE(FLTVivodivuPlugin::vivodivuAppNamed("second"));
  // The auth domain stays for the process.
  EXPECT_EQ(FLTVivodivuPlugin::getCustomDomain("second"), "second.auth.example");

  auto fresh = std::make_shared<CoreVivodivuOptions>(kAPIKey, "1:777:ios:7", "777", "fresh-project");
  const auto again = initializeApp("second", *fresh);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->options->appId, "1:777:ios:7");
  EXPECT_EQ(again->isAutomaticDataCollectionEnabled, true);  // the switch went with the deleted app

  // The default app is deleted under its Dart name, which must be mapped to core's before the app
  // can be found.
  EXPECT_EQ(send(kDelete, ns::Array{"[DEFAULT]"}), kNullReply);
  EXPECT_FALSE(RIRApp::defaultAppIfConfigured());
}

TEST_F(CorePluginTest, MalformedMessagesConfigureNothingAndTheHostAnswersTheNext) {
  registerPlugin();
  // In order: the options are missing, the options are a plain list instead of an options object,
  // the name is null, a string stands where a bool belongs, and the message is not a list at all.
  const std::vector<std::pair<std::string, ns::Value>> cases = {
      {kInitializeApp, ns::Array{"second"}},
      {kInitializeApp, ns::Array{"second", ns::Value(fullRequest()->toList())}},
      {kInitializeApp, ns::Array{ns::Value(), ns::Value(fullRequest())}},
      {kDataCollection, ns::Array{"[DEFAULT]", "false"}},
      {kDelete, ns::Value("second")},
  };
  for (const auto& [method, message] : cases) {
    // The message is part of the trace because three rows share the method initializeApp.
    SCOPED_TRACE(method + " " + message.description());
    const ns::Value reply = send(method, message);
    ASSERT_EQ(reply.count(), 3u);
    // A different code from "initialize-failed", which answers well-formed requests whose name or
    // options are refused.
    EXPECT_EQ(reply.asArray()[0], ns::Value("invalid-arguments"));
  }
  // Covers the three initializeApp rows together: none of them left an app behind.
  EXPECT_TRUE(initializeCore().empty());
}

}  // namespace
