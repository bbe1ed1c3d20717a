/*
 * Decides whether an event filter or a property filter holds for the data at hand, answering true,
 * false, or none when the question cannot be settled. The event and property entry points check
 * names and presence, then hand each condition with its value to one shared step, which picks the
 * number or string comparison and applies the complement. An event filter can also be prepared
 * once: its strings are parsed, its patterns compiled, and later evaluations reuse them. The
 * prepared form falls back to the message whenever it has no definite answer, so both paths must
 * keep the same comparisons and the same order of checks.
 */
#include "measurement/consent/VUZAudienceConditions.h"

#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "foundation/Unicode.h"
#include "measurement/consent/VUZAudienceFields.h"
#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/pixie/ANMPTextSearch.h"

// Owns one ICU expression handle and closes it on destruction; copying is deleted because two
// owners would close the same handle twice. find() is const only on the surface: it sets the text
// of the ICU matcher behind the pointer, so everyone holding this object shares one matcher, and
// two threads must not search with it at the same time.
class VUZAudienceRegularExpression {
 public:
  // Takes ownership of the handle, which must come from a successful uregex_open.
  explicit VUZAudienceRegularExpression(URegularExpression* regex) : regex_(regex) {}
  ~VUZAudienceRegularExpression() { uregex_close(regex_); }
  VUZAudienceRegularExpression(const VUZAudienceRegularExpression&) = delete;
  VUZAudienceRegularExpression& operator=(const VUZAudienceRegularExpression&) = delete;

  // Whether the pattern matches anywhere in the text; none (with the
  // matcher's status) when the match passes a limit or fails otherwise.
  std::optional<bool> find(std::u16string_view text, UErrorCode& status) const {
    // The length is narrowed to 32 bits below, so a caller must first turn away a text longer than
    // INT32_MAX units; both callers do that.
    status = U_ZERO_ERROR;
    uregex_setText(regex_, text.data(), static_cast<std::int32_t>(text.size()), &status);
    // ICU keeps its matching limits through this status: a search that runs out of steps or stack
    // answers false here with a failure code, which the check further down turns into none.
    const bool found = U_SUCCESS(status) && uregex_find(regex_, 0, &status);
    // The text is the caller's: the pattern must not keep pointing at it.
    UErrorCode ignored = U_ZERO_ERROR;
    // A separate status is needed. ICU functions return at once when handed a status that already
    // holds a failure, so reusing the match's status after a timeout would leave the old text
    // attached, and a success here must not hide that failure either.
    uregex_setText(regex_, u"", 0, &ignored);
    // Checked before the result is used: after a failure `found` is false, and passing that on
    // would look like a definite "no match", which a complemented filter would turn into true.
    if (U_FAILURE(status)) return std::nullopt;
    return found;
  }

 private:
  URegularExpression* const regex_;
};

