#include "measurement/storage/VUZConditionalUserProperty.h"

#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZValue.h"

std::shared_ptr<VUZConditionalUserProperty> VUZConditionalUserProperty::copy() const {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  auto copied = std::make_shared<VUZConditionalUserProperty>(*this);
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
