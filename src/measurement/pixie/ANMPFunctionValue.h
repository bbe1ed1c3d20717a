#pragma once
// A function: a closure over its defining scope (made by the function
// commands), or a native function (a subclass that overrides
// invokeWithArguments). Functions carry named properties like maps; native
// modules hang their sub-functions there.

#include <span>
#include <vector>

#include "measurement/pixie/ANMPObjectManager.h"
#include "measurement/pixie/ANMPPropertyMap.h"
#include "measurement/pixie/ANMPScope.h"

class ANMPFunctionValue : public ANMPTrackedObject {
 public:
  static constexpr ANMPRuntimeValue::Type kValueType = ANMPRuntimeValue::Type::Function;
  static constexpr std::uint64_t kBaseBytes = 160;

  ANMPFunctionValue(ANMPRef<ANMPStringValue> functionName, std::vector<ANMPRef<ANMPStringValue>> parameterNames,
                    std::vector<ANMPRuntimeValue> statements, ANMPRef<ANMPScope> definingScope);
  // A native function: no parameters, no body, a root scope of its own.
  explicit ANMPFunctionValue(std::u16string_view functionName);

  const ANMPStringValue& functionName() const { return *functionName_; }
  const ANMPRef<ANMPStringValue>& functionNameRef() const { return functionName_; }
  std::span<const ANMPRef<ANMPStringValue>> parameterNames() const { return parameters_; }
  std::span<const ANMPRuntimeValue> statements() const { return statements_; }
  ANMPScope* definingScope() const { return definingScope_.get(); }

  // The map-and-function call rule (ANMPApplyPropertyMethod).
  virtual ANMPRuntimeValue applyWithName(const ANMPStringValue& name, std::span<const ANMPRuntimeValue> arguments,
                                         ANMPScope& scope, ANMPContext& cx);
  // Evaluates the arguments in order in the calling scope (the first error
  // ends the call with undefined), then invokeWithEvaluatedArguments.
  virtual ANMPRuntimeValue invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                               ANMPContext& cx);
  // Runs the body in a new child of the defining scope with each parameter
  // bound to the argument at its position (undefined when missing, extras
  // dropped); a return signal gives its data, anything else (the last
  // statement's value, a break or continue that left the body, undefined
  // after an error) is the result as it is.
  virtual ANMPRuntimeValue invokeWithEvaluatedArguments(std::span<const ANMPRuntimeValue> arguments, ANMPContext& cx);

  bool hasProperty(const ANMPStringValue& name) const { return properties_.hasName(name); }
  bool setValueForProperty(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value, ANMPContext& cx);
  ANMPRuntimeValue valueForProperty(const ANMPStringValue& name) const { return properties_.valueForName(name); }
  void removeValueForProperty(const ANMPStringValue& name) { properties_.removeValueForName(name); }
  std::vector<ANMPRef<ANMPStringValue>> allPropertyNames() const { return properties_.allNames(); }
  ANMPPropertyMap& propertyMap() { return properties_; }
  const ANMPPropertyMap& propertyMap() const { return properties_; }

 protected:
  void markChildren(ANMPMarker& marker) override;
  void sweepContents(ANMPGarbage& garbage) override;

 private:
  ANMPRef<ANMPStringValue> functionName_;
  std::vector<ANMPRef<ANMPStringValue>> parameters_;
  std::vector<ANMPRuntimeValue> statements_;
  ANMPRef<ANMPScope> definingScope_;
  ANMPPropertyMap properties_{this};
};
