/*
 * Builds the counters kept for an event name from given numbers and moves them up by one. The
 * factory checks the name first and the counts second, and only then calls the constructor, so an
 * object starts with no negative count. The three increment methods each pass their own member,
 * code and text to one shared helper, which holds the wrap rule in a single place.
 */
#include "measurement/core/VUZEventAggregates.h"

#include <limits>

#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZMonitor.h"

namespace {

void increment(std::int32_t& count, std::int64_t code, const char* message) {
  // The limit is tested before the addition because signed overflow is undefined in C++. A count
  // of 2147483647 is reported and becomes 0, and the next call gives 1.
  if (count == std::numeric_limits<std::int32_t>::max()) {
    VUZMeasurementMonitor().logWithLevel(5, code, message);
    count = 0;
    return;
  }
  ++count;
}

}  // namespace

std::shared_ptr<VUZEventAggregates> VUZEventAggregates::initWithName(std::string name, std::int32_t lifetimeCount,
                                                                     std::int32_t currentBundleCount,
                                                                     std::int32_t currentSessionCount,
                                                                     double lastFireTimestamp) {
  if (!VUZDataTypeValidator::isValidInternalEventName(name)) return nullptr;
  if (lifetimeCount < 0 || currentBundleCount < 0 || currentSessionCount < 0) {
    VUZMeasurementMonitor().logWithLevel(5, 17000, "Failed to create event aggregates object. Received negative count.");
    return nullptr;
  }
  // The constructor is private, which std::make_shared could not call, hence the plain new.
  return std::shared_ptr<VUZEventAggregates>(new VUZEventAggregates(
      std::move(name), lifetimeCount, currentBundleCount, currentSessionCount, lastFireTimestamp));
}

void VUZEventAggregates::incrementLifetimeCount() {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  increment(lifetimeCount_, 17001, "Lifetime count overflow. Lifetime count reset to 0.");
}

void VUZEventAggregates::incrementCurrentBundleCount() {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  increment(currentBundleCount_, 17002, "Bundle count overflow. Bundle count reset to 0.");
}

void VUZEventAggregates::incrementCurrentSessionCount() {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  increment(currentSessionCount_, 17003, "Session count overflow. Session count reset to 0.");
}

std::string VUZEventAggregates::description() const {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return "name: " + name_ + ", lifetimeCount: " + std::to_string(lifetimeCount_) +
         ", currentBundleCount: " + std::to_string(currentBundleCount_) +
         ", currentSessionCount: " + std::to_string(currentSessionCount_) +
         ", lastFireTimestamp: " + ns::Value(lastFireTimestamp_).description();
}
