// The event pipeline's storage of one event (VUZMeasurementEvents.h): the
// transaction that records lifetime value, applies the daily limits, decides
// whether the event is real-time and counts it; and the raw event row with
// its metadata template.
//
// Every database answer that says "failed" is taken as a failure, whether or
// not the database also filled its error: an event is never reported stored
// when a write did not happen.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/consent/VUZConsentSignals.h"
#include "measurement/core/VUZDiagnosticsCounts.h"
#include "measurement/core/VUZErrorEvents.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZNameTables.h"
#include "measurement/core/VUZParameterNormalization.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZEnvironmentInfo.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurementEvents.h"
#include "measurement/engine/VUZMeasurementODM.h"
#include "measurement/engine/VUZRawEventTemplate.h"
#include "measurement/engine/VUZRealtimeEventLimits.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/reporters/VUZLifetimeValueRecorder.h"
#include "measurement/reporters/VUZOnDeviceMeasurement.h"
#include "measurement/storage/VUZAppMetadata.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

// Written into each bundle that rawEventTemplateFromFacts builds, whatever the facts say.
constexpr std::string_view kMeasurementPlatform = "macos";
// Sent as app_store when the identity is not from the App Store. For an App Store install the
// field stays unset, so its absence carries meaning.
constexpr std::string_view kManualInstall = "manual_install";
constexpr std::int32_t kMeasurementProtocolVersion = 1;

// The stored on-device values and where each goes in OnDeviceMeasurementInfo.
struct OnDeviceValue {
  // Key under which the value is looked up in the map that allODMValues returns; a key that is not
  // in the map leaves the field unset.
  std::string_view name;
  std::int32_t field;
  // The level, code and message serve only when the single read of all values fails. A value that
  // is merely not stored is not logged.
  VUZLogLevel level;
  std::int64_t code;
  const char* message;
  // When true, the value is skipped unless ODM2SessionStartEnabled. The skip comes before the
  // failure report, so a disabled value is not reported either.
  bool onlyWithODM2SessionStart;
};
namespace odm = ANMPBOnDeviceMeasurementInfoField;
// One row for each value that can reach the on-device message. rawEventTemplateFacts walks the
// table from top to bottom, so a new value needs only a row here, with its own log code.
constexpr OnDeviceValue kOnDeviceValues[] = {
    {VUZDatabaseODM1Value, odm::odm1_value, 4, 23287, "Failed to query ODM value. Error", false},
    {VUZDatabaseODM1SessionValue, odm::odm1_session_value, 4, 23288, "Failed to query ODM session value. Error", false},
    {VUZDatabaseODM2ValueCohort, odm::odm2_value_cohort, 4, 23319, "Failed to query new ODM2 value. Error", true},
    {VUZDatabaseODM2Value, odm::odm2_value, 4, 23291, "Failed to query ODM2 value. Error", false},
    {VUZDatabaseODM1GroupID, odm::odm1_group_id, 4, 23302, "Failed to query ODM group ID. Error", false},
    {VUZDatabaseODM2GroupID, odm::odm2_group_id, 5, 23327, "Failed to query ODM2 group ID. Error", false},
    {VUZDatabaseODFAppInstallationID, odm::odf_app_installation_id, 2, 23325,
     "Failed to query features app installation info. Error", false},
    {VUZDatabaseODFMatchingID, odm::odf_matching_id, 2, 23326, "Failed to query features matching info. Error", false},
};

// Clamps instead of truncating, because a plain cast would wrap: 3000000000 becomes 2147483647
// here, not a negative number. Used for the app version parts, which are held as 64-bit facts but
// sent as 32-bit fields.
std::int32_t saturatedInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The name as log messages show it. Lookups and writes in the database take the raw event name, so
// this form must not be passed to them.
std::string storedEventName(const std::string& name) { return VUZFormattedEventName(ns::Value(name)); }

// A purchase event's product identifier, as the context of its reports.
ns::Value productIDContext(const ns::Dictionary& parameters) {
  // A missing product_id, or one that is not a VUZValue, gives an empty value rather than an
  // error, since the result is only logged.
  const auto found = parameters.find("product_id");
  const auto value = found == parameters.end() ? nullptr : found->second.ifObject<VUZValue>();
  return value ? value->value() : ns::Value();
}

}  // namespace

// ---------------------------------------------------------------------------
// The transaction

