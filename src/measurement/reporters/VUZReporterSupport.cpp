/*
 * Reads the uptime, turns spans of it into milliseconds and runs work on a serial queue, at once
 * when already on it.
 */
#include "measurement/reporters/VUZReporterSupport.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "foundation/Date.h"
#include "foundation/SharedInstance.h"
#include "measurement/core/ANMPEvent.h"

namespace {

std::atomic<bool>& uptimeUnreadable() {
  static auto* flag = [] {
    // Never freed, so the pointer in the reset closure stays valid.
    auto* made = new std::atomic<bool>(false);
    ns::registerSharedInstanceReset("VUZUptimeUnreadable", [made] { made->store(false); });
    return made;
  }();
  return *flag;
}

}  // namespace

double VUZCurrentUptime() { return uptimeUnreadable().load() ? -1.0 : ns::Clock::uptime(); }

void VUZSetUptimeUnreadableForTesting(bool unreadable) { uptimeUnreadable().store(unreadable); }

std::int64_t VUZElapsedMilliseconds(double seconds) {
  // 1.9999999999 s rounds to 2000000 microseconds and gives 2000, where plain truncation would
  // give 1999; 1.2345678 s gives 1234.
  return ANMPSaturatedInt64(std::trunc(std::round(seconds * 1e6) / 1000));
}

void VUZSyncOnQueue(const dispatch::QueuePtr& queue, dispatch::Work work) {
  if (dispatch::isOnQueue(queue)) {
    work();
  } else {
    queue->sync(std::move(work));
  }
}
