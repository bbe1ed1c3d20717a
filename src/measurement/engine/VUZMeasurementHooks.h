#pragma once
// Where the engine and its entry class (VUZAnalytics) call into parts of the
// measurement SDK that are not built yet. Each hook is named after the operation that will replace it,
// and says what the engine does while it is unset. When the part lands, its
// operation is called directly where the engine calls the hook, and the hook
// is removed (not kept beside it).
//
// The engine reads the hooks in force at the moment of each call
// (VUZMeasurement::hooks()); a test sets them with
// VUZMeasurement::setHooksForTesting, and a restart of the process
// (a reset of the shared instances) unsets them all.
//
// Threads: each hook is called where the operation it stands for runs: the
// "worker" ones on the engine's worker queue, the others on the thread
// named beside them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/NotificationCenter.h"
#include "foundation/URL.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

class NSUserActivity;
class VUZDatabase;
class VUZEvent;
class VUZIdentity;
class VUZMeasurement;
class VUZPersistedConfig;
class VUZRemoteConfig;

// The log-event interceptor of the entry class: (origin, name, parameters, timestamp).
using VUZLogEventInterceptor =
    std::function<void(const std::string& origin, const std::string& name, const ns::Dictionary& parameters,
                       double timestamp)>;

struct VUZMeasurementHooks {
  // ---- Opened URLs and the attribution cache (worker) ----
  // VUZIsAttributionCacheExpired with the application's preferences and the
  // setting attributionCacheTTLInterval. Unset: no.
  std::function<bool(VUZMeasurement&)> isAttributionCacheExpired;
  // VUZAttributionTimestampMillisRoundedToPreviousHour. Unset: the time as given.
  std::function<std::int64_t(std::int64_t millis)> attributionTimestampMillisRoundedToPreviousHour;
  // VUZClearAttributionCache. Unset: the stored campaign stays.
  std::function<void()> clearAttributionCache;
  // -handleOpenURLOnWorkerQueue:clickTimestampInMs:eventTimestampInSeconds:extraParameters:.
  // Unset: the campaign is dropped.
  std::function<void(VUZMeasurement&, const std::optional<ns::URL>& url, std::optional<std::int64_t> clickTimestampInMs,
                     double eventTimestampInSeconds, const ns::Dictionary& extraParameters)>
      handleOpenURLOnWorkerQueue;

  // ---- Opened URLs and the attribution cache ----
  // -handleNonFirstOpenEventURL:eventTimestampInSeconds:referrerURL: (any
  // thread but the worker; the referrer may be none). Unset: dropped.
  std::function<void(VUZMeasurement&, const ns::URL& url, double eventTimestampInSeconds,
                     const std::optional<ns::URL>& referrerURL)>
      handleNonFirstOpenEventURL;
  // +handleSSTDebugModeWithURL: (the caller's thread). Unset: nothing changes.
  std::function<void(const ns::URL& url)> handleSSTDebugModeWithURL;
  // +deepLinkFromUserActivity: (any thread): the web URL, or none. Unset: none.
  std::function<std::optional<ns::URL>(const std::shared_ptr<NSUserActivity>& activity)> deepLinkFromUserActivity;
  // VUZClearAttributionCacheIfExpired with the engine's settings (worker).
  std::function<void(VUZMeasurement&)> clearAttributionCacheIfExpired;
  // +handleStoredURLAfterAppLaunchWithNotification: (the notification's thread).
  std::function<void(const ns::Notification&)> handleStoredURLAfterAppLaunchWithNotification;

  // ---- Deferred deep link (worker) ----
  // shouldAllowRequestDeferredDeepLink. Unset: false.
  std::function<bool(VUZMeasurement&)> shouldAllowRequestDeferredDeepLink;
  std::function<void(VUZMeasurement&)> requestDeferredDeepLink;
};
