#pragma once
// The embedding's own log lines, written through the system-log stand-in
// under the subsystem "flutter", category "embedding".

#include <string>

namespace flutterlog {

void error(const std::string& message);
void info(const std::string& message);

}  // namespace flutterlog
