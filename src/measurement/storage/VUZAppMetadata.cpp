/*
 * Keeps the running numbers of an app's uploads: bundle and delivery indexes with their timestamps
 * in one class, and event counts for a single day in the other. Both are created through factories
 * that take previously known values, then changed in place. The increments of the daily counts
 * pass the day to startDay() before touching a counter, so the day is settled before anything is
 * added. Methods that check the sequence must run on the object's own sequence, as the state has
 * no lock. Arithmetic at the 32-bit limit is spelled out, since signed overflow is undefined in
 * C++.
 */
#include "measurement/storage/VUZAppMetadata.h"

#include <string>

#include "measurement/core/VUZMonitor.h"

namespace {

// The low 32 bits of a 64-bit number, as a signed 32-bit number.
std::int32_t low32(std::uint64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

// a + b as 32-bit integers wrap.
std::int32_t wrappingAdd(std::int32_t a, std::int32_t b) {
  // The sum is formed from unsigned values in 64 bits, where it cannot overflow, and then cut to
  // 32. So 2147483647 + 1 gives -2147483648, and -1 + 1 gives 0.
  return low32(static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) + static_cast<std::uint32_t>(b));
}

}  // namespace

// Returns null for a negative bundle index, so callers must check the result. Zero is accepted.
// The delivery index and the timestamps are taken as given.
std::shared_ptr<VUZAppMetadata> VUZAppMetadata::initWithLastBundleIndex(std::int32_t lastBundleIndex,
                                                                        std::int32_t lastDeliveryIndex,
                                                                        double lastBundleStartTimestamp,
                                                                        double lastBundleEndTimestamp,
                                                                        double lastDiagnosticsUploadTimestamp) {
  if (lastBundleIndex < 0) {
    VUZMeasurementMonitor().logWithLevel(
        2, 4000, "Failed to create app metadata object. Received negative last bundle index.");
    return nullptr;
  }
  return std::shared_ptr<VUZAppMetadata>(new VUZAppMetadata(lastBundleIndex, lastDeliveryIndex,
                                                            lastBundleStartTimestamp, lastBundleEndTimestamp,
                                                            lastDiagnosticsUploadTimestamp));
}

// For callers without a delivery index or diagnostics time: both start at zero. A negative bundle
// index gives null here as well.
std::shared_ptr<VUZAppMetadata> VUZAppMetadata::initWithLastBundleIndex(std::int32_t lastBundleIndex,
                                                                        double lastBundleStartTimestamp,
                                                                        double lastBundleEndTimestamp) {
  return initWithLastBundleIndex(lastBundleIndex, 0, lastBundleStartTimestamp, lastBundleEndTimestamp, 0.0);
}

void VUZAppMetadata::increaseLastBundleIndex(std::int64_t n) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  std::int64_t sum = 0;
  // The increment is 64-bit, so even the widened sum can overflow; the builtin reports that
  // without undefined behaviour.
  const bool overflowed = __builtin_add_overflow(static_cast<std::int64_t>(lastBundleIndex_), n, &sum);
  // The index is 32-bit: past its range it starts again from the increment.
  std::uint64_t next = static_cast<std::uint64_t>(sum);
  // After a 64-bit overflow the sum has wrapped and its size says nothing, so the sign of n tells
  // the direction. Otherwise the index wraps once the sum passes 2147483647.
  if (overflowed ? n > 0 : sum >= std::int64_t{2147483648}) {
    VUZMeasurementMonitor().logWithLevel(5, 4001, "Bundle index overflow. Bundle index wraparound.");
    // Counts the step past the maximum as landing on 0. From 2147483645 an increase by 5 makes
    // 2147483650, and the index becomes 4; from 2147483647 an increase by 1 gives 0. This branch
    // is reached only with n of at least 1, so the subtraction does not go below zero.
    next = static_cast<std::uint64_t>(n) - 1;
  }
  lastBundleIndex_ = low32(next);
}

void VUZAppMetadata::incrementLastDeliveryIndex() {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // The maximum is tested before adding, because adding 1 to INT32_MAX would be undefined.
  lastDeliveryIndex_ = lastDeliveryIndex_ == INT32_MAX ? 0 : lastDeliveryIndex_ + 1;
  if (lastDeliveryIndex_ == 0) {
    VUZMeasurementMonitor().logWithLevel(5, 4002, "Delivery index overflow. Delivery index reset to 0.");
  }
}

