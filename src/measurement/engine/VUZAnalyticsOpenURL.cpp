// The entry class's opened URLs, user activities and StoreKit payment updates.

#include <utility>

#include "appkit/NSUserActivity.h"
#include "foundation/Date.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/reporters/VUZInAppPurchaseTransactionReporter.h"

// Takes opened URLs, user activities and payment transactions from the caller's thread to the
// serial queue, where each item looks up the engine and gives it the work. What depends on the
// moment of the call, the clock reading and a URL's preview switch, is done before queueing. The
// open-URL listener is shared state: its setter stores it through an item on the serial queue, and
// opened URLs read it there.
void VUZAnalytics::handleOpenURL(const ns::URL& url, const std::optional<std::string>& metadata) {
  // Timed now: a URL opened before start is handled later with the time it was opened.
  const double timestamp = ns::Clock::now();
  // Not part of the queued item, which waits for the start: the preview switch must act even when
  // analytics has not started.
  VUZMeasurement::handleSSTDebugModeWithURL(url);
  VUZAnalyticsQueueWaitingCall(
      VUZWaitingCall::OpenedURL, VUZEventQueueBound::approximateCallBytes(ns::Value(url.absoluteString())),
      [url, metadata, timestamp] {
        // Without an engine the count and the campaign are skipped, but the listener below is
        // still told.
        const auto engine = VUZAnalyticsEngine();
        if (engine) {
          engine->incrementDiagnosticsSignal("handle_open_url", metadata);
          engine->handleNonFirstOpenEventURL(url, timestamp);
        }
        // Empty after setOpenURLListener(nullptr), hence the test before the call.
        if (const auto& listener = VUZAnalyticsSharedState().openURLListener) listener(url);
      },
      "handleOpenURL");
}

// Counts the activity whatever it holds, then handles its deep link like an opened URL, with the
// referrer added. The open-URL listener is not told of it.
void VUZAnalytics::handleUserActivity(const std::shared_ptr<NSUserActivity>& activity,
                                      const std::optional<std::string>& metadata) {
  const double timestamp = ns::Clock::now();
  VUZAnalyticsQueueWaitingCall(
      VUZWaitingCall::OpenedURL, VUZWaitingCallOverhead,
      [activity, metadata, timestamp] {
        const auto engine = VUZAnalyticsEngine();
        if (engine) engine->incrementDiagnosticsSignal("handle_user_activity", metadata);
        const auto deepLink = VUZMeasurement::deepLinkFromUserActivity(activity);
        // Must stay ahead of the referrerURL call below: a null activity gives no link and leaves
        // here.
        if (!deepLink || deepLink->absoluteString().empty()) return;
        if (engine) engine->handleNonFirstOpenEventURL(*deepLink, timestamp, activity->referrerURL());
      },
      "handleUserActivity");
}

void VUZAnalytics::setOpenURLListener(VUZOpenURLListener listener) {
  // Never dropped: past the reserve of its kind, a later listener joins the
  // latest one waiting.
  VUZAnalyticsQueueLatestCall<VUZWaitingCall::OpenURLListener>(std::move(listener), VUZWaitingCallOverhead,
                                                      "setOpenURLListener");
}

bool VUZOpenURLListenerCall::atSerialQueue(const VUZOpenURLListener& listener) {
  VUZAnalyticsSharedState().openURLListener = listener;
  // No worker part follows, since the listener is kept and called on the serial side.
  return false;
}

void VUZOpenURLListenerCall::atWorker(VUZMeasurement&, VUZOpenURLListener&&) {}

void VUZAnalytics::paymentQueue(const std::shared_ptr<SKPaymentQueue>& paymentQueue,
                                const VUZPaymentTransactions& transactions) {
  // The place grows with the list: three transactions count as four overheads, one of them for the
  // call itself.
  VUZAnalyticsQueueWaitingCall(
      VUZWaitingCall::Purchase, VUZWaitingCallOverhead * (1 + transactions.size()),
      [paymentQueue, transactions] {
        // Read when the item runs, not when the call is made; updates met while disabled are
        // dropped, not kept for a later enablement.
        if (!VUZAnalyticsSharedState().isAnalyticsEnabled) return;
        const auto engine = VUZAnalyticsEngine();
        if (!engine) return;
        // The callback holds its own copy of the queue pointer, so it does not depend on this
        // item's captures.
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
