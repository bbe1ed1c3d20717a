/*
 * Serves named measurement settings, each with a key, a default and bounds, and remembers the
 * answers until the settings change. A named accessor asks remembered() for its slot; on a miss,
 * the lambda it passes goes through a typed reader down to numberFromCacheWithKey, and the reader
 * falls back to the default when the number it gets is unusable. settingsDidChange moves a shared
 * generation on, which makes older answers stale without clearing them. VUZMeasurementRemoteConfig
 * chooses between the engine's settings and one built-in object, and VUZHandedRemoteSettings puts
 * a handed-in object ahead of both.
 */
#include "measurement/core/VUZRemoteSettings.h"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "dispatch/ThreadSafety.h"
#include "foundation/NoDestroy.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZMonitor.h"

namespace {

// The integer part of a number answer, when it is a finite number that fits.
template <class Int>
std::optional<Int> integerOf(const ns::Value& number) {
  // The integer form is tried before the double form because a double cannot hold every 64-bit
  // integer: 9007199254740993 would come back as 9007199254740992.
  if (auto i = number.ifInteger()) {
    // A whole number outside Int gives no answer instead of wrapping. For a 32-bit Int, 3000000000
    // yields nullopt, and the reader then uses its default.
    if (*i < std::numeric_limits<Int>::min() || *i > std::numeric_limits<Int>::max()) return std::nullopt;
    return static_cast<Int>(*i);
  }
  // A boolean counts as 1 or 0, which lets boolValueFromCacheWithKey, itself built on an integer
  // read, accept true and false.
  if (auto b = number.ifBool()) return static_cast<Int>(*b ? 1 : 0);
  if (auto d = number.ifDouble()) {
    // Truncation goes toward zero, so 2.9 gives 2 and -2.9 gives -2. It comes before the range
    // check, so 2147483647.5 still fits a 32-bit Int.
    const double t = std::trunc(*d);
    // The upper limit 2^(bits-1) is exact as a double; the lower one is -2^(bits-1).
    const double limit = std::ldexp(1.0, std::numeric_limits<Int>::digits);
    // The upper test excludes the limit itself, since 2^31 does not fit a 32-bit Int while -2^31
    // does. Comparing with the largest 64-bit integer would not work, as that rounds up to 2^63 as
    // a double. NaN and infinities pass through trunc unchanged and are refused here; casting any
    // of these values would be undefined behaviour.
    if (!std::isfinite(t) || t < -limit || t >= limit) return std::nullopt;
    return static_cast<Int>(t);
  }
  return std::nullopt;
}

// The named settings, one slot each where the accessor remembers its answer.
// clang-format off
enum class Slot : std::size_t {
  // A new setting needs its own entry here. Two accessors sharing a slot would return each other's
  // answers. The order is free, because the values serve only as indexes into an array that lives
  // in memory.
  uploadingBackoffInterval, maxAudienceCount, maxFiltersPerAudience, maxFilterResultCount, maxParametersPerFilter,
  databaseDeleteStaleBundlesInterval, maxQueueTime, passthroughExperimentReportingEnabled, adIDCacheTime,
  gateIDFAOnATTMASEnabled, monitoringSamplePeriod, isNetworkBackgroundSessionEnabled, networkTimeout,
  sessionDefaultTimeoutInterval, sessionEventUserEngagementInterval, efficientEngagementReportingEnabled,
  redundantEngagementRemovalEnabled, maxConversionsPerDay, maxEventsPerDay, maxPublicEventsPerDay,
  maxErrorEventsPerDay, maxTrackedCurrencies, maxPublicUserProperties, maxEventNameCardinality, maxPublicEventParams,
  maxPublicEventParameterValueLength, maxEventsStored, uploadingInterval, uploadingInitialDelayInterval,
  uploadMaxBundlesLimit, uploadMaxEventsPerBundle, uploadMaxSizeLimitBytes, uploadingRetryCount,
  uploadingRetryInterval, maxBundlesCreatedPerIteration, maxRealtimeEventCountPerDay, uploadingDebugModeInterval,
  uploadingRealTimeInterval, blocklistInternal, blocklistPublic, isEventSamplingEnabled,
  analyticsAccountTimeZoneOffsetMinutes, checksumEnabled, appInBackgroundParameterEnabled,
  maxItemScopedCustomParameters, maxRealtimeDCUEventCountPerDay, maxPSMStartCount, maxPSMRetryCount, PSMRetryInterval,
  hashPrefixBitLengthEmail, hashPrefixBitLengthPhone, maxSignInDelayInDays, PSMSessionStartEnabled,
  PSMSessionStartHashPrefixBitLengthEmail, PSMSessionStartHashPrefixBitLengthPhone, PSMGroupIDEnabled,
  PSMGroupIDHashPrefixBitLengthEmail, adsOnDeviceConversionFeatureEnabled, ODM2SessionStartEnabled,
  ODM2GroupIDEnabled, ODFEnabled, SBTEnabled, isDeferredDeepLinkEnabled, maxDeferredDeepLinkRetryCount,
  attributionCacheTTLInterval, deepLinkURLEnabled, urlCollectionEnabled, remoteConfigCacheTimeInterval,
  sessionStitchingTokenFeatureEnabled, SKANUpdateConversionValueEnabled, SKANInitialCVFetchDelay,
  SKANCVFetchRetryInterval, SKANCVFetchRetryLimit, SKANFirstWindowCVFetchDelay, SKANFirstWindowCVFetchRetryInterval,
  SKANFirstWindowCVFetchRetryLimit, SKANFirstWindowUploadInterval, customerTypeEnabled, diagnosticsEnabled,
  // count must stay last: it is not a setting but the number of slots, and it sizes the answers
  // array.
  diagnosticsUploadInterval, appConfigDiagnosticsEnabled, count
};
// clang-format on

// A remembered answer: its bits and the generation of the settings it was
// read from (0: none yet).
struct RememberedAnswer {
  // Published after the bits, so a reader that sees the current generation here also sees bits at
  // least as new.
  std::atomic<std::uint64_t> generation{0};
  // Holds a double, an integer or a bool in one 64-bit word, so that a reader without the lock
  // cannot see half of a value. The word does not record which type was stored.
  std::atomic<std::uint64_t> bits{0};
};

// Packs an answer into a slot word. Integers are widened with their sign first, so -900 becomes
// 0xFFFFFFFFFFFFFC7C and valueOf gets -900 back. A double keeps its exact bit pattern instead of
// being converted to a whole number.
template <class T>
std::uint64_t bitsOf(T value) {
  if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<std::uint64_t>(value);
  } else {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  }
}

