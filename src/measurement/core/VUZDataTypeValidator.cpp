/*
 * Decides whether event, parameter and user property names, origins and values are acceptable, and
 * reads decimal numbers from strings. The specific checks pick a length limit and a type number,
 * then hand down a chain: public name to internal name to string, or wrapped value to string when
 * it holds text. The first test that fails stores its code through the optional failureCode
 * pointer, usually logs, and ends the check, so later steps rely on what earlier ones proved. The
 * type number chooses the label and the level of the reports, and the value limits for event and
 * screen parameters come from the remote settings.
 */
#include "measurement/core/VUZDataTypeValidator.h"

#include <cstdint>
#include <memory>

#include "foundation/CharacterSet.h"
#include "foundation/NoDestroy.h"
#include "foundation/Unicode.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZNameTables.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/core/VUZStringUtilities.h"
#include "measurement/core/VUZValue.h"

namespace {

// A null pointer means the caller wants only the yes or no, so the checks can record a code
// without testing for it first.
void setFailure(std::int64_t* failureCode, std::int64_t code) {
  if (failureCode) *failureCode = code;
}

// Values are reported as warnings; names, origins and the rest as errors.
VUZLogLevel levelForType(std::int64_t type) {
  // Only these two types log at 3. The level also steers isValidString, which reports an empty
  // string at level 0 and refuses it silently at 3.
  return type == VUZDataTypeEventParameterValue || type == VUZDataTypeUserPropertyValue ? 3 : 0;
}

// Fills in the first %d only; a format without one comes back unchanged. With 40, "length is %d"
// becomes "length is 40".
std::string withNumber(std::string_view format, std::int64_t number) {
  std::string text(format);
  const auto at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(number));
  return text;
}

// Letters without the combining marks, and the characters a name may hold.
struct CharacterSets {
  ns::CharacterSet letters;
  ns::CharacterSet nameCharacters;
};

const CharacterSets& characterSets() {
  // The static's initialiser runs once even if several threads arrive together, and the sets are
  // only read afterwards, so lookups need no lock.
  static const CharacterSets& sets = ns::neverDestroyed<CharacterSets>([] {
    const auto letters =
        ns::CharacterSet::letterCharacterSet().setByFormingIntersectionWith(ns::CharacterSet::nonBaseCharacterSet().invertedSet());
    // The name set is formed as a separate set, because isLetter must go on refusing the digits
    // and the underscore that isNameCharacter accepts.
    const auto name = letters.setByFormingUnionWith(ns::CharacterSet::decimalDigitCharacterSet())
                          .setByFormingUnionWith(ns::CharacterSet::characterSetWithCharactersInString("_"));
    return CharacterSets{letters, name};
  }());
  return sets;
}

bool isLetter(char32_t c) {
  // Most names are ASCII: answer those without the category table.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return characterSets().letters.characterIsMember(c);
}

bool isNameCharacter(char32_t c) {
  // These ASCII ranges have to agree with the set built above and with the bit tests in
  // isInternalName; otherwise the two name checks would give different answers for the same name.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return characterSets().nameCharacters.characterIsMember(c);
}

// Empty text passes, so callers must refuse it first, as both do. An ASCII byte is a whole
// character and is tested directly; for anything else decodeUTF8 reads one character and moves pos
// past it.
bool allNameCharacters(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!isNameCharacter(byte)) return false;
      ++pos;
    } else if (!isNameCharacter(ns::decodeUTF8(text, pos))) {
      return false;
    }
  }
  return true;
}

// Both limits are asked of the remote settings at each check and not kept here, so a check uses
// whatever the settings answer at that moment.
std::int32_t publicValueLimit() { return VUZMeasurementRemoteConfig()->maxPublicEventParameterValueLength(); }
std::int32_t internalValueLimit() { return VUZMeasurementRemoteConfig()->maxInternalEventParameterValueLength(); }

// Null means the value is not a string. Otherwise the pointer borrows the text, so it must not be
// kept longer than the value.
const std::string* stringOf(const ns::Value& value) { return value.ifString(); }

