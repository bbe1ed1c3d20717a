/*
 * Lets a script read and change the output event of the shared event context through commands
 * looked up by name. applyWithName finds the handler in a constant table, evaluates the arguments
 * and passes it the values with the context; a name not in the table goes to the base map. Getters
 * turn native values into runtime values and setters do the reverse, changing the event only once
 * their conversions have succeeded, so a failed call leaves it as it was.
 */
#include "measurement/pixie/ANMPEventNativeFunctions.h"

#include <array>
#include <utility>

#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPRuntimeEntityConverter.h"

namespace {

using Arguments = std::span<const ANMPRuntimeValue>;

// The argument's string form as UTF-8 (the conversion metered); nothing
// (with the error) when it has none.
std::optional<std::string> textOf(const ANMPRuntimeValue& value, ANMPContext& cx) {
  ANMPRef<ANMPStringValue> text = value.stringValueOrError(cx);
  if (!text) return std::nullopt;
  return text->utf8(cx);
}

ANMPRuntimeValue getEventName(Arguments arguments, ANMPScope&, ANMPEventContext& context, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(arguments, 0, cx)) return {};
  ANMPRef<ANMPStringValue> name = ANMPStringValue::fromUTF8(context.outputEvent()->name(), cx);
  return name ? ANMPRuntimeValue(std::move(name)) : ANMPRuntimeValue();
}

ANMPRuntimeValue getParameter(Arguments arguments, ANMPScope& scope, ANMPEventContext& context, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(arguments, 1, cx)) return {};
  std::optional<std::string> name = textOf(arguments[0], cx);
  if (!name) return {};
  const ns::Value* value = context.outputEvent()->parameterForName(*name);
  // An absent parameter gives null, which a script can tell from the undefined returned by the
  // failing paths.
  if (value == nullptr) return ANMPRuntimeValue::null();
  return ANMPRuntimeEntityConverter::runtimeValueFromNSObject(*value, scope, cx);
}

ANMPRuntimeValue getParameters(Arguments arguments, ANMPScope& scope, ANMPEventContext& context, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(arguments, 0, cx)) return {};
  // The map is built anew on each call, so a property the script later sets on it does not reach
  // the event; setParameter is the way to do that.
  ANMPRef<ANMPMapValue> map = ANMPObjectManager::mapValueWithScope(scope, cx);
  if (!map) return {};
  for (const auto& [key, value] : context.outputEvent()->parameters()) {
    ANMPRuntimeValue converted = ANMPRuntimeEntityConverter::runtimeValueFromNSObject(value, scope, cx);
    if (cx.failed()) return {};
    ANMPRef<ANMPStringValue> name = ANMPStringValue::fromUTF8(key, cx);
    if (!name || !map->setValueForProperty(name, std::move(converted), cx)) return {};
  }
  return ANMPRuntimeValue(std::move(map));
}

ANMPRuntimeValue getTimestamp(Arguments arguments, ANMPScope&, ANMPEventContext& context, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(arguments, 0, cx)) return {};
  return ANMPRuntimeValue::number(context.outputEvent()->timestamp());
}

ANMPRuntimeValue setEventName(Arguments arguments, ANMPScope&, ANMPEventContext& context, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(arguments, 1, cx)) return {};
  // Refused before the string conversion, so neither value can become an event name through its
  // string form.
  if (arguments[0].isUndefined() || arguments[0].isNull()) {
    cx.fail(ANMPErrorCode::ArgumentType);
    return {};
  }
  ANMPRef<ANMPStringValue> name = arguments[0].stringValueOrError(cx);
  if (!name) return {};
  std::optional<std::string> text = ANMPEventNameText(*name, cx);
  if (!text) return {};
  context.outputEvent()->setName(std::move(*text));
  // Gives back the string form, not the argument as passed: a number comes back as a string.
  return ANMPRuntimeValue(std::move(name));
}

ANMPRuntimeValue setParameter(Arguments arguments, ANMPScope&, ANMPEventContext& context, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(arguments, 2, cx)) return {};
  std::optional<std::string> name = textOf(arguments[0], cx);
  // Charges the name's bytes plus a fixed cost for the entry, so a 12-byte name counts as 12 +
  // ANMPConvertedEntryBytes. Setting the same name again is charged again.
  if (!name || !cx.holdConverted(name->size() + ANMPConvertedEntryBytes)) return {};
  std::optional<ns::Value> object = ANMPRuntimeEntityConverter::objectFromRuntimeValue(arguments[1], cx);
  // An empty object alone is not an error, since a value may convert to nothing; it is then passed
  // on to the event as an empty optional. Only cx marks a real failure.
  if (cx.failed()) return {};
  context.outputEvent()->setParameter(object, *name);
  return arguments[1];
}

// A constant table: it is read from the first program on, in any order of static initialisation.
constexpr std::array<std::pair<std::u16string_view, ANMPEventNativeFunctions::Handler>, 6> kHandlers = {{
    {ANMPEEventNativeCommandGetEventName, getEventName},
    {ANMPEEventNativeCommandGetParameter, getParameter},
    {ANMPEEventNativeCommandGetParameters, getParameters},
    {ANMPEEventNativeCommandGetTimestamp, getTimestamp},
    {ANMPEEventNativeCommandSetEventName, setEventName},
    {ANMPEEventNativeCommandSetParameter, setParameter},
}};

}  // namespace

std::optional<std::string> ANMPEventNameText(const ANMPStringValue& name, ANMPContext& cx) {
  // The limit is inclusive: a name of exactly VUZDataTypeEventMaxNameLength characters passes and
  // one more fails.
  if (!name.hasAtMostCharacters(VUZDataTypeEventMaxNameLength)) {
    cx.fail(ANMPErrorCode::ArgumentType, "event name longer than the event name limit");
    return std::nullopt;
  }
  std::optional<std::string> text = name.utf8(cx);
  // The limit counts characters but the charge counts UTF-8 bytes, so ten characters of two bytes
  // each are charged as 20.
  if (!text || !cx.holdConverted(text->size())) return std::nullopt;
  return text;
}

ANMPEventNativeFunctions::ANMPEventNativeFunctions(std::shared_ptr<ANMPEventContext> eventContext)
    : eventContext_(std::move(eventContext)) {}

ANMPEventNativeFunctions::Handler ANMPEventNativeFunctions::handlerForName(std::u16string_view name) {
  for (const auto& [handlerName, handler] : kHandlers) {
    if (handlerName == name) return handler;
  }
  return nullptr;
}

ANMPRuntimeValue ANMPEventNativeFunctions::applyWithName(const ANMPStringValue& name,
                                                         std::span<const ANMPRuntimeValue> arguments,
                                                         ANMPScope& scope, ANMPContext& cx) {
  Handler handler = handlerForName(name.view());
  // The base receives the arguments as they came in, not yet evaluated.
  if (handler == nullptr) return ANMPMapValue::applyWithName(name, arguments, scope, cx);
  // Evaluated before the handler checks their number, so a call with a wrong count still runs its
  // arguments' side effects.
  ANMPArgumentValues values = ANMPEvaluateArguments(arguments, scope, cx);
  if (cx.failed()) return {};
  return handler(values.span(), scope, *eventContext_, cx);
}
