/*
 * Builds audience definition messages for tests and turns result messages into plain containers
 * that can be compared. Small builders nest from the inside out: number and string filters go into
 * conditions, conditions into event or property filters, and those into an audience or a database
 * row. An argument left out leaves its field unset, so incomplete messages can be made as easily
 * as complete ones. For results, encodeResults and readResults work in opposite directions, so a
 * test can store known results and read back what an evaluation produced.
 */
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

// Nothing checks that the type and the values fit together, which lets tests build filters that
// make no sense. The values are text, as the message keeps them.
inline std::shared_ptr<ANMPBNumberFilter> numberFilter(std::optional<std::int32_t> type,
                                                       std::optional<std::string> value,
                                                       std::optional<std::string> min = std::nullopt,
                                                       std::optional<std::string> max = std::nullopt) {
  auto filter = ANMPBNumberFilter::initWithMessageInfo();
  if (type) NANOSetInt32(filter, ANMPBNumberFilterField::comparison_type, *type);
  if (value) NANOSetString(filter, ANMPBNumberFilterField::comparison_value, *value);
  if (min) NANOSetString(filter, ANMPBNumberFilterField::min_comparison_value, *min);
  if (max) NANOSetString(filter, ANMPBNumberFilterField::max_comparison_value, *max);
  return filter;
}
// The four shorthands fix the comparison type: 1 for less, 2 for greater, 3 for equal and 4 for
// between. lessThan("5") sets type 1 and value "5" and leaves both bounds unset.
inline std::shared_ptr<ANMPBNumberFilter> lessThan(const std::string& v) { return numberFilter(1, v); }
inline std::shared_ptr<ANMPBNumberFilter> greaterThan(const std::string& v) { return numberFilter(2, v); }
inline std::shared_ptr<ANMPBNumberFilter> equalTo(const std::string& v) { return numberFilter(3, v); }
inline std::shared_ptr<ANMPBNumberFilter> between(const std::string& min, const std::string& max) {
  // A range uses the two bounds only, so the single comparison value stays unset.
  return numberFilter(4, std::nullopt, min, max);
}

// Leaving caseSensitive out differs from passing false: the first leaves the field unset, the
// second writes false into it.
inline std::shared_ptr<ANMPBStringFilter> stringFilter(std::optional<std::int32_t> type,
                                                       std::optional<std::string> expression,
                                                       std::optional<bool> caseSensitive = std::nullopt,
                                                       const std::vector<std::string>& list = {}) {
  auto filter = ANMPBStringFilter::initWithMessageInfo();
  if (type) NANOSetInt32(filter, ANMPBStringFilterField::match_type, *type);
  if (expression) NANOSetString(filter, ANMPBStringFilterField::expression, *expression);
  if (caseSensitive) NANOSetBool(filter, ANMPBStringFilterField::case_sensitive, *caseSensitive);
  // An empty list is not written at all, so this builder cannot make a message with a list that is
  // present but empty.
  if (!list.empty()) NANOSetArray(filter, ANMPBStringFilterField::expression_list, ns::Value(ns::Array(list.begin(), list.end())));
  return filter;
}

// A condition (ANMPBFilter) on a parameter (no name: none set).
inline std::shared_ptr<ANMPBFilter> condition(const std::shared_ptr<ANMPBNumberFilter>& number,
                                              const std::shared_ptr<ANMPBStringFilter>& string,
                                              std::optional<std::string> parameterName = std::nullopt,
                                              bool complement = false) {
  // Both filters may be given, or neither, and each null one is skipped. That covers conditions
  // with nothing to compare.
  auto filter = ANMPBFilter::initWithMessageInfo();
  if (number) NANOSetMessage(filter, ANMPBFilterField::number_filter, number);
  if (string) NANOSetMessage(filter, ANMPBFilterField::string_filter, string);
  if (parameterName) NANOSetString(filter, ANMPBFilterField::param_name, *parameterName);
  // Written only when true, so a false complement is an unset field, not a stored false.
  if (complement) NANOSetBool(filter, ANMPBFilterField::complement, true);
  return filter;
}
// The type of the filter picks the overload. A bare nullptr would fit both, so a condition without
// a filter has to be built with condition().
inline std::shared_ptr<ANMPBFilter> on(const std::string& parameterName, const std::shared_ptr<ANMPBNumberFilter>& f,
                                       bool complement = false) {
  return condition(f, nullptr, parameterName, complement);
}
inline std::shared_ptr<ANMPBFilter> on(const std::string& parameterName, const std::shared_ptr<ANMPBStringFilter>& f,
                                       bool complement = false) {
  return condition(nullptr, f, parameterName, complement);
}

