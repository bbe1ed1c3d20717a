// The deferred deep link (VUZMeasurementDeferredDeepLink.h): the decision,
// the request, the reply and the offer of a retrieved link to the
// application.

#include <algorithm>
#include <cctype>
#include <utility>

#include "RarureUtilities/DUVNetwork.h"
#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Bundle.h"
#include "foundation/Date.h"
#include "foundation/JSON.h"
#include "foundation/ProcessInfo.h"
#include "foundation/SharedInstance.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/ANMAEU.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/VUZDeferredDeepLink.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurementDeferredDeepLink.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

using DelegateAnswer = VUZMeasurementDeferredDeepLink::DelegateAnswer;

// The function is set from one thread and read on the main queue, so both sides go through this
// mutex.
struct DelegateAnswerState {
  dispatch::Mutex mutex;
  DelegateAnswer answer TV_GUARDED_BY(mutex);
};

// Built on first use and never deleted, so an offer still queued on the main queue can lock the
// mutex while the process exits. The static initializer runs once even with concurrent callers,
// which also registers the reset once.
DelegateAnswerState& delegateAnswerState() {
  static auto* state = [] {
    auto* made = new DelegateAnswerState();
    // A reset clears the function but keeps the object, because callers hold references to it and
    // to its mutex.
    ns::registerSharedInstanceReset("VUZDeepLinkDelegateAnswer", [made] {
      dispatch::MutexLock lock(made->mutex);
      made->answer = nullptr;
    });
    return made;
  }();
  return *state;
}

// A missing bundle, a missing key and a value that is not a number all read as off. A stored true
// counts as a number here, which is how the tests turn the switch on.
bool isPlistSwitchOn() {
  const auto bundle = ns::Bundle::mainBundle();
  const ns::Value value = bundle ? bundle->objectForInfoDictionaryKey(std::string(VUZDeferredDeepLinkEnabledPlistKey)) : ns::Value();
  return value.isNumber() && value.numberAsDouble() != 0;
}

// The whole argument has to match; a longer argument that merely starts with the text does not
// count.
bool hasDebugArgument() {
  for (const auto& argument : ns::ProcessInfo::processInfo()->arguments()) {
    if (argument == VUZDebugDeferredDeepLinkApplicationArgument) return true;
  }
  return false;
}

// Keeps a value inside its own query parameter: a space, '+', '&' and '=' become %20, %2B, %26 and
// %3D, so an '&' in a value cannot start another key.
std::string encoded(std::string_view value) { return ns::URL::percentEncode(value); }