bool VUZMeasurementEvents::storeEventInTransaction(const std::shared_ptr<VUZEvent>& event,
                                                   VUZEventTransaction& transaction) {
  // True means that nothing failed, not that a row was written: a duplicate purchase and an event
  // dropped at a limit also return true. False means that a read or write the event depends on
  // failed, and whatever was written before it must not be committed.
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  // The database of the transaction this runs in.
  VUZDatabase& database = *this->database();
  // A purchase delivered twice whose first report was stored meanwhile.
  const auto& purchaseFingerprint = event->purchaseFingerprint();
  // Checked ahead of the lifetime value, otherwise a purchase delivered twice would add its amount
  // twice.
  if (purchaseFingerprint && isStoredPurchaseFingerprint(*purchaseFingerprint, event->parameters())) return true;
  // Comes before the limits, so a purchase that is later dropped for quota still counts towards
  // lifetime value: the early return for a dropped event leaves this write in place.
  if (!updateLifetimeValueWithEvent(event)) return false;
  const std::string& name = event->name();
  const bool isPublic = VUZEventUtilIsPublicName(ns::Value(name));
  ns::Error error;
  // The object returned here is changed in place by shouldProcessEvent, read by isRealtimeEvent
  // and then written back. A null answer ends the event, because without counts no limit can be
  // applied.
  const auto counts = database.dailyCounts(&error);
  if (!counts) {
    VUZMeasurementMonitor().logWithLevel(1, 23054, "Data loss. Unable to query daily event counts. Error", error);
    return false;
  }
  // A name whose row cannot be read is not taken for a new one: it could be
  // dropped at the limit of distinct names while it is known.
  error = ns::Error();
  // A null row has two meanings, told apart by the error's domain: empty means the name is new,
  // filled means the read failed. That is why the error is reset just before the call, so that
  // nothing left from an earlier call can be read as a failure.
  const auto aggregates = database.eventAggregatesWithName(name, &error);
  if (!aggregates && !error.domain.empty()) {
    VUZMeasurementMonitor().logWithLevel(1, 23063, "Cannot query event aggregates. Name, error", storedEventName(name),
                                         error);
    return false;
  }
  // The order matters. This call first moves the counts to the current day and adds the event, so
  // the real-time check after it no longer compares against yesterday's numbers.
  const bool process = shouldProcessEvent(*event, *counts, isPublic, !aggregates);
  // Runs for dropped events too, and may change the event itself: it can clear the real-time flag,
  // or set the debug and real-time flags in debug mode.
  const bool realtime = isRealtimeEvent(*event, *counts);
  // Written even when the event is dropped. The counts must go on past a limit, since the reports
  // at each further thousand are derived from them.
  if (!database.updateDailyCounts(counts, &error)) {
    VUZMeasurementMonitor().logWithLevel(1, 23061, "Data loss. Unable to update daily event counts. Name, error",
                                         storedEventName(name), error);
    return false;
  }
  // A dropped event is finished, not failed: returning true lets the new counts be kept. Nothing
  // below runs for it, so neither its subscription ID nor its purchase fingerprint is recorded.
  if (!process) return true;

  // The subscription ID goes with its event: rolled back together, a
  // redelivered purchase is not taken for a duplicate later.
  if (transaction.subscriptionID) {
    const std::string productID = [&] {
      const auto found = event->parameters().find("product_id");
      return found == event->parameters().end() ? std::string("(nil)") : found->second.description();
    }();
    ns::Error subscriptionError;
    // A failure is logged and the event is stored all the same; losing the ID is held to be
    // cheaper than losing the purchase.
    if (!database.insertIfNotDuplicateSubscriptionID(*transaction.subscriptionID, &subscriptionError)) {
      VUZMeasurementMonitor().logWithLevel(2, 23181, "Failed to save subscription ID. Product ID, error", productID,
                                           subscriptionError);
    }
    // Trimming old IDs is housekeeping: its failure never costs the purchase.
    const auto trimmed = database.deleteSubscriptionsOverLimit(&subscriptionError);
    if (!trimmed) {
      VUZMeasurementMonitor().logWithLevel(5, 23183, "Failed to delete older subscription records. Error",
                                           subscriptionError);
    } else if (*trimmed > 0) {
      VUZMeasurementMonitor().logWithLevel(5, 23184, "Deleted older subscription records beyond limit", *trimmed);
    }
  }
  // The purchase's fingerprint goes with its event too: a purchase whose
  // event is rolled back (or never comes) is no duplicate when StoreKit
  // delivers it again.
  if (purchaseFingerprint) storePurchaseFingerprint(*purchaseFingerprint, event->parameters());
  // The lookup above already tells whether the name has a row, so passing the answer spares
  // writeEvent a second query.
  return writeEvent(event, isPublic, realtime, transaction, aggregates != nullptr);
}

// Answers true only when the database positively says that the fingerprint is stored. It writes
// nothing; storePurchaseFingerprint does that later, once the event has passed the limits.
bool VUZMeasurementEvents::isStoredPurchaseFingerprint(const std::string& fingerprint,
                                                       const ns::Dictionary& parameters) {
  ns::Error error;
  // The answer is either true, false or missing because the lookup failed. Comparing with true
  // puts the last two together, so a database error cannot discard a purchase.
  const auto stored = database()->containsPurchaseFingerprint(fingerprint, &error);
  // A failed lookup keeps the event: the insert below tries again.
  if (stored != true) return false;
  VUZMeasurementMonitor().logWithLevel(4, 23141, "Purchase is a duplicate and will not be reported. Product ID",
                                       productIDContext(parameters));
  return true;
}

