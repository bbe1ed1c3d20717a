// Opened URLs: the hand-over from the caller's thread to the worker queue,
// the campaign event and its campaign information, the launch URL kept in
// the attribution cache, and the preview switch.

#include <algorithm>
#include <utility>

#include "appkit/NSUserActivity.h"
#include "dispatch/Dispatch.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/engine/VUZCampaign.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

// ---------------------------------------------------------------------------
// Class side

std::optional<ns::URL> VUZMeasurement::deepLinkFromUserActivity(const std::shared_ptr<NSUserActivity>& activity) {
  if (!activity) {
    VUZMeasurementMonitor().logWithLevel(7, 23003, "User Activity is empty. User Activity", ns::Value());
    return std::nullopt;
  }
  const auto& url = activity->webpageURL();
  // A link counts only if the activity is of the web-browsing type and its URL is there and not
  // empty. Any other activity is logged with 23006 and gives none.
  if (activity->activityType() == NSUserActivityTypeBrowsingWeb && url && !url->absoluteString().empty()) return url;
  VUZMeasurementMonitor().logWithLevel(3, 23006, "User Activity does not have Deep Link. User Activity",
                                       ns::Value(activity));
  return std::nullopt;
}

void VUZMeasurement::handleSSTDebugModeWithURL(const ns::URL& url) { VUZHandleSSTDebugModeWithURL(url); }

std::optional<ns::Dictionary> VUZMeasurement::SSTPreviewHeaders() { return VUZSSTPreviewHeadersInForce(); }

// Fills the attribution cache from one of two sources: the link of the user activity together with
// its referrer or, failing that, the plain launch URL without one. The preview switch is read from
// the launch URL alone, so a launch that brings only an activity leaves this method before
// reaching it.
void VUZMeasurement::handleStoredURLAfterAppLaunchWithNotification(const ns::Notification& notification) {
  const auto preferences = VUZUserDefaults::sharedUserDefaults();
  bool cachedUserActivity = false;
  const auto activities = notification.userInfo.find(VUZLaunchOptionsUserActivityDictionaryKey);
  if (activities != notification.userInfo.end() && activities->second.isDictionary()) {
    const auto& dictionary = activities->second.asDictionary();
    const auto found = dictionary.find(VUZLaunchOptionsUserActivityKey);
    // A missing key or an object of another class gives null here, and the launch URL gets its
    // turn.
    if (const auto activity = found == dictionary.end() ? nullptr : found->second.ifObject<NSUserActivity>()) {
      if (const auto link = deepLinkFromUserActivity(activity); link && !link->absoluteString().empty()) {
        const auto& referrer = activity->referrerURL();
        VUZSetAttributionCache(*preferences, link->absoluteString(),
                               referrer ? std::optional(referrer->absoluteString()) : std::nullopt);
        cachedUserActivity = true;
      }
    }
  }
  const auto launchURL = notification.userInfo.find(VUZLaunchOptionsURLKey);
  if (launchURL == notification.userInfo.end() || !launchURL->second.isString()) return;
  const std::string& text = launchURL->second.asString();
  if (text.empty()) return;
  // Writing the launch URL after an activity was cached would replace its link and lose the
  // referrer.
  if (!cachedUserActivity) VUZSetAttributionCache(*preferences, text, std::nullopt);
  // Text that does not parse as a URL has been cached by now all the same; only the preview step
  // is left out for it.
  if (const auto url = ns::URL::URLWithString(text)) handleSSTDebugModeWithURL(*url);
}

// ---------------------------------------------------------------------------
// Hand-over to the worker queue

