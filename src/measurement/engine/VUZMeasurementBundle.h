#pragma once
// The free functions of bundling (the engine's part is in VUZMeasurement.h,
// "Bundles"). Each runs on the measurement worker queue, inside the
// transaction of the bundle being built.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

class VUZDatabase;
class VUZEvent;
class VUZRemoteConfig;

// Deletes every raw row up to maxRowID and, when no row of the fingerprint
// is left, its metadata template; false (23119, 23120, 23121) when a step failed.
bool VUZCleanupRawEvents(VUZDatabase& database, std::int64_t maxRowID, std::int64_t metadataFingerprint);

// The user properties (UserAttribute messages) without those named "_psm...".
ns::Array VUZUserPropertiesWithoutPSMUserProperties(const ns::Array& userProperties);

// While diagnostics are on, at most once per diagnosticsUploadInterval (any
// time during an upload on resign): the stored diagnostics signals move into
// the bundle (tag 89) and the time of the move is kept in the app metadata
// (a failure there, 23331, keeps the signals in the bundle).
void VUZAddDiagnosticSignalsToBundle(VUZDatabase& database, VUZRemoteConfig& remoteConfig,
                                     const std::shared_ptr<ANMPBMeasurementBundle>& bundle, bool uploadOnResign);

// Any of the events is real-time.
bool VUZHasRealTimeEvents(const std::vector<std::shared_ptr<VUZEvent>>& events);

// Adds "_sr" = rate to the event, unless it has one (level 2, 23153 when it cannot).
void VUZAddSamplingParam(ANMPBEvent& event, std::int32_t rate);
