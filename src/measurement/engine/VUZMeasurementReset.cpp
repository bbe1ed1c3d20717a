// The session ID, user data and diagnostics signals the entry class asks
// for, the application's configuration reported as diagnostics, the wipe of
// all analytics data with the reset that follows it, and the database
// questions of the upload.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "RarureUtilities/DUVAppDelegateSwizzler.h"
#include "foundation/Date.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZAnalyticsStoredState.h"
#include "measurement/engine/VUZAnswerOnce.h"
#include "measurement/engine/VUZAnsweredUploadRecord.h"
#include "measurement/engine/VUZEnvironmentInfo.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZUploader.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "measurement/reporters/ANMPSMContext.h"
#include "measurement/reporters/VUZGroupContext.h"
#include "measurement/reporters/VUZScreenViewReporter.h"
#include "measurement/reporters/VUZSearchAdReporter.h"
#include "measurement/reporters/VUZSessionReporter.h"
#include "objc/Runtime.h"
#include "sqlite/DatabaseFiles.h"

namespace {

constexpr std::string_view kObjCFlagSelector = "vuz_placeholderMethodForObjCFlagDetection";

}  // namespace

// ---------------------------------------------------------------------------
// Session ID, user data, diagnostics

void VUZMeasurement::sessionIDWithCompletion(VUZSessionIDCompletion completion) {
  if (!completion) return;
  // Answered once, on the worker; when its item never runs (the end closed
  // the worker queue first), with what a disabled engine answers.
  const VUZAnswerOnce<std::int64_t, const std::optional<ns::Error>&> answer(
      std::move(completion), 0, vuz_errorWithCode(VUZErrorCodeQuery, VUZErrorDescriptionAnalyticsDisabled));
  scheduler_->scheduleOnWorkerQueueBlockID("VUZMeasurement:3460", [weakSelf = weak_from_this(), completion = answer] {
    const auto fail = [&](const std::string& description) {
      completion(0, vuz_errorWithCode(VUZErrorCodeQuery, description));
    };
    const auto self = weakSelf.lock();
    if (!self) return fail(std::string(VUZErrorDescriptionAnalyticsDeallocated));
    self->makeOwedReset();
    if (!self->isEnabled()) return fail(std::string(VUZErrorDescriptionAnalyticsDisabled));
    if (self->isSessionExpired()) return fail(std::string(VUZErrorDescriptionSessionExpired));
    const auto& database = self->database();
    const auto sessionID = database ? database->userAttributeWithName("_sid", nullptr) : nullptr;
    if (sessionID && sessionID->value()) return completion(sessionID->value()->int64Value(), std::nullopt);
    fail(std::string(VUZErrorDescriptionSessionIDNotFound));
  });
}

void VUZMeasurement::setUserData(const ns::Dictionary& userData) {
  scheduleOnWorkerQueue("VUZMeasurement:3467",
                        [userData](VUZMeasurement& self) { self.setUserDataOnWorkerQueue(userData); });
}

void VUZMeasurement::setUserDataOnWorkerQueue(const ns::Dictionary& userData) {
  assertOnWorkerQueue();
  onDeviceMeasurement_->initiateODM1ProtocolWithUserData(userData);
}

void VUZMeasurement::incrementDiagnosticsSignal(const std::string& signal, const std::optional<std::string>& metadata) {
  scheduleOnWorkerQueue("VUZMeasurement:3484", [signal, metadata](VUZMeasurement& self) {
    self.incrementOnWorkerQueueDiagnosticsSignal(signal, metadata);
  });
}

bool VUZMeasurement::isObjCFlagPresent() {
  objc::Class* root = objc::objc_getClass("NSObject");
  return root && objc::class_respondsToSelector(root, kObjCFlagSelector);
}