// A reserved name or prefix: failure code 4 and an error report naming it.
bool refuseReserved(std::int64_t* failureCode, std::int64_t code, std::string_view message, const ns::Value& name) {
  // Replaces the success code that the name checks stored just before. The constant false result
  // lets a caller return this call directly.
  setFailure(failureCode, VUZValidationFailureReserved);
  VUZMeasurementMonitor().logWithLevel(0, code, message, name);
  return false;
}

}  // namespace

std::string VUZPrependStringTypeName(std::int64_t type, std::string_view suffix) {
  // The position is the type number: 0 reads "Event name" and 3 "Event parameter value".
  // Reordering entries would mislabel reports, and adding one also means raising the bound of 10
  // below.
  static const char* const names[] = {"Event name",
                                      "Event origin",
                                      "Event parameter name",
                                      "Event parameter value",
                                      "User property name",
                                      "User property value",
                                      "Screen parameter value",
                                      "Conditional user property origin",
                                      "Conditional user property name",
                                      "Conditional user property value"};
  std::string text = type >= 0 && type < 10 ? names[type] : "Object";
  text += suffix;
  return text;
}

// The gate for checks that take wrapped values: after a true result, ifObject<VUZValue>() is not
// null and callers use it without another test. Success leaves failureCode untouched, so the
// caller has to set the final code. Failures log at 3 whatever the type.
bool VUZIsNonNilVUZValue(const ns::Value& value, std::int64_t type, std::int64_t* failureCode) {
  if (value.isNull()) {
    setFailure(failureCode, VUZValidationFailureRequired);
    VUZMeasurementMonitor().logWithLevel(3, 13004, VUZPrependStringTypeName(type, " cannot be nil"));
    return false;
  }
  if (!value.ifObject<VUZValue>()) {
    setFailure(failureCode, VUZValidationFailureWrongType);
    VUZMeasurementMonitor().logWithLevel(3, 13005, VUZPrependStringTypeName(type, " must be a VUZValue instance. value"),
                                         ns::classNameOf(value));
    return false;
  }
  return true;
}

// Tests run from the most basic to the most specific: null, wrong type, empty, too long, too
// short. Each one needs the earlier ones to have passed, and a single failure is reported per
// call. Success stores the None code, clearing anything left from an earlier check.
bool VUZDataTypeValidator::isValidString(const ns::Value& object, std::int64_t minLength, std::int64_t maxLength,
                                         std::int64_t type, std::int64_t* failureCode) {
  const VUZLogLevel level = levelForType(type);
  if (object.isNull()) {
    setFailure(failureCode, VUZValidationFailureRequired);
    VUZMeasurementMonitor().logWithLevel(level, 13001, VUZPrependStringTypeName(type, " is required and can't be nil"));
    return false;
  }
  const std::string* string = stringOf(object);
  if (string == nullptr) {
    setFailure(failureCode, VUZValidationFailureWrongType);
    VUZMeasurementMonitor().logWithLevel(level, 13000, VUZPrependStringTypeName(type, " must be of type NSString"),
                                         object);
    return false;
  }
  // An empty string counts as missing and gets the same code as null, not the too-short one. With
  // a minimum of 0, as for event parameter values, it goes on to the length tests instead.
  if (string->empty() && minLength >= 1) {
    setFailure(failureCode, VUZValidationFailureRequired);
    // At level 3 the empty value is refused without a report; the failure code is still set.
    if (level == 0) {
      VUZMeasurementMonitor().logWithLevel(level, 13001,
                                           VUZPrependStringTypeName(type, " is required and can't be empty"));
    }
    return false;
  }
  // Length is counted in code points, not bytes, so a precomposed é costs 1 although it takes two
  // bytes in UTF-8. Both bounds are inclusive: with a maximum of 40, 40 passes and 41 fails. The
  // signed type keeps the comparison with the signed limits from converting them to unsigned.
  const auto length = static_cast<std::int64_t>(vuz_UTF32Length(*string));
  if (length > maxLength) {
    setFailure(failureCode, VUZValidationFailureTooLong);
    VUZMeasurementMonitor().logWithLevel(
        level, 13000,
        withNumber(VUZPrependStringTypeName(type, " is too long. The maximum supported length is %d"), maxLength),
        *string);
    return false;
  }
  if (length < minLength) {
    setFailure(failureCode, VUZValidationFailureTooShort);
    VUZMeasurementMonitor().logWithLevel(
        level, 13000,
        withNumber(VUZPrependStringTypeName(type, " is too short. The minimum supported length is %d"), minLength),
        *string);
    return false;
  }
  setFailure(failureCode, VUZValidationFailureNone);
  return true;
}

