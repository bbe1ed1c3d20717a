/*
 * Answers a method-channel call with a map about the running application: its names and versions
 * come from the main bundle's Info.plist, its times from file system dates. registerWithRegistrar
 * ties an instance to the channel, and handleMethodCall gathers the two dates, turns them into
 * text and replies before it returns. The steps hand optionals along, so a missing bundle, folder
 * or date ends as a null entry in the map and not as an error.
 */
#include "package_info/FPPPackageInfoPlugin.h"

#include <cmath>
#include <limits>

#include "flutter/FlutterChannels.h"
#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/ProcessInfo.h"

namespace {

// An Info.plist value as the Dart side expects it: a string, or null for anything else.
ns::Value infoString(const ns::Bundle& bundle, const std::string& key) {
  ns::Value v = bundle.objectForInfoDictionaryKey(key);
  return v.isString() ? v : ns::Value();
}

ns::Value orNull(const std::optional<std::string>& s) { return s ? ns::Value(*s) : ns::Value(); }

// The user's documents folder of the application's container.
std::string documentsDirectory() { return ns::homeRoot() + "/Documents"; }

}  // namespace

void FPPPackageInfoPlugin::registerWithRegistrar(const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
  if (!registrar) return;
  auto channel = FlutterMethodChannel::methodChannelWithName(kFPPPackageInfoChannelName, registrar->messenger());
  registrar->addMethodCallDelegate(std::make_shared<FPPPackageInfoPlugin>(), channel);
}

void FPPPackageInfoPlugin::handleMethodCall(const FlutterMethodCall& call, FlutterResult result) {
  if (call.method != "getAll") {
    result(FlutterMethodNotImplemented);
    return;
  }
  auto installTime = getTimeMillisStringFromDate(getInstallDate());
  auto updateTime = getTimeMillisStringFromDate(getUpdateDate());

  auto bundle = ns::Bundle::mainBundle();
  ns::Value appName, packageName, version, buildNumber;
  if (bundle) {
    appName = infoString(*bundle, "CFBundleDisplayName");
    // Only null gives way to CFBundleName: a display name that is missing or not a string does,
    // while an empty string is kept as the name.
    if (appName.isNull()) appName = infoString(*bundle, "CFBundleName");
    packageName = orNull(bundle->bundleIdentifier());
    version = infoString(*bundle, "CFBundleShortVersionString");
    buildNumber = infoString(*bundle, "CFBundleVersion");
  }
  // The install time borrows the update time when it has none of its own, so it is null only when
  // both are missing.
  result(ns::Dictionary{
      {"appName", appName},
      {"packageName", packageName},
      {"version", version},
      {"buildNumber", buildNumber},
      {"installerStore", ns::Value()},
      {"installTime", installTime ? ns::Value(*installTime) : orNull(updateTime)},
      {"updateTime", orNull(updateTime)},
  });
}

std::optional<ns::Date> FPPPackageInfoPlugin::getInstallDate() const {
  // Tested before the file system is asked, so outside the sandbox an existing documents folder
  // still gives no date.
  if (!isRunningInSandbox()) return std::nullopt;
  auto attributes = ns::FileManager::attributesOfItemAtPath(documentsDirectory(), nullptr);
  if (!attributes) return std::nullopt;
  return attributes->creationDate;
}

std::optional<ns::Date> FPPPackageInfoPlugin::getUpdateDate() const {
  auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return std::nullopt;
  auto attributes = ns::FileManager::attributesOfItemAtPath(bundle->bundlePath(), nullptr);
  if (!attributes) return std::nullopt;
  return attributes->modificationDate;
}

std::optional<std::string> FPPPackageInfoPlugin::getTimeMillisStringFromDate(const std::optional<ns::Date>& date) const {
  if (!date) return std::nullopt;
  // Seconds become milliseconds and lose their fraction: 1.0009 gives 1000.9 and then "1000", and
  // -0.0001 gives a negative zero that the integer cast below turns into "0".
  double millis = std::trunc(date->timeIntervalSince1970 * 1000.0);
  // A date that no 64-bit count of milliseconds can hold has no text.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // This must come before the cast, because converting a double outside the 64-bit range is
  // undefined. The bounds differ on purpose: 2^63 is one too large, while -2^63 still fits.
  if (!std::isfinite(millis) || millis >= kLimit || millis < -kLimit) return std::nullopt;
  return std::to_string(static_cast<std::int64_t>(millis));
}

bool FPPPackageInfoPlugin::isRunningInSandbox() const {
  auto environment = ns::ProcessInfo::processInfo()->environment();
  // Presence alone decides; a variable set to an empty value counts too.
  return environment.count("APP_SANDBOX_CONTAINER_ID") != 0;
}
