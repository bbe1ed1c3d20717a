#pragma once
// A module whose call answers a platform value made afresh by the host on
// every call, converted to a runtime value in the calling scope: a dictionary
// becomes a new map, a string a string, a number a number (see
// ANMPRuntimeEntityConverter::runtimeValueFromNSObject for the rest and for
// the errors). The arguments of the call are ignored, not evaluated.

#include <functional>
#include <string_view>

#include "foundation/Value.h"
#include "measurement/pixie/ANMPFunctionValue.h"

// Runs on the thread that runs the program; an empty block answers null.
using ANMPObjectProviderBlock = std::function<ns::Value()>;

class ANMPObjectProvider final : public ANMPFunctionValue {
 public:
  ANMPObjectProvider(std::u16string_view name, ANMPObjectProviderBlock block);
  ANMPRuntimeValue invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                       ANMPContext& cx) override;

 private:
  ANMPObjectProviderBlock objectProviderBlock_;
};
