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
#include <vector>

#include "foundation/Value.h"

class VUZAudienceFilter;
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
  const std::map<std::int32_t, std::vector<double>>& allSequenceTimestampsByFilterID() const {
    return allSequenceTimestampsByFilterID_;
  }

 private:
  explicit VUZSequenceTimestampsCache(std::int32_t audienceID) : audienceID_(audienceID) {}
  const std::int32_t audienceID_;
  std::map<std::int32_t, std::vector<double>> allSequenceTimestampsByFilterID_;
  // Per filter, its times as encoded eval_timestamps fields, kept while the
  // times are in ascending order (as they are but for out-of-order
  // evaluations): a filter's times grow through a run and are written with
  // every event, so they are encoded once each, not again for every write.
  struct EncodedTimes {
    ns::Data bytes;
    bool ascending = true;
  };
  std::map<std::int32_t, EncodedTimes> encodedTimesByFilterID_;
};

class VUZAudienceTimestampsCache {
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

  const std::map<std::int32_t, std::map<std::int32_t, double>>& cachedDynamicFilterEvaluationTimestamps() const {
    return cachedDynamicFilterEvaluationTimestamps_;
  }
  const std::map<std::int32_t, std::shared_ptr<VUZSequenceTimestampsCache>>& cachedSequenceEvaluationTimestamps()
      const {
    return cachedSequenceEvaluationTimestamps_;
  }

 private:
  std::map<std::int32_t, std::map<std::int32_t, double>> cachedDynamicFilterEvaluationTimestamps_;
  std::map<std::int32_t, std::shared_ptr<VUZSequenceTimestampsCache>> cachedSequenceEvaluationTimestamps_;
};