// Returns nothing on purpose: the caller goes on to write the event whether or not the fingerprint
// was saved. The price of a failure is that a later delivery of the same purchase may be reported
// again.
void VUZMeasurementEvents::storePurchaseFingerprint(const std::string& fingerprint, const ns::Dictionary& parameters) {
  ns::Error error;
  if (!database()->insertIfNotDuplicatePurchaseFingerprint(fingerprint, &error)) {
    VUZMeasurementMonitor().logWithLevel(
        1, 23140,
        "Failed to save purchase fingerprint. Purchase will not be checked for duplicates. "
        "Product ID, error",
        productIDContext(parameters), error);
  }
}

// True covers both a recorded amount and an event that has no part in lifetime value. Only a
// purchase whose amount could not be recorded gives false, which makes storeEventInTransaction
// give up the event.
bool VUZMeasurementEvents::updateLifetimeValueWithEvent(const std::shared_ptr<VUZEvent>& event) {
  // A refund is no purchase name but lowers the total all the same.
  if (!VUZLifetimeValueRecorder::isPurchaseEvent(*event)) return true;
  if (VUZLifetimeValueRecorder::recordLifetimeValueToDatabase(*database(), *event)) return true;
  // Reads a parameter for the log without assuming it is there, as a missing currency or value may
  // be the very thing being reported.
  const auto parameter = [&](const std::string& key) {
    const auto found = event->parameters().find(key);
    return found == event->parameters().end() ? std::string("(nil)") : found->second.description();
  };
  VUZMeasurementMonitor().logWithLevel(1, 23053,
                                       "Cannot record lifetime value of event. Name, currency code, transaction value",
                                       storedEventName(event->name()), parameter("currency"), parameter("value"));
  return false;
}

// Applies up to four limits in turn: all events, error events, distinct public names, public
// events. It then adds the event to the counts whether or not it is kept. The limits are compared
// with the counts from before this event, so the order of checking first and counting afterwards
// has to stay.
bool VUZMeasurementEvents::shouldProcessEvent(const VUZEvent& event, VUZDailyCounts& dailyCounts, bool isPublicEvent,
                                              bool isNewEventType) {
  const auto settings = host_->remoteConfigInstance();
  const std::string& name = event.name();
  const std::int32_t day = database()->currentDay();
  // A new day must be noticed before any limit is read, or the first event of the day would be
  // measured against the previous day's totals.
  if (dailyCounts.day() != day) dailyCounts.resetWithNewDay(day);
  const bool isErrorEvent = VUZEventUtilIsErrorEvent(name);

  bool drop = false;
  bool cardinality = false;
  const std::int64_t maxEvents = settings->maxEventsPerDay();
  // How far the day's total is past the limit before this event is added. With a limit of 500, the
  // event that finds 499 gets -1 and passes, while the one that finds 500 gets 0 and is dropped.
  // Widened to 64 bits so that the subtraction cannot overflow.
  const std::int64_t allExcess = std::int64_t{dailyCounts.allEventsCount()} - maxEvents;
  if (allExcess >= 0) {
    drop = true;
    // Keeps the log from flooding: a line appears at an excess of 0, 1000, 2000 and so on, not for
    // each dropped event.
    if (allExcess % 1000 == 0) {
      VUZMeasurementMonitor().logWithLevel(1, 23055, "Data loss. Too many events logged. Name, limit",
                                           storedEventName(name), maxEvents);
    }
  }
  // Error events have a limit of their own on top of the total. It is skipped once the total has
  // dropped the event, so one event does not give two quota messages.
  if (!drop && isErrorEvent) {
    const std::int64_t maxErrors = settings->maxErrorEventsPerDay();
    const std::int64_t excess = std::int64_t{dailyCounts.errorEventsCount()} - maxErrors;
    if (excess >= 0) {
      drop = true;
      if (excess % 1000 == 0) {
        const auto code = event.parameters().find("_err");
        VUZMeasurementMonitor().logWithLevel(
            1, 23056, "Too many error events logged. Error code, limit",
            code == event.parameters().end() ? std::string("(nil)") : code->second.description(), maxErrors);
      }
    }
  }
  // Only a name without a row can raise the number of distinct names, so known names pass here
  // even at the limit, as do the names in the internal table. Unlike its neighbours this check
  // does not look at drop: an event already over the daily total can still be marked as a
  // cardinality drop.
  if (isNewEventType && isPublicEvent && !VUZInternalEventNamesByPublicEventNames().contains(name)) {
    ns::Error error;
    auto known = database()->publicEventCount(&error);
    if (!known) {
      VUZMeasurementMonitor().logWithLevel(1, 23064, "Cannot query event count. Error", error);
      // A failed count is taken as zero, which lets the event through for any limit above zero. A
      // database error should not cost an event that may be within the limit.
      known = 0;
    }
    // The count does not include the new name yet, hence the test for equality as well: with a
    // limit of 500 and 500 names known, this one would be number 501.
    if (*known >= settings->maxEventNameCardinality()) {
      VUZMeasurementMonitor().logWithLevel(1, 23065, "Cannot set event. Reached limit on set events. Name",
                                           storedEventName(name));
      VUZLogErrorEventWithCode(8);
      drop = true;
      cardinality = true;
    }
  }
  // Left out for events that are already dropped, so error code 16 is logged only when the public
  // limit is what stops the event.
  if (isPublicEvent && !drop) {
    const std::int64_t maxPublic = settings->maxPublicEventsPerDay();
    const std::int64_t excess = std::int64_t{dailyCounts.publicEventsCount()} - maxPublic;
    if (excess >= 0) {
      if (excess % 1000 == 0) {
        VUZMeasurementMonitor().logWithLevel(1, 23057, "Data loss. Too many public events logged. Name, limit",
                                             storedEventName(name), maxPublic);
      }
      // Logged for each event stopped here, unlike the monitor message above, which appears once
      // per thousand.
      VUZLogErrorEventWithCode(16);
      drop = true;
    }
  }

  // Counting comes after all the checks and is not tied to drop, so rejected events move the
  // excess forward too.
  if (isErrorEvent) {
    dailyCounts.incrementErrorEventsCountForCurrentDay(day);
  } else {
    const std::int32_t nested = VUZEventUtilNestedParamCount(&event);
    // The event counts as one on top of its nested count, so 3 gives 4. The maximum is kept as it
    // is, because adding one to it would overflow a signed integer, which is undefined in C++.
    const std::int32_t effective = nested == std::numeric_limits<std::int32_t>::max() ? nested : nested + 1;
    dailyCounts.incrementCountsForCurrentDay(day, isPublicEvent, false, effective);
  }
  if (drop) {
    // One reason per dropped event: cardinality wins whenever the name limit was hit, and the
    // other limits share the quota reason.
    countDiagnosticsSignal(
        1, VUZDiagnosticsSignalEventDropCount,
        cardinality ? VUZDiagnosticsSignalMetadataEventCardinalityExceeded : VUZDiagnosticsSignalMetadataQuotaExceeded);
    // An event stopped by one of the narrower limits gives back its place in the day's total, so a
    // flood of such events does not use up the room of others. Once the total itself is exceeded
    // nothing is given back, since the excess has to grow for the next thousandth report.
    if (allExcess < 0) dailyCounts.decrementAllEventsCount();
  }
  return !drop;
}

