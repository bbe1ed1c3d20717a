/*
 * Keeps the true-evaluation times of filters per audience and turns them into result fields,
 * either as message objects or as encoded bytes. Loading fills an audience's dynamic and sequence
 * halves from its stored result, new evaluations are then added to them, and the write methods
 * read them without changing them. A half that exists is not loaded again, so an audience should
 * be loaded before times are added to it. Both halves are vectors kept ascending by filter ID,
 * which the binary searches and the write order rely on.
 */
#include "measurement/consent/VUZAudienceTimestampsCache.h"

#include <algorithm>

#include "foundation/NoDestroy.h"
#include "measurement/consent/VUZAudienceFields.h"
#include "measurement/consent/VUZAudienceResultData.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/VUZAudienceFilter.h"

namespace {

// Used both for the bytes kept with each filter and for the bytes built again after a sort, so
// that the two ways give the same field.
constexpr std::uint32_t kEvalTimestampsTag = 2;  // of a SequenceFilterResultTimestamp

// The current results of a stored result, decoded; null when there are none
// or they do not decode.
std::shared_ptr<ANMPBResultData> currentResultData(const std::optional<ns::Data>& currentResults) {
  if (!currentResults) return nullptr;
  return ANMPBResultData::initWithBuffer(*currentResults);
}

}  // namespace

// ---- Sequence cache -------------------------------------------------------------

VUZSequenceTimestampsCache::FilterTimes& VUZSequenceTimestampsCache::timesOfFilter(std::int32_t filterID) {
  // Filters mostly come in ascending order: look at the end first.
  if (filters_.empty() || filters_.back().filterID < filterID) {
    // An ID above the last one can be appended without a search and leaves the vector ascending.
    // The reference returned is good only until another filter is added, since growing the vector
    // moves its entries.
    filters_.emplace_back().filterID = filterID;
    return filters_.back();
  }
  const auto found = std::lower_bound(filters_.begin(), filters_.end(), filterID,
                                      [](const FilterTimes& entry, std::int32_t id) { return entry.filterID < id; });
  if (found != filters_.end() && found->filterID == filterID) return *found;
  // The search stopped at the first larger ID, so inserting there keeps the order: with filters 2
  // and 9 held, ID 5 goes in before 9.
  FilterTimes& entry = *filters_.emplace(found);
  entry.filterID = filterID;
  return entry;
}

std::optional<std::vector<double>> VUZSequenceTimestampsCache::sequenceTimestampsForFilterID(
    std::int32_t filterID) const {
  const auto found = std::lower_bound(filters_.begin(), filters_.end(), filterID,
                                      [](const FilterTimes& entry, std::int32_t id) { return entry.filterID < id; });
  if (found == filters_.end() || found->filterID != filterID) return std::nullopt;
  return found->times;
}

std::map<std::int32_t, std::vector<double>> VUZSequenceTimestampsCache::allSequenceTimestampsByFilterID() const {
  std::map<std::int32_t, std::vector<double>> all;
  // The filters are walked in ascending order, so the end is the right hint for each insertion and
  // no search of the map is needed.
  for (const FilterTimes& entry : filters_) all.emplace_hint(all.end(), entry.filterID, entry.times);
  return all;
}

// Keeps the filter's times and their encoded bytes in step. The new time is compared with the last
// one added, not with all of them: 300, 250, 300 keeps three times, because the last 300 is
// checked against 250.
void VUZSequenceTimestampsCache::addEventFilterTimestamp(double timestamp, std::int32_t filterID) {
  FilterTimes& entry = timesOfFilter(filterID);
  std::vector<double>& times = entry.times;
  if (!times.empty()) {
    const double last = times.back();
    if (last > timestamp) {
      VUZMeasurementMonitor().logWithLevel(5, 42000, "Adding a sequence timestamp less than the last added timestamp");
    }
    // Results hold whole seconds, so a second time such as 1000.9 after 1000.2 would only repeat
    // 1000. The first one, 1000.2, is the one that stays.
    if (VUZWholeSecondsFromTimestamp(last) == VUZWholeSecondsFromTimestamp(timestamp)) return;
  }
  // From here on the encoded bytes no longer follow the times: nothing more is appended to them,
  // and the writer sorts and encodes the times itself. The flag stays false until the times are
  // replaced as a whole.
  if (!times.empty() && times.back() > timestamp) entry.ascending = false;
  if (entry.ascending) {
    // This must happen exactly when the time below is stored, or the kept bytes and the times
    // would give different results.
    VUZAppendVarintField(entry.encoded, kEvalTimestampsTag,
                         static_cast<std::uint64_t>(VUZWholeSecondsFromTimestamp(timestamp)));
  }
  times.push_back(timestamp);
}