bool VUZDataTypeValidator::isValidInternalName(const ns::Value& name, std::int64_t maxLength, std::int64_t type,
                                               std::int64_t* failureCode) {
  // The minimum of 1 rules out empty names here, which allNameCharacters would accept, and success
  // proves that name holds a string, which asString() below depends on.
  if (!isValidString(name, 1, maxLength, type, failureCode)) return false;
  if (!allNameCharacters(name.asString())) {
    setFailure(failureCode, VUZValidationFailureInvalidCharacters);
    VUZMeasurementMonitor().logWithLevel(
        0, 13002, VUZPrependStringTypeName(type, " must contain only letters, numbers, or underscores"), name);
    return false;
  }
  return true;
}

// Applies the same rule as isValidInternalName to plain text, but stores no code and logs nothing.
bool VUZDataTypeValidator::isInternalName(std::string_view name, std::int64_t maxLength) {
  if (name.empty()) return false;
  // Most names are ASCII, one byte a character: answered in one pass.
  std::size_t ascii = 0;
  for (; ascii < name.size(); ++ascii) {
    const auto byte = static_cast<unsigned char>(name[ascii]);
    if (byte >= 0x80) break;
    // Setting bit 0x20 folds upper case onto lower: 'G' (0x47) becomes 0x67, and minus 'a' that is
    // 6, below 26. Characters just outside the range fail: '[' gives 26, and '@' gives -1, which
    // the unsigned cast turns into 255. The digit test wraps in the same way.
    const bool letter = static_cast<unsigned char>((byte | 0x20) - 'a') < 26;
    const bool digit = static_cast<unsigned char>(byte - '0') < 10;
    if (!letter && !digit && byte != '_') return false;
  }
  if (ascii == name.size()) return static_cast<std::int64_t>(ascii) <= maxLength;
  // Reached when a non-ASCII byte stopped the loop, so bytes no longer equal characters. For "né"
  // the loop stops at index 1; the length is then counted as 2 and the whole name is read again
  // from its start.
  return static_cast<std::int64_t>(vuz_UTF32Length(name)) <= maxLength && allNameCharacters(name);
}

bool VUZDataTypeValidator::isValidPublicName(const ns::Value& name, std::int64_t maxLength, std::int64_t type,
                                             std::int64_t* failureCode) {
  if (!isValidInternalName(name, maxLength, type, failureCode)) return false;
  // The name is known to be non-empty, so there is a character to decode at position 0. Digits and
  // underscores passed the previous check but may not come first: "_total" and "1st" are valid
  // internal names and are refused here.
  std::size_t pos = 0;
  if (!isLetter(ns::decodeUTF8(name.asString(), pos))) {
    setFailure(failureCode, VUZValidationFailureInvalidCharacters);
    VUZMeasurementMonitor().logWithLevel(0, 13003, VUZPrependStringTypeName(type, " must start with a letter"), name);
    return false;
  }
  return true;
}

bool VUZDataTypeValidator::isValidValue(const ns::Value& value, std::int64_t minLength, std::int64_t maxLength,
                                        std::int64_t type, std::int64_t* failureCode) {
  if (!VUZIsNonNilVUZValue(value, type, failureCode)) return false;
  const auto vuzValue = value.ifObject<VUZValue>();
  // Length limits apply to text only, and the inner string is what gets measured. Any other
  // wrapped kind is accepted whatever its size, and its success code is set below because the gate
  // does not set one.
  if (vuzValue->isString()) return isValidString(vuzValue->value(), minLength, maxLength, type, failureCode);
  setFailure(failureCode, VUZValidationFailureNone);
  return true;
}

// The match is case-sensitive and includes the underscore: "va_total" is reserved, while "value"
// and "VA_total" are not.
bool VUZDataTypeValidator::hasReservedPrefixes(std::string_view name) {
  return name.starts_with("vivodivu_") || name.starts_with("rarure_") || name.starts_with("va_");
}