// Combines two grounds for real-time: the event's own flag, which the limits may clear for good,
// and its being a conversion, which is judged separately and affects only the result. A conversion
// can therefore be stored as real-time while the event's flag is off.
bool VUZMeasurementEvents::isRealtimeEvent(VUZEvent& event, const VUZDailyCounts& dailyCounts) {
  const auto settings = host_->remoteConfigInstance();
  const std::int32_t maxRealtime = settings->maxRealtimeEventCountPerDay();
  const bool subjectToLimit = VUZIsSubjectToMaxRealtimeCountPerDay(event);
  bool conversionRealtime = false;
  if (event.isConversion() || settings->isEventCustomConversion(event.name())) {
    // A conversion is real-time unless the event is subject to the daily limit and the limit is
    // reached. With a limit of 10, a count of 9 still passes and a count of 10 does not.
    conversionRealtime = !subjectToLimit || dailyCounts.realtimeCount() < maxRealtime;
  }
  // The flag is tested first so that the change is made, and logged, only for an event that really
  // was real-time.
  if (event.isRealtime() && subjectToLimit && dailyCounts.realtimeCount() >= maxRealtime) {
    event.setRealtime(false);
    VUZMeasurementMonitor().logWithLevel(
        4, 23060, "Too many real-time events. Event is no longer real-time. Event name, parameters",
        storedEventName(event.name()), VUZFormattedParametersDescription(ns::Value(event.parameters())));
  }
  // Reads the flag again, as the general limit may have cleared it just above. This second limit
  // has no say over conversionRealtime.
  if (event.isRealtime() && VUZIsSubjectToMaxDCURealtimeCountPerDay(event) &&
      dailyCounts.dcuRealtimeCount() >= settings->maxRealtimeDCUEventCountPerDay()) {
    event.setRealtime(false);
  }
  // Has to stay after the limits: in debug mode it sets the flag again, so they do not hold back
  // events that are being debugged. Moved up, its effect could be undone by them.
  maybeAddDebugAndRealtimeParameters(event);
  return event.isRealtime() || conversionRealtime;
}

// Does nothing outside debug mode. In debug mode it marks the event whatever its flags were, which
// makes isRealtimeEvent return true.
void VUZMeasurementEvents::maybeAddDebugAndRealtimeParameters(VUZEvent& event) {
  if (!VUZMeasurementMonitor().isDebugModeEnabled()) return;
  event.setRealtime(true);
  event.setDebug(true);
  VUZMeasurementMonitor().logWithLevel(
      7, 23073, "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
      storedEventName(event.name()), VUZFormattedParametersDescription(ns::Value(event.parameters())));
}

