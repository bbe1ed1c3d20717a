/*
 * Translates the default app's name, finds apps, keeps auth domains and builds Flutter errors. The
 * four domain functions share one locked table, keyed by the app name exactly as passed; only the
 * app lookup maps the Dart name first. To undo a recording, read the old domain with
 * getCustomDomain before setCustomAuthDomain and hand it to restoreCustomAuthDomain.
 */
#include "vivodivu_core/FLTVivodivuPlugin.h"

#include "VivodivuCore/RIRApp.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/NoDestroy.h"

namespace {

struct AuthDomains {
  dispatch::Mutex mutex;
  std::map<std::string, std::string> byAppName TV_GUARDED_BY(mutex);
};

AuthDomains& authDomains() {
  static ns::NoDestroy<AuthDomains> domains;  // read by channel calls until the end
  return *domains;
}

}  // namespace

std::string FLTVivodivuPlugin::vivodivuAppNameFromDartName(const std::string& name) {
  return name == kFLTVivodivuDefaultAppNameDart ? std::string(kFLTVivodivuDefaultAppNameIOS) : name;
}

std::string FLTVivodivuPlugin::vivodivuAppNameFromIosName(const std::string& name) {
  return name == kFLTVivodivuDefaultAppNameIOS ? std::string(kFLTVivodivuDefaultAppNameDart) : name;
}

std::shared_ptr<RIRApp> FLTVivodivuPlugin::vivodivuAppNamed(const std::string& name) {
  const auto apps = RIRApp::allApps();
  if (!apps) return nullptr;
  // Apps are keyed by core's names, so "[DEFAULT]" is looked up as "__RIRAPP_DEFAULT"; core's own
  // name passes through unchanged and finds the same app.
  const auto it = apps->find(vivodivuAppNameFromDartName(name));
  return it == apps->end() ? nullptr : it->second;
}

std::map<std::string, std::string> FLTVivodivuPlugin::customAuthDomains() {
  dispatch::MutexLock lock(authDomains().mutex);
  // The copy is made before the lock is released, so the caller can walk it while others record
  // domains.
  return authDomains().byAppName;
}

void FLTVivodivuPlugin::setCustomAuthDomain(const std::string& domain, const std::string& appName) {
  dispatch::MutexLock lock(authDomains().mutex);
  authDomains().byAppName[appName] = domain;
}

std::optional<std::string> FLTVivodivuPlugin::getCustomDomain(const std::string& appName) {
  dispatch::MutexLock lock(authDomains().mutex);
  const auto it = authDomains().byAppName.find(appName);
  if (it == authDomains().byAppName.end()) return std::nullopt;
  return it->second;
}

void FLTVivodivuPlugin::restoreCustomAuthDomain(const std::string& appName, const std::optional<std::string>& previous) {
  dispatch::MutexLock lock(authDomains().mutex);
  // An empty string counts as a previous domain and is put back; only a missing value removes the
  // entry.
  if (previous) {
    authDomains().byAppName[appName] = *previous;
  } else {
    authDomains().byAppName.erase(appName);
  }
}

FlutterError FLTVivodivuPlugin::createFlutterErrorFromCode(const std::string& code,
                                                           const std::optional<std::string>& message,
                                                           const std::optional<ns::Dictionary>& optionalDetails,
                                                           const std::optional<ns::Error>& error) {
  ns::Dictionary details = optionalDetails.value_or(ns::Dictionary{});
  if (error) {
    // Written after the caller's details, so these two win over equal keys. The code travels as
    // text: 17 becomes "17".
    details["nativeErrorCode"] = std::to_string(error->code);
    details["nativeErrorMessage"] = error->localizedDescription();
  }
  return FlutterError(code, message, ns::Value(std::move(details)));
}
