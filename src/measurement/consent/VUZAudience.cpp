#include "measurement/consent/VUZAudience.h"

#include <algorithm>
#include <utility>

#include "foundation/NoDestroy.h"
#include "measurement/consent/VUZAudienceConditions.h"
#include "measurement/consent/VUZAudienceFields.h"
#include "measurement/consent/VUZAudienceResultData.h"
#include "measurement/consent/VUZAudienceTimestampsCache.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/storage/VUZAudienceFilter.h"
#include "measurement/storage/VUZDatabase.h"

namespace {


// What differs between evaluating event filters and property filters.
template <class Filter>
struct FilterPass;

template <>
struct FilterPass<VUZEventFilter> {
  using Message = ANMPBEventFilter;
  static constexpr std::int64_t readFailureCode = 6001;
  static constexpr const char* readFailure =
      "Unable to query filter result for audience. Event will not be evaluated. Event name, error";
  static constexpr std::int64_t saveFailureCode = 6003;
  static constexpr const char* saveFailure =
      "Unable to save updated Audience filter results. Event will not be evaluated. Event name, error";
  static constexpr std::int64_t corruptCode = 6035;
  static constexpr const char* corrupt =
      "Event filter contains no data or corrupt data. Event will not be evaluated. Event name, filter ID, audience "
      "ID, dynamic";
  // An event filter that was true stays true until its bits are cleared.
  static bool newEvaluation(const VUZEventFilter&, bool wasTrue, bool outcome) { return outcome || wasTrue; }
};

template <>
struct FilterPass<VUZPropertyFilter> {
  using Message = ANMPBPropertyFilter;
  static constexpr std::int64_t readFailureCode = 6005;
  static constexpr const char* readFailure =
      "Unable to query filter result for audience. Property will not be evaluated. Property name, error";
  static constexpr std::int64_t saveFailureCode = 6007;
  static constexpr const char* saveFailure =
      "Unable to save updated Audience filter results. User property will not be evaluated. User property name, "
      "error";
  static constexpr std::int64_t corruptCode = 6036;
  static constexpr const char* corrupt =
      "User property filter contains no data or corrupt data. User property will not be evaluated. User property "
      "name, filter ID, audience ID, dynamic";
  // Only a dynamic filter that is not session-scoped turns false again; any
  // other keeps its truth, and one never true becomes evaluated and false.
  static bool newEvaluation(const VUZPropertyFilter& filter, bool wasTrue, bool outcome) {
    if (outcome) return true;
    return filter.isDynamic() && !filter.isSessionScoped() ? false : wasTrue;
  }
};

std::shared_ptr<ANMPBResultData> decodedResults(const std::optional<ns::Data>& data) {
  return data ? ANMPBResultData::initWithBuffer(*data) : nullptr;
}

// The bit lists of an audience's current results.
struct ResultWords {
  std::vector<std::uint64_t> status;
  std::vector<std::uint64_t> results;
};

// The helpers below take any holder of the two lists (ResultWords, or the
// evaluator's kept state of an audience).
template <class Words>
bool isTrue(const Words& words, std::int32_t filterID) {
  return !words.status.empty() && !words.results.empty() && VUZIsFilterBitSet(words.status, filterID) &&
         VUZIsFilterBitSet(words.results, filterID);
}

// The lists of a stored result, into `words`: none for no result or empty
// current results; current results without a status or a result list (also
// when they do not decode) are reported and read as they are.
template <class Words>
void readStoredWords(std::int32_t audienceID, const std::optional<ns::Data>& currentResults, Words& words) {
  words.status.clear();
  words.results.clear();
  if (!currentResults || currentResults->empty()) return;
  // Every event reads the result of each audience it concerns: only the
  // lists are read, not the timestamps (the cache holds those).
  VUZResultDataWordsFromBuffer(*currentResults, words.status, words.results);
  if (words.status.empty() || words.results.empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 6023,
                           "Audience filter result is non-nil and is missing status or results array. Audience result "
                           "will not be bundled. Audience ID, result data",
                           audienceID, ns::Value(decodedResults(currentResults)));
  }
}

ResultWords storedWords(const std::shared_ptr<VUZFilterResult>& filterResult) {
  ResultWords words;
  if (filterResult) readStoredWords(filterResult->audienceID(), filterResult->currentResults(), words);
  return words;
}

