#pragma once
// The conditions of audience filters: plain functions that take one decoded
// filter message and the data at hand (an event's name, parameters and
// aggregates, or one user property) and answer true, false, or none when the
// condition cannot be evaluated for that data. None is never reported as
// false: the caller leaves the filter's bits as they are. The validity checks
// of number and string filters run before every evaluation and when audience
// definitions are accepted.
//
// Reports go through the measurement monitor: 7000-7015 conditions,
// 8000-8016 number filters, 9000-9009 string filters. Codes 7001, 7002, 7003,
// 7009 and 7010 concern the data of one event or property (level 3); every
// other one points at a bad or inconsistent definition (level 1).
//
// Regular expressions come from the server, so every match runs under a step
// limit (VUZAudienceRegexStepLimit, in the matcher's steps) and a limit on its
// backtracking memory (VUZAudienceRegexStackBytes): a pattern such as
// "(a+)+$" stops there with none and report 9009 instead of holding the
// worker queue for minutes on every event.
//
// Case-insensitive comparisons compare the texts after Unicode simple case
// folding; searches (contains, and every case-insensitive form) are not
// literal, so canonically equivalent sequences match. An empty expression is
// never found by a search. Lengths and positions count UTF-16 code units.
//
// Stateless: any thread. Nothing is cached; a regular expression is compiled
// for each validity check and each evaluation. The one exception is the
// prepared event filter below, which its owner keeps.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Decimal.h"
#include "foundation/Limits.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

class VUZEventAggregates;
class VUZUserAttribute;
class VUZValue;

// The comparison types of a number filter (tag 1).
enum class VUZAudienceComparisonType : std::int32_t { Unknown = 0, LessThan = 1, GreaterThan = 2, Equal = 3, Between = 4 };

// The match types of a string filter (tag 1).
enum class VUZAudienceMatchType : std::int32_t {
  Unknown = 0,
  RegularExpression = 1,
  BeginsWith = 2,
  EndsWith = 3,
  Contains = 4,
  Exact = 5,
  InList = 6,
};

// Limits of one regular-expression match.
inline constexpr std::int32_t VUZAudienceRegexStepLimit = ns::limits::kAudienceRegexSteps;
inline constexpr std::int32_t VUZAudienceRegexStackBytes = ns::limits::kAudienceRegexStackBytes;

// The parsed comparison values of one number filter during one decimal evaluation.
class VUZAudienceComparisonValues {
 public:
  const std::optional<ns::Decimal>& comparisonValue() const { return comparisonValue_; }
  void setComparisonValue(std::optional<ns::Decimal> value) { comparisonValue_ = std::move(value); }
  const std::optional<ns::Decimal>& maxComparisonValue() const { return maxComparisonValue_; }
  void setMaxComparisonValue(std::optional<ns::Decimal> value) { maxComparisonValue_ = std::move(value); }
  const std::optional<ns::Decimal>& minComparisonValue() const { return minComparisonValue_; }
  void setMinComparisonValue(std::optional<ns::Decimal> value) { minComparisonValue_ = std::move(value); }
  bool isValid() const { return valid_; }
  void setValid(bool valid) { valid_ = valid; }

 private:
  std::optional<ns::Decimal> comparisonValue_;
  std::optional<ns::Decimal> minComparisonValue_;
  std::optional<ns::Decimal> maxComparisonValue_;
  bool valid_ = false;
};

// A compiled regular expression of a string filter, its limits set.
class VUZAudienceRegularExpression;