bool VUZDataTypeValidator::isValidPublicEventName(const ns::Value& name, std::int64_t* failureCode) {
  if (!isValidPublicName(name, VUZDataTypeEventMaxNameLength, VUZDataTypeEventName, failureCode)) return false;
  const std::string& text = name.asString();
  // Accepted before the reserved tests, so neither the name tables nor the prefixes can refuse it.
  if (text == "screen_view") return true;
  // An internal name stays usable when it is also a key of the table from public to internal
  // names, though it still has to pass the prefix test. The exact-name test comes first, so a name
  // that fits both is reported with 13006.
  if (VUZInternalEventNames().count(text) > 0 && VUZInternalEventNamesByPublicEventNames().count(text) == 0) {
    return refuseReserved(failureCode, 13006, "Event name is reserved. Ignoring event", name);
  }
  if (hasReservedPrefixes(text)) {
    return refuseReserved(failureCode, 13007, "Event name uses reserved prefix. Ignoring event", name);
  }
  return true;
}

// There is no first-letter or reserved-name test here, so a name such as "_x" passes although the
// public check refuses it.
bool VUZDataTypeValidator::isValidInternalEventName(const ns::Value& name, std::int64_t* failureCode) {
  return isValidInternalName(name, VUZDataTypeEventMaxNameLength, VUZDataTypeEventName, failureCode);
}

bool VUZDataTypeValidator::isValidInternalEventOrigin(const ns::Value& origin, std::int64_t* failureCode) {
  return isValidInternalName(origin, VUZDataTypeEventMaxOriginLength, VUZDataTypeEventOrigin, failureCode);
}

// Accepts an internal origin followed by "+sst". Null, empty and unsuffixed origins are refused
// with a code but no report; only the part before the suffix can lead to a logged failure.
bool VUZDataTypeValidator::isValidForwardedEventOrigin(const ns::Value& origin, std::int64_t* failureCode) {
  static constexpr std::string_view kSuffix = "+sst";
  const std::string* text = stringOf(origin);
  if (origin.isNull() || (text && text->empty())) {
    setFailure(failureCode, VUZValidationFailureRequired);
    return false;
  }
  // A value that is not a string also ends here, with the not-forwarded code and not the
  // wrong-type one.
  if (text == nullptr || !text->ends_with(kSuffix)) {
    setFailure(failureCode, VUZValidationFailureNotForwarded);
    return false;
  }
  // The suffix has to come off first because '+' is not a name character. "app+sst" is checked as
  // "app", and the length limit applies to that part alone. A bare "+sst" leaves an empty string,
  // which is refused as missing.
  return isValidInternalName(ns::Value(text->substr(0, text->size() - kSuffix.size())),
                             VUZDataTypeEventMaxOriginLength, VUZDataTypeEventOrigin, failureCode);
}

bool VUZDataTypeValidator::isValidPublicEventParameterName(const ns::Value& name, std::int64_t* failureCode) {
  if (!isValidPublicName(name, VUZDataTypeEventParameterMaxNameLength, VUZDataTypeEventParameterName, failureCode)) {
    return false;
  }
  // asString() depends on the name check above having proved that this is a string.
  if (hasReservedPrefixes(name.asString())) {
    return refuseReserved(failureCode, 13008, "Parameter name uses reserved prefix. Ignoring parameter", name);
  }
  return true;
}

bool VUZDataTypeValidator::isValidInternalEventParameterName(const ns::Value& name, std::int64_t* failureCode) {
  return isValidInternalName(name, VUZDataTypeEventParameterMaxNameLength, VUZDataTypeEventParameterName, failureCode);
}

bool VUZDataTypeValidator::isValidPublicEventParameterValue(const ns::Value& value, std::int64_t* failureCode) {
  // The minimum of 0 lets an empty string through as an event parameter value; user attribute
  // values need at least one character.
  return isValidValue(value, 0, publicValueLimit(), VUZDataTypeEventParameterValue, failureCode);
}

bool VUZDataTypeValidator::isValidInternalEventParameterValue(const ns::Value& value, std::int64_t* failureCode) {
  return isValidValue(value, 0, internalValueLimit(), VUZDataTypeEventParameterValue, failureCode);
}

bool VUZDataTypeValidator::isValidScreenParameterValue(const ns::Value& value, std::int64_t* failureCode) {
  // Takes the plain string, not one wrapped in a VUZValue, and refuses an empty one, but shares
  // the length limit of public event parameter values.
  return isValidString(value, 1, publicValueLimit(), VUZDataTypeScreenParameterValue, failureCode);
}

