#pragma once
// The handle every edit and create callback receives: a map whose six
// methods read and change the event being edited (always the context's
// current output event). Any other method name follows the ordinary map
// rule.
//
// What a method writes into the event (a name, a parameter's name and value)
// is converted with the run's meters: charged to the work meter by its length
// before it is converted, and held against the heap cap for the rest of the
// run (ANMPContext::holdConverted), so a program cannot make one event hold
// more than about the heap cap however often it writes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/pixie/ANMPEventContext.h"
#include "measurement/pixie/ANMPMapValue.h"

inline constexpr std::u16string_view ANMPEEventNativeCommandGetEventName = u"getEventName";
inline constexpr std::u16string_view ANMPEEventNativeCommandGetParameter = u"getParamValue";
inline constexpr std::u16string_view ANMPEEventNativeCommandGetParameters = u"getParams";
inline constexpr std::u16string_view ANMPEEventNativeCommandGetTimestamp = u"getTimestamp";
inline constexpr std::u16string_view ANMPEEventNativeCommandSetEventName = u"setEventName";
inline constexpr std::u16string_view ANMPEEventNativeCommandSetParameter = u"setParamValue";

// The name of an event a program renames or creates, as UTF-8. A name of
// more characters than an event name may have (VUZDataTypeEventMaxNameLength)
// could never be stored as an event: it is refused before it is converted,
// with error 10. The text is held as a converted value of the run
// (ANMPContext::holdConverted). Nothing, with the error, on failure.
std::optional<std::string> ANMPEventNameText(const ANMPStringValue& name, ANMPContext& cx);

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