// The inverse of bitsOf, correct only when T is the type the word was packed from. Each slot must
// therefore be used with one type throughout.
template <class T>
T valueOf(std::uint64_t bits) {
  if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(bits);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bits != 0;
  } else {
    return static_cast<T>(static_cast<std::int64_t>(bits));
  }
}

}  // namespace

// The generation counts the changes of the settings; an answer is good while
// it carries the current one. Answers are written under the mutex, and only
// for the generation they were read in, so that an answer read before a
// change never passes for one read after it.
struct VUZRemoteSettings::RememberedAnswers {
  // Starts at 1 while the slots start at 0, so on first use no slot matches and each one is read.
  std::atomic<std::uint64_t> generation{1};
  // Guards the writes to the slots and the moves of the generation, not the reads; a remembered
  // answer is returned without locking.
  dispatch::Mutex mutex;
  std::array<RememberedAnswer, static_cast<std::size_t>(Slot::count)> answers;
};

// The constructor and destructor are defined after RememberedAnswers because make_unique and the
// deletion through the pointer both need the complete type.
VUZRemoteSettings::VUZRemoteSettings() : remembered_(std::make_unique<RememberedAnswers>()) {}

VUZRemoteSettings::~VUZRemoteSettings() = default;

// Call this after the new settings can be read, not before. If it came first, another thread could
// read an old value under the new generation and keep it until the next change.
void VUZRemoteSettings::settingsDidChange() {
  dispatch::MutexLock lock(remembered_->mutex);
  // One increment outdates all slots at once. Their old bits stay in place until the next read of
  // each setting overwrites them. Taking the lock keeps the increment from falling between the
  // check and the store in remembered().
  remembered_->generation.fetch_add(1, std::memory_order_acq_rel);
}

// Returns the slot's answer if it belongs to the current generation, otherwise runs read and tries
// to store the result. Several threads that miss together may each run read, so it must tolerate
// being repeated and run in parallel. The slot's type is a template parameter, as Slot is local to
// this file.
template <class T, class SlotType, class Read>
T VUZRemoteSettings::remembered(SlotType slot, Read read) {
  RememberedAnswers& memory = *remembered_;
  RememberedAnswer& answer = memory.answers[static_cast<std::size_t>(slot)];
  // The generation is taken before the read and kept. Loading it afterwards could label a value
  // from the old settings with the new generation.
  const std::uint64_t generation = memory.generation.load(std::memory_order_acquire);
  if (answer.generation.load(std::memory_order_acquire) == generation) {
    // Relaxed is enough here, because the acquire load of the slot's generation already orders
    // this load after the matching store of the bits.
    return valueOf<T>(answer.bits.load(std::memory_order_relaxed));
  }
  // Runs without the lock, so a slow read does not hold up other settings, and a call to
  // settingsDidChange from within it would not deadlock.
  const T value = read();
  dispatch::MutexLock lock(memory.mutex);
  // Stores only if nothing changed during the read. Say the read began in generation 5 and
  // settingsDidChange moved it to 6: the value still goes to this caller, but the slot stays stale
  // and the next call reads again. The relaxed load suffices because the generation moves only
  // under this mutex.
  if (memory.generation.load(std::memory_order_relaxed) == generation) {
    // The bits must go in before the generation. In the other order, a reader could match the new
    // generation and pick up the previous bits.
    answer.bits.store(bitsOf(value), std::memory_order_relaxed);
    answer.generation.store(generation, std::memory_order_release);
  }
  return value;
}

