#pragma once
// VUZPersistedConfig: the measurement SDK's persisted state, small values
// kept across launches (identifiers, times of the last upload and fetch,
// session counters, first-open data, cached attribution inputs), one typed
// accessor pair per key. The values live in the persistent dictionary of the
// suite "com.rarure.ziv.measurement" (VUZPersistentDictionary.h: written about
// a second after a change, at once by synchronizeToDisk); the measurement
// enabled state lives in the application's own preferences instead.
//
// Reads answer the key's absent value (0, false, none or null, as each
// accessor says) when the key holds nothing or something of another kind,
// and also when the dictionary could not be opened; writes are then lost.
//
// Thread-safety: every operation may be called from any thread. A read of one
// key goes straight to the dictionary, whose own mutex makes it whole: it sees
// every write that returned before it began, on any thread, and waits for no
// queue (the worker reads about a dozen keys per event). Writes, and the steps
// that read and then write (the midnight offset's first draw, the enabled
// state), run one at a time under one lock (a write is in memory when the call
// returns). The armed synchronize runs on the serial queue
// "VUZPersistedConfig".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/storage/VUZPersistentDictionary.h"

inline constexpr std::string_view VUZPersistedConfigName = "com.rarure.ziv.measurement";

inline constexpr std::string_view VUZPersistedConfigLastDeleteStaleBundlesTimestamp = "/rarure/measurement/last_delete_stale";
inline constexpr std::string_view VUZPersistedConfigSearchAdCampaignKey = "/rarure/measurement/is_search_ad_campaign";
inline constexpr std::string_view VUZPersistedConfigLastSearchAdLookupTimestampKey = "/rarure/measurement/search_ad_last_attempt_timestamp";
inline constexpr std::string_view VUZPersistedConfigNumberOfSearchAdRetriesKey = "/rarure/measurement/search_ad_number_of_retries";
inline constexpr std::string_view VUZPersistedConfigAppInstanceID = "/rarure/measurement/app_instance_id";
inline constexpr std::string_view VUZPersistedConfigAppIDFromZIV = "/rarure/measurement/ziv_app_id";
inline constexpr std::string_view VUZPersistedConfigAppIDFromAdNetwork = "/rarure/measurement/ad_network_app_id";
inline constexpr std::string_view VUZPersistedConfigHashedResettableDeviceID = "/rarure/measurement/hashed_idfa";
inline constexpr std::string_view VUZPersistedConfigDiversionKey = "/rarure/measurement/diversion_key";
inline constexpr std::string_view VUZPersistedConfigMeasurementEnabledStateKey = "/rarure/measurement/measurement_enabled_state";
inline constexpr std::string_view VUZPersistedConfigLastBackoffTimestamp = "/rarure/measurement/last_backoff";
inline constexpr std::string_view VUZPersistedConfigLastSuccessfulUploadTimestamp = "/rarure/measurement/last_successful_upload";
inline constexpr std::string_view VUZPersistedConfigLastFailedUploadTimestamp = "/rarure/measurement/last_failed_upload";
inline constexpr std::string_view VUZPersistedConfigAppVersion = "/rarure/measurement/app_version";
inline constexpr std::string_view VUZPersistedConfigOSVersion = "/rarure/measurement/os_version";
inline constexpr std::string_view VUZPersistedConfigMidnightOffset = "/rarure/measurement/midnight_offset";
inline constexpr std::string_view VUZPersistedConfigLastMonitorDataSampledTimestamp = "/rarure/measurement/last_monitor_data_sampled_timestamp";
inline constexpr std::string_view VUZPersistedConfigFirstOpenTimestampMillis = "/rarure/measurement/first_open_timestamp_ms";
inline constexpr std::string_view VUZPersistedConfigRemoteConfigLastModifiedKey = "/rarure/measurement/last_modified_since_key";
inline constexpr std::string_view VUZPersistedConfigETagKey = "/rarure/measurement/config_etag";
inline constexpr std::string_view VUZPersistedConfigZIVVersion = "/rarure/measurement/config_ziv_version";
inline constexpr std::string_view VUZPersistedConfigLoadTimestampValue = "/rarure/measurement/load_timestamp";
inline constexpr std::string_view VUZPersistedConfigAllowPersonalizedAds = "/rarure/measurement/allow_personalized_ads";
inline constexpr std::string_view VUZPersistedConfigVivodivuFeatureRollouts = "/rarure/measurement/vivodivu_feature_rollouts";
inline constexpr std::string_view VUZPersistedConfigDeferredDeepLinkRetrievalComplete = "/rarure/measurement/deep_link_retrieval_complete";
inline constexpr std::string_view VUZPersistedConfigDeferredDeepLinkRetryCount = "/rarure/measurement/deep_link_retry_count";
inline constexpr std::string_view VUZPersistedSetLastAdvertisingIDResetUserProperty = "/rarure/measurement/set_last_advertising_id_reset";
inline constexpr std::string_view VUZPersistedConfigUnmatchedFirstOpenWithoutIDFA = "/rarure/measurement/unmatched_first_open";
inline constexpr std::string_view VUZPersistedConfigPreviousFirstOpenCount = "/rarure/measurement/previous_first_open_count";
inline constexpr std::string_view VUZPersistedConfigPreviousBundledConsentSignals = "/rarure/measurement/previous_bundled_consent_signals";
inline constexpr std::string_view VUZPersistedConfigAdCampaignInfoBuffer = "/rarure/measurement/ad_campaign_info_buffer";
inline constexpr std::string_view VUZPersistedConfigODM2FirstOpenTimestampValue = "/rarure/measurement/odm2_first_open_timestamp";
inline constexpr std::string_view VUZPersistedConfigODFFirstOpenTimestampValue = "/rarure/measurement/odf_first_open_timestamp";
inline constexpr std::string_view VUZPersistedConfigPSMHashedInputData = "/rarure/measurement/psm_hashed_input_data";
inline constexpr std::string_view VUZPersistedConfigPSMInputType = "/rarure/measurement/psm_input_type";
inline constexpr std::string_view VUZPersistedConfigPSMCurrentDay = "/rarure/measurement/psm_current_day";
inline constexpr std::string_view VUZPersistedConfigLastSessionActivityClockTime = "/rarure/measurement/last_engagement_end";
inline constexpr std::string_view VUZPersistedConfigSessionNumber = "/rarure/measurement/session_number";
inline constexpr std::string_view VUZPersistedConfigSessionTimeout = "/rarure/measurement/session_timeout";
inline constexpr std::string_view VUZPersistedConfigDefaultEventParameters = "/rarure/measurement/default_event_parameters";
inline constexpr std::string_view VUZPersistedConfigLastUploadedEventTimestampMillis = "/rarure/measurement/last_uploaded_event_millis";
inline constexpr std::string_view VUZPersistedConfigSKANEvaluationEventTimeMillis = "/rarure/measurement/skan_evaluation_event_time_millis";
inline constexpr std::string_view VUZPersistedConfigSKANEvaluationUpdateBackoffMillis = "/rarure/measurement/skan_evaluation_update_backoff_millis";
// VUZPersistedConfigDebugModeKey and VUZPersistedConfigVerboseLoggingKey are
// the monitor's (measurement/core/VUZMonitor.h).

