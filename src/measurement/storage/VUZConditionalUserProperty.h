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
// Thread-safety: none; used on the measurement worker queue.

#include <memory>
#include <optional>
#include <string>

#include "foundation/Value.h"

class VUZEvent;
class VUZValue;

class VUZConditionalUserProperty : public ns::Object {
 public:
  VUZConditionalUserProperty() = default;

  std::shared_ptr<VUZConditionalUserProperty> copy() const;

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& origin() const { return origin_; }
  void setOrigin(std::string origin) { origin_ = std::move(origin); }
  // Null means removal.
  const std::shared_ptr<VUZValue>& value() const { return value_; }
  void setValue(std::shared_ptr<VUZValue> value) { value_ = std::move(value); }
  // None or empty: the property becomes active as soon as it is set.
  const std::optional<std::string>& triggerEventName() const { return triggerEventName_; }
  void setTriggerEventName(std::optional<std::string> name) { triggerEventName_ = std::move(name); }
  double triggerTimeout() const { return triggerTimeout_; }
  void setTriggerTimeout(double seconds) { triggerTimeout_ = seconds; }
  double timeToLive() const { return timeToLive_; }
  void setTimeToLive(double seconds) { timeToLive_ = seconds; }
  const std::shared_ptr<VUZEvent>& triggeredEvent() const { return triggeredEvent_; }
  void setTriggeredEvent(std::shared_ptr<VUZEvent> event) { triggeredEvent_ = std::move(event); }
  const std::shared_ptr<VUZEvent>& timedOutEvent() const { return timedOutEvent_; }
  void setTimedOutEvent(std::shared_ptr<VUZEvent> event) { timedOutEvent_ = std::move(event); }
  const std::shared_ptr<VUZEvent>& expiredEvent() const { return expiredEvent_; }
  void setExpiredEvent(std::shared_ptr<VUZEvent> event) { expiredEvent_ = std::move(event); }
  // Seconds since 1970.
  double creationTimestamp() const { return creationTimestamp_; }
  void setCreationTimestamp(double t) { creationTimestamp_ = t; }
  bool isActive() const { return active_; }
  void setActive(bool active) { active_ = active; }
  // Seconds since 1970; 0 while inactive.
  double triggeredTimestamp() const { return triggeredTimestamp_; }
  void setTriggeredTimestamp(double t) { triggeredTimestamp_ = t; }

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
};
