#pragma once
// Where the log lines of a program go: the host adopts this to hand them to
// its own logger (the measurement monitor in this application).

#include <cstdint>
#include <string>
#include <vector>

class ANMPLoggerDelegate {
 public:
  virtual ~ANMPLoggerDelegate();
  // One line of a program. `level` is the program's own level (2 verbose, 3
  // debug, 4 notice, 5 warning, 6 error; the host maps any other to notice);
  // `context` holds at most three texts. Texts are UTF-8 as the program wrote
  // them, control characters included: the host's logger escapes them when it
  // prints. Called on the thread that runs the program.
  virtual void logWithLevel(std::int64_t level, const std::string& message, const std::vector<std::string>& context,
                            bool silent, bool monitored) = 0;
};
