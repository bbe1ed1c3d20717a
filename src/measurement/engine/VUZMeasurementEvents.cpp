// The event pipeline (VUZMeasurementEvents.h) before storage: the
// worker-side entry, the default event parameters and the backfills of
// stored events, the pipeline that filters and edits each event, the start
// of a session (at launch, or by an event in the background) and its
// follow-ups, and the tail that hands each event to the road's storage.

#include "measurement/engine/VUZMeasurementEvents.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "foundation/Date.h"
#include "foundation/NoDestroy.h"
#include "foundation/URL.h"
#include "measurement/consent/VUZConditionalUserPropertyController.h"
#include "measurement/core/ANMPEvent.h"
#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZErrorEvents.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZNameTables.h"
#include "measurement/core/VUZParameterNormalization.h"
#include "measurement/core/VUZRawEventData.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZDiagnosticsSignals.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurementODM.h"
#include "measurement/pixie/ANMPEventEditing.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/reporters/VUZOnDeviceMeasurement.h"
#include "measurement/reporters/VUZScreenViewReporter.h"
#include "measurement/reporters/VUZSessionReporter.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "measurement/storage/VUZSqliteStore.h"

namespace {

// The VUZValue a parameter dictionary holds under the name, or null.
std::shared_ptr<VUZValue> parameterValue(const ns::Dictionary& parameters, const std::string& name) {
  // A name that is missing and a name that holds something other than a VUZValue give the same
  // null, so callers make one test for both.
  const auto found = parameters.find(name);
  return found == parameters.end() ? nullptr : found->second.ifObject<VUZValue>();
}

// A number value's integer: an int64 as it is, a double truncated and
// saturated (NaN 0); a string or array 0.
std::int64_t integerOfValue(const VUZValue& value) {
  if (value.isInt64()) return value.int64Value();
  if (!value.isDouble()) return 0;
  const double number = value.doubleValue();
  if (std::isnan(number)) return 0;
  // As a double the literal rounds up to 2^63, the first value an int64 cannot hold. The test
  // therefore has to be >=: a cast of 2^63 itself would be undefined, while the next double below
  // it, 2^63 - 1024, still casts exactly.
  if (number >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (number <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

// Wraps the number in a VUZValue, the form parameterValue looks for, rather than in a plain
// number.
ns::Value int64Value(std::int64_t value) { return ns::Value(VUZValue::initWithInt64(value)); }

std::string describe(const std::shared_ptr<VUZValue>& value) { return value ? value->description() : "(nil)"; }

}  // namespace

// Members are initialised in the order the class declares them, not in the order written here.
// sequence_ reads the parameter sources and so must come before sources_, which moves from it;
// persistedConfig_ and onDeviceMeasurement_ read the member sources_ and must come after it. The
// on-device measurement source is dereferenced at once, so it must not be null.
VUZMeasurementEvents::VUZMeasurementEvents(std::unique_ptr<VUZMeasurementEventsHost> host, VUZEventRoad& road,
                                           VUZMeasurementEventsSources sources)
    : sequence_(sources.workerQueue),
      host_(std::move(host)),
      road_(road),
      sources_(std::move(sources)),
      persistedConfig_(sources_.persistedConfig),
      onDeviceMeasurement_(*sources_.onDeviceMeasurement) {}

// Without a reporter the answer is false. processSessionFromEvent then neither starts a session
// nor removes the session's user properties.
bool VUZMeasurementEvents::isSessionExpired() {
  const auto& reporter = sessionReporter();
  return reporter && reporter->isSessionExpired();
}

void VUZMeasurementEvents::countDiagnosticsSignal(std::int64_t count, const std::string& signal,
                                                  const std::optional<std::string>& metadata) {
  // Both pointers can be null here: eventAfterSafelistingEvent counts a drop before the pipeline
  // has looked at the database or the settings.
  VUZIncrementDiagnosticsSignal(database().get(), host_->remoteConfigInstance().get(), count, signal, metadata);
}

// ---------------------------------------------------------------------------
// Worker-side entry

VUZLoggedEvent VUZMeasurementEvents::logEventOnWorkerQueueWithOrigin(VUZEventCall call) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  ns::Dictionary given = std::move(call.parameters);
  // The defaults are merged before the event is made, so they go through the same checks as the
  // caller's own parameters, and an interceptor sees them too.
  if (!call.ignoreInterceptor && VUZEventAllowsDefaultEventParameters(call.name)) {
    given = parametersWithAddedDefaultEventParameters(given);
  }
  const auto event = VUZEvent::initWithOrigin(call.origin, call.isPublicEvent, call.name, call.timestamp, 0, given);
  if (!event) {
    VUZMeasurementMonitor().logWithLevel(1, 23219, "Attempted to log nil event. Origin, name, parameters", call.origin,
                                         VUZFormattedEventName(ns::Value(call.name)), ns::Value(given));
    return {};
  }
  // These go into the event and not into given, which is why they are merged a second time for the
  // interceptor below.
  if (!call.addedScreenParameters.empty()) event->addScreenParameters(call.addedScreenParameters);
  event->setPurchaseFingerprint(std::move(call.purchaseFingerprint));

  // A call made while disabled still enters the pipeline, which asks the host's own switch and
  // drops the event if that is off too. Testing this first keeps such a call from the interceptor
  // and the listeners.
  if (!call.enabled && !call.ignoreEnabled) return logEventOnWorkerQueue(event, false);
  if (VUZShouldEventSkipInterceptorAndListeners(*event)) return logEventOnWorkerQueue(event, false);
  // The interceptor takes the place of the pipeline: the event is not stored from here, no
  // listener is told, and the empty result owes no upload schedule. given can be moved because the
  // event was already built from it. A screen parameter replaces a given one of the same name.
  if (!call.ignoreInterceptor && call.isPublicEvent && call.interceptor) {
    ns::Dictionary intercepted = std::move(given);
    for (const auto& [key, value] : call.addedScreenParameters) intercepted.insert_or_assign(key, value);
    call.interceptor(call.origin, call.name, intercepted, call.timestamp);
    return {};
  }
  return logEventOnWorkerQueue(event, true);
}

VUZLoggedEvent VUZMeasurementEvents::logEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event,
                                                           bool notifyEventListeners) {
  // The listeners are not told here. The copy they are to hear goes back to the caller in heard,
  // which stays unset when they are not to be notified, together with whether an upload schedule
  // is owed.
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!event) return {};
  // The listeners hear the event as it was handed in, not the pipeline's
  // copies nor the flags it sets in place. It was just made and checked, so
  // its parameters are copied as they are rather than checked again.
  VUZLoggedEvent logged;
  if (notifyEventListeners) logged.heard = event->copyWithPreviousTimestamp(event->previousTimestamp());
  logged.owesSchedule = handleEventOnWorkerQueue(event);
  return logged;
}

