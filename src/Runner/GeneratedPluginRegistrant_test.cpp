#include "Runner/GeneratedPluginRegistrant.h"

#include <gtest/gtest.h>

#include "Runner/RunnerTestSupport.h"
#include "dispatch/Dispatch.h"
#include "flutter/FlutterCodecs.h"
#include "flutter/FlutterViewController.h"
#include "package_info/FPPPackageInfoPlugin.h"
#include "testsupport/FakeTools.h"

namespace {

const std::vector<std::string> kKeysInOrder{
    "VivodivuAnalyticsPlugin", "FLTVivodivuCorePlugin",  "SecureStorageDarwinPlugin", "FlutterVpnPlugin",
    "FPPPackageInfoPlugin",    "ShareMacosPlugin",       "SharedPreferencesPlugin",   "UrlLauncherPlugin",
};

// The channels of the plugins the host has so far; each later plugin adds its own.
const std::vector<std::string> kChannels{
    "dev.flutter.pigeon.shared_preferences_foundation.LegacyUserDefaultsApi.clear",
    "dev.flutter.pigeon.shared_preferences_foundation.LegacyUserDefaultsApi.getAll",
    "dev.flutter.pigeon.shared_preferences_foundation.LegacyUserDefaultsApi.remove",
    "dev.flutter.pigeon.shared_preferences_foundation.LegacyUserDefaultsApi.setBool",
    "dev.flutter.pigeon.shared_preferences_foundation.LegacyUserDefaultsApi.setDouble",
    "dev.flutter.pigeon.shared_preferences_foundation.LegacyUserDefaultsApi.setValue",
    "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.clear",
    "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.getAll",
    "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.getKeys",
    "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.getValue",
    "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.set",
    "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.canLaunchUrl",
    "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.launchUrl",
    "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.getAppInstanceId",
    "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.getSessionId",
    "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.initiateOnDeviceConversionMeasurement",
    "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.logEvent",
    "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.logTransaction",
    "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.resetAnalyticsData",
    "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.setAnalyticsCollectionEnabled",
    "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.setConsent",
    "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.setDefaultEventParameters",
    "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.setSessionTimeoutDuration",
    "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.setUserId",
    "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.setUserProperty",
    "dev.flutter.pigeon.vivodivu_core_platform_interface.VivodivuAppHostApi.delete",
    "dev.flutter.pigeon.vivodivu_core_platform_interface.VivodivuAppHostApi.setAutomaticDataCollectionEnabled",
    "dev.flutter.pigeon.vivodivu_core_platform_interface.VivodivuAppHostApi.setAutomaticResourceManagementEnabled",
    "dev.flutter.pigeon.vivodivu_core_platform_interface.VivodivuCoreHostApi.initializeApp",
    "dev.flutter.pigeon.vivodivu_core_platform_interface.VivodivuCoreHostApi.initializeCore",
    "dev.flutter.pigeon.vivodivu_core_platform_interface.VivodivuCoreHostApi.optionsFromResource",
    "dev.hostplugins/package_info",
    "dev.hostplugins/secure_storage",
    "dev.hostplugins/secure_storage/events",
    "dev.hostplugins/share",
};

// A registry that records what it is asked and hands out the engine's registrars.
class RecordingRegistry : public FlutterPluginRegistry {
 public:
  std::shared_ptr<FlutterPluginRegistrar> registrarForPlugin(const std::string& key) override {
    asked.push_back(key);
    auto registrar = controller.registrarForPlugin(key);
    handedOut.push_back(registrar);
    return registrar;
  }
  bool hasPlugin(const std::string& key) override { return controller.hasPlugin(key); }
  ns::Value valuePublishedByPlugin(const std::string& key) override { return controller.valuePublishedByPlugin(key); }

