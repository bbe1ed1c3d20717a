/*
 * Pairs a table of expected settings with a fluent builder for the configuration messages that are
 * tested against it. A table row carries the key to put in a message and a reader that fetches the
 * resulting value from a VUZRemoteConfig as a double, so one loop can check settings of different
 * kinds. The builder writes fields straight into one held message, but gathers consent data in a
 * second message that build() attaches at the end. Repeated fields go through one helper that
 * reads the list, extends it and writes it back. Calls can be chained in nearly free order; the
 * exception is consent(), which starts the consent block afresh and so belongs before the calls
 * that add entries to it.
 */
#pragma once
// Helpers of the remote-settings tests, benchmark and fuzz target (header
// only): configuration messages built field by field.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Value.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace remote_config_test {

// The app ID that a ConfigBuilder writes when the test names none. As an inline variable it is one
// object across all translation units that include the header.
inline const std::string kAppID = "1:123456:macos:abcdef";

// CountInTime: a count read through the time lookup (the server's number is
// divided by 1000 before the bounds apply).
enum class Kind { Int32, Int64, Time, Bool, CountInTime };

// One expected setting. Numbers of all kinds are held as double, which is exact here: the largest
// bound in the table, 10485760, is far below 2^53. In each row the default lies within min and
// max, both inclusive.
struct Row {
  const char* key;
  // Tells a test how to phrase the server's value and how to interpret the bounds. For a
  // CountInTime row a server number of 250000 stands for a count of 250, while 500 becomes 0.5,
  // which is under that row's minimum of 1.
  Kind kind;
  // May coincide with a bound: the realtime upload interval has default 10 and minimum 10, so a
  // reading of 10 does not by itself show which of the two was applied.
  double defaultValue;
  // In the unit the accessor returns, so seconds for a Time row, even where the key ends in
  // "millis".
  double min;
  double max;
  // Calls the accessor anew on the given object each time and keeps no value between calls. A bool
  // comes back as 0.0 or 1.0.
  std::function<double(VUZRemoteConfig&)> read;
};

// The accessor has to be a macro argument because it is pasted in as a member call inside the
// lambda; a function parameter could not carry accessors with different return types. The lambda
// captures nothing, so a row does not depend on any particular VUZRemoteConfig. The macro is
// undefined again after the table to keep the short name ROW out of files that include this
// header.
#define ROW(kind, key, accessor, d, lo, hi) \
  Row { key, Kind::kind, d, lo, hi, [](VUZRemoteConfig& c) { return static_cast<double>(c.accessor()); } }

