/*
 * Runs the host's block on each call and converts the platform value it returns into a runtime
 * value in the calling scope.
 */
#include "measurement/pixie/ANMPObjectProvider.h"

#include <utility>

#include "measurement/pixie/ANMPRuntimeEntityConverter.h"

ANMPObjectProvider::ANMPObjectProvider(std::u16string_view name, ANMPObjectProviderBlock block)
    : ANMPFunctionValue(name), objectProviderBlock_(std::move(block)) {}

ANMPRuntimeValue ANMPObjectProvider::invokeWithArguments(std::span<const ANMPRuntimeValue>, ANMPScope& scope,
                                                         ANMPContext& cx) {
  // After an earlier failure the host's block is not run at all.
  if (cx.failed()) return {};
  const ns::Value object = objectProviderBlock_ ? objectProviderBlock_() : ns::Value();
  return ANMPRuntimeEntityConverter::runtimeValueFromNSObject(object, scope, cx);
}
