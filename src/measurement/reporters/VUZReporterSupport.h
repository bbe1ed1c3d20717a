#pragma once
// What the automatic reporters share: the uptime clock of engagement and
// exposure time, a synchronous hop onto a reporter's own queue that is safe
// from that queue, and the engine's session reporter as seen from the
// reporters' threads.

#include <cstdint>
#include <memory>

#include "dispatch/Dispatch.h"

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
void VUZSyncOnQueue(const dispatch::QueuePtr& queue, const dispatch::Work& work);

// The engine's session reporter once the engine has started its components;
// none before, and none without an engine. Any thread.
std::shared_ptr<VUZSessionReporter> VUZEngineSessionReporter();

