/*
 * Holds the server's configuration for one app and answers questions about it: per-event rules,
 * consent defaults, numeric settings, experiments and the URLs to talk to. A new configuration is
 * first written to the database by storeMeasurementConfig(), then made current by
 * publishMeasurementConfig(), which replaces config_ and parses it; one read back at the start is
 * adopted and parsed without being stored again. mutex_ guards config_, the parsed rules and the
 * experiment flags, while settings live in a cache of their own, where a text becomes a number the
 * first time it is asked for. The instance with neither app ID nor database is the default one and
 * takes no configuration.
 */
#include "measurement/storage/VUZRemoteConfig.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "dispatch/ThreadSafety.h"
#include "foundation/Bundle.h"
#include "foundation/Date.h"
#include "foundation/NoDestroy.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZNameTables.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZURLArguments.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMEManager.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfigInternal.h"
#include "network/SCNetworkReachability.h"
#include "network/URLRequest.h"

namespace {

// The app-data consent status under which uploads go to the second host.
constexpr std::int64_t kSecondHostConsentStatus = 3;

// "https://" + host: the host part of a built-in origin.
std::string hostOf(const std::string& origin) { return origin.substr(origin.find("://") + 3); }

// The beginning of a host name: labels of letters, digits and "-", joined by single dots.
bool isHostNamePrefix(const std::string& text) {
  // uploadURL() puts its own "." after the prefix, so a dot at the end would give two in a row.
  // "eu-1.x" passes; "eu.", ".eu" and "a..b" do not.
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.') return false;
  char previous = '\0';
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed || (c == '.' && previous == '.')) return false;
    previous = c;
  }
  return true;
}

// A server-side tagging endpoint as the server sent it, when uploads may go
// there: an https URL with a host, or http to this machine's loopback (the
// local services). Anything else (file:, another scheme, plain http to
// another host) is refused, reported unless `quiet`.
std::optional<ns::URL> acceptedSSTURL(const std::string& text, bool quiet = false) {
  auto url = ns::URL::URLWithString(text);
  const bool https = url && url->scheme() == "https";
  const bool loopbackHTTP =
      url && url->scheme() == "http" && network_detail::isLoopbackHost(url->host().c_str());
  if (url && url->hasAuthority() && !url->host().empty() && (https || loopbackHTTP)) return url;
  if (!quiet) {
    // Only the scheme is reported, so the refused address itself does not appear in the log.
    VUZMeasurementMonitor().logWithLevel(2, 29028, "Ignoring a server-side tagging upload URL that is not https",
                                         url ? url->scheme() : std::string("not a URL"));
  }
  return std::nullopt;
}

