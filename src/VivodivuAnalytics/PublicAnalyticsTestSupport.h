#pragma once
// Helpers of the public analytics class's and the analytics plugin's tests
// (header only): the default Vivodivu app, configured as the host configures
// it, with installations answered by the local installations service.
// Configuring it starts analytics through the public analytics class.
// Products of the scripted store and the purchase events reported for them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIROptions.h"
#include "VivodivuInstallations/RIRInstallationsAPIService.h"
#include "dispatch/Dispatch.h"
#include "measurement/engine/AnalyticsTestSupport.h"
#include "services/InstallationsService.h"
#include "storekit/SKScriptedStore.h"
#include "testsupport/Environment.h"

namespace public_analytics_test {

inline const std::string kAPIKey = "ATarvolenAnalyticsTestKey_0123456789abc";
// An app ID Vivodivu core accepts.
inline const std::string kAppID = "1:555000111:ios:a11ce5";

// The installations service on 127.0.0.1 while it lives, and the default app
// once configure() ran. It names itself in the environment: make it before
// anything of the process starts, forget its apps before the process ends
// and let it go after that.
class DefaultApp {
 public:
  DefaultApp() {
    setenv(kRIRInstallationsServiceOriginVariable, installations_.origin().c_str(), 1);
    forgetApps();
  }
  // The owner forgets the apps (forgetApps()) before its process ends:
  // forgetting them queues work that reads the home and the environment.
  ~DefaultApp() { testsupport::clearVariable(kRIRInstallationsServiceOriginVariable); }
  DefaultApp(const DefaultApp&) = delete;
  DefaultApp& operator=(const DefaultApp&) = delete;

  // Configures the default app with options installations accepts.
  void configure(const std::string& appID = kAppID) {
    RIRApp::configureWithOptions(RIROptions::initInternalWithOptionsDictionary(
        {{"API_KEY", kAPIKey}, {"RARURE_APP_ID", appID}, {"VCM_SENDER_ID", "555000111"},
         {"PROJECT_ID", "tarvolen-analytics-test"}, {"VIVODIVU_ANALYTICS_COLLECTION_ENABLED", true}}));
  }

  services::InstallationsService& installations() { return installations_; }

  static void forgetApps() {
    if (auto apps = RIRApp::allApps()) {
      for (const auto& [name, app] : *apps) app->deleteApp(nullptr);
    }
    RIRApp::resetApps();
    RIROptions::resetDefaultOptions();
    while (dispatch::runloop::drainMain() > 0) {
    }
  }

 private:
  services::InstallationsService installations_;
};

// A product the scripted store sells, with what the purchase reporter needs
// to report a purchase of it (a price and its currency).
inline void sellProduct(const std::string& identifier) {
  SKScriptedStore::shared().addProduct(SKProduct{.productIdentifier = identifier,
                                                 .price = ns::Decimal::decimalNumberWithString("0.99"),
                                                 .priceLocale = {.currencyCode = "EUR"},
                                                 .localizedTitle = identifier});
}

// The purchase events among `events` (automatic, with a product), by product.
inline std::map<std::string, analytics_test::LoggedEvent> purchasesByProduct(
    const std::vector<analytics_test::LoggedEvent>& events) {
  std::map<std::string, analytics_test::LoggedEvent> out;
  for (const auto& event : events) {
    const auto product = event.parameters.find("product_id");
    if (event.origin == "auto" && product != event.parameters.end() && product->second.isString()) {
      out.emplace(product->second.asString(), event);
    }
  }
  return out;
}

}  // namespace public_analytics_test
