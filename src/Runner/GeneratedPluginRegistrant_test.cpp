#include "Runner/GeneratedPluginRegistrant.h"

#include <gtest/gtest.h>

#include "Runner/RunnerTestSupport.h"

#include "dispatch/Dispatch.h"
#include "flutter/FlutterViewController.h"
#include "package_info/FPPPackageInfoPlugin.h"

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

TEST(GeneratedPluginRegistrantTest, ANullRegistryRegistersNothing) { RegisterGeneratedPlugins(nullptr); }

}  // namespace