// -1, 0 or 1 as a is below, equal to or above b; both are numbers. Integers
// and doubles are compared exactly (a long double holds every int64).
int compareNumbers(const ns::Value& a, const ns::Value& b) {
  auto wide = [](const ns::Value& v) -> long double {
    if (auto i = v.ifInteger()) return static_cast<long double>(*i);
    if (auto d = v.ifDouble()) return static_cast<long double>(*d);
    return v.numberAsDouble();
  };
  const auto* ai = a.ifInteger();
  const auto* bi = b.ifInteger();
  // Two integers never pass through floating point. A mixed pair is compared in the wider type: 2
  // against 2.5 gives -1.
  if (ai && bi) return *ai < *bi ? -1 : (*ai > *bi ? 1 : 0);
  const long double x = wide(a);
  const long double y = wide(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

// Scheme, host and port of an origin variable's URL; empty when the variable
// is unset or names no absolute URL with a host.
std::string VUZOriginFromEnvironment(const char* variable) {
  // An unset variable and an empty one both mean that the built-in origin applies. A path or query
  // in the value is dropped, because only scheme, host and port are put together below.
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return {};
  const auto url = ns::URL::URLWithString(value);
  if (!url || url->scheme().empty() || url->host().empty()) return {};
  std::string origin = url->scheme() + "://";
  // An IPv6 address needs brackets, or its colons would run into the port: host "::1" with port
  // 8080 becomes "[::1]:8080". A host that already has them is left alone.
  const bool literalIPv6 = url->host().find(':') != std::string::npos && !url->host().starts_with('[');
  origin += literalIPv6 ? "[" + url->host() + "]" : url->host();
  if (url->port()) origin += ":" + std::to_string(*url->port());
  return origin;
}

// ---- Construction ----

std::shared_ptr<VUZRemoteConfig> VUZRemoteConfig::defaultInstance() {
  // The empty app ID together with the null database is what makes isDefaultInstance_ true. The
  // static is initialized once, even when several threads ask first at the same time.
  static const auto& instance =
      ns::neverDestroyed(std::make_shared<VUZRemoteConfig>(Token{}, std::string(), nullptr, nullptr));
  return instance;
}

std::shared_ptr<VUZRemoteConfig> VUZRemoteConfig::initWithAppID(const std::string& appID,
                                                                const std::shared_ptr<VUZDatabase>& database,
                                                                std::shared_ptr<VUZPersistedConfig> persistedConfig,
                                                                std::shared_ptr<ANMEManager> experimentManager) {
  // Both checks belong here because initWithAppIDMeasurementConfig() makes neither: given an empty
  // ID and no database, it would return an object that behaves as the default instance.
  if (appID.empty()) {
    VUZMeasurementMonitor().logWithLevel(1, 29000, "Cannot init remote configuration without valid Rarure App ID");
    return nullptr;
  }
  if (!database) {
    VUZMeasurementMonitor().logWithLevel(1, 29001, "Cannot init remote configuration without valid database");
    return nullptr;
  }
  return initWithAppIDMeasurementConfig(appID, database, nullptr, std::move(persistedConfig),
                                        std::move(experimentManager));
}

std::shared_ptr<VUZRemoteConfig> VUZRemoteConfig::initWithAppIDMeasurementConfig(
    const std::string& appID, const std::shared_ptr<VUZDatabase>& database,
    const std::shared_ptr<ANMPBMeasurementConfig>& measurementConfig,
    std::shared_ptr<VUZPersistedConfig> persistedConfig, std::shared_ptr<ANMEManager> experimentManager) {
  auto config = std::make_shared<VUZRemoteConfig>(Token{}, appID, database, std::move(persistedConfig));
  // Attached before any configuration is taken, so the manager is in place when the parse below
  // runs.
  if (experimentManager) config->attachExperimentManager(std::move(experimentManager));
  if (config->isDefaultInstance_) return config;
  // A configuration passed in takes the full path, database included. When it cannot be stored,
  // the object starts without one; the configuration already in the database is not tried instead.
  if (measurementConfig) {
    config->updateMeasurementConfig(measurementConfig);
  } else if (auto stored = config->measurementConfigFromDatabase()) {
    // Adopted directly, since updateMeasurementConfig() would write back to the database what has
    // just been read from it.
    config->adopt(stored);
    config->parseRemoteConfigFromMeasurementConfig(stored);
  }
  return config;
}

// isDefaultInstance_ looks at appID before appID_ takes its text by move. Members are built in the
// order of their declaration, so isDefaultInstance_ has to stay declared ahead of appID_. The two
// origin variables are read here once; changing them later does not affect this object.
VUZRemoteConfig::VUZRemoteConfig(Token, std::string appID, const std::shared_ptr<VUZDatabase>& database,
                                 std::shared_ptr<VUZPersistedConfig> persistedConfig)
    : isDefaultInstance_(appID.empty() && !database),
      appID_(std::move(appID)),
      database_(database),
      persistedConfig_(std::move(persistedConfig)),
      uploadOrigin_(VUZOriginFromEnvironment(kVUZUploadOriginVariable)),
      configOrigin_(VUZOriginFromEnvironment(kVUZConfigOriginVariable)),
      settings_(std::make_shared<SettingsCache>()),
      parsed_(std::make_shared<const Parsed>()) {}

VUZRemoteConfig::~VUZRemoteConfig() = default;

// The configuration does not keep its database alive. The result is null once the database is
// gone, so callers hold the returned pointer in a local variable for the whole of their call.
std::shared_ptr<VUZDatabase> VUZRemoteConfig::database() const { return database_.lock(); }

// ---- Lookups ----

ns::Value VUZRemoteConfig::numberFromString(const ns::Value& object) {
  // Takes an optional sign, digits and at most one point, nothing else: "42" gives the integer 42,
  // "-1.5" and ".5" give doubles, while "1e3", " 7" and "0x10" give null. Bad text returns null
  // without a log line; only a value that is not a string is reported.
  const std::string* text = object.ifString();
  if (text == nullptr) {
    VUZMeasurementMonitor().logWithLevel(2, 29018, "Cannot parse number from non-string", object);
    return ns::Value();
  }
  const char* begin = text->data();
  const char* end = begin + text->size();
  const char* digits = begin;
  if (digits != end && (*digits == '-' || *digits == '+')) ++digits;
  std::size_t wholeDigits = 0;
  std::size_t fractionDigits = 0;
  bool point = false;
  for (const char* p = digits; p != end; ++p) {
    if (*p >= '0' && *p <= '9') {
      (point ? fractionDigits : wholeDigits)++;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      return ns::Value();
    }
  }
  // Turns away "", "-" and ".". Past this check the text has at least one character, which is why
  // *begin may be read below.
  if (wholeDigits + fractionDigits == 0) return ns::Value();
  // from_chars takes no "+".
  const char* number = *begin == '+' ? begin + 1 : begin;
  // A whole number beyond the int64 range is not an error: from_chars reports the overflow and the
  // text is read again as a double, so "9223372036854775808" still gives a number, though a
  // rounded one for most such values.
  if (!point) {
    std::int64_t integer = 0;
    const auto [last, error] = std::from_chars(number, end, integer);
    if (error == std::errc() && last == end) return ns::Value(integer);
  }
  double value = 0;
  const auto [last, error] = std::from_chars(number, end, value, std::chars_format::fixed);
  // Refuses a number too large for a double, such as one of 400 digits, rather than letting an
  // infinity into the settings.
  if (error != std::errc() || last != end || !std::isfinite(value)) return ns::Value();
  return ns::Value(value);
}

ns::Value VUZRemoteConfig::cacheValue(const ns::Value& value, const std::string& key) {
  // A refused value leaves the cache as it was and does not call settingsDidChange().
  if (value.isNull() || key.empty()) {
    VUZMeasurementMonitor().logWithLevel(5, 29019, "Cannot cache empty configuration value");
    return ns::Value();
  }
  // The value goes in before settingsDidChange() runs, so whatever that call reads is already the
  // new one.
  settings_->setValue(key, value);
  settingsDidChange();
  return value;
}

// Settings arrive as text and are turned into numbers on first use; the number then replaces the
// text, so later calls return at once. With bounds 0 to 100, "50" is cached as 50, while "500"
// becomes the default, not 100. A number already in the cache is returned as it is, without block
// or bounds.
ns::Value VUZRemoteConfig::numberFromCacheWithKey(const std::string& key, const ns::Value& defaultValue,
                                                  const ns::Value& maxValue, const ns::Value& minValue,
                                                  const NumberBlock& block) {
  if (key.empty()) {
    VUZMeasurementMonitor().logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
    return ns::Value();
  }
  ns::Value cached = settings_->valueForKey(key);
  // Each pass either answers or finds that a parse replaced the key's value
  // meanwhile, and looks at the new one.
  for (;;) {
    if (cached.isNull()) {
      if (defaultValue.isNull()) {
        VUZMeasurementMonitor().logWithLevel(5, 29019, "Cannot cache empty configuration value");
        return ns::Value();
      }
      // Another thread may have filled the key since the lookup above, so the loop goes on with
      // what the cache returns, not with the default it offered.
      cached = settings_->insertIfAbsent(key, defaultValue);
      if (cached.isNumber()) return cached;
      continue;
    }
    if (cached.isNumber()) return cached;
    ns::Value number = numberFromString(cached);
    // The block runs before the bounds are checked, so the bounds apply to the converted value and
    // not to the one in the text.
    if (block && number.isNumber()) number = block(number);
    // Both bounds are inclusive, and a bound that is not a number sets no limit.
    const bool inBounds = number.isNumber() && (!minValue.isNumber() || compareNumbers(number, minValue) >= 0) &&
                          (!maxValue.isNumber() || compareNumbers(number, maxValue) <= 0);
    if (!inBounds) number = defaultValue;
    // Without a default there is nothing to put in place of a bad text; the text stays in the
    // cache and is parsed again on the next call.
    if (number.isNull()) return number;
    // Replaced only while the key still holds the text that was parsed; a plain write could
    // overwrite a newer configuration's value with a number from the old one. Comparing with
    // number also ends the loop for a default that is not a number.
    const ns::Value now = settings_->replaceIfSame(key, cached, number);
    if (now.isNumber() || now == number) return now;
    cached = now;
  }
}

// No value means that no experiment sets this flag, which callers must keep apart from a flag set
// to false. The atomic is only a shortcut: the map itself is read under mutex_, so a stale true
// costs one lookup and nothing more.
std::optional<bool> VUZRemoteConfig::experimentFlagValue(const std::string& flagName) const {
  // Every switch asks; without flags (the usual case) that costs no lock.
  if (!hasExperimentFlags_.load(std::memory_order_acquire)) return std::nullopt;
  dispatch::MutexLock lock(mutex_);
  const auto it = experimentFlags_.find(flagName);
  if (it == experimentFlags_.end()) return std::nullopt;
  return it->second;
}

// ---- Configuration ----

void VUZRemoteConfig::adopt(std::shared_ptr<ANMPBMeasurementConfig> config) {
  // Replaces the message alone. Until the parse that follows has run, version() may already answer
  // for the new configuration while currentParsed() still gives the rules of the previous one.
  dispatch::MutexLock lock(mutex_);
  config_ = std::move(config);
}

// The lock covers only taking the pointer; the copy is made outside it. Callers get a message of
// their own, or null when there is no configuration.
std::shared_ptr<ANMPBMeasurementConfig> VUZRemoteConfig::measurementConfig() const {
  std::shared_ptr<ANMPBMeasurementConfig> config;
  {
    dispatch::MutexLock lock(mutex_);
    config = config_;
  }
  return config ? ANMPBMeasurementConfig::initWithMessageInfo(config->messageInfo()) : nullptr;
}

bool VUZRemoteConfig::updateMeasurementConfig(const std::shared_ptr<ANMPBMeasurementConfig>& config) {
  // Success also means that config is not null, so it may be dereferenced below.
  if (!storeMeasurementConfig(config)) return false;
  // A copy of our own: the caller may go on changing its message.
  publishMeasurementConfig(ANMPBMeasurementConfig::initWithMessageInfo(config->messageInfo()));
  return true;
}

// Touches the database only: config_ and the parsed rules stay as they are until
// publishMeasurementConfig() is called. False means that nothing was taken, and each refusal is
// logged under its own code.
bool VUZRemoteConfig::storeMeasurementConfig(const std::shared_ptr<ANMPBMeasurementConfig>& config) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
  TV_DISPATCH_CHECK_SEQUENCE(workerSequence_);
  if (isDefaultInstance_) {
    VUZMeasurementMonitor().logWithLevel(2, 29002, "Cannot update the default measurement configuration");
    return false;
  }
  if (!config) {
    VUZMeasurementMonitor().logWithLevel(5, 29003, "Cannot set empty measurement config to database");
    return false;
  }
  // A message without an app ID is refused too, because an absent value differs from every string.
  if (NANOGetString(config, ANMPBMeasurementConfigField::ziv_app_id) != appID_) {
    VUZMeasurementMonitor().logWithLevel(2, 29004, "Cannot set measurement config when Rarure App ID does not match");
    return false;
  }
  // Only a stored configuration is taken: one that is not stored would be
  // lost at the next start, and with it the fetch time that keeps it fresh.
  ns::Error error;
  const auto db = database();
  // The local pointer keeps the database alive during the write. If it was already released, error
  // stays empty and the same message is logged with a null value.
  if (!db || !db->updateRemoteConfig(config, &error)) {
    if (error != ns::Error()) {
      VUZMeasurementMonitor().logWithLevel(1, 29005, "Cannot store config into the database", error);
    } else {
      VUZMeasurementMonitor().logWithLevel(1, 29005, "Cannot store config into the database", ns::Value());
    }
    return false;
  }
  return true;
}

void VUZRemoteConfig::publishMeasurementConfig(const std::shared_ptr<ANMPBMeasurementConfig>& config) {
  // Checked again because this can be called without storeMeasurementConfig(); here a mismatch is
  // ignored silently. The message is kept, not copied, so the caller must not change it
  // afterwards.
  if (isDefaultInstance_ || !config || NANOGetString(config, ANMPBMeasurementConfigField::ziv_app_id) != appID_) return;
  adopt(config);
  parseRemoteConfigFromMeasurementConfig(config);
}

// Null stands both for a failed query and for a database holding no configuration. The two differ
// only in the log: an error is reported at level 2, a plain absence at level 7.
std::shared_ptr<ANMPBMeasurementConfig> VUZRemoteConfig::measurementConfigFromDatabase() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
  TV_DISPATCH_CHECK_SEQUENCE(workerSequence_);
  if (isDefaultInstance_) {
    VUZMeasurementMonitor().logWithLevel(
        2, 29015, "Cannot retrieve a measurement configuration from the database for the default instance");
    return nullptr;
  }
  ns::Error error;
  std::shared_ptr<ANMPBMeasurementConfig> config;
  if (auto db = database()) config = db->queryMeasurementConfigWithError(&error);
  if (!config) {
    if (error != ns::Error()) {
      VUZMeasurementMonitor().logWithLevel(2, 29016, "Cannot retrieve configuration data from database. Error", error);
    } else {
      VUZMeasurementMonitor().logWithLevel(7, 29017,
                                           "Configuration was not found in database. The configuration will be "
                                           "fetched from the network when necessary");
    }
  }
  return config;
}

