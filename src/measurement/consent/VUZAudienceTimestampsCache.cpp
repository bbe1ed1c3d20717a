#include "measurement/consent/VUZAudienceTimestampsCache.h"

#include <algorithm>

#include "measurement/consent/VUZAudienceFields.h"
#include "measurement/consent/VUZAudienceResultData.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/VUZAudienceFilter.h"

namespace {

constexpr std::uint32_t kEvalTimestampsTag = 2;  // of a SequenceFilterResultTimestamp

// The current results of a stored result, decoded; null when there are none
// or they do not decode.
std::shared_ptr<ANMPBResultData> currentResultData(const std::optional<ns::Data>& currentResults) {
  if (!currentResults) return nullptr;
  return ANMPBResultData::initWithBuffer(*currentResults);
}

}  // namespace

// ---- Sequence cache -------------------------------------------------------------

std::optional<std::vector<double>> VUZSequenceTimestampsCache::sequenceTimestampsForFilterID(
    std::int32_t filterID) const {
  const auto found = allSequenceTimestampsByFilterID_.find(filterID);
  if (found == allSequenceTimestampsByFilterID_.end()) return std::nullopt;
  return found->second;
}

void VUZSequenceTimestampsCache::addEventFilterTimestamp(double timestamp, std::int32_t filterID) {
  std::vector<double>& times = allSequenceTimestampsByFilterID_[filterID];
  if (!times.empty()) {
    const double last = times.back();
    if (last > timestamp) {
      VUZMeasurementMonitor().logWithLevel(5, 42000, "Adding a sequence timestamp less than the last added timestamp");
    }
    if (VUZWholeSecondsFromTimestamp(last) == VUZWholeSecondsFromTimestamp(timestamp)) return;
  }
  EncodedTimes& encoded = encodedTimesByFilterID_[filterID];
  if (!times.empty() && times.back() > timestamp) encoded.ascending = false;
  if (encoded.ascending) {
    VUZAppendVarintField(encoded.bytes, kEvalTimestampsTag,
                         static_cast<std::uint64_t>(VUZWholeSecondsFromTimestamp(timestamp)));
  }
  times.push_back(timestamp);
}

void VUZSequenceTimestampsCache::setUserPropertyTimestamp(double timestamp, std::int32_t filterID) {
  std::vector<double>& times = allSequenceTimestampsByFilterID_[filterID];
  if (!times.empty() && times.back() > timestamp) {
    VUZMeasurementMonitor().logWithLevel(5, 42001, "Setting a sequence timestamp less than the last set timestamp");
  }
  times.assign(1, timestamp);
  EncodedTimes& encoded = encodedTimesByFilterID_[filterID];
  encoded.bytes.clear();
  encoded.ascending = true;
  VUZAppendVarintField(encoded.bytes, kEvalTimestampsTag, static_cast<std::uint64_t>(VUZWholeSecondsFromTimestamp(timestamp)));
}

ns::Array VUZSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
  ns::Array entries;
  for (const auto& [filterID, times] : allSequenceTimestampsByFilterID_) {
    // Times are added in order but for out-of-order evaluations: sort only then.
    std::vector<double> sorted;
    const std::vector<double>* ascending = &times;
    if (!std::is_sorted(times.begin(), times.end())) {
      sorted = times;
      std::sort(sorted.begin(), sorted.end());
      ascending = &sorted;
    }
    ns::Array seconds;
    seconds.reserve(ascending->size());
    for (double time : *ascending) seconds.emplace_back(VUZWholeSecondsFromTimestamp(time));
    auto entry = ANMPBSequenceFilterResultTimestamp::initWithMessageInfo();
    NANOSetInt32(entry, ANMPBSequenceFilterResultTimestampField::filter_id, filterID);
    NANOSetArray(entry, ANMPBSequenceFilterResultTimestampField::eval_timestamps, ns::Value(std::move(seconds)));
    entries.emplace_back(std::move(entry));
  }
  return entries;
}