void VUZMeasurementEvents::notifyEventListenersAfterTransaction(const std::shared_ptr<VUZEvent>& event) {
  road_.hear(event);
}

// ---------------------------------------------------------------------------
// Default event parameters

ns::Dictionary VUZMeasurementEvents::parametersWithAddedDefaultEventParameters(const ns::Dictionary& parameters) {
  // The defaults are the base and the event's own parameters are laid over them. With defaults {a:
  // 1, b: 2} and an event's {b: 3} the result is {a: 1, b: 3}. This works on a local copy, so the
  // stored defaults stay as they were.
  auto defaults = persistedConfig_->defaultEventParameters();
  if (!defaults || defaults->empty()) return parameters;
  for (const auto& [key, value] : parameters) defaults->insert_or_assign(key, value);
  return std::move(*defaults);
}

namespace {

// A default parameter as the worker keeps it: null (the name is removed) or
// the value it stores; none when it is refused, which is logged.
std::optional<ns::Value> keptDefaultEventParameter(const std::string& key, const ns::Value& value) {
  // Null passes this test because it is a request to remove the name. An array is refused like
  // other types, but it also logs an error event.
  if (!value.isNull() && !value.isNumber() && !value.isString()) {
    VUZMeasurementMonitor().logWithLevel(4, 23213, "Invalid key in default event parameters. Parameter ignored.");
    if (value.isArray()) VUZLogErrorEventWithCode(27);
    return std::nullopt;
  }
  // The name is checked before null is accepted, so a removal under an invalid name is refused as
  // well.
  if (!VUZDataTypeValidator::isValidPublicEventParameterName(ns::Value(key))) {
    VUZMeasurementMonitor().logWithLevel(4, 23214, "Invalid default event parameter name. Name", key);
    return std::nullopt;
  }
  if (value.isNull()) return ns::Value();
  const auto converted = VUZValue::valueFromObject(value);
  // The check is made on the converted value, since that is what gets stored, not the object the
  // caller passed.
  if (!converted || !VUZDataTypeValidator::isValidPublicEventParameterValue(ns::Value(converted))) return std::nullopt;
  return converted->value();
}

}  // namespace

VUZDefaultEventParametersChange VUZDefaultEventParametersChange::of(const std::optional<ns::Dictionary>& parameters) {
  VUZDefaultEventParametersChange change;
  // No dictionary and an empty dictionary are different requests: nullopt clears every stored
  // default, while {} clears nothing and changes nothing.
  change.clearsFirst = !parameters;
  if (parameters) change.parameters = *parameters;
  change.bytes = parameters ? VUZEventQueueBound::approximateCallBytes(*parameters)
                            : VUZEventQueueBound::approximateCallBytes(ns::Value());
  return change;
}

void VUZDefaultEventParametersChange::check() {
  // Runs once per change. The flag also tells the worker to take the parameters as they are, so a
  // refusal is not logged a second time.
  if (checked) return;
  // In place: a flood of callers checks here, each on its own thread.
  for (auto parameter = parameters.begin(); parameter != parameters.end();) {
    // A kept null is an engaged optional holding a null value, so it stays in the dictionary and
    // later removes the stored name. An empty optional means refused, and then erase supplies the
    // next iterator, as the old one is no longer valid.
    if (auto keptValue = keptDefaultEventParameter(parameter->first, parameter->second)) {
      parameter->second = std::move(*keptValue);
      ++parameter;
    } else {
      parameter = parameters.erase(parameter);
    }
  }
  checked = true;
}

// Folds a later call into this one, which has not been applied yet, so that applying the result
// once equals applying both in order. On false neither change has been altered apart from a fresh
// byte count here, and later has not been moved from, so it is still whole for the caller.
bool VUZDefaultEventParametersChange::join(VUZDefaultEventParametersChange&& later) {
  if (later.clearsFirst) {
    // Whatever waited is cleared by the later call: it need not be told.
    *this = std::move(later);
    return true;
  }
  // The bytes counted are an upper bound: counted again before refusing.
  if (bytes + later.bytes > VUZKeptCallsMaxBytes) {
    bytes = VUZEventQueueBound::approximateCallBytes(parameters);
    if (bytes + later.bytes > VUZKeptCallsMaxBytes) return false;
  }
  // Each call's refusals are told as the worker would tell them, before a
  // later value of the same name hides them.
  check();
  later.check();
  // A later null must overwrite and not erase: {a: 1} joined with {a: null} has to stay {a: null},
  // because a may also be among the stored defaults and must be removed there. clearsFirst is left
  // as it was, so a clear followed by {a: 1} still clears first and then sets a.
  for (auto& [key, value] : later.parameters) parameters.insert_or_assign(key, std::move(value));
  // Added in full even for names that replaced earlier ones, which keeps the count an upper bound.
  bytes += later.bytes;
  return true;
}

void VUZMeasurementEvents::setDefaultEventParameters(const std::optional<ns::Dictionary>& parameters) {
  setDefaultEventParameters(VUZDefaultEventParametersChange::of(parameters));
}

