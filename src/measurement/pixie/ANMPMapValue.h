#pragma once
// A plain object: named properties and nothing else. Prints as
// "[object Object]", has the number form NaN and is always true.

#include <vector>

#include "measurement/pixie/ANMPObjectManager.h"
#include "measurement/pixie/ANMPPropertyMap.h"

class ANMPMapValue : public ANMPTrackedObject {
 public:
  static constexpr ANMPRuntimeValue::Type kValueType = ANMPRuntimeValue::Type::Map;
  // What a map costs on the heap before its properties.
  static constexpr std::uint64_t kBaseBytes = 96;

  ANMPMapValue() : ANMPTrackedObject(Kind::Map) {}

  bool hasProperty(const ANMPStringValue& name) const { return properties_.hasName(name); }
  // Stores under the name (writes the guards refuse are ignored); false with
  // error 18 when the heap is full.
  bool setValueForProperty(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value, ANMPContext& cx);
  ANMPRuntimeValue valueForProperty(const ANMPStringValue& name) const { return properties_.valueForName(name); }
  void removeValueForProperty(const ANMPStringValue& name) { properties_.removeValueForName(name); }
  std::vector<ANMPRef<ANMPStringValue>> allPropertyNames() const { return properties_.allNames(); }

  ANMPPropertyMap& propertyMap() { return properties_; }
  const ANMPPropertyMap& propertyMap() const { return properties_; }

  // Map method calls: a stored function property is invoked; "hasOwnProperty";
  // else "toString" or error 17.
  virtual ANMPRuntimeValue applyWithName(const ANMPStringValue& name, std::span<const ANMPRuntimeValue> arguments,
                                         ANMPScope& scope, ANMPContext& cx);

 protected:
  void markChildren(ANMPMarker& marker) override;
  void sweepContents(ANMPGarbage& garbage) override;

 private:
  ANMPPropertyMap properties_{this};
};

// The call rule that maps and functions share: (1) a property of that name
// must hold a function, which is invoked with the unevaluated arguments in
// the calling scope (error 17 when it holds anything else); (2)
// "hasOwnProperty" with exactly one argument (error 9) answers whether the
// property exists; (3) otherwise the base rule: "toString" gives the string
// form, any other name error 17.
ANMPRuntimeValue ANMPApplyPropertyMethod(const ANMPRuntimeValue& receiver, const ANMPPropertyMap& properties,
                                         const ANMPStringValue& name, std::span<const ANMPRuntimeValue> arguments,
                                         ANMPScope& scope, ANMPContext& cx);
