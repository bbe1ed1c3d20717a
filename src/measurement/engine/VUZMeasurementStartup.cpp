// What the engine reports about the installation itself, at its start and
// after a reset: the first open (with the session it starts or the expired
// one it ends, through the event pipeline), application and OS updates, a
// campaign stored before start, the consent the remote settings set, and
// small migrations of earlier data.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "foundation/Bundle.h"
#include "foundation/Date.h"
#include "foundation/URL.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZAnalyticsStoredState.h"
#include "measurement/engine/VUZCampaign.h"
#include "measurement/engine/VUZEntryCalls.h"
#include "measurement/engine/VUZEnvironmentInfo.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/reporters/VUZAppStoreReceipt.h"
#include "measurement/reporters/VUZScreenViewReporter.h"
#include "measurement/reporters/VUZSessionReporter.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

constexpr std::int64_t kMillisecondsPerHour = 3600000;
constexpr std::string_view kNotSet = "(not set)";

ns::Value startupInt64(std::int64_t value) { return ns::Value(VUZValue::initWithInt64(value)); }

// The timestamp is in seconds and becomes the property's last-set time, which is separate from its
// value. "_fot", for example, holds a rounded hour in milliseconds but is dated with the exact
// start.
std::shared_ptr<VUZUserAttribute> autoProperty(const std::string& name, std::int64_t value, double timestamp) {
  return VUZUserAttribute::initWithOrigin("auto", name, VUZValue::initWithInt64(value), timestamp);
}

ns::Dictionary toDictionary(const std::map<std::string, std::string>& entries) {
  ns::Dictionary dictionary;
  for (const auto& [key, value] : entries) dictionary.emplace(key, value);
  return dictionary;
}

}  // namespace

// Whole hours are counted by integer division and one more is added, so an exact hour also moves
// on to the next. For example, 1600000000000 / 3600000 gives 444444, and 444445 hours are
// 1600002000000. The limit is tested on the hour count, before the multiplication that could
// overflow.
std::int64_t VUZMeasurement::timestampMillisRoundedUpToNextHour(std::int64_t millis) {
  const std::int64_t hours = millis / kMillisecondsPerHour;
  // Saturates instead of running past the int64 range.
  if (hours >= INT64_MAX / kMillisecondsPerHour - 1) return INT64_MAX;
  return hours * kMillisecondsPerHour + kMillisecondsPerHour;
}

bool VUZMeasurement::isVersionSameAsOriginalVersion() { return VUZParseVersion(); }

// ---------------------------------------------------------------------------
// First open