// ---------------------------------------------------------------------------
// The raw event row

bool VUZMeasurementEvents::writeEvent(const std::shared_ptr<VUZEvent>& event, bool isPublicEvent, bool isRealtime,
                                      VUZEventTransaction& transaction, std::optional<bool> nameIsKnown) {
  // Steps run in the order the row depends on: name aggregates, user properties, metadata, room in
  // the table, then the event itself. A false return can leave earlier steps written, so the
  // caller must roll back rather than carry on.
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  // The database of the transaction this runs in.
  VUZDatabase& database = *this->database();
  (void)isPublicEvent;
  const std::string& name = event->name();
  ns::Error error;
  // Tests whether the caller gave an answer at all, not whether the answer is yes. An empty
  // optional means the name has not been looked up; one that holds false means it is known to be
  // new and needs no query.
  if (!nameIsKnown) {
    const bool found = database.eventAggregatesWithName(name, &error) != nullptr;
    if (!found && !error.domain.empty()) {
      VUZMeasurementMonitor().logWithLevel(1, 23063, "Cannot query event aggregates. Name, error",
                                           storedEventName(name), error);
      return false;
    }
    nameIsKnown = found;
  }
  if (!*nameIsKnown) {
    // Gives a new name its row with zero counts, so that the next event of that name is no longer
    // treated as a new one by shouldProcessEvent.
    const auto fresh = VUZEventAggregates::initWithName(name, 0, 0, 0, 0);
    if (!fresh || !database.updateEventAggregates(fresh, &error)) {
      VUZMeasurementMonitor().logWithLevel(1, 23066, "Data loss. Cannot record event aggregates. Error", error);
      return false;
    }
  }
  const auto identity = host_->identity();
  // Done before the user properties are read below, so that what it stores can be part of this
  // event's metadata. The flag behind it is cleared only as a follow-up, and only if the property
  // was set; on a rollback it still stands and the next event tries again.
  if (identity && identity->shouldSetLastAdvertisingIDResetUserProperty() &&
      setLastAdvertisingIDResetUserPropertyOnWorkerQueue()) {
    transaction.followUps.clearLastAdvertisingIDReset = true;
  }
  const auto attributes = database.userAttributesIncludingInternal(true, &error);
  // Only a missing list is a failure. An empty list is a valid answer and leads to metadata
  // without user attributes.
  if (!attributes) {
    VUZMeasurementMonitor().logWithLevel(1, 23067, "Data loss. Cannot query user properties. Error", error);
    return false;
  }
  VUZRawEventTemplateSources sources;
  // The facts decide whether a kept template can be used again; the sources hold the objects
  // needed to build a new one. Both come from the same read of the properties, so they must be
  // passed on together.
  const VUZRawEventTemplateFacts facts = rawEventTemplateFacts(*attributes, sources);
  const VUZKeptRawEventTemplate& kept = rawEventTemplateFor(facts, sources);

  // The first-open flag outlasts the transaction: changed once it commits.
  if (kept.hasResettableDeviceID) {
    // Covers a first open that was recorded while no resettable device ID was available: once a
    // bundle has one, the time of this event is handed on as the moment of consent.
    if (persistedConfig_->unmatchedFirstOpenWithoutIDFA()) {
      transaction.followUps.firstOpenConsentedTimestamp = event->timestamp();
    }
  } else if (name == "_f") {
    transaction.followUps.setUnmatchedFirstOpenWithoutIDFA = true;
  }

  std::int64_t fingerprint = 0;
  // Fills in the fingerprint that insertRawEvent stores with the event, so the metadata has to be
  // written first. As the name says, metadata that is already there is not inserted again, which
  // lets many events share one row.
  if (!database.insertIfNotExistsRawEventMetadataEncoding(kept.encoding, &error, &fingerprint)) {
    VUZMeasurementMonitor().logWithLevel(1, 23068, "Data loss. Cannot record event metadata. Error", error);
    return false;
  }
  // Runs before the insert, so the event being written is not itself among the rows this call
  // removes. A missing number is a failure, while zero just means that there was room.
  const auto deleted = database.deleteRawEventsOverAbsoluteLimit(&error);
  if (!deleted) {
    VUZMeasurementMonitor().logWithLevel(1, 23069, "Data loss. Unable to check raw event storage limit. Error", error);
    return false;
  }
  // What the transaction wrote: the road keeps it for the schedule once the commit ends.
  VUZStoredRawEvents& stored = transaction.stored;
  if (*deleted > 0) {
    VUZMeasurementMonitor().logWithLevel(4, 23070, "Data loss. Too many events stored on disk. Deleted count",
                                         *deleted);
    stored.deleted = true;
    stored.deletedRows += static_cast<std::uint64_t>(*deleted);
  }
  if (!database.insertRawEvent(event, fingerprint, isRealtime, &error)) {
    VUZMeasurementMonitor().logWithLevel(1, 23071, "Data loss. Cannot record raw event. Error", error);
    return false;
  }
  // Follows the newest event by timestamp, not by arrival. For timestamps 10, 12, 11 it stays at
  // 12 with the row of the second event; another 12 takes over, because equal times go to the
  // later insert.
  if (!stored.any || event->timestamp() >= stored.latest) {
    stored.latest = event->timestamp();
    // The row ID must be read before anything else is inserted on this connection, since SQLite
    // reports only the last insert. Without an SQLite store there is no ID, and the old one is
    // cleared rather than left beside a newer timestamp.
    const auto* connection = database.sqliteStore() ? database.sqliteStore()->sqliteHandle() : nullptr;
    stored.latestRowID =
        connection ? std::optional<std::int64_t>(connection->lastInsertRowid()) : std::nullopt;
  }
  stored.any = true;
  ++stored.inserted;
  // Once one event of the transaction is real-time the mark stays, whatever follows.
  stored.realtime = stored.realtime || isRealtime;
  // Dropped parameters are counted only after the row has been inserted, so an event that fails in
  // writeEvent adds nothing to these signals.
  if (const auto& counts = event->diagnosticsCounts()) {
    for (const auto& [reason, count] : counts->allCounts()) {
      countDiagnosticsSignal(VUZInt64FromNumber(count), VUZDiagnosticsSignalParamDropCount, reason);
    }
  }
  if (name == "_f") transaction.followUps.countFirstOpen = true;
  // Asks first whether the level is reported, which spares formatting all parameters for each
  // stored event when nobody sees the message.
  if (VUZMeasurementMonitor().isReported(7)) {
    VUZMeasurementMonitor().logWithLevel(7, 23072, "Event logged. Event name, event params", storedEventName(name),
                                         VUZFormattedParametersDescription(ns::Value(event->parameters())));
  }
  return true;
}

