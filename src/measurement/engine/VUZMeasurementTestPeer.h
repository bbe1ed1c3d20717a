/*
 * Wraps one engine reference and turns calls from outside into calls on the engine or on the rooms
 * it points to. Nothing is cached: a room is looked up again on each call, so the peer sees what
 * the engine holds at that moment. Upload calls that depend on engine state first collect it with
 * uploaderInputs(), which asserts the worker queue. Two event forwarders do more than pass a call
 * on: they use the room's bool result to decide whether the upload schedule is worked out again.
 */
#pragma once

// The one way tests, fuzz targets and benchmarks reach the engine's private
// members: each forwards to the member of the same name, on the caller's
// thread, and adds nothing (an engine's own event that owes the upload
// schedule updates it, as the engine does). The member is the engine's or
// that of the room that holds it now (the event pipeline, the uploader,
// on-device measurement, the deferred deep link). What the engine keeps
// private is its own; a test that needs one more member adds its forwarder
// here rather than making it public. Only tests, fuzz targets and
// benchmarks include this header.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "measurement/engine/VUZEventRoad.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementDeferredDeepLink.h"
#include "measurement/engine/VUZUploader.h"

class VUZMeasurementTestPeer {
 public:
  // Keeps a plain reference and no share in the engine's ownership, so the engine must outlive the
  // peer. Nothing else is touched here, but a forwarder that goes through a room dereferences it
  // unchecked and needs that room to have been made.
  explicit VUZMeasurementTestPeer(VUZMeasurement& engine) : engine_(engine) {}

  // ---- Start, state and components ----
  static std::string reachabilityHost() { return VUZMeasurement::reachabilityHost(); }
  bool shouldEnableMeasurement() { return engine_.shouldEnableMeasurement(); }
  bool isAnalyticsCollectionDeactivated() const { return engine_.isAnalyticsCollectionDeactivated(); }
  const std::string& appID() const { return engine_.appID(); }
  const std::string& databaseName() const { return engine_.databaseName(); }
  const std::optional<std::set<std::string>>& safelistedEvents() const { return engine_.safelistedEvents(); }
  double initTimestamp() const { return engine_.initTimestamp(); }
  void setProspectiveConsentSettings() { engine_.setProspectiveConsentSettings(); }
  void setDatabase(std::shared_ptr<VUZDatabase> database) { engine_.setDatabase(std::move(database)); }
  const std::shared_ptr<VUZAudience>& audience() const { return engine_.audience(); }
  const std::shared_ptr<VUZSearchAdReporter>& searchAdReporter() const { return engine_.searchAdReporter(); }
  const std::shared_ptr<ANMTCFClient>& tcfClient() const { return engine_.tcfClient(); }
  std::int64_t sbtMicros() const { return odm().sbtMicros(); }
  bool isUploadOnAppResignInProgress() const { return engine_.isUploadOnAppResignInProgress(); }
  // load() hands back a copy of the flag as it is at this moment; a later change shows only in a
  // new call.
  bool foundAdPersonalizationPlistFlag() const { return engine_.events().foundAdPersonalizationPlistFlag_.load(); }
  bool shouldRequestDeferredDeepLinkAfterConfigFetch() const {
    return deferredDeepLink().shouldRequestDeferredDeepLinkAfterConfigFetch();
  }

