/*
 * Keeps the engine's three answers in process-wide slots. Setting the services moves each function
 * into its own slot; a getter fetches the current function and calls it, or gives a fixed value
 * when the slot is empty.
 */
#include "measurement/storage/VUZMeasurementServices.h"

#include <utility>

#include "measurement/core/VUZPlugPoint.h"

namespace {

// Never destroyed: settings may be read while the process exits.
template <class Signature>
VUZPlugPoint<Signature>& point(const char* name) {
  // One slot exists per Signature, not per name, and the name counts only on the first call. The
  // signatures used below must stay distinct, or two questions would share a slot.
  static auto* made = new VUZPlugPoint<Signature>(name);
  return *made;
}
VUZPlugPoint<std::int64_t()>& consentStatus() { return point<std::int64_t()>("VUZAppDataConsentStatus"); }
VUZPlugPoint<std::optional<ns::Dictionary>()>& previewHeaders() {
  return point<std::optional<ns::Dictionary>()>("VUZSSTPreviewHeaders");
}
VUZPlugPoint<std::optional<std::string>()>& appVersion() {
  return point<std::optional<std::string>()>("VUZMeasurementAppVersion");
}

}  // namespace

void VUZSetMeasurementServices(VUZMeasurementServices services) {
  consentStatus().set(std::move(services.appDataConsentStatus));
  previewHeaders().set(std::move(services.SSTPreviewHeaders));
  appVersion().set(std::move(services.appVersion));
}

std::int64_t VUZAppDataConsentStatus() {
  const auto answer = consentStatus().get();
  return answer ? answer() : -1;
}

std::optional<ns::Dictionary> VUZSSTPreviewHeaders() {
  const auto answer = previewHeaders().get();
  return answer ? answer() : std::nullopt;
}

std::optional<std::string> VUZMeasurementAppVersion() {
  const auto answer = appVersion().get();
  return answer ? answer() : std::nullopt;
}