// Collects what the metadata of an event depends on. Plain values go into the facts, by which
// templates are matched; objects go into the sources. Anything newly added to the bundle must be
// gathered here as well, or a kept template would go on being used after the value had changed.
VUZRawEventTemplateFacts VUZMeasurementEvents::rawEventTemplateFacts(
    const std::vector<std::shared_ptr<VUZUserAttribute>>& userAttributes, VUZRawEventTemplateSources& sources) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  VUZRawEventTemplateFacts facts;
  const auto identity = host_->identity();
  const auto settings = host_->remoteConfigInstance();
  // A list shorter than the most the database answers holds every stored
  // property: what it lacks is not stored, and needs no query of its own.
  const bool complete = userAttributes.size() < static_cast<std::size_t>(VUZDatabaseAllUserAttributeMaxCount);
  const auto listed = [&](const std::string& name) {
    return std::any_of(userAttributes.begin(), userAttributes.end(),
                       [&](const auto& attribute) { return attribute && attribute->name() == name; });
  };
  facts.hasIdentity = identity != nullptr;
  if (identity) {
    facts.appID = identity->appID();
    facts.fromAppStore = identity->isFromAppStore();
    facts.appVersion = identity->appVersion();
    facts.zivAppID = identity->appIDFromZIV();
  }
  facts.libraryVersion = VUZIdentity::zadIvuredozuroLibraryVersion();
  if (identity) {
    facts.installationID = identity->vivodivuInstallationID();
    // The list is trusted to answer only when it is complete; otherwise the user ID might lie
    // beyond the cut, and the database is asked.
    const bool hasUserID = complete ? listed("_id") : hasUserPropertyUserIDOnWorkerQueue();
    facts.sessionStitchingToken =
        identity->sessionStitchingTokenWithSessionNumber(persistedConfig_->sessionNumber(), isSessionExpired(), hasUserID);
    facts.appVersionMajor = identity->appVersionMajor();
    facts.appVersionMinor = identity->appVersionMinor();
    facts.appVersionRelease = identity->appVersionRelease();
  }
  // A value of zero or less, or a disabled setting, leaves the fact empty, and the field is then
  // not sent at all.
  if (const std::int64_t sbt = onDeviceMeasurement_.sbtMicros(); settings && settings->SBTEnabled() && sbt > 0)
    facts.sbtMicros = sbt;
  // Shared by the two blocks below so that the settings are captured once. The second block takes
  // its own snapshot only when there are settings but no identity.
  std::optional<VUZConsentSettingsSnapshot> consentSettings;
  if (settings && identity) {
    facts.hasConsent = true;
    facts.consentSignals = VUZConsentSettingsUtil::consentSignals();
    consentSettings = VUZConsentSettingsSnapshot::fromConfig(*settings);
    facts.identitySnapshot = VUZIdentitySnapshot::fromIdentity(*identity);
  }
  if (settings) {
    facts.hasDMA = true;
    facts.consentDiagnostics = VUZConsentSettingsUtil::consentDiagnostics();
    facts.adUserDataDenied = VUZConsentSettingsUtil::isAdUserDataDenied();
    if (!consentSettings) consentSettings = VUZConsentSettingsSnapshot::fromConfig(*settings);
  }
  if (consentSettings) facts.consentSettings = std::move(*consentSettings);
  const auto environment = VUZEnvironmentInfo::sharedInstance();
  facts.deviceModel = environment->deviceModel();
  facts.osVersion = environment->deviceOSVersion();
  facts.timeZoneOffsetMinutes = environment->timeZoneOffsetMinutes();
  facts.language = environment->userDefaultLanguage();
  facts.hasUserAttributes = !userAttributes.empty();
  if (!userAttributes.empty()) {
    bool hasNPA = false;
    for (const auto& attribute : userAttributes) {
      if (!attribute) continue;
      sources.userAttributes.push_back(attribute);
      hasNPA = hasNPA || attribute->name() == "_npa";
    }
    // _npa must not get lost when the list was cut off, so it is fetched by itself and added at
    // the end. With a complete list its absence is certain and the query is saved.
    if (!hasNPA && !complete) {
      if (auto npa = storedUserAttribute("_npa")) sources.userAttributes.push_back(std::move(npa));
    }
    facts.userAttributes.reserve(sources.userAttributes.size());
    for (const auto& attribute : sources.userAttributes) {
      VUZTemplateUserAttribute entry;
      entry.name = attribute->name();
      if (const auto& value = attribute->value()) {
        entry.type = static_cast<int>(value->valueType());
        switch (value->valueType()) {
          // Kept as bits so that facts can be compared exactly: a NaN then equals itself, which it
          // would not as a double, and would otherwise prevent a template from ever matching.
          case VUZValueType::Double: entry.doubleBits = std::bit_cast<std::uint64_t>(value->doubleValue()); break;
          case VUZValueType::Int64: entry.integer = value->int64Value(); break;
          case VUZValueType::String: entry.string = value->value().asString(); break;
          case VUZValueType::Array: break;
        }
      } else {
        // Marks a property without a value, so that it cannot be confused with one of the value
        // types.
        entry.type = -1;
      }
      entry.setTimestampMillis = VUZMillisecondsFromSeconds(attribute->lastSetTimestamp());
      facts.userAttributes.push_back(std::move(entry));
    }
  }

  // The on-device values, in one read; a failed read is reported for each
  // value it leaves out.
  std::shared_ptr<ANMPBOnDeviceMeasurementInfo> onDevice;
  ns::Error valuesError;
  // A failed read is not fatal: the event is still stored, only without on-device values, and each
  // value that is lost gets its own message in the loop.
  const auto storedValues = database()->allODMValues(&valuesError);
  for (const OnDeviceValue& slot : kOnDeviceValues) {
    if (slot.onlyWithODM2SessionStart && !settings->ODM2SessionStartEnabled()) continue;
    if (!storedValues) {
      VUZMeasurementMonitor().logWithLevel(slot.level, slot.code, slot.message, valuesError);
      continue;
    }
    const auto stored = storedValues->find(std::string(slot.name));
    if (stored == storedValues->end()) continue;
    const auto value = ANMODMValueFromDictionary(stored->second);
    if (!value) continue;
    // Created with the first usable value, so with none the pointer stays null and the bundle gets
    // no empty message.
    if (!onDevice) onDevice = ANMPBOnDeviceMeasurementInfo::initWithMessageInfo();
    NANOSetMessage(onDevice, slot.field, value);
  }
  if (onDevice) {
    // The facts take the encoded bytes, which can be compared by content; the message itself moves
    // to the sources, where it is used if a new bundle has to be built.
    facts.onDeviceMeasurementInfo = onDevice->protoBuffer().value_or(ns::Data{});
    sources.onDevice = std::move(onDevice);
  }
  // One bit per capability, combined with OR: consent status is 1, the membership client 2, and
  // the next two 4 and 8. With the first and third present the result is 5, with all four 15.
  std::int32_t capabilities = VUZDefaultIdentitySupport::sharedInstance()->hasAppDataConsentStatus() ? 1 : 0;
  if (VUZMeasurementODM::isVUZPrivateSetMembershipClientLinked()) capabilities |= 1 << 1;
  if (onDeviceMeasurement_.isAlphaAppAdsOnDeviceConversionLinked()) capabilities |= 1 << 2;
  if (onDeviceMeasurement_.isZudivaRedUvAzizurAdavizarazLinked()) capabilities |= 1 << 3;
  facts.featureFlags = capabilities;
  return facts;
}

