/*
 * Turns one script call into an appended event: the argument count and the event cap are checked
 * first, then the arguments are evaluated, converted and handed to the shared event context. The
 * append comes last, which is what lets each earlier step give up with a plain return.
 */
#include "measurement/pixie/ANMPEventLogger.h"

#include <cmath>

#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPEditingErrors.h"
#include "measurement/pixie/ANMPEventNativeFunctions.h"
#include "measurement/pixie/ANMPMapValue.h"
#include "measurement/pixie/ANMPRuntime.h"
#include "measurement/pixie/ANMPRuntimeEntityConverter.h"

ANMPEventLogger::ANMPEventLogger(std::shared_ptr<ANMPEventContext> eventContext)
    : ANMPFunctionValue(ANMPEModuleEventLogger), eventContext_(std::move(eventContext)) {}

ANMPRuntimeValue ANMPEventLogger::invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                                      ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(arguments, 3, cx)) return {};
  // Tested before the arguments are evaluated, so a call refused here runs none of their side
  // effects.
  if (eventContext_->eventsToLog().size() >= static_cast<std::size_t>(ANMPEMaxCreatedEvents)) {
    cx.failOutside(ANMPEErrorDomain, static_cast<std::int32_t>(ANMPEditingErrorCode::TooManyCreatedEvents));
    return {};
  }
  ANMPArgumentValues values = ANMPEvaluateArguments(arguments, scope, cx);
  if (cx.failed()) return {};
  ANMPRef<ANMPStringValue> name = values[0].stringValueOrError(cx);
  if (!name) return {};
  const double time = values[1].doubleValueOrError(cx);
  // The conversion returns a plain double, so only cx can tell a failure from a real number.
  if (cx.failed()) return {};
  const double timestamp = static_cast<double>(ANMPSaturatedInt64(time));
  if (!values[2].isMap()) {
    cx.fail(ANMPErrorCode::ArgumentType);
    return {};
  }
  // Converted after the map check, so a bad third argument charges nothing for the name.
  std::optional<std::string> text = ANMPEventNameText(*name, cx);
  if (!text || !cx.holdConverted(sizeof(ANMPEvent))) return {};
  std::optional<ns::Dictionary> parameters =
      ANMPRuntimeEntityConverter::dictionaryFromMapValue(*values[2].as<ANMPMapValue>(), cx);
  if (!parameters) return {};
  eventContext_->logEventWithName(std::move(*text), timestamp, *parameters);
  return {};
}