// Gathers the three switches so that event and property filters share one optional argument. They
// are independent and can be combined, as in Flags{true, true, false} for dynamic and sequence.
struct Flags {
  bool dynamic = false;
  bool sequence = false;
  bool sessionScoped = false;
};
// Ready-made values for the common cases. The braces follow the member order dynamic, sequence,
// sessionScoped, so reordering the members would silently change what these constants mean.
inline constexpr Flags kPlain{};
inline constexpr Flags kDynamic{true, false, false};
inline constexpr Flags kSequence{false, true, false};
inline constexpr Flags kSessionScoped{false, false, true};

// With no conditions and no count, the message holds just the id and name that were given, which
// makes the smallest event filter.
inline std::shared_ptr<ANMPBEventFilter> eventFilter(std::optional<std::int32_t> id, std::optional<std::string> name,
                                                     const std::vector<std::shared_ptr<ANMPBFilter>>& conditions = {},
                                                     const std::shared_ptr<ANMPBNumberFilter>& count = nullptr,
                                                     Flags flags = kPlain) {
  auto filter = ANMPBEventFilter::initWithMessageInfo();
  if (id) NANOSetInt32(filter, ANMPBEventFilterField::filter_id, *id);
  if (name) NANOSetString(filter, ANMPBEventFilterField::event_name, *name);
  if (!conditions.empty()) {
    NANOSetArray(filter, ANMPBEventFilterField::filters, ns::Value(ns::Array(conditions.begin(), conditions.end())));
  }
  if (count) NANOSetMessage(filter, ANMPBEventFilterField::event_count_filter, count);
  // Switches that are off stay unset, so a plain filter carries none of the three fields.
  if (flags.dynamic) NANOSetBool(filter, ANMPBEventFilterField::dynamic, true);
  if (flags.sequence) NANOSetBool(filter, ANMPBEventFilterField::sequence, true);
  if (flags.sessionScoped) NANOSetBool(filter, ANMPBEventFilterField::session_scoped, true);
  return filter;
}

// Takes a single condition where an event filter takes a list, and has no count. A null condition
// leaves the field unset.
inline std::shared_ptr<ANMPBPropertyFilter> propertyFilter(std::optional<std::int32_t> id,
                                                           std::optional<std::string> name,
                                                           const std::shared_ptr<ANMPBFilter>& condition,
                                                           Flags flags = kPlain) {
  auto filter = ANMPBPropertyFilter::initWithMessageInfo();
  if (id) NANOSetInt32(filter, ANMPBPropertyFilterField::filter_id, *id);
  if (name) NANOSetString(filter, ANMPBPropertyFilterField::property_name, *name);
  if (condition) NANOSetMessage(filter, ANMPBPropertyFilterField::filter, condition);
  if (flags.dynamic) NANOSetBool(filter, ANMPBPropertyFilterField::dynamic, true);
  if (flags.sequence) NANOSetBool(filter, ANMPBPropertyFilterField::sequence, true);
  if (flags.sessionScoped) NANOSetBool(filter, ANMPBPropertyFilterField::session_scoped, true);
  return filter;
}