// The point where every typed reader gets its number. This implementation keeps no values of its
// own: it answers with the default and uses neither the bounds nor the conversion block.
ns::Value VUZRemoteSettings::numberFromCacheWithKey(const std::string& key, const ns::Value& defaultValue,
                                                    const ns::Value&, const ns::Value&, const NumberBlock&) {
  if (key.empty()) {
    VUZMeasurementMonitor().logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
    // A null value is not a number, so the typed readers turn it into their own default; the
    // caller of an accessor sees no failure.
    return ns::Value();
  }
  // The default goes back unconverted. For time settings it is already in seconds, so 3600 stays
  // 3600 and is not divided by 1000.
  return defaultValue;
}

// No value means the flag is undecided, which sends flaggedBool on to the setting's key. That
// differs from an answer of false, which would settle the matter.
std::optional<bool> VUZRemoteSettings::experimentFlagValue(const std::string&) const { return std::nullopt; }

// The bounds are passed down to numberFromCacheWithKey. What is checked here is only that the
// answer is numeric and fits 32 bits; otherwise the default is returned.
std::int32_t VUZRemoteSettings::intValueFromCacheWithKey(const std::string& key, std::int32_t defaultValue,
                                                         std::int32_t maxValue, std::int32_t minValue) {
  const ns::Value number = numberFromCacheWithKey(key, defaultValue, maxValue, minValue, nullptr);
  return integerOf<std::int32_t>(number).value_or(defaultValue);
}

std::int64_t VUZRemoteSettings::int64ValueFromCacheWithKey(const std::string& key, std::int64_t defaultValue,
                                                           std::optional<std::int64_t> maxValue,
                                                           std::optional<std::int64_t> minValue) {
  // A missing bound travels as a null value, not as 0, which would be a real limit.
  const ns::Value number = numberFromCacheWithKey(key, defaultValue, maxValue ? ns::Value(*maxValue) : ns::Value(),
                                                  minValue ? ns::Value(*minValue) : ns::Value(), nullptr);
  return integerOf<std::int64_t>(number).value_or(defaultValue);
}

// Defaults and bounds are given in seconds, while the block handed down converts a number from
// milliseconds. An implementation of numberFromCacheWithKey has to apply the block to a fetched
// number but not to the default.
double VUZRemoteSettings::timeIntervalInSecondsFromCacheWithKey(const std::string& key, double defaultValue,
                                                                double maxValue, double minValue) {
  // Built once on first use and shared by all later calls. It is not destroyed, so a setting read
  // during process exit still finds a valid block.
  static const NumberBlock& millisecondsToSeconds =
      ns::neverDestroyed<NumberBlock>([](const ns::Value& milliseconds) -> ns::Value {
        // Fractions of a millisecond are dropped before the division: 1500.9 becomes 1500 and then
        // 1.5 seconds. Something that is no usable number gives null, so the caller can fall back.
        const auto whole = integerOf<std::int64_t>(milliseconds);
        if (!whole) return ns::Value();
        return ns::Value(static_cast<double>(*whole) / 1000.0);
      });
  const ns::Value number = numberFromCacheWithKey(key, defaultValue, maxValue, minValue, millisecondsToSeconds);
  if (!number.isNumber()) return defaultValue;
  const double seconds = number.numberAsDouble();
  // Infinity and NaN are replaced as well, since either would upset timers and comparisons that
  // use the interval.
  return std::isfinite(seconds) ? seconds : defaultValue;
}

// Only 1 counts as true. With the number 2 the result is false, not true, and 1.9 is true because
// it is first cut to 1. An unusable value gives the default, so pass 0 or 1 there.
bool VUZRemoteSettings::boolValueFromCacheWithKey(const std::string& key, std::int32_t defaultValue) {
  return intValueFromCacheWithKey(key, defaultValue, 1, 0) == 1;
}

// An experiment flag with a value wins over the key, even when that value is false. Accessors
// remember the combined result, so a flag that changes is noticed only after settingsDidChange.
bool VUZRemoteSettings::flaggedBool(const std::string& flagName, const std::string& key, std::int32_t defaultValue) {
  if (auto flag = experimentFlagValue(flagName)) return *flag;
  return boolValueFromCacheWithKey(key, defaultValue);
}

