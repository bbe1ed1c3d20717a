#pragma once
// The module "internal.registerCallback": a function of three arguments
// (unused, callback function, options map) that registers the callback with
// the editor's handler.
//
// Exactly three arguments (else error 9), all evaluated in the calling
// scope; the second must be a function and the third a map (else error 10);
// the map's "type" property (editing error 2 when it has none) names the
// table; its "priority" property, converted to a 32-bit integer, is the
// priority (ANMPEMaxRules without one). The result is undefined.

#include <memory>

#include "measurement/pixie/ANMPEditingCallbackHandler.h"
#include "measurement/pixie/ANMPFunctionValue.h"

class ANMPRegisterCallbackNativeFunctionValue final : public ANMPFunctionValue {
 public:
  // Holds the handler weakly: the handler holds the callbacks, which reach
  // this function through their scopes.
  explicit ANMPRegisterCallbackNativeFunctionValue(std::weak_ptr<ANMPEditingCallbackHandler> callbackHandler);
  ANMPRuntimeValue invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                       ANMPContext& cx) override;

 private:
  std::weak_ptr<ANMPEditingCallbackHandler> callbackHandler_;
};
