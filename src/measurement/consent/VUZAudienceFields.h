#pragma once
// Field indices (tag - 1) of the audience definition and result messages, as
// the NANO* accessors take them (tags in the comments), and a typed reading
// of their repeated message fields.

#include <cstdint>
#include <memory>
#include <vector>

#include "measurement/proto/NANOAccessors.h"

// Audience
inline constexpr std::int32_t VUZAudienceFieldID = 0;               // 1 int32
inline constexpr std::int32_t VUZAudienceFieldPropertyFilters = 1;  // 2 repeated PropertyFilter
inline constexpr std::int32_t VUZAudienceFieldEventFilters = 2;     // 3 repeated EventFilter

// EventFilter
inline constexpr std::int32_t VUZEventFilterFieldID = 0;             // 1 int32
inline constexpr std::int32_t VUZEventFilterFieldEventName = 1;      // 2 string
inline constexpr std::int32_t VUZEventFilterFieldFilters = 2;        // 3 repeated Filter
inline constexpr std::int32_t VUZEventFilterFieldCountFilter = 4;    // 5 NumberFilter
inline constexpr std::int32_t VUZEventFilterFieldDynamic = 5;        // 6 bool
inline constexpr std::int32_t VUZEventFilterFieldSequence = 6;       // 7 bool
inline constexpr std::int32_t VUZEventFilterFieldSessionScoped = 7;  // 8 bool

// PropertyFilter
inline constexpr std::int32_t VUZPropertyFilterFieldID = 0;             // 1 int32
inline constexpr std::int32_t VUZPropertyFilterFieldPropertyName = 1;   // 2 string
inline constexpr std::int32_t VUZPropertyFilterFieldFilter = 2;         // 3 Filter
inline constexpr std::int32_t VUZPropertyFilterFieldDynamic = 3;        // 4 bool
inline constexpr std::int32_t VUZPropertyFilterFieldSequence = 4;       // 5 bool
inline constexpr std::int32_t VUZPropertyFilterFieldSessionScoped = 5;  // 6 bool

// Filter
inline constexpr std::int32_t VUZFilterFieldStringFilter = 0;  // 1 StringFilter
inline constexpr std::int32_t VUZFilterFieldNumberFilter = 1;  // 2 NumberFilter
inline constexpr std::int32_t VUZFilterFieldComplement = 2;    // 3 bool
inline constexpr std::int32_t VUZFilterFieldParamName = 3;     // 4 string

// NumberFilter
inline constexpr std::int32_t VUZNumberFilterFieldComparisonType = 0;     // 1 enum
inline constexpr std::int32_t VUZNumberFilterFieldMatchAsFloat = 1;       // 2 bool
inline constexpr std::int32_t VUZNumberFilterFieldComparisonValue = 2;    // 3 string
inline constexpr std::int32_t VUZNumberFilterFieldMinComparisonValue = 3; // 4 string
inline constexpr std::int32_t VUZNumberFilterFieldMaxComparisonValue = 4; // 5 string

// StringFilter
inline constexpr std::int32_t VUZStringFilterFieldMatchType = 0;       // 1 enum
inline constexpr std::int32_t VUZStringFilterFieldExpression = 1;      // 2 string
inline constexpr std::int32_t VUZStringFilterFieldCaseSensitive = 2;   // 3 bool
inline constexpr std::int32_t VUZStringFilterFieldExpressionList = 3;  // 4 repeated string

// ResultData
inline constexpr std::int32_t VUZResultDataFieldStatus = 0;              // 1 repeated uint64
inline constexpr std::int32_t VUZResultDataFieldResults = 1;             // 2 repeated uint64
inline constexpr std::int32_t VUZResultDataFieldDynamicTimestamps = 2;   // 3 repeated DynamicFilterResultTimestamp
inline constexpr std::int32_t VUZResultDataFieldSequenceTimestamps = 3;  // 4 repeated SequenceFilterResultTimestamp

// DynamicFilterResultTimestamp and SequenceFilterResultTimestamp
inline constexpr std::int32_t VUZFilterTimestampFieldFilterID = 0;  // 1 int32
inline constexpr std::int32_t VUZFilterTimestampFieldTimes = 1;     // 2 int64 (dynamic) / repeated int64 (sequence)

// AudienceLeafFilterResult
inline constexpr std::int32_t VUZLeafFilterResultFieldAudienceID = 0;   // 1 int32
inline constexpr std::int32_t VUZLeafFilterResultFieldCurrent = 1;      // 2 ResultData
inline constexpr std::int32_t VUZLeafFilterResultFieldPrevious = 2;     // 3 ResultData
inline constexpr std::int32_t VUZLeafFilterResultFieldNewAudience = 3;  // 4 bool

// The elements of a repeated message field as objects of their class (deep
// copies); empty for a null message or a missing list.
template <class Message>
std::vector<std::shared_ptr<Message>> VUZMessagesOfField(NANOMessageRef message, std::int32_t field) {
  std::vector<std::shared_ptr<Message>> out;
  if (!message) return out;
  const ns::Value list = NANOGetArray(message, field, Message::messageClass());
  if (const ns::Array* elements = list.ifArray()) {
    out.reserve(elements->size());
    for (const ns::Value& element : *elements) {
      if (auto object = element.ifObject<Message>()) out.push_back(std::move(object));
    }
  }
  return out;
}
