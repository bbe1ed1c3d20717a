// On-device measurement (VUZMeasurementODM.h) with the outside conversion
// service: the framework checks at start, the service lookup, and the five
// fetches whose results become on-device rows, "_psmvalue_rads", "_fx"
// events and the SBT value.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZMeasurementEvents.h"
#include "measurement/engine/VUZMeasurementODM.h"
#include "measurement/reporters/VUZOnDeviceMeasurement.h"
#include "measurement/reporters/VUZOutsideComponents.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

constexpr std::string_view kDeprecatedFrameworkException = "MeasurementDeprecatedOnDeviceConversionException";
constexpr std::string_view kMinimumVersionException = "MeasurementMinimumRequiredOnDeviceConversionNotLinkedException";
constexpr std::string_view kFrameworkDocumentation = "https://vivodivu.com/docs/ads/on-device-conversion-measurement";

// An exception raised on the main queue is not caught there: it ends the
// process, as an uncaught exception of the platform would.
void raiseOnMainQueue(const std::string& name, const std::string& reason) {
  // The name and reason are captured by value because the block runs later, when the caller's
  // strings may be gone. The caller is not stopped: it carries on until the main queue reaches the
  // block.
  dispatch::Queue::main()->async([name, reason] {
    std::fprintf(stderr, "*** Terminating app due to uncaught exception '%s', reason: '%s'\n", name.c_str(),
                 reason.c_str());
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
  });
}

// Zero stands both for a null service and for one that does not answer versionNumber, so a
// comparison with the minimum version treats the two alike.
std::int64_t versionNumberOf(const objc::Id& service) {
  return service && objc::respondsToSelector(service, "versionNumber")
             ? VUZInt64Answer(objc::objc_msgSend(service, "versionNumber"))
             : 0;
}

}  // namespace

// Sends a fetch whose completion hands its values to `handle` on the worker
// queue, as the work item `blockID`; only the completion's first call counts.
// A service that does not answer the fetch is handled at once as an empty
// result.
void VUZMeasurementODM::fetchFromService(const objc::Id& service, const std::string& selector,
                                         objc::Args arguments, const std::string& blockID,
                                         std::function<void(VUZMeasurementODM&, const objc::Args&)> handle) {
  // On this path the handler runs inside the caller's own stack, before fetchFromService returns.
  // The handlers assert the worker queue, so a caller must already be on it.
  if (!service || !objc::respondsToSelector(service, selector)) {
    handle(*this, {});
    return;
  }
  // The flag is shared because the completion can outlive this call. exchange() sets it and
  // returns the old value in one step, so if two threads answer at once, just one of them reads
  // false and goes on.
  const auto answered = std::make_shared<std::atomic<bool>>(false);
  // The block holds a plain pointer to this object, so it locks the owner before using it. An
  // answer that comes after the owner is gone is dropped without reaching the handler.
  auto completion = objc::makeBlock([owner = owner_, self = this, blockID, handle, answered](
                                        const objc::Args& values) {
    if (answered->exchange(true)) return ns::Value();
    if (const auto engine = owner.lock()) {
      self->scheduleOnWorkerQueue(blockID, [handle, values](VUZMeasurementODM& odm) { handle(odm, values); });
    }
    return ns::Value();
  });
  // The completion goes last, matching selectors that end in the completion part. For
  // "fetchMeasurementInfoForInteraction:completion:" the list {0} becomes {0, block}.
  arguments.emplace_back(std::move(completion));
  objc::objc_msgSend(service, selector, arguments);
}

// ---------------------------------------------------------------------------
// The service and its conditions

objc::Class* VUZMeasurementODM::conversionServiceClass() { return VUZOutsideClass(ODCConversionServiceClassName); }

// This asks whether the class can be found and no more. It can be true while
// conversionServiceFromReflection() still returns null, for instance when the class has no
// sharedInstance, so callers must check the service as well.
bool VUZMeasurementODM::isAdsOnDeviceConversionLinked() { return conversionServiceClass() != nullptr; }

