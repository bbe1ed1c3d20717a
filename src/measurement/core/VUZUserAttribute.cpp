/*
 * Builds a user attribute only after its name and value pass the validator, then renders it as an
 * upload message or as log text. The fields are const, so both renderings read the state fixed at
 * creation and need no lock.
 */
#include "measurement/core/VUZUserAttribute.h"

#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZValue.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NANOAccessors.h"

std::shared_ptr<VUZUserAttribute> VUZUserAttribute::initWithOrigin(std::string origin, std::string name,
                                                                   std::shared_ptr<VUZValue> value,
                                                                   double lastSetTimestamp) {
  // Made from a copy of the name, which is moved away below; the value check needs it too, as it
  // depends on the name.
  const ns::Value nameObject(name);
  if (!VUZDataTypeValidator::isValidInternalUserAttributeName(nameObject)) return nullptr;
  if (!VUZDataTypeValidator::isValidInternalUserAttributeValue(ns::Value(value), nameObject)) return nullptr;
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<VUZUserAttribute>(
      new VUZUserAttribute(std::move(origin), std::move(name), std::move(value), lastSetTimestamp));
}

// The empty test must come first, as it guards the access to the first character.
bool VUZUserAttribute::isPublic() const { return !name_.empty() && name_[0] != '_'; }

std::shared_ptr<ANMPBUserAttribute> VUZUserAttribute::protoUserAttribute() const {
  auto attribute = ANMPBUserAttribute::initWithMessageInfo();
  // The origin is not put into the message; it appears only in description().
  NANOSetString(attribute, ANMPBUserAttributeField::name, VUZWireString(name_));
  VUZSetValueFields(attribute, *value_, ANMPBUserAttributeField::string_value, ANMPBUserAttributeField::int_value,
                    ANMPBUserAttributeField::double_value);
  NANOSetInt64(attribute, ANMPBUserAttributeField::set_timestamp_millis, VUZMillisecondsFromSeconds(lastSetTimestamp_));
  return attribute;
}

std::string VUZUserAttribute::description() const {
  return "origin: " + origin_ + ", name: " + name_ + ", value: " + value_->description() +
         ", lastSetTimestamp: " + ns::Value(lastSetTimestamp_).description();
}