// ---- Per-event rules ----

std::shared_ptr<ANMPBEventConfig> VUZRemoteConfig::eventConfigWithName(const std::string& eventName) const {
  if (eventName.empty()) {
    VUZMeasurementMonitor().logWithLevel(5, 29006, "Cannot find event config with empty event name");
    return nullptr;
  }
  // The snapshot keeps the map alive during the search even when reset() swaps parsed_ meanwhile,
  // and the returned rule stays valid after that as well.
  const auto parsed = currentParsed();
  const auto it = parsed->eventConfigs.find(eventName);
  return it == parsed->eventConfigs.end() ? nullptr : it->second;
}

// An event's own rule can only add a block. A rule set to false does not exempt the event: the
// answer then comes from the switch for public or for internal names.
bool VUZRemoteConfig::isEventBlocklisted(const std::string& eventName) {
  const auto config = eventConfigWithName(eventName);
  if (config && NANOHasField(config, ANMPBEventConfigField::is_blocklisted) &&
      NANOGetBool(config, ANMPBEventConfigField::is_blocklisted)) {
    return true;
  }
  return VUZEventUtilIsPublicName(ns::Value(eventName)) ? blocklistPublic() : blocklistInternal();
}

bool VUZRemoteConfig::isEventCustomConversion(const std::string& eventName) const {
  const auto config = eventConfigWithName(eventName);
  return config && NANOHasField(config, ANMPBEventConfigField::is_custom_conversion) &&
         NANOGetBool(config, ANMPBEventConfigField::is_custom_conversion);
}