void VUZMeasurementEvents::setDefaultEventParameters(VUZDefaultEventParametersChange change) {
  // The change is moved into the task, so the caller's thread shares nothing with the worker,
  // which alone reads and writes the stored defaults.
  host_->scheduleOnWorkerQueue("VUZMeasurement:2607", VUZStoredDataUse::Changes, [change = std::move(change)](VUZMeasurementEvents& self) {
    self.setDefaultEventParametersOnWorkerQueue(change);
  });
}

void VUZMeasurementEvents::setDefaultEventParametersOnWorkerQueue(const VUZDefaultEventParametersChange& change) {
  // The decision to backfill is taken here and passed in, so that the handler can also be called
  // with an answer already made.
  handleSetDefaultEventParametersOnWorkerQueue(change, shouldBackfillEvents());
}

void VUZMeasurementEvents::handleSetDefaultEventParametersOnWorkerQueue(const std::optional<ns::Dictionary>& parameters,
                                                                        bool backfillEvents) {
  handleSetDefaultEventParametersOnWorkerQueue(VUZDefaultEventParametersChange::of(parameters), backfillEvents);
}

void VUZMeasurementEvents::handleSetDefaultEventParametersOnWorkerQueue(const VUZDefaultEventParametersChange& change,
                                                                        bool backfillEvents) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  ns::Dictionary defaults;
  // The change is applied on top of what is stored, so names it does not mention survive. After a
  // clear the start is an empty dictionary and the stored defaults are not read at all.
  if (!change.clearsFirst) defaults = persistedConfig_->defaultEventParameters().value_or(ns::Dictionary{});
  for (const auto& [key, value] : change.parameters) {
    // A change that went through check() holds kept values already. Any other is checked here,
    // name by name, and a refused name leaves its stored default untouched.
    const auto kept = change.checked ? std::optional<ns::Value>(value) : keptDefaultEventParameter(key, value);
    if (!kept) continue;
    if (kept->isNull()) {
      defaults.erase(key);
    } else {
      defaults.insert_or_assign(key, *kept);
    }
  }
  const auto settings = host_->remoteConfigInstance();
  const std::int32_t limit = (settings ? settings : VUZRemoteConfig::defaultInstance())->maxPublicEventParams();
  // The limit applies to the merged set, not to the names in this call: with a limit of 25, 24
  // stored names and 3 new ones are over it. A negative limit is compared as 0, since a plain cast
  // to size_t would make it huge and the test would never hold.
  if (defaults.size() > static_cast<std::size_t>(std::max(limit, 0))) {
    VUZEventTrimEventParameters(defaults, limit);
    VUZLogErrorEventWithCode(26);
    VUZMeasurementMonitor().logWithLevel(
        4, 23215, "Too many default event parameters set. Discarding beyond event parameter limit");
  }
  if (backfillEvents) {
    // The whole merged and trimmed set is applied, not just the names that changed, to the events
    // stored since the host's initial timestamp. The null filter accepts each of them.
    backfillEventsWithParameters(defaults, true, host_->initTimestamp(), nullptr);
    VUZMeasurementMonitor().logWithLevel(7, 23272, "Updating default event parameters with backfill. Parameters",
                                         ns::Value(defaults));
  } else {
    VUZMeasurementMonitor().logWithLevel(7, 23216, "Updating default event parameters. Parameters",
                                         ns::Value(defaults));
  }
  // An empty set is stored as no value at all, so clearing the defaults and removing the last name
  // leave the same state.
  persistedConfig_->setDefaultEventParameters(defaults.empty() ? std::nullopt : std::optional(defaults));
}

// True while the events stored since the initial timestamp have no origin beginning with "app":
// origins auto, auto give true, while auto, app give false. Defaults set that early can still be
// applied to what was logged before them.
bool VUZMeasurementEvents::shouldBackfillEvents() {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!database()) return false;
  ns::Error error;
  const auto empty = database()->isRawEventsTableEmpty(&error);
  // A failed query has no value and counts as no, like an empty table: when in doubt, stored
  // events are left alone.
  if (!empty || *empty) return false;
  bool answer = true;
  const bool read = database()->enumerateRawEventsWithMinimumTimestamp(
      host_->initTimestamp(), VUZBackfillPageSize,
      [&answer](const std::shared_ptr<VUZRawEventData>& raw) {
        if (raw->rawEvent()->origin().starts_with("app")) answer = false;
        // Returning the answer stops the enumeration at the first "app" event, since nothing after
        // it could change the result.
        return answer;
      },
      &error);
  // A read that fails partway may have missed an "app" event, so its answer is not used.
  return read && answer;
}

void VUZMeasurementEvents::backfillEventsWithParameters(
    const ns::Dictionary& parameters, bool isPublic, double minimumTimestamp,
    const std::function<bool(const VUZRawEventData&)>& eventFilter) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  // With nothing to apply, each stored event would be rewritten unchanged, so the scan is skipped.
  if (parameters.empty()) return;
  ns::Error readError;
  std::int64_t failed = 0;
  ns::Error lastError;
  // Stays false unless the enumeration itself succeeds, so a closed database and a failed fetch
  // are reported in one place below.
  bool read = false;
  if (database()) {
    VUZDatabase& database = *this->database();
    // One transaction for the whole backfill: one commit, not one per event.
    database.performTransaction([&] {
      read = database.enumerateRawEventsWithMinimumTimestamp(
          minimumTimestamp, VUZBackfillPageSize,
          [&](const std::shared_ptr<VUZRawEventData>& raw) {
            // True here means go on with the next event. The filter skips an event; it does not
            // end the enumeration.
            if (eventFilter && !eventFilter(*raw)) return true;
            raw->rawEvent()->applyParameters(parameters, isPublic);
            ns::Error error;
            // An event that cannot be updated is counted and the rest go on. One message after the
            // loop gives the count and the last error, instead of one message per event.
            if (!database.updateRawEvent(raw, &error)) {
              ++failed;
              lastError = error;
            }
            return true;
          },
          &readError);
      // The answer is true whatever failed above, so the updates that did succeed are kept and not
      // undone because of one bad event.
      return true;
    });
  } else {
    readError = vuz_errorWithCode(2, "Database is not open");
  }
  if (!read) {
    VUZMeasurementMonitor().logWithLevel(
        1, 23270, "Unable to backfill events with default event parameters. Fetch failed. Error", readError);
  }
  if (failed > 0) {
    VUZMeasurementMonitor().logWithLevel(
        1, 23271, "Unable to backfill some events with default event parameters. Update failed. Count, last error",
        failed, lastError);
  }
}