// Whether the application may be handed a deferred deep link of this
// (lower-cased) scheme: a web link, or one of the schemes the application
// declares for itself (Info.plist "CFBundleURLTypes", each entry's
// "CFBundleURLSchemes"). The link comes from outside: any other scheme
// ("javascript:", "file:", another program's) would reach a handler that
// never asked for it, and its parameters the campaign data.
bool isOfferableDeepLinkScheme(const std::string& scheme) {
  if (scheme == "http" || scheme == "https") return true;
  // Refused before the search, because an empty string in the declared list would otherwise equal
  // an empty scheme.
  if (scheme.empty()) return false;
  // Folds the declared side only, so `scheme` must already be lower-case: a declared "Tarvolen"
  // matches "tarvolen". The cast is needed because std::tolower is undefined for negative char
  // values.
  const auto sameLetter = [](char listed, char given) { return std::tolower(static_cast<unsigned char>(listed)) == given; };
  const auto bundle = ns::Bundle::mainBundle();
  const ns::Value declared = bundle ? bundle->objectForInfoDictionaryKey("CFBundleURLTypes") : ns::Value();
  const ns::Array* types = declared.ifArray();
  // With no list, or a value that is not an array, web links remain the only ones offered.
  if (!types) return false;
  for (const ns::Value& type : *types) {
    const ns::Value* schemes = type.find("CFBundleURLSchemes");
    const ns::Array* names = schemes ? schemes->ifArray() : nullptr;
    // An entry without a scheme list is passed over rather than ending the search, since a later
    // entry may still declare the scheme.
    if (!names) continue;
    for (const ns::Value& name : *names) {
      const std::string* text = name.ifString();
      // std::ranges::equal also compares lengths, so a declared "tar" does not match "tarvolen".
      if (text && std::ranges::equal(*text, scheme, sameLetter)) return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The request URL and the reply body

std::string VUZDeferredDeepLinkServiceOrigin() {
  // An empty result means no override, and the built-in origin is used. The tests set this
  // variable to send the request to their local server.
  std::string origin = VUZOriginFromEnvironment(VUZDeferredDeepLinkOriginVariable);
  return origin.empty() ? std::string(VUZDeferredDeepLinkOrigin) : origin;
}

// Appends the parameters in a fixed order that the tests compare as text. Device ID, bundle ID,
// consent signals and services pass through encoded(); numbers are appended as they are. Optional
// keys are left out rather than sent empty. The result is empty when the finished text is not
// accepted as a URL.
std::optional<ns::URL> VUZDeferredDeepLinkURL(const std::string& origin, const VUZDeferredDeepLinkRequest& request) {
  std::string url = origin + std::string(VUZDeferredDeepLinkPath) + "?sdk_version=" + std::to_string(request.libraryVersion) +
                    "&rdid=" + encoded(request.resettableDeviceID) + "&id_type=idfa&bundleid=" +
                    encoded(request.bundleID) + "&retry=" + std::to_string(request.retryCount);
  // The constant brings its own separator and value ("&ddl_test=1"), so nothing is added around
  // it.
  if (request.testMode) url += VUZDeferredDeepLinkTestURLParameter;
  if (!request.consentSignals.empty()) url += "&gcs=" + encoded(request.consentSignals);
  url += request.isDMARegion ? "&dma=1" : "&dma=0";
  // Denial is tested first and so wins over the region and the services: outside a DMA region it
  // still gives "&dma=0&dma_cps=-".
  if (request.adUserDataDenied) {
    url += "&dma_cps=-";
  } else if (request.isDMARegion && !request.corePlatformServices.empty()) {
    std::string joined;
    for (const auto& service : request.corePlatformServices) joined += service;  // a set is sorted
    // The services are joined without a separator and encoded once as a whole: {"b&c", "a"}
    // becomes "ab&c" and then "ab%26c". A region without services sends no dma_cps.
    url += "&dma_cps=" + encoded(joined);
  }
  // The key has the opposite sense of the setting: 0 sends npa=1 and 1 sends npa=0. Any other
  // value leaves the key out, as in a request whose setting was not filled in.
  if (request.adPersonalization == 0) {
    url += "&npa=1";
  } else if (request.adPersonalization == 1) {
    url += "&npa=0";
  }
  return ns::URL::URLWithString(url);
}

// Returns the dictionary only when its link key holds a string that parses as a URL. The reply
// handler has already stored the retrieval as finished when it calls this, so an empty result
// means there is no link to offer, not that the request is tried again.
std::optional<ns::Dictionary> VUZDeepLinkInfoFromResponseData(const ns::Data& data) {
  auto& monitor = VUZMeasurementMonitor();
  // Replies with status 204 and 304 end here with their empty bodies, before the parser could
  // report them as broken JSON.
  if (data.empty()) {
    monitor.logWithLevel(8, 23201, "Deferred Deep Link response is empty");
    return std::nullopt;
  }
  ns::Error error;
  std::optional<ns::Value> parsed;
  // A body of exactly the limit is still parsed. One byte more leaves `parsed` empty and fills
  // `error`, so it takes the same logged exit as broken JSON.
  if (data.size() > VUZDeferredDeepLinkMaxReplyBytes) {
    error = ns::Error{"com.rarure.ziv.measurement.ErrorDomain", 23381,
                      {{"NSLocalizedDescription", "Reply larger than " +
                                                      std::to_string(VUZDeferredDeepLinkMaxReplyBytes) + " bytes"}}};
  } else {
    // The reply comes from outside, so its nesting is bounded as well as its size.
    parsed = ns::JSON::parse(data, &error, {.maxDepth = VUZDeferredDeepLinkMaxJSONDepth});
  }
  if (!parsed) {
    monitor.logWithLevel(1, 23202, "Failed to parse Deferred Deep Link from JSON. Error", error);
    return std::nullopt;
  }
  // Valid JSON of another shape, such as a list or "{}", is dropped without a log line.
  if (!parsed->isDictionary() || parsed->asDictionary().empty()) return std::nullopt;
  const auto& info = parsed->asDictionary();
  const auto link = info.find(VUZDeepLinkURLKey);
  // The type is tested before asString() is called: {"deeplink": 7} stops at isString(), without a
  // log line.
  if (link == info.end() || !link->second.isString() || !ns::URL::URLWithString(link->second.asString())) {
    return std::nullopt;
  }
  // The whole dictionary goes back, not just the link, because the offer also reads the click
  // identifiers and the timestamp from it.
  return info;
}

// ---------------------------------------------------------------------------
// Creation

VUZMeasurementDeferredDeepLink::VUZMeasurementDeferredDeepLink(std::weak_ptr<void> owner,
                                                               dispatch::QueuePtr workerQueue,
                                                               std::shared_ptr<VUZPersistedConfig> persistedConfig,
                                                               std::shared_ptr<DUVNetwork> network,
                                                               VUZMeasurementDeferredDeepLinkCalls calls)
    : owner_(std::move(owner)),
      workerQueue_(std::move(workerQueue)),
      persistedConfig_(std::move(persistedConfig)),
      network_(std::move(network)),
      calls_(std::move(calls)) {}

void VUZMeasurementDeferredDeepLink::assertOnWorkerQueue() const {
  dispatch::assertOnQueue(workerQueue_);
}

// ---------------------------------------------------------------------------
// The decision

bool VUZMeasurementDeferredDeepLink::shouldAllowRequestDeferredDeepLink() {
  // Decides without sending, but it is not a pure query: reaching the retry limit writes to the
  // persisted configuration.
  VUZScheduler::checkOnBackgroundThreadWithMethodName("shouldAllowRequestDeferredDeepLink");
  assertOnWorkerQueue();
  const auto settings = calls_.remoteConfig();
  // Missing settings count as a disabled feature.
  if (!settings || !settings->isDeferredDeepLinkEnabled()) {
    VUZMeasurementMonitor().logWithLevel(5, 23193, "Deferred Deep Link feature disabled");
    return false;
  }
  if (!isPlistSwitchOn()) return false;
  // Null stands for no finished retrieval. Success and failure are both stored as non-null values,
  // so either one ends the asking.
  if (!persistedConfig_->deferredDeepLinkRetrievalComplete().isNull()) {
    VUZMeasurementMonitor().logWithLevel(7, 23194, "Already retrieved Deferred Deep Link. Skipping");
    return false;
  }
  // The count holds failed attempts. With a limit of 5, counts 0 to 4 still ask and 5 stops.
  // Storing the failure makes the next call end at the check above, so the limit is not reported
  // again.
  if (persistedConfig_->deferredDeepLinkRetryCount() >= settings->maxDeferredDeepLinkRetryCount()) {
    VUZMeasurementMonitor().logWithLevel(3, 23195, "Failed to retrieve Deferred Deep Link. Reached retry limit");
    persistedConfig_->setDeferredDeepLinkRetrievalComplete(VUZDeferredDeepLinkRetrievalFailed);
    return false;
  }
  // Unlike the retry limit, denied consent stores nothing, so a later call can still be allowed
  // once consent changes.
  if (VUZConsentSettingsUtil::isAdStorageDenied()) {
    VUZMeasurementMonitor().logWithLevel(
        3, 23252, "IDFA unavailable to retrieve Deferred Deep Link due to denied ad storage consent. Skipping");
    return false;
  }
  const auto identity = calls_.identity();
  // What is not known counts as limited: no identity, or an identity that has no tracking setting,
  // refuses just as a set limit does.
  const bool limited = !identity || !identity->hasLimitedAdTracking() || identity->limitedAdTracking();
  if (limited) {
    VUZMeasurementMonitor().logWithLevel(3, 23196, "IDFA unavailable to retrieve Deferred Deep Link. Skipping");
    return false;
  }
  VUZMeasurementMonitor().logWithLevel(7, 23197, "Deferred Deep Link feature enabled");
  return true;
}

// ---------------------------------------------------------------------------
// The request

void VUZMeasurementDeferredDeepLink::requestDeferredDeepLink() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("requestDeferredDeepLink");
  assertOnWorkerQueue();
  const auto settings = calls_.remoteConfig();
  const auto identity = calls_.identity();
  // Leaves before the postponed flag is touched, so a waiting request survives a pass that finds
  // one of these missing.
  if (!settings || !identity || !network_) return;
  // Cleared up front and set again only when the network is busy. A request dropped below for want
  // of a device ID or a valid URL is therefore not repeated by later upload passes.
  isRequestPostponed_ = false;
  const auto deviceID = identity->resettableDeviceID();
  if (!deviceID || deviceID->empty()) {
    // Without the device ID the service cannot match a click: asking would
    // only spend an attempt.
    VUZMeasurementMonitor().logWithLevel(3, 23382, "No device ID to retrieve Deferred Deep Link. Skipping");
    return;
  }
  // This only asks whether the network is free and takes nothing, so the early return has nothing
  // to give back.
  if (!calls_.isNetworkReadyForRequest()) {
    VUZMeasurementMonitor().logWithLevel(8, 23383,
                                         "Network operation is pending. Deferred Deep Link request postponed");
    isRequestPostponed_ = true;
    return;
  }
  VUZDeferredDeepLinkRequest request;
  request.libraryVersion = VUZIdentity::zadIvuredozuroLibraryVersion();
  request.resettableDeviceID = *deviceID;
  request.bundleID = identity->appID().value_or("");
  // The number of failed attempts so far, so the first request says retry=0.
  request.retryCount = persistedConfig_->deferredDeepLinkRetryCount();
  // The debug argument has an effect only while ANMAEU::isFAS() is false.
  request.testMode = !ANMAEU::isFAS() && hasDebugArgument();
  request.consentSignals = VUZConsentSettingsUtil::consentSignals();
  request.isDMARegion = settings->isDMARegion();
  request.adUserDataDenied = VUZConsentSettingsUtil::isAdUserDataDenied();
  request.corePlatformServices = settings->corePlatformServices();
  request.adPersonalization = VUZConsentSettingsUtil::adPersonalization();
  // Built before the network is taken, so an invalid URL can return without releasing it.
  const auto url = VUZDeferredDeepLinkURL(VUZDeferredDeepLinkServiceOrigin(), request);
  if (!url) {
    VUZMeasurementMonitor().logWithLevel(3, 23198, "URL to retrieve Deferred Deep Link is invalid");
    return;
  }
  // Taken before the transfer starts, so other work on this queue finds the network busy until the
  // reply. The completion handler gives it back; a return added between here and getURL would
  // leave it taken.
  calls_.takeNetwork();
  // The timeout and the size limit are set on the client rather than passed with the call, so both
  // must come before getURL.
  network_->setTimeoutInterval(settings->networkTimeout());
  // The transfer stops at the largest answer read.
  network_->setMaximumResponseBodyBytes(VUZDeferredDeepLinkMaxReplyBytes);
  // The completion is given the worker queue because the handler asserts that it runs there.
  network_->getURL(url, {}, workerQueue_, shouldUseBackgroundSession(),
                   [owner = owner_, self = this](std::shared_ptr<ns::HTTPURLResponse> response,
                                                std::optional<ns::Data> data, std::optional<ns::Error> error) {
                     // `self` is a raw pointer, valid only while the engine that made this object
                     // lives. The strong reference must be taken before `self` is used and kept
                     // until the handler returns.
                     const auto engine = owner.lock();
                     if (!engine) return;
                     self->networkDeferredDeepLinkCompletionHandler(response, data, error);
                   });
}

bool VUZMeasurementDeferredDeepLink::isDeferredDeepLinkRequestPostponed() const {
  assertOnWorkerQueue();
  return isRequestPostponed_;
}

bool VUZMeasurementDeferredDeepLink::requestPostponedDeferredDeepLink() {
  assertOnWorkerQueue();
  // Read first, because the request rewrites the flag. True means that a request was waiting and
  // was tried, even if it was dropped or postponed again.
  const bool postponed = isRequestPostponed_;
  if (postponed) requestDeferredDeepLink();
  return postponed;
}

void VUZMeasurementDeferredDeepLink::requestAfterConfigFetch() {
  assertOnWorkerQueue();
  shouldRequestAfterConfigFetch_ = true;
}

bool VUZMeasurementDeferredDeepLink::shouldRequestDeferredDeepLinkAfterConfigFetch() const {
  assertOnWorkerQueue();
  return shouldRequestAfterConfigFetch_;
}

bool VUZMeasurementDeferredDeepLink::requestDeferredDeepLinkAfterConfigFetch() {
  assertOnWorkerQueue();
  // Asked once: the flag goes before the request.
  if (!std::exchange(shouldRequestAfterConfigFetch_, false)) return false;
  // The true that follows says the request was tried, not that it was sent: a busy network still
  // postpones it to an upload pass.
  requestDeferredDeepLink();
  return true;
}

// ---------------------------------------------------------------------------
// The reply

void VUZMeasurementDeferredDeepLink::networkDeferredDeepLinkCompletionHandler(
    const std::shared_ptr<ns::HTTPURLResponse>& response, const std::optional<ns::Data>& data,
    const std::optional<ns::Error>& error) {
  assertOnWorkerQueue();
  // Comes before the outcomes are told apart, so success and failure alike free the network, and
  // the schedule updates below already find it free.
  calls_.releaseNetwork();
  // Without a response the code is 0, which is none of the accepted statuses.
  const std::int64_t code = response ? response->statusCode() : 0;
  // An error outweighs a good status: a body cut off at the size limit arrives with 200 and still
  // counts as a failed attempt.
  const bool success = !error && (code == kDUVNetworkHTTPStatusOK || code == kDUVNetworkHTTPStatusCodeNotModified ||
                                  code == kDUVNetworkHTTPStatusNoContent);
  if (!success) {
    // A plain HTTP failure such as 500 carries no error object, so the log gets the code and an
    // empty value.
    const ns::Value errorContext = error ? ns::Value(std::make_shared<ns::ErrorObject>(*error)) : ns::Value();
    VUZMeasurementMonitor().logWithLevel(
        1, 23199, "Failed to retrieve Deferred Deep Link. Will retry on next launch. Code, error", code, errorContext);
    // Counts the attempt without starting another one; shouldAllowRequestDeferredDeepLink compares
    // the count with the limit when it is next asked.
    persistedConfig_->setDeferredDeepLinkRetryCount(persistedConfig_->deferredDeepLinkRetryCount() + 1);
    calls_.updateSchedule();
    return;
  }
  // Stored before the body is read, so a 200 with an unusable page finishes the retrieval too, and
  // a link is not fetched again if the offer does not complete.
  persistedConfig_->setDeferredDeepLinkRetrievalComplete(VUZDeferredDeepLinkRetrievalSuccess);
  // A missing body is read as an empty one and logged as such.
  const auto info = VUZDeepLinkInfoFromResponseData(data.value_or(ns::Data{}));
  if (!info) {
    calls_.updateSchedule();
    return;
  }
  VUZMeasurementMonitor().logWithLevel(7, 23200, "Successfully retrieved Deferred Deep Link");
  // This only queues the offer on the main queue, so the schedule update does not wait for the
  // application.
  handleDeferredDeepLinkInfo(*info);
  // The upload this exchange kept waiting is due again.
  calls_.updateSchedule();
}

// ---------------------------------------------------------------------------
// The offer to the application

void VUZMeasurementDeferredDeepLink::handleDeferredDeepLinkInfo(const ns::Dictionary& info) {
  assertOnWorkerQueue();
  // Checked again because this method is public and accepts any dictionary, not just one that
  // VUZDeepLinkInfoFromResponseData has passed.
  const auto link = info.find(VUZDeepLinkURLKey);
  const auto url = link != info.end() && link->second.isString() ? ns::URL::URLWithString(link->second.asString())
                                                                 : std::nullopt;
  if (!url) return;
  if (!isOfferableDeepLinkScheme(url->scheme())) {
    VUZMeasurementMonitor().logWithLevel(
        3, 23391, "Deferred Deep Link refused: not a web link nor a scheme of the app. Scheme", url->scheme());
    return;
  }
  // Parameters for the campaign report, not for the application. A click identifier joins them
  // only when it is a string; a number is left out.
  ns::Dictionary extras{{"cis", VUZDeepLinkCampaignInfoSource}};
  for (const char* key : {"rclid", "rbraid"}) {
    if (const auto found = info.find(key); found != info.end() && found->second.isString()) {
      extras.emplace(key, found->second);
    }
  }
  std::optional<ns::Dictionary> extraInfo;
  // A null timestamp counts as absent, and the application then gets no extra information at all.
  // Any other value is passed on with its type unchecked.
  if (const auto timestamp = info.find(VUZDeepLinkTimestampKey); timestamp != info.end() && !timestamp->second.isNull()) {
    extraInfo = ns::Dictionary{{std::string(VUZDeepLinkTimestampKey), timestamp->second}};
  }
  VUZMeasurementMonitor().logWithLevel(8, 23203, "Sending Deferred Deep Link to app delegate");
  // Taken while the reply is handled, so a busy main thread does not shift the time of the
  // campaign.
  const double now = ns::Clock::now();
  // The closure holds copies, since `info` is a reference that may be gone when the main queue
  // gets to it.
  dispatch::Queue::main()->async([owner = owner_, self = this, url = *url, extraInfo, extras, now] {
    // A static call that uses neither `self` nor the engine. A refusal ends here, so only a link
    // the application took becomes a campaign.
    if (!sendDeepLinkURLToAppDelegateOnMainThread(url, extraInfo)) {
      VUZMeasurementMonitor().logWithLevel(3, 23204, "App delegate not configured to handle Deferred Deep Link",
                                           url.absoluteString());
      return;
    }
    // From here on `self` is used, so the engine is locked first and held until the campaign has
    // been handed over.
    const auto engine = owner.lock();
    if (!engine) return;
    self->calls_.reportCampaign(url.absoluteString(), extras, now);
  });
}

bool VUZMeasurementDeferredDeepLink::sendDeepLinkURLToAppDelegateOnMainThread(
    const ns::URL& url, const std::optional<ns::Dictionary>& extraInfo) {
  DelegateAnswer answer;
  {
    auto& state = delegateAnswerState();
    dispatch::MutexLock lock(state.mutex);
    // Copied under the lock and called outside it: an answer that sets a new answer would
    // otherwise wait on a mutex its own thread holds.
    answer = state.answer;
  }
  // With no function set the link counts as declined.
  return answer && answer(url, extraInfo);
}

// An offer that has already copied the previous function still runs it, so whatever that function
// captured has to outlive such an offer.
void VUZMeasurementDeferredDeepLink::setDeepLinkDelegateAnswerForTesting(DelegateAnswer answer) {
  auto& state = delegateAnswerState();
  dispatch::MutexLock lock(state.mutex);
  state.answer = std::move(answer);
}
