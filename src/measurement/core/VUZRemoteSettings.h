#pragma once
// The tunable values of the measurement SDK: what each setting is (its key,
// kind, built-in default and bounds) and one lookup through which every one
// is read. Callers use the named accessors and never see keys or bounds.
//
// This class answers the built-in defaults. The remote configuration
// (VUZRemoteConfig, in the storage library) derives from it and answers
// numberFromCacheWithKey and experimentFlagValue from what the server sent;
// without a configuration it answers what this class does.
//
// Kinds: int32 and int64 take the looked-up number's integer value; a time is
// a double in seconds (the server sends milliseconds, whole ones); a bool is
// an int32 bounded to 0..1 that is true exactly when it is 1.
//
// Each named accessor remembers its answer until the settings change, so
// that a reader on the event road (several settings per event) takes no lock
// and makes no allocation: a subclass whose answers change calls
// settingsDidChange() after each change, and until it does the accessors
// answer what they answered before. The typed lookups and
// numberFromCacheWithKey remember nothing.
//
// Thread-safety: the accessors may be called from any thread; subclasses keep
// that promise. A remembered answer is read with two atomic loads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/ThreadSafety.h"
#include "foundation/Value.h"

class VUZRemoteSettings {
 public:
  VUZRemoteSettings();
  virtual ~VUZRemoteSettings();
  VUZRemoteSettings(const VUZRemoteSettings&) = delete;
  VUZRemoteSettings& operator=(const VUZRemoteSettings&) = delete;

  // A conversion applied to a server value before it is bounded.
  using NumberBlock = std::function<ns::Value(const ns::Value&)>;
  // The number for a key: this class answers the default; a subclass answers
  // the server's value converted by the block and kept within the bounds
  // (null: unbounded), or the default. An empty key answers null after a
  // level 7 report, code 29020.
  virtual ns::Value numberFromCacheWithKey(const std::string& key, const ns::Value& defaultValue,
                                           const ns::Value& maxValue, const ns::Value& minValue,
                                           const NumberBlock& block);
  // The experiment flag that overrides a switch, when one is set; none here.
  virtual std::optional<bool> experimentFlagValue(const std::string& flagName) const;

  // Typed lookups over numberFromCacheWithKey. A non-numeric or out-of-range
  // answer of a subclass reads as the default.
  std::int32_t intValueFromCacheWithKey(const std::string& key, std::int32_t defaultValue, std::int32_t maxValue,
                                        std::int32_t minValue);
  std::int64_t int64ValueFromCacheWithKey(const std::string& key, std::int64_t defaultValue,
                                          std::optional<std::int64_t> maxValue = std::nullopt,
                                          std::optional<std::int64_t> minValue = std::nullopt);
  // Seconds; the server's milliseconds are truncated to whole ones, divided
  // by 1000 and then bounded in seconds.
  double timeIntervalInSecondsFromCacheWithKey(const std::string& key, double defaultValue, double maxValue,
                                               double minValue);
  bool boolValueFromCacheWithKey(const std::string& key, std::int32_t defaultValue);

