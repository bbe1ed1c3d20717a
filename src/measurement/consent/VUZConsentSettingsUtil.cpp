/*
 * Holds the consent choices of the process in one shared state and answers questions about them:
 * whether a type is denied, and as short signal, diagnostic and readable strings. Setters queue
 * their change on a serial queue and return at once; a read waits for that queue only while a
 * write is pending, so a caller sees its own earlier writes. A type's explicit setting outranks
 * its defaults, with delegation in between for ad user data. Late ad personalization decisions are
 * dropped by comparing generations. The functions at the end keep no state and only interpret
 * single values.
 */
#include "measurement/consent/VUZConsentSettingsUtil.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "dispatch/Shutdown.h"
#include "dispatch/ThreadSafety.h"
#include "measurement/core/VUZQueuedWrites.h"
#include "measurement/core/VUZShutdown.h"
#include "foundation/Bundle.h"
#include "foundation/SharedInstance.h"

namespace {

// Everything the class keeps: changed only on its queue. Readers and
// writers get it with the lock of `writes` held, and say so
// (TV_REQUIRES(s.writes.lock())). A reader is called through std::invoke, a
// writer through std::function: the analysis does not map a lambda's
// requirement on its own parameter at a direct call, and checks each body
// against it all the same.
struct ConsentState {
  const dispatch::QueuePtr queue = dispatch::Queue::serial(VUZConsentSettingsUtilQueueLabel, dispatch::QoS::Utility);
  // Learns of each write before it is queued and runs the change under the lock; from this it
  // knows whether a read has to wait.
  VUZQueuedWrites writes;
  // Explicit choices, from consent type to status. None means that nothing was set; the first
  // merge starts from an empty map.
  std::optional<ns::Dictionary> consentSettings TV_GUARDED_BY(writes.lock());
  // A smaller number ranks higher, as isConsentSourceHigherPriority compares them.
  std::int64_t consentSource TV_GUARDED_BY(writes.lock()) = VUZConsentSourceNone;
  // Consulted only for a type that has no entry of its own in consentSettings.
  std::optional<ns::Dictionary> defaultSettings TV_GUARDED_BY(writes.lock());
  // Maps a type to the name of another type whose status it follows; read for ad user data only.
  std::optional<ns::Dictionary> delegatedSettings TV_GUARDED_BY(writes.lock());
  // Supplies the status that stands in for "eu_consent_policy".
  std::optional<ns::Dictionary> regionalDefaults TV_GUARDED_BY(writes.lock());
  // One code per consent type, telling where its value came from. None until the first reset,
  // refresh or recorded code.
  std::optional<VUZConsentDiagnosticSources> diagnosticSources TV_GUARDED_BY(writes.lock());
  // Either 1 or 2, which setVersion enforces; clearing all settings leaves it alone.
  std::int64_t version TV_GUARDED_BY(writes.lock()) = 1;
  // Generations of ad personalization decisions: issued on any thread; the
  // latest taken, as the queue has recorded it.
  std::atomic<std::uint64_t> issuedAdPersonalizationGenerations{0};
  // Never goes down, not even when all settings are cleared, so a decision made before the
  // clearing cannot pass for a new one.
  std::uint64_t latestAdPersonalizationGeneration TV_GUARDED_BY(writes.lock()) = 0;
};

std::shared_ptr<ConsentState> state() {
  // Allocated once and never deleted, so work that still runs while the process exits finds it
  // intact.
  static auto* shared = new ns::SharedInstance<ConsentState>("VUZConsentSettingsUtil", [] {
    // Consent drains after the worker, whose work writes it.
    auto made = std::make_shared<ConsentState>();
    dispatch::shutdown::addQueue(dispatch::shutdown::rank::kMeasurementConsent, "VUZConsentSettingsUtil", made->queue);
    return made;
  });
  return shared->get();
}

// Runs a change of work already running on the queue, with the lock held.
template <class Change>
void changeOnQueue(Change&& change) {
  // Changes the state at once, unlike write, whose change would run only after the work now on the
  // queue has finished. Calling it from any other queue fails the assertion.
  auto& current = *state();
  dispatch::assertOnQueue(current.queue);
  dispatch::MutexLock lock(current.writes.lock());
  std::invoke(change, current);
}

// Most events read the consent state several times and it rarely changes:
// a read waits for the queue only while a write is queued.
template <class Result, class Reader>
Result read(Reader&& reader) {
  // The shared pointer is held for the whole read, so the state cannot go away under it.
  const auto current = state();
  Result result{};
  current->writes.read(current->queue, [&] {
    const ConsentState& s = *current;
    // The lock was taken inside writes.read, which the thread-safety analysis cannot follow into
    // this lambda; the assertion tells it so.
    s.writes.lock().assertHeld();
    result = std::invoke(reader, s);
  });
  return result;
}

void write(std::function<void(ConsentState&)> writer) {
  const auto current = state();
  // Must come before async: a reader arriving between the two would otherwise find no write
  // pending and return the old state.
  current->writes.queued();
  // The block keeps the state alive by its own reference. It runs after the caller has returned,
  // which is why the writers capture their arguments by copy.
  current->queue->async([current, writer = std::move(writer)] {
    current->writes.apply([&] { writer(*current); });
  });
}

// Null stands both for no dictionary and for a missing key. The pointer leads into the map itself,
// so it is good only while the lock is held and the map is not changed.
const ns::Value* valueIn(const std::optional<ns::Dictionary>& dictionary, const std::string& key) {
  if (!dictionary) return nullptr;
  const auto found = dictionary->find(key);
  return found == dictionary->end() ? nullptr : &found->second;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size is checked first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix. For "ad_storage" and "_storage" the comparison starts at 10 - 8 = 2.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string asciiLowercase(std::string text) {
  // The statuses are ASCII, and no other character lowercases to an ASCII
  // letter they contain, so this compares as a full lowercasing would.
  for (char& c : text) {
    // Bytes outside A to Z, including those of multi-byte characters, stay as they are; "DENIED"
    // becomes "denied".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A type's value with the regional step: "eu_consent_policy" becomes the regional status.
ns::Value resolvedValue(const ConsentState& s, const std::string& type, const ns::Value& value) TV_REQUIRES(s.writes.lock()) {
  if (VUZShouldApplyRegionalConsent(type, value)) return VUZRegionalConsentStatusForType(type, s.regionalDefaults);
  return value;
}

// The first source that has a value decides: the type's own setting, then the type it is delegated
// to, then the default. An own setting of granted therefore ends the search even when the default
// is denied.
bool isAdUserDataDeniedIn(const ConsentState& s) TV_REQUIRES(s.writes.lock()) {
  if (const ns::Value* own = valueIn(s.consentSettings, VUZConsentTypeAdUserData)) {
    return VUZIsConsentSettingEqualToValue(resolvedValue(s, VUZConsentTypeAdUserData, *own), VUZConsentStatusDenied);
  }
  if (const ns::Value* delegate = valueIn(s.delegatedSettings, VUZConsentTypeAdUserData)) {
    if (const std::string* delegatedType = delegate->ifString()) {
      // The delegate's value is itself a type name. If ad user data is delegated to ad storage and
      // ad storage is denied, the answer is denied; if ad storage has no setting, the default
      // decides.
      if (const ns::Value* followed = valueIn(s.consentSettings, *delegatedType)) {
        // The followed status is compared as stored, without the regional step that an own setting
        // goes through.
        return VUZIsConsentSettingEqualToValue(*followed, VUZConsentStatusDenied);
      }
    }
  }
  const ns::Value* fallback = valueIn(s.defaultSettings, VUZConsentTypeAdUserData);
  // With no value anywhere the answer is not denied.
  return fallback && VUZIsConsentSettingEqualToValue(*fallback, VUZConsentStatusDenied);
}

void resetDiagnosticSourcesIn(ConsentState& s) TV_REQUIRES(s.writes.lock()) {
  // The whole map is replaced, so codes recorded under names that are not consent types disappear
  // too.
  VUZConsentDiagnosticSources zeros;
  for (const auto& type : VUZAllConsentTypes()) zeros[type] = 0;
  s.diagnosticSources = std::move(zeros);
}

// Works out the code of every type again from what is set now. Example with fromSource and the API
// as source: a granted type gets 5, an ad type holding "eu_consent_policy" gets 8, and a type with
// no value of any kind gets 9.
void refreshDiagnosticSourcesIn(ConsentState& s, bool fromSource) TV_REQUIRES(s.writes.lock()) {
  if (!s.diagnosticSources) resetDiagnosticSourcesIn(s);
  auto& codes = *s.diagnosticSources;
  for (const auto& type : VUZAllConsentTypes()) {
    std::int64_t code;
    if (const ns::Value* value = valueIn(s.consentSettings, type)) {
      // Without fromSource a type that has a setting keeps its recorded code, since types may have
      // been set by different sources.
      code = fromSource ? VUZConsentSettingsUtil::diagnosticCodeForSource(s.consentSource) : codes[type];
      // Overrides either choice above, because the status comes from the region and not from the
      // source that named the policy.
      if (VUZShouldApplyRegionalConsent(type, *value)) code = 8;
    } else if (type == VUZConsentTypeAdUserData && valueIn(s.delegatedSettings, type)) {
      code = 2;
    } else if (valueIn(s.defaultSettings, type) && !endsWith(type, "_storage")) {
      // Defaults count for the ad types only; a storage type with nothing but a default falls
      // through to 9.
      code = 1;
    } else {
      code = 9;
    }
    codes[type] = code;
  }
}

// New entries replace old ones of the same type, and types that settings does not mention keep
// their status.
void merge(ConsentState& s, const ns::Dictionary& settings) TV_REQUIRES(s.writes.lock()) {
  ns::Dictionary merged = s.consentSettings.value_or(ns::Dictionary{});
  for (const auto& [type, value] : settings) merged[type] = value;
  s.consentSettings = std::move(merged);
}

}  // namespace

// resetDiagnosticSources and refreshDiagnosticSources must be called from work on this queue.
dispatch::QueuePtr VUZConsentSettingsUtil::serialQueue() { return state()->queue; }

std::optional<ns::Dictionary> VUZConsentSettingsUtil::consentSettings() {
  return read<std::optional<ns::Dictionary>>([](const ConsentState& s) TV_REQUIRES(s.writes.lock()) { return s.consentSettings; });
}

std::optional<ns::Dictionary> VUZConsentSettingsUtil::defaultSettings() {
  return read<std::optional<ns::Dictionary>>([](const ConsentState& s) TV_REQUIRES(s.writes.lock()) { return s.defaultSettings; });
}

std::optional<ns::Dictionary> VUZConsentSettingsUtil::delegatedSettings() {
  return read<std::optional<ns::Dictionary>>([](const ConsentState& s) TV_REQUIRES(s.writes.lock()) { return s.delegatedSettings; });
}

std::optional<ns::Dictionary> VUZConsentSettingsUtil::regionalDefaults() {
  return read<std::optional<ns::Dictionary>>([](const ConsentState& s) TV_REQUIRES(s.writes.lock()) { return s.regionalDefaults; });
}

std::int64_t VUZConsentSettingsUtil::consentSource() {
  return read<std::int64_t>([](const ConsentState& s) TV_REQUIRES(s.writes.lock()) { return s.consentSource; });
}

std::int64_t VUZConsentSettingsUtil::version() {
  return read<std::int64_t>([](const ConsentState& s) TV_REQUIRES(s.writes.lock()) { return s.version; });
}

// Looks at the explicit setting only. A type that was never set is not denied, whatever its
// default says.
bool VUZConsentSettingsUtil::isAdStorageDenied() {
  return read<bool>([](const ConsentState& s) TV_REQUIRES(s.writes.lock()) {
    const ns::Value* value = valueIn(s.consentSettings, VUZConsentTypeAdStorage);
    return value && VUZIsConsentSettingEqualToValue(*value, VUZConsentStatusDenied);
  });
}

bool VUZConsentSettingsUtil::isAnalyticsStorageDenied() {
  return read<bool>([](const ConsentState& s) TV_REQUIRES(s.writes.lock()) {
    const ns::Value* value = valueIn(s.consentSettings, VUZConsentTypeAnalyticsStorage);
    return value && VUZIsConsentSettingEqualToValue(*value, VUZConsentStatusDenied);
  });
}

bool VUZConsentSettingsUtil::isAdUserDataDenied() { return read<bool>(isAdUserDataDeniedIn); }

// Answers 0 for denied, 1 for granted and none for anything else, including no value at all.
std::optional<std::int64_t> VUZConsentSettingsUtil::adPersonalization() {
  return read<std::optional<std::int64_t>>([](const ConsentState& s) TV_REQUIRES(s.writes.lock()) -> std::optional<std::int64_t> {
    const std::string& type = VUZConsentTypeAdPersonalization;
    ns::Value value;
    if (const ns::Value* own = valueIn(s.consentSettings, type)) {
      // An own "eu_consent_policy" is replaced by the regional status first; with no regional
      // default for the type that is denied, hence 0.
      value = resolvedValue(s, type, *own);
    } else if (const ns::Value* fallback = valueIn(s.defaultSettings, type)) {
      // A default is taken as it stands, so "eu_consent_policy" here matches neither status and
      // gives none.
      value = *fallback;
    }
    if (VUZIsConsentSettingEqualToValue(value, VUZConsentStatusDenied)) return 0;
    if (VUZIsConsentSettingEqualToValue(value, VUZConsentStatusGranted)) return 1;
    return std::nullopt;
  });
}

// The caller reads isAdUserDataDenied before a change and passes that answer in after it.
bool VUZConsentSettingsUtil::didAdUserDataConsentChange(bool previouslyDenied) {
  return isAdUserDataDenied() != previouslyDenied;
}

// Equal rank passes as well, so a source may replace its own earlier settings. TCF and API count
// as equal in both directions, whatever their numbers.
bool VUZConsentSettingsUtil::isConsentSourceHigherPriority(std::int64_t source) {
  // Read once, so both comparisons judge the same source even if a write lands in between.
  const std::int64_t current = consentSource();
  const bool equal = source == current || (source == VUZConsentSourceTCF && current == VUZConsentSourceAPI) ||
                     (source == VUZConsentSourceAPI && current == VUZConsentSourceTCF);
  return equal || current >= source;
}

bool VUZConsentSettingsUtil::isConsentSourceEqualPriority(std::int64_t source) {
  const std::int64_t current = consentSource();
  return source == current || (source == VUZConsentSourceTCF && current == VUZConsentSourceAPI) ||
         (source == VUZConsentSourceAPI && current == VUZConsentSourceTCF);
}

std::string VUZConsentSettingsUtil::consentSignals() {
  return read<std::string>([](const ConsentState& s) TV_REQUIRES(s.writes.lock()) {
    const ns::Value* adStorage = valueIn(s.consentSettings, VUZConsentTypeAdStorage);
    const ns::Value* analyticsStorage = valueIn(s.consentSettings, VUZConsentTypeAnalyticsStorage);
    // Ad storage comes first, then analytics storage. Denied ad storage with analytics storage
    // never set gives "G10-".
    return "G1" + VUZConsentBitV1(adStorage ? *adStorage : ns::Value()) +
           VUZConsentBitV1(analyticsStorage ? *analyticsStorage : ns::Value());
  });
}

std::string VUZConsentSettingsUtil::consentDiagnostics() {
  const auto current = state();
  std::string diagnostics;
  // Refreshing the codes changes the state: under the lock, as a write's change is.
  current->writes.read(current->queue, [&] {
    ConsentState& s = *current;
    s.writes.lock().assertHeld();
    // Recorded codes of types with a setting are kept; the others are worked out anew, so defaults
    // or delegation set since the last refresh show up here.
    refreshDiagnosticSourcesIn(s, false);
    diagnostics = "1";
    // The codes given by a refresh or a source are single digits, so each fills one position, in
    // the order of VUZAllConsentTypes.
    for (const auto& type : VUZAllConsentTypes()) diagnostics += std::to_string((*s.diagnosticSources)[type]);
  });
  return diagnostics;
}

// The two storage types are always named, and one without a value reads as granted.
std::string VUZConsentSettingsUtil::description() {
  return read<std::string>([](const ConsentState& s) TV_REQUIRES(s.writes.lock()) {
    const auto status = [&s](const std::string& type) TV_REQUIRES(s.writes.lock()) {
      const ns::Value* value = valueIn(s.consentSettings, type);
      return VUZConsentStatusDescription(type, value ? *value : ns::Value(), s.regionalDefaults);
    };
    std::string text = std::string(VUZConsentTypeAdStorage) + " is " + status(VUZConsentTypeAdStorage) + ". " +
                       VUZConsentTypeAnalyticsStorage + " is " + status(VUZConsentTypeAnalyticsStorage) + ".";
    // The ad types appear only when they have a setting of their own, since claiming a status for
    // an unset one would hide its default.
    for (const std::string type : {VUZConsentTypeAdUserData, VUZConsentTypeAdPersonalization}) {
      if (valueIn(s.consentSettings, type)) text += " " + type + " is " + status(type) + ".";
    }
    return text;
  });
}

// Every type that has a setting takes the new source's code, which overwrites codes recorded type
// by type; updateSettings with a source touches only the types it is given.
void VUZConsentSettingsUtil::setConsentSource(std::int64_t source) {
  write([source](ConsentState& s) TV_REQUIRES(s.writes.lock()) {
    s.consentSource = source;
    refreshDiagnosticSourcesIn(s, true);
  });
}

void VUZConsentSettingsUtil::setVersion(std::int64_t version) {
  // Any other number is dropped here, before a write is queued.
  if (version != 1 && version != 2) return;
  write([version](ConsentState& s) TV_REQUIRES(s.writes.lock()) { s.version = version; });
}

// Replaces the whole map instead of merging. A new map leaves source and codes alone, so the
// caller has to set the source too.
void VUZConsentSettingsUtil::setConsentSettings(const std::optional<ns::Dictionary>& settings) {
  write([settings](ConsentState& s) TV_REQUIRES(s.writes.lock()) {
    s.consentSettings = settings;
    // Without settings the source has nothing to describe, so it goes back to none, and the codes
    // fall to delegation, defaults or no value.
    if (!settings) {
      s.consentSource = VUZConsentSourceNone;
      refreshDiagnosticSourcesIn(s, true);
    }
  });
}

// The codes are not refreshed here; a new default shows in them from the next refresh on.
void VUZConsentSettingsUtil::setDefaultSettings(const std::optional<ns::Dictionary>& settings) {
  write([settings](ConsentState& s) TV_REQUIRES(s.writes.lock()) { s.defaultSettings = settings; });
}

void VUZConsentSettingsUtil::setDelegatedSettings(const std::optional<ns::Dictionary>& settings) {
  write([settings](ConsentState& s) TV_REQUIRES(s.writes.lock()) { s.delegatedSettings = settings; });
}

void VUZConsentSettingsUtil::setRegionalDefaults(const std::optional<ns::Dictionary>& settings) {
  write([settings](ConsentState& s) TV_REQUIRES(s.writes.lock()) { s.regionalDefaults = settings; });
}

// Source and codes stay as they were; use the overload with a source when the origin of the values
// matters.
void VUZConsentSettingsUtil::updateSettings(const ns::Dictionary& settings) {
  write([settings](ConsentState& s) TV_REQUIRES(s.writes.lock()) { merge(s, settings); });
}

void VUZConsentSettingsUtil::updateSettings(const ns::Dictionary& settings, std::int64_t source) {
  write([settings, source](ConsentState& s) TV_REQUIRES(s.writes.lock()) {
    merge(s, settings);
    s.consentSource = source;
    // The codes are recorded even before any map exists: without one, the
    // first consent set through the API would read as "no value" (9).
    if (!s.diagnosticSources) resetDiagnosticSourcesIn(s);
    const std::int64_t code = diagnosticCodeForSource(source);
    // Only the types passed in change their code. If the property list set every type (3) and the
    // API then sets one, that one reads 5 and the rest stay 3.
    for (const auto& entry : settings) (*s.diagnosticSources)[entry.first] = code;
  });
}

void VUZConsentSettingsUtil::setDiagnosticSource(std::int64_t code, const std::string& consentType) {
  write([code, consentType](ConsentState& s) TV_REQUIRES(s.writes.lock()) {
    // Starts with an empty map, not with zeros; a type without a code gets one at the next
    // refresh.
    if (!s.diagnosticSources) s.diagnosticSources.emplace();
    (*s.diagnosticSources)[consentType] = code;
  });
}

// Called when a decision begins, so that its result, arriving later, can be recognised as
// outdated.
std::uint64_t VUZConsentSettingsUtil::takeAdPersonalizationGeneration() {
  // fetch_add returns the count before the addition, so the first generation is 1 and 0 means that
  // none was taken.
  const std::uint64_t generation = state()->issuedAdPersonalizationGenerations.fetch_add(1) + 1;
  write([generation](ConsentState& s) TV_REQUIRES(s.writes.lock()) {
    // Threads may queue their writes in another order than they got their numbers: if 5 is
    // recorded before 4, the maximum keeps 5.
    s.latestAdPersonalizationGeneration = std::max(s.latestAdPersonalizationGeneration, generation);
  });
  return generation;
}

void VUZConsentSettingsUtil::updateAdPersonalizationForGeneration(const std::string& status,
                                                                  std::optional<std::int64_t> code,
                                                                  std::uint64_t generation) {
  write([status, code, generation](ConsentState& s) TV_REQUIRES(s.writes.lock()) {
    // Equal passes, so a decision can apply its own result. With 3 as the latest taken, a result
    // for 2 is dropped and one for 3 is merged.
    if (generation < s.latestAdPersonalizationGeneration) return;  // a later decision stands
    merge(s, {{VUZConsentTypeAdPersonalization, status}});
    // Without a code the status still changes and the recorded code stays; the consent source is
    // left alone in either case.
    if (!code) return;
    if (!s.diagnosticSources) s.diagnosticSources.emplace();
    (*s.diagnosticSources)[VUZConsentTypeAdPersonalization] = *code;
  });
}

namespace {

void unsetAdPersonalizationIn(ConsentState& s) TV_REQUIRES(s.writes.lock()) {
  // Only the explicit setting goes, so adPersonalization falls back to the default if there is
  // one.
  if (s.consentSettings) s.consentSettings->erase(VUZConsentTypeAdPersonalization);
  if (!s.diagnosticSources) s.diagnosticSources.emplace();
  (*s.diagnosticSources)[VUZConsentTypeAdPersonalization] = 0;
}

}  // namespace

// Takes effect whatever the generation; unsetAdPersonalizationDecidedBy is the variant that yields
// to later decisions.
void VUZConsentSettingsUtil::unsetAdPersonalization() { write([](ConsentState& s) TV_REQUIRES(s.writes.lock()) { unsetAdPersonalizationIn(s); }); }

// Reads the atomic counter without waiting for the queue, so it includes generations whose write
// has not run yet.
std::uint64_t VUZConsentSettingsUtil::adPersonalizationGenerationsTaken() {
  return state()->issuedAdPersonalizationGenerations.load();
}

void VUZConsentSettingsUtil::unsetAdPersonalizationDecidedBy(std::uint64_t generation) {
  write([generation](ConsentState& s) TV_REQUIRES(s.writes.lock()) {
    // Example: the caller saw 2 generations taken and passes 2. If a third is recorded before this
    // runs, 2 < 3 and the newer decision is kept.
    if (generation < s.latestAdPersonalizationGeneration) return;  // a later decision stands
    unsetAdPersonalizationIn(s);
  });
}

// Version and latest generation survive. The codes become zeros instead of none, so a later update
// of one type finds an entry for every type.
void VUZConsentSettingsUtil::clearAllSettings() {
  write([](ConsentState& s) TV_REQUIRES(s.writes.lock()) {
    s.consentSource = VUZConsentSourceNone;
    s.consentSettings.reset();
    s.defaultSettings.reset();
    s.delegatedSettings.reset();
    s.regionalDefaults.reset();
    resetDiagnosticSourcesIn(s);
  });
}

// Keeps only known consent types and copies their values unchecked; a type missing from the input
// stays missing, so merging the result does not disturb it.
ns::Dictionary VUZConsentSettingsUtil::consentSettingsFromDictionary(const ns::Dictionary& dictionary) {
  ns::Dictionary settings;
  for (const auto& type : VUZAllConsentTypes()) {
    const auto found = dictionary.find(type);
    if (found != dictionary.end()) settings[type] = found->second;
  }
  return settings;
}

// Only reads the main bundle and returns what it finds; the shared state changes when the caller
// passes the result to a setter.
ns::Dictionary VUZConsentSettingsUtil::consentSettingsFromPlist() {
  ns::Dictionary settings;
  const auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return settings;
  constexpr std::pair<const char*, const char*> keys[] = {
      {VUZConsentPlistKeyAdStorage, VUZConsentTypeAdStorage},
      {VUZConsentPlistKeyAnalyticsStorage, VUZConsentTypeAnalyticsStorage},
      {VUZConsentPlistKeyAdUserData, VUZConsentTypeAdUserData},
      {VUZConsentPlistKeyAdPersonalization, VUZConsentTypeAdPersonalization},
  };
  for (const auto& [key, type] : keys) {
    const ns::Value value = bundle->objectForInfoDictionaryKey(key);
    // A boolean under the ad personalization key is the older personalized-ads switch, not consent.
    if (std::string_view(type) == VUZConsentTypeAdPersonalization && !value.isString()) continue;
    // A value that gives no status, such as one that is neither text nor a number, leaves its type
    // out instead of counting as denied.
    if (auto status = VUZConsentStatusFromPlistValue(type, value)) settings[type] = *status;
  }
  return settings;
}

// API and the other key share 5, so the code alone does not tell them apart; an unknown source or
// none gives 0.
std::int64_t VUZConsentSettingsUtil::diagnosticCodeForSource(std::int64_t source) {
  switch (source) {
    case VUZConsentSourceTCF: return 7;
    case VUZConsentSourceAPI: return 5;
    case VUZConsentSourcePlist: return 3;
    case VUZConsentSourceOtherKey: return 5;
    case VUZConsentSourceStartOptions: return 4;
    default: return 0;
  }
}

// Runs at once and needs the caller to be on serialQueue, unlike the setters, which queue.
void VUZConsentSettingsUtil::resetDiagnosticSources() {
  changeOnQueue([](ConsentState& s) TV_REQUIRES(s.writes.lock()) { resetDiagnosticSourcesIn(s); });
}

void VUZConsentSettingsUtil::refreshDiagnosticSources(bool fromSource) {
  changeOnQueue([fromSource](ConsentState& s) TV_REQUIRES(s.writes.lock()) { refreshDiagnosticSourcesIn(s, fromSource); });
}

// Only the value is lowercased, so status must be given in lowercase. A value that is not text
// equals no status.
bool VUZIsConsentSettingEqualToValue(const ns::Value& value, const std::string& status) {
  const std::string* text = value.ifString();
  return text && asciiLowercase(*text) == status;
}

// The policy has a meaning for the two ad types only; for a storage type it remains an ordinary
// text that is neither granted nor denied.
bool VUZShouldApplyRegionalConsent(const std::string& consentType, const ns::Value& value) {
  return VUZIsConsentSettingEqualToValue(value, VUZConsentStatusEUConsentPolicy) &&
         (consentType == VUZConsentTypeAdUserData || consentType == VUZConsentTypeAdPersonalization);
}

std::string VUZRegionalConsentStatusForType(const std::string& consentType,
                                            const std::optional<ns::Dictionary>& regionalDefaults) {
  // A regional entry that is not text is passed over, and the built-in choice below applies.
  if (const ns::Value* regional = valueIn(regionalDefaults, consentType)) {
    if (const std::string* text = regional->ifString()) return *text;
  }
  // Without a regional default the ad types are denied and the others granted, so a missing region
  // never grants ad use.
  const bool deniedByDefault =
      consentType == VUZConsentTypeAdUserData || consentType == VUZConsentTypeAdPersonalization;
  return deniedByDefault ? VUZConsentStatusDenied : VUZConsentStatusGranted;
}

std::optional<std::string> VUZConsentStatusFromPlistValue(const std::string& consentType, const ns::Value& value) {
  if (VUZIsConsentSettingEqualToValue(value, VUZConsentStatusEUConsentPolicy)) {
    if (consentType == VUZConsentTypeAdUserData || consentType == VUZConsentTypeAdPersonalization) {
      return VUZConsentStatusEUConsentPolicy;
    }
    // For a storage type the policy is no status at all; reading it as a boolean text below would
    // invent an answer.
    return std::nullopt;
  }
  bool truth;
  if (const std::string* text = value.ifString()) {
    truth = ns::boolValueOfText(*text);
  } else if (value.isNumber()) {
    // Any number but 0 grants: 1 gives granted, 0 gives denied.
    truth = value.numberAsDouble() != 0;
  } else {
    return std::nullopt;
  }
  return truth ? VUZConsentStatusGranted : VUZConsentStatusDenied;
}

std::string VUZConsentStatusDescription(const std::string& consentType, const ns::Value& value,
                                        const std::optional<ns::Dictionary>& regionalDefaults) {
  // Having no value reads as granted, in line with the queries above, which treat an unset type as
  // not denied.
  if (value.isNull()) return VUZConsentStatusGranted;
  if (VUZShouldApplyRegionalConsent(consentType, value)) {
    // Shows the status in force with the policy behind it, as in "denied (eu_consent_policy)".
    return VUZRegionalConsentStatusForType(consentType, regionalDefaults) + " (" + VUZConsentStatusEUConsentPolicy + ")";
  }
  if (const std::string* text = value.ifString()) return *text;
  return value.description();
}

std::string VUZConsentBitV1(const ns::Value& value) {
  if (VUZIsConsentSettingEqualToValue(value, VUZConsentStatusDenied)) return "0";
  if (VUZIsConsentSettingEqualToValue(value, VUZConsentStatusGranted)) return "1";
  // Covers no value, values that are not text and statuses other than the two, so an unset choice
  // stays distinct from a denial.
  return "-";
}
