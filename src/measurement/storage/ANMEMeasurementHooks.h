#pragma once
// The diversion key the experiments client sends: the engine's identity's
// (VUZEngineAnswers::diversionKey) when the engine names one, else the
// persisted state's ("/rarure/measurement/diversion_key"), or none.
//
// Thread-safety: any thread.

#include <optional>
#include <string>

std::optional<std::string> ANMEIdentityDiversionKey();