// An event filter's message read once, for a filter row that meets every
// bundled event of its name: its event name, its count condition and its
// parameter conditions parsed (comparison values as decimals and doubles,
// string expressions in UTF-16, regular expressions compiled). Evaluating it
// answers what VUZAudienceEvaluateEventFilter answers for the message, with
// the same reports: every case that reports something, or that the parsed
// form does not hold, is evaluated from the message itself. Not thread-safe
// (a compiled expression keeps the text it searches): one queue evaluates it.
// Null for no filter.
std::shared_ptr<ns::Object> VUZAudiencePrepareEventFilter(const std::shared_ptr<ANMPBEventFilter>& filter);
// None (and no report) for an object that is not a prepared event filter.
std::optional<bool> VUZAudienceEvaluatePreparedEventFilter(const ns::Object& prepared, const std::string& eventName,
                                                           const ns::Dictionary& parameters,
                                                           const std::shared_ptr<VUZEventAggregates>& aggregates);

// An event filter against one event. In order, the first that decides:
// no filter (7004), an empty event name (7005), a filter of another event
// name (7006): none. Neither a count condition nor parameter conditions:
// true. The count condition compares the aggregates' session count (filter
// session-scoped) or lifetime count as an int64; aggregates of another name
// are 7007 and none. Then each parameter condition: no parameter name (7008),
// a parameter the event lacks (7009) and a string parameter without a string
// filter (7010) give none; a false or none outcome is the answer. All held: true.
std::optional<bool> VUZAudienceEvaluateEventFilter(const std::shared_ptr<ANMPBEventFilter>& filter,
                                                   const std::string& eventName, const ns::Dictionary& parameters,
                                                   const std::shared_ptr<VUZEventAggregates>& aggregates);

// A property filter against one user property: no filter (7011), no property
// (7012), another name (7013), no condition (7014) or a value that is neither
// string, int64 nor double (7015) give none; else the condition's outcome. A
// numeric string meets a number condition as a decimal.
std::optional<bool> VUZAudienceEvaluatePropertyFilter(const std::shared_ptr<ANMPBPropertyFilter>& filter,
                                                      const std::shared_ptr<VUZUserAttribute>& userAttribute);

// One condition against one value. A number filter wins over a string filter:
// a string value must be a numeric string (7001) that parses exactly; a
// double must be finite (7002). With only a string filter the value must be a
// string (7003). Neither filter: 7000. None stays none; the complement flag
// inverts a definite outcome.
std::optional<bool> VUZAudienceEvaluateFilterWithValue(const std::shared_ptr<ANMPBFilter>& filter,
                                                       const std::shared_ptr<VUZValue>& value);

// A comparison type of 1-4 with the numeric strings it needs (8006-8011).
bool VUZAudienceIsValidNumberFilter(const std::shared_ptr<ANMPBNumberFilter>& filter);
// None for an invalid filter; the integer is compared exactly, as a decimal.
std::optional<bool> VUZAudienceEvaluateNumberFilterWithInt64(const std::shared_ptr<ANMPBNumberFilter>& filter,
                                                             std::int64_t value);
// None for an invalid filter or comparison strings that are no double
// (8012). Equal means at most one representable step away.
std::optional<bool> VUZAudienceEvaluateNumberFilterWithDouble(const std::shared_ptr<ANMPBNumberFilter>& filter,
                                                              double value);
// None for an invalid filter or comparison strings that do not parse exactly
// (8002, 8004, 8005, then 8015). "Between" includes both bounds.
std::optional<bool> VUZAudienceEvaluateNumberFilterWithDecimalNumber(const std::shared_ptr<ANMPBNumberFilter>& filter,
                                                                     const ns::Decimal& value);

// A match type with what it needs (9000-9003); a regular expression must
// compile (9004), and the compiled form is handed back when `regex` is given.
bool VUZAudienceInternalIsValidStringFilter(const std::shared_ptr<ANMPBStringFilter>& filter,
                                            std::shared_ptr<VUZAudienceRegularExpression>* regex);
bool VUZAudienceIsValidStringFilter(const std::shared_ptr<ANMPBStringFilter>& filter);
// No string (9005) or an invalid filter (9006): none. Match types above 6 are
// false. A regular expression that passes its limits: none (9009).
std::optional<bool> VUZAudienceEvaluateStringFilterWithString(const std::shared_ptr<ANMPBStringFilter>& filter,
                                                              const std::optional<std::string>& string);