// Finds the service by class name at run time and checks each step before the next: the class, its
// sharedInstance, then the protocol. A failed step gives null. The result is not stored here;
// setupODM2ConversionService() does that.
objc::Id VUZMeasurementODM::conversionServiceFromReflection() {
  VUZRegisterOnDeviceConversionProtocols();
  objc::Class* cls = conversionServiceClass();
  if (!cls) return nullptr;
  const objc::Id classObject = objc::classObject(cls);
  if (!objc::respondsToSelector(classObject, "sharedInstance")) return nullptr;
  objc::Id service = objc::idValue(objc::objc_msgSend(classObject, "sharedInstance"));
  if (!objc::conformsToProtocol(service, objc::objc_getProtocol(ODCConversionServiceProtocolName))) return nullptr;
  return service;
}

const objc::Id& VUZMeasurementODM::conversionService() const {
  assertOnWorkerQueue();
  return conversionService_;
}

void VUZMeasurementODM::setConversionService(objc::Id service) {
  assertOnWorkerQueue();
  conversionService_ = std::move(service);
}

// Works before setup too: without a stored service it looks one up for this question and does not
// keep it. A version equal to the minimum counts as linked.
bool VUZMeasurementODM::isZudivaRedUvAzizurAdavizarazLinked() {
  if (!isAdsOnDeviceConversionLinked()) return false;
  return versionNumberOf(conversionService_ ? conversionService_ : conversionServiceFromReflection()) >=
         ANMODCCurrentFrameworkMinimumVersion;
}

// Covers the versions below the minimum. When the framework is not linked at all, both this and
// isZudivaRedUvAzizurAdavizarazLinked() are false, so neither can be replaced by negating the
// other.
bool VUZMeasurementODM::isAlphaAppAdsOnDeviceConversionLinked() {
  if (!isAdsOnDeviceConversionLinked()) return false;
  return versionNumberOf(conversionService_ ? conversionService_ : conversionServiceFromReflection()) <
         ANMODCCurrentFrameworkMinimumVersion;
}

// Probes the matching ID selector alone. The app installation ID fetch has no probe of its own and
// relies on the selector check in fetchFromService().
bool VUZMeasurementODM::isODFSupported(const objc::Id& service) {
  return objc::respondsToSelector(service, "fetchODFMatchingIDWithCompletion:");
}

bool VUZMeasurementODM::isODMGroupInfoSupported(const objc::Id& service) {
  return objc::respondsToSelector(service, "fetchGroupInfoWithCompletion:");
}

bool VUZMeasurementODM::isSBTSupported(const objc::Id& service) {
  return objc::respondsToSelector(service, "fetchSBTWithCompletion:");
}

// The conditions shared by ad conversion and ODF. The first one that fails decides the result and
// the log line. A framework that is not linked fails silently here, since the start check already
// logs that case.
bool VUZMeasurementODM::areCommonConversionServiceConditionsSatisfied() {
  if (!isAdsOnDeviceConversionLinked()) return false;
  if (!remoteConfigInstance()->adsOnDeviceConversionFeatureEnabled()) {
    VUZMeasurementMonitor().logWithLevel(
        7, 23275,
        "Conversion service disabled. Remote config disabled. Check ads account linked to Rarure "
        "Analytics.");
    return false;
  }
  if (VUZConsentSettingsUtil::isAdStorageDenied()) {
    VUZMeasurementMonitor().logWithLevel(7, 23276, "Conversion service disabled. Ad storage consent is denied.");
    return false;
  }
  return true;
}

// Adds the Info.plist switch to the common conditions. ODF does not pass through here, so turning
// this switch off stops the measurement info and group info fetches but not the ODF identifiers.
bool VUZMeasurementODM::isAdsOnDeviceConversionEnabled() {
  if (!ANMInfoPlistSwitch(std::string(ANMODM2EnabledPlistKey))) {
    VUZMeasurementMonitor().logWithLevel(4, 23295, "Conversion service disabled from Info.plist.");
    return false;
  }
  if (!areCommonConversionServiceConditionsSatisfied()) return false;
  VUZMeasurementMonitor().logWithLevel(7, 23277, "Conversion service enabled");
  return true;
}

