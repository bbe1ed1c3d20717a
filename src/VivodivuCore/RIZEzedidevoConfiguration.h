#pragma once
// The shared switch object of analytics collection: it announces each change
// to the measurement engine with a notification and, when asked, persists it
// where the engine reads it at its next start.

#include <memory>
#include <string>
#include <string_view>

#include "foundation/Value.h"

// Posted with the configuration as object and the user info
// { kRIZEzedidevoConfigurationSetEnabledNotification: enabled (a boolean) }.
inline constexpr std::string_view kRIZEzedidevoConfigurationSetEnabledNotification = "RIZEzedidevoConfigurationSetEnabledNotification";
// In the standard user defaults: the number 1 (enabled) or 2 (disabled).
inline constexpr std::string_view kRIZEzedidevoMeasurementEnabledStateKey = "/rarure/measurement/measurement_enabled_state";
inline constexpr std::int64_t kRIZEzedidevoMeasurementEnabledStateEnabled = 1;
inline constexpr std::int64_t kRIZEzedidevoMeasurementEnabledStateDisabled = 2;

class RIZEzedidevoConfiguration : public ns::Object, public std::enable_shared_from_this<RIZEzedidevoConfiguration> {
 public:
  // Made once per process.
  static std::shared_ptr<RIZEzedidevoConfiguration> sharedInstance();

  std::string className() const override { return "RIZEzedidevoConfiguration"; }

  // With `persistSetting` the state is stored (1 or 2) and written to disk
  // before anything else; then the notification is posted, synchronously.
  void setAnalyticsCollectionEnabled(bool analyticsCollectionEnabled, bool persistSetting);
  // Posts `name` with this object and the user info { name: value }; nothing
  // for an empty name or a null value.
  void postNotificationName(std::string_view name, const ns::Value& value);

  RIZEzedidevoConfiguration(const RIZEzedidevoConfiguration&) = delete;
  RIZEzedidevoConfiguration& operator=(const RIZEzedidevoConfiguration&) = delete;

 private:
  RIZEzedidevoConfiguration() = default;
};
