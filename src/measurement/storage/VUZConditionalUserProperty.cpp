/*
 * Copies, prints and validates conditional user property records. copy() and description() read
 * the fields directly after their own queue check, while the validity check is a free function
 * that reads through the public getters, so it too must run on the record's queue.
 */
#include "measurement/storage/VUZConditionalUserProperty.h"

#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZValue.h"

std::shared_ptr<VUZConditionalUserProperty> VUZConditionalUserProperty::copy() const {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // This copies only the pointers, so until the loop below has run both records hold the same
  // events.
  auto copied = std::make_shared<VUZConditionalUserProperty>(*this);
  // These are the addresses of the copy's own fields, so assigning through them leaves this record
  // alone; an unset event stays null.
  for (std::shared_ptr<VUZEvent>* event : {&copied->triggeredEvent_, &copied->timedOutEvent_, &copied->expiredEvent_}) {
    if (*event) *event = (*event)->copy();
  }
  return copied;
}

std::string VUZConditionalUserProperty::description() const {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  auto event = [](const std::shared_ptr<VUZEvent>& e) { return e ? e->description() : std::string("(null)"); };
  return "name: " + name_ + ", origin: " + origin_ + ", value: " + (value_ ? value_->description() : "(null)") +
         ", triggerEventName: " + triggerEventName_.value_or("(null)") +
         ", triggerTimeout: " + ns::Value(triggerTimeout_).description() +
         ", timeToLive: " + ns::Value(timeToLive_).description() + ", triggeredEvent: " + event(triggeredEvent_) +
         ", timedOutEvent: " + event(timedOutEvent_) + ", expiredEvent: " + event(expiredEvent_) +
         ", creationTimestamp: " + ns::Value(creationTimestamp_).description() +
         ", active: " + (active_ ? "YES" : "NO") +
         ", triggeredTimestamp: " + ns::Value(triggeredTimestamp_).description();
}

bool VUZIsValidConditionalUserProperty(const VUZConditionalUserProperty& property) {
  if (!VUZDataTypeValidator::isValidConditionalUserPropertyOrigin(ns::Value(property.origin()))) return false;
  if (!VUZDataTypeValidator::isValidConditionalUserPropertyName(ns::Value(property.name()))) return false;
  if (property.value() && !VUZDataTypeValidator::isValidConditionalUserPropertyValue(ns::Value(property.value()))) {
    return false;
  }
  // Written so that NaN fails.
  const double timeout = property.triggerTimeout();
  // Both bounds are inclusive: 0.001 and 15552000 pass, 15552000.5 does not. Every comparison with
  // NaN is false, so the negation refuses it, where "below minimum or above maximum" would let it
  // through.
  if (!(timeout >= VUZConditionalUserPropertyMinTriggerTimeout && timeout <= VUZConditionalUserPropertyMaxTriggerTimeout)) {
    VUZMeasurementMonitor().logWithLevel(2, 11000, "Invalid conditional user property trigger timeout", timeout);
    return false;
  }
  const double timeToLive = property.timeToLive();
  // Reached only with a valid timeout, so a record with both out of range reports 11000 alone.
  if (!(timeToLive >= VUZConditionalUserPropertyMinTimeToLive && timeToLive <= VUZConditionalUserPropertyMaxTimeToLive)) {
    VUZMeasurementMonitor().logWithLevel(2, 11001, "Invalid conditional user property time to live", timeToLive);
    return false;
  }
  return true;
}