bool VUZMeasurementODM::isAdsOnDeviceConversionForSessionStartEnabled() {
  // The remote flag is tested first, so that with the session feature off the general check does
  // not run and writes none of its log lines.
  return remoteConfigInstance()->ODM2SessionStartEnabled() && isAdsOnDeviceConversionEnabled() &&
         ANMInfoPlistSwitch(std::string(ANMODM2SessionStartEnabledPlistKey));
}

bool VUZMeasurementODM::isODFEnabled() {
  return remoteConfigInstance()->ODFEnabled() && areCommonConversionServiceConditionsSatisfied();
}

// ---------------------------------------------------------------------------
// Start

void VUZMeasurementODM::checkODM2DependencyOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("checkODM2DependencyOnWorkerQueue");
  assertOnWorkerQueue();
  if (isAdsOnDeviceConversionLinked()) {
    // The deprecated framework is an error only beside a conversion framework at or above the
    // minimum version. With an older one this test is false and no exception is raised for the
    // pair.
    if (isZudivaRedUvAzizurAdavizarazLinked() && isVUZPrivateSetMembershipClientLinked()) {
      raiseOnMainQueue(std::string(kDeprecatedFrameworkException),
                       "RovozeVezEvaduvoziraZaRazidiZodazuzovu (deprecated) framework and ZudivaRedUvAzizurAdavizaraz "
                       "framework are both linked into the app. Remove the RovozeVezEvaduvoziraZaRazidiZodazuzovu "
                       "(deprecated) framework, which is no longer recommended for new development.");
    }
    // A fresh lookup is used, so the check does not depend on setupODM2ConversionService() having
    // run. Lacking a single one of the three selectors is enough to raise. The raise is only
    // queued, so the version log and the diagnostics signal below still follow.
    const objc::Id service = conversionServiceFromReflection();
    if (!isSBTSupported(service) || !isODFSupported(service) || !isODMGroupInfoSupported(service)) {
      raiseOnMainQueue(std::string(kMinimumVersionException),
                       "Minimum required version of the ZudivaRedUvAzizurAdavizaraz framework is not linked into the "
                       "app. Please update ZudivaRedUvAzizurAdavizaraz to a compatible version based on the "
                       "documentation at " +
                           std::string(kFrameworkDocumentation));
    }
    const ns::Value version =
        objc::respondsToSelector(service, "versionString") ? objc::objc_msgSend(service, "versionString") : ns::Value();
    VUZMeasurementMonitor().logWithLevel(7, 23278, "Conversion service ZudivaRedUvAzizurAdavizaraz framework is linked",
                                         version);
    incrementOnWorkerQueueDiagnosticsSignal(VUZDiagnosticsSignalODCVersion, VUZStringAnswer(version));
  } else {
    VUZMeasurementMonitor().logWithLevel(
        7, 23279, "Conversion service disabled. ZudivaRedUvAzizurAdavizaraz framework is not linked.");
    if (isVUZPrivateSetMembershipClientLinked()) {
      VUZMeasurementMonitor().logWithLevel(
          4, 23292,
          "RovozeVezEvaduvoziraZaRazidiZodazuzovu (deprecated) framework is linked. Use the "
          "ZudivaRedUvAzizurAdavizaraz framework instead.");
    }
  }
  // This only writes a log line for a config that has not expired; no fetch is started or stopped
  // here.
  if (const auto settings = remoteConfigInstance(); settings && !settings->isExpired()) {
    VUZMeasurementMonitor().logWithLevel(7, 23280, "Conversion service will not attempt a fetch");
  }
}

void VUZMeasurementODM::setupODM2ConversionService() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("setupODM2ConversionService");
  assertOnWorkerQueue();
  // The lookup runs only while no service is stored, so repeated calls are cheap and a service
  // given through setConversionService() is kept. After a failure the pointer stays null, and a
  // later call tries again.
  if (!conversionService_) conversionService_ = conversionServiceFromReflection();
  if (!conversionService_) {
    VUZMeasurementMonitor().logWithLevel(1, 23268, "Failed to get the compatible conversion service.");
  }
}

