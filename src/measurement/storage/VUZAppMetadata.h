#pragma once
// The two records of the measurement database's single "app_metadata" row:
// VUZAppMetadata, the bundle bookkeeping (last bundle and delivery indices,
// the time span of the last bundle, the last diagnostics upload), and
// VUZDailyCounts, the per-day event counters the engine's daily limits read.
//
// Every counter is a signed 32-bit number that wraps as the rules below say;
// the arithmetic is done unsigned, so nothing overflows on the way.
//
// Thread-safety: none; records are made and changed on the measurement
// worker queue. Every public operation checks that (dispatch::SequenceChecker:
// a record binds to the queue of its first use).

#include <cstdint>
#include <memory>

#include "dispatch/SequenceChecker.h"
#include "foundation/Value.h"

class VUZAppMetadata : public ns::Object {
 public:
  // Null after a level 2 report (4000) for a negative bundle index.
  static std::shared_ptr<VUZAppMetadata> initWithLastBundleIndex(std::int32_t lastBundleIndex,
                                                                 std::int32_t lastDeliveryIndex,
                                                                 double lastBundleStartTimestamp,
                                                                 double lastBundleEndTimestamp,
                                                                 double lastDiagnosticsUploadTimestamp);
  // Delivery index 0, no diagnostics upload yet.
  static std::shared_ptr<VUZAppMetadata> initWithLastBundleIndex(std::int32_t lastBundleIndex,
                                                                 double lastBundleStartTimestamp,
                                                                 double lastBundleEndTimestamp);

  // last + n, worked out in 64 bits; a sum of 2^31 or more wraps to n - 1
  // (level 5, 4001). The index keeps the low 32 bits of the result.
  void increaseLastBundleIndex(std::int64_t n);
  // last + 1, or 0 after INT32_MAX; reaching 0 reports level 5, 4002.
  void incrementLastDeliveryIndex();

  std::int32_t lastBundleIndex() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return lastBundleIndex_;
  }
  std::int32_t lastDeliveryIndex() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return lastDeliveryIndex_;
  }
  double lastBundleStartTimestamp() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return lastBundleStartTimestamp_;
  }
  void setLastBundleStartTimestamp(double t) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    lastBundleStartTimestamp_ = t;
  }
  double lastBundleEndTimestamp() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return lastBundleEndTimestamp_;
  }
  void setLastBundleEndTimestamp(double t) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    lastBundleEndTimestamp_ = t;
  }
  double lastDiagnosticsUploadTimestamp() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return lastDiagnosticsUploadTimestamp_;
  }
  void setLastDiagnosticsUploadTimestamp(double t) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    lastDiagnosticsUploadTimestamp_ = t;
  }

  std::string className() const override { return "VUZAppMetadata"; }
  std::string description() const override;

 private:
  VUZAppMetadata(std::int32_t bundle, std::int32_t delivery, double start, double end, double diagnostics)
      : lastBundleIndex_(bundle),
        lastDeliveryIndex_(delivery),
        lastBundleStartTimestamp_(start),
        lastBundleEndTimestamp_(end),
        lastDiagnosticsUploadTimestamp_(diagnostics) {}

  std::int32_t lastBundleIndex_;
  std::int32_t lastDeliveryIndex_;
  double lastBundleStartTimestamp_;
  double lastBundleEndTimestamp_;
  double lastDiagnosticsUploadTimestamp_;
  dispatch::SequenceChecker sequenceChecker_;
};

// Every increment first starts the given day (resetWithNewDay) when it is not
// the record's day. Counters wrap like 32-bit integers.
class VUZDailyCounts : public ns::Object {
 public:
  static std::shared_ptr<VUZDailyCounts> initWithDay(std::int32_t day, std::int32_t conversionsCount,
                                                     std::int32_t allEventsCount, std::int32_t publicEventsCount,
                                                     std::int32_t errorEventsCount, std::int32_t realtimeCount,
                                                     std::int32_t dcuRealtimeCount);

  void incrementCountsForCurrentDay(std::int32_t day, bool isPublicEvent, bool isConversion) {
    incrementCountsForCurrentDay(day, isPublicEvent, isConversion, 1);
  }
  // Conversions by one (not by n); all events by n; public events by n when public.
  void incrementCountsForCurrentDay(std::int32_t day, bool isPublicEvent, bool isConversion,
                                    std::int32_t effectiveEventCount);
  // All events and error events by one.
  void incrementErrorEventsCountForCurrentDay(std::int32_t day);
  void incrementRealtimeCountsForCurrentDay(std::int32_t day);
  void incrementDCURealtimeCountsForCurrentDay(std::int32_t day);
  // All events less one, never below 0.
  void decrementAllEventsCount();
  // The day becomes `day` and the six counters 0.
  void resetWithNewDay(std::int32_t day);

  std::int32_t day() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return day_;
  }
  std::int32_t conversionsCount() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return conversionsCount_;
  }
  std::int32_t allEventsCount() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return allEventsCount_;
  }
  std::int32_t publicEventsCount() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return publicEventsCount_;
  }
  std::int32_t errorEventsCount() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return errorEventsCount_;
  }
  std::int32_t realtimeCount() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return realtimeCount_;
  }
  std::int32_t dcuRealtimeCount() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return dcuRealtimeCount_;
  }

  std::string className() const override { return "VUZDailyCounts"; }
  std::string description() const override;

 private:
  VUZDailyCounts() = default;
  void startDay(std::int32_t day) {
    if (day != day_) resetWithNewDay(day);
  }

  std::int32_t day_ = 0;
  std::int32_t conversionsCount_ = 0;
  std::int32_t allEventsCount_ = 0;
  std::int32_t publicEventsCount_ = 0;
  std::int32_t errorEventsCount_ = 0;
  std::int32_t realtimeCount_ = 0;
  std::int32_t dcuRealtimeCount_ = 0;
  dispatch::SequenceChecker sequenceChecker_;
};
