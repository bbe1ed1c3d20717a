#include "measurement/storage/VUZMeasurementServices.h"

#include <mutex>
#include <utility>

#include "testsupport/SharedInstances.h"

namespace {

struct Installed {
  std::mutex mutex;
  VUZMeasurementServices services;
};

Installed& installed() {
  static Installed* made = [] {
    auto* state = new Installed();
    testsupport::registerSharedInstanceResetForTesting("VUZMeasurementServices", [state] {
      std::lock_guard lock(state->mutex);
      state->services = {};
    });
    return state;
  }();
  return *made;
}

VUZMeasurementServices current() {
  std::lock_guard lock(installed().mutex);
  return installed().services;
}

}  // namespace

void VUZSetMeasurementServices(VUZMeasurementServices services) {
  std::lock_guard lock(installed().mutex);
  installed().services = std::move(services);
}

std::int64_t VUZAppDataConsentStatus() {
  const auto services = current();
  return services.appDataConsentStatus ? services.appDataConsentStatus() : -1;
}

std::optional<ns::Dictionary> VUZSSTPreviewHeaders() {
  const auto services = current();
  return services.SSTPreviewHeaders ? services.SSTPreviewHeaders() : std::nullopt;
}

std::optional<std::string> VUZMeasurementAppVersion() {
  const auto services = current();
  return services.appVersion ? services.appVersion() : std::nullopt;
}
