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
class VUZSearchAdReporter;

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

  // ---- Search-ad reporter (worker) ----
  // -[VUZSearchAdReporter adClientInstance]. Unset: none.
  std::function<std::shared_ptr<ns::Object>(VUZSearchAdReporter&)> adClientInstance;

  // ---- On-device measurement (worker) ----
  // initiateODM1ProtocolWithUserData: (user data handed in by the entry class).
  std::function<void(VUZMeasurement&, const ns::Dictionary& userData)> initiateODM1ProtocolWithUserData;
  // The follow-ups of every session start.
  std::function<void(VUZMeasurement&, double timestamp)> initiateODMSessionStartProtocolWithTimestamp;
  std::function<void(VUZMeasurement&)> updateAdsOnDeviceConversionMeasurementForSession;
  std::function<void(VUZMeasurement&)> updateODFIDs;
  std::function<void(VUZMeasurement&)> updateAdsOnDeviceConversionGroupInfo;
  // The wipe: new, empty set-membership and group contexts, and the
  // conversion data wiped.
  std::function<void(VUZMeasurement&)> resetODMContexts;
  std::function<void(VUZMeasurement&)> resetAndWipeAdsOnDeviceConversionData;
  // The three on-device clients whose presence the metadata announces
  // (client capabilities). Unset: not linked.
  std::function<bool(VUZMeasurement&)> isVUZPrivateSetMembershipClientLinked;
  std::function<bool(VUZMeasurement&)> isAlphaAppAdsOnDeviceConversionLinked;
  std::function<bool(VUZMeasurement&)> isZudivaRedUvAzizurAdavizarazLinked;
  // ANMODMValueFromDictionary: a stored on-device value ("set_timestamp",
  // "value") as its wire message. Unset: none, so the metadata carries no
  // on-device values.
  std::function<std::shared_ptr<ANMPBOnDeviceMeasurementValue>(const ns::Dictionary& storedValue)>
      ODMValueFromDictionary;

  // ---- On-device measurement around the upload and the configuration fetch (worker) ----
  // updateAdsOnDeviceConversionMeasurement, after every usable configuration reply.
  std::function<void(VUZMeasurement&)> updateAdsOnDeviceConversionMeasurement;
  // The set-membership context's postponed request, asked after a successful
  // upload: isPSMRequestPostponed (unset: no), setIsPSMRequestPostponed: and
  // retrievePSMResponse: with the context.
  std::function<bool(VUZMeasurement&)> isPSMRequestPostponed;
  std::function<void(VUZMeasurement&, bool)> setIsPSMRequestPostponed;
  std::function<void(VUZMeasurement&)> retrievePSMResponse;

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

  // ---- Automatic reporters ----
  // -[VUZSearchAdReporter initWithWorkerQueue:persistedConfig:] (worker). Unset: none.
  std::function<std::shared_ptr<VUZSearchAdReporter>(const dispatch::QueuePtr&,
                                                     const std::shared_ptr<VUZPersistedConfig>&)>
      searchAdReporterWithWorkerQueue;
  // -[VUZSearchAdReporter setSearchAdReporterEnabled:] and start (worker).
  std::function<void(VUZSearchAdReporter&, bool)> setSearchAdReporterEnabled;
  std::function<void(VUZSearchAdReporter&)> startSearchAdReporter;

  // ---- On-device measurement start calls (worker) ----
  std::function<void(VUZMeasurement&)> checkPSMDependencyOnWorkerQueue;
  std::function<void(VUZMeasurement&)> checkODM2DependencyOnWorkerQueue;
  std::function<void(VUZMeasurement&)> setupODM2ConversionService;
  std::function<void(VUZMeasurement&)> fetchSBT;
  std::function<void(VUZMeasurement&)> maybeDeleteExpiredPSMValueOnWorkerQueue;
  std::function<void(VUZMeasurement&)> initiateODMGroupIDProtocol;
};
