// The engine and the application's life: launch, activation and resignation,
// purchases reported once each, and the network client's log lines.

#include <mutex>
#include <utility>

#include "dispatch/Dispatch.h"
#include "foundation/ApplicationNotifications.h"
#include "measurement/core/VUZApplicationNotifications.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/engine/VUZEntryCalls.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZUploader.h"
#include "measurement/reporters/VUZInAppPurchaseTransactionReporter.h"
#include "measurement/reporters/VUZScreenViewReporter.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"

// ---------------------------------------------------------------------------
// Notifications

void VUZMeasurement::subscribeForAppDidFinishLaunchingNotifications() {
  // These observers capture no engine and nothing here removes them, so a second registration
  // would run both handlers twice per notification. call_once rules that out even when two threads
  // arrive together.
  static std::once_flag once;
  std::call_once(once, [] {
    ns::NotificationCenter::defaultCenter()->addObserver(
        VUZApplicationDidFinishLaunchingNotification(), ns::Value(),
        [](const ns::Notification& notification) { handleAppDidFinishLaunching(notification); });
    // The measurement SDK ends in order while the application still stands
    // (measurement/core/VUZShutdown.h); the exit hook covers other ends.
    ns::NotificationCenter::defaultCenter()->addObserver(std::string(NSApplicationWillTerminateNotification),
                                                         ns::Value(),
                                                         [](const ns::Notification&) { VUZShutdownMeasurement(); });
  });
}

// Static, since a launch can be announced before any engine exists.
void VUZMeasurement::handleAppDidFinishLaunching(const ns::Notification& notification) {
  // Called for its side effect: the first call makes the reporter, which starts observing the
  // application. Later launches notifications find it already made and add no observers.
  VUZScreenViewReporter::sharedInstance();
  if (!notification.userInfo.empty()) handleStoredURLAfterAppLaunchWithNotification(notification);
}

void VUZMeasurement::subscribeForAppForegroundBackgroundNotifications() {
  assertOnWorkerQueue();
  const auto center = ns::NotificationCenter::defaultCenter();
  // Needs the engine to be owned by a shared_ptr already. Before that, weak_from_this gives an
  // empty pointer and both handlers would silently do nothing.
  std::weak_ptr<VUZMeasurement> weakSelf = weak_from_this();
  center->addObserver(
      VUZApplicationDidBecomeActiveNotification(), ns::Value(),
      [weakSelf](const ns::Notification& notification) {
        // The locked pointer keeps the engine alive until the handler returns; a notification that
        // arrives after the engine is gone does nothing.
        if (const auto self = weakSelf.lock()) self->handleAppDidBecomeActiveEvent(notification);
      },
      this);
  center->addObserver(
      VUZApplicationWillResignActiveNotification(), ns::Value(),
      [weakSelf](const ns::Notification& notification) {
        if (const auto self = weakSelf.lock()) self->handleAppWillResignActiveEvent(notification);
      },
      this);
}

void VUZMeasurement::handleAppWillResignActiveEvent(const ns::Notification& /*notification*/) {
  // Saved at once, on this thread: the upload below may wait behind other work.
  persistedConfig_->synchronizeToDisk();
  VUZMeasurementMonitor().logWithLevel(8, 23144, "App will resign active state. Scheduling data upload");
  std::weak_ptr<VUZMeasurement> weakSelf = weak_from_this();
  // The upload makes two hops: first through the entry class's queue, behind calls the application
  // has already queued there, then to the worker queue. The engine is held weakly, so waiting work
  // doesn't prolong its life.
  dispatch::Work scheduleUpload = [weakSelf] {
    const auto self = weakSelf.lock();
    if (!self) return;
    self->scheduleOnWorkerQueue("VUZMeasurement:4212", [](VUZMeasurement& engine) {
      // The flag is true only during the uploadData call. Work that runs later on this queue, such
      // as anything the upload leaves behind, sees it false again.
      engine.setIsUploadOnAppResignInProgress(true);
      engine.uploader_->uploadData(engine.uploaderInputs());
      engine.setIsUploadOnAppResignInProgress(false);
    });
  };
  options_.entry->queueOperation(std::move(scheduleUpload), "uploadOnResignActive");
}

void VUZMeasurement::handleAppWillEnterForegroundNotification(const ns::Notification& /*notification*/) {
  terminateBackgroundTask();
}

// Saving the config is all that happens here, so a return to the foreground also writes pending
// changes to disk.
void VUZMeasurement::terminateBackgroundTask() { persistedConfig_->synchronizeToDisk(); }

// ---------------------------------------------------------------------------
// Purchases