bool VUZRemoteConfig::eventHasSamplingRate(const std::string& eventName) const {
  const auto config = eventConfigWithName(eventName);
  return config && NANOHasField(config, ANMPBEventConfigField::sampling_rate);
}

// A rate out of range is replaced by the default, not moved to the nearest bound.
// eventHasSamplingRate() looks only at whether the field is set, so it can be true while this
// returns the default.
std::int32_t VUZRemoteConfig::samplingRateForEvent(const std::string& eventName) const {
  const auto config = eventConfigWithName(eventName);
  if (!config) return kVUZConfigEventSamplingRate;
  const std::int32_t rate = NANOGetInt32(config, ANMPBEventConfigField::sampling_rate);
  if (rate < kVUZConfigEventSamplingRateMin || rate > kVUZConfigEventSamplingRateMax) return kVUZConfigEventSamplingRate;
  return rate;
}

// ---- Consent, data controls, event editing ----

std::shared_ptr<const VUZRemoteConfig::Parsed> VUZRemoteConfig::currentParsed() const {
  // The lock covers only copying the pointer. The object behind it is const and gets replaced as a
  // whole, so it can be read without the lock.
  dispatch::MutexLock lock(mutex_);
  return parsed_;
}

// Each of these getters takes a snapshot of its own, so two calls in a row may answer from
// different configurations.
std::vector<std::string> VUZRemoteConfig::dataControls() const { return currentParsed()->dataControls; }
std::map<std::string, std::string> VUZRemoteConfig::consentDefaults() const { return currentParsed()->consentDefaults; }
std::map<std::string, std::string> VUZRemoteConfig::consentDelegations() const {
  return currentParsed()->consentDelegations;
}
std::map<std::string, std::string> VUZRemoteConfig::regionalDefaults() const {
  return currentParsed()->regionalDefaults;
}
std::set<std::string> VUZRemoteConfig::corePlatformServices() const { return currentParsed()->corePlatformServices; }
bool VUZRemoteConfig::isDMARegion() const { return currentParsed()->isDMARegion; }

