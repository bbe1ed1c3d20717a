#pragma once
// What the storage layer asks of the measurement engine. The engine is built
// on top of this library, so it hands its answers down when it starts
// (VUZSetMeasurementServices); until then, and for every answer it leaves
// empty, these hold:
//   appDataConsentStatus  -1: no platform identity support
//   SSTPreviewHeaders     none: no server-side tagging preview was set
//   appVersion            none: the application's version is not known
// The library version is VUZMeasurementLibraryVersion (measurement/core/VUZMonitor.h).
//
// Thread-safety: any thread; an answer is asked of the engine on every call.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/Value.h"

struct VUZMeasurementServices {
  std::function<std::int64_t()> appDataConsentStatus;
  std::function<std::optional<ns::Dictionary>()> SSTPreviewHeaders;
  std::function<std::optional<std::string>()> appVersion;
};

// Replaces every answer (an empty function: the stand-in's answer).
void VUZSetMeasurementServices(VUZMeasurementServices services);

std::int64_t VUZAppDataConsentStatus();
std::optional<ns::Dictionary> VUZSSTPreviewHeaders();
std::optional<std::string> VUZMeasurementAppVersion();
