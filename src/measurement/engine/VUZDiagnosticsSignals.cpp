/*
 * Passes a diagnostics count to the database when the settings allow it; a failed write ends in
 * the monitor's log, so callers get no result.
 */
#include "measurement/engine/VUZDiagnosticsSignals.h"

#include "foundation/Error.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZRemoteConfig.h"

void VUZIncrementDiagnosticsSignal(VUZDatabase* database, VUZRemoteConfig* settings, std::int64_t count,
                                   const std::string& signal, const std::optional<std::string>& metadata) {
  // The null tests must stay ahead of diagnosticsEnabled(), which dereferences `settings`.
  if (!database || !settings || !settings->diagnosticsEnabled() || count < 1) return;
  ns::Error error;
  if (!database->incrementDiagnosticsSignalCountBy(count, signal, metadata, &error)) {
    VUZMeasurementMonitor().logWithLevel(1, 23332, "Cannot record diagnostic signal. Error", error);
  }
}