std::shared_ptr<ANMPEventEditing> VUZRemoteConfig::eventEditing() const {
  dispatch::MutexLock lock(mutex_);
  return eventEditing_;
}

// ---- Configuration facts and endpoints ----

std::int64_t VUZRemoteConfig::version() const {
  dispatch::MutexLock lock(mutex_);
  // -1 keeps "no version known" apart from a configuration whose version is 0.
  if (!config_ || !NANOHasField(config_, ANMPBMeasurementConfigField::version)) return -1;
  return NANOGetInt64(config_, ANMPBMeasurementConfigField::version);
}

// The experiment manager's IDs come first, in its order, then those of the configuration that are
// not in the list yet: 5, 7 from the manager and 7, 9 from the configuration give 5, 7, 9. Entries
// that are not integers are skipped.
std::vector<std::int64_t> VUZRemoteConfig::experimentIDs() {
  std::vector<std::int64_t> ids;
  if (experimentManager_) {
    for (std::int32_t id : experimentManager_->experimentIDs()) ids.push_back(ANMEExperimentIDForBundle(id));
  }
  // Asked before mutex_ is taken below, since a switch looks into the experiment flags, which are
  // behind the same mutex.
  if (!passthroughExperimentReportingEnabled()) return ids;
  ns::Value fromConfig;
  {
    dispatch::MutexLock lock(mutex_);
    if (config_) fromConfig = NANOGetArray(config_, ANMPBMeasurementConfigField::experiment_ids);
  }
  if (!fromConfig.isArray()) return ids;
  std::set<std::int64_t> seen(ids.begin(), ids.end());
  for (const auto& item : fromConfig.asArray()) {
    const auto* id = item.ifInteger();
    if (id && seen.insert(*id).second) ids.push_back(*id);
  }
  return ids;
}

