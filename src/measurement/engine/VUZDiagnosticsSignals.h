#pragma once
// Counting a diagnostics signal into the database, for every part of the
// engine that counts one (the engine, its event pipeline, on-device
// measurement, bundling): the one rule of when a count is kept. On the
// worker queue, which the database's own checks assert.

#include <cstdint>
#include <optional>
#include <string>

class VUZDatabase;
class VUZRemoteConfig;

// Adds `count` to the signal's counter of `metadata` while the settings say
// diagnosticsEnabled. Nothing without a database or settings, or for a
// count below 1 (a counter that counted nothing). A write the database
// refuses is logged (level 1, 23332).
void VUZIncrementDiagnosticsSignal(VUZDatabase* database, VUZRemoteConfig* settings, std::int64_t count,
                                   const std::string& signal, const std::optional<std::string>& metadata);