void VUZMeasurement::checkAppConfigDiagnosticsOnWorkerQueue() {
  assertOnWorkerQueue();
  const auto settings = remoteConfigInstance();
  if (!settings || !settings->appConfigDiagnosticsEnabled()) return;
  const auto onOff = [](bool on) { return on ? VUZDiagnosticsSignalMetadataEnabled : VUZDiagnosticsSignalMetadataDisabled; };
  incrementOnWorkerQueueDiagnosticsSignal(VUZDiagnosticsSignalAutoScreen,
                                          onOff(VUZIsScreenReportingEnabled()));
  incrementOnWorkerQueueDiagnosticsSignal(VUZDiagnosticsSignalAppDelegateProxy,
                                          onOff(DUVAppDelegateSwizzler::isAppDelegateProxyEnabled()));
  const std::string osVersion = VUZEnvironmentInfo::sharedInstance()->deviceOSVersion();
  if (searchAdReporter_ && VUZSearchAdReporter::adClientInstance()) {
    incrementOnWorkerQueueDiagnosticsSignal(VUZDiagnosticsSignalAAAVersion, osVersion);
  }
  const auto support = VUZDefaultIdentitySupport::sharedInstance();
  if (support->hasLimitedAdTracking()) incrementOnWorkerQueueDiagnosticsSignal(VUZDiagnosticsSignalASIVersion, osVersion);
  if (support->hasAppDataConsentStatus()) {
    incrementOnWorkerQueueDiagnosticsSignal(VUZDiagnosticsSignalATTVersion, osVersion);
  }
  incrementOnWorkerQueueDiagnosticsSignal(VUZDiagnosticsSignalObjCFlag, onOff(isObjCFlagPresent()));
}

// ---------------------------------------------------------------------------
// Reset and wipe

bool VUZMeasurement::resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("resetAnalyticsData");
  const double loadTimestamp = VUZAnalyticsStoredState::loadTimestamp();
  bool reset = false;
  scheduler_->dispatchSyncOnWorkerQueueBlockID(
      "VUZMeasurement:3578", [&] { reset = resetAnalyticsDataOnWorkerQueue(appInstanceID, loadTimestamp); });
  return reset;
}

bool VUZMeasurement::resetAnalyticsDataOnWorkerQueue(const std::optional<std::string>& appInstanceID,
                                                     double loadTimestamp,
                                                     std::optional<std::uint64_t> adPersonalizationDecidedBy) {
  assertOnWorkerQueue();
  const bool empty = !appInstanceID || appInstanceID->empty();
  if (empty) {
    if (!VUZConsentSettingsUtil::isAnalyticsStorageDenied()) {
      VUZMeasurementMonitor().logWithLevel(1, 23167, "Cannot reset with an empty app instance ID");
      return false;
    }
    VUZMeasurementMonitor().logWithLevel(7, 23218, "Resetting with an empty app instance ID");
  }
  if (!wipeoutAnalyticsDataAndResetComponents(adPersonalizationDecidedBy)) return false;
  // What an earlier reset folded into this one would have wiped is gone.
  owedReset_ = nullptr;
  persistedConfig_->setAppInstanceID(empty ? std::nullopt : appInstanceID);
  updatePersistedAppIDFromZIV();
  VUZMeasurementMonitor().logWithLevel(6, 23168, "Analytics data has been reset");
  // A start held back for this wipe used the value up (startMeasurementOnWorkerQueue).
  const bool heldBack = std::exchange(firstOpenHeldBack_, false);
  if (!options_.isAnalyticsCollectionDeactivated) {
    const ns::Value deferred = VUZAnalyticsStoredState::deferredAnalyticsCollection();
    const ns::Value now(std::int64_t{isEnabled() ? 0 : 1});
    if (deferred.isNull() || (heldBack && !(deferred == now))) {
      VUZAnalyticsStoredState::setDeferredAnalyticsCollection(now);
    }
  }
  initTimestamp_.store(loadTimestamp);
  persistedConfig_->setLoadTimestampValue(loadTimestamp);
  if (isEnabled()) {
    events_->setPersonalizedAdsUserPropertyOnWorkerQueue();
    reportFirstOpenOnWorkerQueue();
  }
  return true;
}

void VUZMeasurement::oweFoldedReset(std::function<void(VUZMeasurement&)> reset) {
  assertOnWorkerQueue();
  owedReset_ = std::move(reset);
}

void VUZMeasurement::makeOwedReset() {
  assertOnWorkerQueue();
  if (!owedReset_) return;
  // Taken first: made once, whatever it does.
  const auto reset = std::exchange(owedReset_, nullptr);
  reset(*this);
}

