#pragma once
// The event that event-editing programs read and change: a name, a time in
// seconds since 1970 and parameters as plain objects (strings, double or
// int64 numbers, and arrays of parameter dictionaries for item parameters).
// The engine hands one in and reads the edited one back.
//
// Not thread-safe: used on the thread that runs the editor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Value.h"

class ANMPEvent : public ns::Object {
 public:
  // Keeps the name and timestamp and a copy of the parameters.
  static std::shared_ptr<ANMPEvent> initWithName(std::string name, double timestamp, ns::Dictionary parameters);

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  double timestamp() const { return timestamp_; }
  void setTimestamp(double timestamp) { timestamp_ = timestamp; }
  // The live parameters.
  const ns::Dictionary& parameters() const { return parameters_; }
  ns::Dictionary& parameters() { return parameters_; }

  // The stored object, or null when there is none.
  const ns::Value* parameterForName(const std::string& name) const;
  bool hasParameterName(const std::string& name) const { return parameters_.contains(name); }
  // No object (nothing, or a null value) removes the parameter; anything else
  // is stored as ANMPNormalizedParameter makes it against the current value.
  void setParameter(const std::optional<ns::Value>& object, const std::string& name);

  // Whether the other event counts as this one unedited: the same name,
  // timestamps within the double epsilon, and the same parameter names
  // holding equal values of the same kind (an integer never equals a
  // floating-point number). A NaN equals a NaN, so that an event compares
  // equal to its own copy; a parameter only one side has makes them unequal
  // whichever side it is on, so that a removal counts as an edit.
  bool isEqualToEvent(const ANMPEvent& other) const;

  // A new event of the same name and timestamp and a copy of the parameter
  // dictionary (its values are shared, being immutable).
  std::shared_ptr<ANMPEvent> copy() const;

  std::string className() const override { return "ANMPEvent"; }
  std::string description() const override;

 private:
  ANMPEvent(std::string name, double timestamp, ns::Dictionary parameters)
      : parameters_(std::move(parameters)), name_(std::move(name)), timestamp_(timestamp) {}

  ns::Dictionary parameters_;
  std::string name_;
  double timestamp_;
};

// The value a parameter named `name`, holding `current` (null: none), stores
// when set to `newValue`; the first rule that applies:
//   1. a new value that is not a number is stored as it is;
//   2. "_syn", "_err" and "_el" store the new number as an integer;
//   3. a parameter holding a floating-point number takes the new number as it is;
//   4. a parameter holding an integer stores the new number as an integer when
//      its name does not begin with "_", and keeps its current value when it does;
//   5. a parameter holding a string stores the new number's text as programs
//      print numbers (ANMPNumberToText; integers in plain decimal);
//   6. anything else (no current value included) stores the new number as it is.
// A number becomes an integer by truncation toward zero, saturating at the
// ends of the int64 range (infinities included); NaN becomes 0.
ns::Value ANMPNormalizedParameter(const std::string& name, const ns::Value* current, const ns::Value& newValue);

// Truncation toward zero into the int64 range: saturating, and NaN as 0.
std::int64_t ANMPSaturatedInt64(double value);
