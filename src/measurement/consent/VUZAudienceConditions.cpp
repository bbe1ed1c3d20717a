#include "measurement/consent/VUZAudienceConditions.h"

#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/utf16.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <string_view>
#include <utility>

#include "foundation/Unicode.h"
#include "measurement/consent/VUZAudienceFields.h"
#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/pixie/ANMPTextSearch.h"

class VUZAudienceRegularExpression {
 public:
  explicit VUZAudienceRegularExpression(URegularExpression* regex) : regex_(regex) {}
  ~VUZAudienceRegularExpression() { uregex_close(regex_); }
  VUZAudienceRegularExpression(const VUZAudienceRegularExpression&) = delete;
  VUZAudienceRegularExpression& operator=(const VUZAudienceRegularExpression&) = delete;

  // Whether the pattern matches anywhere in the text; none (with the
  // matcher's status) when the match passes a limit or fails otherwise.
  std::optional<bool> find(std::u16string_view text, UErrorCode& status) const {
    status = U_ZERO_ERROR;
    uregex_setText(regex_, text.data(), static_cast<std::int32_t>(text.size()), &status);
    const bool found = U_SUCCESS(status) && uregex_find(regex_, 0, &status);
    // The text is the caller's: the pattern must not keep pointing at it.
    UErrorCode ignored = U_ZERO_ERROR;
    uregex_setText(regex_, u"", 0, &ignored);
    if (U_FAILURE(status)) return std::nullopt;
    return found;
  }

 private:
  URegularExpression* const regex_;
};