// ---------------------------------------------------------------------------
// Session ID backfill

double VUZMeasurementEvents::backfillStartTimestampForSessionID(const VUZValue& sessionID) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  const std::int64_t seconds = integerOfValue(sessionID);
  // The session ID is read as a time in seconds, and the window opens a fixed interval before it.
  // If a "_f" event is stored, its timestamp replaces the window altogether, be it earlier or
  // later. A failed lookup looks like no such event and leaves the window in place.
  double start = static_cast<double>(seconds) - VUZSessionIDBackfillingTimeInterval;
  if (database()) {
    if (const auto firstOpen = database()->timestampOfFirstRawEventWithName("_f", nullptr)) start = *firstOpen;
  }
  return start;
}

void VUZMeasurementEvents::backfillSessionID(const std::shared_ptr<VUZValue>& sessionID,
                                             const std::shared_ptr<VUZValue>& sessionNumber) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  // The ID and the number are written as a pair, so if either is missing neither is backfilled.
  if (!sessionID || !sessionNumber || !database()) return;
  const ns::Dictionary parameters{{"_sid", ns::Value(sessionID)}, {"_sno", ns::Value(sessionNumber)}};
  const double start = backfillStartTimestampForSessionID(*sessionID);
  VUZDatabase& database = *this->database();
  // Metadata fingerprint -> whether its user properties hold a session ID.
  std::map<std::int64_t, bool> hasSessionID;
  // The filter answers whether an event should receive the pair. Events share metadata through
  // their fingerprint, so each fingerprint is looked up once: events with fingerprints 7, 7 and 9
  // cost two queries. If the metadata already holds "_sid", the event belongs to a known session
  // and must keep it.
  backfillEventsWithParameters(parameters, false, start, [&](const VUZRawEventData& raw) {
    if (raw.rawEvent()->timestamp() < start) return false;
    const std::int64_t fingerprint = raw.metadataFingerprint();
    if (const auto cached = hasSessionID.find(fingerprint); cached != hasSessionID.end()) return !cached->second;
    ns::Error error;
    const auto metadata = database.queryRawEventsMetadataWithFingerprint(fingerprint, &error);
    // A failed query is not put in the map, so the next event with this fingerprint asks again.
    // The current event is left without the pair, as it is not known whether it has a session.
    if (!metadata && !error.domain.empty()) {
      VUZMeasurementMonitor().logWithLevel(1, 23273, "Unable to backfill session ID. Fetch metadata failed. Error",
                                           error);
      return false;
    }
    bool found = false;
    // Metadata that is absent without an error has no session ID, so found stays false and the
    // event is given the pair.
    if (metadata) {
      const ns::Value attributes =
          NANOGetArray(metadata, ANMPBMeasurementBundleField::user_attributes, ANMPBUserAttribute::messageClass());
      for (const ns::Value& attribute : attributes.asArray()) {
        const auto message = attribute.ifObject<NANOMessageBase>();
        if (message && NANOGetString(message, ANMPBUserAttributeField::name) == "_sid") found = true;
      }
    }
    hasSessionID.emplace(fingerprint, found);
    return !found;
  });
}

// ---------------------------------------------------------------------------
// First-open counts

std::optional<std::string> VUZMeasurementEvents::previousFirstOpenCount() {
  const ns::Value stored = persistedConfig_->previousFirstOpenCount();
  // Nothing stored gives no count, which is not the same as a stored 0, returned as "0".
  if (!stored.isNumber()) return std::nullopt;
  return std::to_string(VUZInt64FromNumber(stored));
}

void VUZMeasurementEvents::setPreviousFirstOpenCount(const std::optional<std::string>& count) {
  if (!count) {
    persistedConfig_->setPreviousFirstOpenCount(ns::Value());
    return;
  }
  std::int64_t value = 0;
  const char* end = count->data() + count->size();
  const auto [stop, failure] = std::from_chars(count->data(), end, value);
  // The whole text must be one number that fits an int64. from_chars stops at the first character
  // it cannot use, so "12abc" fails the end test, while " 5" and "+5" fail at once and a number
  // too large reports an error. "-3" is accepted. A refused count also clears the stored one, so
  // no stale count remains.
  if (count->empty() || failure != std::errc() || stop != end) {
    // A count read as some other number would be uploaded as a wrong "_pfo".
    VUZMeasurementMonitor().logWithLevel(2, 23340, "Previous first open count is not a whole number. Count not stored",
                                         *count);
    persistedConfig_->setPreviousFirstOpenCount(ns::Value());
    return;
  }
  persistedConfig_->setPreviousFirstOpenCount(ns::Value(value));
}

ns::Dictionary VUZMeasurementEvents::firstOpenConsentedEventParams() {
  const std::int64_t previous = VUZInt64FromNumber(persistedConfig_->previousFirstOpenCount());
  const auto firstOpenAfterInstall = storedUserAttribute("_fi");
  const auto& value = firstOpenAfterInstall ? firstOpenAfterInstall->value() : nullptr;
  // The flag is 1 when a numeric "_fi" attribute is stored and is not above zero: "_fi" 0 gives
  // "_uwa" 1, "_fi" 1 gives 0. A missing attribute or a text value gives 0.
  const bool updatedWithoutAnalytics = value && (value->isInt64() || value->isDouble()) &&
                                       (value->isInt64() ? value->int64Value() <= 0 : value->doubleValue() <= 0);
  // "_pfo" is one less than the stored count and never negative: a stored 3 is sent as 2, and both
  // 1 and 0 are sent as 0.
  return {{"_pfo", int64Value(previous <= 0 ? 0 : previous - 1)}, {"_uwa", int64Value(updatedWithoutAnalytics ? 1 : 0)}};
}