class VUZPersistedConfig : public std::enable_shared_from_this<VUZPersistedConfig> {
 public:
  static constexpr double kSynchronizeDelaySeconds = 1.0;

  // The process's persisted state over the suite VUZPersistedConfigName,
  // made once. Null only when it could not be made (level 1, code 27001 on
  // every such call).
  static std::shared_ptr<VUZPersistedConfig> sharedInstance();
  // Null for an empty suite name. Moves an old preference suite of that name
  // into the dictionary file first.
  static std::shared_ptr<VUZPersistedConfig> initWithSuiteName(const std::string& suiteName);
  // Cancels an armed synchronize; the dictionary writes what it still holds.
  ~VUZPersistedConfig();
  VUZPersistedConfig(const VUZPersistedConfig&) = delete;
  VUZPersistedConfig& operator=(const VUZPersistedConfig&) = delete;

  const std::string& name() const { return name_; }
  // The dictionary the values live in; null when it could not be opened.
  const std::shared_ptr<VUZPersistentDictionary>& userDefaults() const { return userDefaults_; }

  // Empties the dictionary. The keys kept in the application's preferences
  // (enabled state, debug mode, verbose logging) stay.
  void clearValues();

  // ---- Typed access to any key ----
  bool boolForKey(std::string_view key);
  std::int64_t int64ForKey(std::string_view key);
  // The value of the key in any store answering objectForKey, as an integer.
  template <class Store>
  static std::int64_t int64ForKey(std::string_view key, const Store& store) {
    return key.empty() ? 0 : VUZInt64FromNumber(store.objectForKey(key));
  }
  double doubleForKey(std::string_view key);
  std::optional<std::string> stringForKey(std::string_view key);
  std::optional<ns::Dictionary> dictionaryForKey(std::string_view key);
  // The stored value, whatever its kind (null when absent).
  ns::Value numberForKey(std::string_view key) { return objectForKey(key); }
  ns::Value objectForKey(std::string_view key);

