#include "measurement/core/VUZShutdown.h"

#include <atomic>
#include <string>

#include "dispatch/Shutdown.h"
#include "oslog/OSLog.h"

namespace {

os_log_t shutdownLog() {
  static os_log_t log = os_log_create("com.rarure.measurement", "shutdown");
  return log;
}

std::atomic<bool> gDropLogged{false};

}  // namespace

void VUZShutdownMeasurement() { dispatch::shutdown::run(); }

bool VUZShutdownHasBegun() { return dispatch::shutdown::hasBegun(); }

void VUZShutdownNoteDroppedCall(std::string_view what) {
  if (gDropLogged.exchange(true)) return;
  os_log_with_type(shutdownLog(), OS_LOG_TYPE_DEFAULT,
                   "Measurement is shutting down: call dropped (" + std::string(what) +
                       "); later calls are dropped without a report");
}