// Empty lists are left unset, so an audience with property filters only has no event filter field.
inline std::shared_ptr<ANMPBAudience> audience(std::optional<std::int32_t> id,
                                               const std::vector<std::shared_ptr<ANMPBEventFilter>>& events,
                                               const std::vector<std::shared_ptr<ANMPBPropertyFilter>>& properties = {}) {
  auto message = ANMPBAudience::initWithMessageInfo();
  if (id) NANOSetInt32(message, ANMPBAudienceField::audience_id, *id);
  if (!events.empty()) NANOSetArray(message, ANMPBAudienceField::event_filters, ns::Value(ns::Array(events.begin(), events.end())));
  if (!properties.empty()) {
    NANOSetArray(message, ANMPBAudienceField::property_filters, ns::Value(ns::Array(properties.begin(), properties.end())));
  }
  return message;
}

// The filter rows as the database loads them from the messages.
inline std::shared_ptr<VUZEventFilter> eventFilterRow(std::int32_t audienceID,
                                                      const std::shared_ptr<ANMPBEventFilter>& filter) {
  // The columns and the encoded bytes are taken from the same message, so they cannot disagree. A
  // missing event name becomes an empty string in the row. The encoded form is used without a
  // check, so the filter must be one that can be encoded.
  return VUZEventFilter::initWithAudienceID(
      audienceID, NANOGetInt32(filter, ANMPBEventFilterField::filter_id),
      NANOGetString(filter, ANMPBEventFilterField::event_name).value_or(""), *filter->protoBuffer(),
      NANOGetBool(filter, ANMPBEventFilterField::session_scoped), NANOGetBool(filter, ANMPBEventFilterField::dynamic),
      NANOGetBool(filter, ANMPBEventFilterField::sequence));
}
inline std::shared_ptr<VUZPropertyFilter> propertyFilterRow(std::int32_t audienceID,
                                                            const std::shared_ptr<ANMPBPropertyFilter>& filter) {
  return VUZPropertyFilter::initWithAudienceID(
      audienceID, NANOGetInt32(filter, ANMPBPropertyFilterField::filter_id),
      NANOGetString(filter, ANMPBPropertyFilterField::property_name).value_or(""), *filter->protoBuffer(),
      NANOGetBool(filter, ANMPBPropertyFilterField::session_scoped), NANOGetBool(filter, ANMPBPropertyFilterField::dynamic),
      NANOGetBool(filter, ANMPBPropertyFilterField::sequence));
}

// A ResultData message read back as plain values.
struct Results {
  // The two word lists keep the order of the message, while the times are keyed by filter id.
  // Tests can therefore compare times without caring about the order of the entries.
  std::vector<std::uint64_t> status;
  std::vector<std::uint64_t> results;
  std::map<std::int32_t, std::int64_t> dynamic;
  std::map<std::int32_t, std::vector<std::int64_t>> sequence;
  // True as soon as one sequence entry exists, even one that holds no times.
  bool hasSequence = false;
};

inline Results readResults(const std::shared_ptr<ANMPBResultData>& data) {
  Results out;
  out.status = VUZResultDataWords(data, ANMPBResultDataField::status);
  out.results = VUZResultDataWords(data, ANMPBResultDataField::results);
  for (const auto& entry : VUZMessagesOfField<ANMPBDynamicFilterResultTimestamp>(data, ANMPBResultDataField::dynamic_filter_timestamps)) {
    // If a filter id occurs twice, the later entry replaces the earlier one.
    out.dynamic[NANOGetInt32(entry, ANMPBDynamicFilterResultTimestampField::filter_id)] = NANOGetInt64(entry, ANMPBDynamicFilterResultTimestampField::timestamp);
  }
  for (const auto& entry :
       VUZMessagesOfField<ANMPBSequenceFilterResultTimestamp>(data, ANMPBResultDataField::sequence_filter_timestamps)) {
    out.hasSequence = true;
    // Looking up the id creates an empty list, so a filter without times still shows up. Entries
    // that share an id are joined in message order.
    std::vector<std::int64_t>& times = out.sequence[NANOGetInt32(entry, ANMPBSequenceFilterResultTimestampField::filter_id)];
    const ns::Value list = NANOGetArray(entry, ANMPBSequenceFilterResultTimestampField::eval_timestamps);
    // A value that is not an array gives null here and adds no times.
    if (const ns::Array* elements = list.ifArray()) {
      for (const ns::Value& time : *elements) times.push_back(time.asInteger());
    }
  }
  return out;
}
inline Results readResults(const std::optional<ns::Data>& data) {
  // Missing data is passed on as a null message, so a result that was never stored goes through
  // the same code as one that was.
  return readResults(data ? ANMPBResultData::initWithBuffer(*data) : nullptr);
}

