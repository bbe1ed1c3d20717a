#pragma once
// What the automatic reporters share: the uptime clock of engagement and
// exposure time, a synchronous hop onto a reporter's own queue that is safe
// from that queue, the shared slot of a reporter that observes
// notifications, and the engine's session reporter as seen from the
// reporters' threads.

#include <cstdint>
#include <memory>
#include <string>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/NotificationCenter.h"
#include "foundation/SharedInstance.h"

class VUZSessionReporter;

// Seconds of uptime (monotonic, moved by the settable clock), or -1.0 when
// the uptime cannot be read. Only differences of two readings mean anything.
double VUZCurrentUptime();
// While set, VUZCurrentUptime answers -1.0, as when the clock cannot be read.
// A restart of the process (a reset of the shared instances) clears it.
void VUZSetUptimeUnreadableForTesting(bool unreadable);

// Elapsed seconds as whole milliseconds, truncated toward zero (saturating;
// NaN is 0). The span is first taken to the nearest microsecond: the
// difference of two uptime readings carries rounding noise far below that,
// which must not take a whole millisecond off an exact span.
std::int64_t VUZElapsedMilliseconds(double seconds);

// Runs the work on the serial queue and waits for it. Called from an item of
// that queue (or from work it is waiting for), it runs the work at once
// instead: the caller already holds the queue, and a synchronous hop would
// never return.
void VUZSyncOnQueue(const dispatch::QueuePtr& queue, dispatch::Work work);

// The process-wide reporter of type T, made by `make` on first use. The
// reporter observes notifications with itself as their owner: a restart of
// the process (a reset of the shared instances) forgets it and stops it
// observing at once, even while something still holds it.
template <class T>
std::shared_ptr<T> VUZSharedObservingInstance(const char* name, std::shared_ptr<T> (*make)()) {
  struct Slot {
    dispatch::Mutex mutex;
    std::shared_ptr<T> instance TV_GUARDED_BY(mutex);
  };
  static auto* slot = [name] {
    auto* made = new Slot();
    ns::registerSharedInstanceReset(name, [made] {
      std::shared_ptr<T> old;
      {
        dispatch::MutexLock lock(made->mutex);
        old = std::move(made->instance);
      }
      if (old) ns::NotificationCenter::defaultCenter()->removeObserversWithOwner(old.get());
    });
    return made;
  }();
  dispatch::MutexLock lock(slot->mutex);
  if (!slot->instance) slot->instance = make();
  return slot->instance;
}

// The engine's session reporter once the engine has started its components;
// none before, and none without an engine. Any thread. Defined by the engine
// above (engine/VUZEngineCalls.cpp), as consent/VUZEngineCalls.h explains.
std::shared_ptr<VUZSessionReporter> VUZEngineSessionReporter();

