// The entry class's opened URLs, user activities and StoreKit payment updates.

#include <utility>

#include "appkit/NSUserActivity.h"
#include "foundation/Date.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/reporters/VUZInAppPurchaseTransactionReporter.h"

void VUZAnalytics::handleOpenURL(const ns::URL& url, const std::optional<std::string>& metadata) {
  // Timed now: a URL opened before start is handled later with the time it was opened.
  const double timestamp = ns::Clock::now();
  if (const auto hooks = VUZMeasurement::hooks(); hooks->handleSSTDebugModeWithURL) {
    hooks->handleSSTDebugModeWithURL(url);
  }
  queueOperationWithBlock(
      [url, metadata, timestamp] {
        const auto engine = VUZAnalyticsEngine();
        const auto hooks = VUZMeasurement::hooks();
        if (engine) engine->incrementDiagnosticsSignal("handle_open_url", metadata);
        if (engine && hooks->handleNonFirstOpenEventURL) {
          hooks->handleNonFirstOpenEventURL(*engine, url, timestamp, std::nullopt);
        }
        if (const auto& listener = VUZAnalyticsSharedState().openURLListener) listener(url);
      },
      "handleOpenURL");
}

void VUZAnalytics::handleUserActivity(const std::shared_ptr<NSUserActivity>& activity,
                                      const std::optional<std::string>& metadata) {
  const double timestamp = ns::Clock::now();
  queueOperationWithBlock(
      [activity, metadata, timestamp] {
        const auto engine = VUZAnalyticsEngine();
        const auto hooks = VUZMeasurement::hooks();
        if (engine) engine->incrementDiagnosticsSignal("handle_user_activity", metadata);
        const auto deepLink =
            hooks->deepLinkFromUserActivity ? hooks->deepLinkFromUserActivity(activity) : std::nullopt;
        if (!deepLink || deepLink->absoluteString().empty()) return;
        if (engine && hooks->handleNonFirstOpenEventURL) {
          hooks->handleNonFirstOpenEventURL(*engine, *deepLink, timestamp,
                                            activity ? activity->referrerURL() : std::nullopt);
        }
      },
      "handleUserActivity");
}

void VUZAnalytics::setOpenURLListener(VUZOpenURLListener listener) {
  dispatchAsyncOnSerialQueue(
      [listener = std::move(listener)]() mutable { VUZAnalyticsSharedState().openURLListener = std::move(listener); });
}

void VUZAnalytics::paymentQueue(const std::shared_ptr<SKPaymentQueue>& paymentQueue,
                                const VUZPaymentTransactions& transactions) {
  queueOperationWithBlock(
      [paymentQueue, transactions] {
        if (!VUZAnalyticsSharedState().isAnalyticsEnabled) return;
        const auto engine = VUZAnalyticsEngine();
        if (!engine) return;
        engine->filterPurchaseTransactions(transactions, [paymentQueue](const VUZPaymentTransactions& filtered) {
          VUZInAppPurchaseTransactionReporter::sharedInstance()->paymentQueue(paymentQueue, filtered);
        });
      },
      "paymentQueue");
}

void VUZAnalytics::paymentQueueUpdatedTransactions(const std::shared_ptr<SKPaymentQueue>& paymentQueue,
                                                   const VUZPaymentTransactions& transactions) {
  VUZAnalytics::paymentQueue(paymentQueue, transactions);
}
