/*
 * Picks out events hidden from the interceptor and listeners.
 */
#include "measurement/engine/VUZLogEventInterceptor.h"

#include "measurement/core/VUZEvent.h"

// One match is enough: "_xa" skips whatever its origin.
bool VUZShouldEventSkipInterceptorAndListeners(const VUZEvent& event) {
  return event.origin() == VUZAdsLibraryOrigin || event.name() == "_xa" || event.name() == "_xu";
}
