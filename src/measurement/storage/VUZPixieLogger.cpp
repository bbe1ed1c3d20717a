/*
 * Turns a program's log level and its two flags into one monitor level and hands the line on with
 * its contexts.
 */
#include "measurement/storage/VUZPixieLogger.h"

VUZLogLevel VUZPixieLogger::monitorLevel(std::int64_t level, bool silent, bool monitored) {
  switch (level) {
    case 2: return 8;
    case 3: return 7;
    case 5: return silent ? 5 : monitored ? 4 : 3;
    case 6: return silent ? 2 : monitored ? 1 : 0;
    default: return 6;
  }
}

void VUZPixieLogger::logWithLevel(std::int64_t level, const std::string& message,
                                  const std::vector<std::string>& context, bool silent, bool monitored) {
  // The contexts travel as a single array in the program's order; a line without contexts carries
  // an empty array, not null.
  ns::Array contexts;
  contexts.reserve(context.size());
  for (const auto& text : context) contexts.emplace_back(text);
  VUZMeasurementMonitor().logWithLevelContexts(monitorLevel(level, silent, monitored), VUZPixieLoggerMessageCode,
                                               message, contexts);
}
