#pragma once
// The evaluation times that one bundling run carries from filter to filter
// and writes into the audiences' results.
//
// Per audience the cache holds a dynamic map (filter ID -> the latest
// true-evaluation time of each dynamic or session-scoped filter) and a
// sequence cache (filter ID -> the true-evaluation times of each sequence
// filter). An audience is loaded from its stored result on first use; only
// the last stored time of each sequence filter comes back into a new run.
// Times are seconds since 1970 (double) here and whole seconds, truncated
// toward zero, once written into a result.
//
// Out-of-order times are kept and only reported (level 5): 6037 keeps the
// later stored dynamic time, 42000 keeps both sequence times, 42001 keeps
// the new one. Stored results that do not decode load as empty.
//
// Not thread-safe: one bundling run on the measurement worker queue owns a cache.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/KeyedHash.h"
#include "foundation/Value.h"

class VUZAudienceFilter;
class VUZEventFilter;
class VUZPropertyFilter;
class VUZFilterResult;

class VUZSequenceTimestampsCache {
 public:
  static std::shared_ptr<VUZSequenceTimestampsCache> initWithAudienceID(std::int32_t audienceID) {
    return std::shared_ptr<VUZSequenceTimestampsCache>(new VUZSequenceTimestampsCache(audienceID));
  }

  // A copy of the filter's times in the order added; none when it has none.
  std::optional<std::vector<double>> sequenceTimestampsForFilterID(std::int32_t filterID) const;
  // An event filter's time: appended unless the last time has the same whole
  // second (then nothing is added); a time before the last one is reported
  // (42000) and added all the same.
  void addEventFilterTimestamp(double timestamp, std::int32_t filterID);
  // A property filter's time replaces the filter's times; one before the
  // last is reported (42001).
  void setUserPropertyTimestamp(double timestamp, std::int32_t filterID);
  // One SequenceFilterResultTimestamp per filter, ascending by filter ID,
  // each with its times sorted ascending in whole seconds (a filter without
  // times gives an entry without times).
  ns::Array sequenceFilterResultTimestamps() const;
  // The same entries encoded as the sequence timestamps (tag 4) of a
  // ResultData, appended to `out`.
  void appendEncodedSequenceTimestamps(ns::Data& out) const;
  std::int32_t audienceID() const { return audienceID_; }
  // Filter ID -> its times in the order added.
  std::map<std::int32_t, std::vector<double>> allSequenceTimestampsByFilterID() const;

 private:
  explicit VUZSequenceTimestampsCache(std::int32_t audienceID) : audienceID_(audienceID) {}
  // One filter's times, with the same as encoded eval_timestamps fields, kept
  // while the times are in ascending order (as they are but for out-of-order
  // evaluations): a filter's times grow through a run and are written with
  // every event, so they are encoded once each, not again for every write.
  struct FilterTimes {
    std::int32_t filterID = 0;
    std::vector<double> times;
    ns::Data encoded;
    bool ascending = true;
  };
  FilterTimes& timesOfFilter(std::int32_t filterID);
  const std::int32_t audienceID_;
  // Ascending by filter ID: walked in that order for every write, and an
  // audience has few filters.
  std::vector<FilterTimes> filters_;
};

class VUZAudienceTimestampsCache {
  struct AudienceTimes;

 public:
  VUZAudienceTimestampsCache() = default;
  VUZAudienceTimestampsCache(const VUZAudienceTimestampsCache&) = delete;
  VUZAudienceTimestampsCache& operator=(const VUZAudienceTimestampsCache&) = delete;

  // Loads the audience's stored times from its result (null: none), each
  // half only when the cache does not hold it yet.
  void populateCachedTimestamps(const std::shared_ptr<VUZFilterResult>& filterResult, std::int32_t audienceID);
  // The same from a result's current results (none: no result).
  void populateCachedTimestamps(const std::optional<ns::Data>& currentResults, std::int32_t audienceID);
  // A true evaluation's time. A sequence filter's goes to the audience's
  // sequence cache (made when missing); a dynamic or session-scoped filter's
  // replaces the stored one when later (else 6037), and is dropped when the
  // audience was never loaded; any other filter keeps no time.
  void addEvaluationTimestamp(double timestamp, const VUZAudienceFilter& filter);
  // One DynamicFilterResultTimestamp per entry of the audience's dynamic map,
  // ascending by filter ID, in whole seconds; empty when there is none.
  ns::Array dynamicTimestampsForAudienceID(std::int32_t audienceID) const;
  // The audience's sequence entries; none when it has no sequence cache.
  std::optional<ns::Array> sequenceTimestampsForAudienceID(std::int32_t audienceID) const;
  // The audience's dynamic timestamps (tag 3) and, when it has a sequence
  // cache, its sequence timestamps (tag 4), encoded as those fields of a
  // ResultData and appended to `out`: the bytes encoding a ResultData of the
  // two lists above would give.
  void appendEncodedTimestamps(std::int32_t audienceID, ns::Data& out) const;

  // The same for the evaluator, which meets an audience's filters one after
  // another and then writes its result: the audience's times, loaded as
  // populateCachedTimestamps does, handed back so that adding and writing
  // need not look the audience up again. The reference lasts as long as the
  // cache.
  class Audience {
   private:
    friend class VUZAudienceTimestampsCache;
    explicit Audience(AudienceTimes& times) : times_(&times) {}
    AudienceTimes* times_;
  };
  Audience populatedAudience(const std::optional<ns::Data>& currentResults, std::int32_t audienceID);
  void addEvaluationTimestamp(double timestamp, const VUZEventFilter& filter, Audience audience);
  void addEvaluationTimestamp(double timestamp, const VUZPropertyFilter& filter, Audience audience);
  void appendEncodedTimestamps(Audience audience, ns::Data& out) const;

  // Audience ID -> (filter ID -> time) of every audience with a dynamic map.
  std::map<std::int32_t, std::map<std::int32_t, double>> cachedDynamicFilterEvaluationTimestamps() const;
  // Audience ID -> its sequence cache, for every audience that has one.
  std::map<std::int32_t, std::shared_ptr<VUZSequenceTimestampsCache>> cachedSequenceEvaluationTimestamps() const;

 private:
  struct AudienceTimes {
    // Filter ID -> time, ascending by filter ID; none until loaded.
    std::optional<std::vector<std::pair<std::int32_t, double>>> dynamic;
    std::shared_ptr<VUZSequenceTimestampsCache> sequence;  // null until loaded or first added to
  };
  void load(const std::optional<ns::Data>& currentResults, std::int32_t audienceID, AudienceTimes& times);
  template <bool isEventFilter>
  void addTimestamp(double timestamp, const VUZAudienceFilter& filter, AudienceTimes& times);
  void appendEncoded(const AudienceTimes& times, ns::Data& out) const;
  // By audience ID (from the configuration the server sends: keyed per
  // process); the entries stay where they are while others are added.
  std::unordered_map<std::int32_t, AudienceTimes, ns::KeyedIntegerHash> audiences_;
};
