#pragma once
// VUZValue: an analytics value of one of four kinds, immutable once made.
//   0 double, 1 signed 64-bit integer ("int64"), 2 string, 3 array (of
//   parameter dictionaries: name to VUZValue, or to plain strings and numbers
//   before normalisation; one level deep).
// There is no conversion between kinds: an int64 value's doubleValue() is 0.
// Values travel inside ns::Value (parameter dictionaries) as objects; equality
// is by exact class, kind and held value, so a double 1.0 and an int64 1 differ.
//
// Refusals are reported through the monitor at level 0: 35000 nil, 35001
// unsupported object (with the object as context), 35002/35003 string from nil
// or a non-string, 35004/35005 array from nil or a non-array.
//
// Thread-safety: immutable, so it may be shared between queues freely.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Value.h"

enum class VUZValueType : std::int64_t { Double = 0, Int64 = 1, String = 2, Array = 3 };

class VUZValue : public ns::Object {
 public:
  static std::shared_ptr<VUZValue> initWithDouble(double value);
  static std::shared_ptr<VUZValue> initWithInt64(std::int64_t value);
  // Null unless the object is a string.
  static std::shared_ptr<VUZValue> initWithString(const ns::Value& object);
  // Null unless the object is an array; the value holds a copy.
  static std::shared_ptr<VUZValue> initWithArray(const ns::Value& object);
  // A VUZValue is its own result; a string gives kind 2; a double number kind
  // 0; an integer or boolean number kind 1 (a boolean as 1 or 0); an array
  // kind 3 when arrays are allowed. Anything else is refused (null).
  static std::shared_ptr<VUZValue> valueFromObject(const ns::Value& object, bool allowArray);
  static std::shared_ptr<VUZValue> valueFromObject(const ns::Value& object) { return valueFromObject(object, false); }

  VUZValueType valueType() const { return type_; }
  // The held object: a double, an integer, a string or an array.
  const ns::Value& value() const { return value_; }

  bool isDouble() const { return type_ == VUZValueType::Double; }
  bool isInt64() const { return type_ == VUZValueType::Int64; }
  bool isString() const { return type_ == VUZValueType::String; }
  bool isArray() const { return type_ == VUZValueType::Array; }
  double doubleValue() const;
  std::int64_t int64Value() const;
  std::optional<std::string> stringValue() const;
  std::optional<ns::Array> arrayValue() const;

  // A new value of the same kind holding the same (immutable) object.
  std::shared_ptr<VUZValue> copy() const;

  std::string className() const override { return "VUZValue"; }
  // The held object's description.
  std::string description() const override;
  // Only a value of exactly this class (never a subclass), of the same kind,
  // holding an equal object.
  bool isEqual(const ns::Object& other) const override;
  // The held object's hash XOR (kind x 31).
  std::size_t hash() const override;

 protected:
  VUZValue(VUZValueType type, ns::Value value) : type_(type), value_(std::move(value)) {}

 private:
  const VUZValueType type_;
  const ns::Value value_;
};
