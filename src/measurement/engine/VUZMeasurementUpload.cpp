// The engine's upload operations: each forwards to the engine's uploader
// (VUZUploader.h), which asks the engine what it needs through
// UploaderHost, below.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZUploader.h"
#include "measurement/reporters/ANMPSMContext.h"

// The engine as its uploader sees it. Held by the uploader, which the engine
// owns; it holds the engine weakly and is called only while the engine
// lives: by the engine's own calls, or by work items that retained it.
class VUZMeasurement::UploaderHost final : public VUZUploaderHost {
 public:
  explicit UploaderHost(const std::shared_ptr<VUZMeasurement>& engine) : engine_(*engine), weakEngine_(engine) {}

  std::shared_ptr<void> retain() override { return weakEngine_.lock(); }
  bool isEnabledOnWorkerQueue() override { return engine_.isEnabledOnWorkerQueue(); }
  std::shared_ptr<VUZDatabase> database() override { return engine_.database_; }
  std::shared_ptr<VUZRemoteConfig> remoteConfig() override { return engine_.remoteConfigInstance(); }
  std::shared_ptr<VUZIdentity> identity() override { return engine_.identity(); }
  // Asked of the database only when the event road cannot tell: after an
  // event's commit it knows the newest time and whether a real-time row came.
  VUZUploadScheduleInputs scheduleInputs() override {
    const ScheduleInputs* known = engine_.knownScheduleInputs();
    ScheduleInputs read;
    if (!known) {
      bool complete = false;
      read = engine_.readScheduleInputs(&complete);
      if (complete) engine_.scheduleInputs_ = read;
      known = &read;
    }
    return {known->latestRawEventTime, known->latestBundleTime, known->realtimeBundles, known->realtimeRawEvents};
  }
  bool hasDataToUpload() override { return engine_.hasDataToUpload(); }
  void updateSchedule() override { engine_.updateSchedule(); }
  bool bundleRawEvents() override { return engine_.bundleRawEvents(); }
  void fetchSBT() override { engine_.fetchSBT(); }
  void fetchRemoteConfig() override { engine_.fetchRemoteConfig(); }
  void terminateBackgroundTask() override { engine_.terminateBackgroundTask(); }
  void tcfClientSetConsentFromData() override { engine_.tcfClientSetConsentFromData(); }
  bool removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& rowIDs) override {
    return engine_.removeBundlesFromDatabaseWithIDs(rowIDs);
  }
  std::string answeredUploadRecordPath() override { return engine_.answeredUploadRecordPath(); }
  bool isNetworkRequestPending() override { return engine_.isNetworkRequestPending_; }
  void setIsNetworkRequestPending(bool pending) override { engine_.isNetworkRequestPending_ = pending; }
  bool requestPostponedDeferredDeepLink() override {
    if (!engine_.isDeferredDeepLinkRequestPostponed_) return false;
    engine_.requestDeferredDeepLink();
    return true;
  }
  bool retrievePostponedPSMResponse() override {
    const auto context = engine_.ODM1Context_;
    if (!context || !context->isPSMRequestPostponed()) return false;
    context->setIsPSMRequestPostponed(false);
    engine_.retrievePSMResponse(context);
    return true;
  }
  std::weak_ptr<DUVNetworkReachabilityDelegate> reachabilityDelegate() override { return weakEngine_; }

 private:
  VUZMeasurement& engine_;
  const std::weak_ptr<VUZMeasurement> weakEngine_;
};

void VUZMeasurement::makeUploader() {
  uploader_ = std::make_shared<VUZUploader>(std::make_shared<UploaderHost>(shared_from_this()), persistedConfig_,
                                            network_, scheduler_, alarm_);
}

void VUZMeasurement::updateSchedule() {
  assertOnWorkerQueue();
  // Inside a commit of several events the schedule waits for the commit:
  // worked out once, from what was stored.
  if (commitRound_) {
    commitRound_->scheduleDue = true;
    return;
  }
  uploader_->updateSchedule();
}

double VUZMeasurement::nextUploadingTime() { return uploader_->nextUploadingTime(); }

void VUZMeasurement::uploadDataOrRegisterAlarm() { uploader_->uploadDataOrRegisterAlarm(); }

bool VUZMeasurement::isNetworkReadyForRequest() { return uploader_->isNetworkReadyForRequest(); }

void VUZMeasurement::uploadData() { uploader_->uploadData(); }

void VUZMeasurement::networkUploadCompletionHandlerWithResponse(const std::shared_ptr<ns::HTTPURLResponse>& response,
                                                                const std::optional<ns::Error>& error) {
  uploader_->networkUploadCompletionHandlerWithResponse(response, error);
}

void VUZMeasurement::forgetUploadAttemptCutByShutdown() { uploader_->forgetUploadAttemptCutByShutdown(); }

const std::optional<std::vector<std::int64_t>>& VUZMeasurement::uploadingBundleIDs() const {
  return uploader_->uploadingBundleIDs();
}

void VUZMeasurement::setUploadingBundleIDs(std::optional<std::vector<std::int64_t>> rowIDs) {
  uploader_->setUploadingBundleIDs(std::move(rowIDs));
}

double VUZMeasurement::suspendedUploadTimestamp() const { return uploader_->suspendedUploadTimestamp(); }

void VUZMeasurement::setSuspendedUploadTimestamp(double timestamp) {
  uploader_->setSuspendedUploadTimestamp(timestamp);
}