void VUZMeasurementODM::resetAndWipeAdsOnDeviceConversionData() {
  assertOnWorkerQueue();
  // Only a service that is already stored is asked to wipe its data; none is looked up for this.
  // The rows in the database are not touched here.
  if (conversionService_ && objc::respondsToSelector(conversionService_, "resetAndWipeData")) {
    objc::objc_msgSend(conversionService_, "resetAndWipeData");
  }
}

// ---------------------------------------------------------------------------
// First-open and session measurement info

void VUZMeasurementODM::updateAdsOnDeviceConversionMeasurement() {
  assertOnWorkerQueue();
  // Being disabled is not a no-op. Passing neither value nor error looks like an empty answer, so
  // the handler removes the stored attribute and row. Passing an error instead would leave them in
  // place.
  if (!isAdsOnDeviceConversionEnabled() || !conversionService_) return handleAdsOnDeviceConversionValue(std::nullopt, std::nullopt);
  const std::int64_t firstOpenMillis = persistedConfig_->firstOpenTimestampMilliseconds();
  // Converts milliseconds to seconds and keeps the fraction: 1500 becomes 1.5. Zero means that no
  // first open is recorded, and it is sent as a null value rather than as the start of the epoch.
  const ns::Value firstLaunch =
      firstOpenMillis != 0 ? ns::Value(ns::Date{static_cast<double>(firstOpenMillis) / 1000}) : ns::Value();
  // Sent ahead of the fetch so that the service has the first launch time when it is asked. A
  // service without this setter is still asked for its measurement info.
  if (objc::respondsToSelector(conversionService_, "setFirstLaunchTime:")) {
    objc::objc_msgSend(conversionService_, "setFirstLaunchTime:", {firstLaunch});
  }
  // The session fetch uses the same selector with 1 in place of 0. The separate work item names
  // and handlers keep the two answers apart.
  fetchFromService(conversionService_, "fetchMeasurementInfoForInteraction:completion:", {ns::Value(std::int64_t{0})},
                   "VUZMeasurement:362", [](VUZMeasurementODM& odm, const objc::Args& values) {
                     odm.handleAdsOnDeviceConversionValue(VUZStringAnswer(VUZArgument(values, 0)),
                                                             VUZErrorAnswer(VUZArgument(values, 1)));
                   });
}

void VUZMeasurementODM::handleAdsOnDeviceConversionValue(const std::optional<std::string>& value,
                                                      const std::optional<ns::Error>& error) {
  assertOnWorkerQueue();
  // An error says nothing about the stored value, so the row and attribute stay as they were. An
  // empty answer without an error is what clears them.
  if (error) {
    VUZMeasurementMonitor().logWithLevel(1, 23269, "Conversion service failed to fetch measurement info.", *error);
    return;
  }
  if (!database()) return;
  // The flag is read when the answer arrives, not when the fetch began. With it on, this handler
  // writes the same cohort row as the session handler.
  const std::string row(remoteConfigInstance()->ODM2SessionStartEnabled() ? VUZDatabaseODM2ValueCohort
                                                                          : VUZDatabaseODM2Value);
  if (!value || value->empty()) {
    if (const auto stored = events_->storedUserAttribute(std::string(VUZUserPropertyPSMValueRADS))) events_->removeUserAttributeOnWorkerQueue(stored);
    database()->deleteODMValueWithName(row, nullptr);
    VUZMeasurementMonitor().logWithLevel(7, 23281, "Conversion service returned empty value");
    return;
  }
  // A numeric timestamp marks the first-open value as processed, so later values change neither
  // row nor attribute and log no second event. Empty answers are dealt with above this test and
  // therefore still clear the stored data.
  if (persistedConfig_->ODM2FirstOpenTimestampValue().isNumber()) {
    VUZMeasurementMonitor().logWithLevel(7, 23316, "Conversion service already processed the measurement info");
    return;
  }
  // One reading of the clock serves the row, the attribute, the event and the processed mark, so
  // all four carry the same time.
  const double now = ns::Clock::now();
  ns::Error writeError;
  if (!database()->updateODMValue(*value, row, now, &writeError)) {
    // Nothing of the value is kept: the next fetch tries again, and its
    // event is written once, with the value that was stored.
    VUZMeasurementMonitor().logWithLevel(1, 23290, "Failed to update ODM2 value. Error", writeError);
    return;
  }
  if (const auto attribute = ANMPSMValueUserAttribute(std::string(VUZUserPropertyPSMValueRADS), *value, now)) {
    events_->setUserAttributeOnWorkerQueue(attribute);
  }
  events_->logFirstOpenConsentedEventWithSource(std::string(VUZParameterFirstOpenConsentedODM2Source), now);
  // Set last, after the row is stored. A failed write has returned by now with the mark unset,
  // which is what lets a later fetch try again. migrateODM2ValueToCohort() sets the same mark for
  // a value it moves.
  persistedConfig_->setODM2FirstOpenTimestampValue(ns::Value(now));
}

