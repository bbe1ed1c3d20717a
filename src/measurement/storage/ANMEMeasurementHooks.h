#pragma once
// What the experiments client asks of the measurement engine, which is built
// on top of this library and hands its answers down when it starts
// (ANMESetMeasurementHooks). Until then, and for every answer it leaves
// empty, these hold:
//   isMeasurementRunning  false: no engine instance exists, so none is enabled
//   diversionKey          the persisted state's diversion key
//                         ("/rarure/measurement/diversion_key"), or none
//
// Thread-safety: any thread; an answer is asked of the engine on every call.

#include <functional>
#include <optional>
#include <string>

struct ANMEMeasurementHooks {
  // Whether the engine's shared instance exists and is enabled.
  std::function<bool()> isMeasurementRunning;
  // The identity's diversion key.
  std::function<std::optional<std::string>()> diversionKey;
};

// Replaces every answer (an empty function: the stand-in's answer).
void ANMESetMeasurementHooks(ANMEMeasurementHooks hooks);

bool ANMEIsMeasurementRunning();
std::optional<std::string> ANMEIdentityDiversionKey();