// The settings table: key, default, maximum, minimum (times in seconds).
double VUZRemoteSettings::uploadingBackoffInterval() {
  return remembered<double>(Slot::uploadingBackoffInterval, [&] {
    // Half a day by default, between one hour and seven days.
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.backoff_period", 43200, 604800, 3600);
  });
}
std::int32_t VUZRemoteSettings::maxAudienceCount() {
  return remembered<std::int32_t>(
      Slot::maxAudienceCount, [&] { return intValueFromCacheWithKey("measurement.audience.max_count", 100, 500, 0); });
}
std::int32_t VUZRemoteSettings::maxFiltersPerAudience() {
  return remembered<std::int32_t>(Slot::maxFiltersPerAudience, [&] {
    return intValueFromCacheWithKey("measurement.audience.filter_max_count_per_audience", 10, 100, 0);
  });
}
std::int32_t VUZRemoteSettings::maxFilterResultCount() {
  return remembered<std::int32_t>(Slot::maxFilterResultCount, [&] {
    return intValueFromCacheWithKey("measurement.audience.filter_result_max_count", 200, 2000, 0);
  });
}
std::int32_t VUZRemoteSettings::maxParametersPerFilter() {
  return remembered<std::int32_t>(Slot::maxParametersPerFilter, [&] {
    return intValueFromCacheWithKey("measurement.audience.parameter_max_count_filter", 25, 250, 0);
  });
}
double VUZRemoteSettings::databaseDeleteStaleBundlesInterval() {
  return remembered<double>(Slot::databaseDeleteStaleBundlesInterval, [&] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.stale_data_deletion_interval", 86400, 604800,
                                                 3600);
  });
}
double VUZRemoteSettings::maxQueueTime() {
  return remembered<double>(Slot::maxQueueTime, [&] {
    // 28 days by default, between 7 and 91 days.
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.max_queue_time", 2419200, 7862400, 604800);
  });
}
bool VUZRemoteSettings::passthroughExperimentReportingEnabled() {
  return remembered<bool>(Slot::passthroughExperimentReportingEnabled, [&] {
    // The flag name has no "measurement." prefix but the key does; the two strings are looked up
    // separately and are not interchangeable.
    return flaggedBool("passthrough_experiment_reporting_enabled",
                       "measurement.passthrough_experiment_reporting_enabled", 1);
  });
}
double VUZRemoteSettings::adIDCacheTime() {
  return remembered<double>(Slot::adIDCacheTime, [&] {
    // One second by default, up to a day; the minimum of 0 is a permitted value.
    return timeIntervalInSecondsFromCacheWithKey("measurement.ad_id_cache_time", 1, 86400, 0);
  });
}
bool VUZRemoteSettings::gateIDFAOnATTMASEnabled() {
  return remembered<bool>(Slot::gateIDFAOnATTMASEnabled,
                          [&] { return boolValueFromCacheWithKey("measurement.attmas_gate", 0); });
}
double VUZRemoteSettings::monitoringSamplePeriod() {
  return remembered<double>(Slot::monitoringSamplePeriod, [&] {
    // The default and bounds are in seconds here too, despite the ending of the key: one day, with
    // seven days at most.
    return timeIntervalInSecondsFromCacheWithKey("measurement.monitoring.sample_period_millis", 86400, 604800, 0);
  });
}
bool VUZRemoteSettings::isNetworkBackgroundSessionEnabled() {
  return remembered<bool>(Slot::isNetworkBackgroundSessionEnabled, [&] {
    return boolValueFromCacheWithKey("measurement.network.background_session_enabled", 0);
  });
}
double VUZRemoteSettings::networkTimeout() {
  return remembered<double>(Slot::networkTimeout, [&] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.network.network_timeout", 60, 3600, 30);
  });
}
double VUZRemoteSettings::sessionDefaultTimeoutInterval() {
  return remembered<double>(Slot::sessionDefaultTimeoutInterval, [&] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.session.default_timeout_interval", 1800, 86400, 0);
  });
}
double VUZRemoteSettings::sessionEventUserEngagementInterval() {
  return remembered<double>(Slot::sessionEventUserEngagementInterval, [&] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.session.event_user_engagement_interval", 3600, 86400, 0);
  });
}
bool VUZRemoteSettings::efficientEngagementReportingEnabled() {
  return remembered<bool>(Slot::efficientEngagementReportingEnabled, [&] {
    return boolValueFromCacheWithKey("measurement.collection.efficient_engagement_reporting_enabled", 0);
  });
}
bool VUZRemoteSettings::redundantEngagementRemovalEnabled() {
  return remembered<bool>(Slot::redundantEngagementRemovalEnabled, [&] {
    return boolValueFromCacheWithKey("measurement.collection.redundant_engagement_removal_enabled", 0);
  });
}
std::int32_t VUZRemoteSettings::maxConversionsPerDay() {
  return remembered<std::int32_t>(Slot::maxConversionsPerDay, [&] {
    return intValueFromCacheWithKey("measurement.upload.max_conversions_per_day", 10000, 1000000, 0);
  });
}
std::int32_t VUZRemoteSettings::maxEventsPerDay() {
  return remembered<std::int32_t>(Slot::maxEventsPerDay, [&] {
    return intValueFromCacheWithKey("measurement.upload.max_events_per_day", 100000, 1000000, 0);
  });
}
std::int32_t VUZRemoteSettings::maxPublicEventsPerDay() {
  return remembered<std::int32_t>(Slot::maxPublicEventsPerDay, [&] {
    return intValueFromCacheWithKey("measurement.upload.max_public_events_per_day", 50000, 1000000, 0);
  });
}
std::int32_t VUZRemoteSettings::maxErrorEventsPerDay() {
  return remembered<std::int32_t>(Slot::maxErrorEventsPerDay, [&] {
    return intValueFromCacheWithKey("measurement.upload.max_error_events_per_day", 1000, 1000000, 0);
  });
}
std::int32_t VUZRemoteSettings::maxTrackedCurrencies() {
  return remembered<std::int32_t>(Slot::maxTrackedCurrencies, [&] {
    // The minimum is 1 where the other counts above allow 0, so the permitted range does not
    // include switching this off.
    return intValueFromCacheWithKey("measurement.lifetimevalue.max_currency_tracked", 4, 100, 1);
  });
}
// The next four use their maximum as their default.
std::int32_t VUZRemoteSettings::maxPublicUserProperties() {
  return remembered<std::int32_t>(Slot::maxPublicUserProperties, [&] {
    return intValueFromCacheWithKey("measurement.upload.max_public_user_properties", 100, 100, 25);
  });
}
std::int32_t VUZRemoteSettings::maxEventNameCardinality() {
  return remembered<std::int32_t>(Slot::maxEventNameCardinality, [&] {
    return intValueFromCacheWithKey("measurement.upload.max_event_name_cardinality", 2000, 2000, 500);
  });
}
std::int32_t VUZRemoteSettings::maxPublicEventParams() {
  return remembered<std::int32_t>(Slot::maxPublicEventParams, [&] {
    return intValueFromCacheWithKey("measurement.upload.max_public_event_params", 100, 100, 25);
  });
}
std::int32_t VUZRemoteSettings::maxPublicEventParameterValueLength() {
  return remembered<std::int32_t>(Slot::maxPublicEventParameterValueLength, [&] {
    return intValueFromCacheWithKey("measurement.upload.max_event_parameter_value_length", 500, 500, 100);
  });
}
std::int32_t VUZRemoteSettings::maxEventsStored() {
  return remembered<std::int32_t>(Slot::maxEventsStored, [&] {
    return intValueFromCacheWithKey("measurement.store.max_stored_events_per_app", 100000, 1000000, 0);
  });
}
double VUZRemoteSettings::uploadingInterval() {
  return remembered<double>(Slot::uploadingInterval, [&] {
    // One hour by default, from 15 seconds up to a day.
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.interval", 3600, 86400, 15);
  });
}
double VUZRemoteSettings::uploadingInitialDelayInterval() {
  return remembered<double>(Slot::uploadingInitialDelayInterval, [&] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.initial_upload_delay_time", 15, 86400, 1);
  });
}
std::int64_t VUZRemoteSettings::uploadMaxBundlesLimit() {
  return remembered<std::int64_t>(Slot::uploadMaxBundlesLimit, [&] {
    // The plain numbers become filled optionals, so both bounds are passed down; leaving an
    // argument out is not the same as giving 0.
    return int64ValueFromCacheWithKey("measurement.upload.max_bundles", 100, 10000, 1);
  });
}
std::int64_t VUZRemoteSettings::uploadMaxEventsPerBundle() {
  return remembered<std::int64_t>(Slot::uploadMaxEventsPerBundle, [&] {
    return int64ValueFromCacheWithKey("measurement.upload.max_events_per_bundle", 1000, 1000000, 1);
  });
}
std::int64_t VUZRemoteSettings::uploadMaxSizeLimitBytes() {
  return remembered<std::int64_t>(Slot::uploadMaxSizeLimitBytes, [&] {
    // 64 KiB by default and 10 MiB at most.
    return int64ValueFromCacheWithKey("measurement.upload.max_batch_size", 65536, 10485760, 0);
  });
}
std::int32_t VUZRemoteSettings::uploadingRetryCount() {
  return remembered<std::int32_t>(Slot::uploadingRetryCount,
                                  [&] { return intValueFromCacheWithKey("measurement.upload.retry_count", 6, 24, 1); });
}
double VUZRemoteSettings::uploadingRetryInterval() {
  return remembered<double>(Slot::uploadingRetryInterval, [&] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.retry_time", 1800, 86400, 60);
  });
}
// Unlike the other counts, this one goes through the seconds reader and arrives as a double.
std::int32_t VUZRemoteSettings::maxBundlesCreatedPerIteration() {
  return remembered<std::int32_t>(Slot::maxBundlesCreatedPerIteration, [&] {
    const double value =
        timeIntervalInSecondsFromCacheWithKey("measurement.upload.max_bundles_created_per_iteration", 100, 10000, 1);
    // Cuts the double back to a whole number, so 100.0 gives 100. The fallback repeats the default
    // above and must be changed together with it.
    return integerOf<std::int32_t>(ns::Value(value)).value_or(100);
  });
}
std::int32_t VUZRemoteSettings::maxRealtimeEventCountPerDay() {
  return remembered<std::int32_t>(Slot::maxRealtimeEventCountPerDay, [&] {
    // The default is also the maximum, so a value within the bounds can only lower this count.
    return intValueFromCacheWithKey("measurement.upload.max_realtime_events_per_day", 10, 10, 0);
  });
}
double VUZRemoteSettings::uploadingDebugModeInterval() {
  return remembered<double>(Slot::uploadingDebugModeInterval, [&] {
    // The default equals the minimum here, so a value within the bounds can only lengthen the
    // interval, to 15 seconds at most.
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.debug_upload_interval", 1, 15, 1);
  });
}
double VUZRemoteSettings::uploadingRealTimeInterval() {
  return remembered<double>(Slot::uploadingRealTimeInterval, [&] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.realtime_upload_interval", 10, 15, 10);
  });
}
bool VUZRemoteSettings::blocklistInternal() {
  return remembered<bool>(Slot::blocklistInternal,
                          [&] { return boolValueFromCacheWithKey("measurement.upload.blacklist_internal", 0); });
}
bool VUZRemoteSettings::blocklistPublic() {
  return remembered<bool>(Slot::blocklistPublic,
                          [&] { return boolValueFromCacheWithKey("measurement.upload.blacklist_public", 0); });
}
bool VUZRemoteSettings::isEventSamplingEnabled() {
  return remembered<bool>(Slot::isEventSamplingEnabled,
                          [&] { return boolValueFromCacheWithKey("measurement.event_sampling_enabled", 0); });
}
std::int32_t VUZRemoteSettings::analyticsAccountTimeZoneOffsetMinutes() {
  return remembered<std::int32_t>(Slot::analyticsAccountTimeZoneOffsetMinutes, [&] {
    // Offsets run from -15 to +15 hours, so this setting can be negative. It relies on bitsOf
    // keeping the sign.
    return intValueFromCacheWithKey("measurement.account.time_zone_offset_minutes", 0, 900, -900);
  });
}
bool VUZRemoteSettings::checksumEnabled() {
  return remembered<bool>(Slot::checksumEnabled,
                          [&] { return boolValueFromCacheWithKey("measurement.quality.checksum", 0); });
}
bool VUZRemoteSettings::appInBackgroundParameterEnabled() {
  return remembered<bool>(Slot::appInBackgroundParameterEnabled, [&] {
    return boolValueFromCacheWithKey("measurement.lifecycle.app_in_background_parameter", 1);
  });
}
std::int32_t VUZRemoteSettings::maxItemScopedCustomParameters() {
  return remembered<std::int32_t>(Slot::maxItemScopedCustomParameters, [&] {
    return intValueFromCacheWithKey("measurement.upload.max_item_scoped_custom_parameters", 27, 35, 10);
  });
}
// Derived from the public limit and therefore without a slot. The public answer is already
// remembered, and a second copy would gain nothing.
std::int32_t VUZRemoteSettings::maxInternalEventParameterValueLength() {
  const std::int32_t publicLength = maxPublicEventParameterValueLength();
  // The internal limit does not drop below 256: a public limit of 100 gives 256, while the default
  // of 500 is used as it is.
  return publicLength <= 256 ? 256 : publicLength;
}
std::int32_t VUZRemoteSettings::maxRealtimeDCUEventCountPerDay() {
  return remembered<std::int32_t>(Slot::maxRealtimeDCUEventCountPerDay, [&] {
    return intValueFromCacheWithKey("measurement.dma.dcu_event_max_realtime_daily_count", 1, 10, 0);
  });
}
// Debug mode raises the count to 10, which is also the maximum of the setting.
std::int32_t VUZRemoteSettings::maxPSMStartCount() {
  // Checked before the slot is consulted, so switching debug mode takes effect on the next call
  // and the 10 is not remembered as the setting's answer.
  if (VUZMeasurementMonitor().isDebugModeEnabled()) return 10;
  return remembered<std::int32_t>(Slot::maxPSMStartCount,
                                  [&] { return intValueFromCacheWithKey("measurement.psm_start_count", 3, 10, 0); });
}
std::int32_t VUZRemoteSettings::maxPSMRetryCount() {
  return remembered<std::int32_t>(Slot::maxPSMRetryCount,
                                  [&] { return intValueFromCacheWithKey("measurement.psm_retry_count", 5, 10, 0); });
}
double VUZRemoteSettings::PSMRetryInterval() {
  return remembered<double>(Slot::PSMRetryInterval, [&] {
    // Five minutes by default, between 30 seconds and half an hour.
    return timeIntervalInSecondsFromCacheWithKey("measurement.psm_retry_interval", 300, 1800, 30);
  });
}
std::int32_t VUZRemoteSettings::hashPrefixBitLengthEmail() {
  return remembered<std::int32_t>(Slot::hashPrefixBitLengthEmail,
                                  [&] { return intValueFromCacheWithKey("measurement.psm_prefix_email", 14, 20, 6); });
}
std::int32_t VUZRemoteSettings::hashPrefixBitLengthPhone() {
  return remembered<std::int32_t>(Slot::hashPrefixBitLengthPhone,
                                  [&] { return intValueFromCacheWithKey("measurement.psm_prefix_phone", 11, 18, 6); });
}
std::int32_t VUZRemoteSettings::maxSignInDelayInDays() {
  return remembered<std::int32_t>(Slot::maxSignInDelayInDays,
                                  [&] { return intValueFromCacheWithKey("measurement.psm_signin_delay", 60, 90, 7); });
}
bool VUZRemoteSettings::PSMSessionStartEnabled() {
  return remembered<bool>(Slot::PSMSessionStartEnabled, [&] {
    return flaggedBool("psm_session_start_enabled", "measurement.psm_session_start_enabled", 1);
  });
}
std::int32_t VUZRemoteSettings::PSMSessionStartHashPrefixBitLengthEmail() {
  return remembered<std::int32_t>(Slot::PSMSessionStartHashPrefixBitLengthEmail, [&] {
    return intValueFromCacheWithKey("measurement.psm_session_prefix_email", 13, 20, 6);
  });
}
std::int32_t VUZRemoteSettings::PSMSessionStartHashPrefixBitLengthPhone() {
  return remembered<std::int32_t>(Slot::PSMSessionStartHashPrefixBitLengthPhone, [&] {
    return intValueFromCacheWithKey("measurement.psm_session_prefix_phone", 11, 18, 6);
  });
}
bool VUZRemoteSettings::PSMGroupIDEnabled() {
  return remembered<bool>(Slot::PSMGroupIDEnabled,
                          [&] { return boolValueFromCacheWithKey("measurement.psm_group_id_enabled", 1); });
}
std::int32_t VUZRemoteSettings::PSMGroupIDHashPrefixBitLengthEmail() {
  return remembered<std::int32_t>(Slot::PSMGroupIDHashPrefixBitLengthEmail, [&] {
    return intValueFromCacheWithKey("measurement.psm_group_id_prefix_email", 22, 30, 6);
  });
}
bool VUZRemoteSettings::adsOnDeviceConversionFeatureEnabled() {
  return remembered<bool>(Slot::adsOnDeviceConversionFeatureEnabled,
                          [&] { return boolValueFromCacheWithKey("measurement.odm2_enabled", 0); });
}
bool VUZRemoteSettings::ODM2SessionStartEnabled() {
  return remembered<bool>(Slot::ODM2SessionStartEnabled, [&] {
    return flaggedBool("odm2_session_start_enabled", "measurement.odm2_session_start_enabled", 1);
  });
}
bool VUZRemoteSettings::ODM2GroupIDEnabled() {
  return remembered<bool>(Slot::ODM2GroupIDEnabled,
                          [&] { return flaggedBool("odm2_group_id_enabled", "measurement.odm2_group_id_enabled", 1); });
}
bool VUZRemoteSettings::ODFEnabled() {
  return remembered<bool>(Slot::ODFEnabled, [&] { return flaggedBool("odf_enabled", "measurement.odf_enabled", 1); });
}
bool VUZRemoteSettings::SBTEnabled() {
  // Off unless the flag or the key turns it on; most of the other flagged settings default to on.
  return remembered<bool>(Slot::SBTEnabled, [&] { return flaggedBool("sbt_enabled", "measurement.sbt_enabled", 0); });
}
bool VUZRemoteSettings::isDeferredDeepLinkEnabled() {
  return remembered<bool>(Slot::isDeferredDeepLinkEnabled,
                          [&] { return boolValueFromCacheWithKey("measurement.ddl.enabled", 1); });
}
std::int32_t VUZRemoteSettings::maxDeferredDeepLinkRetryCount() {
  return remembered<std::int32_t>(Slot::maxDeferredDeepLinkRetryCount,
                                  [&] { return intValueFromCacheWithKey("measurement.ddl.retry_count", 5, 10, 0); });
}
double VUZRemoteSettings::attributionCacheTTLInterval() {
  return remembered<double>(Slot::attributionCacheTTLInterval, [&] {
    // Seven days by default, between one day and 30 days.
    return timeIntervalInSecondsFromCacheWithKey("measurement.attribution.cache.ttl", 604800, 2592000, 86400);
  });
}
bool VUZRemoteSettings::deepLinkURLEnabled() {
  return remembered<bool>(Slot::deepLinkURLEnabled,
                          [&] { return flaggedBool("deep_link_url_enabled", "measurement.deep_link_url_enabled", 1); });
}
bool VUZRemoteSettings::urlCollectionEnabled() {
  return remembered<bool>(Slot::urlCollectionEnabled, [&] {
    return flaggedBool("url_collection_enabled", "measurement.url_collection_enabled", 0);
  });
}
double VUZRemoteSettings::remoteConfigCacheTimeInterval() {
  return remembered<double>(Slot::remoteConfigCacheTimeInterval, [&] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.config.cache_time", 3600, 86400, 60);
  });
}
bool VUZRemoteSettings::sessionStitchingTokenFeatureEnabled() {
  return remembered<bool>(Slot::sessionStitchingTokenFeatureEnabled,
                          [&] { return boolValueFromCacheWithKey("measurement.session_stitching_token_enabled", 0); });
}
bool VUZRemoteSettings::SKANUpdateConversionValueEnabled() {
  return remembered<bool>(Slot::SKANUpdateConversionValueEnabled, [&] {
    return boolValueFromCacheWithKey("measurement.skan.update_conversion_value_enabled", 0);
  });
}
double VUZRemoteSettings::SKANInitialCVFetchDelay() {
  return remembered<double>(Slot::SKANInitialCVFetchDelay, [&] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.skan.initial_cv_fetch_delay_sec", 120, 3600, 30);
  });
}
double VUZRemoteSettings::SKANCVFetchRetryInterval() {
  return remembered<double>(Slot::SKANCVFetchRetryInterval, [&] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.skan.cv_fetch_retry_interval_sec", 120, 3600, 30);
  });
}
std::int32_t VUZRemoteSettings::SKANCVFetchRetryLimit() {
  return remembered<std::int32_t>(Slot::SKANCVFetchRetryLimit, [&] {
    return intValueFromCacheWithKey("measurement.skan.cv_fetch_retry_limit", 4, 10, 1);
  });
}
double VUZRemoteSettings::SKANFirstWindowCVFetchDelay() {
  return remembered<double>(Slot::SKANFirstWindowCVFetchDelay, [&] {
    // The first window may start much sooner than SKANInitialCVFetchDelay: 20 seconds by default
    // with a minimum of 1, against 120 and 30 there.
    return timeIntervalInSecondsFromCacheWithKey("measurement.skan.first_window.initial_cv_fetch_delay_sec", 20, 3600,
                                                 1);
  });
}
double VUZRemoteSettings::SKANFirstWindowCVFetchRetryInterval() {
  return remembered<double>(Slot::SKANFirstWindowCVFetchRetryInterval, [&] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.skan.first_window.cv_fetch_retry_interval_sec", 120, 3600,
                                                 30);
  });
}
std::int32_t VUZRemoteSettings::SKANFirstWindowCVFetchRetryLimit() {
  return remembered<std::int32_t>(Slot::SKANFirstWindowCVFetchRetryLimit, [&] {
    return intValueFromCacheWithKey("measurement.skan.first_window.cv_fetch_retry_limit", 4, 10, 1);
  });
}
double VUZRemoteSettings::SKANFirstWindowUploadInterval() {
  return remembered<double>(Slot::SKANFirstWindowUploadInterval, [&] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.skan.first_window.upload_interval_sec", 1800, 86400, 15);
  });
}
bool VUZRemoteSettings::customerTypeEnabled() {
  return remembered<bool>(Slot::customerTypeEnabled,
                          [&] { return boolValueFromCacheWithKey("measurement.customer_type_enabled", 1); });
}
bool VUZRemoteSettings::diagnosticsEnabled() {
  return remembered<bool>(Slot::diagnosticsEnabled,
                          [&] { return flaggedBool("diagnostics_enabled", "measurement.diagnostics.enabled", 1); });
}
double VUZRemoteSettings::diagnosticsUploadInterval() {
  return remembered<double>(Slot::diagnosticsUploadInterval, [&] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.diagnostic_upload_interval", 3600, 86400, 60);
  });
}
bool VUZRemoteSettings::appConfigDiagnosticsEnabled() {
  return remembered<bool>(Slot::appConfigDiagnosticsEnabled, [&] {
    return flaggedBool("app_config_diagnostics_enabled", "measurement.app_config_diagnostics.enabled", 1);
  });
}

