#include "measurement/storage/VUZEventEditing.h"

#include <mutex>
#include <utility>

#include "testsupport/SharedInstances.h"

namespace {

struct Installed {
  std::mutex mutex;
  VUZEventEditingMaker maker;
};

Installed& installed() {
  static Installed* made = [] {
    auto* state = new Installed();
    testsupport::registerSharedInstanceResetForTesting("VUZEventEditingMaker", [state] {
      std::lock_guard lock(state->mutex);
      state->maker = nullptr;
    });
    return state;
  }();
  return *made;
}

}  // namespace

VUZEventEditing::~VUZEventEditing() = default;

void VUZSetEventEditingMaker(VUZEventEditingMaker maker) {
  std::lock_guard lock(installed().mutex);
  installed().maker = std::move(maker);
}

std::shared_ptr<VUZEventEditing> VUZMakeEventEditing() {
  VUZEventEditingMaker maker;
  {
    std::lock_guard lock(installed().mutex);
    maker = installed().maker;
  }
  return maker ? maker() : nullptr;
}