bool VUZDataTypeValidator::isValidPublicUserAttributeName(const ns::Value& name, std::int64_t* failureCode) {
  if (!isValidPublicName(name, VUZDataTypeUserAttributeMaxNameLength, VUZDataTypeUserPropertyName, failureCode)) {
    return false;
  }
  const std::string& text = name.asString();
  // The exact-name lookup precedes the prefix test, so a name that fits both is reported with
  // 13009, not 13010.
  if (VUZInternalUserPropertyNames().count(text) > 0) {
    return refuseReserved(failureCode, 13009, "User property name is reserved. Ignoring user property", name);
  }
  if (hasReservedPrefixes(text)) {
    return refuseReserved(failureCode, 13010, "User property name uses reserved prefix. Ignoring user property", name);
  }
  return true;
}

bool VUZDataTypeValidator::isValidPublicUserAttributeValue(const ns::Value& value, std::int64_t* failureCode) {
  return isValidValue(value, 1, VUZDataTypeUserAttributeMaxValueLength, VUZDataTypeUserPropertyValue, failureCode);
}

bool VUZDataTypeValidator::isValidInternalUserAttributeName(const ns::Value& name, std::int64_t* failureCode) {
  return isValidInternalName(name, VUZDataTypeUserAttributeMaxNameLength, VUZDataTypeUserPropertyName, failureCode);
}

bool VUZDataTypeValidator::isValidInternalUserAttributeValue(const ns::Value& value, const ns::Value& name,
                                                             std::int64_t* failureCode) {
  // The name only selects the limit and is not checked itself. One that is not a string, or not
  // listed below, keeps the default limit.
  std::int64_t maxLength = VUZDataTypeUserAttributeMaxValueLength;
  if (const std::string* text = stringOf(name)) {
    if (*text == "_psmvalue" || *text == "_psmvalue_rads") {
      maxLength = VUZDataTypePSMValueMaxValueLength;
    } else if (*text == "_rbraid") {
      maxLength = VUZDataTypeRBRAIDMaxValueLength;
    } else if (*text == "_id") {
      maxLength = VUZDataTypeUserIDMaxValueLength;
    }
  }
  return isValidValue(value, 1, maxLength, VUZDataTypeUserPropertyValue, failureCode);
}

bool VUZDataTypeValidator::isValidConditionalUserPropertyOrigin(const ns::Value& origin, std::int64_t* failureCode) {
  return isValidInternalName(origin, VUZDataTypeEventMaxOriginLength, VUZDataTypeConditionalUserPropertyOrigin,
                             failureCode);
}

bool VUZDataTypeValidator::isValidConditionalUserPropertyName(const ns::Value& name, std::int64_t* failureCode) {
  return isValidInternalName(name, VUZDataTypeUserAttributeMaxNameLength, VUZDataTypeConditionalUserPropertyName,
                             failureCode);
}

bool VUZDataTypeValidator::isValidConditionalUserPropertyValue(const ns::Value& value, std::int64_t* failureCode) {
  // The minimum and maximum are those of a public user attribute value. The type differs, which
  // changes the label and makes failures of the text log at 0, so an empty string is reported here
  // and not for a user attribute.
  return isValidValue(value, 1, VUZDataTypeUserAttributeMaxValueLength, VUZDataTypeConditionalUserPropertyValue,
                      failureCode);
}

bool VUZDataTypeValidator::isValidNumericValue(const ns::Value& value, std::int64_t* failureCode) {
  if (!VUZIsNonNilVUZValue(value, VUZDataTypeEventParameterValue, failureCode)) return false;
  const auto vuzValue = value.ifObject<VUZValue>();
  // The wrapped kind decides, not the text: a VUZValue holding the string "12" is refused even
  // though VUZParseNumericValueFromString could read it.
  if (vuzValue->isInt64() || vuzValue->isDouble()) {
    setFailure(failureCode, VUZValidationFailureNone);
    return true;
  }
  setFailure(failureCode, VUZValidationFailureNotNumeric);
  const auto string = vuzValue->stringValue();
  VUZMeasurementMonitor().logWithLevel(
      3, 13011, VUZPrependStringTypeName(VUZDataTypeEventParameterValue, " must be specified with a numeric type. value"),
      string ? ns::Value(*string) : ns::Value());
  // The value's text form is optional, and a value without one was reported above as null.
  return false;
}

