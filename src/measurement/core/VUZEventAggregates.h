#pragma once
// VUZEventAggregates: the counters kept per event name (lifetime, current
// bundle, current session) and the sampling state of that name. Storage
// loads and writes them; each count wraps to 0 at INT32_MAX with a report
// instead of overflowing.
//
// Not thread-safe: used on the measurement worker queue. Every public
// operation checks that (dispatch::SequenceChecker: a record binds to the
// queue of its first use).

#include <cstdint>
#include <memory>
#include <string>

#include "dispatch/SequenceChecker.h"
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

  bool lastExemptFromSampling() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return lastExemptFromSampling_;
  }
  void setLastExemptFromSampling(bool exempt) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    lastExemptFromSampling_ = exempt;
  }
  std::int32_t lifetimeCount() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return lifetimeCount_;
  }
  std::int32_t currentBundleCount() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return currentBundleCount_;
  }
  std::int32_t currentSessionCount() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return currentSessionCount_;
  }
  std::int32_t lastSamplingRate() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return lastSamplingRate_;
  }
  void setLastSamplingRate(std::int32_t rate) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    lastSamplingRate_ = rate;
  }
  std::int32_t lastBundledDay() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return lastBundledDay_;
  }
  void setLastBundledDay(std::int32_t day) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    lastBundledDay_ = day;
  }
  const std::string& name() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return name_;
  }
  double lastFireTimestamp() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return lastFireTimestamp_;
  }
  void setLastFireTimestamp(double timestamp) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    lastFireTimestamp_ = timestamp;
  }
  double lastBundledTimestamp() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return lastBundledTimestamp_;
  }
  void setLastBundledTimestamp(double timestamp) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    lastBundledTimestamp_ = timestamp;
  }
  // A number or null.
  const ns::Value& lastSampledComplexEventID() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return lastSampledComplexEventID_;
  }
  void setLastSampledComplexEventID(ns::Value id) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    lastSampledComplexEventID_ = std::move(id);
  }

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
  dispatch::SequenceChecker sequenceChecker_;
};