// The filter's status bit set when an evaluation is given (cleared when
// none), its result bit when the evaluation is true; both lists reach the
// filter's word, whichever was shorter before.
template <class Words>
void applyEvaluation(Words& words, std::int32_t filterID, std::optional<bool> evaluation) {
  VUZSetFilterBit(words.status, filterID, evaluation.has_value());
  VUZSetFilterBit(words.results, filterID, evaluation.value_or(false));
  words.results.resize(std::max(words.results.size(), words.status.size()), 0);
  words.status.resize(words.results.size(), 0);
}

// The current results of the lists and the cache's times for the audience,
// encoded straight into `out` (emptied first).
template <class Words>
void encodeResult(ns::Data& out, std::int32_t audienceID, const Words& words,
                  const VUZAudienceTimestampsCache& cache) {
  out.clear();
  VUZAppendResultDataWords(out, words.status, words.results);
  cache.appendEncodedTimestamps(audienceID, out);
}

// A result row of the lists and the cache's times for the audience.
std::shared_ptr<VUZFilterResult> resultWithWords(std::int32_t audienceID, const ResultWords& words,
                                                 const VUZAudienceTimestampsCache& cache,
                                                 std::optional<ns::Data> previousResults) {
  ns::Data encoded;
  encodeResult(encoded, audienceID, words, cache);
  return VUZFilterResult::initWithAudienceID(audienceID, std::move(encoded), std::move(previousResults));
}

// A filter ID that cannot size or shift the bit lists is reported and skipped.
bool isUsable(std::int32_t filterID, std::int32_t audienceID) {
  if (VUZIsUsableFilterID(filterID)) return true;
  VUZMeasurementMonitor().logWithLevel(1, 6024,
                         "Audience filter ID is out of range. Audience filter will not be evaluated. Filter ID, "
                         "audience ID",
                         filterID, audienceID);
  return false;
}

// The timestamp entries (of list `field`, each with its filter ID in
// `filterIDField`) whose filter is not among `filterIDs`.
template <class Message>
ns::Array entriesWithoutFilters(const std::shared_ptr<ANMPBResultData>& resultData, std::int32_t field,
                                std::int32_t filterIDField, const std::vector<std::int32_t>& filterIDs) {
  ns::Array kept;
  for (auto& entry : VUZMessagesOfField<Message>(resultData, field)) {
    const std::int32_t filterID = NANOGetInt32(entry, filterIDField);
    if (std::find(filterIDs.begin(), filterIDs.end(), filterID) == filterIDs.end()) kept.emplace_back(entry);
  }
  return kept;
}

// When the results did not change since the last bundle, the sequence entry
// of the lowest filter ID keeps only its last time.
void cutFirstSequenceEntry(const std::shared_ptr<ANMPBResultData>& current) {
  auto entries = VUZMessagesOfField<ANMPBSequenceFilterResultTimestamp>(current, ANMPBResultDataField::sequence_filter_timestamps);
  if (entries.empty()) return;
  const auto first = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return NANOGetInt32(a, ANMPBSequenceFilterResultTimestampField::filter_id) < NANOGetInt32(b, ANMPBSequenceFilterResultTimestampField::filter_id);
  });
  const ns::Value times = NANOGetArray(*first, ANMPBSequenceFilterResultTimestampField::eval_timestamps);
  if (times.count() < 2) return;
  NANOSetArray(*first, ANMPBSequenceFilterResultTimestampField::eval_timestamps, ns::Value(ns::Array{times.asArray().back()}));
  ns::Array all(entries.begin(), entries.end());
  NANOSetArray(current, ANMPBResultDataField::sequence_filter_timestamps, ns::Value(std::move(all)));
}

}  // namespace

// ---- Evaluation -----------------------------------------------------------------

bool VUZAudience::evaluateFiltersForEvent(const std::shared_ptr<VUZEvent>& event,
                                          const std::shared_ptr<VUZEventAggregates>& eventAggregates,
                                          const std::shared_ptr<VUZAudienceTimestampsCache>& audienceTimestampsCache) {
  if (!event) return true;
  return evaluateFiltersForEventName(event->name(), event->parameters(), eventAggregates, event->timestamp(),
                                     audienceTimestampsCache);
}