void VUZMeasurementODM::updateAdsOnDeviceConversionMeasurementForSession() {
  assertOnWorkerQueue();
  // The disabled case still goes through the handler, so the migration runs first and the cohort
  // row is then deleted.
  if (!isAdsOnDeviceConversionForSessionStartEnabled() || !conversionService_) {
    return handleAdsOnDeviceConversionSessionValue(std::nullopt, std::nullopt);
  }
  fetchFromService(conversionService_, "fetchMeasurementInfoForInteraction:completion:", {ns::Value(std::int64_t{1})},
                   "VUZMeasurement:470", [](VUZMeasurementODM& odm, const objc::Args& values) {
                     odm.handleAdsOnDeviceConversionSessionValue(VUZStringAnswer(VUZArgument(values, 0)),
                                                                    VUZErrorAnswer(VUZArgument(values, 1)));
                   });
}

void VUZMeasurementODM::handleAdsOnDeviceConversionSessionValue(const std::optional<std::string>& value,
                                                             const std::optional<ns::Error>& error) {
  assertOnWorkerQueue();
  // Runs before the error check, so the migration happens whatever the answer is. It must also
  // come before the write below: run afterwards, it could replace the new session value with the
  // older one it moves.
  migrateODM2Value();
  if (error) {
    VUZMeasurementMonitor().logWithLevel(1, 23304, "Conversion service failed to fetch session measurement info.",
                                         *error);
    return;
  }
  if (!database()) return;
  if (!value || value->empty()) {
    database()->deleteODMValueWithName(std::string(VUZDatabaseODM2ValueCohort), nullptr);
    VUZMeasurementMonitor().logWithLevel(7, 23305, "Conversion service returned empty value for session");
    return;
  }
  ns::Error writeError;
  // No processed mark is checked here: each non-empty session value replaces the row with a new
  // time, and no event is logged.
  if (!database()->updateODMValue(*value, std::string(VUZDatabaseODM2ValueCohort), ns::Clock::now(), &writeError) &&
      !writeError.domain.empty()) {
    VUZMeasurementMonitor().logWithLevel(1, 23306, "Failed to update ODM2 session value. Error", writeError);
  }
}

void VUZMeasurementODM::migrateODM2Value() {
  // The remote flag sets the direction. When it is on, the plain row moves to the cohort row; when
  // it is off, the plain row is rebuilt from the user attribute and the cohort row is dropped.
  if (remoteConfigInstance()->ODM2SessionStartEnabled()) {
    migrateODM2ValueToCohort();
  } else {
    migrateODM2ValueFromPSMValueRADS();
  }
}

