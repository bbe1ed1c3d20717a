/*
 * Returns the engine callback's result unchanged when a callback is set, even an empty one, and
 * reads persisted state otherwise.
 */
#include "measurement/storage/ANMEMeasurementHooks.h"

#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/storage/VUZPersistedConfig.h"

std::optional<std::string> ANMEIdentityDiversionKey() {
  if (const auto& engine = VUZCurrentEngineAnswers().diversionKey) return engine();
  const auto persisted = VUZPersistedConfig::sharedInstance();
  return persisted ? persisted->diversionKey() : std::nullopt;
}
