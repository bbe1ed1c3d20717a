#pragma once

#include <optional>
#include <string>

#include "foundation/Value.h"
#include "measurement/engine/VUZLogEventInterceptor.h"

// What one event carries on its road, from the entry class's serial queue
// to the engine's worker queue: made once at the call and moved along, so
// that every stretch reads the same named fields.
struct VUZEventCall {
  // Who logs it: "app", "auto", or another library's short origin.
  std::string origin;
  // Set only for events that passed the public name check.
  bool isPublicEvent = false;
  std::string name;
  // Copied at the call; none and empty are the same.
  ns::Dictionary parameters;
  // Seconds since 1970.
  double timestamp = 0;
  // The entry class's analytics switch when the event was handed over.
  bool enabled = false;
  bool ignoreEnabled = false;
  // Also steers where a forwarded event's screen parameters come from.
  bool ignoreInterceptor = false;
  // The entry class's interceptor when the event was handed over, or none.
  VUZLogEventInterceptor interceptor;
  // The current screen's parameters to add to the event (may be empty).
  ns::Dictionary addedScreenParameters;
  // Goes with the event (VUZEvent::purchaseFingerprint).
  std::optional<std::string> purchaseFingerprint;
};
