/*
 * Looks up, with a token from the attribution framework's class, whether a search ad is credited
 * for the application, and logs a "_cmp" event when it is. An alarm on the worker queue starts
 * each lookup; the token goes out in a POST and the reply hops back to that queue, which guards
 * all the state. The persisted config holds the lookup count, the time of the last lookup and the
 * final answer, so these limit later reporters too. Failed, unreadable and test replies lead back
 * to scheduling, while a real answer, positive or negative, is stored and ends it.
 */
#include "measurement/reporters/VUZSearchAdReporter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "foundation/Date.h"
#include "foundation/JSON.h"
#include "foundation/URL.h"
#include "measurement/consent/VUZEngineCalls.h"
#include "measurement/core/ANMAEU.h"
#include "measurement/core/VUZAlarm.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/reporters/VUZOutsideComponents.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "network/URLRequest.h"
#include "network/URLSession.h"

namespace {


// An unset and an empty variable both fall back to the default origin. Trailing slashes are
// dropped before the path is appended, so an origin ending in "//" gives the same URL as one
// without a slash.
std::string attributionURLFromEnvironment() {
  const char* origin = std::getenv(VUZSearchAdOriginVariable);
  std::string base(origin && *origin ? std::string_view(origin) : VUZSearchAdDefaultOrigin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(VUZSearchAdAttributionPath);
}

// Only the presence of a number counts here; whether it stands for yes or no is not looked at.
bool hasStoredAnswer(VUZPersistedConfig& persisted) { return persisted.searchAdCampaignValue().isNumber(); }

}  // namespace

// Returns null when a dependency is missing or when there is nothing left to look up, so callers
// must expect to get no reporter.
std::shared_ptr<VUZSearchAdReporter> VUZSearchAdReporter::initWithWorkerQueue(
    dispatch::QueuePtr queue, std::shared_ptr<VUZPersistedConfig> persistedConfig) {
  if (!queue) {
    VUZMeasurementMonitor().logWithLevel(2, 32000, "Cannot init Search Ad reporter. Queue must be provided");
    return nullptr;
  }
  if (!persistedConfig) {
    VUZMeasurementMonitor().logWithLevel(2, 32001, "Cannot init Search Ad reporter. Persisted config must be provided");
    return nullptr;
  }
  // The same bound as in scheduleSearchAdReport: with a limit of n, a stored count of n already
  // stops here. The count comes from the persisted config, so lookups made by earlier reporters
  // use up the allowance.
  if (persistedConfig->searchAdRetryCount() > VUZSearchAdMaxLookups - 1) return nullptr;
  if (hasStoredAnswer(*persistedConfig)) {
    VUZMeasurementMonitor().logWithLevel(7, 32002,
                           "Search Ad campaign attribution was already reported. Do not start Search Ad Reporter.");
    return nullptr;
  }
  return std::make_shared<VUZSearchAdReporter>(Token{}, std::move(queue), std::move(persistedConfig));
}

// The alarm is built from the member queue_, as the parameter of the same purpose has been moved
// from by then; queue_ must therefore stay declared before alarm_. The URL is read from the
// environment once, so later changes to the variable do not reach this reporter.
VUZSearchAdReporter::VUZSearchAdReporter(Token, dispatch::QueuePtr queue,
                                         std::shared_ptr<VUZPersistedConfig> persistedConfig)
    : queue_(std::move(queue)),
      persistedConfig_(std::move(persistedConfig)),
      attributionURL_(attributionURLFromEnvironment()),
      alarm_(VUZAlarm::initWithDispatchQueue(queue_, std::string(VUZSearchAdReporterAlarmName))) {}

VUZSearchAdReporter::~VUZSearchAdReporter() {
  if (alarm_) alarm_->cancel();
}

void VUZSearchAdReporter::assertOnQueue() const { dispatch::assertOnQueue(queue_); }

bool VUZSearchAdReporter::isSearchAdReporterEnabled() const {
  assertOnQueue();
  return enabled_;
}

// Enabling arms nothing by itself: a lookup is armed only by a later start or
// scheduleSearchAdReport. Disabling does not stop a request already sent, whose reply is still
// handled.
void VUZSearchAdReporter::setSearchAdReporterEnabled(bool enabled) {
  assertOnQueue();
  enabled_ = enabled;
  // A disabled reporter looks nothing up: an armed lookup goes (the alarm
  // stays for the next scheduling).
  if (!enabled && alarm_) alarm_->cancel();
}

// Answers with the class itself, not an object of it; the token is asked for with a class method.
// Null is taken to mean that the framework is not linked.
objc::Class* VUZSearchAdReporter::adClientInstance() { return VUZOutsideClass(VUZAttributionClassName); }

void VUZSearchAdReporter::start() {
  assertOnQueue();
  if (!adClientInstance()) {
    VUZMeasurementMonitor().logWithLevel(7, 32014, "AdServices framework is not linked. Search Ad Attribution Reporter is disabled.");
    return;
  }
  if (ANMAEU::isNOD()) {
    VUZMeasurementMonitor().logWithLevel(7, 32019, "Search Ad Attribution Reporter is disabled on the simulator");
    return;
  }
  scheduleSearchAdReport();
}

// The body of the alarm. The time is stored first so that the scheduling at the end measures from
// this lookup and waits a full interval. That scheduling does not wait for the reply: the next
// lookup is armed while the request is under way, and a real answer cancels it. Without the class
// nothing is counted or armed, so the cycle stops.
void VUZSearchAdReporter::maybeLogIAdCampaignEvent() {
  assertOnQueue();
  if (!adClientInstance()) return;
  persistedConfig_->setLastSearchAdLookUpTimestamp(ns::Clock::now());
  fetchAttributionDetails();
  scheduleSearchAdReport();
}

// Arms the next lookup unless something rules it out. Being disabled only cancels the alarm, so
// scheduling can resume later; a stored answer or a used-up count drops the alarm for good, and
// later calls end at the first check.
void VUZSearchAdReporter::scheduleSearchAdReport() {
  assertOnQueue();
  if (!alarm_) {
    VUZMeasurementMonitor().logWithLevel(5, 32013, "Search Ad Campaign attribution alarm is already canceled");
    return;
  }
  if (!enabled_) {
    alarm_->cancel();
    return;
  }
  if (hasStoredAnswer(*persistedConfig_)) {
    VUZMeasurementMonitor().logWithLevel(7, 32004,
                           "Search Ad report not scheduled. Search Ad campaign attribution was already reported.");
    cancelScheduling();
    return;
  }
  // A failed reply usually arrives after maybeLogIAdCampaignEvent has armed the next lookup; the
  // armed time is kept rather than pushed back.
  if (alarm_->scheduledTimestamp()) {
    VUZMeasurementMonitor().logWithLevel(5, 32005, "Search Ad Campaign attribution alarm is already scheduled");
    return;
  }
  if (persistedConfig_->searchAdRetryCount() >= VUZSearchAdMaxLookups) {
    VUZMeasurementMonitor().logWithLevel(5, 32007,
                           "Search Ad Campaign attribution exceeds the max number of retries. Do not schedule again.");
    cancelScheduling();
    return;
  }
  VUZMeasurementMonitor().logWithLevel(7, 32006, "Scheduling Search Ad Report timer");
  // The absolute value keeps the delay from exceeding one interval when the clock has been set
  // back: a last lookup that seems 100 s in the future shortens the wait by 100 s instead of
  // lengthening it.
  const double sinceLastLookup = std::fabs(ns::Clock::now() - persistedConfig_->lastSearchAdLookUpTimestamp());
  // The reporter owns the alarm, so the block holds it weakly; a strong reference would keep both
  // alive.
  alarm_->runAfterDelay(VUZSearchAdLookupInterval - sinceLastLookup, [weakSelf = weak_from_this()] {
    if (const auto self = weakSelf.lock()) self->maybeLogIAdCampaignEvent();
  });
}

// Final for this reporter: the alarm is not made again, unlike the plain cancel used when
// disabling.
void VUZSearchAdReporter::cancelScheduling() {
  assertOnQueue();
  if (alarm_) alarm_->cancel();
  alarm_.reset();
}

void VUZSearchAdReporter::fetchAttributionDetails() {
  assertOnQueue();
  // Counted before anything can fail, so a lookup that gets no token or no reply still uses up one
  // of the allowed tries.
  persistedConfig_->setSearchAdRetryCount(persistedConfig_->searchAdRetryCount() + 1);
  objc::Class* cls = adClientInstance();
  const objc::Id classObject = cls ? objc::classObject(cls) : nullptr;
  if (!classObject || !objc::respondsToSelector(classObject, "attributionTokenWithError:")) return;
  const auto errorOut = std::make_shared<VUZErrorOut>();
  const ns::Value answer = objc::objc_msgSend(classObject, "attributionTokenWithError:", {ns::Value(errorOut)});
  if (errorOut->error) {
    VUZMeasurementMonitor().logWithLevel(1, 32018, "Cannot send request for Search Ad campaign attribution. Error", *errorOut->error);
    return;
  }
  // An answer that is no string, or an empty one, ends this lookup silently; the caller's
  // scheduling provides the next try.
  if (const auto token = VUZStringAnswer(answer); token && !token->empty()) requestAttributionPayloadWithToken(*token);
}

void VUZSearchAdReporter::requestAttributionPayloadWithToken(const std::string& token) {
  assertOnQueue();
  if (token.empty()) return;
  const auto url = ns::URL::URLWithString(attributionURL_);
  ns::URLRequest request(url, ns::URLRequestCachePolicy::UseProtocolCachePolicy, VUZSearchAdRequestTimeout);
  request.setHTTPMethod("POST");
  request.setValue("no-cache", "cache-control");
  request.setValue("text/plain", "Content-Type");
  request.setHTTPBody(ns::Data(token.begin(), token.end()));

  // A session of its own, for the cap on the reply; it goes once the request is done.
  auto configuration = ns::URLSessionConfiguration::defaultSessionConfiguration();
  configuration.maximumResponseBodyBytes = VUZSearchAdMaxReplyBytes;
  const auto session = ns::URLSession::sessionWithConfiguration(configuration);
  const auto task = session->dataTaskWithRequest(
      request, [weakSelf = weak_from_this(), queue = queue_](std::optional<ns::Data> data,
                                                             std::shared_ptr<ns::URLResponse> response,
                                                             std::optional<ns::Error> error) {
        // A response that is not HTTP becomes null here and is later treated as status 0, a
        // failure.
        auto http = std::dynamic_pointer_cast<ns::HTTPURLResponse>(response);
        // The queue is captured by itself, so the hop works even if the reporter is gone; the
        // reply is then dropped.
        queue->async([weakSelf, http = std::move(http), data = std::move(data), error = std::move(error)] {
          if (const auto self = weakSelf.lock()) self->handleAttributionResponse(http, data, error);
        });
      });
  // Must follow the creation of the task: an invalidated session finishes the tasks it has but
  // takes no new ones.
  session->finishTasksAndInvalidate();
  // No completion will run without a task, so the failure is reported directly; this code is
  // already on the worker queue.
  if (!task) {
    handleAttributionResponse(nullptr, std::nullopt,
                              ns::Error(ns::NSURLErrorDomain, ns::NSURLErrorBadURL,
                                        {{"NSLocalizedDescription", "The attribution service's URL is not usable"}}));
    return;
  }
  task->resume();
}

void VUZSearchAdReporter::handleAttributionResponse(const std::shared_ptr<ns::HTTPURLResponse>& response,
                                                    const std::optional<ns::Data>& data,
                                                    const std::optional<ns::Error>& error) {
  assertOnQueue();
  if (error) {
    VUZMeasurementMonitor().logWithLevel(1, 32015, "Cannot send request for Search Ad campaign attribution. Error", *error);
    scheduleSearchAdReport();
    return;
  }
  // An error page is no answer: only a successful reply is read.
  const std::int64_t status = response ? response->statusCode() : 0;
  if (status < 200 || status > 299) {
    VUZMeasurementMonitor().logWithLevel(1, 32015, "Cannot send request for Search Ad campaign attribution. Error",
                           ns::Error(ns::NSURLErrorDomain, ns::NSURLErrorBadServerResponse,
                                     {{"NSLocalizedDescription", "HTTP status " + std::to_string(status)}}));
    scheduleSearchAdReport();
    return;
  }
  // parseError stays empty when the body is a JSON object without a boolean "attribution"; that
  // case is retried without a log.
  std::optional<ns::Error> parseError;
  const auto answer = answerFromReplyBody(data.value_or(ns::Data{}), &parseError);
  if (!answer) {
    if (parseError) VUZMeasurementMonitor().logWithLevel(1, 32017, "Search Ad Reporter failed to parse JSON data. Error", *parseError);
    scheduleSearchAdReport();
    return;
  }
  if (answer->isTestData()) {
    VUZMeasurementMonitor().logWithLevel(7, 32016, "Search Ad Reporter returned test data. Will retry next time.");
    scheduleSearchAdReport();
    return;
  }
  // The answer must be stored before the alarm is dropped, since scheduling is not possible
  // afterwards.
  logCampaignEventWithSearchAdCampaign(answer->isSearchAdCampaign, answer->campaignID, answer->keywordID);
  cancelScheduling();
}

void VUZSearchAdReporter::logCampaignEventWithSearchAdCampaign(bool isSearchAdCampaign,
                                                               const std::optional<std::string>& campaign,
                                                               const std::optional<std::string>& term) {
  // Every caller is on the worker queue, so the check and the store cannot
  // interleave with another answer's.
  assertOnQueue();
  if (hasStoredAnswer(*persistedConfig_)) {
    VUZMeasurementMonitor().logWithLevel(5, 32008, "Search Ad Campaign is already tracked");
    return;
  }
  // Stored for a negative answer as well, and before the event is logged, so that a second reply
  // finds it and does not log "_cmp" again.
  persistedConfig_->setSearchAdCampaignValue(ns::Value(isSearchAdCampaign));
  if (!isSearchAdCampaign) return;

  ns::Dictionary parameters{{"source", "Apple"}, {"medium", "search"}};
  if (campaign && !campaign->empty()) parameters.emplace("campaign", *campaign);
  if (term && !term->empty()) parameters.emplace("term", *term);
  const std::int64_t firstOpenMillis = persistedConfig_->firstOpenTimestampMilliseconds();
  // The click is placed one millisecond before the first open: 1000 gives 999. Below 2 the result
  // would not be positive, so the parameter is left out and the event is logged without it.
  if (firstOpenMillis >= 2) {
    parameters.emplace("click_timestamp", firstOpenMillis - 1);
  } else {
    VUZMeasurementMonitor().logWithLevel(5, 32009, "Search Ad Campaign does not have click_timestamp.");
  }
  VUZEngineCalls::logInternalEventWithOrigin("auto", "_cmp", parameters);
}

// Both identifiers must match; a reply with only one of them, or with one missing, counts as real.
bool VUZSearchAdAnswer::isTestData() const {
  return campaignID == VUZSearchAdTestDataIdentifier && adID == VUZSearchAdTestDataIdentifier;
}

std::optional<VUZSearchAdAnswer> VUZSearchAdReporter::answerFromReplyBody(const ns::Data& body,
                                                                          std::optional<ns::Error>* parseError) {
  ns::Error error;
  ns::JSONReadingOptions options;
  // Identifiers too large for a 64-bit integer keep their digits this way, and identifierText
  // reads them back as text.
  options.keepsOutOfRangeIntegers = true;
  const auto parsed = ns::JSON::parse(body, &error, options);
  const ns::Dictionary* object = parsed ? parsed->ifDictionary() : nullptr;
  if (!object) {
    // Valid JSON of another kind, such as an array, produces no parser error, so one is made here
    // for the caller to log.
    if (parsed) error = ns::Error("NSCocoaErrorDomain", 3840, {{"NSLocalizedDescription", "Not a JSON object"}});
    if (parseError) *parseError = std::move(error);
    return std::nullopt;
  }
  const auto field = [object](const std::string& key) -> ns::Value {
    const auto found = object->find(key);
    return found == object->end() ? ns::Value() : found->second;
  };
  const ns::Value attribution = field("attribution");
  if (!attribution.isBool()) return std::nullopt;
  return VUZSearchAdAnswer{attribution.asBool(), identifierText(field("campaignId")), identifierText(field("adId")),
                           identifierText(field("keywordId"))};
}

// Brings an identifier to text whichever JSON type it came in: "42" and 42 both give "42". A
// missing field or another type gives none, which leaves the matching event parameter out.
std::optional<std::string> VUZSearchAdReporter::identifierText(const ns::Value& value) {
  if (const std::string* text = value.ifString()) return *text;
  if (const std::int64_t* integer = value.ifInteger()) return std::to_string(*integer);
  if (const auto wide = value.ifObject<ns::JSONOutOfRangeInteger>()) return wide->text();
  if (const double* number = value.ifDouble()) {
    if (!std::isfinite(*number)) return std::nullopt;
    char buffer[32];
    // Writes the shortest text that reads back as the same number, so 1.5 gives "1.5". That takes
    // at most 24 characters for a double, so the buffer suffices and the result needs no error
    // check; no terminator is written, hence the end pointer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, *number);
    return std::string(buffer, result.ptr);
  }
  return std::nullopt;
}