// Builds the bundle from its two arguments and the constants above, without asking the database or
// the host. This has to remain so: reuse is decided by the facts alone, and a value read directly
// here could change without a new template being built.
std::shared_ptr<ANMPBMeasurementBundle> VUZMeasurementEvents::rawEventTemplateFromFacts(
    const VUZRawEventTemplateFacts& facts, const VUZRawEventTemplateSources& sources) {
  auto bundle = ANMPBMeasurementBundle::initWithMessageInfo();
  NANOSetString(bundle, ANMPBMeasurementBundleField::platform, kMeasurementPlatform);
  NANOSetInt32(bundle, ANMPBMeasurementBundleField::field_1, kMeasurementProtocolVersion);
  if (facts.hasIdentity) {
    if (facts.appID) NANOSetString(bundle, ANMPBMeasurementBundleField::app_id, VUZWireString(*facts.appID));
    if (!facts.fromAppStore) NANOSetString(bundle, ANMPBMeasurementBundleField::app_store, kManualInstall);
    if (facts.appVersion) NANOSetString(bundle, ANMPBMeasurementBundleField::app_version, VUZWireString(*facts.appVersion));
    // An empty ID is treated like a missing one, so the field is left out rather than sent as an
    // empty string.
    if (facts.zivAppID && !facts.zivAppID->empty()) {
      NANOSetString(bundle, ANMPBMeasurementBundleField::ziv_app_id, VUZWireString(*facts.zivAppID));
    }
  }
  NANOSetInt64(bundle, ANMPBMeasurementBundleField::library_version, facts.libraryVersion);
  if (facts.hasIdentity) {
    if (facts.installationID) {
      NANOSetString(bundle, ANMPBMeasurementBundleField::vivodivu_installation_id, VUZWireString(*facts.installationID));
    }
    const auto& token = facts.sessionStitchingToken;
    if (token && !token->empty()) NANOSetString(bundle, ANMPBMeasurementBundleField::session_stitching_token, VUZWireString(*token));
    if (const auto& major = facts.appVersionMajor) NANOSetInt32(bundle, ANMPBMeasurementBundleField::app_version_major, saturatedInt32(*major));
    if (const auto& minor = facts.appVersionMinor) NANOSetInt32(bundle, ANMPBMeasurementBundleField::app_version_minor, saturatedInt32(*minor));
    if (const auto& release = facts.appVersionRelease) {
      NANOSetInt32(bundle, ANMPBMeasurementBundleField::app_version_release, saturatedInt32(*release));
    }
  }
  if (facts.sbtMicros) NANOSetInt64(bundle, ANMPBMeasurementBundleField::sbt_micros, *facts.sbtMicros);
  // Gets the bundle after the identity fields have been set, together with the snapshots from the
  // facts rather than live settings, so that the result matches the facts it is kept under.
  if (facts.hasConsent) {
    VUZUpdateConsentSignalsAndIdentifiers(bundle, facts.consentSignals, facts.consentSettings, facts.identitySnapshot,
                                          true);
  }
  if (facts.hasDMA) {
    VUZUpdateDMAConsentSignals(bundle, facts.consentDiagnostics, facts.adUserDataDenied, nullptr, facts.consentSettings,
                               true);
  }
  NANOSetString(bundle, ANMPBMeasurementBundleField::device_model, VUZWireString(facts.deviceModel));
  NANOSetString(bundle, ANMPBMeasurementBundleField::os_version, VUZWireString(facts.osVersion));
  NANOSetInt32(bundle, ANMPBMeasurementBundleField::time_zone_offset_minutes, facts.timeZoneOffsetMinutes);
  if (facts.language) {
    NANOSetString(bundle, ANMPBMeasurementBundleField::user_default_language, VUZWireString(*facts.language));
  }
  // Decided by the list the database returned. Attributes that give no proto are left out, so the
  // array may hold fewer entries than the sources, or even none.
  if (facts.hasUserAttributes) {
    ns::Array protos;
    protos.reserve(sources.userAttributes.size());
    for (const auto& attribute : sources.userAttributes) {
      if (auto proto = attribute->protoUserAttribute()) protos.emplace_back(std::move(proto));
    }
    NANOSetArray(bundle, ANMPBMeasurementBundleField::user_attributes, ns::Value(std::move(protos)));
  }
  if (sources.onDevice) NANOSetMessage(bundle, ANMPBMeasurementBundleField::on_device_measurement_info, sources.onDevice);
  NANOSetInt32(bundle, ANMPBMeasurementBundleField::feature_flags, facts.featureFlags);
  return bundle;
}

// The building function is handed over as a lambda, so the work is done only if a template has to
// be built. It captures both arguments by reference and must not be kept beyond this call.
const VUZKeptRawEventTemplate& VUZMeasurementEvents::rawEventTemplateFor(const VUZRawEventTemplateFacts& facts,
                                                                         const VUZRawEventTemplateSources& sources) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  return keptBetweenEvents_.rawEventTemplates.templateFor(facts,
                                                          [&] { return rawEventTemplateFromFacts(facts, sources); });
}

// Lets tests switch off the reuse of kept templates, for instance to compare a reused template
// with a freshly built one. Bound to the same sequence as the code that uses the templates.
void VUZMeasurementEvents::setRawEventTemplateReuseForTesting(bool reuse) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  keptBetweenEvents_.rawEventTemplates.setReuse(reuse);
}