void VUZMeasurement::reportFirstOpenOnWorkerQueue() {
  // "_fot" in the database is the mark that a first open was recorded. "_fi" is written and read
  // back before it, so a failure at either step returns with "_fot" unconfirmed, and the
  // deferred-collection flag and load timestamp stay in place for a later attempt. Once "_fot" is
  // stored, later runs take the short branch and do not build "_f" again.
  VUZScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue");
  assertOnWorkerQueue();
  if (!database_) return;
  const auto forgetDeferredCollection = [] { VUZAnalyticsStoredState::setDeferredAnalyticsCollection(ns::Value()); };
  ns::Error error;
  // The answer has three states: empty when the query failed, otherwise true or false. A failed
  // query must not be read as "not recorded", or the first open would be reported a second time.
  const auto recorded = database_->containsUserAttributeWithName("_fot", &error);
  if (!recorded) {
    VUZMeasurementMonitor().logWithLevel(1, 23019, "Failed to query first open property. Error", error);
    return;
  }
  const std::int64_t previous = VUZInt64FromNumber(persistedConfig_->previousFirstOpenCount());
  if (*recorded) {
    // A recorded "_fot" proves at least one first open, so a missing or zero count is raised to 1.
    // A higher count is left alone.
    if (previous < 1) persistedConfig_->setPreviousFirstOpenCount(ns::Value(std::int64_t{1}));
    forgetDeferredCollection();
    // With no first open to report, only the session needs care: an active application may start
    // one at the init time, while an inactive one just loses the properties of a session that has
    // expired.
    if (VUZIsAppActive()) {
      if (events_->reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp(), false)) updateSchedule();
    } else if (isSessionExpired()) {
      events_->removeSessionUserPropertiesOnWorkerQueue();
    }
    persistedConfig_->setLoadTimestampValue(ns::Value());
    return;
  }

  // Read once and kept, because the load timestamp is cleared further down. "_f", "_fot", the
  // session start and "_e" all have to carry this same time.
  const double start = initTimestamp();
  // An earlier first open counts as one after install without asking for the version. The version
  // check decides only when the count is below 1; if it fails too, the value is 0 and "_uwa" below
  // becomes 1 - 0 = 1.
  const std::int64_t firstOpenAfterInstall = previous >= 1 ? 1 : (isVersionSameAsOriginalVersion() ? 1 : 0);
  // Has to be read before the end of this method overwrites it. When it is not zero it dates "_fi"
  // with the earlier first open, converted to seconds: 1600000000000 becomes 1600000000.0.
  const std::int64_t storedFirstOpenMillis = persistedConfig_->firstOpenTimestampMilliseconds();
  // The engine is enabled, or being enabled by the start, whenever it
  // reports a first open: its properties go straight to their checks.
  events_->setUserPropertyInDatabaseOnWorkerQueue(
      autoProperty("_fi", firstOpenAfterInstall,
                   storedFirstOpenMillis != 0 ? static_cast<double>(storedFirstOpenMillis) / 1000.0 : start));
  // The property is looked up again to confirm that it was stored. A failed lookup and an absent
  // property are logged under different codes, and both stop before "_fot" is written.
  const auto fiStored = database_->containsUserAttributeWithName("_fi", &error);
  if (!fiStored) {
    VUZMeasurementMonitor().logWithLevel(
        1, 23161, "Failed to query first open after install property after setting it. Error", error);
    return;
  }
  if (!*fiStored) {
    VUZMeasurementMonitor().logWithLevel(1, 23162, "Failed to set first open after install property");
    return;
  }
  const std::int64_t millis = VUZMillisecondsFromSeconds(start);
  events_->setUserPropertyInDatabaseOnWorkerQueue(
      autoProperty("_fot", timestampMillisRoundedUpToNextHour(millis), start));
  const auto fotStored = database_->containsUserAttributeWithName("_fot", &error);
  if (!fotStored) {
    VUZMeasurementMonitor().logWithLevel(1, 23020, "Failed to query first open property after setting it. Error",
                                         error);
    return;
  }
  if (!*fotStored) {
    VUZMeasurementMonitor().logWithLevel(1, 23021, "Failed to set first open property");
    return;
  }

  // The settings may be null. Both switches taken from them then count as off, so "_f" goes
  // without "_et", and "_e" is still sent, without "_fr".
  const auto settings = remoteConfigInstance();
  const bool efficientEngagement = settings && settings->efficientEngagementReportingEnabled();
  const ns::Dictionary screen = VUZScreenViewReporter::sharedInstance()->screenParameters();
  ns::Dictionary parameters = screen;
  if (previousZIVAppID_ && !previousZIVAppID_->empty()) parameters.insert_or_assign("_pziv", *previousZIVAppID_);
  parameters.insert_or_assign("_pfo", startupInt64(previous < 1 ? 0 : previous));
  parameters.insert_or_assign("_uwa", startupInt64(1 - firstOpenAfterInstall));
  // Must be read before forgetDeferredCollection() runs below, which erases it. A value that is
  // not a number, or is zero, adds no parameter.
  if (const ns::Value deferred = VUZAnalyticsStoredState::deferredAnalyticsCollection();
      deferred.isNumber() && deferred.numberAsDouble() != 0) {
    parameters.insert_or_assign("_dac", startupInt64(1));
  }
  // This is the clock at the time of reporting, while the event itself is dated with the start.
  // The two can differ widely when the load happened earlier.
  parameters.insert_or_assign("_elt", startupInt64(VUZMillisecondsFromSeconds(ns::Clock::now())));
  if (efficientEngagement) parameters.insert_or_assign("_et", startupInt64(1));
  // If the event cannot be built, the steps after it still run. "_fot" is already stored by now,
  // so a later start does not make up for the missing "_f".
  if (const auto firstOpen = VUZEvent::initWithOrigin("auto", false, "_f", start, 0, parameters)) {
    if (events_->handleInternalEventOnWorkerQueue(firstOpen)) updateSchedule();
  }

  forgetDeferredCollection();
  persistedConfig_->setLoadTimestampValue(ns::Value());
  // The session start sits between "_f" and "_e" on purpose: the stored order is "_f", "_s", "_e"
  // for an active application, and "_f", "_e" otherwise.
  if (VUZIsAppActive() && events_->reportSessionStartOnWorkerQueueWithTimestamp(start, false)) updateSchedule();
  if (!(settings && settings->redundantEngagementRemovalEnabled())) {
    ns::Dictionary engagement = screen;
    engagement.insert_or_assign("_et", startupInt64(1));
    if (efficientEngagement) engagement.insert_or_assign("_fr", startupInt64(1));
    if (const auto event = VUZEvent::initWithOrigin("auto", false, "_e", start, 0, engagement)) {
      if (events_->handleInternalEventOnWorkerQueue(event)) updateSchedule();
    }
  }
  // The exact time is kept here, not the rounded hour that "_fot" holds. The campaign's click time
  // is then one millisecond earlier, for example 1599999999999 for a start at 1600000000000.
  persistedConfig_->setFirstOpenTimestampMilliseconds(millis);
  reportStoredCampaignEventOnWorkerQueue(millis - 1);
}