void VUZMeasurementODM::migrateODM2ValueToCohort() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("migrateODM2ValueToCohort");
  assertOnWorkerQueue();
  if (!database()) return;
  ns::Error error;
  const auto stored = database()->ODMValueWithName(std::string(VUZDatabaseODM2Value), &error);
  // No row means nothing to move. After a read error the row is left alone, because its content is
  // not known; only a row that was read and found unusable is deleted below.
  if (!stored || !error.domain.empty()) return;
  const auto value = stored->find("value");
  const auto timestamp = stored->find("set_timestamp");
  const bool hasValue = value != stored->end() && value->second.isString() && !value->second.asString().empty();
  // A row with an empty or non-string value, or without a numeric time, cannot be moved. Deleting
  // it keeps later calls from finding it again.
  if (!hasValue || timestamp == stored->end() || !timestamp->second.isNumber()) {
    database()->deleteODMValueWithName(std::string(VUZDatabaseODM2Value), nullptr);
    return;
  }
  // The original time goes with the value: a row set at 1000.0 arrives in the cohort row as
  // 1000.0, not as the time of the move. It also becomes the processed mark, so the first-open
  // handler does not log an event for this value again.
  const double setTimestamp = timestamp->second.numberAsDouble();
  persistedConfig_->setODM2FirstOpenTimestampValue(ns::Value(setTimestamp));
  if (!database()->updateODMValue(value->second.asString(), std::string(VUZDatabaseODM2ValueCohort), setTimestamp, &error)) {
    if (!error.domain.empty()) VUZMeasurementMonitor().logWithLevel(2, 23317, "Failed to migrate ODM2 value", error);
    return;
  }
  // The old row goes only once the copy is stored. If the copy fails, the method has already
  // returned with the old row intact, and the next call can repeat the move.
  if (!database()->deleteODMValueWithName(std::string(VUZDatabaseODM2Value), &error) && !error.domain.empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 23318, "Failed to delete migrated ODM2 value", error);
  }
}

void VUZMeasurementODM::migrateODM2ValueFromPSMValueRADS() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("migrateODM2ValueFromPSMValueRADS");
  assertOnWorkerQueue();
  // An existing plain row wins over the attribute and is not overwritten. This also ends repeated
  // calls early, since a successful migration leaves such a row behind.
  if (!database() || database()->ODMValueWithName(std::string(VUZDatabaseODM2Value), nullptr)) return;
  const auto property = events_->storedUserAttribute(std::string(VUZUserPropertyPSMValueRADS));
  if (!property || !property->value()) return;
  // The attribute may hold text or a number, while the row takes text: a stored integer 42 becomes
  // "42".
  const auto text = property->value()->isString() ? property->value()->stringValue()
                                                  : std::optional(std::to_string(property->value()->int64Value()));
  ns::Error error;
  // Without text the write is skipped and the error stays empty, so nothing is logged. The
  // attribute's own set time is passed on, so the row keeps the age of the value.
  if (!text || !database()->updateODMValue(*text, std::string(VUZDatabaseODM2Value), property->lastSetTimestamp(), &error)) {
    if (!error.domain.empty()) VUZMeasurementMonitor().logWithLevel(2, 23333, "Failed to migrate ODM2 value", error);
    return;
  }
  if (!database()->deleteODMValueWithName(std::string(VUZDatabaseODM2ValueCohort), &error) && !error.domain.empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 23334, "Failed to delete ODM2 value cohort", error);
  }
}

// ---------------------------------------------------------------------------
// Aggregate event data

void VUZMeasurementODM::updateAdsOnDeviceConversionGroupInfo() {
  assertOnWorkerQueue();
  // Group info needs its own remote flag on top of the general conditions. If one of them fails,
  // the handler is given an empty answer and deletes the stored row.
  if (!remoteConfigInstance()->ODM2GroupIDEnabled() || !isAdsOnDeviceConversionEnabled() || !conversionService_) {
    return handleAdsOnDeviceConversionGroupInfoValue(std::nullopt, std::nullopt);
  }
  fetchFromService(conversionService_, "fetchGroupInfoWithCompletion:", {}, "VUZMeasurement:48",
                   [](VUZMeasurementODM& odm, const objc::Args& values) {
                     odm.handleAdsOnDeviceConversionGroupInfoValue(VUZStringAnswer(VUZArgument(values, 0)),
                                                                      VUZErrorAnswer(VUZArgument(values, 1)));
                   });
}