  // ---- Fixed at creation; the upload's worker-queue state ----
  static std::shared_ptr<VUZRemoteConfig> remoteConfig() { return VUZMeasurement::remoteConfig(); }
  // The accessors here return references to the engine's own pointers: copy the shared_ptr if it
  // has to outlast the engine. The const covers the pointer and not the object, so a test can
  // still act on what it points to.
  const std::shared_ptr<VUZPersistedConfig>& persistedConfig() const { return engine_.persistedConfig(); }
  const std::shared_ptr<DUVNetwork>& network() const { return engine_.network(); }
  // makeUploader moves the alarm into the uploader, so it is reached there, and only once the
  // uploader exists.
  const std::shared_ptr<VUZAlarm>& alarm() const { return engine_.uploader_->alarm(); }
  const std::shared_ptr<ANMEManager>& experimentManager() const { return engine_.experimentManager(); }
  // None means that no batch is held; otherwise these are the queue rows of the batch whose reply
  // is awaited.
  const std::optional<std::vector<std::int64_t>>& uploadingBundleIDs() const {
    return engine_.uploader_->uploadingBundleIDs();
  }
  // Setting rows makes the uploader treat a batch as held. With {424242} set, an upload pass still
  // bundles the stored events but sends nothing, and arms the alarm for the retry ladder, at least
  // 1800 s ahead.
  void setUploadingBundleIDs(std::optional<std::vector<std::int64_t>> rowIDs) {
    engine_.uploader_->setUploadingBundleIDs(std::move(rowIDs));
  }
  double suspendedUploadTimestamp() const { return engine_.uploader_->suspendedUploadTimestamp(); }
  // The value is on the ns::Clock::uptime() scale, not a date. Set to the present uptime, it keeps
  // the alarm unarmed for an hour; the schedule update after that arms it again and leaves 0 here.
  void setSuspendedUploadTimestamp(double timestamp) { engine_.uploader_->setSuspendedUploadTimestamp(timestamp); }
  // Separate from the held rows: with row IDs set by hand and no request started, this stays
  // false.
  bool isNetworkRequestPending() const { return engine_.uploader_->isNetworkRequestPending(); }
  // The file is there only between the collector's answer and the deletion of the answered rows,
  // or after an exit in between, until the next start applies and removes it.
  std::string answeredUploadRecordPath() const { return engine_.answeredUploadRecordPath(); }