// An encoded ResultData message of the given lists and times.
inline ns::Data encodeResults(const std::vector<std::uint64_t>& status, const std::vector<std::uint64_t>& results,
                              const std::map<std::int32_t, std::int64_t>& dynamic = {},
                              const std::map<std::int32_t, std::vector<std::int64_t>>& sequence = {}) {
  // The maps are walked in ascending order of filter id, so the same contents give the same entry
  // order however the caller listed them.
  auto data = ANMPBResultData::initWithMessageInfo();
  VUZSetResultDataWords(data, ANMPBResultDataField::status, status);
  VUZSetResultDataWords(data, ANMPBResultDataField::results, results);
  ns::Array dynamicEntries, sequenceEntries;
  for (const auto& [filterID, time] : dynamic) {
    auto entry = ANMPBDynamicFilterResultTimestamp::initWithMessageInfo();
    NANOSetInt32(entry, ANMPBDynamicFilterResultTimestampField::filter_id, filterID);
    NANOSetInt64(entry, ANMPBDynamicFilterResultTimestampField::timestamp, time);
    dynamicEntries.emplace_back(entry);
  }
  for (const auto& [filterID, times] : sequence) {
    auto entry = ANMPBSequenceFilterResultTimestamp::initWithMessageInfo();
    NANOSetInt32(entry, ANMPBSequenceFilterResultTimestampField::filter_id, filterID);
    // The times keep the order given; they are neither sorted nor checked for duplicates.
    NANOSetArray(entry, ANMPBSequenceFilterResultTimestampField::eval_timestamps, ns::Value(ns::Array(times.begin(), times.end())));
    sequenceEntries.emplace_back(entry);
  }
  // Unlike the filter builders above, this sets both arrays even when they are empty.
  NANOSetArray(data, ANMPBResultDataField::dynamic_filter_timestamps, ns::Value(std::move(dynamicEntries)));
  NANOSetArray(data, ANMPBResultDataField::sequence_filter_timestamps, ns::Value(std::move(sequenceEntries)));
  return *data->protoBuffer();
}

// Three makers, one for each kind, so the test states the kind instead of leaving it to the
// literal: int64Value(1) and doubleValue(1) call different initializers.
inline std::shared_ptr<VUZValue> stringValue(const std::string& v) { return VUZValue::initWithString(ns::Value(v)); }
inline std::shared_ptr<VUZValue> int64Value(std::int64_t v) { return VUZValue::initWithInt64(v); }
inline std::shared_ptr<VUZValue> doubleValue(double v) { return VUZValue::initWithDouble(v); }

inline std::shared_ptr<VUZEventAggregates> aggregates(const std::string& name, std::int32_t lifetime,
                                                      std::int32_t session) {
  // Only the lifetime and session counts can be chosen; the arguments after each of them are fixed
  // at 0.
  return VUZEventAggregates::initWithName(name, lifetime, 0, session, 0);
}

inline std::shared_ptr<VUZUserAttribute> userProperty(const std::string& name, std::shared_ptr<VUZValue> value,
                                                      double lastSet = 1000) {
  // The origin is always "app". The default time of 1000 serves tests that do not care when the
  // property was set.
  return VUZUserAttribute::initWithOrigin("app", name, std::move(value), lastSet);
}

}  // namespace audience_test
