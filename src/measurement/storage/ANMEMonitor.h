#pragma once
// The experiments monitor: every class of the experiments client reports
// through it, with a level and a six-digit code grouped by class (800000s
// manager, 810000s database, 820000s task manager, 830000s client, 840000s
// snapshot, 850000s flag conversion, 860000s SDK property, 870000s experiment,
// 880000s request builder). It passes every report unchanged to the
// measurement monitor it was made over.
//
// Thread-safety: any thread, as the measurement monitor.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "measurement/core/VUZMonitor.h"

class ANMEMonitor {
 public:
  explicit ANMEMonitor(std::shared_ptr<VUZMonitor> monitor) : monitor_(std::move(monitor)) {}

  template <class... Contexts>
  void logWithLevel(VUZLogLevel level, std::int64_t messageCode, std::string_view message, Contexts&&... contexts) {
    monitor_->logWithLevel(level, messageCode, message, std::forward<Contexts>(contexts)...);
  }
  void clearMonitoringData() { monitor_->clearMonitoringData(); }

  const std::shared_ptr<VUZMonitor>& monitor() const { return monitor_; }

 private:
  const std::shared_ptr<VUZMonitor> monitor_;
};

// The process-wide experiments monitor over the measurement monitor, made once
// (ANMEManager::monitor() answers it).
ANMEMonitor& ANMESharedMonitor();
