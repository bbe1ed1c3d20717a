/*
 * Holds the installed editor maker in one process-wide slot that is never destroyed; each request
 * for an editor reads the slot afresh and calls what it finds there.
 */
#include "measurement/storage/VUZEventEditing.h"

#include <utility>

#include "measurement/core/VUZPlugPoint.h"

namespace {

VUZPlugPoint<std::shared_ptr<VUZEventEditing>()>& maker() {
  static auto* point = new VUZPlugPoint<std::shared_ptr<VUZEventEditing>()>("VUZEventEditingMaker");
  return *point;
}

}  // namespace

VUZEventEditing::~VUZEventEditing() = default;

void VUZSetEventEditingMaker(VUZEventEditingMaker make) { maker().set(std::move(make)); }

std::shared_ptr<VUZEventEditing> VUZMakeEventEditing() {
  const auto make = maker().get();
  return make ? make() : nullptr;
}
