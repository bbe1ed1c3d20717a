/*
 * Stores an object's named properties, turns a full heap into an error and answers method calls on
 * the object. ANMPApplyPropertyMethod takes the receiver and its property map separately, so any
 * value that owns such a map can use the same call rule. For the garbage collector, the object
 * marks its property values and, when swept, hands its contents over.
 */
#include "measurement/pixie/ANMPMapValue.h"

#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPMethodTables.h"

bool ANMPMapValue::setValueForProperty(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value,
                                       ANMPContext& cx) {
  // Only OverHeap is a failure: a write refused for another reason also returns true, so true does
  // not prove that the value was stored.
  if (properties_.setValue(name, std::move(value)) != ANMPPropertyMap::SetResult::OverHeap) return true;
  cx.fail(ANMPErrorCode::InstructionLimit, "heap full");
  return false;
}

ANMPRuntimeValue ANMPMapValue::applyWithName(const ANMPStringValue& name,
                                             std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                             ANMPContext& cx) {
  return ANMPApplyPropertyMethod(ANMPRuntimeValue(ANMPRef<ANMPMapValue>(this)), properties_, name, arguments, scope,
                                 cx);
}

void ANMPMapValue::markChildren(ANMPMarker& marker) {
  properties_.forEachValue([&](const ANMPRuntimeValue& v) { marker.mark(v); });
}

void ANMPMapValue::sweepContents(ANMPGarbage& garbage) {
  properties_.sweepInto(garbage);
  // The base cost stays charged: of 250 charged bytes, 154 are credited. The test keeps the
  // unsigned subtraction from wrapping.
  if (charged() > kBaseBytes) credit(charged() - kBaseBytes);
}

ANMPRuntimeValue ANMPApplyPropertyMethod(const ANMPRuntimeValue& receiver, const ANMPPropertyMap& properties,
                                         const ANMPStringValue& name, std::span<const ANMPRuntimeValue> arguments,
                                         ANMPScope& scope, ANMPContext& cx) {
  // Stored properties come first, so a property named "hasOwnProperty" hides the built-in one,
  // even when it holds no function and the call fails.
  if (const ANMPRuntimeValue* stored = properties.find(name)) {
    if (!stored->isFunction()) {
      cx.fail(ANMPErrorCode::NoSuchMethod);
      return {};
    }
    ANMPRuntimeValue function = *stored;  // held for the call: the call may overwrite the property
    return function.as<ANMPFunctionValue>()->invokeWithArguments(arguments, scope, cx);
  }
  if (name.view() == u"hasOwnProperty") {
    ANMPArgumentValues values = ANMPEvaluateArguments(arguments, scope, cx);
    if (cx.failed()) return {};
    if (!ANMPHasExpectedArgumentLength(values.span(), 1, cx)) return {};
    ANMPRef<ANMPStringValue> key = values[0].stringValueOrError(cx);
    if (!key) return {};
    return ANMPRuntimeValue::boolean(properties.hasName(*key));
  }
  return ANMPApplyBaseMethod(receiver, name, cx);
}