void VUZMeasurement::handleNonFirstOpenEventURL(const ns::URL& url, double eventTimestampInSeconds,
                                                const std::optional<ns::URL>& referrerURL) {
  // The queues are compared by label, and outside any queue there is no current one and the call
  // goes through. On the worker queue the URL is logged with 23163 and dropped, not handled later.
  const auto current = dispatch::Queue::current();
  if (current && current->label() == scheduler_->workerQueue()->label()) {
    VUZMeasurementMonitor().logWithLevel(2, 23163,
                                         "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
    return;
  }
  handleOpenURL(url, std::nullopt, eventTimestampInSeconds, referrerURL);
}

void VUZMeasurement::handleOpenURL(const ns::URL& url, std::optional<std::int64_t> clickTimestampInMs,
                                   double eventTimestampInSeconds, const std::optional<ns::URL>& referrerURL) {
  if (url.absoluteString().empty()) return;
  handleDebugModeWithURL(url);
  handleDeepLink(url, clickTimestampInMs, eventTimestampInSeconds, referrerURL);
}

void VUZMeasurement::handleDebugModeWithURL(const ns::URL& /*url*/) {}

void VUZMeasurement::handleDeepLink(const ns::URL& url, std::optional<std::int64_t> clickTimestampInMs,
                                    double eventTimestampInSeconds, const std::optional<ns::URL>& referrerURL) {
  ns::Dictionary extras;
  // The referrer travels as the extra parameter "_ref" and is left out when missing or empty, so
  // the campaign never sees an empty one.
  if (referrerURL && !referrerURL->absoluteString().empty()) extras.emplace("_ref", referrerURL->absoluteString());
  // The block may run after the caller has returned, so it holds copies of the text and the extras
  // and no references to the arguments. The engine is passed in as self and not captured.
  scheduleOnWorkerQueue("VUZMeasurement:562", [text = url.absoluteString(), clickTimestampInMs,
                                               eventTimestampInSeconds, extras](VUZMeasurement& self) {
    self.handleOpenURLOnWorkerQueue(text, clickTimestampInMs, eventTimestampInSeconds, extras);
  });
}

// ---------------------------------------------------------------------------
// The campaign event

void VUZMeasurement::handleOpenURLOnWorkerQueue(const std::optional<std::string>& url,
                                                std::optional<std::int64_t> clickTimestampInMs,
                                                double eventTimestampInSeconds, const ns::Dictionary& extraParameters) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName(
      "handleOpenURLOnWorkerQueue:clickTimestampInMs:eventTimestampInSeconds:extraParameters:");
  assertOnWorkerQueue();
  // Whether click identifiers may be used is settled here, before the parameters are built, so the
  // event and the stored campaign information follow the same decision. A URL that gives no
  // campaign ends the method with nothing stored.
  auto campaign = VUZCampaignEventFromURL(url, clickTimestampInMs, extraParameters, shouldAllowClickID());
  if (!campaign) return;
  const double firstOpen = static_cast<double>(persistedConfig_->firstOpenTimestampMilliseconds()) / 1000.0;
  // A campaign cannot be dated before the first open: with an event at 100.0 s and a first open at
  // 100500 ms, that is 100.5 s, the result is 100.5. The campaign information and the event below
  // both use this time.
  const double timestamp = std::max(eventTimestampInSeconds, firstOpen);

  const auto settings = remoteConfigInstance();
  std::optional<std::string> urlWithoutQuery;
  if (url && settings && settings->deepLinkURLEnabled()) urlWithoutQuery = ANMURLWithoutQueryParameters(*url);
  if (const auto info =
          VUZAdCampaignInfoFromParameters(campaign->parameters, VUZMillisecondsFromSeconds(timestamp), urlWithoutQuery)) {
    // Replaces the information of the campaign before. When the parameters give none, the older
    // buffer stays and later bundles go on carrying it.
    persistedConfig_->setAdCampaignInfoBuffer(info->protoBuffer());
  }
  const auto event =
      VUZEvent::initWithOrigin(campaign->origin, false, campaign->name, timestamp, 0, campaign->parameters);
  // The pipeline's own step tells the entry class's listeners.
  if (events_->handleInternalEventOnWorkerQueue(event)) updateSchedule();
}

// The checks go from general to specific: without an identity the answer is no, below iOS 14 it is
// yes, and from 14 on it takes either a non-empty resettable device ID or a consent status of
// exactly 3. An empty device ID counts as none.
bool VUZMeasurement::shouldAllowClickID() {
  const auto identity = this->identity();
  if (!identity) return false;
  if (!identity->iOS14OrAbove()) return true;
  if (const auto deviceID = identity->resettableDeviceID(); deviceID && !deviceID->empty()) return true;
  return identity->appleConsentStatus() == 3;
}
