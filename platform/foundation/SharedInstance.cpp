#include "foundation/SharedInstance.h"

#include <vector>

namespace ns {
namespace {

struct Registry {
  dispatch::Mutex mutex;
  // In order of registration.
  std::vector<std::pair<std::string, std::function<void()>>> resets TV_GUARDED_BY(mutex);
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: slots of other statics may register late
  return *r;
}

}  // namespace

void registerSharedInstanceReset(const std::string& name, std::function<void()> reset) {
  Registry& r = registry();
  dispatch::MutexLock lock(r.mutex);
  for (auto& [existing, fn] : r.resets) {
    if (existing == name) {
      fn = std::move(reset);
      return;
    }
  }
  r.resets.emplace_back(name, std::move(reset));
}

void resetSharedInstancesForTesting() {
  std::vector<std::function<void()>> resets;
  {
    Registry& r = registry();
    dispatch::MutexLock lock(r.mutex);
    for (auto it = r.resets.rbegin(); it != r.resets.rend(); ++it) resets.push_back(it->second);
  }
  // Outside the registry's lock: dropping an instance may make another register.
  for (auto& reset : resets) reset();
}

}  // namespace ns