bool VUZDataTypeValidator::isValidCurrencyCode(const ns::Value& value, std::int64_t* failureCode) {
  if (!VUZIsNonNilVUZValue(value, VUZDataTypeEventParameterValue, failureCode)) return false;
  const auto string = value.ifObject<VUZValue>()->stringValue();
  bool valid = false;
  // Needs three UTF-16 units and letters throughout; the loop stops at the first character that is
  // not a letter. Case is not tested and no list of currencies is consulted, so "usd" passes like
  // "USD", while "US1" and "US" fail. A value without a text form leaves valid false.
  if (string && ns::utf16Length(*string) == 3) {
    valid = true;
    for (std::size_t pos = 0; pos < string->size() && valid;) valid = isLetter(ns::decodeUTF8(*string, pos));
  }
  if (valid) {
    setFailure(failureCode, VUZValidationFailureNone);
    return true;
  }
  setFailure(failureCode, VUZValidationFailureInvalidCurrency);
  VUZMeasurementMonitor().logWithLevel(
      3, 13012,
      withNumber(VUZPrependStringTypeName(VUZDataTypeEventParameterValue,
                                          " must contain a %d-letter ISO_4217 currency code. value"),
                 3),
      value);
  return false;
}

bool VUZDataTypeValidator::isValidArrayParamItem(const ns::Value& item, std::int64_t* failureCode) {
  // Success stores no code, so callers must go by the result and not by what failureCode held
  // before.
  if (item.isDictionary()) return true;
  setFailure(failureCode, VUZValidationFailureArrayItemNotDictionary);
  VUZMeasurementMonitor().logWithLevel(0, 13014, "Array param must be a dictionary. Parameters", item);
  return false;
}

bool VUZDataTypeValidator::isValidArrayParamForEvent(const std::optional<std::string>& eventName,
                                                     const std::string& paramName, std::size_t arrayCount,
                                                     bool isNestedArrayParam, std::int64_t* failureCode) {
  auto& monitor = VUZMeasurementMonitor();
  // Nesting is tested first, so a nested array is refused even under the name "items" in an
  // ecommerce event. The tests that follow go from the event to the parameter name to the size,
  // and only the first failure is reported. As with single items, success leaves failureCode as it
  // was.
  if (isNestedArrayParam) {
    setFailure(failureCode, VUZValidationFailureArrayNested);
    monitor.logWithLevel(0, 13013, "Nested array parameters are not allowed. Name", paramName);
    return false;
  }
  // A missing event name is treated like one that is not an ecommerce event, and is reported as
  // null.
  if (!eventName || !VUZEventUtilIsValidEcommerceEventName(*eventName)) {
    setFailure(failureCode, VUZValidationFailureArrayNotEcommerce);
    monitor.logWithLevel(0, 13013,
                         "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name",
                         eventName ? ns::Value(*eventName) : ns::Value());
    return false;
  }
  if (paramName != "items") {
    setFailure(failureCode, VUZValidationFailureArrayNotItems);
    monitor.logWithLevel(0, 13013,
                         VUZPrependStringTypeName(VUZDataTypeEventParameterName,
                                                  " is an invalid ecommerce items. The name of array parameters for "
                                                  "ecommerce should be \"items\". Invalid parameter name"),
                         paramName);
    return false;
  }
  // The limit is inclusive, so an array of exactly the maximum size passes. The limit is cast
  // because arrayCount is unsigned.
  if (arrayCount > static_cast<std::size_t>(VUZDataTypeEventParameterArrayItemsMaxSize)) {
    setFailure(failureCode, VUZValidationFailureArrayTooManyItems);
    monitor.logWithLevel(0, 13013,
                         withNumber("Array parameter has too many items. The maximum number of supported items is "
                                    "%d. Invalid array size",
                                    VUZDataTypeEventParameterArrayItemsMaxSize),
                         static_cast<std::int64_t>(arrayCount));
    return false;
  }
  return true;
}