template <class Filter, class Evaluate>
bool VUZAudience::evaluateFilters(const std::vector<std::shared_ptr<Filter>>& filters, const std::string& displayName,
                                  double timestamp,
                                  const std::shared_ptr<VUZAudienceTimestampsCache>& audienceTimestampsCache,
                                  const Evaluate& evaluate) {
  using Pass = FilterPass<Filter>;
  // Each audience's result is read at most once per call; later filters of
  // an audience start from the lists earlier ones left. The results are
  // encoded and written once, at the end: the times an audience's result
  // carries are the cache's, which only this call's filters of that audience
  // change, so encoding them last gives what encoding after each filter would.
  //
  // The audiences' states (with their buffers) are taken for the call and
  // given back at its end; `index` finds a state by audience ID and keeps the
  // audiences in ascending order, the order their rows are written in.
  struct KeepStates {
    VUZAudience& owner;
    std::vector<AudienceState> states;
    std::vector<std::pair<std::int32_t, std::size_t>> index;
    ~KeepStates() {
      owner.audienceStates_ = std::move(states);
      owner.audienceIndex_ = std::move(index);
    }
  } kept{*this, std::move(audienceStates_), std::move(audienceIndex_)};
  std::vector<AudienceState>& states = kept.states;
  std::vector<std::pair<std::int32_t, std::size_t>>& index = kept.index;
  index.clear();
  const auto cache =
      audienceTimestampsCache ? audienceTimestampsCache : std::make_shared<VUZAudienceTimestampsCache>();
  AudienceState* last = nullptr;  // filters come grouped by audience, mostly
  for (const auto& filter : filters) {
    if (!filter) continue;
    const std::int32_t audienceID = filter->audienceID();
    const std::int32_t filterID = filter->filterID();
    if (!isUsable(filterID, audienceID)) continue;
    if (!last || last->audienceID != audienceID) {
      const auto found = std::lower_bound(index.begin(), index.end(), audienceID,
                                          [](const auto& entry, std::int32_t id) { return entry.first < id; });
      if (found != index.end() && found->first == audienceID) {
        last = &states[found->second];
      } else {
        const std::size_t position = index.size();
        if (position == states.size()) states.emplace_back();
        AudienceState& state = states[position];
        ns::Error error;
        const auto read =
            database_->readFilterResultForAudienceID(audienceID, state.currentResults, state.previousResults, &error);
        if (!read) {
          VUZMeasurementMonitor().logWithLevel(1, Pass::readFailureCode, Pass::readFailure, displayName, error);
          return false;
        }
        state.audienceID = audienceID;
        state.stored = *read;
        state.updated = false;
        state.times.reset();
        readStoredWords(audienceID, state.currentResults, state);
        index.emplace(found, audienceID, position);
        last = &state;
      }
    }
    AudienceState& audience = *last;
    const bool wasTrue = isTrue(audience, filterID);
    if (wasTrue && !filter->isDynamic() && !filter->isSequence() && !filter->isSessionScoped()) continue;

    // A row with its kept form is evaluated by that form alone: it was made
    // from the row's message, which therefore decodes. Otherwise the message:
    // the database hands the rows with their filter decoded; rows made
    // elsewhere are decoded here.
    std::shared_ptr<typename Pass::Message> message;
    if (!filter->evaluationForm()) {
      message = std::dynamic_pointer_cast<typename Pass::Message>(filter->decodedData());
      if (!message) message = Pass::Message::initWithBuffer(filter->data());
      if (!message) {
        VUZMeasurementMonitor().logWithLevel(1, Pass::corruptCode, Pass::corrupt, displayName, filterID, audienceID,
                                             filter->isDynamic());
        continue;
      }
    }
    const std::optional<bool> outcome = evaluate(*filter, message);
    if (!outcome) continue;

    // The audience's times are loaded at its first evaluated filter; later
    // ones of this call find them at hand.
    static const std::optional<ns::Data>& kNoResults =
        ns::neverDestroyed<std::optional<ns::Data>>(std::optional<ns::Data>{});
    if (!audience.times) {
      audience.times = cache->populatedAudience(audience.stored ? audience.currentResults : kNoResults, audienceID);
    }
    if (*outcome) cache->addEvaluationTimestamp(timestamp, *filter, *audience.times);
    applyEvaluation(audience, filterID, Pass::newEvaluation(*filter, wasTrue, *outcome));
    audience.updated = true;
  }

  if (std::none_of(index.begin(), index.end(), [&](const auto& entry) { return states[entry.second].updated; })) {
    return true;
  }
  ns::Error error;
  // All or nothing: the write is one row per audience. Every event writes
  // the rows of the audiences it changed, which grow to kilobytes through a
  // run: each is encoded into one buffer kept from call to call.
  const bool written = database_->performTransaction([&] {
    for (const auto& [audienceID, position] : index) {
      const AudienceState& audience = states[position];
      if (!audience.updated) continue;
      encodedResult_.clear();
      VUZAppendResultDataWords(encodedResult_, audience.status, audience.results);
      // An audience is updated only after its times were loaded.
      cache->appendEncodedTimestamps(*audience.times, encodedResult_);
      if (!database_->updateFilterResult(audienceID, encodedResult_, audience.previousResults, &error)) return false;
    }
    return true;
  });
  if (!written) {
    VUZMeasurementMonitor().logWithLevel(1, Pass::saveFailureCode, Pass::saveFailure, displayName, error);
    return false;
  }
  return true;
}