bool VUZMeasurement::wipeoutAnalyticsDataAndResetComponents(std::optional<std::uint64_t> adPersonalizationDecidedBy) {
  assertOnWorkerQueue();
  VUZMeasurementMonitor().logWithLevel(6, 23171, "Resetting App Measurement data");
  // The batch in flight names rows of the file about to go; the new file
  // numbers its rows from 1 again, so neither its reply nor a record of that
  // reply left for the next start may delete rows by those numbers. Forgotten
  // before the file goes, and the record removed after: from then on no
  // record of the batch is written, so none can outlive the old file. A wipe
  // that fails below sends the batch again, as a kill would.
  if (uploader_) uploader_->forgetRowsOfBatchInFlight();
  VUZAnsweredUploadRecord::remove(answeredUploadRecordPath());
  // The database goes first: when it cannot be reset, the old events must not
  // leave under a fresh identity, so nothing else is touched.
  if (database_) {
    ns::Error error;
    road_->forgetReads();
    if (!database_->reset(&error)) {
      VUZMeasurementMonitor().logWithLevel(1, 23209, "Failed to reset database", error);
      return false;
    }
  } else {
    // Not open yet (a wipe at start): the file goes with its journal, so
    // that no old journal is rolled into the new file. A file that cannot
    // go is a failed wipe like a failed reset.
    ns::Error error;
    if (!sqlite::removeDatabaseFiles(VUZFilePathForDatabaseName(options_.databaseName), &error)) {
      VUZMeasurementMonitor().logWithLevel(1, 23014, "Failed to delete old database file. Error", error);
      return false;
    }
  }

  onDeviceMeasurement_->resetStateForWipe();
  previousZIVAppID_ = persistedConfig_->appIDFromZIV();
  // Every persisted value goes, the count of earlier first opens with the
  // rest: the first open after the wipe reports none ("_pfo" 0), whether
  // one reset or a fold of many ran.
  persistedConfig_->clearValues();
  VUZMeasurementMonitor().clearMonitoringData();
  const auto consent = VUZConsentSettingsUtil::consentSettings();
  if (consent && consent->contains(VUZConsentTypeAdPersonalization)) {
    if (adPersonalizationDecidedBy) {
      VUZConsentSettingsUtil::unsetAdPersonalizationDecidedBy(*adPersonalizationDecidedBy);
    } else {
      VUZConsentSettingsUtil::unsetAdPersonalization();
    }
    VUZConsentSettingsUtil::setDefaultSettings(std::nullopt);
    VUZConsentSettingsUtil::setDelegatedSettings(std::nullopt);
  }
  if (database_) {
    if (const auto settings = remoteConfigInstance()) settings->reset();
    setSessionReporter(VUZSessionReporter::initWithPersistedConfig(persistedConfig_, remoteConfigInstance()));
    if (sessionReporter_) sessionReporter_->setReportingEnabled(isEnabled());
  }
  if (const auto identity = this->identity()) {
    identity->updateIdentifiersAndWait();
    identity->resetEphemeralAppInstanceIDOnWorkerQueue();
    identity->resetSessionStitchingTokenOnWorkerQueue();
  }
  onDeviceMeasurement_->resetAndWipeAdsOnDeviceConversionData();
  return true;
}

// ---------------------------------------------------------------------------
// Database questions

bool VUZMeasurement::hasDataToUpload() {
  assertOnWorkerQueue();
  return database_ && road_->hasDataToUpload(*database_, nullptr);
}

bool VUZMeasurement::removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& rowIDs) {
  assertOnWorkerQueue();
  return VUZUploader::removeBundlesFromDatabaseWithIDs(database_.get(), rowIDs);
}

std::string VUZMeasurement::answeredUploadRecordPath() const {
  return VUZAnsweredUploadRecord::pathForDatabasePath(VUZFilePathForDatabaseName(options_.databaseName));
}

void VUZMeasurement::removeBundlesAnsweredBeforeStart() {
  assertOnWorkerQueue();
  const std::string path = answeredUploadRecordPath();
  if (const auto answered = VUZAnsweredUploadRecord::read(path); answered && database_) {
    // A failure is reported there; the rows then go again, as before.
    removeBundlesFromDatabaseWithIDs(*answered);
  }
  // Gone whatever happened: kept, it could name rows that take those IDs later.
  VUZAnsweredUploadRecord::remove(path);
}

double VUZMeasurement::firstOpenTimestamp() {
  assertOnWorkerQueue();
  ns::Error error;
  const auto attributes = database_ ? database_->userAttributesIncludingInternal(true, &error) : std::nullopt;
  if (!attributes) {
    VUZMeasurementMonitor().logWithLevel(1, 23123, "Unable to query current user properties. Error", error);
    return 0;
  }
  if (attributes->empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 23124, "Cannot extract first open timestamp. Empty user properties");
    return 0;
  }
  double earliest = std::numeric_limits<double>::max();
  for (const auto& attribute : *attributes) {
    if (!attribute) continue;
    if (attribute->name() == "_fot") return attribute->lastSetTimestamp();
    earliest = std::min(earliest, attribute->lastSetTimestamp());
  }
  return earliest;
}