ns::Dictionary VUZMeasurementEvents::paramsWithAddedFirstOpenConsentedEventParams(const ns::Dictionary& parameters) {
  // The caller's parameters are laid over the computed ones and win where the names meet.
  ns::Dictionary result = firstOpenConsentedEventParams();
  for (const auto& [key, value] : parameters) result.insert_or_assign(key, value);
  return result;
}

// ---------------------------------------------------------------------------
// The pipeline

bool VUZMeasurementEvents::handleInternalEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!event) return false;
  // Events handed in here have not been through logEventOnWorkerQueueWithOrigin, so the defaults
  // are added at this point, in place on the event.
  if (VUZEventAllowsDefaultEventParameters(event->name())) {
    if (auto defaults = persistedConfig_->defaultEventParameters(); defaults && !defaults->empty()) {
      // The RAD parameters are taken out of this copy of the defaults. Those the "_cmp" event
      // carries itself, and the stored defaults, are not touched.
      if (event->name() == "_cmp") *defaults = VUZParametersWithoutRADParams(*defaults);
      event->applyParameters(*defaults, true);
    }
  }
  const bool owesSchedule = handleEventOnWorkerQueue(event);
  // The listeners hear the event itself, not a copy, once the pipeline is done with it. So they
  // see flags set in place, such as the conversion flag, and are told even of an event the
  // pipeline dropped.
  notifyEventListenersAfterTransaction(event);
  return owesSchedule;
}

bool VUZMeasurementEvents::handleEventOnWorkerQueue(std::shared_ptr<VUZEvent> event) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue:");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!event) return false;
  if (!host_->isEnabledOnWorkerQueue()) {
    VUZMeasurementMonitor().logWithLevel(7, 23049, "Analytics is disabled. Event not logged");
    return false;
  }
  // The allowlist comes before the session step, so an event it drops can neither start nor extend
  // a session.
  event = eventAfterSafelistingEvent(event);
  if (!event) return false;
  // This can re-enter the method: a background event with extend_session may start a session, and
  // that session's start event runs through the whole pipeline before this one goes on. The start
  // is thus stored ahead of the event that caused it. From here on a dropped event must return
  // this result, or the upload owed for that start would be lost.
  const bool sessionOwesSchedule = processSessionFromEvent(*event);
  // A new subscription ID waits for the event's own storage transaction.
  std::optional<std::string> subscriptionID;
  if (!dedupeSubscriptionEvent(*event, subscriptionID)) return sessionOwesSchedule;
  // Not a pure test: for a "_ssr" event that is kept, it also stores the new rollouts, which the
  // next step and later session starts read.
  if (shouldDropDuplicatedSessionStartWithRolloutEvent(*event)) return sessionOwesSchedule;
  event = appExceptionEventWithVivodivuFeatureRollouts(event);
  if (!event) return sessionOwesSchedule;
  // For a session start, the backfill and the rollouts event come before the "_s" event itself is
  // stored.
  writeSessionStartEventOnWorkerQueue(*event);
  // The ID is passed as a pointer to the local above, so it is valid for the length of this call
  // and must not be kept.
  editAndWriteEventOnWorkerQueue(std::move(event), subscriptionID ? &*subscriptionID : nullptr);
  // What was written, the unedited event of a failed edit included, is due
  // for upload like any other.
  return true;
}

void VUZMeasurementEvents::editAndWriteEventOnWorkerQueue(std::shared_ptr<VUZEvent> event,
                                                          const std::string* subscriptionID) {
  // The subscription ID is stored with the main event alone (edited or not).
  const auto writeMain = [&](const std::shared_ptr<VUZEvent>& main) { writeEventOnWorkerQueue(main, subscriptionID); };
  const auto settings = host_->remoteConfigInstance();
  const auto editor = settings ? settings->eventEditing() : nullptr;
  // An editor whose program registered no callback changes nothing and
  // creates nothing: the event is not converted for it.
  if (!editor || (editor->callbackHandler().editCallbacks().empty() &&
                  editor->callbackHandler().createCallbacks().empty())) {
    writeMain(event);
    return;
  }

  // The editor is not thread-safe: this queue alone runs events through it.
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  ns::Error error;
  // The editor works on a converted copy, so after a failure the original event is still intact
  // and is stored as it came. An event that cannot be converted takes the same way out.
  const auto input = event->editEvent();
  if (input) editor->handleEvent(input, &error);
  if (!input || !error.domain.empty()) {
    writeMain(event);
    VUZMeasurementMonitor().logWithLevel(1, 23223, "Event editing failed. Event name",
                                         VUZFormattedEventName(ns::Value(event->name())));
    return;
  }

  std::shared_ptr<VUZEvent> main = event;
  // Without edits the original object goes on, not a converted one, so what the conversion does
  // not carry stays on it.
  if (editor->hasEdits()) {
    if (auto edited = VUZEvent::eventFromEditEvent(*editor->eventContext().outputEvent())) {
      // Still the report of the same purchase.
      edited->setPurchaseFingerprint(event->purchaseFingerprint());
      main = std::move(edited);
    } else {
      VUZMeasurementMonitor().logWithLevel(2, 23342, "Edited event is not valid. Event stored unedited. Event name",
                                           VUZFormattedEventName(ns::Value(event->name())));
    }
  }
  // Taken before the writes: the context belongs to the editor, not to this event.
  const std::vector<std::shared_ptr<ANMPEvent>> created =
      editor->hasCreatedEvents() ? editor->eventContext().eventsToLog() : std::vector<std::shared_ptr<ANMPEvent>>{};
  // The main event is stored before those created from it. The created ones skip the editor, so
  // they cannot create further events, and they carry no subscription ID.
  writeMain(main);
  for (const auto& entry : created) {
    if (!entry) continue;
    const ns::Value* origin = entry->parameterForName("_o");
    // A created event names its origin in a text "_o" parameter; without one, or with another
    // type, it counts as "app". It is made as a non-public event.
    const auto made = VUZEvent::initWithOrigin(origin && origin->isString() ? origin->asString() : "app", false,
                                               entry->name(), entry->timestamp(), 0, entry->parameters());
    if (!made) {
      VUZMeasurementMonitor().logWithLevel(2, 23343,
                                           "Event created by event editing is not valid. Event not stored. Event name",
                                           VUZFormattedEventName(ns::Value(entry->name())));
      continue;
    }
    writeEventOnWorkerQueue(made);
  }
}