std::string VUZAppMetadata::description() const {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return "lastBundleIndex: " + std::to_string(lastBundleIndex_) +
         ", lastDeliveryIndex: " + std::to_string(lastDeliveryIndex_) +
         ", lastBundleStartTimestamp: " + ns::Value(lastBundleStartTimestamp_).description() +
         ", lastBundleEndTimestamp: " + ns::Value(lastBundleEndTimestamp_).description() +
         ", lastDiagnosticsUploadTimestamp: " + ns::Value(lastDiagnosticsUploadTimestamp_).description();
}

// Takes the counts unchecked. All seven arguments have the same type, so the compiler will not
// notice two of them swapped.
std::shared_ptr<VUZDailyCounts> VUZDailyCounts::initWithDay(std::int32_t day, std::int32_t conversionsCount,
                                                            std::int32_t allEventsCount,
                                                            std::int32_t publicEventsCount,
                                                            std::int32_t errorEventsCount, std::int32_t realtimeCount,
                                                            std::int32_t dcuRealtimeCount) {
  std::shared_ptr<VUZDailyCounts> counts(new VUZDailyCounts());
  counts->day_ = day;
  counts->conversionsCount_ = conversionsCount;
  counts->allEventsCount_ = allEventsCount;
  counts->publicEventsCount_ = publicEventsCount;
  counts->errorEventsCount_ = errorEventsCount;
  counts->realtimeCount_ = realtimeCount;
  counts->dcuRealtimeCount_ = dcuRealtimeCount;
  return counts;
}

// A conversion counts as one however many events it represents, while the total and public counts
// grow by effectiveEventCount. A public conversion with a count of 3 adds 1, 3 and 3.
void VUZDailyCounts::incrementCountsForCurrentDay(std::int32_t day, bool isPublicEvent, bool isConversion,
                                                  std::int32_t effectiveEventCount) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  startDay(day);
  if (isConversion) conversionsCount_ = wrappingAdd(conversionsCount_, 1);
  allEventsCount_ = wrappingAdd(allEventsCount_, effectiveEventCount);
  if (isPublicEvent) publicEventsCount_ = wrappingAdd(publicEventsCount_, effectiveEventCount);
}

// An error event also counts towards the day's total, but not as a public event.
void VUZDailyCounts::incrementErrorEventsCountForCurrentDay(std::int32_t day) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  startDay(day);
  allEventsCount_ = wrappingAdd(allEventsCount_, 1);
  errorEventsCount_ = wrappingAdd(errorEventsCount_, 1);
}

// Leaves the total alone, so an event that belongs there too has to be counted separately.
void VUZDailyCounts::incrementRealtimeCountsForCurrentDay(std::int32_t day) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  startDay(day);
  realtimeCount_ = wrappingAdd(realtimeCount_, 1);
}

void VUZDailyCounts::incrementDCURealtimeCountsForCurrentDay(std::int32_t day) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  startDay(day);
  dcuRealtimeCount_ = wrappingAdd(dcuRealtimeCount_, 1);
}

// Stops at zero, and a negative count also becomes 0. The day and the other counters are not
// touched.
void VUZDailyCounts::decrementAllEventsCount() { allEventsCount_ = allEventsCount_ <= 1 ? 0 : allEventsCount_ - 1; }

// Clears the counts unconditionally, even when the day passed is the one already held.
void VUZDailyCounts::resetWithNewDay(std::int32_t day) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  day_ = day;
  conversionsCount_ = 0;
  allEventsCount_ = 0;
  publicEventsCount_ = 0;
  errorEventsCount_ = 0;
  realtimeCount_ = 0;
  dcuRealtimeCount_ = 0;
}

std::string VUZDailyCounts::description() const {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return "day: " + std::to_string(day_) + ", conversions: " + std::to_string(conversionsCount_) +
         ", events: " + std::to_string(allEventsCount_) + ", public events: " + std::to_string(publicEventsCount_) +
         ", error events: " + std::to_string(errorEventsCount_) + ", realtime: " + std::to_string(realtimeCount_) +
         ", dcu realtime: " + std::to_string(dcuRealtimeCount_);
}