namespace {

VUZMonitor& monitor() { return VUZMeasurementMonitor(); }

ns::Value messageContext(const std::shared_ptr<NANOMessageBase>& message) { return ns::Value(message); }

ns::Value valueContext(const std::shared_ptr<VUZValue>& value) { return ns::Value(value); }

// ---- Numbers -------------------------------------------------------------------

bool hasComparisonType(const std::shared_ptr<ANMPBNumberFilter>& filter) {
  return filter && NANOHasField(filter, ANMPBNumberFilterField::comparison_type);
}

std::int32_t comparisonType(const std::shared_ptr<ANMPBNumberFilter>& filter) {
  return NANOGetInt32(filter, ANMPBNumberFilterField::comparison_type);
}

bool isNumericField(const std::shared_ptr<ANMPBNumberFilter>& filter, std::int32_t field) {
  if (!NANOHasField(filter, field)) return false;
  const auto text = NANOGetString(filter, field);
  return text && VUZIsValidNumericString(*text);
}

// The comparison strings as exact decimals; null when the type or a string
// the type needs is missing (each is reported).
std::shared_ptr<VUZAudienceComparisonValues> comparisonValuesForFilter(
    const std::shared_ptr<ANMPBNumberFilter>& filter) {
  const auto type = static_cast<VUZAudienceComparisonType>(comparisonType(filter));
  if (type == VUZAudienceComparisonType::Unknown) {
    monitor().logWithLevel(1, 8000, "Number filter has unknown comparison type", messageContext(filter));
    return nullptr;
  }
  auto values = std::make_shared<VUZAudienceComparisonValues>();
  values->setValid(true);
  if (type == VUZAudienceComparisonType::Between) {
    const auto min = NANOGetString(filter, ANMPBNumberFilterField::min_comparison_value);
    const auto max = NANOGetString(filter, ANMPBNumberFilterField::max_comparison_value);
    if (!min || !max) {
      monitor().logWithLevel(1, 8003, "Number filter does not have both min and max comparison values",
                             messageContext(filter));
      return nullptr;
    }
    values->setMinComparisonValue(VUZParseNumericValueFromString(*min));
    if (!values->minComparisonValue()) {
      monitor().logWithLevel(1, 8004, "Number filter min comparison value is not a number", messageContext(filter));
      values->setValid(false);
    }
    values->setMaxComparisonValue(VUZParseNumericValueFromString(*max));
    if (!values->maxComparisonValue()) {
      monitor().logWithLevel(1, 8005, "Number filter max comparison value is not a number", messageContext(filter));
      values->setValid(false);
    }
    return values;
  }
  const auto text = NANOGetString(filter, ANMPBNumberFilterField::comparison_value);
  if (!text) {
    monitor().logWithLevel(1, 8001, "Number filter has no comparison value", messageContext(filter));
    return nullptr;
  }
  values->setComparisonValue(VUZParseNumericValueFromString(*text));
  if (!values->comparisonValue()) {
    monitor().logWithLevel(1, 8002, "Number filter comparison value is not a number", messageContext(filter));
    values->setValid(false);
  }
  return values;
}

// A numeric string read as the nearest double, as a number formatter with a
// "+"-prefixed positive format reads it; none when it is no finite double.
std::optional<double> doubleFromNumericString(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits(*text);
  if (digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// ---- Strings -------------------------------------------------------------------

// The text after simple case folding, code point by code point.
std::u16string folded(std::u16string_view text) {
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

bool beginsWith(std::u16string_view value, std::u16string_view expression, bool caseSensitive) {
  if (caseSensitive) return value.starts_with(expression);
  const std::u16string v = folded(value), e = folded(expression);
  ANMPTextSearch::Match match;
  return firstMatch(v, e, match) && match.start == 0;
}

bool endsWith(std::u16string_view value, std::u16string_view expression, bool caseSensitive) {
  if (caseSensitive) return value.ends_with(expression);
  const std::u16string v = folded(value), e = folded(expression);
  if (e.empty() || e.size() > v.size()) return false;
  ANMPTextSearch::Match match;
  return ANMPTextSearch(v, e).last(v.size(), match) && match.end == v.size() && match.start == v.size() - e.size();
}

bool contains(std::u16string_view value, std::u16string_view expression, bool caseSensitive) {
  ANMPTextSearch::Match match;
  if (caseSensitive) return firstMatch(value, expression, match);
  return firstMatch(folded(value), folded(expression), match);
}

bool equals(std::u16string_view value, std::u16string_view expression, bool caseSensitive) {
  if (caseSensitive) return value == expression;
  if (value.size() != expression.size()) return false;
  ANMPTextSearch::Match match;
  return firstMatch(folded(value), folded(expression), match) && match.start == 0;
}

}  // namespace

// ---- Event and property filters -------------------------------------------------

std::optional<bool> VUZAudienceEvaluateEventFilter(const std::shared_ptr<ANMPBEventFilter>& filter,
                                                   const std::string& eventName, const ns::Dictionary& parameters,
                                                   const std::shared_ptr<VUZEventAggregates>& aggregates) {
  if (!filter) {
    monitor().logWithLevel(1, 7004, "Event filter is nil. Audience filter will not be evaluated",
                           VUZFormattedEventName(eventName));
    return std::nullopt;
  }
  if (eventName.empty()) {
    monitor().logWithLevel(1, 7005, "Event name is nil. Audience filter will not be evaluated",
                           messageContext(filter));
    return std::nullopt;
  }
  const auto filterEventName = NANOGetString(filter, ANMPBEventFilterField::event_name);
  if (!filterEventName || *filterEventName != eventName) {
    monitor().logWithLevel(1, 7006, "Event filter name does not match event name. Audience filter will not be evaluated",
                           VUZFormattedEventName(eventName));
    return std::nullopt;
  }
  const auto countFilter = NANOGetMessage<ANMPBNumberFilter>(filter, ANMPBEventFilterField::event_count_filter);
  const ns::Value conditionsValue = NANOGetArray(filter, ANMPBEventFilterField::filters, ANMPBFilter::messageClass());
  const ns::Array* conditions = conditionsValue.ifArray();
  const bool hasConditions = conditions && !conditions->empty();
  if (!countFilter && !hasConditions) return true;

  if (countFilter) {
    if (!aggregates || aggregates->name() != eventName) {
      monitor().logWithLevel(
          1, 7007, "Event aggregates name does not match event name. Audience filter will not be evaluated",
          aggregates ? VUZFormattedEventName(aggregates->name()) : std::string("(null)"),
          VUZFormattedEventName(eventName), messageContext(filter));
      return std::nullopt;
    }
    const std::int32_t count = NANOGetBool(filter, ANMPBEventFilterField::session_scoped) ? aggregates->currentSessionCount()
                                                                                      : aggregates->lifetimeCount();
    const auto outcome = VUZAudienceEvaluateNumberFilterWithInt64(countFilter, count);
    if (!outcome || !*outcome) return outcome;
  }
  if (!hasConditions) return true;

  for (const ns::Value& element : *conditions) {
    const auto condition = element.ifObject<ANMPBFilter>();
    const auto parameterName = NANOGetString(condition, ANMPBFilterField::param_name);
    if (!parameterName) {
      monitor().logWithLevel(
          1, 7008, "Event filter does not have parameter name. Audience filter will not be evaluated",
          VUZFormattedEventName(eventName), messageContext(filter));
      return std::nullopt;
    }
    const auto found = parameters.find(*parameterName);
    if (found == parameters.end()) {
      monitor().logWithLevel(3, 7009,
                             "Event does not have parameter required by filter. Audience filter will not be evaluated",
                             VUZFormattedEventName(eventName),
                             VUZFormattedParametersDescription(ns::Value(parameters)), messageContext(condition));
      return std::nullopt;
    }
    const auto value = found->second.ifObject<VUZValue>();
    if (value && value->isString() && !NANOHasField(condition, ANMPBFilterField::string_filter)) {
      monitor().logWithLevel(3, 7010,
                             "Event param is a string and the filter does not have a string filter. Audience filter "
                             "will not be evaluated. Event name, event params, filter",
                             VUZFormattedEventName(eventName),
                             VUZFormattedParametersDescription(ns::Value(parameters)), messageContext(condition));
      return std::nullopt;
    }
    const auto outcome = VUZAudienceEvaluateFilterWithValue(condition, value);
    if (!outcome || !*outcome) return outcome;
  }
  return true;
}

std::optional<bool> VUZAudienceEvaluatePropertyFilter(const std::shared_ptr<ANMPBPropertyFilter>& filter,
                                                      const std::shared_ptr<VUZUserAttribute>& userAttribute) {
  if (!filter) {
    monitor().logWithLevel(1, 7011, "Property filter is nil. Audience filter will not be evaluated",
                           userAttribute ? VUZFormattedUserPropertyName(userAttribute->name()) : std::string("(null)"));
    return std::nullopt;
  }
  if (!userAttribute) {
    monitor().logWithLevel(1, 7012, "User property is nil. Audience filter will not be evaluated",
                           messageContext(filter));
    return std::nullopt;
  }
  const std::string propertyName = VUZFormattedUserPropertyName(userAttribute->name());
  const auto filterName = NANOGetString(filter, ANMPBPropertyFilterField::property_name);
  if (!filterName || *filterName != userAttribute->name()) {
    monitor().logWithLevel(
        1, 7013, "User property name does not match property filter name. Audience filter will not be evaluated",
        propertyName, messageContext(filter));
    return std::nullopt;
  }
  const auto condition = NANOGetMessage<ANMPBFilter>(filter, ANMPBPropertyFilterField::filter);
  if (!condition) {
    monitor().logWithLevel(1, 7014, "Property filter does not have filter. Audience filter will not be evaluated",
                           propertyName, messageContext(filter));
    return std::nullopt;
  }
  const auto& value = userAttribute->value();
  if (!value || !(value->isString() || value->isInt64() || value->isDouble())) {
    monitor().logWithLevel(1, 7015, "Unknown user property type. Audience filter will not be evaluated. Property Name",
                           propertyName);
    return std::nullopt;
  }
  return VUZAudienceEvaluateFilterWithValue(condition, value);
}

std::optional<bool> VUZAudienceEvaluateFilterWithValue(const std::shared_ptr<ANMPBFilter>& filter,
                                                       const std::shared_ptr<VUZValue>& value) {
  const auto numberFilter = filter ? NANOGetMessage<ANMPBNumberFilter>(filter, ANMPBFilterField::number_filter) : nullptr;
  const auto stringFilter = filter ? NANOGetMessage<ANMPBStringFilter>(filter, ANMPBFilterField::string_filter) : nullptr;
  if (!numberFilter && !stringFilter) {
    monitor().logWithLevel(1, 7000, "Filter has neither a number nor string filter. Audience filter will not be evaluated",
                           valueContext(value), messageContext(filter));
    return std::nullopt;
  }
  std::optional<bool> outcome;
  if (numberFilter) {
    if (!value) return std::nullopt;
    if (value->isString()) {
      const std::string text = value->stringValue().value_or(std::string());
      if (!VUZIsValidNumericString(text)) {
        monitor().logWithLevel(3, 7001, "String value is not a numeric value. Audience filter will not be evaluated. "
                               "Value, filter",
                               text, messageContext(filter));
        return std::nullopt;
      }
      const auto number = VUZParseNumericValueFromString(text);
      if (!number) return std::nullopt;
      outcome = VUZAudienceEvaluateNumberFilterWithDecimalNumber(numberFilter, *number);
    } else if (value->isDouble()) {
      const double number = value->doubleValue();
      if (!std::isfinite(number)) {
        monitor().logWithLevel(3, 7002, "Value is not within double range. Audience filter will not be evaluated",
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
      monitor().logWithLevel(3, 7003, "Value is not a string. Audience filter will not be evaluated",
                             valueContext(value), messageContext(filter));
      return std::nullopt;
    }
    outcome = VUZAudienceEvaluateStringFilterWithString(stringFilter, value->stringValue());
  }
  if (!outcome) return std::nullopt;
  return NANOGetBool(filter, ANMPBFilterField::complement) ? !*outcome : *outcome;
}

// ---- Number filters -------------------------------------------------------------

bool VUZAudienceIsValidNumberFilter(const std::shared_ptr<ANMPBNumberFilter>& filter) {
  if (!hasComparisonType(filter)) {
    monitor().logWithLevel(1, 8006, "Number filter has no comparison type", messageContext(filter));
    return false;
  }
  switch (static_cast<VUZAudienceComparisonType>(comparisonType(filter))) {
    case VUZAudienceComparisonType::Unknown:
      monitor().logWithLevel(1, 8007, "Number filter has unknown comparison type", messageContext(filter));
      return false;
    case VUZAudienceComparisonType::LessThan:
    case VUZAudienceComparisonType::GreaterThan:
    case VUZAudienceComparisonType::Equal:
      if (!isNumericField(filter, ANMPBNumberFilterField::comparison_value)) {
        monitor().logWithLevel(1, 8008, "Numeric filter does not have a valid comparison value. Filter",
                               messageContext(filter));
        return false;
      }
      return true;
    case VUZAudienceComparisonType::Between: {
      bool valid = true;
      if (!isNumericField(filter, ANMPBNumberFilterField::min_comparison_value)) {
        monitor().logWithLevel(1, 8009, "Numeric filter does not have a valid min comparison value. Filter",
                               messageContext(filter));
        valid = false;
      }
      if (!isNumericField(filter, ANMPBNumberFilterField::max_comparison_value)) {
        monitor().logWithLevel(1, 8010, "Numeric filter does not have a valid max comparison value. Filter",
                               messageContext(filter));
        valid = false;
      }
      return valid;
    }
  }
  monitor().logWithLevel(1, 8011, "Number filter has a real unknown comparison type", messageContext(filter));
  return false;
}

std::optional<bool> VUZAudienceEvaluateNumberFilterWithInt64(const std::shared_ptr<ANMPBNumberFilter>& filter,
                                                             std::int64_t value) {
  return VUZAudienceEvaluateNumberFilterWithDecimalNumber(filter, ns::Decimal(value));
}

std::optional<bool> VUZAudienceEvaluateNumberFilterWithDecimalNumber(const std::shared_ptr<ANMPBNumberFilter>& filter,
                                                                     const ns::Decimal& value) {
  if (!VUZAudienceIsValidNumberFilter(filter)) return std::nullopt;
  const auto values = comparisonValuesForFilter(filter);
  if (!values) {
    monitor().logWithLevel(1, 8014, "Number filter is invalid. Audience filter will not be evaluated. Filter",
                           messageContext(filter));
    return std::nullopt;
  }
  if (!values->isValid()) {
    monitor().logWithLevel(
        1, 8015, "Parsed decimal number comparison values are not valid. Audience filter will not be evaluated. Filter",
        messageContext(filter));
    return std::nullopt;
  }
  switch (static_cast<VUZAudienceComparisonType>(comparisonType(filter))) {
    case VUZAudienceComparisonType::LessThan: return value.compare(*values->comparisonValue()) < 0;
    case VUZAudienceComparisonType::GreaterThan: return value.compare(*values->comparisonValue()) > 0;
    case VUZAudienceComparisonType::Equal: return value.compare(*values->comparisonValue()) == 0;
    case VUZAudienceComparisonType::Between:
      return values->minComparisonValue()->compare(value) <= 0 && value.compare(*values->maxComparisonValue()) <= 0;
    case VUZAudienceComparisonType::Unknown: break;
  }
  monitor().logWithLevel(
      1, 8016, "Validated decimal number for number filter has unknown comparison type. Audience filter will not be "
      "evaluated",
      messageContext(filter));
  return std::nullopt;
}

std::optional<bool> VUZAudienceEvaluateNumberFilterWithDouble(const std::shared_ptr<ANMPBNumberFilter>& filter,
                                                              double value) {
  if (!VUZAudienceIsValidNumberFilter(filter)) return std::nullopt;
  const auto type = static_cast<VUZAudienceComparisonType>(comparisonType(filter));
  std::optional<double> comparison, min, max;
  bool readable = true;
  if (type == VUZAudienceComparisonType::Between) {
    min = doubleFromNumericString(NANOGetString(filter, ANMPBNumberFilterField::min_comparison_value));
    max = doubleFromNumericString(NANOGetString(filter, ANMPBNumberFilterField::max_comparison_value));
    readable = min && max;
  } else if (type != VUZAudienceComparisonType::Unknown) {
    comparison = doubleFromNumericString(NANOGetString(filter, ANMPBNumberFilterField::comparison_value));
    readable = comparison.has_value();
  }
  if (!readable) {
    monitor().logWithLevel(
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
      const double below = std::nextafter(std::nextafter(c, -INFINITY), -INFINITY);
      const double above = std::nextafter(std::nextafter(c, INFINITY), INFINITY);
      return below < value && value < above;
    }
    case VUZAudienceComparisonType::Between: return *min <= value && value <= *max;
    case VUZAudienceComparisonType::Unknown: break;
  }
  monitor().logWithLevel(
      1, 8013, "Validated double number filter has unknown comparison type. Audience filter will not be evaluated",
      messageContext(filter));
  return std::nullopt;
}

// ---- String filters -------------------------------------------------------------

bool VUZAudienceInternalIsValidStringFilter(const std::shared_ptr<ANMPBStringFilter>& filter,
                                            std::shared_ptr<VUZAudienceRegularExpression>* regex) {
  if (!filter || !NANOHasField(filter, ANMPBStringFilterField::match_type)) {
    monitor().logWithLevel(1, 9000, "String filter has no match type", messageContext(filter));
    return false;
  }
  const auto type = static_cast<VUZAudienceMatchType>(NANOGetInt32(filter, ANMPBStringFilterField::match_type));
  if (type == VUZAudienceMatchType::InList) {
    const ns::Value list = NANOGetArray(filter, ANMPBStringFilterField::expression_list);
    if (list.count() == 0) {
      monitor().logWithLevel(1, 9003, "String filter has no expression list", messageContext(filter));
      return false;
    }
    return true;
  }
  if (type == VUZAudienceMatchType::Unknown) {
    monitor().logWithLevel(1, 9001, "String filter has unknown match type", messageContext(filter));
    return false;
  }
  const auto expression = NANOGetString(filter, ANMPBStringFilterField::expression);
  if (!expression) {
    monitor().logWithLevel(1, 9002, "String filter has no expression", messageContext(filter));
    return false;
  }
  if (type != VUZAudienceMatchType::RegularExpression) return true;

  const std::u16string pattern = ns::utf8ToUTF16(*expression);
  UErrorCode status = U_ZERO_ERROR;
  URegularExpression* compiled = nullptr;
  if (pattern.size() > static_cast<std::size_t>(INT32_MAX)) {
    status = U_REGEX_PATTERN_TOO_BIG;
  } else {
    UParseError where;
    const std::uint32_t flags = NANOGetBool(filter, ANMPBStringFilterField::case_sensitive) ? 0 : UREGEX_CASE_INSENSITIVE;
    compiled = uregex_open(pattern.data(), static_cast<std::int32_t>(pattern.size()), flags, &where, &status);
  }
  auto owned = compiled ? std::make_shared<VUZAudienceRegularExpression>(compiled) : nullptr;
  if (U_SUCCESS(status)) {
    uregex_setTimeLimit(compiled, VUZAudienceRegexStepLimit, &status);
    uregex_setStackLimit(compiled, VUZAudienceRegexStackBytes, &status);
  }
  if (U_FAILURE(status)) {
    monitor().logWithLevel(1, 9004, "Unable to parse regular expression", messageContext(filter),
                           std::string(u_errorName(status)));
    return false;
  }
  if (regex) *regex = std::move(owned);
  return true;
}

bool VUZAudienceIsValidStringFilter(const std::shared_ptr<ANMPBStringFilter>& filter) {
  return VUZAudienceInternalIsValidStringFilter(filter, nullptr);
}

std::optional<bool> VUZAudienceEvaluateStringFilterWithString(const std::shared_ptr<ANMPBStringFilter>& filter,
                                                              const std::optional<std::string>& string) {
  if (!string) {
    monitor().logWithLevel(1, 9005, "Evaluation string is nil. Audience filter will not be evaluated",
                           messageContext(filter));
    return std::nullopt;
  }
  std::shared_ptr<VUZAudienceRegularExpression> regex;
  if (!VUZAudienceInternalIsValidStringFilter(filter, &regex)) {
    monitor().logWithLevel(1, 9006, "String filter is invalid. Audience filter will not be evaluated",
                           messageContext(filter));
    return std::nullopt;
  }
  const bool caseSensitive = NANOGetBool(filter, ANMPBStringFilterField::case_sensitive);
  const std::u16string value = ns::utf8ToUTF16(*string);
  const auto expression = [&] {
    return ns::utf8ToUTF16(NANOGetString(filter, ANMPBStringFilterField::expression).value_or(std::string()));
  };
  switch (static_cast<VUZAudienceMatchType>(NANOGetInt32(filter, ANMPBStringFilterField::match_type))) {
    case VUZAudienceMatchType::RegularExpression: {
      if (!regex) {
        monitor().logWithLevel(1, 9008, "Parsed regex is nil. Audience filter will not be evaluated");
        return std::nullopt;
      }
      UErrorCode status = U_ZERO_ERROR;
      const auto found = value.size() > static_cast<std::size_t>(INT32_MAX) ? std::nullopt : regex->find(value, status);
      if (!found) {
        monitor().logWithLevel(1, 9009,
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
        for (const ns::Value& element : *expressions) {
          const std::string* text = element.ifString();
          if (text && equals(value, ns::utf8ToUTF16(*text), caseSensitive)) return true;
        }
      }
      return false;
    }
    case VUZAudienceMatchType::Unknown:
      monitor().logWithLevel(
          1, 9007, "Validated string filter has unknown comparison type. Audience filter will not be evaluated");
      return std::nullopt;
  }
  return false;
}
