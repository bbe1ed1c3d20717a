/*
 * Builds the logging functions that programs call and passes their lines to the logger delegate.
 * The constructors hang a "log" function on the module and on its "silent" and "unmonitored"
 * functions, each with its two flags fixed at that moment. A call to "log" evaluates its
 * arguments, sorts them into level, message and context, then consults the line counter held by
 * the context's meters, and only then converts the texts and writes.
 */
#include "measurement/pixie/ANMPMessageLogger.h"

#include <cmath>
#include <utility>
#include <vector>

#include "measurement/core/ANMPEvent.h"
#include "measurement/pixie/ANMPArgumentUtilities.h"

namespace {

constexpr std::u16string_view kLog = u"log";

// Cut toward zero; beyond the 64-bit range the nearest end; NaN the level of
// a line written without one.
std::int64_t logLevelFromNumber(double number) {
  return std::isnan(number) ? ANMPDefaultLogLevel : ANMPSaturatedInt64(number);
}

void setLogProperty(ANMPFunctionValue& module, std::shared_ptr<ANMPLoggerDelegate> logger, bool silent,
                    bool monitored) {
  ANMPContext cx;
  module.setValueForProperty(ANMPStringValue::create(kLog),
                             ANMPMake<ANMPFunctionLog>(std::move(logger), silent, monitored), cx);
}

}  // namespace

ANMPMessageLogger::ANMPMessageLogger(std::shared_ptr<ANMPLoggerDelegate> logger)
    : ANMPFunctionValue(u"internal.logger") {
  ANMPContext cx;
  // The logger is copied here because the two properties below need it as well; the constructors
  // that use it once move it on instead.
  setLogProperty(*this, logger, false, true);
  setValueForProperty(ANMPStringValue::create(u"silent"), ANMPMake<ANMPFunctionLogSilent>(logger), cx);
  setValueForProperty(ANMPStringValue::create(u"unmonitored"), ANMPMake<ANMPFunctionLogUnmonitored>(logger), cx);
}

ANMPRuntimeValue ANMPMessageLogger::invokeWithArguments(std::span<const ANMPRuntimeValue>, ANMPScope&,
                                                        ANMPContext&) {
  return {};
}

ANMPFunctionLogSilent::ANMPFunctionLogSilent(std::shared_ptr<ANMPLoggerDelegate> logger)
    : ANMPFunctionValue(u"silent") {
  setLogProperty(*this, std::move(logger), true, true);
}

ANMPRuntimeValue ANMPFunctionLogSilent::invokeWithArguments(std::span<const ANMPRuntimeValue>, ANMPScope&,
                                                            ANMPContext& cx) {
  // The arguments are ignored without being evaluated, so an expression passed to this call has no
  // effect.
  if (cx.failed()) return {};
  return ANMPRuntimeValue(ANMPRef<ANMPFunctionValue>(this));
}

ANMPFunctionLogUnmonitored::ANMPFunctionLogUnmonitored(std::shared_ptr<ANMPLoggerDelegate> logger)
    : ANMPFunctionValue(u"unmonitored") {
  setLogProperty(*this, std::move(logger), false, false);
}

ANMPRuntimeValue ANMPFunctionLogUnmonitored::invokeWithArguments(std::span<const ANMPRuntimeValue>, ANMPScope&,
                                                                 ANMPContext& cx) {
  if (cx.failed()) return {};
  return ANMPRuntimeValue(ANMPRef<ANMPFunctionValue>(this));
}

ANMPFunctionLog::ANMPFunctionLog(std::shared_ptr<ANMPLoggerDelegate> logger, bool silent, bool monitored)
    : ANMPFunctionValue(kLog), silent_(silent), monitored_(monitored), logger_(std::move(logger)) {}

ANMPRuntimeValue ANMPFunctionLog::invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                                      ANMPContext& cx) {
  // This counts the unevaluated arguments, so a call without any fails before anything is run.
  if (!ANMPAssertArgumentsAtLeast(arguments, 1, cx)) return {};
  ANMPArgumentValues values = ANMPEvaluateArguments(arguments, scope, cx);
  if (cx.failed()) return {};

  std::int64_t level = ANMPDefaultLogLevel;
  std::size_t messageIndex = 0;
  // A single value is the message itself; from two on, the first is the level and the message
  // moves to index 1.
  if (values.size() >= 2) {
    const double number = values[0].doubleValueOrError(cx);
    if (cx.failed()) return {};
    level = logLevelFromNumber(number);
    messageIndex = 1;
  }
  // The string forms are taken (and may fail) whether or not the line is
  // written; only a written line's texts are converted, each cut first.
  ANMPRef<ANMPStringValue> message = values[messageIndex].stringValueOrError(cx);
  if (!message) return {};
  constexpr std::size_t kMaxContext = 3;
  std::vector<ANMPRef<ANMPStringValue>> contextValues;
  // For log(5, "m", "a", 2, true, "x") this takes the indexes 2 to 4 and stops, so "x" is never
  // converted to a string and cannot fail here.
  for (std::size_t i = messageIndex + 1; i < values.size() && contextValues.size() < kMaxContext; ++i) {
    contextValues.push_back(values[i].stringValueOrError(cx));
    if (!contextValues.back()) return {};
  }

  // The counter belongs to the run, not to this function, so all "log" functions draw on one cap.
  // Without a logger nothing is counted.
  std::uint32_t& written = cx.meters().logLines;
  if (written > ANMPMaxLogLinesPerRun || !logger_) return {};
  // Counts 0 to 99 write a line of their own. At 100 the warning is written and the count goes to
  // 101, which the test above then turns away, so the warning appears once.
  if (written == ANMPMaxLogLinesPerRun) {
    ++written;
    logger_->logWithLevel(ANMPDroppedLogLinesLevel, std::string(ANMPDroppedLogLinesMessage), {}, silent_, monitored_);
    return {};
  }
  std::optional<std::string> text = message->utf8Prefix(ANMPMaxLogTextBytes, cx);
  // A text that fails to convert leaves before the count is raised, so it uses up none of the
  // run's lines.
  if (!text) return {};
  std::vector<std::string> context;
  for (const auto& value : contextValues) {
    std::optional<std::string> cut = value->utf8Prefix(ANMPMaxLogTextBytes, cx);
    if (!cut) return {};
    context.push_back(std::move(*cut));
  }
  // Counted only once the message and all context texts are ready, just before the line is handed
  // over.
  ++written;
  logger_->logWithLevel(level, *text, context, silent_, monitored_);
  return {};
}