std::shared_ptr<VUZEvent> VUZMeasurementEvents::eventAfterSafelistingEvent(const std::shared_ptr<VUZEvent>& event) {
  // No list and an empty list both mean no restriction, not that everything is dropped.
  if (!sources_.safelistedEvents || sources_.safelistedEvents->empty()) return event;
  if (sources_.safelistedEvents->contains(event->name())) {
    ns::Dictionary parameters = event->parameters();
    parameters.insert_or_assign("va_safelisted", int64Value(1));
    // The mark goes on a copy, so the caller's event does not gain the extra parameter. The rest
    // of the pipeline must use the returned event.
    return event->copyWithParameters(parameters);
  }
  VUZMeasurementMonitor().logWithLevel(3, 23174, "Event dropped. Reason: not in allowlist. Event name, origin",
                                       event->name(), event->origin());
  countDiagnosticsSignal(1, VUZDiagnosticsSignalEventDropCount, VUZDiagnosticsSignalMetadataNotSafelisted);
  return nullptr;
}

// False means drop the event. newID is set when the event is kept and has an ID to store with it;
// an event that is no subscription, or has no int64 "_did", is kept with newID left empty.
bool VUZMeasurementEvents::dedupeSubscriptionEvent(const VUZEvent& event, std::optional<std::string>& newID) {
  if (!VUZEventUtilIsSubscriptionEvent(event.name(), event.parameters())) return true;
  const auto purchase = parameterValue(event.parameters(), "_did");
  if (!purchase || !purchase->isInt64() || !database()) return true;
  const std::string subscriptionID = std::to_string(purchase->int64Value());
  const std::string productID = describe(parameterValue(event.parameters(), "product_id"));
  ns::Error error;
  const auto stored = database()->containsSubscriptionID(subscriptionID, &error);
  // A failed lookup is neither yes nor no. The event is kept, since a possible duplicate costs
  // less here than a lost purchase.
  if (!stored) {
    // Kept: its transaction tries to store the ID once more.
    VUZMeasurementMonitor().logWithLevel(2, 23341, "Failed to look up subscription ID. Product ID, error", productID,
                                         error);
  } else if (*stored) {
    VUZMeasurementMonitor().logWithLevel(
        4, 23182, "Event dropped. Reason: Subscription purchase is a duplicate. Product ID", productID);
    return false;
  }
  newID = subscriptionID;
  return true;
}

bool VUZMeasurementEvents::shouldDropDuplicatedSessionStartWithRolloutEvent(const VUZEvent& event) {
  if (event.name() != "_ssr") return false;
  const auto given = parameterValue(event.parameters(), "_ffr");
  const bool isText = given && given->isString();
  const std::string text = isText ? given->stringValue().value_or("") : std::string();
  const auto stored = persistedConfig_->vivodivuFeatureRollouts();
  // With "a" stored, another "a" is a duplicate, while an empty or missing value is a change that
  // clears it. With nothing stored, a missing or an empty value changes nothing and is a
  // duplicate. A value that is not text never counts as one, and it clears what is stored.
  const bool duplicate = (stored && isText && text == *stored) || (!stored && !given) || (!stored && isText && text.empty());
  if (duplicate) {
    VUZMeasurementMonitor().logWithLevel(8, 23191, "Feature rollouts value is a duplicate, dropping event");
    return true;
  }
  if (given && !isText) {
    VUZMeasurementMonitor().logWithLevel(2, 23190,
                                         "Unable to process vivodivu feature rollouts, value is not a string.");
  }
  persistedConfig_->setVivodivuFeatureRollouts(isText && !text.empty() ? std::optional(text) : std::nullopt);
  return false;
}

std::shared_ptr<VUZEvent> VUZMeasurementEvents::appExceptionEventWithVivodivuFeatureRollouts(
    const std::shared_ptr<VUZEvent>& event) {
  // An "_ae" event takes the rollouts in force when it is handled, replacing any "_ffr" it
  // brought. The other events pass through as the same object.
  if (event->name() != "_ae") return event;
  const auto rollouts = persistedConfig_->vivodivuFeatureRollouts();
  if (!rollouts) return event;
  ns::Dictionary parameters = event->parameters();
  parameters.insert_or_assign("_ffr", ns::Value(VUZValue::initWithString(ns::Value(*rollouts))));
  return event->copyWithParameters(parameters);
}

// ---------------------------------------------------------------------------
// Sessions

bool VUZMeasurementEvents::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("reportSessionStartOnWorkerQueue");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  const auto reporter = sessionReporter();
  // Tested and begun in one step: an activation on the main thread may be
  // starting a session at the same moment.
  if (!reporter || !reporter->startNewSessionIfDue()) return false;
  // Both properties are set before the start event enters the pipeline, so the new session's ID
  // and number are in place when that event is stored.
  if (auto property = reporter->sessionIDPropertyWithTimestamp(timestamp)) setUserAttributeOnWorkerQueue(property);
  if (auto property = reporter->sessionNumberProperty()) setUserAttributeOnWorkerQueue(property);
  const auto settings = host_->remoteConfigInstance();
  const bool background = appInBackground && settings && settings->appInBackgroundParameterEnabled();
  const auto start = VUZCreateSessionStartEvent(persistedConfig_->sessionNumber(), background, timestamp);
  // False here means no upload is owed, not that no session began: the reporter has already
  // started one even if the event could not be made.
  return start && handleInternalEventOnWorkerQueue(start);
}

