#pragma once
// VUZAudience: the audience evaluator of the measurement engine.
//
// The server defines audiences in the remote measurement configuration; each
// is a set of filters on one event name or one user property. Per audience
// the evaluator keeps, in the measurement database, a status bit and a result
// bit per filter (see VUZAudienceResultData.h):
//
//   status  result  meaning
//   0       0       no definite result yet (or cleared at a session start)
//   1       0       evaluated and false
//   1       1       evaluated and true
//
// A result bit without its status bit counts as not true. It updates the
// bits for every bundled event and every user property of a bundle, hands the
// accumulated results to each bundle as leaf results, and clears the bits of
// session-scoped filters when a session starts. It never combines an
// audience's bits into a membership decision.
//
// Filter flags: a dynamic, sequence or session-scoped filter is evaluated
// again while true and keeps its true-evaluation times (dynamic and
// session-scoped: the latest; sequence: each); any other filter that is true
// is not evaluated again. An event filter that was true stays true until its
// bits are cleared; a property filter that was true turns false again only
// when it is dynamic and not session-scoped.
//
// Failures: every database failure is reported (level 1 unless said) and
// answers false. Event and property evaluation write their results once, at
// the end, in one transaction, so a failure leaves the stored results
// untouched; the same holds for the roll-over of resultsForBundling. Session
// clearing writes audience by audience and stops at the first failure. A
// filter row whose encoded filter does not decode (6035, 6036), whose filter
// ID is outside 0..99 (6024), or whose condition cannot be evaluated for the
// data at hand is skipped; the others are still evaluated.
//
// State: only the database (and a scratch buffer for encoding). Everything
// else lives in the database or in the caller's timestamps cache.
//
// Thread-safety: none. The engine calls every operation on its worker queue,
// where its database is used, one at a time; the static members touch no
// shared state.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "measurement/consent/VUZAudienceTimestampsCache.h"
#include "measurement/proto/ANMPBMessages.h"

class VUZDatabase;
class VUZEvent;
class VUZEventAggregates;
class VUZFilterResult;
class VUZRemoteSettings;
class VUZUserAttribute;

class VUZAudience {
 public:
  static std::shared_ptr<VUZAudience> initWithDatabase(std::shared_ptr<VUZDatabase> database) {
    return std::shared_ptr<VUZAudience>(new VUZAudience(std::move(database)));
  }
  VUZAudience(const VUZAudience&) = delete;
  VUZAudience& operator=(const VUZAudience&) = delete;

  const std::shared_ptr<VUZDatabase>& database() const { return database_; }

  // ---- On the worker queue ----

  // The event's name, parameters and time, see evaluateFiltersForEventName.
  bool evaluateFiltersForEvent(const std::shared_ptr<VUZEvent>& event,
                               const std::shared_ptr<VUZEventAggregates>& eventAggregates,
                               const std::shared_ptr<VUZAudienceTimestampsCache>& audienceTimestampsCache);
  // Evaluates the event filters of the name against the event; the
  // aggregates already count this event. Null cache: a cache of this call
  // alone. False only when a database step fails: the query of the filters
  // (6000), the read of a result (6001) or the write (6003).
  bool evaluateFiltersForEventName(const std::string& eventName, const ns::Dictionary& eventParameters,
                                   const std::shared_ptr<VUZEventAggregates>& eventAggregates, double eventTimestamp,
                                   const std::shared_ptr<VUZAudienceTimestampsCache>& audienceTimestampsCache);
  // The same for the property filters of the property's name (6004, 6005,
  // 6007); a true evaluation records the given time.
  bool evaluateFiltersForUserProperty(const std::shared_ptr<VUZUserAttribute>& userAttribute,
                                      const std::shared_ptr<VUZAudienceTimestampsCache>& audienceTimestampsCache,
                                      double evaluationTimestamp);
  // A user property of a bundle: name (tag 2), the first present of string
  // (tag 3), double (tag 6) and int64 (tag 4) value, last set at tag 1 ms.
  // One that does not convert (no usable value, a name no user property may
  // have) is reported (level 2, 6039) and skipped: true, so that it cannot
  // hold up every later bundle. The evaluation time is the given one, else
  // the last-set time.
  bool evaluateFiltersForNanoUserProperty(const std::shared_ptr<ANMPBUserAttribute>& userAttribute,
                                          const std::shared_ptr<VUZAudienceTimestampsCache>& audienceTimestampsCache,
                                          std::optional<double> evaluationTime);