// ---------------------------------------------------------------------------
// Updates of the application and the OS

void VUZMeasurement::reportAppUpdateOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("reportAppUpdateOnWorkerQueue");
  assertOnWorkerQueue();
  const auto identity = this->identity();
  const auto current = identity ? identity->appVersion() : std::nullopt;
  const auto stored = persistedConfig_->appVersion();
  // On the very first launch nothing is stored, so the version is saved below but no update is
  // logged for lack of an earlier one to name.
  if (current == stored) return;
  // Saved before the event is logged, so the next start finds equal versions and does not report
  // the same update again. The local copy still holds the old version for "_pv".
  persistedConfig_->setAppVersion(current);
  if (stored && !stored->empty()) options_.entry->logInternalEvent("auto", "_au", {{"_pv", *stored}});
}

void VUZMeasurement::reportOSUpdateOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("reportOSUpdateOnWorkerQueue");
  assertOnWorkerQueue();
  const std::string current = VUZEnvironmentInfo::sharedInstance()->deviceOSVersion();
  const auto stored = persistedConfig_->osVersion();
  // An absent stored version never equals the current string, so a first launch goes on to save
  // it, and the check below keeps it from being logged as an update.
  if (stored == current) return;
  persistedConfig_->setOSVersion(current);
  if (stored && !stored->empty()) options_.entry->logInternalEvent("auto", "_ou", {{"_po", *stored}});
}

// ---------------------------------------------------------------------------
// A campaign stored before start

void VUZMeasurement::reportStoredCampaignEventOnWorkerQueue(std::optional<std::int64_t> clickTimestampInMillis) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("reportStoredCampaignEventWithClickTimestampInMillisOnWorkerQueue:");
  assertOnWorkerQueue();
  const auto preferences = VUZUserDefaults::sharedUserDefaults();
  const ns::Value link = preferences->objectForKey(VUZAttributionCacheURLKey);
  if (!link.isString() || link.asString().empty()) return;
  std::string url = link.asString();
  const ns::Value seconds = preferences->objectForKey(VUZAttributionCacheTimestampKey);
  const double eventTimestamp = seconds.isNumber() ? seconds.numberAsDouble() : 0;
  const ns::Value referrer = preferences->objectForKey(VUZAttributionCacheReferrerKey);

  const auto settings = remoteConfigInstance();
  ns::Dictionary extras;
  // Without settings there is no lifetime to compare with, and the campaign is treated as still
  // valid. The check reads the cache, so it has to come before the cache is cleared.
  if (settings && VUZIsAttributionCacheExpired(*preferences, settings->attributionCacheTTLInterval())) {
    // Reported as "(not set)", the text kept as the campaign's URL.
    url = kNotSet;
    extras = {{"utm_source", kNotSet}, {"utm_medium", kNotSet}, {"_cc", 1}};
  } else {
    const std::int64_t millis = VUZMillisecondsFromSeconds(eventTimestamp);
    extras.insert_or_assign("_cc", VUZAttributionTimestampMillisRoundedToPreviousHour(millis));
    if (referrer.isString() && !referrer.asString().empty()) extras.insert_or_assign("_ref", referrer);
  }
  // Everything needed is in locals by now. Clearing the cache before the campaign is handled means
  // a second call finds no link and returns early, so one stored campaign is reported once.
  VUZClearAttributionCache(*preferences);
  handleOpenURLOnWorkerQueue(url, clickTimestampInMillis, eventTimestamp, extras);
}