void VUZMeasurement::filterPurchaseTransactions(const VUZPaymentTransactions& transactions,
                                                std::function<void(const VUZPaymentTransactions&)> callback) {
  // Returns before any filtering is done. The list is captured by value because the caller's
  // reference may be gone when the work runs.
  scheduleOnWorkerQueue("VUZMeasurement:4025", [transactions, callback = std::move(callback)](VUZMeasurement& self) {
    self.assertOnWorkerQueue();
    VUZPaymentTransactions kept;
    for (const auto& transaction : transactions) {
      // Null entries and every state but Purchased are dropped without a log line. Given purchased
      // "coins", a restored and a failed transaction and a null, only "coins" goes on.
      if (!transaction || transaction->transactionState != SKPaymentTransactionState::Purchased) continue;
      const std::string& productID = transaction->payment.productIdentifier;
      const auto fingerprint = VUZInAppPurchaseTransactionReporter::transactionFingerprint(transaction);
      // Without a fingerprint there is nothing to compare, so the purchase is kept. The identifier
      // "000-000" gives such a case.
      if (!fingerprint || fingerprint->empty()) {
        VUZMeasurementMonitor().logWithLevel(
            2, 23139,
            "Purchase has nil or empty fingerprint. Purchase will not be checked for duplicates. "
            "Product ID",
            productID);
        kept.push_back(transaction);
        continue;
      }
      // Only looked up here: the fingerprint is stored with the purchase's
      // event (VUZMeasurementEvents::storeEventInTransaction), so that a
      // purchase whose event never comes is reported when StoreKit delivers
      // it again.
      ns::Error error;
      // Three outcomes: no value means the lookup failed, true means already reported, false means
      // not yet. Test for a value before reading it.
      std::optional<bool> stored;
      if (self.database_) {
        stored = self.database_->containsPurchaseFingerprint(*fingerprint, &error);
      } else {
        // A start that failed left no database: nothing can be checked.
        error = vuz_errorWithCode(2, "Database is not open");
      }
      // A failed lookup keeps the purchase, since dropping it could lose one that was never
      // reported. The price is a possible duplicate.
      if (!stored) {
        VUZMeasurementMonitor().logWithLevel(
            1, 23140,
            "Failed to save purchase fingerprint. Purchase will not be checked for duplicates. "
            "Product ID, error",
            productID, error);
        kept.push_back(transaction);
      } else if (*stored) {
        VUZMeasurementMonitor().logWithLevel(4, 23141, "Purchase is a duplicate and will not be reported. Product ID",
                                             productID);
      } else {
        kept.push_back(transaction);
      }
    }
    // Calling an empty std::function would throw. The check comes after the loop, so the log lines
    // are written even when nobody wants the result.
    if (!callback) return;
    // Runs off the worker queue, so a slow callback doesn't hold up the engine, and callers must
    // expect another thread. It is called even when nothing was kept.
    dispatch::Queue::global()->async([callback, kept = std::move(kept)] { callback(kept); });
  });
}

// ---------------------------------------------------------------------------
// The network client's log lines

VUZLogLevel VUZMeasurement::logLevelFromNetworkLevel(DUVNetworkLogLevel level) {
  // The mapping doesn't preserve order, so levels can't be compared before conversion: 4 stays 4,
  // but 5 becomes 3. Values outside 3 to 7, such as 0, 9 or -1, also become 3.
  switch (static_cast<std::int64_t>(level)) {
    case 3: return 1;
    case 4: return 4;
    case 5: return 3;
    case 6: return 6;
    case 7: return 7;
    default: return 3;
  }
}

void VUZMeasurement::DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t messageCode,
                                             const std::string& message, const ns::Array& contexts) {
  // Nulls are left out and the rest keep their order: "a", null, 2 is logged as "a", 2.
  ns::Array present;
  for (const auto& context : contexts) {
    if (!context.isNull()) present.push_back(context);
  }
  VUZMeasurementMonitor().logWithLevelContexts(logLevelFromNetworkLevel(level), messageCode, message, present);
}

void VUZMeasurement::DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t messageCode,
                                             const std::string& message, const ns::Value& context) {
  // A null context becomes an empty list rather than a list holding one null, matching the array
  // overload.
  VUZMeasurementMonitor().logWithLevelContexts(logLevelFromNetworkLevel(level), messageCode, message,
                                               context.isNull() ? ns::Array{} : ns::Array{context});
}

void VUZMeasurement::DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t messageCode,
                                             const std::string& message) {
  VUZMeasurementMonitor().logWithLevelContexts(logLevelFromNetworkLevel(level), messageCode, message, ns::Array{});
}