std::optional<std::string> VUZRemoteConfig::uploadSubdomain() const {
  dispatch::MutexLock lock(mutex_);
  if (!config_) return std::nullopt;
  return NANOGetString(config_, ANMPBMeasurementConfigField::upload_subdomain);
}

std::optional<ns::URL> VUZRemoteConfig::uploadURL() const {
  // An origin from the environment overrides both the consent status and the server's subdomain.
  // Without it, the subdomain "eu" puts "eu." before the host chosen by the consent status, and a
  // subdomain that is no host name prefix is ignored.
  if (!uploadOrigin_.empty()) return ns::URL::URLWithString(uploadOrigin_ + "/a");
  const std::string origin(VUZAppDataConsentStatus() == kSecondHostConsentStatus ? kVUZSecondCollectionOrigin
                                                                                  : kVUZCollectionOrigin);
  const auto subdomain = uploadSubdomain();
  if (subdomain && isHostNamePrefix(*subdomain)) {
    return ns::URL::URLWithString("https://" + *subdomain + "." + hostOf(origin) + "/a");
  }
  return ns::URL::URLWithString(origin + "/a");
}

std::optional<ns::URL> VUZRemoteConfig::remoteConfigURLWithPlatform(const std::string& platform,
                                                                    std::int64_t SDKVersion,
                                                                    std::int64_t runtimeVersion) const {
  if (appID_.empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 29021, "Cannot create a URL to fetch a configuration with empty app ID");
    return std::nullopt;
  }
  if (platform.empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 29010, "Cannot create a URL to fetch a configuration with empty platform");
    return std::nullopt;
  }
  // Unlike uploadURL(), this does not look at the consent status: the configuration comes from the
  // first host either way.
  const std::string origin = configOrigin_.empty() ? std::string(kVUZCollectionOrigin) : configOrigin_;
  // The characters a URL path allows stay as they are (":" among them).
  const std::string path = "/config/app/" + ns::URL::percentEncode(appID_, "!$&'()*+,;=:@/");
  // The dictionary's keys in their sorted order: platform, runtime_version, ziv_version.
  const std::string query = vuz_queryString(
      ns::Dictionary{{"platform", platform}, {"runtime_version", runtimeVersion}, {"ziv_version", SDKVersion}});
  return ns::URL::URLWithString(origin + path + "?" + query);
}