bool VUZAudience::evaluateFiltersForEventName(const std::string& eventName, const ns::Dictionary& eventParameters,
                                              const std::shared_ptr<VUZEventAggregates>& eventAggregates,
                                              double eventTimestamp,
                                              const std::shared_ptr<VUZAudienceTimestampsCache>& audienceTimestampsCache) {
  const std::string displayName = VUZFormattedEventName(eventName);
  ns::Error error;
  const auto filters = database_->sharedEventFiltersForEventName(eventName, &error);
  if (!filters) {
    VUZMeasurementMonitor().logWithLevel(1, 6000,
                           "Unable to query event filters for event. Event will not be evaluated. Event name, error",
                           displayName, error);
    return false;
  }
  return evaluateFilters(*filters, displayName, eventTimestamp, audienceTimestampsCache,
                         [&](const VUZEventFilter& filter, const std::shared_ptr<ANMPBEventFilter>& message) {
                           // A row meets every event of its name: its conditions are parsed
                           // once and kept with it (`message` is null once they are).
                           if (!filter.evaluationForm()) filter.setEvaluationForm(VUZAudiencePrepareEventFilter(message));
                           if (!filter.evaluationForm()) {
                             return VUZAudienceEvaluateEventFilter(message, filter.eventName(), eventParameters,
                                                                   eventAggregates);
                           }
                           return VUZAudienceEvaluatePreparedEventFilter(*filter.evaluationForm(), filter.eventName(),
                                                                         eventParameters, eventAggregates);
                         });
}

bool VUZAudience::evaluateFiltersForUserProperty(
    const std::shared_ptr<VUZUserAttribute>& userAttribute,
    const std::shared_ptr<VUZAudienceTimestampsCache>& audienceTimestampsCache, double evaluationTimestamp) {
  if (!userAttribute) return true;
  const std::string displayName = VUZFormattedUserPropertyName(userAttribute->name());
  ns::Error error;
  const auto filters = database_->sharedPropertyFiltersForPropertyName(userAttribute->name(), &error);
  if (!filters) {
    VUZMeasurementMonitor().logWithLevel(
        1, 6004, "Unable to query property filters for property. Property will not be evaluated. Property name, error",
        displayName, error);
    return false;
  }
  return evaluateFilters(*filters, displayName, evaluationTimestamp, audienceTimestampsCache,
                         [&](const VUZPropertyFilter&, const std::shared_ptr<ANMPBPropertyFilter>& message) {
                           return VUZAudienceEvaluatePropertyFilter(message, userAttribute);
                         });
}