// ---------------------------------------------------------------------------
// The consent the remote settings set

void VUZMeasurement::updateConsentSettingsUtilWithRemoteConfig() {
  assertOnWorkerQueue();
  const auto settings = remoteConfigInstance();
  if (!settings) return;
  // Taken before any setter runs, to be compared with the value after them. The flag below is
  // raised only if a value exists afterwards and differs; this method does not lower it.
  const auto before = VUZConsentSettingsUtil::adPersonalization();
  const auto defaults = settings->consentDefaults();
  const auto delegations = settings->consentDelegations();
  // When both maps are empty the earlier defaults and delegations stay. When either has entries
  // both are replaced, so the empty one clears what was set before. Regional defaults differ: they
  // are written every time, and an empty map removes them.
  if (!defaults.empty() || !delegations.empty()) {
    VUZConsentSettingsUtil::setDefaultSettings(toDictionary(defaults));
    VUZConsentSettingsUtil::setDelegatedSettings(toDictionary(delegations));
  }
  const auto regional = settings->regionalDefaults();
  VUZConsentSettingsUtil::setRegionalDefaults(regional.empty() ? std::nullopt : std::optional(toDictionary(regional)));
  const auto after = VUZConsentSettingsUtil::adPersonalization();
  if (after && after != before) shouldUpdateNPAUserProperty_ = true;
}

// ---------------------------------------------------------------------------
// Migrations of earlier data

void VUZMeasurement::updateCachedAdCampaignInfoWithExistingRBRAIDProperty() {
  assertOnWorkerQueue();
  // A buffer that already has content wins over the old property and is not overwritten. This has
  // to run before removeLegacyRBRAIDUserProperty(), which deletes the property read here.
  const ns::Value cached = persistedConfig_->adCampaignInfoBuffer();
  if ((cached.isData() && !cached.asData().empty()) || !database_) return;
  const auto rbraid = database_->userAttributeWithName("_rbraid", nullptr);
  if (!rbraid || !rbraid->value()) return;
  auto info = ANMPBAdCampaignInfo::initWithMessageInfo();
  const auto& value = rbraid->value();
  // A value that is not a string is written as its description. The click time is the moment the
  // property was last set, converted from seconds to milliseconds.
  NANOSetString(info, ANMPBAdCampaignInfoField::rbraid, VUZWireString(value->stringValue().value_or(value->description())));
  NANOSetInt64(info, ANMPBAdCampaignInfoField::click_timestamp_millis, VUZMillisecondsFromSeconds(rbraid->lastSetTimestamp()));
  persistedConfig_->setAdCampaignInfoBuffer(info->protoBuffer());
}

void VUZMeasurement::removeLegacyRBRAIDUserProperty() {
  assertOnWorkerQueue();
  if (database_) database_->deleteUserAttributeWithName("_rbraid", nullptr);
}

void VUZMeasurement::backfillSessionNumber() {
  assertOnWorkerQueue();
  // Zero stands for "no number yet", so a count that is already running is not replaced.
  if (!database_ || persistedConfig_->sessionNumber() != 0) return;
  ns::Error error;
  const auto aggregates = database_->eventAggregatesWithName("_s", &error);
  // Missing aggregates can mean a failed query or simply no "_s" event so far; only the error's
  // domain tells them apart. A failure leaves the number at 0, so a later call tries again, and no
  // events also gives 0.
  if (!aggregates && !error.domain.empty()) {
    VUZMeasurementMonitor().logWithLevel(1, 23063, "Unable to query event aggregates. Name, error",
                                         VUZFormattedEventName(ns::Value("_s")), error);
    return;
  }
  persistedConfig_->setSessionNumber(aggregates ? aggregates->lifetimeCount() : 0);
}
