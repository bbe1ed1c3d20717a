#include "measurement/storage/ANMEMonitor.h"

#include "foundation/SharedInstance.h"

ANMEMonitor& ANMESharedMonitor() {
  // Never destroyed, as the monitor it stands on: objects released while the
  // process exits still report.
  static auto* shared = new ns::SharedInstance<ANMEMonitor>("ANMEMonitor", [] {
    return std::make_shared<ANMEMonitor>(VUZMeasurementMonitor().shared_from_this());
  });
  return shared->instance();
}
