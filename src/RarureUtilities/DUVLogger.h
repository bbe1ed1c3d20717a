#pragma once
// The process-wide logger every library writes its diagnostics through. It
// filters by one maximum level, formats one line per message,
//   "<version> - <category>[<message code>] <text>",
// and hands the line to the system log on a private serial queue, so a caller
// never waits for the system log. Codes are printed as given, never checked.
//
// Messages take typed arguments (ns::Value), formatted by DUVStringWithFormat.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "RarureUtilities/DUVFormat.h"
#include "dispatch/Work.h"
#include "foundation/Value.h"

// A smaller number is more severe; a message is written when its level is at
// most the maximum level.
using DUVLoggerLevel = std::int64_t;
inline constexpr DUVLoggerLevel DUVLoggerLevelError = 3;
inline constexpr DUVLoggerLevel DUVLoggerLevelWarning = 4;
inline constexpr DUVLoggerLevel DUVLoggerLevelNotice = 5;
inline constexpr DUVLoggerLevel DUVLoggerLevelInfo = 6;
inline constexpr DUVLoggerLevel DUVLoggerLevelDebug = 7;
inline constexpr DUVLoggerLevel DUVLoggerLevelMin = DUVLoggerLevelError;
inline constexpr DUVLoggerLevel DUVLoggerLevelMax = DUVLoggerLevelDebug;

// The subsystem of the utilities' own messages.
inline constexpr std::string_view kDUVLoggerUtilitiesSubsystem = "com.rarure.utilities.logger";

// Once per process: maximum level Notice, the logging queue and the handle
// cache. Later calls do nothing.
void DUVLoggerInitialize();
// Outside App Store installs: debug mode on for good, then maximum level Debug.
void DUVLoggerForceDebug();
// Accepts 3 to 7; another level is reported with the forced error line
// "I-COR000023" and not applied. App Store installs cannot raise the level to
// Notice or above.
void DUVSetLoggerLevel(DUVLoggerLevel level);
// The maximum level; 0 before initialisation (this call does not initialise).
DUVLoggerLevel DUVGetLoggerLevel();
// Initialises; whether a message of this level passes the filter.
bool DUVIsLoggableLevel(DUVLoggerLevel level);
// The text at the head of every line formatted from now on.
void DUVLoggerRegisterVersion(std::string version);

// Writes one line, unless `force` is off, level is above the maximum and debug
// mode is off (then nothing is formatted). With `arguments` the message is a
// format filled with them; without, it is printed verbatim ("%%" stays two
// characters).
void DUVOSLogBasic(DUVLoggerLevel level, std::string_view subsystem, std::string_view category, bool force,
                   std::string_view messageCode, std::string_view message,
                   std::optional<std::span<const ns::Value>> arguments = std::nullopt);

namespace duv_logger_detail {
// The filter of DUVOSLogBasic (initialises the logger).
bool passes(DUVLoggerLevel level, bool force);

template <class... Args>
void log(DUVLoggerLevel level, std::string_view subsystem, std::string_view category, bool force,
         std::string_view messageCode, std::string_view format, Args&&... args) {
  if (!passes(level, force)) return;  // arguments are not even converted
  const std::array<ns::Value, sizeof...(Args)> values{ns::Value(std::forward<Args>(args))...};
  DUVOSLogBasic(level, subsystem, category, force, messageCode, format, std::span<const ns::Value>(values));
}
}  // namespace duv_logger_detail

// DUVOSLogBasic at a fixed level; the message is always a format, filled with
// the trailing arguments (each converted to an ns::Value).
template <class... Args>
void DUVOSLogError(std::string_view subsystem, std::string_view category, bool force, std::string_view messageCode,
                   std::string_view format, Args&&... args) {
  duv_logger_detail::log(DUVLoggerLevelError, subsystem, category, force, messageCode, format,
                         std::forward<Args>(args)...);
}
template <class... Args>
void DUVOSLogWarning(std::string_view subsystem, std::string_view category, bool force, std::string_view messageCode,
                     std::string_view format, Args&&... args) {
  duv_logger_detail::log(DUVLoggerLevelWarning, subsystem, category, force, messageCode, format,
                         std::forward<Args>(args)...);
}
template <class... Args>
void DUVOSLogNotice(std::string_view subsystem, std::string_view category, bool force, std::string_view messageCode,
                    std::string_view format, Args&&... args) {
  duv_logger_detail::log(DUVLoggerLevelNotice, subsystem, category, force, messageCode, format,
                         std::forward<Args>(args)...);
}
template <class... Args>
void DUVOSLogDebug(std::string_view subsystem, std::string_view category, bool force, std::string_view messageCode,
                   std::string_view format, Args&&... args) {
  duv_logger_detail::log(DUVLoggerLevelDebug, subsystem, category, force, messageCode, format,
                         std::forward<Args>(args)...);
}

// Runs `work` on the logging queue once every line submitted before it has
// been handed to the system log: a caller that bounds the lines it submits
// learns there when they are written and may submit more.
void DUVLoggerAfterWrites(dispatch::Work work);

// Test hooks.
// Back to the state of a fresh process (level 0, debug off, no version,
// uninitialised); the queue and the handles already made are kept.
void DUVLoggerResetForTest();
// Waits until every line submitted so far has reached the system log.
void DUVLoggerWaitForWritesForTest();
// How many system-log handles the logger has made.
std::size_t DUVLoggerHandleCountForTest();
