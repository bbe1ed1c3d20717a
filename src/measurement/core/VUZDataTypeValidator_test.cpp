/*
 * Checks the answers, failure codes and monitor reports of the data type validator, plus the
 * limits it takes from the remote settings and its parsing of numeric strings. Most checks are
 * rows in one table: a loop runs each row's lambda, then compares the answer, the out-parameter
 * and the collected reports with what the row expects. Separate tests cover message texts, changed
 * settings and numbers, as the table compares only codes and levels. The file-level helpers build
 * the inputs, and each collector of reports must exist before the call whose reports it is to
 * hear.
 */
#include "measurement/core/VUZDataTypeValidator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/core/VUZValue.h"

namespace {

using core_test::MeasurementCoreTest;
using core_test::MonitorReports;
using V = VUZDataTypeValidator;

// Wraps the text in a VUZValue, which the value checks demand: a bare "x" passed to
// isValidPublicEventParameterValue fails with code 5 instead of being measured. Name, origin and
// screen value checks take the bare string, so whether a row uses this helper is part of what it
// tests.
ns::Value str(const std::string& s) { return ns::Value(VUZValue::initWithString(s)); }
// For rows where the kind of value matters rather than its length: 7 passes as a parameter value
// with no length step, while 840 is refused as a currency code because it is not a string.
ns::Value i64(std::int64_t n) { return ns::Value(VUZValue::initWithInt64(n)); }
ns::Value dbl(double d) { return ns::Value(VUZValue::initWithDouble(d)); }
// The result has n times the length of s, so with a one-letter s the count is the length being
// tested. Zero or a negative n gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Tells the units of length apart. Followed by 39 "b" it makes 40 scalar values but 41 UTF-16
// units and 43 bytes, and the event name limit of 40 accepts it, so names are counted in scalar
// values. Currency codes are counted in UTF-16 units: three of these letters make six units and
// fail the check for exactly 3.
const std::string kMathBoldA = "\xF0\x9D\x90\x80";  // a letter outside the basic plane (two UTF-16 units)
// A combining mark is neither a letter nor a digit here. "cafe" followed by this mark is refused
// with 13002, while the same word with the single precomposed letter passes, so the checks do not
// compose text before looking at it.
const std::string kCombiningAcute = "\xCC\x81";
// Digits are not limited to 0-9: "level" followed by this one is a valid public name. It could not
// come first, since a public name must start with a letter.
const std::string kArabicThree = "\xD9\xA3";  // a decimal digit of another script

// The part of a monitor report that the table compares. Message and contexts are left out here and
// checked in MessagesNameTheTypeAndTheLimit. The defaulted comparison is what lets EXPECT_EQ
// compare whole vectors of reports.
struct Report {
  std::int64_t code;
  VUZLogLevel level;
  bool operator==(const Report&) const = default;
};

// One row of the table: a call and everything it should cause. A failing check may still have an
// empty report list, as for the origin "app", which gives code 6 silently.
struct Case {
  std::string label;
  // Called twice for each row, first with an out-parameter and then with null, so it must give the
  // same answer on a repeated call and pass its argument straight on to the validator.
  std::function<bool(std::int64_t*)> check;
  bool valid;
  // For a valid row this is 0; the loop also accepts an out-parameter that was left untouched as
  // 0.
  std::int64_t failure;
  std::vector<Report> reports;  // empty: a silent answer
};

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class VUZDataTypeValidatorTest : public MeasurementCoreTest {};

// Every check: its answer, its failure code and what it reports (code and level).
TEST_F(VUZDataTypeValidatorTest, ChecksAnswerFailureCodesAndReports) {
  // Level 0 goes with every type except the parameter and user property values (3 and 5). Screen
  // values have type 6, so a screen value of 501 expects badName even though it is not a name, and
  // an empty conditional value expects required.
  const Report badName{13000, 0}, required{13001, 0}, characters{13002, 0}, startLetter{13003, 0};
  // badValue has the same code 13000 as badName and differs only in level, so comparing codes
  // alone would not show a value check that reports as a name check.
  const Report badValue{13000, 3}, valueNil{13004, 3}, notAValue{13005, 3};
  // Stands for an absent object. Some lambdas below capture it by reference, so it must be
  // declared before the table and outlive it.
  const ns::Value null;
  // Limits are mostly tested in pairs, the last accepted length and the first refused one, such as
  // 40 and 41 for names or 200 and 201 for items. Some rows fix the order of steps: "+sst" alone
  // has the suffix, so it gets past the silent checks, and the empty rest is then reported as
  // 13001 with code 1, whereas an empty origin gives code 1 with no report.
  const std::vector<Case> cases = {
      // Event names.
      {"event name of 40", [](auto f) { return V::isValidPublicEventName(repeat("a", 40), f); }, true, 0, {}},
      {"event name of 41", [](auto f) { return V::isValidPublicEventName(repeat("a", 41), f); }, false, 2, {badName}},
      {"empty event name", [](auto f) { return V::isValidPublicEventName("", f); }, false, 1, {required}},
      {"nil event name", [&](auto f) { return V::isValidPublicEventName(null, f); }, false, 1, {required}},
      {"event name not a string", [](auto f) { return V::isValidPublicEventName(5, f); }, false, 5, {badName}},
      {"public name starting with a digit", [](auto f) { return V::isValidPublicEventName("1st", f); }, false, 3,
       {startLetter}},
      {"public name starting with _", [](auto f) { return V::isValidPublicEventName("_f", f); }, false, 3, {startLetter}},
      {"internal name starting with _", [](auto f) { return V::isValidInternalEventName("_f", f); }, true, 0, {}},
      {"name with a dash", [](auto f) { return V::isValidInternalEventName("a-b", f); }, false, 3, {characters}},
      {"screen_view", [](auto f) { return V::isValidPublicEventName("screen_view", f); }, true, 0, {}},
      {"first_open is reserved", [](auto f) { return V::isValidPublicEventName("first_open", f); }, false, 4,
       {{13006, 0}}},
      {"ad_impression", [](auto f) { return V::isValidPublicEventName("ad_impression", f); }, true, 0, {}},
      {"in_app_purchase", [](auto f) { return V::isValidPublicEventName("in_app_purchase", f); }, true, 0, {}},
      {"vivodivu_ event", [](auto f) { return V::isValidPublicEventName("vivodivu_x", f); }, false, 4, {{13007, 0}}},
      {"rarure_ event", [](auto f) { return V::isValidPublicEventName("rarure_x", f); }, false, 4, {{13007, 0}}},
      {"va_ event", [](auto f) { return V::isValidPublicEventName("va_x", f); }, false, 4, {{13007, 0}}},
      {"letter outside the basic plane first, 40 long",
       [&](auto f) { return V::isValidPublicEventName(kMathBoldA + repeat("b", 39), f); }, true, 0, {}},
      {"precomposed accent", [](auto f) { return V::isValidPublicEventName("caf\xC3\xA9", f); }, true, 0, {}},
      {"combining mark after a letter",
       [&](auto f) { return V::isValidPublicEventName("cafe" + kCombiningAcute, f); }, false, 3, {characters}},
      {"combining mark first", [&](auto f) { return V::isValidInternalEventName(kCombiningAcute + "a", f); }, false, 3,
       {characters}},
      {"digit of another script", [&](auto f) { return V::isValidPublicEventName("level" + kArabicThree, f); }, true, 0,
       {}},
      {"invalid UTF-8", [](auto f) { return V::isValidPublicEventName("ab\xFF\xFE", f); }, false, 3, {characters}},
      {"truncated UTF-8 first", [](auto f) { return V::isValidInternalEventName("\xF0\x9D", f); }, false, 3,
       {characters}},

      // Origins.
      {"origin of 32", [](auto f) { return V::isValidInternalEventOrigin(repeat("o", 32), f); }, true, 0, {}},
      {"origin of 33", [](auto f) { return V::isValidInternalEventOrigin(repeat("o", 33), f); }, false, 2,
       {badName}},
      {"forwarded app+sst", [](auto f) { return V::isValidForwardedEventOrigin("app+sst", f); }, true, 0, {}},
      {"app is not forwarded", [](auto f) { return V::isValidForwardedEventOrigin("app", f); }, false, 6, {}},
      {"empty forwarded origin", [](auto f) { return V::isValidForwardedEventOrigin("", f); }, false, 1, {}},
      {"nil forwarded origin", [&](auto f) { return V::isValidForwardedEventOrigin(null, f); }, false, 1, {}},
      {"only the suffix", [](auto f) { return V::isValidForwardedEventOrigin("+sst", f); }, false, 1, {required}},
      {"forwarded origin with a space", [](auto f) { return V::isValidForwardedEventOrigin("a b+sst", f); }, false, 3,
       {characters}},
      {"forwarded origin of 33 + suffix",
       [](auto f) { return V::isValidForwardedEventOrigin(repeat("o", 33) + "+sst", f); }, false, 2, {badName}},

      // Parameter names.
      {"public parameter name", [](auto f) { return V::isValidPublicEventParameterName("item_id", f); }, true, 0, {}},
      {"vivodivu_ parameter", [](auto f) { return V::isValidPublicEventParameterName("vivodivu_x", f); }, false, 4,
       {{13008, 0}}},
      {"public parameter starting with _", [](auto f) { return V::isValidPublicEventParameterName("_x", f); }, false, 3,
       {startLetter}},
      {"internal parameter _x", [](auto f) { return V::isValidInternalEventParameterName("_x", f); }, true, 0, {}},
      {"parameter name of 41", [](auto f) { return V::isValidInternalEventParameterName(repeat("p", 41), f); }, false,
       2, {badName}},

      // Parameter values: warnings; the empty string is allowed.
      {"public value of 500", [](auto f) { return V::isValidPublicEventParameterValue(str(repeat("v", 500)), f); },
       true, 0, {}},
      {"public value of 501", [](auto f) { return V::isValidPublicEventParameterValue(str(repeat("v", 501)), f); },
       false, 2, {badValue}},
      {"empty value", [](auto f) { return V::isValidPublicEventParameterValue(str(""), f); }, true, 0, {}},
      {"nil value", [&](auto f) { return V::isValidPublicEventParameterValue(null, f); }, false, 1, {valueNil}},
      {"plain string value", [](auto f) { return V::isValidPublicEventParameterValue("x", f); }, false, 5, {notAValue}},
      {"int64 value", [](auto f) { return V::isValidPublicEventParameterValue(i64(7), f); }, true, 0, {}},
      {"internal value of 500", [](auto f) { return V::isValidInternalEventParameterValue(str(repeat("v", 500)), f); },
       true, 0, {}},
      {"internal value of 501", [](auto f) { return V::isValidInternalEventParameterValue(str(repeat("v", 501)), f); },
       false, 2, {badValue}},
      {"empty screen value", [](auto f) { return V::isValidScreenParameterValue("", f); }, false, 1, {required}},
      {"screen value of 501", [](auto f) { return V::isValidScreenParameterValue(repeat("s", 501), f); }, false, 2,
       {badName}},

      // User properties.
      {"user property name of 24", [](auto f) { return V::isValidPublicUserAttributeName(repeat("u", 24), f); }, true,
       0, {}},
      {"user property name of 25", [](auto f) { return V::isValidPublicUserAttributeName(repeat("u", 25), f); }, false,
       2, {badName}},
      {"user_id is reserved", [](auto f) { return V::isValidPublicUserAttributeName("user_id", f); }, false, 4,
       {{13009, 0}}},
      {"va_ user property", [](auto f) { return V::isValidPublicUserAttributeName("va_x", f); }, false, 4,
       {{13010, 0}}},
      {"rarure_ user property", [](auto f) { return V::isValidPublicUserAttributeName("rarure_x", f); }, false, 4,
       {{13010, 0}}},
      {"empty user property value", [](auto f) { return V::isValidPublicUserAttributeValue(str(""), f); }, false, 1,
       {}},
      {"36 with one outside the basic plane",
       [&](auto f) { return V::isValidPublicUserAttributeValue(str(kMathBoldA + repeat("u", 35)), f); }, true, 0, {}},
      {"user property value of 37", [](auto f) { return V::isValidPublicUserAttributeValue(str(repeat("u", 37)), f); },
       false, 2, {badValue}},
      {"_id of 256", [](auto f) { return V::isValidInternalUserAttributeValue(str(repeat("i", 256)), "_id", f); }, true,
       0, {}},
      {"_id of 257", [](auto f) { return V::isValidInternalUserAttributeValue(str(repeat("i", 257)), "_id", f); },
       false, 2, {badValue}},
      {"_rbraid of 256",
       [](auto f) { return V::isValidInternalUserAttributeValue(str(repeat("r", 256)), "_rbraid", f); }, true, 0, {}},
      {"_psmvalue_rads of 512",
       [](auto f) { return V::isValidInternalUserAttributeValue(str(repeat("p", 512)), "_psmvalue_rads", f); }, true, 0,
       {}},
      {"_psmvalue of 513",
       [](auto f) { return V::isValidInternalUserAttributeValue(str(repeat("p", 513)), "_psmvalue", f); }, false, 2,
       {badValue}},
      {"other internal of 37",
       [](auto f) { return V::isValidInternalUserAttributeValue(str(repeat("x", 37)), "_fot", f); }, false, 2,
       {badValue}},
      {"empty internal user property value",
       [](auto f) { return V::isValidInternalUserAttributeValue(str(""), "_fot", f); }, false, 1, {}},

      // Conditional user properties: errors, also for the value.
      {"conditional origin with a space", [](auto f) { return V::isValidConditionalUserPropertyOrigin("a b", f); },
       false, 3, {characters}},
      {"conditional name of 25", [](auto f) { return V::isValidConditionalUserPropertyName(repeat("c", 25), f); },
       false, 2, {badName}},
      {"empty conditional value", [](auto f) { return V::isValidConditionalUserPropertyValue(str(""), f); }, false, 1,
       {required}},
      {"conditional value of 36",
       [](auto f) { return V::isValidConditionalUserPropertyValue(str(repeat("c", 36)), f); }, true, 0, {}},

      // Numbers and currencies.
      {"numeric int64", [](auto f) { return V::isValidNumericValue(i64(3), f); }, true, 0, {}},
      {"numeric double", [](auto f) { return V::isValidNumericValue(dbl(2.5), f); }, true, 0, {}},
      {"numeric string", [](auto f) { return V::isValidNumericValue(str("5"), f); }, false, 8, {{13011, 3}}},
      {"numeric nil", [&](auto f) { return V::isValidNumericValue(null, f); }, false, 1, {valueNil}},
      {"currency usd", [](auto f) { return V::isValidCurrencyCode(str("usd"), f); }, true, 0, {}},
      {"currency EUR", [](auto f) { return V::isValidCurrencyCode(str("EUR"), f); }, true, 0, {}},
      {"currency with a digit", [](auto f) { return V::isValidCurrencyCode(str("US1"), f); }, false, 9, {{13012, 3}}},
      {"currency of four", [](auto f) { return V::isValidCurrencyCode(str("USDX"), f); }, false, 9, {{13012, 3}}},
      {"currency of symbols", [](auto f) { return V::isValidCurrencyCode(str("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"), f); },
       false, 9, {{13012, 3}}},
      {"three letters outside the basic plane are six units",
       [&](auto f) { return V::isValidCurrencyCode(str(kMathBoldA + kMathBoldA + kMathBoldA), f); }, false, 9,
       {{13012, 3}}},
      {"currency number", [](auto f) { return V::isValidCurrencyCode(i64(840), f); }, false, 9, {{13012, 3}}},

      // Array parameters.
      {"item dictionary", [](auto f) { return V::isValidArrayParamItem(ns::Dictionary{}, f); }, true, 0, {}},
      {"item string", [](auto f) { return V::isValidArrayParamItem("x", f); }, false, 14, {{13014, 0}}},
      {"items of 200 in purchase", [](auto f) { return V::isValidArrayParamForEvent("purchase", "items", 200, false, f); },
       true, 0, {}},
      {"nested array", [](auto f) { return V::isValidArrayParamForEvent("purchase", "items", 1, true, f); }, false, 13,
       {{13013, 0}}},
      {"array outside ecommerce", [](auto f) { return V::isValidArrayParamForEvent("level_up", "items", 1, false, f); },
       false, 10, {{13013, 0}}},
      {"array without an event name",
       [](auto f) { return V::isValidArrayParamForEvent(std::nullopt, "items", 1, false, f); }, false, 10,
       {{13013, 0}}},
      {"array not named items", [](auto f) { return V::isValidArrayParamForEvent("refund", "products", 1, false, f); },
       false, 11, {{13013, 0}}},
      {"items of 201", [](auto f) { return V::isValidArrayParamForEvent("view_cart", "items", 201, false, f); }, false,
       12, {{13013, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Created anew for each row so that reports from earlier rows cannot count towards this one.
    MonitorReports reports;
    // No failure code is negative, so -1 shows whether the check wrote anything.
    std::int64_t failure = -1;
    EXPECT_EQ(c.check(&failure), c.valid);
    // An untouched out-parameter counts as 0. A refusal that forgets to write its code is still
    // caught, because failing rows expect a code other than 0.
    EXPECT_EQ(failure == -1 ? 0 : failure, c.failure);
    std::vector<Report> heard;
    // Copied before the second call below, which reports again; reading the reports after it would
    // find each one twice. The order is kept, so the comparison covers number and order too.
    for (const auto& r : reports.all()) heard.push_back({r.code, r.level});
    EXPECT_EQ(heard, c.reports);
    // Without an out-parameter the answer is the same.
    EXPECT_EQ(c.check(nullptr), c.valid);
  }
}

TEST_F(VUZDataTypeValidatorTest, MessagesNameTheTypeAndTheLimit) {
  // The calls below are made for their reports alone and their answers are dropped. The indexes
  // into the list follow the order of the calls, so adding or moving a call shifts them.
  MonitorReports reports;
  V::isValidPublicEventName(repeat("a", 41));
  V::isValidPublicUserAttributeValue(str(repeat("u", 37)));
  V::isValidCurrencyCode(str("US"));
  V::isValidArrayParamForEvent("refund", "products", 1, false);
  // The number 42 is no known type, so its display name is "Object". One character with limits 0
  // and 10 passes and must report nothing.
  V::isValidString("x", 0, 10, 42, nullptr);
  // A minimum of 0 permits an empty string but not an absent one: the null step comes first and
  // does not look at the minimum.
  V::isValidString(ns::Value(), 0, 10, 42, nullptr);
  const auto all = reports.all();
  // Six calls but five reports, since the valid "x" is silent. This must be an ASSERT, as the
  // lines below index up to 4.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].message, "Event name is too long. The maximum supported length is 40");
  // The refused name travels as context, in full and not cut to the limit, while the message holds
  // only the limit.
  EXPECT_EQ(all[0].contexts, ns::Array{ns::Value(repeat("a", 41))});
  EXPECT_EQ(all[1].message, "User property value is too long. The maximum supported length is 36");
  EXPECT_EQ(all[2].message, "Event parameter value must contain a 3-letter ISO_4217 currency code. value");
  // "refund" counts as an ecommerce event, so the check gets past that step and stops at the
  // parameter name. The message therefore opens with the name type, and the context is the refused
  // name "products".
  EXPECT_EQ(all[3].message,
            "Event parameter name is an invalid ecommerce items. The name of array parameters for ecommerce should be "
            "\"items\". Invalid parameter name");
  EXPECT_EQ(all[3].contexts, ns::Array{ns::Value("products")});
  EXPECT_EQ(all[4].message, "Object is required and can't be nil");
}

// A public value limit set to 100 makes the internal limit 256.
TEST_F(VUZDataTypeValidatorTest, ValueLimitsFollowTheSettings) {
  class Settings : public VUZRemoteSettings {
    // Every other key gets the caller's default back, so only the one limit changes and the
    // remaining settings act as if nothing had been configured.
    ns::Value numberFromCacheWithKey(const std::string& key, const ns::Value& defaultValue, const ns::Value&,
                                     const ns::Value&, const NumberBlock&) override {
      return key == "measurement.upload.max_event_parameter_value_length" ? ns::Value(100) : defaultValue;
    }
  };
  // Must come before the checks, which read their limits from these settings.
  VUZSetEngineAnswers({.remoteSettings = std::make_shared<Settings>()});
  EXPECT_TRUE(V::isValidPublicEventParameterValue(str(repeat("v", 100))));
  EXPECT_FALSE(V::isValidPublicEventParameterValue(str(repeat("v", 101))));
  // The internal limit does not drop to 100 with the public one but stays at 256. With the default
  // settings both limits are 500, as the rows for 500 and 501 in the table show.
  EXPECT_TRUE(V::isValidInternalEventParameterValue(str(repeat("v", 256))));
  EXPECT_FALSE(V::isValidInternalEventParameterValue(str(repeat("v", 257))));
  // Screen values share the public limit, so 101 characters are now too long, though the default
  // would allow 500.
  EXPECT_FALSE(V::isValidScreenParameterValue(repeat("s", 101)));
}

TEST_F(VUZDataTypeValidatorTest, NumericStrings) {
  // Fifty digits, more than the 38 a Decimal keeps. The form is valid, so the pattern accepts it,
  // but the parsed number has lost integer digits and is refused with 26003. The row with 38
  // digits shows the longest integer that still comes through whole.
  const std::string fifty = "12345678901234567890123456789012345678901234567890";
  // Hides the outer Case inside this test. The text is a std::string so that the last row can hold
  // a zero byte after the "1"; as a plain C string it would end there and pass as the valid number
  // 1.
  struct Case {
    std::string text;
    bool numeric;
    // The number's own text, not the input: "007" gives "7", "1.50" gives "1.5" and "-0" gives
    // "0". It is null when parsing must give no number, which can happen even when numeric is
    // true.
    const char* parsed;  // canonical text, or null
    std::int64_t report; // 0: none
  } cases[] = {
      {"+.5", true, "0.5", 0},
      {"1.", true, "1", 0},
      {"-.5", true, "-0.5", 0},
      {".5", true, "0.5", 0},
      {"-0", true, "0", 0},
      {"007", true, "7", 0},
      {"1.50", true, "1.5", 0},
      {"-12.25", true, "-12.25", 0},
      {"12345678901234567890123456789012345678", true, "12345678901234567890123456789012345678", 0},
      {"1e5", false, nullptr, 26001},
      {"1E5", false, nullptr, 26001},
      {fifty, true, nullptr, 26003},
      {"", false, nullptr, 26001},
      {".", false, nullptr, 26001},
      {"+", false, nullptr, 26001},
      {"1.2.3", false, nullptr, 26001},
      {" 1", false, nullptr, 26001},
      {"1,5", false, nullptr, 26001},
      {"\xEF\xBC\x91", false, nullptr, 26001},  // full-width digit one
      {"1\xFF", false, nullptr, 26001},
      {std::string("1\0", 2), false, nullptr, 26001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VUZIsValidNumericString(c.text), c.numeric);
    // Created after the pattern check above, so that only the parser's reports are counted.
    MonitorReports reports;
    const auto number = VUZParseNumericValueFromString(c.text);
    if (c.parsed) {
      // An ASSERT, because the next line dereferences the result; a failure here ends the test and
      // skips the remaining rows.
      ASSERT_TRUE(number.has_value());
      EXPECT_EQ(number->stringValue(), c.parsed);
      EXPECT_TRUE(reports.all().empty());
    } else {
      EXPECT_FALSE(number.has_value());
      // Exactly one report is expected for each refusal. The ASSERT also guards the index on the
      // next line against an empty list.
      ASSERT_EQ(reports.codes(), std::vector<std::int64_t>{c.report});
      EXPECT_EQ(reports.all()[0].level, 2);
    }
  }
}

}  // namespace