std::shared_ptr<ANMPBSstSetting> VUZRemoteConfig::SSTSetting() const {
  dispatch::MutexLock lock(mutex_);
  if (!config_ || !NANOHasField(config_, ANMPBMeasurementConfigField::sst_setting)) return nullptr;
  return NANOGetMessage<ANMPBSstSetting>(config_, ANMPBMeasurementConfigField::sst_setting);
}

std::uint64_t VUZRemoteConfig::SSTRolloutBucket(const std::optional<std::string>& appInstanceID) {
  if (!appInstanceID) return 0;
  // FNV-1a: stable across processes and platforms.
  std::uint64_t hash = 14695981039346656037ull;
  // Bytes are taken as unsigned. As signed chars, those above 127 would be sign-extended before
  // the XOR, and the bucket would depend on the platform.
  for (unsigned char c : *appInstanceID) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash % 100;
}

// Every gate has to agree: the remote switch, the app's info dictionary and an acceptable upload
// URL. After those, either preview headers or the rollout percentage decides.
bool VUZRemoteConfig::SSTUploadEnabled() {
  if (!boolValueFromCacheWithKey("measurement.sst_upload_enabled", 1)) return false;
  const auto bundle = ns::Bundle::mainBundle();
  const ns::Value enabled = bundle ? bundle->objectForInfoDictionaryKey(std::string(kVUZSSTUploadEnabledInfoKey)) : ns::Value();
  // The app has to opt in: a missing key, a value that is not a number and 0 all turn these
  // uploads off.
  if (!enabled.isNumber() || enabled.numberAsDouble() == 0) return false;
  const auto sst = SSTSetting();
  const auto uploadURL = sst ? NANOGetString(sst, ANMPBSstSettingField::upload_url) : std::nullopt;
  // Asked quietly, because SSTUploadURL() reports the same refusal when the URL is really wanted.
  if (!uploadURL || uploadURL->empty() || !acceptedSSTURL(*uploadURL, true)) return false;
  // A preview skips the rollout percentage only; the gates above still apply to it.
  if (VUZSSTPreviewHeaders()) return true;
  const std::int64_t percentage = NANOGetInt32(sst, ANMPBSstSettingField::upload_percentage);
  const auto appInstanceID = persistedConfig_ ? persistedConfig_->appInstanceID() : std::nullopt;
  const bool hasID = appInstanceID && !appInstanceID->empty();
  // Buckets run from 0 to 99, so 25 percent lets 0 to 24 through and 100 lets all of them through.
  // Without an ID the bucket would be 0 and pass at 1 percent already, so such an app has to wait
  // for the full rollout.
  return (hasID || percentage >= 100) && static_cast<std::int64_t>(SSTRolloutBucket(appInstanceID)) < percentage;
}

