/*
 * Sorts events by exact name after asking the monitor for debug mode; no event satisfies both
 * tests, since "_dcu" fails the first and alone can pass the second.
 */
#include "measurement/engine/VUZRealtimeEventLimits.h"

#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZMonitor.h"

bool VUZIsSubjectToMaxRealtimeCountPerDay(const VUZEvent& event) {
  if (VUZMeasurementMonitor().isDebugModeEnabled()) return false;
  const std::string& name = event.name();
  return name != "_iap" && name != "_f" && name != "_dcu" && name != "_fx";
}

bool VUZIsSubjectToMaxDCURealtimeCountPerDay(const VUZEvent& event) {
  return !VUZMeasurementMonitor().isDebugModeEnabled() && event.name() == "_dcu";
}
