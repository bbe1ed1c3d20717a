/*
 * Checks the event, then the row ID, before constructing, so every instance made here holds a
 * non-null event and a non-negative row.
 */
#include "measurement/core/VUZRawEventData.h"

#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZMonitor.h"

std::shared_ptr<VUZRawEventData> VUZRawEventData::initWithRawEvent(std::shared_ptr<VUZEvent> rawEvent,
                                                                   std::int64_t rowID,
                                                                   std::int64_t metadataFingerprint) {
  if (!rawEvent) {
    VUZMeasurementMonitor().logWithLevel(4, 28000, "Failed to create raw event data. Received invalid raw event.");
    return nullptr;
  }
  // Row 0 is accepted and -1 refused; the fingerprint may be any value.
  if (rowID < 0) {
    VUZMeasurementMonitor().logWithLevel(4, 28001, "Failed to create raw event data. Received invalid row ID. Row ID",
                                         rowID);
    return nullptr;
  }
  // Plain new, because std::make_shared cannot reach the private constructor.
  return std::shared_ptr<VUZRawEventData>(new VUZRawEventData(std::move(rawEvent), rowID, metadataFingerprint));
}
