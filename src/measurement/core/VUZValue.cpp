/*
 * Wraps loosely typed objects as analytics values and reads them back. The factories pair each
 * kind tag with a held object of that same kind, and the accessors rely on that pairing: they test
 * the tag alone before unwrapping. valueFromObject sorts an object by its runtime type and hands
 * it to the matching factory; a refusal is reported to the monitor and returned as a null pointer,
 * so callers check the result before using it.
 */
#include "measurement/core/VUZValue.h"

#include <typeinfo>

#include "measurement/core/VUZMonitor.h"

std::shared_ptr<VUZValue> VUZValue::initWithDouble(double value) {
  // Uses plain new because the constructor is protected, which std::make_shared could not reach.
  return std::shared_ptr<VUZValue>(new VUZValue(VUZValueType::Double, ns::Value(value)));
}

std::shared_ptr<VUZValue> VUZValue::initWithInt64(std::int64_t value) {
  return std::shared_ptr<VUZValue>(new VUZValue(VUZValueType::Int64, ns::Value(value)));
}

std::shared_ptr<VUZValue> VUZValue::initWithString(const ns::Value& object) {
  // Nil is tested ahead of the type so that it gets its own code, 35002, instead of falling into
  // 35003.
  if (object.isNull()) {
    VUZMeasurementMonitor().logWithLevel(0, 35002, "Cannot create String value with nil");
    return nullptr;
  }
  if (!object.isString()) {
    VUZMeasurementMonitor().logWithLevel(0, 35003, "Cannot create String value with non-string value. Value", object);
    return nullptr;
  }
  return std::shared_ptr<VUZValue>(new VUZValue(VUZValueType::String, object));
}

std::shared_ptr<VUZValue> VUZValue::initWithArray(const ns::Value& object) {
  if (object.isNull()) {
    VUZMeasurementMonitor().logWithLevel(0, 35004, "Cannot create Array value with nil");
    return nullptr;
  }
  if (!object.isArray()) {
    VUZMeasurementMonitor().logWithLevel(0, 35005, "Cannot create Array value with non-array value. Value", object);
    return nullptr;
  }
  return std::shared_ptr<VUZValue>(new VUZValue(VUZValueType::Array, ns::Value(object.asArray())));
}

std::shared_ptr<VUZValue> VUZValue::valueFromObject(const ns::Value& object, bool allowArray) {
  if (auto value = object.ifObject<VUZValue>()) return value;
  if (object.isString()) return initWithString(object);
  if (auto d = object.ifDouble()) return initWithDouble(*d);
  if (auto i = object.ifInteger()) return initWithInt64(*i);
  // A boolean is stored as an integer, so true ends up equal to initWithInt64(1) and its boolean
  // origin is lost.
  if (auto b = object.ifBool()) return initWithInt64(*b ? 1 : 0);
  // With allowArray false an array falls through to the 35001 report, not to the nil one.
  if (object.isArray() && allowArray) return initWithArray(object);
  if (object.isNull()) {
    VUZMeasurementMonitor().logWithLevel(0, 35000, "Cannot create Value type with nil value");
    return nullptr;
  }
  VUZMeasurementMonitor().logWithLevel(0, 35001,
                                        "Cannot create Value type with unsupported value. The Value has to be "
                                        "NSNumber, NSString or NSArray (if supported). Value",
                                        object);
  return nullptr;
}

// 0.0 is also a legitimate held value, so a caller that must tell the two apart checks isDouble()
// first.
double VUZValue::doubleValue() const { return isDouble() ? value_.asDouble() : 0.0; }
std::int64_t VUZValue::int64Value() const { return isInt64() ? value_.asInteger() : 0; }

std::optional<std::string> VUZValue::stringValue() const {
  if (!isString()) return std::nullopt;
  return value_.asString();
}

std::optional<ns::Array> VUZValue::arrayValue() const {
  if (!isArray()) return std::nullopt;
  return value_.asArray();
}

// Called on a subclass instance, this still makes a plain VUZValue, which isEqual then treats as
// different from its source.
std::shared_ptr<VUZValue> VUZValue::copy() const { return std::shared_ptr<VUZValue>(new VUZValue(type_, value_)); }

std::string VUZValue::description() const { return VUZObjectDescription(value_); }

bool VUZValue::isEqual(const ns::Object& other) const {
  if (this == &other) return true;
  // Checking both sides keeps the answer the same whichever operand is asked, and makes the cast
  // below valid.
  if (typeid(other) != typeid(VUZValue) || typeid(*this) != typeid(VUZValue)) return false;
  const auto& value = static_cast<const VUZValue&>(other);
  return type_ == value.type_ && value_ == value.value_;
}

std::size_t VUZValue::hash() const {
  // Mixes in the same two fields isEqual compares; a string, kind 2, XORs its held hash with 62.
  return value_.hash() ^ (static_cast<std::size_t>(type_) * 31);
}