bool VUZAudience::evaluateFiltersForNanoUserProperty(
    const std::shared_ptr<ANMPBUserAttribute>& userAttribute,
    const std::shared_ptr<VUZAudienceTimestampsCache>& audienceTimestampsCache, std::optional<double> evaluationTime) {
  std::shared_ptr<VUZValue> value;
  if (userAttribute) {
    if (NANOHasField(userAttribute, ANMPBUserAttributeField::string_value)) {
      value = VUZValue::initWithString(
          ns::Value(NANOGetString(userAttribute, ANMPBUserAttributeField::string_value).value_or(std::string())));
    } else if (NANOHasField(userAttribute, ANMPBUserAttributeField::double_value)) {
      value = VUZValue::initWithDouble(NANOGetDouble(userAttribute, ANMPBUserAttributeField::double_value));
    } else if (NANOHasField(userAttribute, ANMPBUserAttributeField::int_value)) {
      value = VUZValue::initWithInt64(NANOGetInt64(userAttribute, ANMPBUserAttributeField::int_value));
    }
  }
  std::shared_ptr<VUZUserAttribute> attribute;
  if (value) {
    attribute = VUZUserAttribute::initWithOrigin(
        "", NANOGetString(userAttribute, ANMPBUserAttributeField::name).value_or(std::string()), value,
        static_cast<double>(NANOGetInt64(userAttribute, ANMPBUserAttributeField::set_timestamp_millis)) / 1000.0);
  }
  if (!attribute) {
    // One bad property must not hold up every later bundle: it is left out.
    VUZMeasurementMonitor().logWithLevel(2, 6039, "Could not convert user property from nano format.");
    return true;
  }
  return evaluateFiltersForUserProperty(attribute, audienceTimestampsCache,
                                        evaluationTime.value_or(attribute->lastSetTimestamp()));
}

// ---- Results --------------------------------------------------------------------

bool VUZAudience::isFilterResult(const std::shared_ptr<VUZFilterResult>& filterResult, std::int32_t filterID) {
  return isTrue(storedWords(filterResult), filterID);
}

std::shared_ptr<VUZFilterResult> VUZAudience::updatedFilterResultWithFilterID(
    std::int32_t filterID, std::int32_t audienceID, const std::shared_ptr<VUZFilterResult>& currentFilterResult,
    std::optional<bool> newEvaluationResult, const VUZAudienceTimestampsCache& audienceTimestampsCache) {
  const auto current = currentFilterResult ? decodedResults(currentFilterResult->currentResults()) : nullptr;
  ResultWords words{VUZResultDataWords(current, ANMPBResultDataField::status),
                    VUZResultDataWords(current, ANMPBResultDataField::results)};
  applyEvaluation(words, filterID, newEvaluationResult);
  return resultWithWords(audienceID, words, audienceTimestampsCache,
                         currentFilterResult ? currentFilterResult->previousResults() : std::nullopt);
}

bool VUZAudience::resultsForBundling(
    std::optional<std::vector<std::shared_ptr<ANMPBAudienceLeafFilterResult>>>* results) {
  std::vector<std::shared_ptr<ANMPBAudienceLeafFilterResult>> leaves;
  if (results) *results = leaves;
  ns::Error error;
  const auto stored = database_->allFilterResults(&error);
  if (!stored) {
    VUZMeasurementMonitor().logWithLevel(1, 6019, "Unable to query Audience filter results. Audience results will not be bundled. Error",
                           error);
    if (results) results->reset();
    return false;
  }
  std::vector<std::shared_ptr<VUZFilterResult>> rolledOver;
  for (const auto& [audienceID, result] : *stored) {
    const auto current = decodedResults(result->currentResults());
    if (!current) {
      VUZMeasurementMonitor().logWithLevel(2, 6020, "Current result data is nil. Audience result will not be bundled. Audience ID",
                             audienceID);
      continue;
    }
    if (!VUZIsAudienceEvaluated(VUZResultDataWords(current, ANMPBResultDataField::status))) {
      VUZMeasurementMonitor().logWithLevel(2, 6021, "Current result status is 0. Audience result will not be bundled. Audience ID",
                             audienceID);
      continue;
    }
    auto leaf = ANMPBAudienceLeafFilterResult::initWithMessageInfo();
    NANOSetInt32(leaf, ANMPBAudienceLeafFilterResultField::audience_id, audienceID);
    const auto& previousData = result->previousResults();
    if (previousData && !previousData->empty()) {
      NANOSetBool(leaf, ANMPBAudienceLeafFilterResultField::new_audience, false);
      if (const auto previous = ANMPBResultData::initWithBuffer(*previousData)) {
        if (previous->protoBuffer() == current->protoBuffer()) {
          cutFirstSequenceEntry(current);
        } else {
          NANOSetMessage(leaf, ANMPBAudienceLeafFilterResultField::previous_data, previous);
        }
      }
    } else {
      NANOSetBool(leaf, ANMPBAudienceLeafFilterResultField::new_audience, true);
    }
    NANOSetMessage(leaf, ANMPBAudienceLeafFilterResultField::current_data, current);
    leaves.push_back(std::move(leaf));
    rolledOver.push_back(
        VUZFilterResult::initWithAudienceID(audienceID, current->protoBuffer(), result->currentResults()));
  }
  if (!rolledOver.empty() &&
      !database_->performTransaction([&] { return database_->updateFilterResults(rolledOver, &error); })) {
    VUZMeasurementMonitor().logWithLevel(1, 6022,
                           "Unable to save updated Audience filter results. Audience results will not be bundled. Error",
                           error);
    if (results) results->reset();
    return false;
  }
  if (results) *results = std::move(leaves);
  return true;
}

