// The kept raw-event metadata template (VUZRawEventTemplate.h).

#include "measurement/engine/VUZRawEventTemplate.h"

#include <cstdio>
#include <cstdlib>

#include "measurement/proto/ANMPBFields.h"

const VUZKeptRawEventTemplate& VUZRawEventTemplateCache::templateFor(
    const VUZRawEventTemplateFacts& facts, const std::function<std::shared_ptr<ANMPBMeasurementBundle>()>& build) {
  if (kept_ && reuse_.load(std::memory_order_relaxed) && kept_->facts == facts) {
#ifndef NDEBUG
    // Debug and sanitizer builds prove every use again: the template built
    // now must be the kept one, byte for byte.
    const auto rebuilt = build()->protoBuffer();
    if (rebuilt.value_or(ns::Data{}) != kept_->encoding) {
      std::fprintf(stderr, "A kept raw-event template differs from the one its facts build\n");
      std::abort();
    }
#endif
    return *kept_;
  }
  const auto metadata = build();
  auto kept = std::make_shared<VUZKeptRawEventTemplate>();
  kept->facts = facts;
  kept->encoding = metadata->protoBuffer().value_or(ns::Data{});
  kept->hasResettableDeviceID = NANOHasField(metadata, ANMPBMeasurementBundleField::resettable_device_id);
  kept_ = std::move(kept);
  return *kept_;
}
