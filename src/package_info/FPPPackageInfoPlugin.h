#pragma once
// The package info plugin: the application's name, identifier, version,
// build number, and when it was installed and last updated, answered on the
// method channel "dev.hostplugins/package_info" (method "getAll").
//
// "getAll" answers a map of seven keys, each a string or null: Info.plist
// values that are not strings are sent as null. Times are whole milliseconds
// since 1970 as decimal strings.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "flutter/FlutterPlugin.h"
#include "foundation/Date.h"

inline constexpr std::string_view kFPPPackageInfoChannelName = "dev.hostplugins/package_info";

class FPPPackageInfoPlugin : public FlutterPlugin {
 public:
  static void registerWithRegistrar(const std::shared_ptr<FlutterPluginRegistrar>& registrar);

  void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) override;

  // Inside the sandbox: the creation date of the user's documents folder
  // (where the file system records one). Outside it: none.
  std::optional<ns::Date> getInstallDate() const;
  // The modification date of the main bundle's folder.
  std::optional<ns::Date> getUpdateDate() const;
  // Whole milliseconds since 1970 (truncated toward zero) as decimal text.
  std::optional<std::string> getTimeMillisStringFromDate(const std::optional<ns::Date>& date) const;
  // The environment holds "APP_SANDBOX_CONTAINER_ID".
  bool isRunningInSandbox() const;
};
