#pragma once
// The log-event interceptor of the entry class, and which events pass by it
// and the listeners: what the entry class and the engine's worker both read.

#include <functional>
#include <string>
#include <string_view>

#include "foundation/Value.h"

class VUZEvent;

// The log-event interceptor of the entry class: (origin, name, parameters, timestamp).
using VUZLogEventInterceptor =
    std::function<void(const std::string& origin, const std::string& name, const ns::Dictionary& parameters,
                       double timestamp)>;

// The origin of the ads library's events.
inline constexpr std::string_view VUZAdsLibraryOrigin = "am";

// Events of origin "am" and the events "_xa" and "_xu" skip the interceptor
// and the listeners.
bool VUZShouldEventSkipInterceptorAndListeners(const VUZEvent& event);
