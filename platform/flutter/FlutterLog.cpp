/*
 * Sends the embedding's messages to one system log handle, created on first use and reused by both
 * severity levels.
 */
#include "flutter/FlutterLog.h"

#include "oslog/OSLog.h"

namespace flutterlog {

namespace {
os_log_t handle() {
  static os_log_t log = os_log_create("flutter", "embedding");
  return log;
}
}  // namespace

void error(const std::string& message) { os_log_error(handle(), message); }
void info(const std::string& message) { os_log_info(handle(), message); }

}  // namespace flutterlog
