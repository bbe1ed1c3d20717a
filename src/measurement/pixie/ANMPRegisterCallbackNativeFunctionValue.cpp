/*
 * Checks and evaluates the arguments, reads the options map, and hands the callback to the
 * editor's handler as the very last step. Each check that fails puts an error in the context and
 * returns before that step, so a failed call registers nothing.
 */
#include "measurement/pixie/ANMPRegisterCallbackNativeFunctionValue.h"

#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPEditingErrors.h"
#include "measurement/pixie/ANMPMapValue.h"
#include "measurement/pixie/ANMPRuntime.h"

ANMPRegisterCallbackNativeFunctionValue::ANMPRegisterCallbackNativeFunctionValue(
    std::weak_ptr<ANMPEditingCallbackHandler> callbackHandler)
    : ANMPFunctionValue(ANMPEModuleRegisterCallback), callbackHandler_(std::move(callbackHandler)) {}

ANMPRuntimeValue ANMPRegisterCallbackNativeFunctionValue::invokeWithArguments(
    std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(arguments, 3, cx)) return {};
  ANMPArgumentValues values = ANMPEvaluateArguments(arguments, scope, cx);
  if (cx.failed()) return {};
  if (!values[1].isFunction() || !values[2].isMap()) {
    cx.fail(ANMPErrorCode::ArgumentType);
    return {};
  }
  const ANMPMapValue& options = *values[2].as<ANMPMapValue>();
  // Registrations are rare (mostly while loading): plain names will do.
  const ANMPRef<ANMPStringValue> typeName = ANMPStringValue::create(u"type");
  const ANMPRef<ANMPStringValue> priorityName = ANMPStringValue::create(u"priority");
  // Presence is tested apart from the value: a missing name is an error of the editing domain,
  // while a name that is there but does not convert to a string fails below with the conversion's
  // own error.
  if (!options.hasProperty(*typeName)) {
    cx.failOutside(ANMPEErrorDomain, static_cast<std::int32_t>(ANMPEditingErrorCode::CallbackWithoutType));
    return {};
  }
  ANMPRef<ANMPStringValue> type = options.valueForProperty(*typeName).stringValueOrError(cx);
  if (!type) return {};
  std::int32_t priority = ANMPEMaxRules;
  if (options.hasProperty(*priorityName)) {
    const double number = options.valueForProperty(*priorityName).doubleValueOrError(cx);
    // A double has no spare value to show a failure, so the context has to be asked; the string
    // above shows it by being null.
    if (cx.failed()) return {};
    priority = ANMPToInt32(number);
  }
  // The handler goes with its editor; a function kept past it registers nothing.
  if (auto handler = callbackHandler_.lock()) {
    // The type goes in as a view, which `type` keeps valid by staying alive until the call is
    // over.
    handler->registerWithPriority(priority, ANMPRef<ANMPFunctionValue>(values[1].as<ANMPFunctionValue>()),
                                  type->view(), cx);
  }
  return {};
}
