#pragma once
// Hands the log lines of event-editing programs to the measurement monitor,
// under message code 24005, with the program's context values.
//
// Program level -> monitor level:
//   2 -> 8 (verbose), 3 -> 7 (debug), 4 -> 6 (notice);
//   5 -> 5 when silent, else 4 when monitored, 3 when not (warnings);
//   6 -> 2 when silent, else 1 when monitored, 0 when not (errors);
//   any other -> 6 (notice).
//
// Texts go to the monitor as the program wrote them; the system log escapes
// control characters when it prints the line, so they are not escaped here
// (escaping twice would print "\\n" for a line break). Safe from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "measurement/core/VUZMonitor.h"
#include "measurement/pixie/ANMPLoggerDelegate.h"

inline constexpr std::int64_t VUZPixieLoggerMessageCode = 24005;

class VUZPixieLogger final : public ANMPLoggerDelegate {
 public:
  void logWithLevel(std::int64_t level, const std::string& message, const std::vector<std::string>& context,
                    bool silent, bool monitored) override;
  static VUZLogLevel monitorLevel(std::int64_t level, bool silent, bool monitored);
};