  // ---- The event road ----
  void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                          const std::optional<ns::Dictionary>& parameters, double timestamp, bool enabled,
                          bool ignoreEnabled, bool ignoreInterceptor, const VUZLogEventInterceptor& interceptor,
                          const ns::Dictionary& addedScreenParameters,
                          const std::optional<std::string>& purchaseFingerprint = std::nullopt) {
    // Missing parameters become an empty dictionary, so the engine cannot tell the two apart. The
    // fields are filled by position and four of them are bools: swapping two, say enabled and
    // ignoreEnabled, would still compile.
    engine_.logEventWithOrigin(VUZEventCall{origin, isPublicEvent, name, parameters.value_or(ns::Dictionary{}),
                                            timestamp, enabled, ignoreEnabled, ignoreInterceptor, interceptor,
                                            addedScreenParameters, purchaseFingerprint});
  }
  // The engine's own event, and the upload schedule it owes.
  void handleInternalEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event) {
    // True means an upload schedule is owed. Without the second call the event would leave the
    // alarm as it was. Inside a commit of several events updateSchedule returns early, and the
    // schedule is worked out once after the commit.
    if (engine_.events().handleInternalEventOnWorkerQueue(event)) engine_.updateSchedule();
  }
  void setCommitRoundObserverForTesting(std::function<void(std::size_t events)> observer) {
    engine_.road_->setCommitRoundObserver(std::move(observer));
  }
  void setRawEventTemplateReuseForTesting(bool reuse) { engine_.events().setRawEventTemplateReuseForTesting(reuse); }
  std::optional<std::string> previousFirstOpenCount() { return engine_.events().previousFirstOpenCount(); }
  void setPreviousFirstOpenCount(const std::optional<std::string>& count) {
    engine_.events().setPreviousFirstOpenCount(count);
  }
  // This is the very object makeUploader gives the uploader as its source of stored data, so a
  // change made through it also shows in the next schedule.
  VUZEventRoad& road() { return *engine_.road_; }
  void userAttributeWithName(const std::string& name,
                             std::function<void(const std::shared_ptr<VUZUserAttribute>&)> callback) {
    // The attribute arrives through the callback, not as a return value, so whatever the callback
    // captures by reference must live until it has run.
    engine_.events().userAttributeWithName(name, std::move(callback));
  }
  void reportStoredCampaignEventOnWorkerQueue(std::optional<std::int64_t> clickTimestampInMillis) {
    engine_.reportStoredCampaignEventOnWorkerQueue(clickTimestampInMillis);
  }
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground) {
    // False leaves the alarm untouched, as no schedule is owed then.
    if (engine_.events().reportSessionStartOnWorkerQueueWithTimestamp(timestamp, appInBackground)) {
      engine_.updateSchedule();
    }
  }
  void removeSessionUserPropertiesOnWorkerQueue() { engine_.events().removeSessionUserPropertiesOnWorkerQueue(); }
  void setPersonalizedAdsUserPropertyOnWorkerQueue() { engine_.events().setPersonalizedAdsUserPropertyOnWorkerQueue(); }
  static std::int64_t timestampMillisRoundedUpToNextHour(std::int64_t millis) {
    return VUZMeasurement::timestampMillisRoundedUpToNextHour(millis);
  }

  // ---- Bundles and the upload ----
  bool bundleRawEvents() { return engine_.bundleRawEvents(); }
  // Goes through the engine and not straight to the uploader, which keeps the check for a commit
  // in progress; during one this call arms nothing.
  void updateSchedule() { engine_.updateSchedule(); }
  // Seconds since 1970, or 0 when nothing is due. With data 5 s old and the last success 600 s ago
  // the result is 3000 s from now, an hour after that success. With data 100 s old and a failure
  // since, the candidate is 85 s ago, and the first rung of 1800 s puts it 1715 s ahead.
  double nextUploadingTime() { return engine_.uploader_->nextUploadingTime(engine_.uploaderInputs()); }
  bool isNetworkReadyForRequest() { return engine_.uploader_->isNetworkReadyForRequest(); }
  // The inputs hold a shared pointer to the engine, so work that keeps them also keeps the engine
  // alive until it is done.
  void uploadData() { engine_.uploader_->uploadData(engine_.uploaderInputs()); }
  void networkUploadCompletionHandlerWithResponse(const std::shared_ptr<ns::HTTPURLResponse>& response,
                                                  const std::optional<ns::Error>& error) {
    // The reply is applied to the rows held in uploadingBundleIDs, so these must name the intended
    // batch first. Codes 200 and 204 remove the rows; other replies keep them with one more retry,
    // and 429 and 503 also record a back-off.
    engine_.uploader_->networkUploadCompletionHandlerWithResponse(engine_.uploaderInputs(), response, error);
  }

  // ---- Remote configuration fetch ----
  void fetchRemoteConfig() { engine_.fetchRemoteConfig(); }
  void networkRemoteConfigFetchCompletionHandler(const std::shared_ptr<ns::HTTPURLResponse>& response,
                                                 const std::optional<ns::Data>& data,
                                                 const std::optional<ns::Error>& error) {
    engine_.networkRemoteConfigFetchCompletionHandler(response, data, error);
  }

  // ---- Opened URLs and the deferred deep link ----
  static std::optional<ns::Dictionary> SSTPreviewHeaders() { return VUZMeasurement::SSTPreviewHeaders(); }
  static void handleStoredURLAfterAppLaunchWithNotification(const ns::Notification& notification) {
    VUZMeasurement::handleStoredURLAfterAppLaunchWithNotification(notification);
  }
  bool shouldAllowRequestDeferredDeepLink() { return deferredDeepLink().shouldAllowRequestDeferredDeepLink(); }
  void requestDeferredDeepLink() { deferredDeepLink().requestDeferredDeepLink(); }
  // Static, so the answer belongs to no single engine or peer and stays in place after both are
  // gone. A test whose answer captures its own locals must replace it before they go out of scope.
  static void setDeepLinkDelegateAnswerForTesting(
      std::function<bool(const ns::URL& url, const std::optional<ns::Dictionary>& extraInfo)> answer) {
    VUZMeasurementDeferredDeepLink::setDeepLinkDelegateAnswerForTesting(std::move(answer));
  }
  // The uploader can take a postponed request up again through UploaderHost, so an upload pass may
  // change this.
  bool isDeferredDeepLinkRequestPostponed() const { return deferredDeepLink().isDeferredDeepLinkRequestPostponed(); }

  // ---- Diagnostics and reset ----
  void checkAppConfigDiagnosticsOnWorkerQueue() { engine_.checkAppConfigDiagnosticsOnWorkerQueue(); }
  // The engine's member takes an argument that is fixed here at none; a test of another value
  // needs a forwarder that passes it.
  bool wipeoutAnalyticsDataAndResetComponents() { return engine_.wipeoutAnalyticsDataAndResetComponents(std::nullopt); }
  bool hasDataToUpload() { return engine_.hasDataToUpload(); }
  bool removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& rowIDs) {
    return engine_.removeBundlesFromDatabaseWithIDs(rowIDs);
  }
  double firstOpenTimestamp() { return engine_.firstOpenTimestamp(); }

  // ---- On-device conversion measurement (on the worker queue) ----
  const std::shared_ptr<ANMPSMContext>& ODM1Context() const { return odm().ODM1Context(); }
  void setODM1Context(std::shared_ptr<ANMPSMContext> context) { odm().setODM1Context(std::move(context)); }
  const std::shared_ptr<VUZGroupContext>& ODM1GroupContext() const { return odm().ODM1GroupContext(); }
  objc::Id PSMClientWithHashedEmailAddress(const std::string& hashedEmailAddress) {
    return odm().PSMClientWithHashedEmailAddress(hashedEmailAddress);
  }
  void initiateODMSessionStartProtocolWithTimestamp(double timestamp) {
    odm().initiateODMSessionStartProtocolWithTimestamp(timestamp);
  }
  void handlePSMResponse(const std::shared_ptr<ANMPSMContext>& context, const objc::Id& client,
                         const std::string& countName, bool isSessionValue,
                         const std::shared_ptr<ns::HTTPURLResponse>& response, const std::optional<ns::Data>& data,
                         const std::optional<ns::Error>& error) {
    odm().handlePSMResponse(context, client, countName, isSessionValue, response, data, error);
  }
  void handlePSMValueOnWorkerQueue(const std::string& value, bool isSessionValue) {
    odm().handlePSMValueOnWorkerQueue(value, isSessionValue);
  }
  void incrementPSMCountOnWorkerQueueWithName(const std::string& name) {
    odm().incrementPSMCountOnWorkerQueueWithName(name);
  }
  bool isExpiredODMValueWithName(const std::string& name) { return odm().isExpiredODMValueWithName(name); }
  void maybeDeleteExpiredPSMValueOnWorkerQueue() { odm().maybeDeleteExpiredPSMValueOnWorkerQueue(); }
  void initiateODMGroupIDProtocol() { odm().initiateODMGroupIDProtocol(); }
  bool isZudivaRedUvAzizurAdavizarazLinked() { return odm().isZudivaRedUvAzizurAdavizarazLinked(); }
  bool isAlphaAppAdsOnDeviceConversionLinked() { return odm().isAlphaAppAdsOnDeviceConversionLinked(); }
  bool isAdsOnDeviceConversionEnabled() { return odm().isAdsOnDeviceConversionEnabled(); }
  void updateAdsOnDeviceConversionMeasurement() { odm().updateAdsOnDeviceConversionMeasurement(); }
  void updateAdsOnDeviceConversionMeasurementForSession() {
    odm().updateAdsOnDeviceConversionMeasurementForSession();
  }
  void updateAdsOnDeviceConversionGroupInfo() { odm().updateAdsOnDeviceConversionGroupInfo(); }
  void updateODFIDs() { odm().updateODFIDs(); }
  void updateODFMatchingID() { odm().updateODFMatchingID(); }
  // The uploader starts the same fetch through UploaderHost, on the same room that sbtMicros
  // reads.
  void fetchSBT() { odm().fetchSBT(); }
  void migrateODM2Value() { odm().migrateODM2Value(); }

 private:
  // Const, yet it returns a mutable room, because constness does not pass through the engine
  // reference or the pointer. That lets const and non-const forwarders share it.
  VUZMeasurementODM& odm() const { return *engine_.onDeviceMeasurement_; }
  VUZMeasurementDeferredDeepLink& deferredDeepLink() const { return *engine_.deferredDeepLink_; }

  // A reference member cannot be rebound, so a peer cannot be assigned another engine: make a new
  // peer when a test restarts the engine.
  VUZMeasurement& engine_;
};
