#pragma once
// What the measurement code below the engine asks of the engine, in one
// place. The engine is built on top of these libraries, so it hands its
// answers down: it fills the place when it starts (at its one-time start on
// the worker queue, once its remote settings exist) and again, with all its
// answers, whenever it replaces its remote settings (a wipe of the analytics
// data makes new ones). A test fills the place in one call.
//
// Until the engine fills it, and for every answer it leaves empty, these hold:
//   remoteSettings        the built-in defaults (VUZMeasurementRemoteConfig)
//   appDataConsentStatus  -1: no platform identity support
//   SSTPreviewHeaders     none: no server-side tagging preview was set
//   appVersion            none: the application's version is not known
//   errorEventSink        error events are dropped, as events are while no
//                         engine exists
//   isMeasurementRunning  false: no engine instance exists, so none is enabled
//   diversionKey          the persisted state's diversion key
//                         (ANMEIdentityDiversionKey, in the storage library)
//
// Thread-safety: VUZSetEngineAnswers may be called on any thread; a reader on
// any thread sees the answers of one call whole, the earlier ones or the
// later ones. Reading takes no lock and makes no allocation (one atomic load;
// the getters below then call the answer, or copy the settings pointer).
// Answers replaced are kept, never destroyed, since a reader on another
// thread may still be calling them: fill the place once per start, not per
// event. Each function answer is called on the reader's thread, often the
// measurement worker queue, several times per upload or per error event: it
// must not block.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Value.h"

class VUZRemoteSettings;

// Receives an error event: origin "auto", name "_err", its parameters.
using VUZErrorEventSink =
    std::function<void(const std::string& origin, const std::string& name, const ns::Dictionary& parameters)>;

struct VUZEngineAnswers {
  // The engine's remote settings (its VUZRemoteConfig, or the default instance).
  std::shared_ptr<VUZRemoteSettings> remoteSettings;
  // The app-data consent status of the platform identity support.
  std::function<std::int64_t()> appDataConsentStatus;
  // The server-side tagging preview headers, when they have been set.
  std::function<std::optional<ns::Dictionary>()> SSTPreviewHeaders;
  // The measurement identity's application version, when known.
  std::function<std::optional<std::string>()> appVersion;
  // The entry class's logging of the SDK's own error events.
  VUZErrorEventSink errorEventSink;
  // Whether the engine's shared instance exists and is enabled.
  std::function<bool()> isMeasurementRunning;
  // The identity's diversion key.
  std::function<std::optional<std::string>()> diversionKey;
};

// Replaces every answer (an empty member: the stand-in's answer above).
void VUZSetEngineAnswers(VUZEngineAnswers answers);
// The answers in force. The reference stays valid for the life of the
// process; a later VUZSetEngineAnswers does not change what it refers to.
const VUZEngineAnswers& VUZCurrentEngineAnswers();

std::int64_t VUZAppDataConsentStatus();
std::optional<ns::Dictionary> VUZSSTPreviewHeaders();
std::optional<std::string> VUZMeasurementAppVersion();
bool ANMEIsMeasurementRunning();
