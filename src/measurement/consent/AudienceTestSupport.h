#pragma once
// Helpers of the audience tests and benchmark (header only): definition
// messages built field by field, result messages read back as plain values,
// and values, events and user properties.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"
#include "measurement/consent/VUZAudienceFields.h"
#include "measurement/consent/VUZAudienceResultData.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/VUZAudienceFilter.h"

namespace audience_test {

inline std::shared_ptr<ANMPBNumberFilter> numberFilter(std::optional<std::int32_t> type,
                                                       std::optional<std::string> value,
                                                       std::optional<std::string> min = std::nullopt,
                                                       std::optional<std::string> max = std::nullopt) {
  auto filter = ANMPBNumberFilter::initWithMessageInfo();
  if (type) NANOSetInt32(filter, VUZNumberFilterFieldComparisonType, *type);
  if (value) NANOSetString(filter, VUZNumberFilterFieldComparisonValue, *value);
  if (min) NANOSetString(filter, VUZNumberFilterFieldMinComparisonValue, *min);
  if (max) NANOSetString(filter, VUZNumberFilterFieldMaxComparisonValue, *max);
  return filter;
}
inline std::shared_ptr<ANMPBNumberFilter> lessThan(const std::string& v) { return numberFilter(1, v); }
inline std::shared_ptr<ANMPBNumberFilter> greaterThan(const std::string& v) { return numberFilter(2, v); }
inline std::shared_ptr<ANMPBNumberFilter> equalTo(const std::string& v) { return numberFilter(3, v); }
inline std::shared_ptr<ANMPBNumberFilter> between(const std::string& min, const std::string& max) {
  return numberFilter(4, std::nullopt, min, max);
}

inline std::shared_ptr<ANMPBStringFilter> stringFilter(std::optional<std::int32_t> type,
                                                       std::optional<std::string> expression,
                                                       std::optional<bool> caseSensitive = std::nullopt,
                                                       const std::vector<std::string>& list = {}) {
  auto filter = ANMPBStringFilter::initWithMessageInfo();
  if (type) NANOSetInt32(filter, VUZStringFilterFieldMatchType, *type);
  if (expression) NANOSetString(filter, VUZStringFilterFieldExpression, *expression);
  if (caseSensitive) NANOSetBool(filter, VUZStringFilterFieldCaseSensitive, *caseSensitive);
  if (!list.empty()) NANOSetArray(filter, VUZStringFilterFieldExpressionList, ns::Value(ns::Array(list.begin(), list.end())));
  return filter;
}

// A condition (ANMPBFilter) on a parameter (no name: none set).
inline std::shared_ptr<ANMPBFilter> condition(const std::shared_ptr<ANMPBNumberFilter>& number,
                                              const std::shared_ptr<ANMPBStringFilter>& string,
                                              std::optional<std::string> parameterName = std::nullopt,
                                              bool complement = false) {
  auto filter = ANMPBFilter::initWithMessageInfo();
  if (number) NANOSetMessage(filter, VUZFilterFieldNumberFilter, number);
  if (string) NANOSetMessage(filter, VUZFilterFieldStringFilter, string);
  if (parameterName) NANOSetString(filter, VUZFilterFieldParamName, *parameterName);
  if (complement) NANOSetBool(filter, VUZFilterFieldComplement, true);
  return filter;
}
inline std::shared_ptr<ANMPBFilter> on(const std::string& parameterName, const std::shared_ptr<ANMPBNumberFilter>& f,
                                       bool complement = false) {
  return condition(f, nullptr, parameterName, complement);
}
inline std::shared_ptr<ANMPBFilter> on(const std::string& parameterName, const std::shared_ptr<ANMPBStringFilter>& f,
                                       bool complement = false) {
  return condition(nullptr, f, parameterName, complement);
}

struct Flags {
  bool dynamic = false;
  bool sequence = false;
  bool sessionScoped = false;
};
inline constexpr Flags kPlain{};
inline constexpr Flags kDynamic{true, false, false};
inline constexpr Flags kSequence{false, true, false};
inline constexpr Flags kSessionScoped{false, false, true};

inline std::shared_ptr<ANMPBEventFilter> eventFilter(std::optional<std::int32_t> id, std::optional<std::string> name,
                                                     const std::vector<std::shared_ptr<ANMPBFilter>>& conditions = {},
                                                     const std::shared_ptr<ANMPBNumberFilter>& count = nullptr,
                                                     Flags flags = kPlain) {
  auto filter = ANMPBEventFilter::initWithMessageInfo();
  if (id) NANOSetInt32(filter, VUZEventFilterFieldID, *id);
  if (name) NANOSetString(filter, VUZEventFilterFieldEventName, *name);
  if (!conditions.empty()) {
    NANOSetArray(filter, VUZEventFilterFieldFilters, ns::Value(ns::Array(conditions.begin(), conditions.end())));
  }
  if (count) NANOSetMessage(filter, VUZEventFilterFieldCountFilter, count);
  if (flags.dynamic) NANOSetBool(filter, VUZEventFilterFieldDynamic, true);
  if (flags.sequence) NANOSetBool(filter, VUZEventFilterFieldSequence, true);
  if (flags.sessionScoped) NANOSetBool(filter, VUZEventFilterFieldSessionScoped, true);
  return filter;
}

inline std::shared_ptr<ANMPBPropertyFilter> propertyFilter(std::optional<std::int32_t> id,
                                                           std::optional<std::string> name,
                                                           const std::shared_ptr<ANMPBFilter>& condition,
                                                           Flags flags = kPlain) {
  auto filter = ANMPBPropertyFilter::initWithMessageInfo();
  if (id) NANOSetInt32(filter, VUZPropertyFilterFieldID, *id);
  if (name) NANOSetString(filter, VUZPropertyFilterFieldPropertyName, *name);
  if (condition) NANOSetMessage(filter, VUZPropertyFilterFieldFilter, condition);
  if (flags.dynamic) NANOSetBool(filter, VUZPropertyFilterFieldDynamic, true);
  if (flags.sequence) NANOSetBool(filter, VUZPropertyFilterFieldSequence, true);
  if (flags.sessionScoped) NANOSetBool(filter, VUZPropertyFilterFieldSessionScoped, true);
  return filter;
}

inline std::shared_ptr<ANMPBAudience> audience(std::optional<std::int32_t> id,
                                               const std::vector<std::shared_ptr<ANMPBEventFilter>>& events,
                                               const std::vector<std::shared_ptr<ANMPBPropertyFilter>>& properties = {}) {
  auto message = ANMPBAudience::initWithMessageInfo();
  if (id) NANOSetInt32(message, VUZAudienceFieldID, *id);
  if (!events.empty()) NANOSetArray(message, VUZAudienceFieldEventFilters, ns::Value(ns::Array(events.begin(), events.end())));
  if (!properties.empty()) {
    NANOSetArray(message, VUZAudienceFieldPropertyFilters, ns::Value(ns::Array(properties.begin(), properties.end())));
  }
  return message;
}

// The filter rows as the database loads them from the messages.
inline std::shared_ptr<VUZEventFilter> eventFilterRow(std::int32_t audienceID,
                                                      const std::shared_ptr<ANMPBEventFilter>& filter) {
  return VUZEventFilter::initWithAudienceID(
      audienceID, NANOGetInt32(filter, VUZEventFilterFieldID),
      NANOGetString(filter, VUZEventFilterFieldEventName).value_or(""), *filter->protoBuffer(),
      NANOGetBool(filter, VUZEventFilterFieldSessionScoped), NANOGetBool(filter, VUZEventFilterFieldDynamic),
      NANOGetBool(filter, VUZEventFilterFieldSequence));
}
inline std::shared_ptr<VUZPropertyFilter> propertyFilterRow(std::int32_t audienceID,
                                                            const std::shared_ptr<ANMPBPropertyFilter>& filter) {
  return VUZPropertyFilter::initWithAudienceID(
      audienceID, NANOGetInt32(filter, VUZPropertyFilterFieldID),
      NANOGetString(filter, VUZPropertyFilterFieldPropertyName).value_or(""), *filter->protoBuffer(),
      NANOGetBool(filter, VUZPropertyFilterFieldSessionScoped), NANOGetBool(filter, VUZPropertyFilterFieldDynamic),
      NANOGetBool(filter, VUZPropertyFilterFieldSequence));
}

// A ResultData message read back as plain values.
struct Results {
  std::vector<std::uint64_t> status;
  std::vector<std::uint64_t> results;
  std::map<std::int32_t, std::int64_t> dynamic;
  std::map<std::int32_t, std::vector<std::int64_t>> sequence;
  bool hasSequence = false;
};

inline Results readResults(const std::shared_ptr<ANMPBResultData>& data) {
  Results out;
  out.status = VUZResultDataWords(data, VUZResultDataFieldStatus);
  out.results = VUZResultDataWords(data, VUZResultDataFieldResults);
  for (const auto& entry : VUZMessagesOfField<ANMPBDynamicFilterResultTimestamp>(data, VUZResultDataFieldDynamicTimestamps)) {
    out.dynamic[NANOGetInt32(entry, VUZFilterTimestampFieldFilterID)] = NANOGetInt64(entry, VUZFilterTimestampFieldTimes);
  }
  for (const auto& entry :
       VUZMessagesOfField<ANMPBSequenceFilterResultTimestamp>(data, VUZResultDataFieldSequenceTimestamps)) {
    out.hasSequence = true;
    std::vector<std::int64_t>& times = out.sequence[NANOGetInt32(entry, VUZFilterTimestampFieldFilterID)];
    const ns::Value list = NANOGetArray(entry, VUZFilterTimestampFieldTimes);
    if (const ns::Array* elements = list.ifArray()) {
      for (const ns::Value& time : *elements) times.push_back(time.asInteger());
    }
  }
  return out;
}
inline Results readResults(const std::optional<ns::Data>& data) {
  return readResults(data ? ANMPBResultData::initWithBuffer(*data) : nullptr);
}

// An encoded ResultData message of the given lists and times.
inline ns::Data encodeResults(const std::vector<std::uint64_t>& status, const std::vector<std::uint64_t>& results,
                              const std::map<std::int32_t, std::int64_t>& dynamic = {},
                              const std::map<std::int32_t, std::vector<std::int64_t>>& sequence = {}) {
  auto data = ANMPBResultData::initWithMessageInfo();
  VUZSetResultDataWords(data, VUZResultDataFieldStatus, status);
  VUZSetResultDataWords(data, VUZResultDataFieldResults, results);
  ns::Array dynamicEntries, sequenceEntries;
  for (const auto& [filterID, time] : dynamic) {
    auto entry = ANMPBDynamicFilterResultTimestamp::initWithMessageInfo();
    NANOSetInt32(entry, VUZFilterTimestampFieldFilterID, filterID);
    NANOSetInt64(entry, VUZFilterTimestampFieldTimes, time);
    dynamicEntries.emplace_back(entry);
  }
  for (const auto& [filterID, times] : sequence) {
    auto entry = ANMPBSequenceFilterResultTimestamp::initWithMessageInfo();
    NANOSetInt32(entry, VUZFilterTimestampFieldFilterID, filterID);
    NANOSetArray(entry, VUZFilterTimestampFieldTimes, ns::Value(ns::Array(times.begin(), times.end())));
    sequenceEntries.emplace_back(entry);
  }
  NANOSetArray(data, VUZResultDataFieldDynamicTimestamps, ns::Value(std::move(dynamicEntries)));
  NANOSetArray(data, VUZResultDataFieldSequenceTimestamps, ns::Value(std::move(sequenceEntries)));
  return *data->protoBuffer();
}

inline std::shared_ptr<VUZValue> stringValue(const std::string& v) { return VUZValue::initWithString(ns::Value(v)); }
inline std::shared_ptr<VUZValue> int64Value(std::int64_t v) { return VUZValue::initWithInt64(v); }
inline std::shared_ptr<VUZValue> doubleValue(double v) { return VUZValue::initWithDouble(v); }

inline std::shared_ptr<VUZEventAggregates> aggregates(const std::string& name, std::int32_t lifetime,
                                                      std::int32_t session) {
  return VUZEventAggregates::initWithName(name, lifetime, 0, session, 0);
}

inline std::shared_ptr<VUZUserAttribute> userProperty(const std::string& name, std::shared_ptr<VUZValue> value,
                                                      double lastSet = 1000) {
  return VUZUserAttribute::initWithOrigin("app", name, std::move(value), lastSet);
}

}  // namespace audience_test
