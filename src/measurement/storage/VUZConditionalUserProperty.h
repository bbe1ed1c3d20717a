#pragma once
// VUZConditionalUserProperty: a user property that is set only when its
// trigger event is logged within the trigger timeout after the property was
// registered, and removed once its time to live after triggering has run
// out; with up to three events to log when it triggers, times out or
// expires. A value record: made empty and filled through its setters; the
// measurement database keeps it as one row of "conditional_properties".
//
// copy() gives a record that no later change of this one reaches: the events
// are copied (their flags can change), values are immutable and shared.
//
// Thread-safety: none; used on the measurement worker queue. Every public
// operation checks that (dispatch::SequenceChecker: a record binds to the
// queue of its first use, a copy to that of its own).

#include <memory>
#include <optional>
#include <string>

#include "dispatch/SequenceChecker.h"
#include "foundation/Value.h"

class VUZEvent;
class VUZValue;

// The ranges of the trigger timeout and of the time to live, in seconds (180
// days at most); VUZIsValidConditionalUserProperty refuses anything outside.
inline constexpr double VUZConditionalUserPropertyMinTriggerTimeout = 0.001;
inline constexpr double VUZConditionalUserPropertyMaxTriggerTimeout = 15552000.0;
inline constexpr double VUZConditionalUserPropertyMinTimeToLive = 0.001;
inline constexpr double VUZConditionalUserPropertyMaxTimeToLive = 15552000.0;

class VUZConditionalUserProperty : public ns::Object {
 public:
  VUZConditionalUserProperty() = default;

  std::shared_ptr<VUZConditionalUserProperty> copy() const;

  const std::string& name() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return name_;
  }
  void setName(std::string name) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    name_ = std::move(name);
  }
  const std::string& origin() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return origin_;
  }
  void setOrigin(std::string origin) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    origin_ = std::move(origin);
  }
  // Null means removal.
  const std::shared_ptr<VUZValue>& value() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return value_;
  }
  void setValue(std::shared_ptr<VUZValue> value) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    value_ = std::move(value);
  }
  // None or empty: the property becomes active as soon as it is set.
  const std::optional<std::string>& triggerEventName() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return triggerEventName_;
  }
  void setTriggerEventName(std::optional<std::string> name) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    triggerEventName_ = std::move(name);
  }
  double triggerTimeout() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return triggerTimeout_;
  }
  void setTriggerTimeout(double seconds) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    triggerTimeout_ = seconds;
  }
  double timeToLive() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return timeToLive_;
  }
  void setTimeToLive(double seconds) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    timeToLive_ = seconds;
  }
  const std::shared_ptr<VUZEvent>& triggeredEvent() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return triggeredEvent_;
  }
  void setTriggeredEvent(std::shared_ptr<VUZEvent> event) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    triggeredEvent_ = std::move(event);
  }
  const std::shared_ptr<VUZEvent>& timedOutEvent() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return timedOutEvent_;
  }
  void setTimedOutEvent(std::shared_ptr<VUZEvent> event) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    timedOutEvent_ = std::move(event);
  }
  const std::shared_ptr<VUZEvent>& expiredEvent() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return expiredEvent_;
  }
  void setExpiredEvent(std::shared_ptr<VUZEvent> event) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    expiredEvent_ = std::move(event);
  }
  // Seconds since 1970.
  double creationTimestamp() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return creationTimestamp_;
  }
  void setCreationTimestamp(double t) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    creationTimestamp_ = t;
  }
  bool isActive() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return active_;
  }
  void setActive(bool active) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    active_ = active;
  }
  // Seconds since 1970; 0 while inactive.
  double triggeredTimestamp() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return triggeredTimestamp_;
  }
  void setTriggeredTimestamp(double t) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    triggeredTimestamp_ = t;
  }

  std::string className() const override { return "VUZConditionalUserProperty"; }
  std::string description() const override;

 private:
  bool active_ = false;
  std::string name_;
  std::string origin_;
  std::shared_ptr<VUZValue> value_;
  std::optional<std::string> triggerEventName_;
  double triggerTimeout_ = 0;
  double timeToLive_ = 0;
  std::shared_ptr<VUZEvent> triggeredEvent_;
  std::shared_ptr<VUZEvent> timedOutEvent_;
  std::shared_ptr<VUZEvent> expiredEvent_;
  double creationTimestamp_ = 0;
  double triggeredTimestamp_ = 0;
  dispatch::SequenceChecker sequenceChecker_;
};

// Whether the record may be registered, checked in this order up to the
// first failure: a valid origin (an internal name of at most 32 characters),
// a valid name (an internal name of at most 24), a valid value when it has
// one (a string of 1 to 36 characters; no value means removal), then the
// trigger timeout (level 2, 11000) and the time to live (level 2, 11001)
// inside their ranges, the timeout even when nothing triggers the property.
// A timeout or time to live that is not a number is out of range. The name
// and value checks report their own refusals.
bool VUZIsValidConditionalUserProperty(const VUZConditionalUserProperty& property);