void VUZSequenceTimestampsCache::setUserPropertyTimestamp(double timestamp, std::int32_t filterID) {
  FilterTimes& entry = timesOfFilter(filterID);
  std::vector<double>& times = entry.times;
  if (!times.empty() && times.back() > timestamp) {
    VUZMeasurementMonitor().logWithLevel(5, 42001, "Setting a sequence timestamp less than the last set timestamp");
  }
  // With a single time left the order is ascending by definition, so the flag is set again and the
  // bytes start afresh. Without the clearing, the bytes of the replaced time would still be
  // written.
  times.assign(1, timestamp);
  entry.encoded.clear();
  entry.ascending = true;
  VUZAppendVarintField(entry.encoded, kEvalTimestampsTag,
                       static_cast<std::uint64_t>(VUZWholeSecondsFromTimestamp(timestamp)));
}

ns::Array VUZSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
  ns::Array entries;
  for (const FilterTimes& filter : filters_) {
    const std::vector<double>& times = filter.times;
    // Times are added in order but for out-of-order evaluations: sort only then.
    std::vector<double> sorted;
    const std::vector<double>* ascending = &times;
    // Sorting works on a copy because the order of adding must survive: the next added time is
    // compared with the last one added, not with the largest.
    if (!std::is_sorted(times.begin(), times.end())) {
      sorted = times;
      std::sort(sorted.begin(), sorted.end());
      ascending = &sorted;
    }
    ns::Array seconds;
    seconds.reserve(ascending->size());
    // Truncation never reverses the order of two times, so sorting the doubles first also leaves
    // the whole seconds ascending.
    for (double time : *ascending) seconds.emplace_back(VUZWholeSecondsFromTimestamp(time));
    auto entry = ANMPBSequenceFilterResultTimestamp::initWithMessageInfo();
    NANOSetInt32(entry, ANMPBSequenceFilterResultTimestampField::filter_id, filter.filterID);
    NANOSetArray(entry, ANMPBSequenceFilterResultTimestampField::eval_timestamps, ns::Value(std::move(seconds)));
    entries.emplace_back(std::move(entry));
  }
  return entries;
}

