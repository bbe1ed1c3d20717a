#pragma once
// The Vivodivu logger: every line of the core and of installations goes
// through the shared utilities logger under the subsystem
// "com.rarure.vivodivu", with a service tag as its category and a message
// code "I-COR" or "I-VIS" and six digits.
//
// Once per process, before the first line, level change or level read, the
// logger decides whether debug logging is forced: the launch argument
// "-RIRDebugEnabled" stores true under "/rarure/vivodivu/debug_mode" in the
// standard user defaults and forces it, for this launch and every later one;
// "-RIRDebugDisabled" removes the stored switch (and wins when both are given).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "RarureUtilities/DUVLogger.h"
#include "foundation/Value.h"

using RIRLoggerLevel = std::int64_t;
inline constexpr RIRLoggerLevel RIRLoggerLevelError = 3;
inline constexpr RIRLoggerLevel RIRLoggerLevelWarning = 4;
inline constexpr RIRLoggerLevel RIRLoggerLevelNotice = 5;
inline constexpr RIRLoggerLevel RIRLoggerLevelInfo = 6;
inline constexpr RIRLoggerLevel RIRLoggerLevelDebug = 7;
inline constexpr RIRLoggerLevel RIRLoggerLevelMin = RIRLoggerLevelError;
inline constexpr RIRLoggerLevel RIRLoggerLevelMax = RIRLoggerLevelDebug;

inline constexpr std::string_view kRIRLoggerSubsystem = "com.rarure.vivodivu";
inline constexpr std::string_view kRIRLoggerCore = "[VivodivuCore]";
inline constexpr std::string_view kRIRLoggerAnalytics = "[VivodivuAnalytics]";
inline constexpr std::string_view kRIRDebugEnabledArgument = "-RIRDebugEnabled";
inline constexpr std::string_view kRIRDebugDisabledArgument = "-RIRDebugDisabled";
inline constexpr std::string_view kRIRPersistedDebugModeKey = "/rarure/vivodivu/debug_mode";

// The once-per-process set-up described above; later calls do nothing.
void RIRLoggerInitialize();

// Writes one line through the shared logger (never forced). With `arguments`
// the message is a format filled with them; without, it is printed as it is.
void RIRLogBasic(RIRLoggerLevel level, std::string_view service, std::string_view messageCode,
                 std::string_view message, std::optional<std::span<const ns::Value>> arguments = std::nullopt);

namespace rir_logger_detail {
// Initialises; whether a line of this level would be written.
bool passes(RIRLoggerLevel level);

template <class... Args>
void log(RIRLoggerLevel level, std::string_view service, std::string_view messageCode, std::string_view format,
         Args&&... args) {
  if (!passes(level)) return;  // the arguments are not even converted
  const ns::Value values[sizeof...(Args) + 1] = {ns::Value(std::forward<Args>(args))...};
  RIRLogBasic(level, service, messageCode, format, std::span<const ns::Value>(values, sizeof...(Args)));
}
}  // namespace rir_logger_detail

// RIRLogBasic at levels 3, 4, 6 and 7; the message is always a format.
template <class... Args>
void RIRLogError(std::string_view service, std::string_view messageCode, std::string_view format, Args&&... args) {
  rir_logger_detail::log(RIRLoggerLevelError, service, messageCode, format, std::forward<Args>(args)...);
}
template <class... Args>
void RIRLogWarning(std::string_view service, std::string_view messageCode, std::string_view format, Args&&... args) {
  rir_logger_detail::log(RIRLoggerLevelWarning, service, messageCode, format, std::forward<Args>(args)...);
}
template <class... Args>
void RIRLogInfo(std::string_view service, std::string_view messageCode, std::string_view format, Args&&... args) {
  rir_logger_detail::log(RIRLoggerLevelInfo, service, messageCode, format, std::forward<Args>(args)...);
}
template <class... Args>
void RIRLogDebug(std::string_view service, std::string_view messageCode, std::string_view format, Args&&... args) {
  rir_logger_detail::log(RIRLoggerLevelDebug, service, messageCode, format, std::forward<Args>(args)...);
}

// The shared logger's maximum level (3 to 7; another level is refused by the
// shared logger with its own error line).
void RIRSetLoggerLevel(RIRLoggerLevel level);
RIRLoggerLevel RIRGetLoggerLevel();

// Entry for callers that hold a ready message: no format arguments.
class RIRLoggerWrapper {
 public:
  RIRLoggerWrapper() = delete;
  static void logWithLevel(RIRLoggerLevel level, std::string_view service, std::string_view code,
                           std::string_view message);
};

// Test hook: forget the set-up (and the shared logger's state), as a new
// process would start.
void RIRLoggerResetForTest();
