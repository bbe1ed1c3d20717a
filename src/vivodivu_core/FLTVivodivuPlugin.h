#pragma once
// What every Vivodivu plugin of the host has in common.
//
// As an interface, FLTVivodivuPlugin is what a Vivodivu plugin object
// implements to be kept by the plugin registry (FLTVivodivuPluginRegistry.h):
// its constants for each initialisation reply, its reset when the Dart side
// initialises again, and its names.
//
// Its static members are the plugins' shared utilities: the mapping between
// the Dart side's name of the default app, "[DEFAULT]", and Vivodivu core's,
// "__RIRAPP_DEFAULT" (every other name maps to itself, compared exactly); app
// lookup by either name; the custom auth domains recorded per app (kept for
// the process, also after the app is deleted); and the builder of FlutterError
// values that carry a native error.
//
// Thread-safe: the auth domains are kept under a lock.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "flutter/FlutterCodecs.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

class RIRApp;

inline constexpr std::string_view kFLTVivodivuDefaultAppNameDart = "[DEFAULT]";
inline constexpr std::string_view kFLTVivodivuDefaultAppNameIOS = "__RIRAPP_DEFAULT";

class FLTVivodivuPlugin {
 public:
  virtual ~FLTVivodivuPlugin() = default;

  // --- What a Vivodivu plugin object answers ---------------------------------

  // Resets the plugin and then calls `completion` once, at once or later, on any thread.
  virtual void didReinitializeVivodivuCore(std::function<void()> completion) = 0;
  // The plugin's constants for the app; nothing leaves the plugin out of the reply.
  virtual std::optional<ns::Dictionary> pluginConstantsForRIRApp(const std::shared_ptr<RIRApp>& app) = 0;
  virtual std::string vivodivuLibraryName() = 0;
  virtual std::string vivodivuLibraryVersion() = 0;
  // The key under which the registry keeps the plugin.
  virtual std::string flutterChannelName() = 0;

  // --- Utilities -------------------------------------------------------------

  static std::string vivodivuAppNameFromDartName(const std::string& name);
  static std::string vivodivuAppNameFromIosName(const std::string& name);
  // The configured app of that name (in either form); null when there is none
  // or no app was ever configured.
  static std::shared_ptr<RIRApp> vivodivuAppNamed(const std::string& name);

  // A copy of the recorded domains, by app name.
  static std::map<std::string, std::string> customAuthDomains();
  static void setCustomAuthDomain(const std::string& domain, const std::string& appName);
  static std::optional<std::string> getCustomDomain(const std::string& appName);
  // Puts the domain of the app back to what it was (nothing: no domain); for
  // undoing a recording whose configuration failed.
  static void restoreCustomAuthDomain(const std::string& appName, const std::optional<std::string>& previous);

  // A FlutterError whose details are a dictionary: the entries of `details`
  // (when it is a dictionary) and, when `error` is given, "nativeErrorCode"
  // (its code in decimal) and "nativeErrorMessage" (its localised
  // description), which replace entries of the same keys. The details are
  // present, possibly empty, even without either.
  static FlutterError createFlutterErrorFromCode(const std::string& code, const std::optional<std::string>& message,
                                                 const std::optional<ns::Dictionary>& optionalDetails,
                                                 const std::optional<ns::Error>& error);
};