// Every setting: its key, kind, default and bounds (times in seconds), read
// through its accessor, as the settings are specified (written out here, not
// taken from the code under test).
inline const std::vector<Row>& settingsTable() {
  // Built on the first call, with initialisation that C++ makes thread-safe, and then shared. The
  // returned reference stays valid until static objects are destroyed at exit.
  static const std::vector<Row> rows = {
      ROW(Time, "measurement.upload.backoff_period", uploadingBackoffInterval, 43200, 3600, 604800),
      ROW(Int32, "measurement.audience.max_count", maxAudienceCount, 100, 0, 500),
      ROW(Int32, "measurement.audience.filter_max_count_per_audience", maxFiltersPerAudience, 10, 0, 100),
      ROW(Int32, "measurement.audience.filter_result_max_count", maxFilterResultCount, 200, 0, 2000),
      ROW(Int32, "measurement.audience.parameter_max_count_filter", maxParametersPerFilter, 25, 0, 250),
      ROW(Time, "measurement.upload.stale_data_deletion_interval", databaseDeleteStaleBundlesInterval, 86400, 3600,
          604800),
      ROW(Time, "measurement.upload.max_queue_time", maxQueueTime, 2419200, 604800, 7862400),
      ROW(Bool, "measurement.passthrough_experiment_reporting_enabled", passthroughExperimentReportingEnabled, 1, 0, 1),
      ROW(Time, "measurement.ad_id_cache_time", adIDCacheTime, 1, 0, 86400),
      ROW(Bool, "measurement.attmas_gate", gateIDFAOnATTMASEnabled, 0, 0, 1),
      ROW(Time, "measurement.monitoring.sample_period_millis", monitoringSamplePeriod, 86400, 0, 604800),
      ROW(Bool, "measurement.network.background_session_enabled", isNetworkBackgroundSessionEnabled, 0, 0, 1),
      ROW(Time, "measurement.network.network_timeout", networkTimeout, 60, 30, 3600),
      ROW(Time, "measurement.session.default_timeout_interval", sessionDefaultTimeoutInterval, 1800, 0, 86400),
      ROW(Time, "measurement.session.event_user_engagement_interval", sessionEventUserEngagementInterval, 3600, 0,
          86400),
      ROW(Bool, "measurement.collection.efficient_engagement_reporting_enabled", efficientEngagementReportingEnabled,
          0, 0, 1),
      ROW(Bool, "measurement.collection.redundant_engagement_removal_enabled", redundantEngagementRemovalEnabled, 0, 0,
          1),
      ROW(Int32, "measurement.upload.max_conversions_per_day", maxConversionsPerDay, 10000, 0, 1000000),
      ROW(Int32, "measurement.upload.max_events_per_day", maxEventsPerDay, 100000, 0, 1000000),
      ROW(Int32, "measurement.upload.max_public_events_per_day", maxPublicEventsPerDay, 50000, 0, 1000000),
      ROW(Int32, "measurement.upload.max_error_events_per_day", maxErrorEventsPerDay, 1000, 0, 1000000),
      ROW(Int32, "measurement.lifetimevalue.max_currency_tracked", maxTrackedCurrencies, 4, 1, 100),
      ROW(Int32, "measurement.upload.max_public_user_properties", maxPublicUserProperties, 100, 25, 100),
      ROW(Int32, "measurement.upload.max_event_name_cardinality", maxEventNameCardinality, 2000, 500, 2000),
      ROW(Int32, "measurement.upload.max_public_event_params", maxPublicEventParams, 100, 25, 100),
      ROW(Int32, "measurement.store.max_stored_events_per_app", maxEventsStored, 100000, 0, 1000000),
      ROW(Time, "measurement.upload.interval", uploadingInterval, 3600, 15, 86400),
      ROW(Time, "measurement.upload.initial_upload_delay_time", uploadingInitialDelayInterval, 15, 1, 86400),
      ROW(Int64, "measurement.upload.max_bundles", uploadMaxBundlesLimit, 100, 1, 10000),
      ROW(Int64, "measurement.upload.max_events_per_bundle", uploadMaxEventsPerBundle, 1000, 1, 1000000),
      ROW(Int64, "measurement.upload.max_batch_size", uploadMaxSizeLimitBytes, 65536, 0, 10485760),
      ROW(Int32, "measurement.upload.retry_count", uploadingRetryCount, 6, 1, 24),
      ROW(Time, "measurement.upload.retry_time", uploadingRetryInterval, 1800, 60, 86400),
      ROW(CountInTime, "measurement.upload.max_bundles_created_per_iteration", maxBundlesCreatedPerIteration, 100, 1,
          10000),
      ROW(Int32, "measurement.upload.max_realtime_events_per_day", maxRealtimeEventCountPerDay, 10, 0, 10),
      ROW(Time, "measurement.upload.debug_upload_interval", uploadingDebugModeInterval, 1, 1, 15),
      ROW(Time, "measurement.upload.realtime_upload_interval", uploadingRealTimeInterval, 10, 10, 15),
      ROW(Bool, "measurement.upload.blacklist_internal", blocklistInternal, 0, 0, 1),
      ROW(Bool, "measurement.upload.blacklist_public", blocklistPublic, 0, 0, 1),
      ROW(Bool, "measurement.event_sampling_enabled", isEventSamplingEnabled, 0, 0, 1),
      ROW(Int32, "measurement.account.time_zone_offset_minutes", analyticsAccountTimeZoneOffsetMinutes, 0, -900, 900),
      ROW(Bool, "measurement.quality.checksum", checksumEnabled, 0, 0, 1),
      ROW(Bool, "measurement.lifecycle.app_in_background_parameter", appInBackgroundParameterEnabled, 1, 0, 1),
      ROW(Int32, "measurement.upload.max_item_scoped_custom_parameters", maxItemScopedCustomParameters, 27, 10, 35),
      ROW(Int32, "measurement.upload.max_event_parameter_value_length", maxPublicEventParameterValueLength, 500, 100,
          500),
      ROW(Int32, "measurement.dma.dcu_event_max_realtime_daily_count", maxRealtimeDCUEventCountPerDay, 1, 0, 10),
      ROW(Int32, "measurement.psm_start_count", maxPSMStartCount, 3, 0, 10),
      ROW(Int32, "measurement.psm_retry_count", maxPSMRetryCount, 5, 0, 10),
      ROW(Time, "measurement.psm_retry_interval", PSMRetryInterval, 300, 30, 1800),
      ROW(Int32, "measurement.psm_prefix_email", hashPrefixBitLengthEmail, 14, 6, 20),
      ROW(Int32, "measurement.psm_prefix_phone", hashPrefixBitLengthPhone, 11, 6, 18),
      ROW(Int32, "measurement.psm_signin_delay", maxSignInDelayInDays, 60, 7, 90),
      ROW(Bool, "measurement.psm_session_start_enabled", PSMSessionStartEnabled, 1, 0, 1),
      ROW(Int32, "measurement.psm_session_prefix_email", PSMSessionStartHashPrefixBitLengthEmail, 13, 6, 20),
      ROW(Int32, "measurement.psm_session_prefix_phone", PSMSessionStartHashPrefixBitLengthPhone, 11, 6, 18),
      ROW(Bool, "measurement.psm_group_id_enabled", PSMGroupIDEnabled, 1, 0, 1),
      ROW(Int32, "measurement.psm_group_id_prefix_email", PSMGroupIDHashPrefixBitLengthEmail, 22, 6, 30),
      ROW(Bool, "measurement.odm2_enabled", adsOnDeviceConversionFeatureEnabled, 0, 0, 1),
      ROW(Bool, "measurement.odm2_session_start_enabled", ODM2SessionStartEnabled, 1, 0, 1),
      ROW(Bool, "measurement.odm2_group_id_enabled", ODM2GroupIDEnabled, 1, 0, 1),
      ROW(Bool, "measurement.odf_enabled", ODFEnabled, 1, 0, 1),
      ROW(Bool, "measurement.sbt_enabled", SBTEnabled, 0, 0, 1),
      ROW(Bool, "measurement.ddl.enabled", isDeferredDeepLinkEnabled, 1, 0, 1),
      ROW(Int32, "measurement.ddl.retry_count", maxDeferredDeepLinkRetryCount, 5, 0, 10),
      ROW(Time, "measurement.attribution.cache.ttl", attributionCacheTTLInterval, 604800, 86400, 2592000),
      ROW(Bool, "measurement.deep_link_url_enabled", deepLinkURLEnabled, 1, 0, 1),
      ROW(Bool, "measurement.url_collection_enabled", urlCollectionEnabled, 0, 0, 1),
      ROW(Time, "measurement.config.cache_time", remoteConfigCacheTimeInterval, 3600, 60, 86400),
      ROW(Bool, "measurement.session_stitching_token_enabled", sessionStitchingTokenFeatureEnabled, 0, 0, 1),
      ROW(Bool, "measurement.skan.update_conversion_value_enabled", SKANUpdateConversionValueEnabled, 0, 0, 1),
      ROW(Time, "measurement.skan.initial_cv_fetch_delay_sec", SKANInitialCVFetchDelay, 120, 30, 3600),
      ROW(Time, "measurement.skan.cv_fetch_retry_interval_sec", SKANCVFetchRetryInterval, 120, 30, 3600),
      ROW(Int32, "measurement.skan.cv_fetch_retry_limit", SKANCVFetchRetryLimit, 4, 1, 10),
      ROW(Time, "measurement.skan.first_window.initial_cv_fetch_delay_sec", SKANFirstWindowCVFetchDelay, 20, 1, 3600),
      ROW(Time, "measurement.skan.first_window.cv_fetch_retry_interval_sec", SKANFirstWindowCVFetchRetryInterval, 120,
          30, 3600),
      ROW(Int32, "measurement.skan.first_window.cv_fetch_retry_limit", SKANFirstWindowCVFetchRetryLimit, 4, 1, 10),
      ROW(Time, "measurement.skan.first_window.upload_interval_sec", SKANFirstWindowUploadInterval, 1800, 15, 86400),
      ROW(Bool, "measurement.customer_type_enabled", customerTypeEnabled, 1, 0, 1),
      ROW(Bool, "measurement.diagnostics.enabled", diagnosticsEnabled, 1, 0, 1),
      ROW(Time, "measurement.upload.diagnostic_upload_interval", diagnosticsUploadInterval, 3600, 60, 86400),
      ROW(Bool, "measurement.app_config_diagnostics.enabled", appConfigDiagnosticsEnabled, 1, 0, 1),
      // The switch alone: the server-side tagging answer also needs a configuration block (below).
      Row{"measurement.sst_upload_enabled", Kind::Bool, 1, 0, 1,
          [](VUZRemoteConfig& c) { return c.boolValueFromCacheWithKey("measurement.sst_upload_enabled", 1) ? 1.0 : 0.0; }},
  };
  return rows;
}
#undef ROW

