/*
 * Registers the host's plugins one after another with the given registry. Each plugin's registrar
 * is requested under the plugin's class name, and the order of the statements is the order of
 * registration, so moving a line changes what is already in place when a plugin registers.
 */
#include "Runner/GeneratedPluginRegistrant.h"

#include "flutter_vpn/FlutterVpnPlugin.h"
#include "package_info/FPPPackageInfoPlugin.h"
#include "secure_storage_darwin/SecureStorageDarwinPlugin.h"
#include "share_kit/ShareMacosPlugin.h"
#include "shared_preferences_foundation/SharedPreferencesPlugin.h"
#include "url_launcher_macos/UrlLauncherPlugin.h"
#include "vivodivu_analytics/VivodivuAnalyticsPlugin.h"
#include "vivodivu_core/FLTVivodivuCorePlugin.h"

void RegisterGeneratedPlugins(const std::shared_ptr<FlutterPluginRegistry>& registry) {
  // A null registry is accepted and registers nothing.
  if (!registry) return;
  // The Vivodivu plugins come first, so that the default app is configured
  // before any other plugin registers.
  VivodivuAnalyticsPlugin::registerWith(registry->registrarForPlugin("VivodivuAnalyticsPlugin"));
  FLTVivodivuCorePlugin::registerWith(registry->registrarForPlugin("FLTVivodivuCorePlugin"));
  // Each registrar is requested just before its plugin registers, so one registration call returns
  // before the next key is asked for.
  SecureStorageDarwinPlugin::registerWith(registry->registrarForPlugin("SecureStorageDarwinPlugin"));
  FlutterVpnPlugin::registerWith(registry->registrarForPlugin("FlutterVpnPlugin"));
  FPPPackageInfoPlugin::registerWithRegistrar(registry->registrarForPlugin("FPPPackageInfoPlugin"));
  ShareMacosPlugin::registerWith(registry->registrarForPlugin("ShareMacosPlugin"));
  SharedPreferencesPlugin::registerWith(registry->registrarForPlugin("SharedPreferencesPlugin"));
  UrlLauncherPlugin::registerWith(registry->registrarForPlugin("UrlLauncherPlugin"));
}
