#pragma once
// Class-method entry to the logger for code that cannot call its functions
// directly; no instances, no state. The force flag is always off.

#include <optional>
#include <span>
#include <string_view>

#include "RarureUtilities/DUVLogger.h"

class DUVLoggerWrapper {
 public:
  DUVLoggerWrapper() = delete;

  static void logWithLevel(DUVLoggerLevel level, std::string_view subsystem, std::string_view category,
                           std::string_view messageCode, std::string_view message,
                           std::optional<std::span<const ns::Value>> arguments);
  // The utilities' subsystem, with the service as the category.
  static void logWithLevelWithService(DUVLoggerLevel level, std::string_view service, std::string_view code,
                                      std::string_view message, std::optional<std::span<const ns::Value>> arguments);
};