  // Settings, by name. Times in seconds.
  double uploadingBackoffInterval();
  std::int32_t maxAudienceCount();
  std::int32_t maxFiltersPerAudience();
  std::int32_t maxFilterResultCount();
  std::int32_t maxParametersPerFilter();
  double databaseDeleteStaleBundlesInterval();
  double maxQueueTime();
  bool passthroughExperimentReportingEnabled();
  double adIDCacheTime();
  bool gateIDFAOnATTMASEnabled();
  double monitoringSamplePeriod();
  bool isNetworkBackgroundSessionEnabled();
  double networkTimeout();
  double sessionDefaultTimeoutInterval();
  double sessionEventUserEngagementInterval();
  bool efficientEngagementReportingEnabled();
  bool redundantEngagementRemovalEnabled();
  std::int32_t maxConversionsPerDay();
  std::int32_t maxEventsPerDay();
  std::int32_t maxPublicEventsPerDay();
  std::int32_t maxErrorEventsPerDay();
  std::int32_t maxTrackedCurrencies();
  std::int32_t maxPublicUserProperties();
  std::int32_t maxEventNameCardinality();
  std::int32_t maxPublicEventParams();
  std::int32_t maxEventsStored();
  double uploadingInterval();
  double uploadingInitialDelayInterval();
  std::int64_t uploadMaxBundlesLimit();
  std::int64_t uploadMaxEventsPerBundle();
  std::int64_t uploadMaxSizeLimitBytes();
  std::int32_t uploadingRetryCount();
  double uploadingRetryInterval();
  // Read through the time lookup: a server value of 5000 gives 5.
  std::int32_t maxBundlesCreatedPerIteration();
  std::int32_t maxRealtimeEventCountPerDay();
  double uploadingDebugModeInterval();
  double uploadingRealTimeInterval();
  bool blocklistInternal();
  bool blocklistPublic();
  bool isEventSamplingEnabled();
  std::int32_t analyticsAccountTimeZoneOffsetMinutes();
  bool checksumEnabled();
  bool appInBackgroundParameterEnabled();
  std::int32_t maxItemScopedCustomParameters();
  std::int32_t maxPublicEventParameterValueLength();
  // Not a setting: the public limit, raised to 256 when it is smaller.
  std::int32_t maxInternalEventParameterValueLength();
  std::int32_t maxRealtimeDCUEventCountPerDay();
  // 10 while the monitor's debug mode is on.
  std::int32_t maxPSMStartCount();
  std::int32_t maxPSMRetryCount();
  double PSMRetryInterval();
  std::int32_t hashPrefixBitLengthEmail();
  std::int32_t hashPrefixBitLengthPhone();
  std::int32_t maxSignInDelayInDays();
  bool PSMSessionStartEnabled();
  std::int32_t PSMSessionStartHashPrefixBitLengthEmail();
  std::int32_t PSMSessionStartHashPrefixBitLengthPhone();
  bool PSMGroupIDEnabled();
  std::int32_t PSMGroupIDHashPrefixBitLengthEmail();
  bool adsOnDeviceConversionFeatureEnabled();
  bool ODM2SessionStartEnabled();
  bool ODM2GroupIDEnabled();
  bool ODFEnabled();
  bool SBTEnabled();
  bool isDeferredDeepLinkEnabled();
  std::int32_t maxDeferredDeepLinkRetryCount();
  double attributionCacheTTLInterval();
  bool deepLinkURLEnabled();
  bool urlCollectionEnabled();
  double remoteConfigCacheTimeInterval();
  bool sessionStitchingTokenFeatureEnabled();
  bool SKANUpdateConversionValueEnabled();
  double SKANInitialCVFetchDelay();
  double SKANCVFetchRetryInterval();
  std::int32_t SKANCVFetchRetryLimit();
  double SKANFirstWindowCVFetchDelay();
  double SKANFirstWindowCVFetchRetryInterval();
  std::int32_t SKANFirstWindowCVFetchRetryLimit();
  double SKANFirstWindowUploadInterval();
  bool customerTypeEnabled();
  bool diagnosticsEnabled();
  double diagnosticsUploadInterval();
  bool appConfigDiagnosticsEnabled();

 protected:
  // Forgets every remembered answer: what numberFromCacheWithKey or
  // experimentFlagValue answer has changed. Any thread; an accessor racing it
  // answers from the settings before or after the change.
  void settingsDidChange();

 private:
  struct RememberedAnswers;

  // A switch that an experiment flag may override.
  bool flaggedBool(const std::string& flagName, const std::string& key, std::int32_t defaultValue);
  // The answer remembered in the slot, or what read() gives, remembered.
  template <class T, class Slot, class Read>
  T remembered(Slot slot, Read read);

  const std::unique_ptr<RememberedAnswers> remembered_;
};

// The settings the measurement code reads: the engine's (its remote
// configuration, VUZEngineAnswers::remoteSettings), or the built-in defaults
// while it has named none. Any thread; no lock, no allocation.
std::shared_ptr<VUZRemoteSettings> VUZMeasurementRemoteConfig();

// The remote settings an object reads: those its owner handed it (set),
// else the measurement code's (VUZMeasurementRemoteConfig). Any thread;
// its lock is held only to copy the pointer.
class VUZHandedRemoteSettings {
 public:
  void set(std::shared_ptr<VUZRemoteSettings> settings);
  std::shared_ptr<VUZRemoteSettings> get() const;

 private:
  mutable dispatch::Mutex mutex_;
  std::shared_ptr<VUZRemoteSettings> settings_ TV_GUARDED_BY(mutex_);
};
