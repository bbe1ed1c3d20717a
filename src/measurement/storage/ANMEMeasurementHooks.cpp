#include "measurement/storage/ANMEMeasurementHooks.h"

#include <mutex>

#include "measurement/storage/VUZPersistedConfig.h"
#include "testsupport/SharedInstances.h"

namespace {

struct HookState {
  std::mutex mutex;
  ANMEMeasurementHooks hooks;
};

HookState& state() {
  static auto* shared = [] {
    auto* made = new HookState();
    testsupport::registerSharedInstanceResetForTesting("ANMEMeasurementHooks", [made] {
      std::lock_guard lock(made->mutex);
      made->hooks = {};
    });
    return made;
  }();
  return *shared;
}

ANMEMeasurementHooks current() {
  std::lock_guard lock(state().mutex);
  return state().hooks;
}

}  // namespace

void ANMESetMeasurementHooks(ANMEMeasurementHooks hooks) {
  std::lock_guard lock(state().mutex);
  state().hooks = std::move(hooks);
}

bool ANMEIsMeasurementRunning() {
  const auto hooks = current();
  return hooks.isMeasurementRunning ? hooks.isMeasurementRunning() : false;
}

std::optional<std::string> ANMEIdentityDiversionKey() {
  const auto hooks = current();
  if (hooks.diversionKey) return hooks.diversionKey();
  const auto persisted = VUZPersistedConfig::sharedInstance();
  return persisted ? persisted->diversionKey() : std::nullopt;
}