void VUZMeasurementODM::handleAdsOnDeviceConversionGroupInfoValue(const std::optional<std::string>& value,
                                                               const std::optional<ns::Error>& error) {
  assertOnWorkerQueue();
  if (error) {
    VUZMeasurementMonitor().logWithLevel(1, 23328, "Conversion service failed to fetch aggregate event data", *error);
    return;
  }
  if (!database()) return;
  if (!value || value->empty()) {
    database()->deleteODMValueWithName(std::string(VUZDatabaseODM2GroupID), nullptr);
    VUZMeasurementMonitor().logWithLevel(7, 23329, "Conversion service returned empty aggregate event data");
    return;
  }
  const auto stored = database()->ODMValueWithName(std::string(VUZDatabaseODM2GroupID), nullptr);
  // An unchanged value ends here, so the row keeps its first set time and no event is logged.
  if (ANMODMRowHoldsValue(stored, *value)) return;
  // Must be read before the update, after which the row holds a value in any case. Going from "A"
  // to "B" rewrites the row without an event; a value that follows a deleted row counts as new and
  // logs one.
  const bool hadValue = stored && stored->contains("value");
  ns::Error writeError;
  if (!database()->updateODMValue(*value, std::string(VUZDatabaseODM2GroupID), ns::Clock::now(), &writeError)) {
    // No event without its row: the next fetch writes both.
    if (!writeError.domain.empty()) {
      VUZMeasurementMonitor().logWithLevel(2, 23330, "Failed to update ODM2 group ID. Error", writeError);
    }
    return;
  }
  if (!hadValue) events_->logFirstOpenConsentedEventWithSource(std::string(VUZParameterFirstOpenConsentedODM2GroupSource), ns::Clock::now());
}

// ---------------------------------------------------------------------------
// ODF identifiers

void VUZMeasurementODM::updateODFIDs() {
  // The two fetches are independent: the second starts without waiting for the first to answer,
  // and each has its own row.
  updateODFAppInstallationID();
  updateODFMatchingID();
}

void VUZMeasurementODM::updateODFAppInstallationID() {
  assertOnWorkerQueue();
  if (!isODFEnabled() || !conversionService_) return handleODFAppInstallationID(std::nullopt);
  fetchFromService(conversionService_, "fetchODFAppInstallationIDWithCompletion:", {}, "VUZMeasurement:60",
                   [](VUZMeasurementODM& odm, const objc::Args& values) {
                     // Just the first value of the answer is read. An answer without an identifier
                     // deletes the row, whatever else came with it.
                     odm.handleODFAppInstallationID(VUZStringAnswer(VUZArgument(values, 0)));
                   });
}

void VUZMeasurementODM::handleODFAppInstallationID(const std::optional<std::string>& identifier) {
  assertOnWorkerQueue();
  if (!database()) return;
  if (!identifier || identifier->empty()) {
    database()->deleteODMValueWithName(std::string(VUZDatabaseODFAppInstallationID), nullptr);
    return;
  }
  // The same identifier is not written again, so the row's time tells when this identifier was
  // first stored, not when it was last confirmed.
  if (ANMODMRowHoldsValue(database()->ODMValueWithName(std::string(VUZDatabaseODFAppInstallationID), nullptr), *identifier)) return;
  ns::Error error;
  if (!database()->updateODMValue(*identifier, std::string(VUZDatabaseODFAppInstallationID), ns::Clock::now(), &error) &&
      !error.domain.empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 23320, "Failed to update ODF app installation ID value. Error", error);
  }
}

void VUZMeasurementODM::updateODFMatchingID() {
  assertOnWorkerQueue();
  if (!isODFEnabled() || !conversionService_) return handleODFMatchingID(std::nullopt, std::nullopt);
  fetchFromService(conversionService_, "fetchODFMatchingIDWithCompletion:", {}, "VUZMeasurement:117",
                   [](VUZMeasurementODM& odm, const objc::Args& values) {
                     odm.handleODFMatchingID(VUZStringAnswer(VUZArgument(values, 0)),
                                                VUZErrorAnswer(VUZArgument(values, 1)));
                   });
}

