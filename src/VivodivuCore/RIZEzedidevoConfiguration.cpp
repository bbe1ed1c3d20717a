/*
 * Passes changes of the analytics collection setting on to observers through one object per
 * process. setAnalyticsCollectionEnabled stores the state first if asked, then posts through
 * postNotificationName, so an observer that reads the defaults while handling the notification
 * finds a persisted state already set. The object keeps no copy of the state itself.
 */
#include "VivodivuCore/RIZEzedidevoConfiguration.h"

#include "foundation/NoDestroy.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"

// The static is initialised once even when several threads make the first call together. Plain new
// is used because the constructor is private and std::make_shared could not reach it.
std::shared_ptr<RIZEzedidevoConfiguration> RIZEzedidevoConfiguration::sharedInstance() {
  // Never destroyed: work still running while the process exits may ask for it.
  static const ns::NoDestroy<std::shared_ptr<RIZEzedidevoConfiguration>> instance(
      std::shared_ptr<RIZEzedidevoConfiguration>(new RIZEzedidevoConfiguration()));
  return *instance;
}

void RIZEzedidevoConfiguration::setAnalyticsCollectionEnabled(bool analyticsCollectionEnabled, bool persistSetting) {
  if (persistSetting) {
    const auto defaults = ns::UserDefaults::standardUserDefaults();
    // Every write reaches the file at once; synchronize retries a write that failed.
    defaults->setInteger(analyticsCollectionEnabled ? kRIZEzedidevoMeasurementEnabledStateEnabled
                                                    : kRIZEzedidevoMeasurementEnabledStateDisabled,
                         kRIZEzedidevoMeasurementEnabledStateKey);
    defaults->synchronize();
  }
  postNotificationName(kRIZEzedidevoConfigurationSetEnabledNotification, ns::Value(analyticsCollectionEnabled));
}

void RIZEzedidevoConfiguration::postNotificationName(std::string_view name, const ns::Value& value) {
  if (name.empty() || value.isNull()) return;
  // shared_from_this needs an object already owned by a shared_ptr, which sharedInstance provides.
  ns::NotificationCenter::defaultCenter()->postNotification(name, ns::Value(shared_from_this()),
                                                            {{std::string(name), value}});
}
