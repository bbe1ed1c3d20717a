/*
 * Forwards each call to DUVOSLogBasic with force off, so the maximum level and debug mode decide
 * what is written.
 */
#include "RarureUtilities/DUVLoggerWrapper.h"

void DUVLoggerWrapper::logWithLevel(DUVLoggerLevel level, std::string_view subsystem, std::string_view category,
                                    std::string_view messageCode, std::string_view message,
                                    std::optional<std::span<const ns::Value>> arguments) {
  DUVOSLogBasic(level, subsystem, category, false, messageCode, message, arguments);
}

void DUVLoggerWrapper::logWithLevelWithService(DUVLoggerLevel level, std::string_view service, std::string_view code,
                                               std::string_view message,
                                               std::optional<std::span<const ns::Value>> arguments) {
  // The service fills the category's place in the line: "[Service]" with code "I-TST000011" gives
  // "[Service][I-TST000011]" after the version and separator.
  DUVOSLogBasic(level, kDUVLoggerUtilitiesSubsystem, service, false, code, message, arguments);
}