// The engine's settings are looked up on each call, so an object installed later is used from the
// next call on. Callers that hold on to the returned pointer keep the object they got.
std::shared_ptr<VUZRemoteSettings> VUZMeasurementRemoteConfig() {
  if (const auto& engine = VUZCurrentEngineAnswers().remoteSettings) return engine;
  // Never destroyed: settings may be read while the process exits.
  static const auto* builtInDefaults = new std::shared_ptr<VUZRemoteSettings>(std::make_shared<VUZRemoteSettings>());
  // One object serves all callers without an engine, so they share its remembered answers. Its
  // creation is thread-safe, as C++ guarantees for a local static.
  return *builtInDefaults;
}

// Passing null withdraws the handed-in object, and get() then goes back to the shared settings.
void VUZHandedRemoteSettings::set(std::shared_ptr<VUZRemoteSettings> settings) {
  dispatch::MutexLock lock(mutex_);
  // If this was the last reference to the previous object, its destructor runs while the mutex is
  // held, so it must not call back into set() or get() here.
  settings_ = std::move(settings);
}

// Returns its own shared reference, so the caller's settings stay alive even if another thread
// calls set() right afterwards.
std::shared_ptr<VUZRemoteSettings> VUZHandedRemoteSettings::get() const {
  {
    // The inner block releases the mutex before the fallback is looked up, so that neither the
    // engine lookup nor the first creation of the defaults runs under this lock.
    dispatch::MutexLock lock(mutex_);
    if (settings_) return settings_;
  }
  return VUZMeasurementRemoteConfig();
}
