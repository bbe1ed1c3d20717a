#pragma once
// The event that event-editing programs read and change: a name, a time in
// seconds since 1970 and parameters as plain objects (strings, double or
// int64 numbers, and arrays of parameter dictionaries for item parameters).
// The engine hands one in and reads the edited one back.
//
// Not thread-safe: used on the thread that runs the editor.

#include <memory>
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