bool VUZAudience::clearEvaluationResultsForSessionScopedFilters() {
  ns::Error error;
  const auto sessionScoped = database_->allSessionScopedFilters(&error);
  if (!sessionScoped) {
    VUZMeasurementMonitor().logWithLevel(
        1, 6040, "Unable to query all session scoped filters. Session scoped results will not be cleared. Error", error);
    return false;
  }
  const auto stored = database_->allFilterResults(&error);
  if (!stored) {
    VUZMeasurementMonitor().logWithLevel(1, 6041,
                           "Unable to query all filter results. Session scoped results will not be cleared. Error",
                           error);
    return false;
  }
  for (const auto& [audienceID, filterIDs] : *sessionScoped) {
    const auto found = stored->find(audienceID);
    if (found == stored->end()) continue;
    const auto& result = found->second;
    const auto current = decodedResults(result->currentResults());
    std::vector<std::uint64_t> status = VUZResultDataWords(current, ANMPBResultDataField::status);
    std::vector<std::uint64_t> results = VUZResultDataWords(current, ANMPBResultDataField::results);
    for (std::int32_t filterID : filterIDs) {
      if (!isUsable(filterID, audienceID)) continue;
      // A filter beyond a list's end has nothing there to clear.
      if (VUZIsFilterBitSet(status, filterID)) VUZSetFilterBit(status, filterID, false);
      if (VUZIsFilterBitSet(results, filterID)) VUZSetFilterBit(results, filterID, false);
    }
    if (VUZIsAudienceEvaluated(status)) {
      auto cleared = ANMPBResultData::initWithMessageInfo();
      VUZSetResultDataWords(cleared, ANMPBResultDataField::status, status);
      VUZSetResultDataWords(cleared, ANMPBResultDataField::results, results);
      NANOSetArray(cleared, ANMPBResultDataField::dynamic_filter_timestamps,
                   ns::Value(entriesWithoutFilters<ANMPBDynamicFilterResultTimestamp>(
                       current, ANMPBResultDataField::dynamic_filter_timestamps,
                       ANMPBDynamicFilterResultTimestampField::filter_id, filterIDs)));
      NANOSetArray(cleared, ANMPBResultDataField::sequence_filter_timestamps,
                   ns::Value(entriesWithoutFilters<ANMPBSequenceFilterResultTimestamp>(
                       current, ANMPBResultDataField::sequence_filter_timestamps,
                       ANMPBSequenceFilterResultTimestampField::filter_id, filterIDs)));
      const auto updated =
          VUZFilterResult::initWithAudienceID(audienceID, cleared->protoBuffer(), result->currentResults());
      if (!database_->updateFilterResults({updated}, &error)) {
        VUZMeasurementMonitor().logWithLevel(2, 6043,
                               "Unable to update filter results. Session scoped results will not be cleared. Error",
                               error);
        return false;
      }
    } else if (!database_->deleteFilterResults({result}, &error)) {
      VUZMeasurementMonitor().logWithLevel(1, 6042,
                             "Unable to delete filter results. Session scoped results will not be cleared. Error",
                             error);
      return false;
    }
  }
  return true;
}
