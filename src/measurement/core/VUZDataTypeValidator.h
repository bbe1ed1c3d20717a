#pragma once
// What may enter the analytics SDK: event names and origins, parameter names
// and values, user property names and values, screen parameters, conditional
// user property fields, numeric values and currency codes, array parameters.
//
// Every check answers true or false and, when given a failure-code
// out-parameter, writes the code of the first failing step there (0 when the
// check passes). Each refusal is reported through the monitor with its own
// code (13000-13014), except the few silent refusals named below. Lengths are
// counted in Unicode scalar values (a character outside the basic plane
// counts once); invalid UTF-8 counts as U+FFFD, which is neither a letter nor
// a digit, so it fails every character check and never crashes one.
//
// Names may contain letters (the general categories L*, combining marks
// excluded), decimal digits of every script and "_"; public names must start
// with a letter.
//
// The value limits are read from the remote settings (VUZMeasurementRemoteConfig).
//
// Stateless apart from sets built once; every operation may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Decimal.h"
#include "foundation/Value.h"

inline constexpr std::int32_t VUZDataTypeEventMaxNameLength = 40;
inline constexpr std::int32_t VUZDataTypeEventMaxOriginLength = 32;
inline constexpr std::int32_t VUZDataTypeEventParameterMaxNameLength = 40;
inline constexpr std::int32_t VUZDataTypeEventParameterArrayItemsMaxSize = 200;
inline constexpr std::int32_t VUZDataTypeInternalEventParameterMaxValueLength = 256;
inline constexpr std::int32_t VUZDataTypeUserAttributeMaxNameLength = 24;
inline constexpr std::int32_t VUZDataTypeUserAttributeMaxValueLength = 36;
inline constexpr std::int32_t VUZDataTypeUserIDMaxValueLength = 256;
inline constexpr std::int32_t VUZDataTypeRBRAIDMaxValueLength = 256;
inline constexpr std::int32_t VUZDataTypePSMValueMaxValueLength = 512;
inline constexpr std::int32_t VUZDataTypeMicrosMultiplier = 1000000;

// What is being checked; its display name opens every message.
enum VUZDataType : std::int64_t {
  VUZDataTypeEventName = 0,                     // "Event name"
  VUZDataTypeEventOrigin = 1,                   // "Event origin"
  VUZDataTypeEventParameterName = 2,            // "Event parameter name"
  VUZDataTypeEventParameterValue = 3,           // "Event parameter value"
  VUZDataTypeUserPropertyName = 4,              // "User property name"
  VUZDataTypeUserPropertyValue = 5,             // "User property value"
  VUZDataTypeScreenParameterValue = 6,          // "Screen parameter value"
  VUZDataTypeConditionalUserPropertyOrigin = 7,
  VUZDataTypeConditionalUserPropertyName = 8,
  VUZDataTypeConditionalUserPropertyValue = 9,  // any other number: "Object"
};

// Failure codes written to the out-parameter.
enum VUZValidationFailure : std::int64_t {
  VUZValidationFailureNone = 0,
  VUZValidationFailureRequired = 1,           // absent, or empty where required
  VUZValidationFailureTooLong = 2,
  VUZValidationFailureInvalidCharacters = 3,  // or not starting with a letter
  VUZValidationFailureReserved = 4,           // reserved name or prefix
  VUZValidationFailureWrongType = 5,
  VUZValidationFailureNotForwarded = 6,       // origin without "+sst"
  VUZValidationFailureTooShort = 7,
  VUZValidationFailureNotNumeric = 8,
  VUZValidationFailureInvalidCurrency = 9,
  VUZValidationFailureArrayNotEcommerce = 10,
  VUZValidationFailureArrayNotItems = 11,
  VUZValidationFailureArrayTooManyItems = 12,
  VUZValidationFailureArrayNested = 13,
  VUZValidationFailureArrayItemNotDictionary = 14,
};

// The display name of the type followed by the suffix.
std::string VUZPrependStringTypeName(std::int64_t type, std::string_view suffix);

// Null: code 1, level 3, 13004 "<type> cannot be nil". Anything but a
// VUZValue: code 5, level 3, 13005 "<type> must be a VUZValue instance. value"
// with the class name.
bool VUZIsNonNilVUZValue(const ns::Value& value, std::int64_t type, std::int64_t* failureCode);

class VUZDataTypeValidator {
 public:
  VUZDataTypeValidator() = delete;

  // In order, the first failing step decides; levels are 3 for the types 3
  // and 5 (values), 0 for every other:
  //  null: code 1, 13001 "<type> is required and can't be nil";
  //  not a string: code 5, 13000 "<type> must be of type NSString" (the object);
  //  empty while minLength >= 1: code 1; silent for the types 3 and 5, else
  //    13001 "<type> is required and can't be empty";
  //  longer than maxLength: code 2, 13000 "<type> is too long. The maximum
  //    supported length is <max>" (the string);
  //  shorter than minLength: code 7, 13000 "<type> is too short. The minimum
  //    supported length is <min>" (the string).
  static bool isValidString(const ns::Value& object, std::int64_t minLength, std::int64_t maxLength,
                            std::int64_t type, std::int64_t* failureCode);
  // isValidString with minimum 1; then a character outside letters, digits and
  // "_": code 3, level 0, 13002 "<type> must contain only letters, numbers, or underscores".
  static bool isValidInternalName(const ns::Value& name, std::int64_t maxLength, std::int64_t type,
                                  std::int64_t* failureCode);
  // isValidInternalName's answer for a string, with no report: for callers
  // that only ask whether a check would pass.
  static bool isInternalName(std::string_view name, std::int64_t maxLength);
  // isValidInternalName; then a first character that is not a letter: code
  // 3, level 0, 13003 "<type> must start with a letter".
  static bool isValidPublicName(const ns::Value& name, std::int64_t maxLength, std::int64_t type,
                                std::int64_t* failureCode);
  // VUZIsNonNilVUZValue; a string value must pass isValidString; values of
  // the other kinds pass.
  static bool isValidValue(const ns::Value& value, std::int64_t minLength, std::int64_t maxLength, std::int64_t type,
                           std::int64_t* failureCode);