// A configuration message, written through the accessors the way a decoded one reads.
class ConfigBuilder {
 public:
  // Begins with a message that holds only the app ID. Everything else stays absent until its
  // method is called, so a test can tell an absent field from one set to zero or false.
  explicit ConfigBuilder(const std::string& appID = kAppID) : config_(ANMPBMeasurementConfig::initWithMessageInfo()) {
    NANOSetString(config_, ANMPBMeasurementConfigField::ziv_app_id, appID);
  }
  // A single field, not a list: a second call replaces the first number.
  ConfigBuilder& version(std::int64_t v) {
    NANOSetInt64(config_, ANMPBMeasurementConfigField::version, v);
    return *this;
  }
  // Clears the field instead of writing an empty text, which makes the message one without an app
  // ID. Needed because the constructor always writes one.
  ConfigBuilder& withoutAppID() {
    NANOClearField(config_, ANMPBMeasurementConfigField::ziv_app_id);
    return *this;
  }
  // The value is text whatever the kind of setting, so a count of 8 is passed as "8". Nothing is
  // checked against settingsTable(), which lets a test send unknown keys or malformed values. A
  // key given twice yields two entries in call order, not a replacement.
  ConfigBuilder& setting(const std::string& key, const std::string& value) {
    auto s = ANMPBSetting::initWithMessageInfo();
    NANOSetString(s, ANMPBSettingField::name, key);
    NANOSetString(s, ANMPBSettingField::value, value);
    return append(ANMPBMeasurementConfigField::settings, s);
  }
  // A setting without a value, or without a key.
  ConfigBuilder& settingWithoutValue(const std::string& key) {
    // The value field is never touched here, which differs from calling setting() with an empty
    // text, where the field is written.
    auto s = ANMPBSetting::initWithMessageInfo();
    NANOSetString(s, ANMPBSettingField::name, key);
    return append(ANMPBMeasurementConfigField::settings, s);
  }
  // An argument left at nullopt leaves its field out of the entry. That is distinct from passing
  // false or 0, which writes the field.
  ConfigBuilder& eventConfig(const std::string& name, std::optional<bool> blocked = std::nullopt,
                             std::optional<bool> customConversion = std::nullopt,
                             std::optional<std::int32_t> samplingRate = std::nullopt) {
    auto e = ANMPBEventConfig::initWithMessageInfo();
    NANOSetString(e, ANMPBEventConfigField::name, name);
    // Tests whether a value was given, not whether it is true: an optional holding false enters
    // the branch and writes false.
    if (blocked) NANOSetBool(e, ANMPBEventConfigField::is_blocklisted, *blocked);
    if (customConversion) NANOSetBool(e, ANMPBEventConfigField::is_custom_conversion, *customConversion);
    if (samplingRate) NANOSetInt32(e, ANMPBEventConfigField::sampling_rate, *samplingRate);
    return append(ANMPBMeasurementConfigField::event_config, e);
  }
  // A program from its wire bytes (the script tests' programBytes writes them).
  ConfigBuilder& program(const std::vector<std::uint8_t>& bytes) {
    auto p = ANMPBProgram::initWithBuffer(bytes);
    // Stops the test at the bad input. Otherwise a null program would be appended and the failure
    // would surface later, away from its cause.
    if (!p) throw std::invalid_argument("program bytes do not decode");
    return append(ANMPBMeasurementConfigField::dynamic_event_editing, p);
  }
  // With nullopt the entry is still appended, only without a name, so the list grows by one either
  // way.
  ConfigBuilder& dataControl(const std::optional<std::string>& name) {
    auto d = ANMPBDataControl::initWithMessageInfo();
    if (name) NANOSetString(d, ANMPBDataControlField::name, *name);
    return append(ANMPBMeasurementConfigField::data_controls, d);
  }
  ConfigBuilder& uploadSubdomain(const std::string& subdomain) {
    NANOSetString(config_, ANMPBMeasurementConfigField::upload_subdomain, subdomain);
    return *this;
  }
  // An empty consent block (DMA region absent) unless entries follow.
  ConfigBuilder& consent(std::optional<bool> isDMARegion = std::nullopt) {
    // Assigns a new block even if one exists, so entries added earlier are dropped. Call it before
    // consentDefault() and the other entry methods; after consentDefault(1, 1), a call to
    // consent(true) leaves a block with the region flag and no defaults.
    consent_ = ANMPBConsentConfig::initWithMessageInfo();
    // Three states are possible: absent, false and true. Leaving the argument out gives the first.
    if (isDMARegion) NANOSetBool(consent_, ANMPBConsentConfigField::field_4, *isDMARegion);
    return *this;
  }
  // Shares consentEntry() with regionalDefault(); only the list that receives the entry differs.
  // Type and status are written as raw integers without a range check, so values outside the known
  // ones can be tested too.
  ConfigBuilder& consentDefault(std::int32_t type, std::int32_t status) {
    return consentEntry(ANMPBConsentConfigField::defaults, type, status);
  }
  // Goes to a list of its own, so the same type can appear here and in consentDefault() with
  // different statuses, neither overwriting the other.
  ConfigBuilder& regionalDefault(std::int32_t type, std::int32_t status) {
    return consentEntry(ANMPBConsentConfigField::enforced_defaults, type, status);
  }
  // Creates the consent block if there is none yet, so a test that only needs delegations can skip
  // consent().
  ConfigBuilder& consentDelegation(std::int32_t type, std::int32_t delegatedTo) {
    ensureConsent();
    auto e = ANMPBConsentDelegationEntry::initWithMessageInfo();
    NANOSetInt32(e, ANMPBConsentDelegationEntryField::type, type);
    NANOSetInt32(e, ANMPBConsentDelegationEntryField::delegated_type, delegatedTo);
    appendTo(consent_, ANMPBConsentConfigField::delegations, e);
    return *this;
  }
  // As in dataControl(), nullopt adds an entry that has no name.
  ConfigBuilder& corePlatformService(const std::optional<std::string>& name) {
    ensureConsent();
    auto e = ANMPBCorePlatformServiceEntry::initWithMessageInfo();
    if (name) NANOSetString(e, ANMPBCorePlatformServiceEntryField::name, *name);
    appendTo(consent_, ANMPBConsentConfigField::core_platform_services, e);
    return *this;
  }
  // Fields 1 to 3 of the private set membership block; none: absent.
  ConfigBuilder& psm(std::optional<std::int32_t> email, std::optional<std::int32_t> phone,
                     std::optional<std::int32_t> signInDelay) {
    auto p = ANMPBPsmSetting::initWithMessageInfo();
    if (email) NANOSetInt32(p, ANMPBPsmSettingField::l_email_first_open, *email);
    if (phone) NANOSetInt32(p, ANMPBPsmSettingField::l_phone_first_open, *phone);
    if (signInDelay) NANOSetInt32(p, ANMPBPsmSettingField::max_sign_in_delay_days, *signInDelay);
    // The block is attached even when all three arguments are nullopt, which gives a present but
    // empty block. To have no block at all, do not call psm(). A second call replaces the whole
    // block and does not merge: psm(14, ...) followed by psm(nullopt, 11, ...) leaves no email
    // value.
    NANOSetMessage(config_, ANMPBMeasurementConfigField::psm_setting, p);
    return *this;
  }
  // The defaults written as {} are empty optionals, not empty texts, so headers and the alternate
  // address are absent unless given.
  ConfigBuilder& sst(const std::optional<std::string>& uploadURL, const std::optional<std::string>& headers = {},
                     const std::optional<std::string>& alternateURL = {},
                     std::optional<std::int32_t> percentage = std::nullopt) {
    auto s = ANMPBSstSetting::initWithMessageInfo();
    if (uploadURL) NANOSetString(s, ANMPBSstSettingField::upload_url, *uploadURL);
    if (headers) NANOSetString(s, ANMPBSstSettingField::http_headers, *headers);
    if (alternateURL) NANOSetString(s, ANMPBSstSettingField::alternate_upload_url, *alternateURL);
    if (percentage) NANOSetInt32(s, ANMPBSstSettingField::upload_percentage, *percentage);
    // Set once per call as a whole, so the values of an earlier sst() call do not survive a later
    // one.
    NANOSetMessage(config_, ANMPBMeasurementConfigField::sst_setting, s);
    return *this;
  }
  // An audience definition (the configuration's audiences, tag 6).
  ConfigBuilder& audience(const std::shared_ptr<ANMPBAudience>& definition) { return append(5, definition); }
  // Replaces the complete list, unlike the methods that append one element. Pass all the IDs in
  // one call.
  ConfigBuilder& experimentIDs(const ns::Array& ids) {
    NANOSetArray(config_, ANMPBMeasurementConfigField::experiment_ids, ids);
    return *this;
  }