bool VUZMeasurementEvents::processSessionFromEvent(const VUZEvent& event) {
  // Background events alone are handled here. While the app is active, an event neither extends a
  // session nor has extend_session looked at.
  if (VUZIsAppActive()) return false;
  bool owesSchedule = false;
  if (const auto found = event.parameters().find("extend_session"); found != event.parameters().end()) {
    const auto extend = found->second.ifObject<VUZValue>();
    // The value must be the integer 1. A double 1.0, the text "1" or a 0 gets the message below,
    // and the session is neither started nor extended.
    if (extend && extend->isInt64() && extend->int64Value() == 1) {
      if (isSessionExpired()) {
        owesSchedule = reportSessionStartOnWorkerQueueWithTimestamp(event.timestamp(), true);
      } else if (const auto& reporter = sessionReporter()) {
        reporter->extendSession();
      }
    } else {
      VUZMeasurementMonitor().logWithLevel(
          3, 23179,
          "extend_session is a reserved parameter. To extend or start a session in the background, "
          "set an event parameter {@'extend_session': @1}");
    }
  }
  // Asked again because the step above may have just started a session. If it is still expired,
  // the event did not ask for a new one, and the old session's properties must go before it is
  // stored, or it would be counted to a session that has ended.
  if (isSessionExpired()) removeSessionUserPropertiesOnWorkerQueue();
  return owesSchedule;
}

void VUZMeasurementEvents::removeSessionUserPropertiesOnWorkerQueue() {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!database()) return;
  struct Property {
    const char* name;
    std::int64_t code;
    const char* message;
  };
  // The names fill the three placeholders of the query below in this order, so a property added
  // here also needs a further EXISTS and a further name there.
  static const Property kProperties[] = {
      {"_sid", 23177, "Failed to remove session ID user property on session expiration. Error"},
      {"_sno", 23178, "Failed to remove session number user property on session expiration. Error"},
      {"_se", 23192, "Failed to remove session user engagement user property on session expiration. Error"},
  };
  // Asked at every event of an expired session, mostly with none of them
  // stored: one look instead of a transaction of three deletes.
  if (const auto& store = database()->sqliteStore()) {
    const auto generation = database()->generationOfTableInTransaction("user_attributes");
    // The table has not changed since the three names were last found absent, so even the query
    // can be skipped. A missing generation never matches and falls through to the query.
    if (generation && keptBetweenEvents_.sessionPropertiesAbsentAt == generation) return;
    // The text and its names are made once, not for every event.
    static constexpr std::string_view kAnyStored =
        "SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ?) OR "
        "EXISTS (SELECT 1 FROM user_attributes WHERE name = ?) OR "
        "EXISTS (SELECT 1 FROM user_attributes WHERE name = ?)";
    static const ns::Array& kNames = ns::neverDestroyed<ns::Array>({ns::Value(std::string(kProperties[0].name)),
                                                                    ns::Value(std::string(kProperties[1].name)),
                                                                    ns::Value(std::string(kProperties[2].name))});
    const auto any = store->numberForQuery(std::string(kAnyStored), kNames, nullptr);
    // Just a clear 0 ends the work. A failed query gives no number, so the deletes below are tried
    // anyway.
    if (any && any->ifInteger() && *any->ifInteger() == 0) {
      keptBetweenEvents_.sessionPropertiesAbsentAt = generation;
      return;
    }
  }
  VUZDatabase& database = *this->database();
  database.performTransaction([&] {
    for (const Property& property : kProperties) {
      ns::Error error;
      if (!database.deleteUserAttributeWithName(property.name, &error)) {
        VUZMeasurementMonitor().logWithLevel(2, property.code, property.message, error);
        // The first failed delete ends the transaction as failed, so the three properties are
        // removed together or not at all, and the next event in the expired session tries again.
        return false;
      }
    }
    return true;
  });
}

void VUZMeasurementEvents::writeSessionStartEventOnWorkerQueue(const VUZEvent& event) {
  if (event.name() != "_s") return;
  VUZScheduler::checkOnBackgroundThreadWithMethodName("writeSessionStartEventOnWorkerQueue:");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  const auto sessionID = parameterValue(event.parameters(), "_sid");
  const auto sessionNumber = parameterValue(event.parameters(), "_sno");
  // Events stored before this session had an ID receive it now, while the "_s" event itself is not
  // yet in the table.
  if (sessionID && sessionNumber) backfillSessionID(sessionID, sessionNumber);
  if (const auto rollouts = persistedConfig_->vivodivuFeatureRollouts()) {
    if (auto restart = VUZEvent::initWithOrigin("auto", false, "_ssr", ns::Clock::now(), 0, {{"_ffr", *rollouts}})) {
      // Written directly and not through the pipeline, where its text would equal the stored
      // rollouts and shouldDropDuplicatedSessionStartWithRolloutEvent would drop it as a
      // duplicate.
      writeEventOnWorkerQueue(restart);
    }
  }
  const auto settings = host_->remoteConfigInstance();
  // The setting governs this protocol alone; the three updates after it run at each session start.
  if (settings && settings->PSMSessionStartEnabled()) {
    onDeviceMeasurement_.initiateODMSessionStartProtocolWithTimestamp(event.timestamp());
  }
  onDeviceMeasurement_.updateAdsOnDeviceConversionMeasurementForSession();
  onDeviceMeasurement_.updateODFIDs();
  onDeviceMeasurement_.updateAdsOnDeviceConversionGroupInfo();
}