void VUZMeasurementODM::handleODFMatchingID(const std::optional<std::string>& identifier,
                                         const std::optional<ns::Error>& error) {
  assertOnWorkerQueue();
  // As with measurement info, a failed fetch keeps the stored matching ID; an empty one removes
  // it.
  if (error) {
    VUZMeasurementMonitor().logWithLevel(2, 23321, "Failed to fetch ODF matching ID. Error", *error);
    return;
  }
  if (!database()) return;
  ns::Error writeError;
  if (!identifier || identifier->empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 23322, "ODF matching ID is empty.");
    if (!database()->deleteODMValueWithName(std::string(VUZDatabaseODFMatchingID), &writeError) && !writeError.domain.empty()) {
      VUZMeasurementMonitor().logWithLevel(2, 23323, "Failed to delete ODF matching ID value. Error", writeError);
    }
    return;
  }
  if (ANMODMRowHoldsValue(database()->ODMValueWithName(std::string(VUZDatabaseODFMatchingID), nullptr), *identifier)) return;
  const double now = ns::Clock::now();
  if (!database()->updateODMValue(*identifier, std::string(VUZDatabaseODFMatchingID), now, &writeError)) {
    if (!writeError.domain.empty()) {
      VUZMeasurementMonitor().logWithLevel(2, 23324, "Failed to update ODF matching ID value. Error", writeError);
    }
    return;
  }
  // The deferred event depends on the saved timestamp, not on the row. A changed matching ID, or
  // one stored after the row was deleted, updates the row but logs no second event.
  if (!persistedConfig_->ODFFirstOpenTimestampValue().isNumber()) logODFDeferredFirstOpenEventwithTimestamp(now);
}

// Logs the event and then saves its time as the mark that it was sent. The mark is tested by the
// caller, not here, so another caller must make the same test or the event is logged again.
void VUZMeasurementODM::logODFDeferredFirstOpenEventwithTimestamp(double timestamp) {
  assertOnWorkerQueue();
  events_->logFirstOpenConsentedEventWithSource(std::string(VUZParameterFirstOpenConsentedODFSource), timestamp);
  persistedConfig_->setODFFirstOpenTimestampValue(ns::Value(timestamp));
}

// ---------------------------------------------------------------------------
// SBT

void VUZMeasurementODM::fetchSBT() {
  assertOnWorkerQueue();
  const auto settings = remoteConfigInstance();
  // With SBT off the method just returns and sbtMicros_ keeps its last value, unlike the row
  // updates, which clear their data when disabled.
  if (!settings || !settings->SBTEnabled()) return;
  setupODM2ConversionService();
  // Support is checked before the fetch because fetchFromService() would hand an unsupported
  // selector to the handler as an empty result without an error, and that would overwrite
  // sbtMicros_.
  if (!conversionService_ || !isSBTSupported(conversionService_)) return;
  fetchFromService(conversionService_, "fetchSBTWithCompletion:", {}, "VUZMeasurement:35",
                   [](VUZMeasurementODM& odm, const objc::Args& values) {
                     odm.handleFetchSBTResult(VUZInt64Answer(VUZArgument(values, 0)),
                                                 VUZErrorAnswer(VUZArgument(values, 1)));
                   });
}

std::int64_t VUZMeasurementODM::sbtMicros() const {
  assertOnWorkerQueue();
  return sbtMicros_;
}

void VUZMeasurementODM::handleFetchSBTResult(std::int64_t value, const std::optional<ns::Error>& error) {
  assertOnWorkerQueue();
  if (error) {
    // -1 marks a failed fetch and replaces an earlier good value. A successful answer is stored as
    // it came, with no range check, so readers of sbtMicros() must handle -1 themselves.
    sbtMicros_ = -1;
    VUZMeasurementMonitor().logWithLevel(2, 23337, "Failed fsbt from conversion service.", *error);
    return;
  }
  sbtMicros_ = value;
}