  // Leaves the builder's own messages in place, and returns a message object newly made over the
  // message info of config_.
  std::shared_ptr<ANMPBMeasurementConfig> build() {
    // Consent is attached only now because its entries are collected in consent_ while the chain
    // runs. A consent_ that is still null means no consent method was called, and the field stays
    // absent.
    if (consent_) NANOSetMessage(config_, ANMPBMeasurementConfigField::consent_config, consent_);
    return ANMPBMeasurementConfig::initWithMessageInfo(config_->messageInfo());
  }

 private:
  // Adds to a list of the top-level message and returns the builder for chaining. Entries of the
  // consent block call appendTo() directly, since their list lives in consent_.
  template <class T>
  ConfigBuilder& append(std::int32_t index, const std::shared_ptr<T>& element) {
    appendTo(config_, index, element);
    return *this;
  }
  // Extends a repeated field by one element. Messages offer get and set of a whole array here, so
  // the list is read, grown and stored again: three setting() calls store lists of one, two and
  // three entries. Existing entries keep their order and duplicates are kept.
  template <class M, class T>
  static void appendTo(const std::shared_ptr<M>& message, std::int32_t index, const std::shared_ptr<T>& element) {
    // The getter needs the element's class; it is taken from the pointer type T, so the index
    // passed in must name a list of that same type.
    ns::Value list = NANOGetArray(message, index, T::messageClass());
    // A field that was never set may give no array; the first append then starts from an empty
    // list.
    ns::Array items = list.isArray() ? list.asArray() : ns::Array{};
    items.emplace_back(element);
    // Without this the new element would exist only in the local list and never reach the message.
    NANOSetArray(message, index, items);
  }
  // Keeps a block that already exists, unlike consent(), so entry methods can be called repeatedly
  // and in any order among themselves.
  void ensureConsent() {
    if (!consent_) consent_ = ANMPBConsentConfig::initWithMessageInfo();
  }
  // The index selects the list inside the consent block, not in the configuration. Both lists it
  // serves hold the same entry class.
  ConfigBuilder& consentEntry(std::int32_t index, std::int32_t type, std::int32_t status) {
    ensureConsent();
    auto e = ANMPBConsentDefaultEntry::initWithMessageInfo();
    NANOSetInt32(e, ANMPBConsentDefaultEntryField::type, type);
    NANOSetInt32(e, ANMPBConsentDefaultEntryField::status, status);
    appendTo(consent_, index, e);
    return *this;
  }

  // Never null: the constructor creates it and no method reassigns it.
  std::shared_ptr<ANMPBMeasurementConfig> config_;
  // Null until a consent method is called, and written into config_ only by build().
  std::shared_ptr<ANMPBConsentConfig> consent_;
};

}  // namespace remote_config_test
