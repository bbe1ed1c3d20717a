#pragma once
// VUZUserAttribute: one user property as the engine stores and uploads it.
// Immutable; may be shared between queues.

#include <memory>
#include <string>

#include "measurement/proto/ANMPBMessages.h"

class VUZValue;

class VUZUserAttribute : public ns::Object {
 public:
  // Null unless the name is a valid internal user property name and the
  // value a valid internal value for it (each check reports its refusal).
  static std::shared_ptr<VUZUserAttribute> initWithOrigin(std::string origin, std::string name,
                                                          std::shared_ptr<VUZValue> value, double lastSetTimestamp);

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  const std::shared_ptr<VUZValue>& value() const { return value_; }
  double lastSetTimestamp() const { return lastSetTimestamp_; }
  // A non-empty name that does not start with "_".
  bool isPublic() const;

  // The wire form: name, the value by its kind (an array sets no value), the
  // time set in milliseconds (saturating, NaN as 0).
  std::shared_ptr<ANMPBUserAttribute> protoUserAttribute() const;

  std::string className() const override { return "VUZUserAttribute"; }
  std::string description() const override;

 private:
  VUZUserAttribute(std::string origin, std::string name, std::shared_ptr<VUZValue> value, double lastSetTimestamp)
      : origin_(std::move(origin)), name_(std::move(name)), value_(std::move(value)), lastSetTimestamp_(lastSetTimestamp) {}

  const std::string origin_;
  const std::string name_;
  const std::shared_ptr<VUZValue> value_;
  const double lastSetTimestamp_;
};
