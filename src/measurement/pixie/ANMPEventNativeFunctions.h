#pragma once
// The handle every edit and create callback receives: a map whose six
// methods read and change the event being edited (always the context's
// current output event). Any other method name follows the ordinary map
// rule.

#include <memory>
#include <string>

#include "measurement/pixie/ANMPEventContext.h"
#include "measurement/pixie/ANMPMapValue.h"

inline const std::u16string ANMPEEventNativeCommandGetEventName = u"getEventName";
inline const std::u16string ANMPEEventNativeCommandGetParameter = u"getParamValue";
inline const std::u16string ANMPEEventNativeCommandGetParameters = u"getParams";
inline const std::u16string ANMPEEventNativeCommandGetTimestamp = u"getTimestamp";
inline const std::u16string ANMPEEventNativeCommandSetEventName = u"setEventName";
inline const std::u16string ANMPEEventNativeCommandSetParameter = u"setParamValue";

class ANMPEventNativeFunctions final : public ANMPMapValue {
 public:
  // A handler of one method: the evaluated arguments, the calling scope, the
  // context and the pending error; a wrong argument count is error 9.
  using Handler = ANMPRuntimeValue (*)(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                       ANMPEventContext& context, ANMPContext& cx);

  explicit ANMPEventNativeFunctions(std::shared_ptr<ANMPEventContext> eventContext);

  // One of the six names: the arguments are evaluated in the calling scope
  // (an error ends the call with undefined) and handed to its handler.
  ANMPRuntimeValue applyWithName(const ANMPStringValue& name, std::span<const ANMPRuntimeValue> arguments,
                                 ANMPScope& scope, ANMPContext& cx) override;

  // The handler of a method name; null for any other name.
  static Handler handlerForName(std::u16string_view name);

 private:
  std::shared_ptr<ANMPEventContext> eventContext_;
};