std::optional<ns::URL> VUZRemoteConfig::SSTUploadURL() const {
  const auto sst = SSTSetting();
  if (!sst) return std::nullopt;
  if (VUZAppDataConsentStatus() == kSecondHostConsentStatus) {
    // Refused, the alternate is not replaced by the first URL: the consent
    // status asks for the other host.
    const auto alternate = NANOGetString(sst, ANMPBSstSettingField::alternate_upload_url);
    // An alternate that is missing or cannot be parsed falls back to the first URL. One that
    // parses but is refused, such as plain http to another machine, gives no URL at all.
    if (alternate && ns::URL::URLWithString(*alternate)) return acceptedSSTURL(*alternate);
  }
  const auto uploadURL = NANOGetString(sst, ANMPBSstSettingField::upload_url);
  return uploadURL ? acceptedSSTURL(*uploadURL) : std::nullopt;
}

std::optional<ns::Dictionary> VUZRemoteConfig::SSTUploadHTTPHeaders() const {
  const auto sst = SSTSetting();
  if (!sst) return std::nullopt;
  const auto headers = NANOGetString(sst, ANMPBSstSettingField::http_headers);
  if (!headers || headers->empty()) return std::nullopt;
  // A line break or another control character would end the header and
  // start another one of the server's choosing.
  if (!ns::HTTPIsFieldValue(*headers)) {
    VUZMeasurementMonitor().logWithLevel(2, 29029, "Ignoring a server-side tagging header value that is not valid");
    return std::nullopt;
  }
  return ns::Dictionary{{std::string(kVUZSSTServerInfoHeader), *headers}};
}

double VUZRemoteConfig::lastRemoteConfigUpdateTimestamp() {
  if (isDefaultInstance_) {
    VUZMeasurementMonitor().logWithLevel(
        2, 29008, "Cannot fetch the last configuration update timestamp from the default instance");
    return 0;
  }
  ns::Error error;
  std::optional<double> timestamp;
  if (auto db = database()) timestamp = db->lastRemoteConfigUpdateTimestamp(&error);
  // No timestamp and no error means that none is recorded; that gives 0 without a log line.
  if (!timestamp && error != ns::Error()) {
    VUZMeasurementMonitor().logWithLevel(4, 29009, "Failed to query last configuration update timestamp. Error", error);
  }
  return timestamp.value_or(0);
}

bool VUZRemoteConfig::isExpired() {
  if (isDefaultInstance_) {
    VUZMeasurementMonitor().logWithLevel(2, 29007, "Cannot fetch the last update timestamp from the default configuration");
    return false;
  }
  // The distance counts in both directions, so a clock set back cannot keep a configuration fresh
  // for long: with an interval of 3600, a fetch recorded at 15000 is expired when the clock reads
  // 10000.
  return std::fabs(ns::Clock::now() - lastRemoteConfigUpdateTimestamp()) >= remoteConfigCacheTimeInterval();
}

void VUZRemoteConfig::reset() {
  settings_->replaceAll({});
  {
    dispatch::MutexLock lock(mutex_);
    // A new empty object is swapped in and the old one is not changed, since readers may still
    // hold it.
    parsed_ = std::make_shared<const Parsed>();
    experimentFlags_.clear();
    hasExperimentFlags_.store(false, std::memory_order_release);
    if (!isDefaultInstance_) config_ = nullptr;
    // Runs with mutex_ held, so the manager's reset() must not call back into a method here that
    // takes it.
    if (experimentManager_) experimentManager_->reset();
  }
  // Called after mutex_ is released, so that whatever it leads to can read this configuration
  // again.
  settingsDidChange();
}