namespace {


ns::Value messageContext(const std::shared_ptr<NANOMessageBase>& message) { return ns::Value(message); }

ns::Value valueContext(const std::shared_ptr<VUZValue>& value) { return ns::Value(value); }

// ---- Numbers -------------------------------------------------------------------

bool hasComparisonType(const std::shared_ptr<ANMPBNumberFilter>& filter) {
  return filter && NANOHasField(filter, ANMPBNumberFilterField::comparison_type);
}

std::int32_t comparisonType(const std::shared_ptr<ANMPBNumberFilter>& filter) {
  return NANOGetInt32(filter, ANMPBNumberFilterField::comparison_type);
}

// Presence is tested apart from content, so an absent field and a text that is not numeric both
// answer false without a report; the callers that report do so under their own codes.
bool isNumericField(const std::shared_ptr<ANMPBNumberFilter>& filter, std::int32_t field) {
  if (!NANOHasField(filter, field)) return false;
  const auto text = NANOGetString(filter, field);
  return text && VUZIsValidNumericString(*text);
}

// The comparison strings as exact decimals; null when the type or a string
// the type needs is missing (each is reported).
std::shared_ptr<VUZAudienceComparisonValues> comparisonValuesForFilter(
    const std::shared_ptr<ANMPBNumberFilter>& filter) {
  // Two kinds of failure leave this function. Null means a needed piece is missing; an object
  // marked not valid means the text was there but did not parse as a decimal. The decimal
  // evaluation reports the two under different codes (8014 and 8015), and may read the values only
  // after both checks.
  const auto type = static_cast<VUZAudienceComparisonType>(comparisonType(filter));
  if (type == VUZAudienceComparisonType::Unknown) {
    VUZMeasurementMonitor().logWithLevel(1, 8000, "Number filter has unknown comparison type", messageContext(filter));
    return nullptr;
  }
  auto values = std::make_shared<VUZAudienceComparisonValues>();
  values->setValid(true);
  if (type == VUZAudienceComparisonType::Between) {
    const auto min = NANOGetString(filter, ANMPBNumberFilterField::min_comparison_value);
    const auto max = NANOGetString(filter, ANMPBNumberFilterField::max_comparison_value);
    if (!min || !max) {
      VUZMeasurementMonitor().logWithLevel(1, 8003, "Number filter does not have both min and max comparison values",
                             messageContext(filter));
      return nullptr;
    }
    // Both bounds are parsed even when the first one fails, so a filter with two bad bounds gets
    // both reports. For the texts "1" and "x" the minimum is set, the maximum is not, and the
    // object comes back marked not valid.
    values->setMinComparisonValue(VUZParseNumericValueFromString(*min));
    if (!values->minComparisonValue()) {
      VUZMeasurementMonitor().logWithLevel(1, 8004, "Number filter min comparison value is not a number", messageContext(filter));
      values->setValid(false);
    }
    values->setMaxComparisonValue(VUZParseNumericValueFromString(*max));
    if (!values->maxComparisonValue()) {
      VUZMeasurementMonitor().logWithLevel(1, 8005, "Number filter max comparison value is not a number", messageContext(filter));
      values->setValid(false);
    }
    return values;
  }
  const auto text = NANOGetString(filter, ANMPBNumberFilterField::comparison_value);
  if (!text) {
    VUZMeasurementMonitor().logWithLevel(1, 8001, "Number filter has no comparison value", messageContext(filter));
    return nullptr;
  }
  values->setComparisonValue(VUZParseNumericValueFromString(*text));
  if (!values->comparisonValue()) {
    VUZMeasurementMonitor().logWithLevel(1, 8002, "Number filter comparison value is not a number", messageContext(filter));
    values->setValid(false);
  }
  return values;
}

// A numeric string read as the nearest double, as a number formatter with a
// "+"-prefixed positive format reads it; none when it is no finite double.
std::optional<double> doubleFromNumericString(const std::optional<std::string>& text) {
  // std::from_chars does not depend on the locale, skips no blanks and accepts no leading plus,
  // which is why one "+" is removed first: "+2.5" is read as 2.5, while "++2.5" still starts with
  // a plus and gives none.
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits(*text);
  if (digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed, so "5x" gives none although 5 was read. A magnitude beyond
  // the range of double comes back as an error, and the finite check refuses words such as "inf"
  // that from_chars does accept.
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// ---- Strings -------------------------------------------------------------------

// The text after simple case folding, code point by code point.
std::u16string folded(std::u16string_view text) {
  // Simple folding maps one code point to one code point, so "ß" stays one letter and does not
  // become "ss". U16_NEXT moves `i` past one or two units; an unpaired surrogate comes out as its
  // own value and is copied as a single unit.
  std::u16string out;
  out.reserve(text.size());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(text.data(), i, length, c);
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (U_IS_BMP(c)) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // A code point above U+FFFF is written back as a surrogate pair. For example U+10400 folds
      // to U+10428, which is stored as D801 DC28.
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

// The first match of a search for `needle`; an empty needle is never found.
bool firstMatch(std::u16string_view haystack, std::u16string_view needle, ANMPTextSearch::Match& match) {
  return !needle.empty() && ANMPTextSearch(haystack, needle).first(0, match);
}

// Without case sensitivity both sides are folded and the leftmost match must start at index 0:
// "MyApp" against "APP" becomes "myapp" and "app", the match starts at 2, and the answer is false.
// An empty expression answers true when case matters and false when it does not, because the
// search never finds an empty needle.
bool beginsWith(std::u16string_view value, std::u16string_view expression, bool caseSensitive) {
  if (caseSensitive) return value.starts_with(expression);
  const std::u16string v = folded(value), e = folded(expression);
  ANMPTextSearch::Match match;
  return firstMatch(v, e, match) && match.start == 0;
}

bool endsWith(std::u16string_view value, std::u16string_view expression, bool caseSensitive) {
  if (caseSensitive) return value.ends_with(expression);
  const std::u16string v = folded(value), e = folded(expression);
  // Turns away an expression longer than the value before the subtraction below, which is unsigned
  // and would wrap around.
  if (e.empty() || e.size() > v.size()) return false;
  ANMPTextSearch::Match match;
  // Looks for the last match and asks that it covers exactly the tail. "Order_DONE" against "done"
  // folds to 10 and 4 units, the match runs from 6 to 10, and 10 - 4 = 6, so the answer is true.
  return ANMPTextSearch(v, e).last(v.size(), match) && match.end == v.size() && match.start == v.size() - e.size();
}

bool contains(std::u16string_view value, std::u16string_view expression, bool caseSensitive) {
  ANMPTextSearch::Match match;
  if (caseSensitive) return firstMatch(value, expression, match);
  // The folded strings are temporaries that live until the end of this full expression, which is
  // long enough because only the yes or no leaves the call. Do not keep views of them or positions
  // from `match` beyond it.
  return firstMatch(folded(value), folded(expression), match);
}

// The length test counts UTF-16 units before folding; with equal lengths, a match starting at 0 is
// taken to cover the whole value. Without case sensitivity the comparison is again a search, so
// two empty texts count as equal only when case matters.
bool equals(std::u16string_view value, std::u16string_view expression, bool caseSensitive) {
  if (caseSensitive) return value == expression;
  if (value.size() != expression.size()) return false;
  ANMPTextSearch::Match match;
  return firstMatch(folded(value), folded(expression), match) && match.start == 0;
}

// The expression of a regular-expression filter compiled, its limits set;
// `status` tells a failure.
std::shared_ptr<VUZAudienceRegularExpression> compiledExpression(const std::shared_ptr<ANMPBStringFilter>& filter,
                                                                 const std::string& expression, UErrorCode& status) {
  // The pattern is compiled from UTF-16, the form the values are matched in. Its length is checked
  // before the narrowing cast, and a pattern that is too long reports ICU's own code, so callers
  // need to look only at `status`.
  const std::u16string pattern = ns::utf8ToUTF16(expression);
  status = U_ZERO_ERROR;
  URegularExpression* compiled = nullptr;
  if (pattern.size() > static_cast<std::size_t>(INT32_MAX)) {
    status = U_REGEX_PATTERN_TOO_BIG;
  } else {
    UParseError where;
    // Case-insensitivity is left to ICU for patterns. Folding the pattern text as the other match
    // types do would damage it: "\D" (not a digit) would turn into "\d" (a digit).
    const std::uint32_t flags = NANOGetBool(filter, ANMPBStringFilterField::case_sensitive) ? 0 : UREGEX_CASE_INSENSITIVE;
    compiled = uregex_open(pattern.data(), static_cast<std::int32_t>(pattern.size()), flags, &where, &status);
  }
  // Wrapped before the limits are set, so the handle is closed by its owner whatever the calls
  // below answer.
  auto owned = compiled ? std::make_shared<VUZAudienceRegularExpression>(compiled) : nullptr;
  if (U_SUCCESS(status)) {
    // The limits bound the work of a single match, since a pattern with nested repeats can take
    // exponential time on a text that almost matches. If setting one fails, the object is still
    // returned, so callers must test `status` and not just the pointer.
    uregex_setTimeLimit(compiled, VUZAudienceRegexStepLimit, &status);
    uregex_setStackLimit(compiled, VUZAudienceRegexStackBytes, &status);
  }
  return owned;
}

}  // namespace

// ---- Event and property filters -------------------------------------------------

std::optional<bool> VUZAudienceEvaluateEventFilter(const std::shared_ptr<ANMPBEventFilter>& filter,
                                                   const std::string& eventName, const ns::Dictionary& parameters,
                                                   const std::shared_ptr<VUZEventAggregates>& aggregates) {
  // None of these checks answers false: a missing filter, an empty name or a filter for another
  // event says nothing about the event, and false would be stored as a definite result. The order
  // matters for reporting, as each check returns with its own code and the later ones rely on the
  // earlier.
  if (!filter) {
    VUZMeasurementMonitor().logWithLevel(1, 7004, "Event filter is nil. Audience filter will not be evaluated",
                           VUZFormattedEventName(eventName));
    return std::nullopt;
  }
  if (eventName.empty()) {
    VUZMeasurementMonitor().logWithLevel(1, 7005, "Event name is nil. Audience filter will not be evaluated",
                           messageContext(filter));
    return std::nullopt;
  }
  const auto filterEventName = NANOGetString(filter, ANMPBEventFilterField::event_name);
  if (!filterEventName || *filterEventName != eventName) {
    VUZMeasurementMonitor().logWithLevel(1, 7006, "Event filter name does not match event name. Audience filter will not be evaluated",
                           VUZFormattedEventName(eventName));
    return std::nullopt;
  }
  const auto countFilter = NANOGetMessage<ANMPBNumberFilter>(filter, ANMPBEventFilterField::event_count_filter);
  const ns::Value conditionsValue = NANOGetArray(filter, ANMPBEventFilterField::filters, ANMPBFilter::messageClass());
  const ns::Array* conditions = conditionsValue.ifArray();
  const bool hasConditions = conditions && !conditions->empty();
  // With neither a count filter nor conditions there is nothing left to satisfy, so the matching
  // name alone makes the filter true.
  if (!countFilter && !hasConditions) return true;

  if (countFilter) {
    // The counts are usable only if they belong to this event, so aggregates of another name give
    // none. Without a count filter the aggregates are not read and may be null.
    if (!aggregates || aggregates->name() != eventName) {
      VUZMeasurementMonitor().logWithLevel(
          1, 7007, "Event aggregates name does not match event name. Audience filter will not be evaluated",
          aggregates ? VUZFormattedEventName(aggregates->name()) : std::string("(null)"),
          VUZFormattedEventName(eventName), messageContext(filter));
      return std::nullopt;
    }
    // A session-scoped filter compares the count of the current session, any other filter the
    // lifetime count. With "greater than 2", a session count of 1 and a lifetime count of 9, the
    // first answers false and the second goes on to the conditions.
    const std::int32_t count = NANOGetBool(filter, ANMPBEventFilterField::session_scoped) ? aggregates->currentSessionCount()
                                                                                      : aggregates->lifetimeCount();
    const auto outcome = VUZAudienceEvaluateNumberFilterWithInt64(countFilter, count);
    // Returns none and false alike as they are. The conditions are joined with the count by "and",
    // so once the count says false no parameter is looked up and a missing one is not reported.
    if (!outcome || !*outcome) return outcome;
  }
  if (!hasConditions) return true;

  // Conditions are taken in list order and the first that is not true decides. If the first is
  // false and the second names an absent parameter, the answer is false; in the opposite order it
  // is none. Reordering them would therefore change answers as well as reports.
  for (const ns::Value& element : *conditions) {
    const auto condition = element.ifObject<ANMPBFilter>();
    const auto parameterName = NANOGetString(condition, ANMPBFilterField::param_name);
    if (!parameterName) {
      VUZMeasurementMonitor().logWithLevel(
          1, 7008, "Event filter does not have parameter name. Audience filter will not be evaluated",
          VUZFormattedEventName(eventName), messageContext(filter));
      return std::nullopt;
    }
    const auto found = parameters.find(*parameterName);
    if (found == parameters.end()) {
      VUZMeasurementMonitor().logWithLevel(3, 7009,
                             "Event does not have parameter required by filter. Audience filter will not be evaluated",
                             VUZFormattedEventName(eventName),
                             VUZFormattedParametersDescription(ns::Value(parameters)), messageContext(condition));
      return std::nullopt;
    }
    const auto value = found->second.ifObject<VUZValue>();
    // A text parameter needs a string filter here, even if its text is a number such as "12". User
    // properties do not pass through this check, so for them a number filter may read a numeric
    // text.
    if (value && value->isString() && !NANOHasField(condition, ANMPBFilterField::string_filter)) {
      VUZMeasurementMonitor().logWithLevel(3, 7010,
                             "Event param is a string and the filter does not have a string filter. Audience filter "
                             "will not be evaluated. Event name, event params, filter",
                             VUZFormattedEventName(eventName),
                             VUZFormattedParametersDescription(ns::Value(parameters)), messageContext(condition));
      return std::nullopt;
    }
    // `value` may be null here when the entry holds something other than a VUZValue; the call then
    // answers none.
    const auto outcome = VUZAudienceEvaluateFilterWithValue(condition, value);
    if (!outcome || !*outcome) return outcome;
  }
  return true;
}

std::optional<bool> VUZAudienceEvaluatePropertyFilter(const std::shared_ptr<ANMPBPropertyFilter>& filter,
                                                      const std::shared_ptr<VUZUserAttribute>& userAttribute) {
  if (!filter) {
    VUZMeasurementMonitor().logWithLevel(1, 7011, "Property filter is nil. Audience filter will not be evaluated",
                           userAttribute ? VUZFormattedUserPropertyName(userAttribute->name()) : std::string("(null)"));
    return std::nullopt;
  }
  if (!userAttribute) {
    VUZMeasurementMonitor().logWithLevel(1, 7012, "User property is nil. Audience filter will not be evaluated",
                           messageContext(filter));
    return std::nullopt;
  }
  // The formatted name is for the reports only; the comparison below uses the property's own name.
  const std::string propertyName = VUZFormattedUserPropertyName(userAttribute->name());
  const auto filterName = NANOGetString(filter, ANMPBPropertyFilterField::property_name);
  if (!filterName || *filterName != userAttribute->name()) {
    VUZMeasurementMonitor().logWithLevel(
        1, 7013, "User property name does not match property filter name. Audience filter will not be evaluated",
        propertyName, messageContext(filter));
    return std::nullopt;
  }
  const auto condition = NANOGetMessage<ANMPBFilter>(filter, ANMPBPropertyFilterField::filter);
  if (!condition) {
    VUZMeasurementMonitor().logWithLevel(1, 7014, "Property filter does not have filter. Audience filter will not be evaluated",
                           propertyName, messageContext(filter));
    return std::nullopt;
  }
  // Only text, integer and double values have a comparison further on, so anything else ends here
  // under its own code before a filter is chosen.
  const auto& value = userAttribute->value();
  if (!value || !(value->isString() || value->isInt64() || value->isDouble())) {
    VUZMeasurementMonitor().logWithLevel(1, 7015, "Unknown user property type. Audience filter will not be evaluated. Property Name",
                           propertyName);
    return std::nullopt;
  }
  return VUZAudienceEvaluateFilterWithValue(condition, value);
}

// Shared by event conditions and user properties. When a condition carries both kinds of filter,
// the number filter decides and the string filter is not looked at.
std::optional<bool> VUZAudienceEvaluateFilterWithValue(const std::shared_ptr<ANMPBFilter>& filter,
                                                       const std::shared_ptr<VUZValue>& value) {
  const auto numberFilter = filter ? NANOGetMessage<ANMPBNumberFilter>(filter, ANMPBFilterField::number_filter) : nullptr;
  const auto stringFilter = filter ? NANOGetMessage<ANMPBStringFilter>(filter, ANMPBFilterField::string_filter) : nullptr;
  if (!numberFilter && !stringFilter) {
    VUZMeasurementMonitor().logWithLevel(1, 7000, "Filter has neither a number nor string filter. Audience filter will not be evaluated",
                           valueContext(value), messageContext(filter));
    return std::nullopt;
  }
  std::optional<bool> outcome;
  if (numberFilter) {
    if (!value) return std::nullopt;
    if (value->isString()) {
      // A text is compared as a decimal once it passes the numeric check, so it does not get the
      // tolerance that double values have for equality. The parse can still give none, which ends
      // the evaluation as well.
      const std::string text = value->stringValue().value_or(std::string());
      if (!VUZIsValidNumericString(text)) {
        VUZMeasurementMonitor().logWithLevel(3, 7001, "String value is not a numeric value. Audience filter will not be evaluated. "
                               "Value, filter",
                               text, messageContext(filter));
        return std::nullopt;
      }
      const auto number = VUZParseNumericValueFromString(text);
      if (!number) return std::nullopt;
      outcome = VUZAudienceEvaluateNumberFilterWithDecimalNumber(numberFilter, *number);
    } else if (value->isDouble()) {
      const double number = value->doubleValue();
      // NaN must not reach the comparisons: each of them would answer false, and a complement
      // would then make the filter true for a value that is not a number.
      if (!std::isfinite(number)) {
        VUZMeasurementMonitor().logWithLevel(3, 7002, "Value is not within double range. Audience filter will not be evaluated",
                               valueContext(value), messageContext(filter));
        return std::nullopt;
      }
      outcome = VUZAudienceEvaluateNumberFilterWithDouble(numberFilter, number);
    } else if (value->isInt64()) {
      outcome = VUZAudienceEvaluateNumberFilterWithInt64(numberFilter, value->int64Value());
    } else {
      return std::nullopt;
    }
  } else {
    if (!value || !value->isString()) {
      VUZMeasurementMonitor().logWithLevel(3, 7003, "Value is not a string. Audience filter will not be evaluated",
                             valueContext(value), messageContext(filter));
      return std::nullopt;
    }
    outcome = VUZAudienceEvaluateStringFilterWithString(stringFilter, value->stringValue());
  }
  // The complement reverses only a definite answer. For "equal to 5" with complement, the value 7
  // gives false and then true, while the text "abc" gives none and stays none, so data that cannot
  // be compared never satisfies a negated filter.
  if (!outcome) return std::nullopt;
  return NANOGetBool(filter, ANMPBFilterField::complement) ? !*outcome : *outcome;
}

// ---- Number filters -------------------------------------------------------------

bool VUZAudienceIsValidNumberFilter(const std::shared_ptr<ANMPBNumberFilter>& filter) {
  // The type must be present before it is read, so that an absent field is reported as missing and
  // not judged by whatever value the getter gives for it.
  if (!hasComparisonType(filter)) {
    VUZMeasurementMonitor().logWithLevel(1, 8006, "Number filter has no comparison type", messageContext(filter));
    return false;
  }
  switch (static_cast<VUZAudienceComparisonType>(comparisonType(filter))) {
    case VUZAudienceComparisonType::Unknown:
      VUZMeasurementMonitor().logWithLevel(1, 8007, "Number filter has unknown comparison type", messageContext(filter));
      return false;
    case VUZAudienceComparisonType::LessThan:
    case VUZAudienceComparisonType::GreaterThan:
    case VUZAudienceComparisonType::Equal:
      if (!isNumericField(filter, ANMPBNumberFilterField::comparison_value)) {
        VUZMeasurementMonitor().logWithLevel(1, 8008, "Numeric filter does not have a valid comparison value. Filter",
                               messageContext(filter));
        return false;
      }
      return true;
    case VUZAudienceComparisonType::Between: {
      // Collects instead of returning early, so a filter with two unusable bounds is reported for
      // both.
      bool valid = true;
      if (!isNumericField(filter, ANMPBNumberFilterField::min_comparison_value)) {
        VUZMeasurementMonitor().logWithLevel(1, 8009, "Numeric filter does not have a valid min comparison value. Filter",
                               messageContext(filter));
        valid = false;
      }
      if (!isNumericField(filter, ANMPBNumberFilterField::max_comparison_value)) {
        VUZMeasurementMonitor().logWithLevel(1, 8010, "Numeric filter does not have a valid max comparison value. Filter",
                               messageContext(filter));
        valid = false;
      }
      return valid;
    }
  }
  // Reached by a number that is none of the enumeration's values, since a cast from the message's
  // integer can produce one; the cases above all return.
  VUZMeasurementMonitor().logWithLevel(1, 8011, "Number filter has a real unknown comparison type", messageContext(filter));
  return false;
}

std::optional<bool> VUZAudienceEvaluateNumberFilterWithInt64(const std::shared_ptr<ANMPBNumberFilter>& filter,
                                                             std::int64_t value) {
  // Integers go through the decimal comparison because double has 53 bits of precision:
  // 9007199254740993 would be rounded to 9007199254740992, and "equal to 9007199254740992" would
  // wrongly hold.
  return VUZAudienceEvaluateNumberFilterWithDecimalNumber(filter, ns::Decimal(value));
}

std::optional<bool> VUZAudienceEvaluateNumberFilterWithDecimalNumber(const std::shared_ptr<ANMPBNumberFilter>& filter,
                                                                     const ns::Decimal& value) {
  // The filter is checked on every call, so callers may pass one that was never validated; null is
  // not an error for them but ends in none.
  if (!VUZAudienceIsValidNumberFilter(filter)) return std::nullopt;
  const auto values = comparisonValuesForFilter(filter);
  if (!values) {
    VUZMeasurementMonitor().logWithLevel(1, 8014, "Number filter is invalid. Audience filter will not be evaluated. Filter",
                           messageContext(filter));
    return std::nullopt;
  }
  if (!values->isValid()) {
    VUZMeasurementMonitor().logWithLevel(
        1, 8015, "Parsed decimal number comparison values are not valid. Audience filter will not be evaluated. Filter",
        messageContext(filter));
    return std::nullopt;
  }
  // The dereferences rest on the two checks above: a valid object has both bounds for Between and
  // the single value for the other types. Both bounds are included, so 5 and 10 themselves lie
  // between "5" and "10", and equality is exact.
  switch (static_cast<VUZAudienceComparisonType>(comparisonType(filter))) {
    case VUZAudienceComparisonType::LessThan: return value.compare(*values->comparisonValue()) < 0;
    case VUZAudienceComparisonType::GreaterThan: return value.compare(*values->comparisonValue()) > 0;
    case VUZAudienceComparisonType::Equal: return value.compare(*values->comparisonValue()) == 0;
    case VUZAudienceComparisonType::Between:
      return values->minComparisonValue()->compare(value) <= 0 && value.compare(*values->maxComparisonValue()) <= 0;
    case VUZAudienceComparisonType::Unknown: break;
  }
  VUZMeasurementMonitor().logWithLevel(
      1, 8016, "Validated decimal number for number filter has unknown comparison type. Audience filter will not be "
      "evaluated",
      messageContext(filter));
  return std::nullopt;
}

std::optional<bool> VUZAudienceEvaluateNumberFilterWithDouble(const std::shared_ptr<ANMPBNumberFilter>& filter,
                                                              double value) {
  // Doubles are compared with comparison texts that were themselves read as doubles. The double
  // nearest to 0.1 is not exactly one tenth, so an exact decimal comparison with "0.1" would not
  // call the two equal.
  if (!VUZAudienceIsValidNumberFilter(filter)) return std::nullopt;
  const auto type = static_cast<VUZAudienceComparisonType>(comparisonType(filter));
  std::optional<double> comparison, min, max;
  bool readable = true;
  if (type == VUZAudienceComparisonType::Between) {
    min = doubleFromNumericString(NANOGetString(filter, ANMPBNumberFilterField::min_comparison_value));
    max = doubleFromNumericString(NANOGetString(filter, ANMPBNumberFilterField::max_comparison_value));
    // Guards the dereferences in the switch below: the values a type needs are all present, or the
    // evaluation stops with a report.
    readable = min && max;
  } else if (type != VUZAudienceComparisonType::Unknown) {
    comparison = doubleFromNumericString(NANOGetString(filter, ANMPBNumberFilterField::comparison_value));
    readable = comparison.has_value();
  }
  if (!readable) {
    VUZMeasurementMonitor().logWithLevel(
        1, 8012, "Number filter is invalid, the comparison filter is not valid. Audience filter will not be evaluated",
        messageContext(filter));
    return std::nullopt;
  }
  switch (type) {
    case VUZAudienceComparisonType::LessThan: return value < *comparison;
    case VUZAudienceComparisonType::GreaterThan: return value > *comparison;
    case VUZAudienceComparisonType::Equal: {
      // Within one representable step: strictly inside two steps either way.
      const double c = *comparison;
      // Allows for the rounding of one arithmetic step: 0.1 + 0.2 is the double just above 0.3, so
      // it lies below `above` and equals "0.3", while a value two steps away does not. For the
      // largest finite double `above` becomes infinity, which still leaves that value equal to
      // itself. The ordering cases have no such margin, so a value one step below passes both
      // "less than" and "equal".
      const double below = std::nextafter(std::nextafter(c, -INFINITY), -INFINITY);
      const double above = std::nextafter(std::nextafter(c, INFINITY), INFINITY);
      return below < value && value < above;
    }
    case VUZAudienceComparisonType::Between: return *min <= value && value <= *max;
    case VUZAudienceComparisonType::Unknown: break;
  }
  VUZMeasurementMonitor().logWithLevel(
      1, 8013, "Validated double number filter has unknown comparison type. Audience filter will not be evaluated",
      messageContext(filter));
  return std::nullopt;
}

// ---- String filters -------------------------------------------------------------

bool VUZAudienceInternalIsValidStringFilter(const std::shared_ptr<ANMPBStringFilter>& filter,
                                            std::shared_ptr<VUZAudienceRegularExpression>* regex) {
  // Presence comes first, as for number filters. The filter's expression is required only by the
  // types that use it, which is why the list case is settled before `expression` is read.
  if (!filter || !NANOHasField(filter, ANMPBStringFilterField::match_type)) {
    VUZMeasurementMonitor().logWithLevel(1, 9000, "String filter has no match type", messageContext(filter));
    return false;
  }
  const auto type = static_cast<VUZAudienceMatchType>(NANOGetInt32(filter, ANMPBStringFilterField::match_type));
  if (type == VUZAudienceMatchType::InList) {
    const ns::Value list = NANOGetArray(filter, ANMPBStringFilterField::expression_list);
    // Only an empty list is refused; the elements are not examined, and evaluation passes over
    // those that are not strings.
    if (list.count() == 0) {
      VUZMeasurementMonitor().logWithLevel(1, 9003, "String filter has no expression list", messageContext(filter));
      return false;
    }
    return true;
  }
  if (type == VUZAudienceMatchType::Unknown) {
    VUZMeasurementMonitor().logWithLevel(1, 9001, "String filter has unknown match type", messageContext(filter));
    return false;
  }
  const auto expression = NANOGetString(filter, ANMPBStringFilterField::expression);
  if (!expression) {
    VUZMeasurementMonitor().logWithLevel(1, 9002, "String filter has no expression", messageContext(filter));
    return false;
  }
  // The other types need no more than an expression that is present; it may be empty.
  if (type != VUZAudienceMatchType::RegularExpression) return true;

  UErrorCode status = U_ZERO_ERROR;
  auto owned = compiledExpression(filter, *expression, status);
  // Covers a pattern that does not parse as well as a limit that could not be set. `regex` is left
  // untouched on this and every other failure.
  if (U_FAILURE(status)) {
    VUZMeasurementMonitor().logWithLevel(1, 9004, "Unable to parse regular expression", messageContext(filter),
                           std::string(u_errorName(status)));
    return false;
  }
  // Hands the compiled expression to a caller that wants to match with it; a caller that only
  // validates passes null and the expression is freed on return.
  if (regex) *regex = std::move(owned);
  return true;
}

bool VUZAudienceIsValidStringFilter(const std::shared_ptr<ANMPBStringFilter>& filter) {
  return VUZAudienceInternalIsValidStringFilter(filter, nullptr);
}

std::optional<bool> VUZAudienceEvaluateStringFilterWithString(const std::shared_ptr<ANMPBStringFilter>& filter,
                                                              const std::optional<std::string>& string) {
  if (!string) {
    VUZMeasurementMonitor().logWithLevel(1, 9005, "Evaluation string is nil. Audience filter will not be evaluated",
                           messageContext(filter));
    return std::nullopt;
  }
  std::shared_ptr<VUZAudienceRegularExpression> regex;
  // Validation also delivers the compiled pattern, so a regular expression is compiled once per
  // call here and not a second time for the match. The prepared form avoids even that.
  if (!VUZAudienceInternalIsValidStringFilter(filter, &regex)) {
    VUZMeasurementMonitor().logWithLevel(1, 9006, "String filter is invalid. Audience filter will not be evaluated",
                           messageContext(filter));
    return std::nullopt;
  }
  const bool caseSensitive = NANOGetBool(filter, ANMPBStringFilterField::case_sensitive);
  const std::u16string value = ns::utf8ToUTF16(*string);
  // Converted on demand, since the regular expression and list cases do not use it.
  const auto expression = [&] {
    return ns::utf8ToUTF16(NANOGetString(filter, ANMPBStringFilterField::expression).value_or(std::string()));
  };
  switch (static_cast<VUZAudienceMatchType>(NANOGetInt32(filter, ANMPBStringFilterField::match_type))) {
    case VUZAudienceMatchType::RegularExpression: {
      if (!regex) {
        VUZMeasurementMonitor().logWithLevel(1, 9008, "Parsed regex is nil. Audience filter will not be evaluated");
        return std::nullopt;
      }
      UErrorCode status = U_ZERO_ERROR;
      // A value too long for ICU's 32-bit length is treated like a match that failed; the status
      // then still reads as success, and that is the name the report carries.
      const auto found = value.size() > static_cast<std::size_t>(INT32_MAX) ? std::nullopt : regex->find(value, status);
      if (!found) {
        VUZMeasurementMonitor().logWithLevel(1, 9009,
                               "Regular expression match did not finish within its limits. Audience filter will not "
                               "be evaluated",
                               messageContext(filter), std::string(u_errorName(status)));
        return std::nullopt;
      }
      return *found;
    }
    case VUZAudienceMatchType::BeginsWith: return beginsWith(value, expression(), caseSensitive);
    case VUZAudienceMatchType::EndsWith: return endsWith(value, expression(), caseSensitive);
    case VUZAudienceMatchType::Contains: return contains(value, expression(), caseSensitive);
    case VUZAudienceMatchType::Exact: return equals(value, expression(), caseSensitive);
    case VUZAudienceMatchType::InList: {
      const ns::Value list = NANOGetArray(filter, ANMPBStringFilterField::expression_list);
      if (const ns::Array* expressions = list.ifArray()) {
        // One equal element is enough and ends the loop. With case ignored, "Gold" against the
        // list "silver", "gold" fails on length for the first and matches the second.
        for (const ns::Value& element : *expressions) {
          const std::string* text = element.ifString();
          if (text && equals(value, ns::utf8ToUTF16(*text), caseSensitive)) return true;
        }
      }
      return false;
    }
    case VUZAudienceMatchType::Unknown:
      VUZMeasurementMonitor().logWithLevel(
          1, 9007, "Validated string filter has unknown comparison type. Audience filter will not be evaluated");
      return std::nullopt;
  }
  // Reached only by a match type outside the enumeration: validation refuses Unknown by name and
  // otherwise asks just for an expression.
  return false;
}

// ---- Prepared event filters -----------------------------------------------------
//
// Each part below holds what its evaluation would derive from the message
// on every call, and answers none wherever that evaluation would report
// something or answer none: the caller then evaluates the message itself,
// which gives that answer and those reports. Evaluation has no other effect,
// so starting over from the message is exact.

namespace {

// A number filter that passes its validity check without a report, with its
// comparison strings read once in both forms.
struct PreparedNumber {
  // Stays false until the constructor has passed every check, so an early return there leaves a
  // filter that answers none and sends the caller back to the message.
  bool valid = false;
  VUZAudienceComparisonType type = VUZAudienceComparisonType::Unknown;
  // The two forms are tracked apart because a text may be readable in one and not in the other; a
  // filter without a usable double can still answer for integers and numeric texts.
  bool decimalsRead = false;
  std::optional<ns::Decimal> value, min, max;
  bool doublesRead = false;
  double doubleValue = 0, doubleMin = 0, doubleMax = 0;

  explicit PreparedNumber(const std::shared_ptr<ANMPBNumberFilter>& filter) {
    if (!hasComparisonType(filter)) return;
    type = static_cast<VUZAudienceComparisonType>(comparisonType(filter));
    switch (type) {
      case VUZAudienceComparisonType::LessThan:
      case VUZAudienceComparisonType::GreaterThan:
      case VUZAudienceComparisonType::Equal: {
        if (!isNumericField(filter, ANMPBNumberFilterField::comparison_value)) return;
        const auto text = NANOGetString(filter, ANMPBNumberFilterField::comparison_value);
        // The parse that does not report is used so that preparing a filter logs nothing. A text
        // that fails leaves `decimalsRead` false, and the report then comes from evaluating the
        // message.
        value = VUZParseNumericValueFromStringWithoutReport(*text);
        decimalsRead = value.has_value();
        const auto number = doubleFromNumericString(text);
        doublesRead = number.has_value();
        doubleValue = number.value_or(0);
        break;
      }
      case VUZAudienceComparisonType::Between: {
        if (!isNumericField(filter, ANMPBNumberFilterField::min_comparison_value) ||
            !isNumericField(filter, ANMPBNumberFilterField::max_comparison_value)) {
          return;
        }
        const auto minText = NANOGetString(filter, ANMPBNumberFilterField::min_comparison_value);
        const auto maxText = NANOGetString(filter, ANMPBNumberFilterField::max_comparison_value);
        min = VUZParseNumericValueFromStringWithoutReport(*minText);
        max = VUZParseNumericValueFromStringWithoutReport(*maxText);
        decimalsRead = min && max;
        const auto low = doubleFromNumericString(minText);
        const auto high = doubleFromNumericString(maxText);
        doublesRead = low && high;
        doubleMin = low.value_or(0);
        doubleMax = high.value_or(0);
        break;
      }
      // Unknown and numbers outside the enumeration leave `valid` false, which matches the
      // validity check that refuses both.
      default: return;
    }
    valid = true;
  }

  // Has to give the same answers as the decimal evaluation of the message, including the inclusive
  // bounds; a change to one must be made in the other, or a filter's result would depend on which
  // path evaluated it.
  std::optional<bool> evaluate(const ns::Decimal& number) const {
    if (!valid || !decimalsRead) return std::nullopt;
    switch (type) {
      case VUZAudienceComparisonType::LessThan: return number.compare(*value) < 0;
      case VUZAudienceComparisonType::GreaterThan: return number.compare(*value) > 0;
      case VUZAudienceComparisonType::Equal: return number.compare(*value) == 0;
      case VUZAudienceComparisonType::Between: return min->compare(number) <= 0 && number.compare(*max) <= 0;
      default: return std::nullopt;
    }
  }

  // The double counterpart, with the same margin of one representable step for equality and none
  // for the other types.
  std::optional<bool> evaluate(double number) const {
    if (!valid || !doublesRead) return std::nullopt;
    switch (type) {
      case VUZAudienceComparisonType::LessThan: return number < doubleValue;
      case VUZAudienceComparisonType::GreaterThan: return number > doubleValue;
      case VUZAudienceComparisonType::Equal: {
        const double below = std::nextafter(std::nextafter(doubleValue, -INFINITY), -INFINITY);
        const double above = std::nextafter(std::nextafter(doubleValue, INFINITY), INFINITY);
        return below < number && number < above;
      }
      case VUZAudienceComparisonType::Between: return doubleMin <= number && number <= doubleMax;
      default: return std::nullopt;
    }
  }
};

// A string filter that passes its validity check without a report, its
// expressions in UTF-16 and a regular expression compiled.
struct PreparedString {
  // Set last, as in PreparedNumber, so that a missing field or a pattern that fails to compile
  // leaves the filter answering none.
  bool valid = false;
  VUZAudienceMatchType type = VUZAudienceMatchType::Unknown;
  bool caseSensitive = false;
  std::u16string expression;
  std::vector<std::u16string> list;
  // Compiled once and used for all later evaluations, limits included. Evaluating is const, yet it
  // moves this matcher, so one prepared filter serves one thread at a time.
  std::shared_ptr<VUZAudienceRegularExpression> regex;

  explicit PreparedString(const std::shared_ptr<ANMPBStringFilter>& filter) {
    if (!filter || !NANOHasField(filter, ANMPBStringFilterField::match_type)) return;
    type = static_cast<VUZAudienceMatchType>(NANOGetInt32(filter, ANMPBStringFilterField::match_type));
    caseSensitive = NANOGetBool(filter, ANMPBStringFilterField::case_sensitive);
    if (type == VUZAudienceMatchType::InList) {
      const ns::Value items = NANOGetArray(filter, ANMPBStringFilterField::expression_list);
      if (items.count() == 0) return;
      // Elements that are not strings are dropped. A list holding nothing else stays valid but
      // matches no value, which is the answer the message gives too.
      for (const ns::Value& element : items.asArray()) {
        if (const std::string* text = element.ifString()) list.push_back(ns::utf8ToUTF16(*text));
      }
      valid = true;
      return;
    }
    if (type == VUZAudienceMatchType::Unknown) return;
    const auto text = NANOGetString(filter, ANMPBStringFilterField::expression);
    if (!text) return;
    expression = ns::utf8ToUTF16(*text);
    if (type == VUZAudienceMatchType::RegularExpression) {
      UErrorCode status = U_ZERO_ERROR;
      regex = compiledExpression(filter, *text, status);
      // `valid` stays false on a failed compile, so evaluate() can use `regex` without testing it.
      if (U_FAILURE(status) || !regex) return;
    }
    valid = true;
  }

  std::optional<bool> evaluate(const std::string& text) const {
    if (!valid) return std::nullopt;
    const std::u16string value = ns::utf8ToUTF16(text);
    switch (type) {
      case VUZAudienceMatchType::RegularExpression: {
        // None leads back to the message, where the same length check fails and is reported; a
        // match that passes a limit takes the same route, so that text is searched a second time.
        if (value.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
        UErrorCode status = U_ZERO_ERROR;
        return regex->find(value, status);
      }
      case VUZAudienceMatchType::BeginsWith: return beginsWith(value, expression, caseSensitive);
      case VUZAudienceMatchType::EndsWith: return endsWith(value, expression, caseSensitive);
      case VUZAudienceMatchType::Contains: return contains(value, expression, caseSensitive);
      case VUZAudienceMatchType::Exact: return equals(value, expression, caseSensitive);
      case VUZAudienceMatchType::InList:
        return std::any_of(list.begin(), list.end(),
                           [&](const std::u16string& item) { return equals(value, item, caseSensitive); });
      case VUZAudienceMatchType::Unknown: return std::nullopt;
    }
    return false;
  }
};

// One parameter condition of an event filter.
struct PreparedCondition {
  std::optional<std::string> parameterName;
  bool complement = false;
  std::optional<PreparedNumber> number;
  std::optional<PreparedString> string;

  explicit PreparedCondition(const std::shared_ptr<ANMPBFilter>& condition)
      : parameterName(NANOGetString(condition, ANMPBFilterField::param_name)),
        complement(NANOGetBool(condition, ANMPBFilterField::complement)) {
    if (const auto filter = NANOGetMessage<ANMPBNumberFilter>(condition, ANMPBFilterField::number_filter)) {
      number.emplace(filter);
    }
    if (const auto filter = NANOGetMessage<ANMPBStringFilter>(condition, ANMPBFilterField::string_filter)) {
      string.emplace(filter);
    }
  }

  // VUZAudienceEvaluateFilterWithValue's answer where it reports nothing.
  std::optional<bool> evaluate(const std::shared_ptr<VUZValue>& value) const {
    if (!value) return std::nullopt;
    std::optional<bool> outcome;
    // The number filter goes first here as well, so a condition with both kinds decides in the
    // same way on either path.
    if (number) {
      if (value->isString()) {
        const std::string text = value->stringValue().value_or(std::string());
        if (!VUZIsValidNumericString(text)) return std::nullopt;
        const auto parsed = VUZParseNumericValueFromStringWithoutReport(text);
        if (!parsed) return std::nullopt;
        outcome = number->evaluate(*parsed);
      } else if (value->isDouble()) {
        // Non-finite values are reported by the message path, so they must come out as none and
        // not as a comparison result.
        if (!std::isfinite(value->doubleValue())) return std::nullopt;
        outcome = number->evaluate(value->doubleValue());
      } else if (value->isInt64()) {
        outcome = number->evaluate(ns::Decimal(value->int64Value()));
      }
    } else if (string && value->isString()) {
      outcome = string->evaluate(value->value().asString());
    }
    // None has to leave before the complement is applied, otherwise an unsettled condition would
    // become a definite answer and the fallback would not run.
    if (!outcome) return std::nullopt;
    return complement ? !*outcome : *outcome;
  }
};

}  // namespace

// Holds the parts of one event filter read ahead of time together with the message they came from.
// The message must not be changed afterwards: the parts would keep the old values while the
// fallback reads the new ones. Apart from the matchers inside its conditions, nothing changes
// after construction.
class VUZAudiencePreparedEventFilter final : public ns::Object {
 public:
  explicit VUZAudiencePreparedEventFilter(const std::shared_ptr<ANMPBEventFilter>& filter)
      : message_(filter),
        eventName_(NANOGetString(filter, ANMPBEventFilterField::event_name)),
        sessionScoped_(NANOGetBool(filter, ANMPBEventFilterField::session_scoped)) {
    if (const auto count = NANOGetMessage<ANMPBNumberFilter>(filter, ANMPBEventFilterField::event_count_filter)) {
      count_.emplace(count);
    }
    const ns::Value conditions = NANOGetArray(filter, ANMPBEventFilterField::filters, ANMPBFilter::messageClass());
    if (const ns::Array* list = conditions.ifArray()) {
      // Conditions keep the order of the message, because the first one that is not true decides
      // the answer.
      for (const ns::Value& element : *list) conditions_.emplace_back(element.ifObject<ANMPBFilter>());
    }
  }

  std::optional<bool> evaluate(const std::string& eventName, const ns::Dictionary& parameters,
                               const std::shared_ptr<VUZEventAggregates>& aggregates) const {
    // The quiet pass has no effects, so when it gives up the whole filter is evaluated again from
    // the start instead of being resumed, and each report appears once with its usual text.
    bool reports = false;
    const auto outcome = evaluateQuietly(eventName, parameters, aggregates, reports);
    if (reports) return VUZAudienceEvaluateEventFilter(message_, eventName, parameters, aggregates);
    return outcome;
  }

  std::string className() const override { return "VUZAudiencePreparedEventFilter"; }

 private:
  // The answer when no step reports; `reports` set (and no answer) otherwise.
  std::optional<bool> evaluateQuietly(const std::string& eventName, const ns::Dictionary& parameters,
                                      const std::shared_ptr<VUZEventAggregates>& aggregates, bool& reports) const {
    // Set in advance so that every early return without an answer asks for the fallback; only the
    // exits with a definite true or false clear it. A new exit that is definite must clear it too,
    // or the message is evaluated again each time.
    reports = true;
    if (eventName.empty() || !eventName_ || *eventName_ != eventName) return std::nullopt;
    if (!count_ && conditions_.empty()) {
      reports = false;
      return true;
    }
    if (count_) {
      if (!aggregates || aggregates->name() != eventName) return std::nullopt;
      // Picks the same count as the message path: the current session's for a session-scoped
      // filter, the lifetime's otherwise.
      const std::int32_t count = sessionScoped_ ? aggregates->currentSessionCount() : aggregates->lifetimeCount();
      const auto outcome = count_->evaluate(ns::Decimal(std::int64_t{count}));
      if (!outcome) return std::nullopt;
      // A definite false ends the pass before the conditions, just as with the message, so a
      // parameter that is missing as well causes neither a fallback nor a report.
      if (!*outcome) {
        reports = false;
        return false;
      }
    }
    for (const PreparedCondition& condition : conditions_) {
      if (!condition.parameterName) return std::nullopt;
      const auto found = parameters.find(*condition.parameterName);
      if (found == parameters.end()) return std::nullopt;
      const auto value = found->second.ifObject<VUZValue>();
      // Text without a string filter is a reported case, so it goes back to the message even when
      // a number filter could have read it.
      if (value && value->isString() && !condition.string) return std::nullopt;
      const auto outcome = condition.evaluate(value);
      if (!outcome) return std::nullopt;
      // Stops at the first false, so conditions behind it that would have needed a report are
      // reached on neither path.
      if (!*outcome) {
        reports = false;
        return false;
      }
    }
    reports = false;
    return true;
  }

  const std::shared_ptr<ANMPBEventFilter> message_;
  const std::optional<std::string> eventName_;
  const bool sessionScoped_;
  std::optional<PreparedNumber> count_;
  std::vector<PreparedCondition> conditions_;
};

// Hands the prepared filter out as a plain ns::Object, so the caller can keep it without knowing
// the type. A null filter gives null; an unusable one still gives an object, which then answers
// through the message.
std::shared_ptr<ns::Object> VUZAudiencePrepareEventFilter(const std::shared_ptr<ANMPBEventFilter>& filter) {
  if (!filter) return nullptr;
  return std::make_shared<VUZAudiencePreparedEventFilter>(filter);
}

std::optional<bool> VUZAudienceEvaluatePreparedEventFilter(const ns::Object& prepared, const std::string& eventName,
                                                           const ns::Dictionary& parameters,
                                                           const std::shared_ptr<VUZEventAggregates>& aggregates) {
  // Met by every filter of every bundled event: the class is final, so its
  // type compares as one pointer where a cast would walk the hierarchy.
  if (typeid(prepared) != typeid(VUZAudiencePreparedEventFilter)) return std::nullopt;
  // The cast needs no check of its own because the exact type was compared just above; an object
  // of another type has already been answered with none.
  return static_cast<const VUZAudiencePreparedEventFilter&>(prepared).evaluate(eventName, parameters, aggregates);
}