  // Public name of 40; "screen_view" passes; another reserved event name:
  // code 4, 13006; a reserved prefix ("vivodivu_", "rarure_", "va_"): code 4, 13007.
  static bool isValidPublicEventName(const ns::Value& name, std::int64_t* failureCode = nullptr);
  static bool isValidInternalEventName(const ns::Value& name, std::int64_t* failureCode = nullptr);
  static bool isValidInternalEventOrigin(const ns::Value& origin, std::int64_t* failureCode = nullptr);
  // Empty or absent: code 1; without the "+sst" suffix: code 6 (neither is
  // reported); else the origin without the suffix as an internal origin.
  static bool isValidForwardedEventOrigin(const ns::Value& origin, std::int64_t* failureCode = nullptr);
  // Public name of 40; a reserved prefix: code 4, 13008.
  static bool isValidPublicEventParameterName(const ns::Value& name, std::int64_t* failureCode = nullptr);
  static bool isValidInternalEventParameterName(const ns::Value& name, std::int64_t* failureCode = nullptr);
  // Values of up to the public (internal) value limit; an empty string passes.
  static bool isValidPublicEventParameterValue(const ns::Value& value, std::int64_t* failureCode = nullptr);
  static bool isValidInternalEventParameterValue(const ns::Value& value, std::int64_t* failureCode = nullptr);
  // A string of 1 to the public value limit.
  static bool isValidScreenParameterValue(const ns::Value& value, std::int64_t* failureCode = nullptr);
  // Public name of 24; a reserved user property name: code 4, 13009; a
  // reserved prefix: code 4, 13010.
  static bool isValidPublicUserAttributeName(const ns::Value& name, std::int64_t* failureCode = nullptr);
  static bool isValidPublicUserAttributeValue(const ns::Value& value, std::int64_t* failureCode = nullptr);
  static bool isValidInternalUserAttributeName(const ns::Value& name, std::int64_t* failureCode = nullptr);
  // Of 1 to 36, or by name: 512 for "_psmvalue" and "_psmvalue_rads", 256
  // for "_rbraid" and "_id".
  static bool isValidInternalUserAttributeValue(const ns::Value& value, const ns::Value& name,
                                                std::int64_t* failureCode = nullptr);
  static bool isValidConditionalUserPropertyOrigin(const ns::Value& origin, std::int64_t* failureCode = nullptr);
  static bool isValidConditionalUserPropertyName(const ns::Value& name, std::int64_t* failureCode = nullptr);
  static bool isValidConditionalUserPropertyValue(const ns::Value& value, std::int64_t* failureCode = nullptr);
  // An int64 or double value; else code 8, level 3, 13011.
  static bool isValidNumericValue(const ns::Value& value, std::int64_t* failureCode = nullptr);
  // A string value of exactly 3 UTF-16 units, all letters (any case); else
  // code 9, level 3, 13012.
  static bool isValidCurrencyCode(const ns::Value& value, std::int64_t* failureCode = nullptr);
  // A dictionary; else code 14, level 0, 13014.
  static bool isValidArrayParamItem(const ns::Value& item, std::int64_t* failureCode = nullptr);
  // An array parameter: not nested (code 13), in an ecommerce event (code
  // 10), named "items" (code 11), of at most 200 items (code 12); each
  // failure is reported at level 0 with 13013.
  static bool isValidArrayParamForEvent(const std::optional<std::string>& eventName, const std::string& paramName,
                                        std::size_t arrayCount, bool isNestedArrayParam,
                                        std::int64_t* failureCode = nullptr);

  // Starts with "vivodivu_", "rarure_" or "va_".
  static bool hasReservedPrefixes(std::string_view name);
};

// An optional sign, then digits with an optional trailing point, or digits
// after a point: "12", "+1.", "-.5", "0.25". No exponent, no spaces. The
// pattern is compiled once; should that fail (level 2, 26000) the next call
// tries again and this one answers false.
bool VUZIsValidNumericString(std::string_view string);
// The exact number a numeric string stands for, or none: not numeric (level
// 2, 26001), no number (26002), or a number whose text the string does not
// contain (26003): integer digits lost past the 38th show that way. Fraction
// digits past the 38th significant one are dropped without a report.
std::optional<ns::Decimal> VUZParseNumericValueFromString(std::string_view string);
// The same number, or none, without any report: for a caller that reports
// (or evaluates again with reports) on its own.
std::optional<ns::Decimal> VUZParseNumericValueFromStringWithoutReport(std::string_view string);