void VUZMeasurementEvents::logFirstOpenConsentedEvent(double timestamp) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(false);
  // Read now and not when the task runs, so a first-open count raised in between does not change
  // what this event reports.
  const ns::Dictionary parameters = firstOpenConsentedEventParams();
  // Its own transaction, later: this is called as another event is stored.
  host_->scheduleOnWorkerQueue("VUZMeasurement:1157", VUZStoredDataUse::Changes, [timestamp, parameters](VUZMeasurementEvents& self) {
    const auto consented = VUZEvent::initWithOrigin("auto", false, "_fx", timestamp, 0, parameters);
    if (!consented) return;
    consented->setRealtime(true);
    self.writeEventOnWorkerQueue(consented);
  });
}

void VUZMeasurementEvents::logFirstOpenConsentedEventWithSource(const std::string& source, double timestamp) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  // Unlike logFirstOpenConsentedEvent, this writes at once and leaves the unmatched first-open
  // flag alone. The source is added to the computed parameters.
  const auto event = VUZEvent::initWithOrigin(
      "auto", false, "_fx", timestamp, 0,
      paramsWithAddedFirstOpenConsentedEventParams(
          {{std::string(VUZParameterFirstOpenConsentedSource), ns::Value(VUZValue::initWithString(ns::Value(source)))}}));
  if (!event) return;
  event->setRealtime(true);
  writeEventOnWorkerQueue(event);
}

// ---------------------------------------------------------------------------
// The tail: conditional user properties and the blocklist

void VUZMeasurementEvents::writeEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event) {
  writeEventOnWorkerQueue(event, nullptr);
}

void VUZMeasurementEvents::writeEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event,
                                                   const std::string* subscriptionID) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue:");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!event) return;
  // The formatting below is costly and its arguments would be built even for a message nobody
  // sees, so the level is tested first.
  if (VUZMeasurementMonitor().isReported(7)) {
    VUZMeasurementMonitor().logWithLevel(7, 23051, "Logging event: origin, name, params", event->origin(),
                                         VUZFormattedEventName(ns::Value(event->name())),
                                         VUZFormattedParametersDescription(ns::Value(event->parameters())));
  }
  std::vector<std::shared_ptr<VUZEvent>> triggered;
  // The controller sees the event before it is stored, but the events it triggers are held back
  // and stored after it. No answer means it failed, which is logged and does not stop the event
  // itself.
  if (auto answer = VUZConditionalUserPropertyController::sharedInstance()->processEventOnWorkerQueue(event)) {
    triggered = std::move(*answer);
  } else {
    VUZMeasurementMonitor().logWithLevel(4, 23050, "Unable to process conditional user property. Event name, origin",
                                         VUZFormattedEventName(ns::Value(event->name())), event->origin());
  }
  writeFilteredEventOnWorkerQueue(event, subscriptionID);
  // Triggered events skip the controller, so they cannot trigger others in a chain, and they carry
  // no subscription ID. The blocklist still applies to them.
  for (const auto& extra : triggered) writeFilteredEventOnWorkerQueue(extra);
}

void VUZMeasurementEvents::writeFilteredEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event) {
  writeFilteredEventOnWorkerQueue(event, nullptr);
}

void VUZMeasurementEvents::writeFilteredEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event,
                                                           const std::string* subscriptionID) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  const auto settings = host_->remoteConfigInstance();
  // Without settings the blocklist cannot be asked, so the event is not stored, just as without a
  // database.
  if (!event || !database() || !settings) return;
  const std::string& name = event->name();
  if (settings->isEventBlocklisted(name)) {
    VUZMeasurementMonitor().logWithLevel(5, 23052, "Rejected event. Event name",
                                         VUZFormattedEventName(ns::Value(name)));
    // An error event is logged when neither blocklist flag is set. One that is itself blocklisted
    // logs none, or each rejection would bring forth another. The drop is counted in both cases.
    if (!settings->blocklistInternal() && !settings->blocklistPublic() && !VUZEventUtilIsErrorEvent(name)) {
      VUZLogErrorEventWithParameters(11, ns::Value(name), VUZDataTypeEventMaxNameLength, ns::Value(name));
    }
    countDiagnosticsSignal(1, VUZDiagnosticsSignalEventDropCount, VUZDiagnosticsSignalMetadataBlocklisted);
    return;
  }
  if (const auto identity = host_->identity()) identity->updateIdentifiers();
  // Set in place on the event. Listeners told by handleInternalEventOnWorkerQueue see the flag;
  // the copy made in logEventOnWorkerQueue does not have it.
  if (VUZEventUtilIsConversionEventName(name)) event->setConversion(true);

  VUZEventTransaction transaction;
  transaction.subscriptionID = subscriptionID;
  // The function holds the event and the transaction by reference, and the transaction points to
  // the caller's subscription ID, so the road must run it before store returns and not keep it.
  road_.store(*database(), transaction, *this, [&] { return storeEventInTransaction(event, transaction); });
}

void VUZMeasurementEvents::applyStorageFollowUps(const VUZStorageFollowUps& followUps) {
  // This must come before the next line: logging the consented event sets the same flag back to
  // false, so when both are asked for it ends as false.
  if (followUps.setUnmatchedFirstOpenWithoutIDFA) persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(true);
  if (followUps.firstOpenConsentedTimestamp) logFirstOpenConsentedEvent(*followUps.firstOpenConsentedTimestamp);
  if (followUps.clearLastAdvertisingIDReset) {
    if (const auto identity = host_->identity()) identity->setShouldSetLastAdvertisingIDResetUserProperty(false);
  }
  if (followUps.countFirstOpen) {
    std::int64_t previous = VUZInt64FromNumber(persistedConfig_->previousFirstOpenCount());
    // A negative count starts again from 0, and one at the int64 maximum stays there, as adding 1
    // would overflow. So -4 becomes 1, 2 becomes 3.
    if (previous < 1) previous = 0;
    const std::int64_t next = previous == std::numeric_limits<std::int64_t>::max() ? previous : previous + 1;
    setPreviousFirstOpenCount(std::to_string(next));
  }
}
