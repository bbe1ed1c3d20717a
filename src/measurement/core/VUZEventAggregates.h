#pragma once
// VUZEventAggregates: the counters kept per event name (lifetime, current
// bundle, current session) and the sampling state of that name. Storage
// loads and writes them; each count wraps to 0 at INT32_MAX with a report
// instead of overflowing.
//
// Not thread-safe: used on the measurement worker queue.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Value.h"

class VUZEventAggregates : public ns::Object {
 public:
  // Null for an invalid internal event name, or (level 5, 17000) a negative count.
  static std::shared_ptr<VUZEventAggregates> initWithName(std::string name, std::int32_t lifetimeCount,
                                                          std::int32_t currentBundleCount,
                                                          std::int32_t currentSessionCount, double lastFireTimestamp);

  // Each adds 1; at INT32_MAX the count becomes 0 after a level 5 report
  // (17001 lifetime, 17002 bundle, 17003 session).
  void incrementLifetimeCount();
  void incrementCurrentBundleCount();
  void incrementCurrentSessionCount();

  bool lastExemptFromSampling() const { return lastExemptFromSampling_; }
  void setLastExemptFromSampling(bool exempt) { lastExemptFromSampling_ = exempt; }
  std::int32_t lifetimeCount() const { return lifetimeCount_; }
  std::int32_t currentBundleCount() const { return currentBundleCount_; }
  std::int32_t currentSessionCount() const { return currentSessionCount_; }
  std::int32_t lastSamplingRate() const { return lastSamplingRate_; }
  void setLastSamplingRate(std::int32_t rate) { lastSamplingRate_ = rate; }
  std::int32_t lastBundledDay() const { return lastBundledDay_; }
  void setLastBundledDay(std::int32_t day) { lastBundledDay_ = day; }
  const std::string& name() const { return name_; }
  double lastFireTimestamp() const { return lastFireTimestamp_; }
  void setLastFireTimestamp(double timestamp) { lastFireTimestamp_ = timestamp; }
  double lastBundledTimestamp() const { return lastBundledTimestamp_; }
  void setLastBundledTimestamp(double timestamp) { lastBundledTimestamp_ = timestamp; }
  // A number or null.
  const ns::Value& lastSampledComplexEventID() const { return lastSampledComplexEventID_; }
  void setLastSampledComplexEventID(ns::Value id) { lastSampledComplexEventID_ = std::move(id); }

  std::string className() const override { return "VUZEventAggregates"; }
  std::string description() const override;

 private:
  VUZEventAggregates(std::string name, std::int32_t lifetime, std::int32_t bundle, std::int32_t session,
                     double lastFire)
      : lifetimeCount_(lifetime),
        currentBundleCount_(bundle),
        currentSessionCount_(session),
        name_(std::move(name)),
        lastFireTimestamp_(lastFire) {}

  bool lastExemptFromSampling_ = false;
  std::int32_t lifetimeCount_;
  std::int32_t currentBundleCount_;
  std::int32_t currentSessionCount_;
  std::int32_t lastSamplingRate_ = 1;
  std::int32_t lastBundledDay_ = 0;
  std::string name_;
  double lastFireTimestamp_;
  double lastBundledTimestamp_ = 0;
  ns::Value lastSampledComplexEventID_;
};