// Writes what sequenceFilterResultTimestamps would give once encoded, but without building
// messages. For filters whose times came in order the kept bytes are copied as they are.
void VUZSequenceTimestampsCache::appendEncodedSequenceTimestamps(ns::Data& out) const {
  constexpr std::uint32_t kSequenceTimestampsTag = 4, kFilterIDTag = 1;
  // Declared outside the loop so that its storage is reused from one out-of-order filter to the
  // next; it is therefore cleared before each use.
  ns::Data sortedBytes;
  for (const FilterTimes& filter : filters_) {
    const ns::Data* bytes = &filter.encoded;
    if (!filter.ascending) {
      std::vector<double> sorted = filter.times;
      std::sort(sorted.begin(), sorted.end());
      sortedBytes.clear();
      for (double time : sorted) {
        VUZAppendVarintField(sortedBytes, kEvalTimestampsTag,
                             static_cast<std::uint64_t>(VUZWholeSecondsFromTimestamp(time)));
      }
      bytes = &sortedBytes;
    }
    const std::uint64_t id = VUZInt32FieldValue(filter.filterID);
    // The length of a nested message comes before its content, so the size is worked out first. It
    // must cover exactly the two parts appended below, the filter ID field and the times.
    VUZAppendMessageFieldHead(out, kSequenceTimestampsTag, VUZVarintFieldSize(kFilterIDTag, id) + bytes->size());
    VUZAppendVarintField(out, kFilterIDTag, id);
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
}

// ---- Audience cache -------------------------------------------------------------

void VUZAudienceTimestampsCache::populateCachedTimestamps(const std::shared_ptr<VUZFilterResult>& filterResult,
                                                          std::int32_t audienceID) {
  // A null result is treated as a result without current results, so the audience still ends up
  // loaded, with both halves empty.
  static const std::optional<ns::Data>& kNone = ns::neverDestroyed<std::optional<ns::Data>>(std::optional<ns::Data>{});
  populateCachedTimestamps(filterResult ? filterResult->currentResults() : kNone, audienceID);
}

void VUZAudienceTimestampsCache::populateCachedTimestamps(const std::optional<ns::Data>& currentResults,
                                                          std::int32_t audienceID) {
  // The index operator makes the audience's entry when it is missing, and load then fills
  // whichever half is absent.
  load(currentResults, audienceID, audiences_[audienceID]);
}

// After this call both halves exist, so a dynamic or session-scoped time added through the handle
// is not dropped for want of a loaded audience.
VUZAudienceTimestampsCache::Audience VUZAudienceTimestampsCache::populatedAudience(
    const std::optional<ns::Data>& currentResults, std::int32_t audienceID) {
  AudienceTimes& times = audiences_[audienceID];
  load(currentResults, audienceID, times);
  return Audience(times);
}

void VUZAudienceTimestampsCache::load(const std::optional<ns::Data>& currentResults, std::int32_t audienceID,
                                      AudienceTimes& times) {
  // The halves are checked separately because a sequence filter's time can create the sequence
  // cache before any load. Such an audience still gets its dynamic map here, but keeps the
  // sequence cache it has, and the stored sequence times are not read.
  const bool needsDynamic = !times.dynamic;
  const bool needsSequence = !times.sequence;
  if (!needsDynamic && !needsSequence) return;
  const auto resultData = currentResultData(currentResults);
  // A stored row lists each filter once, in ascending order, but a damaged
  // one may hold any number in any order: its entries are sorted once
  // (stably, so that entries of one filter keep their order) instead of
  // each being put in its place among the others.
  const auto byFilter = [](const std::pair<std::int32_t, double>& a, const std::pair<std::int32_t, double>& b) {
    return a.first < b.first;
  };
  std::vector<std::pair<std::int32_t, double>> entries;
  if (needsDynamic) {
    for (const auto& entry : VUZMessagesOfField<ANMPBDynamicFilterResultTimestamp>(
             resultData, ANMPBResultDataField::dynamic_filter_timestamps)) {
      entries.emplace_back(NANOGetInt32(entry, ANMPBDynamicFilterResultTimestampField::filter_id),
                           static_cast<double>(NANOGetInt64(entry, ANMPBDynamicFilterResultTimestampField::timestamp)));
    }
    // Entries (5, 500), (2, 200), (5, 550) become (2, 200), (5, 500), (5, 550). Equal IDs are now
    // neighbours in their stored order, so comparing with the last kept entry is enough to find a
    // repeat.
    std::stable_sort(entries.begin(), entries.end(), byFilter);
    // The map is created even when there are no entries: its presence marks the audience as loaded
    // and lets later dynamic times in.
    auto& dynamic = times.dynamic.emplace();
    dynamic.reserve(entries.size());
    for (const auto& [filterID, time] : entries) {
      // A later entry of the same filter replaces an earlier one.
      if (!dynamic.empty() && dynamic.back().first == filterID) {
        // The position in the stored list decides here, not the size of the time, so an earlier
        // time that stands later would win.
        dynamic.back().second = time;
      } else {
        dynamic.emplace_back(filterID, time);
      }
    }
  }
  if (needsSequence) {
    entries.clear();
    for (const auto& entry : VUZMessagesOfField<ANMPBSequenceFilterResultTimestamp>(
             resultData, ANMPBResultDataField::sequence_filter_timestamps)) {
      const ns::Value stored = NANOGetArray(entry, ANMPBSequenceFilterResultTimestampField::eval_timestamps);
      const ns::Array* list = stored.ifArray();
      // Lists are written in ascending order, so the last element is the latest time. A filter
      // whose list is missing, empty or does not end in an integer is left out of the cache
      // altogether.
      if (!list || list->empty() || !list->back().isInteger()) continue;
      entries.emplace_back(NANOGetInt32(entry, ANMPBSequenceFilterResultTimestampField::filter_id),
                           static_cast<double>(list->back().asInteger()));
    }
    std::stable_sort(entries.begin(), entries.end(), byFilter);
    auto cache = VUZSequenceTimestampsCache::initWithAudienceID(audienceID);
    // The entries are sorted by ID, so each filter is found or appended at the end of the cache. A
    // filter listed twice with different seconds gets both times, checked as newly added ones are.
    for (const auto& [filterID, time] : entries) cache->addEventFilterTimestamp(time, filterID);
    times.sequence = std::move(cache);
  }
}

// The flag picks between appending and replacing for sequence filters; it is fixed at compile
// time, so a caller that knows the filter's type pays for no cast.
template <bool isEventFilter>
void VUZAudienceTimestampsCache::addTimestamp(double timestamp, const VUZAudienceFilter& filter,
                                              AudienceTimes& times) {
  if (filter.isSequence()) {
    if (!times.sequence) times.sequence = VUZSequenceTimestampsCache::initWithAudienceID(filter.audienceID());
    if constexpr (isEventFilter) {
      times.sequence->addEventFilterTimestamp(timestamp, filter.filterID());
    } else {
      times.sequence->setUserPropertyTimestamp(timestamp, filter.filterID());
    }
    return;
  }
  if (!filter.isDynamic() && !filter.isSessionScoped()) return;
  // Without a loaded map there is no stored time to compare with, so the new time is dropped
  // rather than starting a map, which would keep a later load from reading the stored ones.
  if (!times.dynamic) return;
  auto& dynamic = *times.dynamic;
  const std::int32_t filterID = filter.filterID();
  const auto stored = std::lower_bound(dynamic.begin(), dynamic.end(), filterID,
                                       [](const auto& entry, std::int32_t id) { return entry.first < id; });
  const bool known = stored != dynamic.end() && stored->first == filterID;
  // Only a strictly later time is taken. With 200.5 stored, both 200.5 and 100 are reported and
  // change nothing; for a filter not yet known, so are 0 and -3.7.
  if (timestamp > (known ? stored->second : 0.0)) {  // none stored counts as 0
    if (known) {
      stored->second = timestamp;
    } else {
      // The search gave the place of the first larger ID, so inserting there keeps the map
      // ascending.
      dynamic.emplace(stored, filterID, timestamp);
    }
  } else {
    VUZMeasurementMonitor().logWithLevel(5, 6037,
                                         "Candidate evaluation timestamp is earlier than cached evaluation timestamp");
  }
}

void VUZAudienceTimestampsCache::addEvaluationTimestamp(double timestamp, const VUZAudienceFilter& filter) {
  const std::int32_t audienceID = filter.audienceID();
  if (filter.isSequence()) {
    // A sequence filter's time makes the audience's sequence cache.
    AudienceTimes& times = audiences_[audienceID];
    // Only the general filter type is known here, so the kind is found at run time; whatever is
    // not an event filter has its times replaced rather than appended.
    if (dynamic_cast<const VUZEventFilter*>(&filter) != nullptr) {
      addTimestamp<true>(timestamp, filter, times);
    } else {
      addTimestamp<false>(timestamp, filter, times);
    }
    return;
  }
  // A plain lookup is used so that a filter of an unknown audience does not leave an empty entry
  // behind.
  const auto found = audiences_.find(audienceID);
  if (found == audiences_.end()) return;
  addTimestamp<true>(timestamp, filter, found->second);  // the kind matters only to sequence filters
}

void VUZAudienceTimestampsCache::addEvaluationTimestamp(double timestamp, const VUZEventFilter& filter,
                                                        Audience audience) {
  addTimestamp<true>(timestamp, filter, *audience.times_);
}

void VUZAudienceTimestampsCache::addEvaluationTimestamp(double timestamp, const VUZPropertyFilter& filter,
                                                        Audience audience) {
  addTimestamp<false>(timestamp, filter, *audience.times_);
}

ns::Array VUZAudienceTimestampsCache::dynamicTimestampsForAudienceID(std::int32_t audienceID) const {
  ns::Array entries;
  const auto audience = audiences_.find(audienceID);
  if (audience == audiences_.end() || !audience->second.dynamic) return entries;
  for (const auto& [filterID, time] : *audience->second.dynamic) {
    auto entry = ANMPBDynamicFilterResultTimestamp::initWithMessageInfo();
    NANOSetInt32(entry, ANMPBDynamicFilterResultTimestampField::filter_id, filterID);
    // The cache keeps the fraction and only the written value loses it: 200.5 is stored, 200 is
    // written.
    NANOSetInt64(entry, ANMPBDynamicFilterResultTimestampField::timestamp, VUZWholeSecondsFromTimestamp(time));
    entries.emplace_back(std::move(entry));
  }
  return entries;
}

// Dynamic entries go out before sequence entries, in field order, and each half by ascending
// filter ID. Changing either order would change the bytes compared with an encoded message holding
// the same lists.
void VUZAudienceTimestampsCache::appendEncoded(const AudienceTimes& times, ns::Data& out) const {
  constexpr std::uint32_t kDynamicTimestampsTag = 3, kFilterIDTag = 1, kTimestampTag = 2;
  if (times.dynamic) {
    for (const auto& [filterID, time] : *times.dynamic) {
      const std::uint64_t id = VUZInt32FieldValue(filterID);
      const auto seconds = static_cast<std::uint64_t>(VUZWholeSecondsFromTimestamp(time));
      VUZAppendMessageFieldHead(out, kDynamicTimestampsTag,
                                VUZVarintFieldSize(kFilterIDTag, id) + VUZVarintFieldSize(kTimestampTag, seconds));
      VUZAppendVarintField(out, kFilterIDTag, id);
      VUZAppendVarintField(out, kTimestampTag, seconds);
    }
  }
  if (times.sequence) times.sequence->appendEncodedSequenceTimestamps(out);
}

void VUZAudienceTimestampsCache::appendEncodedTimestamps(std::int32_t audienceID, ns::Data& out) const {
  const auto audience = audiences_.find(audienceID);
  if (audience != audiences_.end()) appendEncoded(audience->second, out);
}

void VUZAudienceTimestampsCache::appendEncodedTimestamps(Audience audience, ns::Data& out) const {
  appendEncoded(*audience.times_, out);
}

std::optional<ns::Array> VUZAudienceTimestampsCache::sequenceTimestampsForAudienceID(std::int32_t audienceID) const {
  const auto found = audiences_.find(audienceID);
  // No value means that there is no sequence cache; a loaded audience without sequence times gives
  // an empty array instead.
  if (found == audiences_.end() || !found->second.sequence) return std::nullopt;
  return found->second.sequence->sequenceFilterResultTimestamps();
}

std::map<std::int32_t, std::map<std::int32_t, double>>
VUZAudienceTimestampsCache::cachedDynamicFilterEvaluationTimestamps() const {
  std::map<std::int32_t, std::map<std::int32_t, double>> all;
  for (const auto& [audienceID, times] : audiences_) {
    // An audience known only through a sequence filter's time has no dynamic map and is left out,
    // while a loaded one appears even when its map is empty.
    if (!times.dynamic) continue;
    all.emplace(audienceID, std::map<std::int32_t, double>(times.dynamic->begin(), times.dynamic->end()));
  }
  return all;
}

std::map<std::int32_t, std::shared_ptr<VUZSequenceTimestampsCache>>
VUZAudienceTimestampsCache::cachedSequenceEvaluationTimestamps() const {
  std::map<std::int32_t, std::shared_ptr<VUZSequenceTimestampsCache>> all;
  for (const auto& [audienceID, times] : audiences_) {
    // The pointers share the caches with this object, so times added later show through them,
    // unlike the copied dynamic maps above.
    if (times.sequence) all.emplace(audienceID, times.sequence);
  }
  return all;
}
