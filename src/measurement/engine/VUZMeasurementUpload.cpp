// The engine's side of the upload: its uploader (VUZUploader.h), which the
// engine's parts call with what it reads of the engine now
// (uploaderInputs); what the uploader asks of the engine goes through
// UploaderHost, below, and what it reads of the stored data through the
// event road (VUZUploadScheduleSource).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementDeferredDeepLink.h"
#include "measurement/engine/VUZUploader.h"
#include "measurement/storage/VUZDatabase.h"

// The engine as its uploader sees it. Held by the uploader, which the engine
// owns; it holds the engine weakly and is called only while the engine
// lives: by the engine's own calls, or by work items that took its inputs
// (which keep it alive). On-device measurement and the deferred deep link
// live as long as the engine.
class VUZMeasurement::UploaderHost final : public VUZUploaderHost {
 public:
  UploaderHost(const std::shared_ptr<VUZMeasurement>& engine, VUZMeasurementODM& onDeviceMeasurement,
               VUZMeasurementDeferredDeepLink& deferredDeepLink)
      : engine_(*engine),
        weakEngine_(engine),
        onDeviceMeasurement_(onDeviceMeasurement),
        deferredDeepLink_(deferredDeepLink) {}

  VUZUploaderInputs inputs() override {
    const auto engine = weakEngine_.lock();
    return engine ? engine->uploaderInputs() : VUZUploaderInputs{};
  }
  bool bundleRawEvents() override { return engine_.bundleRawEvents(); }
  void makeOwedReset() override { engine_.makeOwedReset(); }
  void fetchSBT() override { onDeviceMeasurement_.fetchSBT(); }
  void fetchRemoteConfig() override { engine_.fetchRemoteConfig(); }
  bool requestPostponedDeferredDeepLink() override { return deferredDeepLink_.requestPostponedDeferredDeepLink(); }
  bool retrievePostponedPSMResponse() override { return onDeviceMeasurement_.retrievePostponedPSMResponse(); }

 private:
  VUZMeasurement& engine_;
  const std::weak_ptr<VUZMeasurement> weakEngine_;
  VUZMeasurementODM& onDeviceMeasurement_;
  VUZMeasurementDeferredDeepLink& deferredDeepLink_;
};

void VUZMeasurement::makeUploader(std::shared_ptr<VUZAlarm> alarm) {
  const auto engine = shared_from_this();
  uploader_ = std::make_shared<VUZUploader>(
      std::make_shared<UploaderHost>(engine, *onDeviceMeasurement_, *deferredDeepLink_), *road_, persistedConfig_,
      network_, scheduler_, std::move(alarm), answeredUploadRecordPath(), engine);
}

VUZUploaderInputs VUZMeasurement::uploaderInputs() {
  assertOnWorkerQueue();
  return {shared_from_this(), isEnabledOnWorkerQueue(), database_, remoteConfigInstance(), identity(), tcfClient_};
}

void VUZMeasurement::updateSchedule() {
  assertOnWorkerQueue();
  // Inside a commit of several events the schedule waits for the commit:
  // worked out once, from what was stored.
  if (road_->deferSchedule()) return;
  uploader_->updateSchedule(uploaderInputs());
}

void VUZMeasurement::scheduleAfterCommitRound() {
  // Work queued ahead (an upload's reply, whose rows must leave the queue
  // before a kill can send them again) does not wait for the schedule: it
  // is worked out right after that work, ahead of the events still queued.
  const dispatch::QueuePtr& worker = scheduler_->workerQueue();
  if (worker->hasWorkAhead() && !worker->isClosed()) {
    worker->asyncAhead([weakSelf = weak_from_this()] {
      if (const auto self = weakSelf.lock()) self->uploader_->updateSchedule(self->uploaderInputs());
    });
    return;
  }
  uploader_->updateSchedule(uploaderInputs());
}

void VUZMeasurement::closeForShutdown() {
  assertOnWorkerQueue();
  uploader_->forgetUploadAttemptCutByShutdown();
  if (database_) database_->closeForShutdown();
}
