/*
 * Builds the parameters that describe an error, "_err" for the code, "_ev" for the offending name
 * or value and "_el" for a length, and logs error events. The VUZAdd functions write into a
 * dictionary the caller owns and leave an error already recorded there in place. The VUZLog
 * functions build a dictionary of their own and pass it to the engine's sink, or drop it when
 * there is none.
 */
#include "measurement/core/VUZErrorEvents.h"

#include <utility>

#include "foundation/Unicode.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZStringUtilities.h"
#include "measurement/core/VUZValue.h"

namespace {

ns::Value int64Value(std::int64_t value) { return ns::Value(VUZValue::initWithInt64(value)); }

void logErrorEvent(const ns::Dictionary& parameters) {
  if (const auto& sink = VUZCurrentEngineAnswers().errorEventSink) sink("auto", "_err", parameters);
}

}  // namespace

void VUZAddErrorParameter(ns::Dictionary& parameters, std::int64_t code) {
  if (!parameters.contains("_err")) parameters["_err"] = int64Value(code);
}

void VUZAddErrorParameters(ns::Dictionary& parameters, std::int64_t code, const ns::Value& name,
                           std::int32_t maxLength, const ns::Value& value) {
  // One of the three keys is enough to stop, so the code, value and length of two different errors
  // are not mixed.
  if (parameters.contains("_ev") || parameters.contains("_el") || parameters.contains("_err")) return;
  parameters["_err"] = int64Value(code);
  VUZAddErrorValueAndLengthParameters(parameters, name, maxLength, value);
}

void VUZAddErrorValueAndLengthParameters(ns::Dictionary& parameters, const ns::Value& name, std::int32_t maxLength,
                                         const ns::Value& value) {
  // "_err" is not tested here, because callers such as VUZAddErrorParameters have just set it.
  if (parameters.contains("_ev") || parameters.contains("_el")) return;
  parameters["_ev"] = ns::Value(VUZValue::initWithString(VUZTrimmedErrorValue(name, maxLength)));
  if (value.isNull()) return;
  // Text counts its characters and an array its elements; a value of another type, such as a
  // number, is recorded with length 0.
  std::int64_t length = 0;
  if (const std::string* text = value.ifString()) {
    length = static_cast<std::int64_t>(vuz_UTF32Length(*text));
  } else if (value.isArray()) {
    length = static_cast<std::int64_t>(value.count());
  }
  parameters["_el"] = int64Value(length);
}

void VUZAddErrorParametersForEcommerceValidationFailureCode(ns::Dictionary& parameters, std::int64_t failureCode,
                                                            const std::string& parameterName,
                                                            const std::optional<std::string>& eventName) {
  constexpr std::int32_t kNameLimit = 40;
  switch (failureCode) {
    case 10:
      // Failure code 10 reports the event's name, the others the parameter's. Without an event
      // name the null value makes "_ev" read "(nil)".
      VUZAddErrorParameters(parameters, 21, eventName ? ns::Value(*eventName) : ns::Value(), kNameLimit, ns::Value());
      break;
    case 11: VUZAddErrorParameters(parameters, 20, parameterName, kNameLimit, ns::Value()); break;
    case 12: VUZAddErrorParameters(parameters, 17, parameterName, kNameLimit, ns::Value()); break;
    case 13: VUZAddErrorParameters(parameters, 22, parameterName, kNameLimit, ns::Value()); break;
    default: break;
  }
}

std::string VUZTrimmedErrorValue(const ns::Value& object, std::int32_t maxLength) {
  if (object.isNull()) return "(nil)";
  const std::string* text = object.ifString();
  if (text == nullptr) return ns::classNameOf(object);
  const std::size_t limit = maxLength < 0 ? 0 : static_cast<std::size_t>(maxLength);
  // Text exactly at the limit is kept whole; invalid UTF-8 is repaired first.
  if (vuz_UTF32Length(*text) <= limit) return ns::isValidUTF8(*text) ? *text : ns::sanitizeUTF8(*text);
  // Whole characters only, counted as the limits count them.
  std::string trimmed;
  std::size_t pos = 0;
  // decodeUTF8 moves pos past the character it reads. With a limit of 4, "abcdef" becomes
  // "abcd...", so the result may exceed the limit by the three dots.
  for (std::size_t n = 0; n < limit && pos < text->size(); ++n) ns::appendUTF8(trimmed, ns::decodeUTF8(*text, pos));
  return trimmed + "...";
}

void VUZLogErrorEventWithCode(std::int64_t code) {
  // Code 0 means there is no error to report.
  if (code == 0) return;
  logErrorEvent(ns::Dictionary{{"_err", ns::Value(code)}});
}

void VUZLogErrorEventWithParameters(std::int64_t code, const ns::Value& name, std::int32_t maxLength,
                                    const ns::Value& value) {
  if (code == 0) return;
  ns::Dictionary parameters{{"_err", int64Value(code)}};
  bool passValue = false;
  if (!value.isNull()) {
    const std::string* text = value.ifString();
    // Codes 4 and 7 pass on any value that is not null. Other codes do so only for text over the
    // limit: with maxLength 40, 41 characters give "_el" 41, while 40 characters or an array give
    // no "_el".
    passValue = code == 4 || code == 7 ||
                (text && vuz_UTF32Length(*text) > static_cast<std::size_t>(maxLength < 0 ? 0 : maxLength));
  }
  VUZAddErrorValueAndLengthParameters(parameters, name, maxLength, passValue ? value : ns::Value());
  logErrorEvent(parameters);
}
