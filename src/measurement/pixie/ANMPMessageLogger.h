#pragma once
// The logging module: calling it gives undefined; its property "log" writes
// a line (not silent, monitored), and its properties "silent" and
// "unmonitored" are functions that answer themselves when called and carry a
// "log" of their own (silent; not silent and not monitored). So
// `logger.silent.log(...)` and `logger.silent().log(...)` reach the same
// function.
//
// log(message) writes at level 4 with no context. log(level, message, a, b,
// c, ...) writes at the number form of `level` cut toward zero to a 64-bit
// integer (beyond the range: the nearest end; NaN: 4, the level of a line
// without one), with the string forms of up to three further arguments as
// context; later arguments are evaluated and ignored. Every argument is
// evaluated in the calling scope first; no argument is error 9, and any
// evaluation or conversion error ends the call with nothing written. The
// result is undefined.
//
// A program comes from a server and runs once per event: one run (a load,
// or one handled event: whatever ANMPMeters::resetRun starts) writes at most
// ANMPMaxLogLinesPerRun lines. The first call beyond that writes one warning
// (level 5) saying that the rest are dropped, instead of its own line; later
// calls write nothing. Dropped calls still evaluate their arguments.
//
// The message and each context value are cut to ANMPMaxLogTextBytes of UTF-8
// (at a character boundary): a line goes to the system log, and a monitored
// one's message becomes the key of the monitor's sample, which is stored with
// the preferences and sent with uploads. They are cut before they are
// converted, and only for a line that is written, so a call costs at most a
// few kilobytes of conversion (charged to the work meter) however long the
// texts are.

#include <cstdint>
#include <memory>

#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPLoggerDelegate.h"

inline constexpr std::uint32_t ANMPMaxLogLinesPerRun = 100;
inline constexpr std::size_t ANMPMaxLogTextBytes = 1024;
inline constexpr std::int64_t ANMPDefaultLogLevel = 4;
inline constexpr std::int64_t ANMPDroppedLogLinesLevel = 5;
inline constexpr std::string_view ANMPDroppedLogLinesMessage = "Too many log lines in one run. Lines after this one are dropped";

class ANMPMessageLogger final : public ANMPFunctionValue {
 public:
  explicit ANMPMessageLogger(std::shared_ptr<ANMPLoggerDelegate> logger);
  ANMPRuntimeValue invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                       ANMPContext& cx) override;
};

class ANMPFunctionLog final : public ANMPFunctionValue {
 public:
  ANMPFunctionLog(std::shared_ptr<ANMPLoggerDelegate> logger, bool silent, bool monitored);
  ANMPRuntimeValue invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                       ANMPContext& cx) override;

 private:
  bool silent_;
  bool monitored_;
  std::shared_ptr<ANMPLoggerDelegate> logger_;
};

class ANMPFunctionLogSilent final : public ANMPFunctionValue {
 public:
  explicit ANMPFunctionLogSilent(std::shared_ptr<ANMPLoggerDelegate> logger);
  ANMPRuntimeValue invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                       ANMPContext& cx) override;
};

class ANMPFunctionLogUnmonitored final : public ANMPFunctionValue {
 public:
  explicit ANMPFunctionLogUnmonitored(std::shared_ptr<ANMPLoggerDelegate> logger);
  ANMPRuntimeValue invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                       ANMPContext& cx) override;
};
