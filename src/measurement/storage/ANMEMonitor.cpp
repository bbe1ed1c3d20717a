#include "measurement/storage/ANMEMonitor.h"

#include "testsupport/SharedInstances.h"

ANMEMonitor& ANMESharedMonitor() {
  // Never destroyed, as the monitor it stands on: objects released while the
  // process exits still report.
  static auto* shared = new testsupport::SharedInstance<ANMEMonitor>("ANMEMonitor", [] {
    return std::make_shared<ANMEMonitor>(VUZMeasurementMonitor().shared_from_this());
  });
  return shared->instance();
}
