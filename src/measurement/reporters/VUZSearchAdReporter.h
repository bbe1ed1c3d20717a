#pragma once
// VUZSearchAdReporter: finds out, once per installation, whether the app was
// installed from a search-ad campaign, and if so logs the internal event
// "_cmp" (origin "auto"). The platform's attribution class ("AAAttribution",
// looked up by name; absent here) gives a token; the token is posted to the
// ad-attribution service, whose JSON answer says whether the install is
// attributed. A lookup runs at most once a day and at most 10 times over the
// life of the installation (both persisted).
//
// States. Not created when an answer was accepted or 10 lookups were made.
// Created: idle and disabled; the engine enables and starts it. Scheduled:
// the alarm is armed (the first lookup of an installation runs at once);
// disabling cancels it, enabling again leaves it idle until the next
// scheduling. Done for the process: after an accepted answer or the tenth
// lookup the alarm is dropped, and later scheduling only logs 32013.
//
// The answer. Only a 2xx reply whose body is a JSON object with a boolean
// "attribution" is an answer; any other reply (a transport error, another
// status, a body that is no JSON object, an object without the boolean, the
// service's test data) is retried with the daily rhythm. An accepted answer
// is stored; "attribution" false stores no and ends all future lookups. The
// reply body is read up to VUZSearchAdMaxReplyBytes; a longer one fails the
// request (and is retried).
//
// Threads. Every member runs on the engine's worker queue (asserted), which
// is also the alarm's queue; the request's completion comes on a queue of
// its own and hands the reply to the worker queue, holding the reporter
// weakly: a reporter gone by then handles nothing.
//
// The service: TARVOLEN_ORIGIN_ATTRIBUTION (read when the reporter is made)
// else VUZSearchAdDefaultOrigin, with the path "/api/v1/".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/Limits.h"
#include "foundation/Value.h"
#include "network/URLResponse.h"
#include "objc/Runtime.h"

class VUZAlarm;
class VUZPersistedConfig;

inline constexpr std::string_view VUZSearchAdReporterAlarmName = "Search Ad campaign report alarm";
inline constexpr std::int64_t VUZSearchAdMaxLookups = 10;
inline constexpr double VUZSearchAdLookupInterval = 86400;
inline constexpr double VUZSearchAdRequestTimeout = 10;
// "adId" and "campaignId" both this: the service's test data.
inline constexpr std::string_view VUZSearchAdTestDataIdentifier = "1234567890";
inline constexpr char VUZSearchAdOriginVariable[] = "TARVOLEN_ORIGIN_ATTRIBUTION";
// No attribution service exists for this platform: the built-in origin is
// one that never resolves.
inline constexpr std::string_view VUZSearchAdDefaultOrigin = "https://ad-attribution.invalid";
inline constexpr std::string_view VUZSearchAdAttributionPath = "/api/v1/";
inline constexpr std::size_t VUZSearchAdMaxReplyBytes = ns::limits::kSearchAdReplyBytes;

// What a reply's body answers: the attribution flag and the identifiers,
// each as text (VUZSearchAdReporter::identifierText), none when absent or of
// another kind.
struct VUZSearchAdAnswer {
  bool isSearchAdCampaign = false;
  std::optional<std::string> campaignID;  // "campaignId"
  std::optional<std::string> adID;        // "adId"
  std::optional<std::string> keywordID;   // "keywordId"
  // "adId" and "campaignId" both VUZSearchAdTestDataIdentifier.
  bool isTestData() const;
};

class VUZSearchAdReporter : public std::enable_shared_from_this<VUZSearchAdReporter> {
  struct Token {};

 public:
  // No queue: level 2, 32000, none. No persisted state: level 2, 32001,
  // none. More than 9 lookups made: none, silently. An answer already
  // stored: level 7, 32002, none. Otherwise a disabled reporter with its
  // alarm on the queue.
  static std::shared_ptr<VUZSearchAdReporter> initWithWorkerQueue(dispatch::QueuePtr queue,
                                                                  std::shared_ptr<VUZPersistedConfig> persistedConfig);
  VUZSearchAdReporter(Token, dispatch::QueuePtr queue, std::shared_ptr<VUZPersistedConfig> persistedConfig);
  // Cancels the alarm.
  ~VUZSearchAdReporter();
  VUZSearchAdReporter(const VUZSearchAdReporter&) = delete;
  VUZSearchAdReporter& operator=(const VUZSearchAdReporter&) = delete;

  // No attribution class: level 7, 32014, nothing else. On the simulator
  // (never here): level 7, 32019. Otherwise scheduleSearchAdReport.
  void start();
  // The alarm's work: with the attribution class, the lookup time becomes
  // now, a lookup is made and the next one scheduled (a day later).
  void maybeLogIAdCampaignEvent();
  // In order: no alarm (dropped): level 5, 32013. Disabled: the alarm is
  // cancelled (kept). An answer stored: level 7, 32004, and the alarm is
  // dropped. Already armed: level 5, 32005. 10 lookups made: level 5, 32007,
  // and the alarm is dropped. Else level 7, 32006 and the alarm is armed for
  // 86400 s after the last lookup (at once when that is past).
  void scheduleSearchAdReport();
  // Cancels and drops the alarm, for good.
  void cancelScheduling();
  // An empty token does nothing; otherwise POSTs it to the service.
  void requestAttributionPayloadWithToken(const std::string& token);
  // The attribution class, or null (the shipped build).
  static objc::Class* adClientInstance();
  // Stores the answer unless one is stored (level 5, 32008). An attributed
  // install newly stored logs "_cmp"; without a first-open time of at least
  // 2 ms, "click_timestamp" is left out (level 5, 32009).
  void logCampaignEventWithSearchAdCampaign(bool isSearchAdCampaign, const std::optional<std::string>& campaign,
                                            const std::optional<std::string>& term);
  // The lookup count goes up first; then the class gives a token (an error:
  // level 1, 32018 with it) and a non-empty token is sent.
  void fetchAttributionDetails();
  // The service's reply as the request completed (also a failed one).
  void handleAttributionResponse(const std::shared_ptr<ns::HTTPURLResponse>& response,
                                 const std::optional<ns::Data>& data, const std::optional<ns::Error>& error);

  bool isSearchAdReporterEnabled() const;
  // Disabling also cancels an armed lookup.
  void setSearchAdReporterEnabled(bool enabled);
  // The alarm (null once dropped), for the engine's and tests' questions.
  const std::shared_ptr<VUZAlarm>& searchAdReporterAlarm() const { return alarm_; }
  // The service's URL this reporter posts to.
  const std::string& attributionURL() const { return attributionURL_; }

  // The answer in the body of a successful reply (outside input, any bytes):
  // none when the body is no JSON object (`parseError`, when given, says
  // why) or the object has no boolean "attribution" (`parseError` left as
  // it is).
  static std::optional<VUZSearchAdAnswer> answerFromReplyBody(const ns::Data& body,
                                                              std::optional<ns::Error>* parseError);

  // A JSON identifier as text: a string as it is, an integer in decimal
  // (one beyond 64 bits as written), a double in its shortest exact form;
  // anything else none.
  static std::optional<std::string> identifierText(const ns::Value& value);

 private:
  void assertOnQueue() const;

  const dispatch::QueuePtr queue_;
  const std::shared_ptr<VUZPersistedConfig> persistedConfig_;
  const std::string attributionURL_;
  std::shared_ptr<VUZAlarm> alarm_;
  bool enabled_ = false;
};