void VUZSequenceTimestampsCache::appendEncodedSequenceTimestamps(ns::Data& out) const {
  constexpr std::uint32_t kSequenceTimestampsTag = 4, kFilterIDTag = 1;
  ns::Data sortedBytes;
  for (const auto& [filterID, times] : allSequenceTimestampsByFilterID_) {
    const auto found = encodedTimesByFilterID_.find(filterID);
    const ns::Data* bytes = nullptr;
    if (found != encodedTimesByFilterID_.end() && found->second.ascending) {
      bytes = &found->second.bytes;
    } else {
      std::vector<double> sorted = times;
      std::sort(sorted.begin(), sorted.end());
      sortedBytes.clear();
      for (double time : sorted) {
        VUZAppendVarintField(sortedBytes, kEvalTimestampsTag, static_cast<std::uint64_t>(VUZWholeSecondsFromTimestamp(time)));
      }
      bytes = &sortedBytes;
    }
    const std::uint64_t id = VUZInt32FieldValue(filterID);
    VUZAppendMessageFieldHead(out, kSequenceTimestampsTag, VUZVarintFieldSize(kFilterIDTag, id) + bytes->size());
    VUZAppendVarintField(out, kFilterIDTag, id);
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
}

// ---- Audience cache -------------------------------------------------------------

void VUZAudienceTimestampsCache::populateCachedTimestamps(const std::shared_ptr<VUZFilterResult>& filterResult,
                                                          std::int32_t audienceID) {
  static const std::optional<ns::Data> kNone;
  populateCachedTimestamps(filterResult ? filterResult->currentResults() : kNone, audienceID);
}

void VUZAudienceTimestampsCache::populateCachedTimestamps(const std::optional<ns::Data>& currentResults,
                                                          std::int32_t audienceID) {
  const bool needsDynamic = !cachedDynamicFilterEvaluationTimestamps_.contains(audienceID);
  const bool needsSequence = !cachedSequenceEvaluationTimestamps_.contains(audienceID);
  if (!needsDynamic && !needsSequence) return;
  const auto resultData = currentResultData(currentResults);
  if (needsDynamic) {
    std::map<std::int32_t, double> times;
    for (const auto& entry :
         VUZMessagesOfField<ANMPBDynamicFilterResultTimestamp>(resultData, ANMPBResultDataField::dynamic_filter_timestamps)) {
      times[NANOGetInt32(entry, ANMPBDynamicFilterResultTimestampField::filter_id)] =
          static_cast<double>(NANOGetInt64(entry, ANMPBDynamicFilterResultTimestampField::timestamp));
    }
    cachedDynamicFilterEvaluationTimestamps_.emplace(audienceID, std::move(times));
  }
  if (needsSequence) {
    auto cache = VUZSequenceTimestampsCache::initWithAudienceID(audienceID);
    for (const auto& entry :
         VUZMessagesOfField<ANMPBSequenceFilterResultTimestamp>(resultData, ANMPBResultDataField::sequence_filter_timestamps)) {
      const ns::Value times = NANOGetArray(entry, ANMPBSequenceFilterResultTimestampField::eval_timestamps);
      const ns::Array* list = times.ifArray();
      if (!list || list->empty() || !list->back().isInteger()) continue;
      cache->addEventFilterTimestamp(static_cast<double>(list->back().asInteger()),
                                     NANOGetInt32(entry, ANMPBSequenceFilterResultTimestampField::filter_id));
    }
    cachedSequenceEvaluationTimestamps_.emplace(audienceID, std::move(cache));
  }
}

void VUZAudienceTimestampsCache::addEvaluationTimestamp(double timestamp, const VUZAudienceFilter& filter) {
  const std::int32_t audienceID = filter.audienceID();
  if (filter.isSequence()) {
    auto& cache = cachedSequenceEvaluationTimestamps_[audienceID];
    if (!cache) cache = VUZSequenceTimestampsCache::initWithAudienceID(audienceID);
    if (dynamic_cast<const VUZEventFilter*>(&filter) != nullptr) {
      cache->addEventFilterTimestamp(timestamp, filter.filterID());
    } else {
      cache->setUserPropertyTimestamp(timestamp, filter.filterID());
    }
    return;
  }
  if (!filter.isDynamic() && !filter.isSessionScoped()) return;
  const auto audience = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  if (audience == cachedDynamicFilterEvaluationTimestamps_.end()) return;
  std::map<std::int32_t, double>& times = audience->second;
  const auto stored = times.find(filter.filterID());
  if (timestamp > (stored == times.end() ? 0.0 : stored->second)) {  // none stored counts as 0
    times[filter.filterID()] = timestamp;
  } else {
    VUZMeasurementMonitor().logWithLevel(5, 6037,
                                         "Candidate evaluation timestamp is earlier than cached evaluation timestamp");
  }
}

ns::Array VUZAudienceTimestampsCache::dynamicTimestampsForAudienceID(std::int32_t audienceID) const {
  ns::Array entries;
  const auto audience = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  if (audience == cachedDynamicFilterEvaluationTimestamps_.end()) return entries;
  for (const auto& [filterID, time] : audience->second) {
    auto entry = ANMPBDynamicFilterResultTimestamp::initWithMessageInfo();
    NANOSetInt32(entry, ANMPBDynamicFilterResultTimestampField::filter_id, filterID);
    NANOSetInt64(entry, ANMPBDynamicFilterResultTimestampField::timestamp, VUZWholeSecondsFromTimestamp(time));
    entries.emplace_back(std::move(entry));
  }
  return entries;
}

void VUZAudienceTimestampsCache::appendEncodedTimestamps(std::int32_t audienceID, ns::Data& out) const {
  constexpr std::uint32_t kDynamicTimestampsTag = 3, kFilterIDTag = 1, kTimestampTag = 2;
  const auto audience = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  if (audience != cachedDynamicFilterEvaluationTimestamps_.end()) {
    for (const auto& [filterID, time] : audience->second) {
      const std::uint64_t id = VUZInt32FieldValue(filterID);
      const auto seconds = static_cast<std::uint64_t>(VUZWholeSecondsFromTimestamp(time));
      VUZAppendMessageFieldHead(out, kDynamicTimestampsTag,
                                VUZVarintFieldSize(kFilterIDTag, id) + VUZVarintFieldSize(kTimestampTag, seconds));
      VUZAppendVarintField(out, kFilterIDTag, id);
      VUZAppendVarintField(out, kTimestampTag, seconds);
    }
  }
  const auto sequence = cachedSequenceEvaluationTimestamps_.find(audienceID);
  if (sequence != cachedSequenceEvaluationTimestamps_.end() && sequence->second) {
    sequence->second->appendEncodedSequenceTimestamps(out);
  }
}

std::optional<ns::Array> VUZAudienceTimestampsCache::sequenceTimestampsForAudienceID(std::int32_t audienceID) const {
  const auto found = cachedSequenceEvaluationTimestamps_.find(audienceID);
  if (found == cachedSequenceEvaluationTimestamps_.end() || !found->second) return std::nullopt;
  return found->second->sequenceFilterResultTimestamps();
}
