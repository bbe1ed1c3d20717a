/*
 * Bridges a host lookup callback to programs. The module's constructor moves the callback into a
 * getter stored as a property, and each call of that getter turns the key into UTF-8, asks the
 * callback afresh and turns the answer back into a runtime string.
 */
#include "measurement/pixie/ANMPKeyValueStore.h"

#include <utility>

#include "measurement/pixie/ANMPArgumentUtilities.h"

ANMPKeyValueStore::ANMPKeyValueStore(std::u16string_view functionName, ANMPKeyValueStoreGetValueBlock getValueBlock)
    : ANMPFunctionValue(functionName) {
  ANMPContext cx;
  setValueForProperty(ANMPStringValue::create(u"getValue"),
                      ANMPMake<ANMPKeyValueStoreGetValue>(std::move(getValueBlock)), cx);
}

ANMPKeyValueStoreGetValue::ANMPKeyValueStoreGetValue(ANMPKeyValueStoreGetValueBlock block)
    : ANMPFunctionValue(u"getValue"), getValueBlock_(std::move(block)) {}

ANMPRuntimeValue ANMPKeyValueStoreGetValue::invokeWithArguments(std::span<const ANMPRuntimeValue> arguments,
                                                                ANMPScope& scope, ANMPContext& cx) {
  // Counted on the raw arguments, so a wrong count ends the call before either is evaluated.
  if (!ANMPHasExpectedArgumentLength(arguments, 2, cx)) return {};
  ANMPArgumentValues values = ANMPEvaluateArguments(arguments, scope, cx);
  if (cx.failed()) return {};
  ANMPRef<ANMPStringValue> key = values[0].stringValueOrError(cx);
  if (!key) return {};
  std::optional<std::string> keyText = key->utf8(cx);
  if (!keyText) return {};
  // An empty callback would throw if called, so it counts as finding nothing. A found empty text
  // is still found and does not give the fallback.
  std::optional<std::string> found = getValueBlock_ ? getValueBlock_(*keyText) : std::nullopt;
  if (!found) return values[1];
  ANMPRef<ANMPStringValue> text = ANMPStringValue::fromUTF8(*found, cx);
  if (!text) return {};
  return text;
}