  // Accepts the audiences of a newly fetched configuration: validates each
  // (VUZIsValidAudienceProto; an invalid one is left out, 6009), translates
  // names to their internal short forms, deletes stale results when there
  // are too many, and replaces every stored filter row. More audiences than
  // "measurement.audience.max_count" change nothing (6008) and answer true.
  // False when a database step failed (6010-6018); the caller runs it inside
  // the configuration's transaction, which then keeps nothing of it.
  bool updateAudiences(const std::vector<std::shared_ptr<ANMPBAudience>>& audiences);
  // Above "measurement.audience.filter_result_max_count" stored results,
  // deletes those of audiences that neither have stored filter rows (the
  // configuration applied before) nor are among the accepted IDs. Nothing
  // stale is nothing to delete: true.
  bool maybeDeleteStaleFilterResults(const std::set<std::int32_t>& audienceIDs);

  // The leaf results of every evaluated audience, in audience ID order, and
  // each audience rolled over (previous = what this bundle carries). Tag 4
  // is true on an audience's first bundle; tag 3 holds the previous results
  // only when they changed. Results that do not decode (6020) or hold no
  // status bit (6021) are left out. The output is empty when nothing is to be
  // bundled; none with false when the read (6019) or the write (6022) fails,
  // and then nothing is rolled over.
  bool resultsForBundling(std::optional<std::vector<std::shared_ptr<ANMPBAudienceLeafFilterResult>>>* results);
  // Clears the bits of every session-scoped filter; an audience left without
  // a status bit loses its stored result (6040-6043).
  bool clearEvaluationResultsForSessionScopedFilters();

  // ---- Any thread ----

  // Status and result bit both set. False for no result or empty current
  // results; current results without a status or a result list (also when
  // they do not decode) are reported (level 2, 6023).
  static bool isFilterResult(const std::shared_ptr<VUZFilterResult>& filterResult, std::int32_t filterID);
  // The current result with the filter's bits set: status when an evaluation
  // is given (cleared when none), result when it is true. The lists grow with
  // zero words to reach the filter. The timestamps are the cache's for the
  // audience; the previous results stay as they were.
  static std::shared_ptr<VUZFilterResult> updatedFilterResultWithFilterID(
      std::int32_t filterID, std::int32_t audienceID, const std::shared_ptr<VUZFilterResult>& currentFilterResult,
      std::optional<bool> newEvaluationResult, const VUZAudienceTimestampsCache& audienceTimestampsCache);

 private:
  explicit VUZAudience(std::shared_ptr<VUZDatabase> database) : database_(std::move(database)) {}

  template <class Filter, class Evaluate>
  bool evaluateFilters(const std::vector<std::shared_ptr<Filter>>& filters, const std::string& displayName,
                       double timestamp, const std::shared_ptr<VUZAudienceTimestampsCache>& audienceTimestampsCache,
                       const Evaluate& evaluate);

  const std::shared_ptr<VUZDatabase> database_;
  // The buffer each written result is encoded into, kept for its capacity.
  ns::Data encodedResult_;
  // What an evaluation keeps of each audience its filters belong to: the
  // stored result, its bit lists and whether it changed. Every bundled event
  // meets its audiences again, so the entries and their buffers are kept
  // from one evaluation to the next instead of made and freed each time.
  struct AudienceState {
    std::int32_t audienceID = 0;
    bool stored = false;  // a result row was read
    std::optional<ns::Data> currentResults;
    std::optional<ns::Data> previousResults;
    std::vector<std::uint64_t> status;
    std::vector<std::uint64_t> results;
    bool updated = false;
    // The audience's times in the call's cache, once loaded in this call.
    std::optional<VUZAudienceTimestampsCache::Audience> times;
  };
  std::vector<AudienceState> audienceStates_;
  // Audience ID -> its state's position, ascending; kept for its capacity.
  std::vector<std::pair<std::int32_t, std::size_t>> audienceIndex_;
};

// One audience of a configuration against the limits of the remote settings
// and the audience IDs accepted so far. The first failing check sets the
// error (code 9 the audience, 10 an event filter, 11 a property filter) and
// answers false. Names are checked before translation.
bool VUZIsValidAudienceProto(const std::shared_ptr<ANMPBAudience>& audience,
                             const std::set<std::int32_t>& acceptedAudienceIDs, VUZRemoteSettings& settings,
                             ns::Error* error);
// The same against the measurement code's settings (VUZMeasurementRemoteConfig).
bool VUZIsValidAudienceProto(const std::shared_ptr<ANMPBAudience>& audience,
                             const std::set<std::int32_t>& acceptedAudienceIDs, ns::Error* error);
