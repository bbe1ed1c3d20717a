// The engine's side of bundling: a bundler over what this bundle reads now,
// and what the engine itself does once a bundle is stored.

#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/VUZBundler.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZUploader.h"

// Builds a new bundler for each call from the engine's current database, settings and identity,
// and lends it three callbacks that lead back into this engine. Without a database or settings it
// returns false before any bundler exists; otherwise the bundler's own result is passed on.
bool VUZMeasurement::bundleRawEvents() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents");
  assertOnWorkerQueue();
  if (!database_) return false;
  auto settings = remoteConfigInstance();
  if (!settings) return false;
  const auto identity = this->identity();
  VUZBundlerCalls calls{
      .countDiagnosticsSignal =
          [this](std::int64_t count, const std::string& signal, const std::optional<std::string>& metadata) {
            incrementOnWorkerQueueByCount(count, signal, metadata);
          },
      .setUserProperty =
          [this](const std::shared_ptr<VUZUserAttribute>& userAttribute) {
            return events_->setUserPropertyInDatabaseOnWorkerQueue(userAttribute);
          },
      .bundleDidCommit =
          [this] {
            assertOnWorkerQueue();
            if (!shouldUpdateNPAUserProperty_) return;
            // Cleared before the property is set, so one raised flag leads to one update; later
            // commits return above until the flag is raised again.
            shouldUpdateNPAUserProperty_ = false;
            events_->setPersonalizedAdsUserPropertyOnWorkerQueue();
          },
  };
  // A missing identity does not stop bundling: the bundler then gets no app ID.
  VUZBundler bundler(database_, std::move(settings), persistedConfig_, audience_,
                     identity ? identity->appID() : std::nullopt, VUZMeasurementMonitor(), scheduler_->workerQueue(),
                     std::move(calls), isUploadOnAppResignInProgress_);
  const bool bundled = bundler.bundleRawEvents();
  // A false result leaves the uploader's suspended timestamp as it was.
  if (bundled) uploader_->setSuspendedUploadTimestamp(0);
  return bundled;
}
