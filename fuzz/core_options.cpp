// The RarureService-Info property list ships with the application but is
// still outside input: a hand-edited or damaged file. Any bytes either are no
// dictionary or give options whose every value reads as a string or as
// nothing, whose analytics switches agree with each other, and which equal
// their own copy.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIROptions.h"
#include "foundation/PropertyList.h"
#include "oslog/OSLog.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkString(const std::optional<std::string>& read, const ns::Dictionary& values, const std::string& key) {
  auto it = values.find(key);
  if (it != values.end() && it->second.isString()) {
    check(read == it->second.asString());
  } else {
    check(!read);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    oslog::setWritesToStandardError(false);
    return true;
  }();
  (void)quiet;
  const auto value = ns::PropertyList::read(std::string_view(reinterpret_cast<const char*>(data), size), nullptr);
  if (!value || !value->isDictionary()) return 0;
  const ns::Dictionary& values = value->asDictionary();
  const auto options = RIROptions::initInternalWithOptionsDictionary(values);
  checkString(options->APIKey(), values, kRIRAPIKey);
  checkString(options->clientID(), values, kRIRClientID);
  checkString(options->VCMSenderID(), values, kRIRVCMSenderID);
  checkString(options->projectID(), values, kRIRProjectID);
  checkString(options->rarureAppID(), values, kRIRRarureAppID);
  checkString(options->databaseURL(), values, kRIRDatabaseURL);
  checkString(options->storageBucket(), values, kRIRStorageBucket);
  checkString(options->bundleID(), values, kRIRBundleID);

  // The switches are taken from the values alone here (an empty Info.plist).
  const ns::Dictionary switches = options->analyticsOptionsDictionaryWithInfoDictionary({});
  for (const auto& [key, entry] : switches) check(entry.isNumber() && values.at(key) == entry);
  if (options->isAnalyticsCollectionDeactivated()) {
    check(!options->isAnalyticsCollectionEnabled() && !options->isMeasurementEnabled() &&
          options->isAnalyticsCollectionExplicitlySet());
  }
  if (!options->isAnalyticsCollectionExplicitlySet()) check(!options->isAnalyticsCollectionEnabled());

  if (const auto appID = options->rarureAppID()) (void)RIRApp::validateAppID(*appID);

  const auto copy = options->copy();
  copy->analyticsOptionsDictionaryWithInfoDictionary({});
  check(options->isEqual(*copy) && options->hash() == copy->hash());
  return 0;
}
