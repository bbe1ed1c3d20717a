/*
 * Runs closures and lets the collector take them apart. A call with raw arguments evaluates them
 * in the caller's scope, then passes the values on to be bound in a fresh scope under the defining
 * one, where the body runs. The context carries any pending error between these steps, and a
 * failed step answers undefined. Marking follows the properties and the defining scope; sweeping
 * hands both, with the body, to the garbage.
 */
#include "measurement/pixie/ANMPFunctionValue.h"

#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPEvaluator.h"
#include "measurement/pixie/ANMPMapValue.h"

// A null name becomes the empty string, since functionName() dereferences the field unchecked.
ANMPFunctionValue::ANMPFunctionValue(ANMPRef<ANMPStringValue> functionName,
                                     std::vector<ANMPRef<ANMPStringValue>> parameterNames,
                                     std::vector<ANMPRuntimeValue> statements, ANMPRef<ANMPScope> definingScope)
    : ANMPTrackedObject(Kind::Function),
      functionName_(functionName ? std::move(functionName) : ANMPStringValue::create(u"")),
      parameters_(std::move(parameterNames)),
      statements_(std::move(statements)),
      definingScope_(std::move(definingScope)) {}

ANMPFunctionValue::ANMPFunctionValue(std::u16string_view functionName)
    : ANMPFunctionValue(ANMPStringValue::create(functionName), {}, {}, ANMPScope::initWithParentScope(nullptr)) {}

bool ANMPFunctionValue::setValueForProperty(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value,
                                            ANMPContext& cx) {
  // OverHeap is the one result reported as a failure; any other counts as success.
  if (properties_.setValue(name, std::move(value)) != ANMPPropertyMap::SetResult::OverHeap) return true;
  cx.fail(ANMPErrorCode::InstructionLimit, "heap full");
  return false;
}

ANMPRuntimeValue ANMPFunctionValue::applyWithName(const ANMPStringValue& name,
                                                  std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                                  ANMPContext& cx) {
  return ANMPApplyPropertyMethod(ANMPRuntimeValue(ANMPRef<ANMPFunctionValue>(this)), properties_, name, arguments,
                                 scope, cx);
}

ANMPRuntimeValue ANMPFunctionValue::invokeWithArguments(std::span<const ANMPRuntimeValue> arguments,
                                                        ANMPScope& scope, ANMPContext& cx) {
  ANMPArgumentValues values = ANMPEvaluateArguments(arguments, scope, cx);
  // Stops before the body, so a function never runs on a partly evaluated argument list.
  if (cx.failed()) return {};
  return invokeWithEvaluatedArguments(values.span(), cx);
}

ANMPRuntimeValue ANMPFunctionValue::invokeWithEvaluatedArguments(std::span<const ANMPRuntimeValue> arguments,
                                                                 ANMPContext& cx) {
  if (cx.failed()) return {};
  // Held for the call: the body may drop the last other reference to this function.
  ANMPRef<ANMPFunctionValue> self(this);
  // A swept function has no defining scope left; its (empty) body runs in a
  // scope of its own.
  ANMPRef<ANMPScope> scope = ANMPScope::initWithParentScope(definingScope_.get());
  // With two parameters and one argument, i = 1 fails the size test and the second parameter is
  // bound to undefined. The loop runs over parameters, so a third argument would never be read.
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    ANMPRuntimeValue argument = i < arguments.size() ? arguments[i] : ANMPRuntimeValue();
    if (!scope->addValue(parameters_[i], std::move(argument), cx)) return {};
  }
  ANMPRuntimeValue result = ANMPEvaluator::executeStatements(statements_, *scope, cx);
  // Unwrapping the signal here makes a return end this call only; left wrapped, it would look like
  // a return to the caller's own statements.
  if (!cx.failed() && result.isReturn()) return result.controlData();
  return result;
}

void ANMPFunctionValue::markChildren(ANMPMarker& marker) {
  properties_.forEachValue([&](const ANMPRuntimeValue& v) { marker.mark(v); });
  // The body holds only statements and literals, which reach nothing a collection sweeps.
  marker.mark(definingScope_.get());
}

void ANMPFunctionValue::sweepContents(ANMPGarbage& garbage) {
  properties_.sweepInto(garbage);
  for (ANMPRuntimeValue& statement : statements_) garbage.values.push_back(std::move(statement));
  statements_.clear();
  statements_.shrink_to_fit();
  if (definingScope_) garbage.objects.emplace_back(std::move(definingScope_));
  definingScope_ = nullptr;
  // The object itself outlives its contents, so its base stays charged: at 400 bytes charged, 240
  // are credited. The test keeps the unsigned subtraction from wrapping.
  if (charged() > kBaseBytes) credit(charged() - kBaseBytes);
}
