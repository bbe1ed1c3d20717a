#pragma once
// VUZMeasurementDeferredDeepLink: the deferred deep link. On a first run
// without a campaign URL the engine asks the ad service whether an ad click
// led to this installation: at most one request per start (and none once a
// retrieval finished), only with the Info.plist switch on. The request URL
// and the reading of the reply body are in VUZDeferredDeepLink.h; the code is
// in measurement/engine/VUZMeasurementDeferredDeepLink.cpp.
//
// The engine makes one with itself (VUZMeasurement). What it keeps: whether
// the request waits for the configuration fetch the start asked for, and
// whether it waits for the next upload pass because another exchange had
// the network. What it reads of the engine (its remote settings and
// identity, which the start publishes), what it asks the uploader (whether
// the network is free, to take it and give it back) and what it asks the
// engine to do (the upload schedule, the campaign of a link the application
// took) comes in as VUZMeasurementDeferredDeepLinkCalls.
//
// Threads. Everything runs on the worker queue and asserts it, but the offer
// to the application, which runs on the main queue. The request's completion
// (on the worker queue) and the offer hold the engine weakly (the `owner`
// given at construction): once it is gone they do nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/URL.h"
#include "foundation/Value.h"

class DUVNetwork;
class VUZIdentity;
class VUZMonitor;
class VUZPersistedConfig;
class VUZRemoteConfig;
namespace ns {
class HTTPURLResponse;
}

// What the deferred deep link reads of the engine and asks it to do. Each is
// called on the worker queue while the engine lives, but reportCampaign.
struct VUZMeasurementDeferredDeepLinkCalls {
  // The engine's parts of this moment (none before the start made them).
  std::function<std::shared_ptr<VUZRemoteConfig>()> remoteConfig;
  std::function<std::shared_ptr<VUZIdentity>()> identity;
  // The uploader's: the network is free for an exchange; the request takes
  // it, and its reply gives it back (VUZUploader::takeNetwork).
  std::function<bool()> isNetworkReadyForRequest;
  std::function<void()> takeNetwork;
  std::function<void()> releaseNetwork;
  // The engine's upload schedule.
  std::function<void()> updateSchedule;
  // Main queue, while the engine lives: queues ("VUZMeasurement:456") the
  // campaign of the link `url` the application took, as an opened URL with
  // these extra parameters at `timestamp` (seconds since 1970), holding the
  // engine weakly.
  std::function<void(const std::string& url, const ns::Dictionary& extraParameters, double timestamp)>
      reportCampaign;
};

class VUZMeasurementDeferredDeepLink {
 public:
  using DelegateAnswer = std::function<bool(const ns::URL& url, const std::optional<ns::Dictionary>& extraInfo)>;

  // `owner`: the engine, held weakly by the request's completion and the
  // offer; `network`: the engine's network client (none: nothing is sent);
  // `workerQueue`: the engine's worker queue, where replies arrive.
  VUZMeasurementDeferredDeepLink(std::weak_ptr<void> owner, dispatch::QueuePtr workerQueue,
                                 std::shared_ptr<VUZPersistedConfig> persistedConfig,
                                 std::shared_ptr<DUVNetwork> network, VUZMeasurementDeferredDeepLinkCalls calls);
  VUZMeasurementDeferredDeepLink(const VUZMeasurementDeferredDeepLink&) = delete;
  VUZMeasurementDeferredDeepLink& operator=(const VUZMeasurementDeferredDeepLink&) = delete;

  // ---- On the worker queue ----
  // The rules in order: the remote switch (level 5, 23193), the Info.plist
  // switch (silent), a finished retrieval (level 7, 23194), the retry limit
  // (level 3, 23195; the retrieval is then stored as failed), ad storage
  // denied (level 3, 23252), limited ad tracking (level 3, 23196); else yes
  // (level 7, 23197).
  bool shouldAllowRequestDeferredDeepLink();
  // Sends the GET, unless the identity has no device ID (level 3, 23382:
  // nothing is sent, nothing is counted) or another exchange is in flight
  // (level 8, 23383: postponed to the next upload pass, which sends it
  // before any upload). The reply finishes the retrieval (status 200, 204,
  // 304, whatever the body) or counts a failed attempt; a transfer that
  // broke off, or whose body passed VUZDeferredDeepLinkMaxReplyBytes (the
  // transfer stops there), is a failed attempt. Nothing without remote
  // settings, an identity or a network client.
  void requestDeferredDeepLink();
  void networkDeferredDeepLinkCompletionHandler(const std::shared_ptr<ns::HTTPURLResponse>& response,
                                                const std::optional<ns::Data>& data,
                                                const std::optional<ns::Error>& error);
  // A link of the answer is offered to the application on the main queue;
  // taken, it is reported as a campaign with "cis" "ddp" and the answer's
  // click identifiers. Only web links (http, https) and the schemes the
  // application declares (Info.plist "CFBundleURLTypes") are offered; any
  // other is refused (level 3, 23391, with the scheme).
  void handleDeferredDeepLinkInfo(const ns::Dictionary& info);
  bool isDeferredDeepLinkRequestPostponed() const;

  // The start found the configuration expired: the request waits for its fetch.
  void requestAfterConfigFetch();
  bool shouldRequestDeferredDeepLinkAfterConfigFetch() const;
  // After a configuration fetch: sends the request the start left for it;
  // false when none was.
  bool requestDeferredDeepLinkAfterConfigFetch();
  // An upload pass: sends the request postponed for it; false when none was.
  bool requestPostponedDeferredDeepLink();

  // ---- Main thread ----
  // The application's answer to the offer: no on this platform, whose
  // application delegate has no entry for deep links, unless a test set an
  // answer.
  static bool sendDeepLinkURLToAppDelegateOnMainThread(const ns::URL& url,
                                                       const std::optional<ns::Dictionary>& extraInfo);
  // Answers the offer in place of the application delegate (null: no again). Any thread.
  static void setDeepLinkDelegateAnswerForTesting(DelegateAnswer answer);

 private:
  void assertOnWorkerQueue() const;
  // NO in this build: requests never use a background session.
  bool shouldUseBackgroundSession() const { return false; }

  const std::weak_ptr<void> owner_;
  const dispatch::QueuePtr workerQueue_;
  const std::shared_ptr<VUZPersistedConfig> persistedConfig_;
  const std::shared_ptr<DUVNetwork> network_;
  const VUZMeasurementDeferredDeepLinkCalls calls_;

  bool shouldRequestAfterConfigFetch_ = false;
  bool isRequestPostponed_ = false;
};