// An optional sign, then digits with an optional trailing point, or optional
// digits, a point and digits; nothing else. ASCII only: no other character,
// and no byte of invalid UTF-8, is part of a number. Read by hand: every
// audience number condition checks its comparison strings at each evaluation.
bool VUZIsValidNumericString(std::string_view string) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t at = 0;
  // The size test comes before the read, so an empty string is never indexed; it goes on with no
  // digits and is refused at the first end-of-text test.
  if (at < string.size() && (string[at] == '+' || string[at] == '-')) ++at;
  const std::size_t integerStart = at;
  while (at < string.size() && isDigit(string[at])) ++at;
  const bool integerDigits = at > integerStart;
  // The text ended without a point, so digits are required: "-12" passes, while "" and "+" do not.
  if (at == string.size()) return integerDigits;
  // Anything but a point after the digits ends the check, which refuses exponents, spaces and
  // grouping: "1e5" stops at the 'e'.
  if (string[at] != '.') return false;
  ++at;
  const std::size_t fractionStart = at;
  while (at < string.size() && isDigit(string[at])) ++at;
  if (at != string.size()) return false;
  // A point needs digits on at least one side: "5." and ".5" pass, "." and "-." do not.
  return integerDigits || at > fractionStart;
}

namespace {

// There is one failure for each stage of the parse, in the order they are tested. The reporting
// caller gives each its own message; the silent one only compares with Parsed.
enum class NumericParse { Parsed, NotNumeric, NoNumber, LostPrecision };

// The parse without its reports; `checkText` is the text the precision check used.
NumericParse parseNumericString(std::string_view string, ns::Decimal& number, std::string& checkText) {
  // The shape test comes first, so the decimal parser is only given text that is a number from end
  // to end. The number is already assigned when precision turns out to be lost, so callers must
  // look at the result before using it.
  if (!VUZIsValidNumericString(string)) return NumericParse::NotNumeric;
  number = ns::Decimal::decimalNumberWithString(string);
  if (number.isNaN()) return NumericParse::NoNumber;
  // The number's text must appear in the string; a leading point stands for "0.".
  checkText = std::string(string);
  // The decimal's text starts with a zero where the input may not, so "-.5" becomes "-0.5" before
  // the search. The shape test allowed a single point, so replacing each point changes just that
  // one.
  if (checkText.starts_with("+.") || checkText.starts_with("-.") || checkText.starts_with(".")) {
    std::string replaced;
    for (char c : checkText) replaced += c == '.' ? std::string("0.") : std::string(1, c);
    checkText = std::move(replaced);
  }
  // The sign is dropped and the text is searched for, not compared, so signs and extra zeros do no
  // harm: "-.5" gives "0.5", found in "-0.5", and "7.5" is found in "007.50". If rounding changed
  // a digit, the text is not found and precision counts as lost.
  const std::string numberText = number.isNegative() ? number.negated().stringValue() : number.stringValue();
  if (checkText.find(numberText) == std::string::npos) return NumericParse::LostPrecision;
  return NumericParse::Parsed;
}

}  // namespace

std::optional<ns::Decimal> VUZParseNumericValueFromString(std::string_view string) {
  auto& monitor = VUZMeasurementMonitor();
  ns::Decimal number;
  std::string checkText;
  // Only Parsed leaves the switch and reaches the return of the number. The first two failures log
  // the caller's string because checkText is not filled in yet; the precision failure logs
  // checkText, so ".5" would appear there as "0.5".
  switch (parseNumericString(string, number, checkText)) {
    case NumericParse::NotNumeric:
      monitor.logWithLevel(2, 26001, "String value does not represent a numeric value. Value", string);
      return std::nullopt;
    case NumericParse::NoNumber:
      monitor.logWithLevel(2, 26002, "Unable to create a NSDecimalNumber from string value. Value", string);
      return std::nullopt;
    case NumericParse::LostPrecision:
      monitor.logWithLevel(2, 26003, "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
                           checkText);
      return std::nullopt;
    case NumericParse::Parsed: break;
  }
  return number;
}

std::optional<ns::Decimal> VUZParseNumericValueFromStringWithoutReport(std::string_view string) {
  ns::Decimal number;
  std::string checkText;
  // Shares the parse with the reporting function, so both accept the same strings and give the
  // same number; the three failures simply become one empty result.
  if (parseNumericString(string, number, checkText) != NumericParse::Parsed) return std::nullopt;
  return number;
}