  FlutterViewController controller;
  std::vector<std::string> asked;
  std::vector<std::weak_ptr<FlutterPluginRegistrar>> handedOut;
};

TEST(GeneratedPluginRegistrantTest, AsksForTheEightKeysInOrderOnce) {
  auto registry = std::make_shared<RecordingRegistry>();
  RegisterGeneratedPlugins(registry);
  EXPECT_EQ(registry->asked, kKeysInOrder);
  EXPECT_EQ(registry->controller.engine()->requestedPluginKeys(), kKeysInOrder);
  for (const auto& key : kKeysInOrder) EXPECT_TRUE(registry->hasPlugin(key)) << key;
  // No registrar is kept once its plugin has registered, but for the share
  // plugin's: it holds its registrar to find the view when a share comes.
  for (std::size_t i = 0; i < registry->handedOut.size(); ++i)
    EXPECT_EQ(registry->handedOut[i].expired(), kKeysInOrder[i] != "ShareMacosPlugin") << kKeysInOrder[i];
}

TEST(GeneratedPluginRegistrantTest, EveryChannelHasItsHandlerBeforeTheFirstMessage) {
  auto controller = std::make_shared<FlutterViewController>();
  RegisterGeneratedPlugins(controller);
  EXPECT_EQ(controller->engine()->channelsWithHandlers(), kChannels);
  // The very first message is answered by the plugin, not by the empty reply of a missing handler.
  auto reply = controller->engine()->dartSide().invokeMethod(kFPPPackageInfoChannelName, "getAll");
  EXPECT_EQ(reply.kind, FlutterDartSide::MethodReply::Kind::Success);
  dispatch::runloop::drainMain();
}

// A hostile Dart side: every channel of every plugin gets messages of every
// wrong shape (null, a scalar, lists too short, of the wrong kinds, deeply
// nested, huge). Each gets exactly one reply, a success list or an error
// triple for a typed channel and an envelope for a method channel; the host
// never drops a reply, crashes or hangs. The desktop's tools are stand-ins
// that do nothing, so that nothing is opened for real.
TEST(GeneratedPluginRegistrantTest, EveryChannelAnswersEveryWrongShapeExactlyOnce) {
  testsupport::FakeTools tools(true);
  for (const char* tool : {"xdg-open", "xdg-mime", "xdg-email"}) tools.add(tool, "exit 1");
  auto controller = std::make_shared<FlutterViewController>();
  RegisterGeneratedPlugins(controller);
  auto& dart = controller->engine()->dartSide();

  ns::Value deep = ns::Array{};
  for (int i = 0; i < 100; ++i) deep = ns::Array{deep};
  ns::Array many;
  for (int i = 0; i < 10000; ++i) many.emplace_back(i);
  const std::string huge(70000, 'x');  // past the two-byte size escape
  auto intKeys = std::make_shared<FlutterStandardMap>();
  intKeys->set(1, "one");
  const ns::Value shapes[] = {
      ns::Value(),
      ns::Value("text"),
      ns::Value(3.5),
      ns::Array{},
      ns::Array{ns::Value()},
      ns::Array{ns::Value(), ns::Value(), ns::Value(), ns::Value()},
      ns::Array{1, 2.5, true, ns::Data{1, 2}},
      ns::Array{"", "", "", ""},
      ns::Array{huge, huge},
      ns::Array{deep, deep},
      ns::Array{ns::Value(many), ns::Value(many)},
      ns::Array{ns::Value(intKeys), ns::Value(intKeys)},
      ns::Array{ns::Dictionary{{"eventName", deep}, {"parameters", ns::Value(many)}}},
      ns::Array{ns::Dictionary{{"", ns::Value()}}, ns::Dictionary{{"k", ns::Value(many)}}},
  };
  for (const auto& channel : controller->engine()->channelsWithHandlers()) {
    if (!channel.starts_with("dev.flutter.pigeon.")) continue;
    for (const auto& shape : shapes) {
      auto reply = dart.sendAndWait(channel, FlutterStandardMessageCodec::sharedInstance()->encode(shape), 60);
      ASSERT_TRUE(reply) << channel << " gave no reply to " << shape.description().substr(0, 200);
      auto decoded = FlutterStandardMessageCodec::sharedInstance()->decode(*reply);
      // Replies holding a module's records do not decode with the standard codec; those are success lists.
      if (decoded) {
        EXPECT_TRUE(decoded->isArray() && (decoded->count() == 1 || decoded->count() == 3))
            << channel << " answered " << decoded->description().substr(0, 200);
      }
    }
  }
  // The method channels: each method with arguments that are no map, and with
  // a map whose every entry is of the wrong kind.
  const std::pair<std::string, std::vector<std::string>> methodChannels[] = {
      {std::string(kFPPPackageInfoChannelName), {"getAll", "GETALL", ""}},
      {"dev.hostplugins/share", {"share", ""}},
      {"dev.hostplugins/secure_storage",
       {"read", "write", "delete", "deleteAll", "readAll", "containsKey", "isProtectedDataAvailable", ""}},
  };
  for (const auto& [channel, methods] : methodChannels) {
    for (const auto& method : methods) {
      for (const ns::Value& wrong : {ns::Value(), ns::Value("text"), ns::Value(3.5), deep, ns::Value(intKeys)}) {
        ns::Dictionary everyKey;
        for (const char* key : {"key", "value", "options", "uri", "paths", "text", "title", "originX"}) {
          everyKey[key] = wrong;
        }
        for (const ns::Value& args : {wrong, ns::Value(everyKey)}) {
          auto reply = dart.invokeMethod(channel, method, args, *FlutterStandardMethodCodec::sharedInstance(), 60);
          EXPECT_NE(reply.kind, FlutterDartSide::MethodReply::Kind::NoReply) << channel << " " << method;
          EXPECT_NE(reply.kind, FlutterDartSide::MethodReply::Kind::Malformed) << channel << " " << method;
        }
      }
    }
  }
  dispatch::runloop::drainMain();
  const auto faults = controller->engine()->replyFaults();
  EXPECT_EQ(faults.neverReplied, 0u);
  EXPECT_EQ(faults.repliedTwice, 0u);
}

TEST(GeneratedPluginRegistrantTest, ANullRegistryRegistersNothing) { RegisterGeneratedPlugins(nullptr); }

}  // namespace

// Registering the plugins starts analytics, whose fetches and uploads go to
// the origins in the environment; an empty one means the built-in service on
// the internet. The test main leaves each empty, so the host's tests must
// fill them with the closed loopback port, or a test would reach outside.
TEST(GeneratedPluginRegistrantTest, EveryServiceOriginOfTheTestsIsTheClosedLoopbackPort) {
  for (const auto& variable : runner_test::originVariables()) {
    const char* origin = std::getenv(variable.c_str());
    EXPECT_EQ(origin ? std::string(origin) : std::string("(absent)"), runner_test::kClosedOrigin) << variable;
  }
}
