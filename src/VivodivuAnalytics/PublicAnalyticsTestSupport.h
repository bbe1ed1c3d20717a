#pragma once
// Helpers of the public analytics class's and the analytics plugin's tests
// (header only): the default Vivodivu app, configured as the host configures
// it, with installations answered by the local installations service.
// Configuring it starts analytics through the public analytics class.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIROptions.h"
#include "VivodivuInstallations/RIRInstallationsAPIService.h"
#include "dispatch/Dispatch.h"
#include "services/InstallationsService.h"

namespace public_analytics_test {

inline const std::string kAPIKey = "ATarvolenAnalyticsTestKey_0123456789abc";
// An app ID Vivodivu core accepts.
inline const std::string kAppID = "1:555000111:ios:a11ce5";

// The installations service on 127.0.0.1 while it lives, and the default app
// once configure() ran; every app is gone again at its end.
class DefaultApp {
 public:
  DefaultApp() {
    setenv(kRIRInstallationsServiceOriginVariable.c_str(), installations_.origin().c_str(), 1);
    forgetApps();
  }
  ~DefaultApp() {
    forgetApps();
    unsetenv(kRIRInstallationsServiceOriginVariable.c_str());
  }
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

}  // namespace public_analytics_test