  // Each write arms a synchronize (scheduleSynchronizeToDisk). A none or null
  // value removes the key.
  void setBool(bool value, std::string_view key);
  void setInt64(std::int64_t value, std::string_view key);
  void setDouble(double value, std::string_view key);
  void setString(const std::optional<std::string>& value, std::string_view key);
  // A value that is no property list all the way down is refused (level 1,
  // code 27002) and the key keeps what it held.
  void setDictionary(const std::optional<ns::Dictionary>& value, std::string_view key);
  // Anything but a number or null is ignored.
  void setNumber(const ns::Value& value, std::string_view key);
  void setObject(const ns::Value& value, std::string_view key);

  // Arms (again) a synchronize one second from now on the serial queue,
  // cancelling the one armed before. The process's shutdown cancels the armed
  // one (its CancelTimers stage; the dictionary writes what it holds when the
  // stores close), and none is armed after its start.
  void scheduleSynchronizeToDisk();
  void cancelScheduledSynchronize();
  // Whether a synchronize is armed and not cancelled.
  bool isSynchronizeScheduled();
  // Writes every change to the file now, on the calling thread (any thread:
  // the application resigning active and the end of a background task call
  // it). True when the file holds every change.
  bool synchronizeToDisk();

  // ---- The keys ----
  double lastDeleteStaleBundlesTimestamp() { return doubleForKey(VUZPersistedConfigLastDeleteStaleBundlesTimestamp); }
  void setLastDeleteStaleBundlesTimestamp(double v) { setDouble(v, VUZPersistedConfigLastDeleteStaleBundlesTimestamp); }
  // A boolean number, or null.
  ns::Value searchAdCampaignValue() { return objectForKey(VUZPersistedConfigSearchAdCampaignKey); }
  void setSearchAdCampaignValue(const ns::Value& v) {
    if (v.isNumber()) setNumber(v, VUZPersistedConfigSearchAdCampaignKey);
  }
  double lastSearchAdLookUpTimestamp() { return doubleForKey(VUZPersistedConfigLastSearchAdLookupTimestampKey); }
  void setLastSearchAdLookUpTimestamp(double v) { setDouble(v, VUZPersistedConfigLastSearchAdLookupTimestampKey); }
  std::int64_t searchAdRetryCount() { return int64ForKey(VUZPersistedConfigNumberOfSearchAdRetriesKey); }
  void setSearchAdRetryCount(std::int64_t v) { setInt64(v, VUZPersistedConfigNumberOfSearchAdRetriesKey); }
  std::optional<std::string> appInstanceID() { return stringForKey(VUZPersistedConfigAppInstanceID); }
  void setAppInstanceID(const std::optional<std::string>& v) { setString(v, VUZPersistedConfigAppInstanceID); }
  std::optional<std::string> appIDFromZIV() { return stringForKey(VUZPersistedConfigAppIDFromZIV); }
  void setAppIDFromZIV(const std::optional<std::string>& v) { setString(v, VUZPersistedConfigAppIDFromZIV); }
  std::optional<std::string> appIDFromAdNetwork() { return stringForKey(VUZPersistedConfigAppIDFromAdNetwork); }
  void setAppIDFromAdNetwork(const std::optional<std::string>& v) { setString(v, VUZPersistedConfigAppIDFromAdNetwork); }
  std::optional<std::string> hashedResettableDeviceID() { return stringForKey(VUZPersistedConfigHashedResettableDeviceID); }
  void setHashedResettableDeviceID(const std::optional<std::string>& v) {
    setString(v, VUZPersistedConfigHashedResettableDeviceID);
  }
  std::optional<std::string> diversionKey() { return stringForKey(VUZPersistedConfigDiversionKey); }
  void setDiversionKey(const std::optional<std::string>& v) { setString(v, VUZPersistedConfigDiversionKey); }
  // In the application's own preferences: 0 unset, 1 enabled, 2 disabled. The
  // setter writes the preference file at once.
  std::int64_t measurementEnabledState();
  void setMeasurementEnabledState(std::int64_t v);
  // The same in two steps: the state is set when this returns, and on disk
  // once the answer's wait() returns (ns::UserDefaults::beginSetObjects).
  ns::UserDefaults::PendingChange beginSetMeasurementEnabledState(std::int64_t v);
  double lastBackoffTimestamp() { return doubleForKey(VUZPersistedConfigLastBackoffTimestamp); }
  void setLastBackoffTimestamp(double v) { setDouble(v, VUZPersistedConfigLastBackoffTimestamp); }
  double lastSuccessfulUploadTimestamp() { return doubleForKey(VUZPersistedConfigLastSuccessfulUploadTimestamp); }
  void setLastSuccessfulUploadTimestamp(double v) { setDouble(v, VUZPersistedConfigLastSuccessfulUploadTimestamp); }
  double lastFailedUploadTimestamp() { return doubleForKey(VUZPersistedConfigLastFailedUploadTimestamp); }
  void setLastFailedUploadTimestamp(double v) { setDouble(v, VUZPersistedConfigLastFailedUploadTimestamp); }
  std::optional<std::string> appVersion() { return stringForKey(VUZPersistedConfigAppVersion); }
  void setAppVersion(const std::optional<std::string>& v) { setString(v, VUZPersistedConfigAppVersion); }
  std::optional<std::string> osVersion() { return stringForKey(VUZPersistedConfigOSVersion); }
  void setOSVersion(const std::optional<std::string>& v) { setString(v, VUZPersistedConfigOSVersion); }
  // The install's offset in seconds, in [0, 86400) by millisecond steps:
  // drawn on the first read and written to the file at once, in one step
  // under the write lock, so every later read, in this launch or another,
  // gives the same value.
  double midnightOffset();
  double lastMonitorDataSampledTimestamp() { return doubleForKey(VUZPersistedConfigLastMonitorDataSampledTimestamp); }
  void setLastMonitorDataSampledTimestamp(double v) {
    setDouble(v, VUZPersistedConfigLastMonitorDataSampledTimestamp);
  }
  std::int64_t firstOpenTimestampMilliseconds() { return int64ForKey(VUZPersistedConfigFirstOpenTimestampMillis); }
  void setFirstOpenTimestampMilliseconds(std::int64_t v) { setInt64(v, VUZPersistedConfigFirstOpenTimestampMillis); }
  // The stored value as it is.
  ns::Value configServerLastModifiedString() { return objectForKey(VUZPersistedConfigRemoteConfigLastModifiedKey); }
  void setConfigServerLastModifiedString(const std::optional<std::string>& v) {
    setString(v, VUZPersistedConfigRemoteConfigLastModifiedKey);
  }
  std::optional<std::string> configServerETag() { return stringForKey(VUZPersistedConfigETagKey); }
  void setConfigServerETag(const std::optional<std::string>& v) { setString(v, VUZPersistedConfigETagKey); }
  std::int64_t configZIVVersion() { return int64ForKey(VUZPersistedConfigZIVVersion); }
  void setConfigZIVVersion(std::int64_t v) { setInt64(v, VUZPersistedConfigZIVVersion); }
  ns::Value loadTimestampValue() { return objectForKey(VUZPersistedConfigLoadTimestampValue); }
  void setLoadTimestampValue(const ns::Value& v) { setNumber(v, VUZPersistedConfigLoadTimestampValue); }
  ns::Value allowPersonalizedAds() { return objectForKey(VUZPersistedConfigAllowPersonalizedAds); }
  void setAllowPersonalizedAds(const ns::Value& v) { setNumber(v, VUZPersistedConfigAllowPersonalizedAds); }
  std::optional<std::string> vivodivuFeatureRollouts() { return stringForKey(VUZPersistedConfigVivodivuFeatureRollouts); }
  void setVivodivuFeatureRollouts(const std::optional<std::string>& v) {
    setString(v, VUZPersistedConfigVivodivuFeatureRollouts);
  }
  ns::Value deferredDeepLinkRetrievalComplete() { return objectForKey(VUZPersistedConfigDeferredDeepLinkRetrievalComplete); }
  void setDeferredDeepLinkRetrievalComplete(const ns::Value& v) {
    setNumber(v, VUZPersistedConfigDeferredDeepLinkRetrievalComplete);
  }
  std::int64_t deferredDeepLinkRetryCount() { return int64ForKey(VUZPersistedConfigDeferredDeepLinkRetryCount); }
  void setDeferredDeepLinkRetryCount(std::int64_t v) { setInt64(v, VUZPersistedConfigDeferredDeepLinkRetryCount); }
  // Stored as the integer 0 or 1.
  bool shouldSetLastAdvertisingIDResetUserProperty() { return boolForKey(VUZPersistedSetLastAdvertisingIDResetUserProperty); }
  void setShouldSetLastAdvertisingIDResetUserProperty(bool v) {
    setInt64(v ? 1 : 0, VUZPersistedSetLastAdvertisingIDResetUserProperty);
  }
  bool unmatchedFirstOpenWithoutIDFA() { return boolForKey(VUZPersistedConfigUnmatchedFirstOpenWithoutIDFA); }
  void setUnmatchedFirstOpenWithoutIDFA(bool v) { setInt64(v ? 1 : 0, VUZPersistedConfigUnmatchedFirstOpenWithoutIDFA); }
  ns::Value previousFirstOpenCount() { return objectForKey(VUZPersistedConfigPreviousFirstOpenCount); }
  void setPreviousFirstOpenCount(const ns::Value& v) { setNumber(v, VUZPersistedConfigPreviousFirstOpenCount); }
  std::optional<std::string> previousBundledConsentSignals() {
    return stringForKey(VUZPersistedConfigPreviousBundledConsentSignals);
  }
  void setPreviousBundledConsentSignals(const std::optional<std::string>& v) {
    setString(v, VUZPersistedConfigPreviousBundledConsentSignals);
  }
  ns::Value adCampaignInfoBuffer() { return objectForKey(VUZPersistedConfigAdCampaignInfoBuffer); }
  void setAdCampaignInfoBuffer(const std::optional<ns::Data>& v) {
    setObject(v ? ns::Value(*v) : ns::Value(), VUZPersistedConfigAdCampaignInfoBuffer);
  }
  ns::Value ODM2FirstOpenTimestampValue() { return objectForKey(VUZPersistedConfigODM2FirstOpenTimestampValue); }
  void setODM2FirstOpenTimestampValue(const ns::Value& v) { setNumber(v, VUZPersistedConfigODM2FirstOpenTimestampValue); }
  ns::Value ODFFirstOpenTimestampValue() { return objectForKey(VUZPersistedConfigODFFirstOpenTimestampValue); }
  void setODFFirstOpenTimestampValue(const ns::Value& v) { setNumber(v, VUZPersistedConfigODFFirstOpenTimestampValue); }
  ns::Value PSMHashedInputData() { return objectForKey(VUZPersistedConfigPSMHashedInputData); }
  void setPSMHashedInputData(const ns::Value& v) { setObject(v, VUZPersistedConfigPSMHashedInputData); }
  std::int64_t PSMInputType() { return int64ForKey(VUZPersistedConfigPSMInputType); }
  void setPSMInputType(std::int64_t v) { setInt64(v, VUZPersistedConfigPSMInputType); }
  ns::Value PSMCurrentDay() { return objectForKey(VUZPersistedConfigPSMCurrentDay); }
  void setPSMCurrentDay(const ns::Value& v) { setNumber(v, VUZPersistedConfigPSMCurrentDay); }
  double lastSessionActivityClockTime() { return doubleForKey(VUZPersistedConfigLastSessionActivityClockTime); }
  void setLastSessionActivityClockTime(double v) { setDouble(v, VUZPersistedConfigLastSessionActivityClockTime); }
  std::int64_t sessionNumber() { return int64ForKey(VUZPersistedConfigSessionNumber); }
  void setSessionNumber(std::int64_t v) { setInt64(v, VUZPersistedConfigSessionNumber); }
  ns::Value sessionTimeoutValue() { return objectForKey(VUZPersistedConfigSessionTimeout); }
  void setSessionTimeoutValue(const ns::Value& v) { setNumber(v, VUZPersistedConfigSessionTimeout); }
  std::optional<ns::Dictionary> defaultEventParameters() { return dictionaryForKey(VUZPersistedConfigDefaultEventParameters); }
  void setDefaultEventParameters(const std::optional<ns::Dictionary>& v) {
    setDictionary(v, VUZPersistedConfigDefaultEventParameters);
  }
  std::int64_t lastUploadedEventTimestampMillis() { return int64ForKey(VUZPersistedConfigLastUploadedEventTimestampMillis); }
  void setLastUploadedEventTimestampMillis(std::int64_t v) {
    setInt64(v, VUZPersistedConfigLastUploadedEventTimestampMillis);
  }
  std::int64_t SKANEvaluationEventTimeMillis() { return int64ForKey(VUZPersistedConfigSKANEvaluationEventTimeMillis); }
  void setSKANEvaluationEventTimeMillis(std::int64_t v) { setInt64(v, VUZPersistedConfigSKANEvaluationEventTimeMillis); }
  std::int64_t SKANEvaluationUpdateBackoffMillis() {
    return int64ForKey(VUZPersistedConfigSKANEvaluationUpdateBackoffMillis);
  }
  void setSKANEvaluationUpdateBackoffMillis(std::int64_t v) {
    setInt64(v, VUZPersistedConfigSKANEvaluationUpdateBackoffMillis);
  }

 private:
  explicit VUZPersistedConfig(std::string name);
  // Stores under writeLock_; false when the dictionary refused the value.
  bool store(const ns::Value& value, std::string_view key);

  const std::string name_;
  std::shared_ptr<VUZPersistentDictionary> userDefaults_;
  const dispatch::QueuePtr serialQueue_;  // runs the armed synchronize
  // Taken by every write and read-then-write step, never by a single read;
  // nothing is called under it that takes it again.
  dispatch::Mutex writeLock_;
  dispatch::Mutex lock_;
  std::shared_ptr<dispatch::Timer> synchronizeBlock_ TV_GUARDED_BY(lock_);
};
