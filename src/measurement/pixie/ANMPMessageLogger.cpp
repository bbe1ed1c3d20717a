#include "measurement/pixie/ANMPMessageLogger.h"

#include <cmath>
#include <utility>
#include <vector>

#include "measurement/core/ANMPEvent.h"
#include "measurement/pixie/ANMPArgumentUtilities.h"

namespace {

const std::u16string kLog = u"log";

// Cut toward zero; beyond the 64-bit range the nearest end; NaN the level of
// a line written without one.
std::int64_t logLevelFromNumber(double number) {
  return std::isnan(number) ? ANMPDefaultLogLevel : ANMPSaturatedInt64(number);
}

// At most ANMPMaxLogTextBytes, never ending inside a character.
std::string cutLogText(std::string text) {
  if (text.size() <= ANMPMaxLogTextBytes) return text;
  std::size_t end = ANMPMaxLogTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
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
  if (!ANMPAssertArgumentsAtLeast(arguments, 1, cx)) return {};
  ANMPArgumentValues values = ANMPEvaluateArguments(arguments, scope, cx);
  if (cx.failed()) return {};

  std::int64_t level = ANMPDefaultLogLevel;
  std::size_t messageIndex = 0;
  if (values.size() >= 2) {
    const double number = values[0].doubleValueOrError(cx);
    if (cx.failed()) return {};
    level = logLevelFromNumber(number);
    messageIndex = 1;
  }
  ANMPRef<ANMPStringValue> message = values[messageIndex].stringValueOrError(cx);
  if (!message) return {};
  std::vector<std::string> context;
  constexpr std::size_t kMaxContext = 3;
  for (std::size_t i = messageIndex + 1; i < values.size() && context.size() < kMaxContext; ++i) {
    ANMPRef<ANMPStringValue> text = values[i].stringValueOrError(cx);
    if (!text) return {};
    context.push_back(cutLogText(text->utf8()));
  }

  std::uint32_t& written = cx.meters().logLines;
  if (written > ANMPMaxLogLinesPerRun || !logger_) return {};
  if (written++ == ANMPMaxLogLinesPerRun) {
    logger_->logWithLevel(ANMPDroppedLogLinesLevel, ANMPDroppedLogLinesMessage, {}, silent_, monitored_);
    return {};
  }
  logger_->logWithLevel(level, cutLogText(message->utf8()), context, silent_, monitored_);
  return {};
}
