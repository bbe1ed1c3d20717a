/*
 * Checks how audience filters answer for given values, events and user properties, where an
 * outcome is true, false, or none when the filter cannot be evaluated or belongs to another event.
 * The tests build filter messages by hand, from single number and string conditions up to whole
 * event and property filters, and compare both the outcome and the numeric codes collected by
 * reports(). Reports accumulate within a test, so the table-driven tests clear them before each
 * row, while the shorter ones count a code right after the call expected to make it. One large
 * test evaluates the same filters as messages and in prepared form and requires identical answers
 * and reports from both.
 */
#include "measurement/consent/VUZAudienceConditions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "measurement/consent/AudienceFixtureTestSupport.h"

using namespace audience_test;

namespace {

using ConditionOutcome = std::optional<bool>;

using AudienceConditionsTest = AudienceCoreTest;

// Spells out all three outcomes for failure messages, so that none can be told from false.
std::string show(const ConditionOutcome& o) { return o ? (*o ? "true" : "false") : "none"; }

// ---- Number filters -----------------------------------------------------------------

struct NumberCase {
  const char* name;
  // Placed alone in a condition, without a string filter beside it, so the number rules decide
  // each row even when the value is a string.
  std::shared_ptr<ANMPBNumberFilter> filter;
  std::shared_ptr<VUZValue> value;
  ConditionOutcome expected;
  // An empty list checks nothing about reports: a row that expects an answer does not prove that
  // evaluation was silent.
  std::vector<std::int64_t> codes;  // reports that must be among the ones made
};

// Each row pairs one number filter with one value. The rows sit on the edges of the rules:
// inclusive bounds, the limits of int64, the tolerance for doubles, and filters or values that
// give none instead of false.
TEST_F(AudienceConditionsTest, NumberConditionsCompareByValueKindWithTheirEdges) {
  const double point3 = 0.3;
  // The adjacent representable double, about 5.6e-17 above 0.3. Together with the next one it
  // marks the edge of the equality tolerance: one step away still equals "0.3", two steps away
  // does not.
  const double oneStepUp = std::nextafter(point3, 1.0);
  const double twoStepsUp = std::nextafter(oneStepUp, 1.0);
  // Some rows exist for their exact digits. 9223372036854775806 and 9223372036854775807 both round
  // to 2^63 as doubles, so a comparison through double would wrongly call them equal. A 1 followed
  // by 400 zeros is above the largest double, about 1.8e308, so no double can be compared with it
  // and the outcome is none. "1.50" equals "1.5" because numeric strings are compared by value,
  // not by text.
  const NumberCase cases[] = {
      {"int below", lessThan("5"), int64Value(4), true, {}},
      {"int not below itself", lessThan("5"), int64Value(5), false, {}},
      {"int above", greaterThan("-2"), int64Value(-1), true, {}},
      {"between includes the minimum", between("10", "20"), int64Value(10), true, {}},
      {"between includes the maximum", between("10", "20"), int64Value(20), true, {}},
      {"between excludes past the maximum", between("10", "20"), int64Value(21), false, {}},
      {"int64 compared exactly, not as a double", equalTo("9223372036854775806"),
       int64Value(std::numeric_limits<std::int64_t>::max()), false, {}},
      {"int64 maximum equals itself", equalTo("9223372036854775807"),
       int64Value(std::numeric_limits<std::int64_t>::max()), true, {}},
      {"numeric string as a decimal", equalTo("1.5"), stringValue("1.50"), true, {}},
      {"numeric string with a leading point", greaterThan("0.4"), stringValue("+.5"), true, {}},
      {"string that is no number", equalTo("12"), stringValue("12a"), std::nullopt, {7001}},
      {"string beyond exact decimals", equalTo("1"), stringValue("123456789012345678901234567890123456789012"),
       std::nullopt, {26003}},
      {"double one step away is equal", equalTo("0.3"), doubleValue(oneStepUp), true, {}},
      {"double two steps away is not", equalTo("0.3"), doubleValue(twoStepsUp), false, {}},
      {"double between", between("-1.5", "+2"), doubleValue(2.0), true, {}},
      {"double below", lessThan("5."), doubleValue(4.999), true, {}},
      {"infinite double", lessThan("5"), doubleValue(INFINITY), std::nullopt, {7002}},
      {"not-a-number double", lessThan("5"), doubleValue(NAN), std::nullopt, {7002}},
      {"double beyond the comparison strings' doubles", equalTo("1" + std::string(400, '0')), doubleValue(1e300),
       std::nullopt, {8012}},
      {"comparison value losing digits", equalTo("1234567890123456789012345678901234567890"), int64Value(1),
       std::nullopt, {8002, 8015}},
      {"no comparison type", numberFilter(std::nullopt, "1"), int64Value(1), std::nullopt, {8006}},
      {"comparison type 0", numberFilter(0, "1"), int64Value(1), std::nullopt, {8007}},
      {"comparison type -1", numberFilter(-1, "1"), int64Value(1), std::nullopt, {8011}},
      {"comparison type 5", numberFilter(5, "1"), int64Value(1), std::nullopt, {8011}},
      {"exponent is no comparison value", equalTo("1e3"), int64Value(1000), std::nullopt, {8008}},
      {"missing comparison value", numberFilter(1, std::nullopt), int64Value(1), std::nullopt, {8008}},
      {"between without bounds reports both", numberFilter(4, std::nullopt), int64Value(1), std::nullopt,
       {8009, 8010}},
  };
  for (const auto& c : cases) {
    // Without this, a code made by an earlier row could satisfy the search below.
    reports().clear();
    // The null second argument is the string filter. The complement flag is left out as well, so
    // the outcome is that of the bare comparison.
    const ConditionOutcome outcome = VUZAudienceEvaluateFilterWithValue(condition(c.filter, nullptr), c.value);
    EXPECT_EQ(outcome, c.expected) << c.name << ": " << show(outcome);
    const auto codes = reports().codes();
    for (std::int64_t code : c.codes) {
      // Looks for membership rather than equality, because one failure can make several reports:
      // the comparison value that loses digits, for example, makes both 8002 and 8015.
      EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << c.name << ": no report " << code;
    }
  }
}

// The complement turns true into false and false into true, but leaves none alone. Otherwise a
// value that could not be compared would count as a match for the inverted condition.
TEST_F(AudienceConditionsTest, ComplementInvertsDefiniteOutcomesOnly) {
  const auto notBelow5 = condition(lessThan("5"), nullptr, std::nullopt, true);
  EXPECT_EQ(VUZAudienceEvaluateFilterWithValue(notBelow5, int64Value(4)), false);
  // 6 is not below 5, so the comparison gives false and the complement makes it true.
  EXPECT_EQ(VUZAudienceEvaluateFilterWithValue(notBelow5, int64Value(6)), true);
  // "x" is no number, so there is no answer to invert.
  EXPECT_EQ(VUZAudienceEvaluateFilterWithValue(notBelow5, stringValue("x")), std::nullopt);
}

// Covers conditions whose filters do not suit the value: no filter at all, a string filter facing
// a number, and both kinds at once.
TEST_F(AudienceConditionsTest, AConditionNeedsAFilterAndAMatchingValueKind) {
  EXPECT_EQ(VUZAudienceEvaluateFilterWithValue(condition(nullptr, nullptr), int64Value(1)), std::nullopt);
  // A count of exactly one also shows that the failure is not reported again on the way out.
  EXPECT_EQ(reports().withCode(7000).size(), 1u);
  // Only a string filter: numbers are not strings.
  EXPECT_EQ(VUZAudienceEvaluateFilterWithValue(condition(nullptr, stringFilter(5, "1")), int64Value(1)), std::nullopt);
  // The failure has its own code, distinct from the 7000 made when the condition has no filter at
  // all.
  EXPECT_EQ(reports().withCode(7003).size(), 1u);
  // Both: the number filter wins.
  EXPECT_EQ(VUZAudienceEvaluateFilterWithValue(condition(equalTo("7"), stringFilter(5, "x")), stringValue("7")), true);
}

// ---- String filters -----------------------------------------------------------------

struct StringCase {
  const char* name;
  std::shared_ptr<ANMPBStringFilter> filter;
  // Optional, because a missing string and an empty one differ: a missing string cannot be
  // evaluated and is reported as 9005.
  std::optional<std::string> value;
  ConditionOutcome expected;
  std::vector<std::int64_t> codes;
};

// Exercises match types 1 to 7 directly on strings, without a condition around them. Where case
// matters, the same text is tried with and without case sensitivity, so a row's outcome can be
// traced to that flag.
TEST_F(AudienceConditionsTest, StringMatchTypesFollowTheCaseRule) {
  const std::optional<bool> insensitive = std::nullopt;  // absent counts as not case-sensitive
  // Two rows go beyond plain bytes. Without case sensitivity the bytes C3 89 (capital E acute)
  // must match C3 A9 (the small letter), and the single character C3 A9 must be found in "e"
  // followed by the combining accent CC 81 even when case counts. Type 7 gives false, while type 0
  // and a missing type give none. The rows with an unusable filter expect 9006 next to the code
  // naming the reason.
  const StringCase cases[] = {
      {"regex, not case-sensitive", stringFilter(1, "^a", insensitive), "Apple", true, {}},
      {"regex, case-sensitive", stringFilter(1, "^a", true), "Apple", false, {}},
      {"regex matches anywhere", stringFilter(1, "pl+", true), "Apple", true, {}},
      {"begins with", stringFilter(2, "APP", insensitive), "apple", true, {}},
      {"begins with, case-sensitive", stringFilter(2, "APP", true), "apple", false, {}},
      {"begins with only at the start", stringFilter(2, "ple", insensitive), "apple", false, {}},
      {"ends with", stringFilter(3, ".pdf", insensitive), "Report.PDF", true, {}},
      {"ends with, case-sensitive", stringFilter(3, ".pdf", true), "Report.PDF", false, {}},
      {"ends with only at the end", stringFilter(3, "report", insensitive), "Report.PDF", false, {}},
      {"contains", stringFilter(4, "PORT", insensitive), "Report.PDF", true, {}},
      {"contains, case-sensitive", stringFilter(4, "PORT", true), "Report.PDF", false, {}},
      {"contains beyond ASCII", stringFilter(4, "\xC3\x89T\xC3\x89", insensitive), "l'\xC3\xA9t\xC3\xA9", true, {}},
      {"contains a canonically equivalent form", stringFilter(4, "\xC3\xA9", true), "cafe\xCC\x81", true, {}},
      {"empty expression is never found", stringFilter(4, "", insensitive), "abc", false, {}},
      {"exact", stringFilter(5, "abc", insensitive), "ABC", true, {}},
      {"exact needs the whole value", stringFilter(5, "abc", insensitive), "ABCD", false, {}},
      {"exact, case-sensitive", stringFilter(5, "abc", true), "ABC", false, {}},
      {"in list", stringFilter(6, std::nullopt, insensitive, {"x", "abc"}), "ABC", true, {}},
      {"in list, case-sensitive", stringFilter(6, std::nullopt, true, {"x", "abc"}), "ABC", false, {}},
      {"unknown type above 6 is false", stringFilter(7, "abc"), "abc", false, {}},
      {"no string", stringFilter(5, "abc"), std::nullopt, std::nullopt, {9005}},
      {"no match type", stringFilter(std::nullopt, "abc"), "abc", std::nullopt, {9000, 9006}},
      {"match type 0", stringFilter(0, "abc"), "abc", std::nullopt, {9001, 9006}},
      {"no expression", stringFilter(2, std::nullopt), "abc", std::nullopt, {9002, 9006}},
      {"in list without a list", stringFilter(6, "abc"), "abc", std::nullopt, {9003, 9006}},
      {"pattern that does not compile", stringFilter(1, "(unclosed"), "abc", std::nullopt, {9004, 9006}},
  };
  for (const auto& c : cases) {
    reports().clear();
    // Takes the filter and the string directly, so neither a complement nor the choice between
    // number and string filters can influence the outcome.
    const ConditionOutcome outcome = VUZAudienceEvaluateStringFilterWithString(c.filter, c.value);
    EXPECT_EQ(outcome, c.expected) << c.name << ": " << show(outcome);
    const auto codes = reports().codes();
    for (std::int64_t code : c.codes) {
      // As with the numbers, further reports do not fail a row; only a listed code that is absent
      // does.
      EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << c.name << ": no report " << code;
    }
  }
}

// Validity and outcome are separate questions. A filter of type 7 is valid although it evaluates
// to false, whereas type 6 without its list and a pattern that does not compile are rejected
// before any value is seen.
TEST_F(AudienceConditionsTest, ValidityOfStringFiltersIsCheckedBeforeEvaluation) {
  EXPECT_TRUE(VUZAudienceIsValidStringFilter(stringFilter(7, "anything")));
  EXPECT_FALSE(VUZAudienceIsValidStringFilter(stringFilter(6, std::nullopt)));
  EXPECT_FALSE(VUZAudienceIsValidStringFilter(stringFilter(1, "[a-")));
  // Only the broken pattern accounts for this report; the missing list above must not be reported
  // as a pattern failure.
  EXPECT_EQ(reports().withCode(9004).size(), 1u);
}

TEST_F(AudienceConditionsTest, BacktrackingPatternEndsAtItsLimitWithNone) {
  // Exponential backtracking on a value that almost matches: unbounded, this
  // takes longer than the age of the universe.
  const auto filter = stringFilter(1, "^(a+)+$", true);
  // The nested repetition can split the run of 64 letters into groups in 2^63 ways, and each of
  // them fails at the final "!". A matcher that tried them all would not return, so this input
  // ends only because matching has a limit.
  const std::string value = std::string(64, 'a') + "!";
  // None rather than false: the search was given up, so it is not known from the search that the
  // value does not match.
  EXPECT_EQ(VUZAudienceEvaluateStringFilterWithString(filter, value), std::nullopt);
  // Asserts that stopping at the limit is reported exactly once, with a code separate from the
  // 9004 used for patterns that do not compile.
  ASSERT_EQ(reports().withCode(9009).size(), 1u);
  // The same pattern still answers on values it handles quickly.
  EXPECT_EQ(VUZAudienceEvaluateStringFilterWithString(filter, std::string("aaaa")), true);
}

// ---- Event and property filters --------------------------------------------------------

TEST_F(AudienceConditionsTest, EventFilterWithoutConditionsHoldsForEveryEventOfItsName) {
  // The filter has neither parameter conditions nor a count condition, so the event's name alone
  // decides.
  const auto filter = eventFilter(1, "purchase");
  EXPECT_EQ(VUZAudienceEvaluateEventFilter(filter, "purchase", {}, aggregates("purchase", 1, 1)), true);
  // Another event's name gives none, not false: the filter says nothing about such an event.
  EXPECT_EQ(VUZAudienceEvaluateEventFilter(filter, "refund", {}, aggregates("refund", 1, 1)), std::nullopt);
  EXPECT_EQ(reports().withCode(7006).size(), 1u);
  // An empty event name is refused with its own code instead of being reported as a mismatch with
  // "purchase".
  EXPECT_EQ(VUZAudienceEvaluateEventFilter(filter, "", {}, nullptr), std::nullopt);
  EXPECT_EQ(reports().withCode(7005).size(), 1u);
  EXPECT_EQ(VUZAudienceEvaluateEventFilter(nullptr, "purchase", {}, nullptr), std::nullopt);
  EXPECT_EQ(reports().withCode(7004).size(), 1u);
}

// Both filters require a count above 2 and differ only in their scope. The lifetime count stays at
// 10 while the session count varies, so the outcome shows which count was read.
TEST_F(AudienceConditionsTest, CountConditionUsesTheSessionCountOnlyForSessionScopedFilters) {
  const auto sessionScoped = eventFilter(1, "level_up", {}, greaterThan("2"), kSessionScoped);
  const auto lifetime = eventFilter(1, "level_up", {}, greaterThan("2"));
  // The third event of the session (the counts already include it), the tenth ever.
  const auto third = aggregates("level_up", 10, 3);
  // With counts of 10 ever and 2 in the session, the two scopes disagree: 2 > 2 is false for the
  // session filter, while 10 > 2 is true for the lifetime one.
  const auto second = aggregates("level_up", 10, 2);
  EXPECT_EQ(VUZAudienceEvaluateEventFilter(sessionScoped, "level_up", {}, third), true);
  EXPECT_EQ(VUZAudienceEvaluateEventFilter(sessionScoped, "level_up", {}, second), false);
  EXPECT_EQ(VUZAudienceEvaluateEventFilter(lifetime, "level_up", {}, second), true);
  // Counts kept under another event's name are not used, even though 10 would satisfy the
  // condition. The outcome is none, with report 7007.
  EXPECT_EQ(VUZAudienceEvaluateEventFilter(lifetime, "level_up", {}, aggregates("other", 10, 3)), std::nullopt);
  EXPECT_EQ(reports().withCode(7007).size(), 1u);
}

// Conditions are joined by "and". With a value of 20 and "USD" both hold; with a value of 5 the
// first is false and so is the filter, although the currency still matches.
TEST_F(AudienceConditionsTest, ParameterConditionsAllHoldOrTheFirstFailingOneAnswers) {
  const auto filter = eventFilter(1, "purchase", {on("value", greaterThan("10")), on("currency", stringFilter(5, "usd"))});
  // "USD" meets the expected "usd" because the string filter leaves case sensitivity unset.
  const ns::Dictionary match{{"value", ns::Value(int64Value(20))}, {"currency", ns::Value(stringValue("USD"))}};
  const ns::Dictionary cheap{{"value", ns::Value(int64Value(5))}, {"currency", ns::Value(stringValue("USD"))}};
  // Null counts are acceptable here, because the filter has no count condition that would need
  // them.
  EXPECT_EQ(VUZAudienceEvaluateEventFilter(filter, "purchase", match, nullptr), true);
  EXPECT_EQ(VUZAudienceEvaluateEventFilter(filter, "purchase", cheap, nullptr), false);
}

// Separates a condition that is false from one that cannot be evaluated: a parameter that is
// missing, a string facing a number filter, or a condition that names no parameter.
TEST_F(AudienceConditionsTest, ParameterThatCannotBeEvaluatedGivesNoneEvenUnderTheComplement) {
  // Under the complement, treating the missing parameter as "not above 10" would give true. None
  // is required, so absence never passes for a match.
  const auto missing = eventFilter(1, "purchase", {on("value", greaterThan("10"), /*complement=*/true)});
  EXPECT_EQ(VUZAudienceEvaluateEventFilter(missing, "purchase", {}, nullptr), std::nullopt);
  EXPECT_EQ(reports().withCode(7009).size(), 1u);

  // An event parameter holding "12" meets no number condition...
  const auto numeric = eventFilter(1, "purchase", {on("value", equalTo("12"))});
  const ns::Dictionary stringTwelve{{"value", ns::Value(stringValue("12"))}};
  EXPECT_EQ(VUZAudienceEvaluateEventFilter(numeric, "purchase", stringTwelve, nullptr), std::nullopt);
  EXPECT_EQ(reports().withCode(7010).size(), 1u);
  // ...while a user property holding "12" is compared as the decimal 12.
  const auto property = propertyFilter(1, "level", on("", equalTo("12")));
  // The same filter and text that gave none for an event parameter give true here, so number
  // conditions on strings depend on whether an event or a user property is evaluated.
  EXPECT_EQ(VUZAudienceEvaluatePropertyFilter(property, userProperty("level", stringValue("12"))), true);

  // This condition has no parameter name, so there is nothing to look up even though the event
  // carries a parameter.
  const auto unnamed = eventFilter(1, "purchase", {condition(equalTo("1"), nullptr)});
  EXPECT_EQ(VUZAudienceEvaluateEventFilter(unnamed, "purchase", stringTwelve, nullptr), std::nullopt);
  EXPECT_EQ(reports().withCode(7008).size(), 1u);
}

// The evaluator keeps each event filter row's conditions parsed: the kept
// form must answer and report exactly as the message does, for every kind
// of condition, every edge and every failure.
TEST_F(AudienceConditionsTest, APreparedEventFilterAnswersAndReportsAsItsMessage) {
  // One evaluation with all its inputs. The name is a std::string rather than a pointer because
  // most names are assembled in loops and must outlive the loop step that built them.
  struct EventCase {
    std::string name;
    std::shared_ptr<ANMPBEventFilter> filter;
    std::string eventName;
    ns::Dictionary parameters;
    std::shared_ptr<VUZEventAggregates> counts;
  };
  std::vector<EventCase> cases;
  // A null value becomes an empty dictionary, which lets the value tables below cover a missing
  // parameter with a simple null entry.
  const auto withValue = [](const std::shared_ptr<VUZValue>& value) {
    return value ? ns::Dictionary{{"p", ns::Value(value)}} : ns::Dictionary{};
  };
  // Every kind of number condition against every kind of value.
  const std::shared_ptr<ANMPBNumberFilter> numbers[] = {
      lessThan("5"), greaterThan("-2"), equalTo("0.3"), equalTo("1.5"), between("10", "20"), between("-1.5", "+2"),
      equalTo("9223372036854775807"), equalTo("1" + std::string(400, '0')),
      equalTo("1234567890123456789012345678901234567890"), numberFilter(std::nullopt, "1"), numberFilter(0, "1"),
      numberFilter(-1, "1"), numberFilter(5, "1"), equalTo("1e3"), numberFilter(1, std::nullopt),
      numberFilter(4, std::nullopt)};
  // The values include both sides of the kind rules, numbers and numeric strings, and the final
  // null stands for an event without the parameter.
  const std::shared_ptr<VUZValue> numberValues[] = {
      int64Value(4), int64Value(10), int64Value(20), int64Value(std::numeric_limits<std::int64_t>::max()),
      doubleValue(0.3), doubleValue(std::nextafter(0.3, 1.0)), doubleValue(2.0), doubleValue(1e300),
      doubleValue(INFINITY), doubleValue(NAN), stringValue("1.50"), stringValue("+.5"), stringValue("12a"),
      stringValue("123456789012345678901234567890123456789012"), nullptr};
  // The 16 filters, 15 values and two complement settings give 480 combinations. Each is added
  // once with the number filter alone and once with a string filter beside it, 960 cases in all.
  for (std::size_t n = 0; n < std::size(numbers); ++n) {
    for (std::size_t v = 0; v < std::size(numberValues); ++v) {
      for (const bool complement : {false, true}) {
        const std::string name = "number " + std::to_string(n) + " value " + std::to_string(v) +
                                 (complement ? " complement" : "");
        // A condition with a string filter too takes string values.
        cases.push_back({name, eventFilter(1, "e", {on("p", numbers[n], complement)}), "e", withValue(numberValues[v]),
                         nullptr});
        // The additional string filter expects exactly "x", which none of the values hold, so a
        // form that consulted it instead of the number filter could be noticed.
        cases.push_back({name + " both", eventFilter(1, "e", {condition(numbers[n], stringFilter(5, "x"), "p", complement)}),
                         "e", withValue(numberValues[v]), nullptr});
      }
    }
  }
  // Every kind of string condition.
  const std::shared_ptr<ANMPBStringFilter> strings[] = {
      stringFilter(1, "^a"), stringFilter(1, "^a", true), stringFilter(1, "(unclosed"), stringFilter(1, "^(a+)+$", true),
      stringFilter(2, "APP"), stringFilter(2, "APP", true), stringFilter(3, ".pdf"), stringFilter(3, ".pdf", true),
      stringFilter(4, "PORT"), stringFilter(4, "\xC3\xA9", true), stringFilter(4, ""), stringFilter(5, "abc"),
      stringFilter(5, "abc", true), stringFilter(6, std::nullopt, std::nullopt, {"x", "abc"}),
      stringFilter(6, std::nullopt, true, {"x", "abc"}), stringFilter(7, "abc"), stringFilter(std::nullopt, "abc"),
      stringFilter(0, "abc"), stringFilter(2, std::nullopt), stringFilter(6, "abc"), stringFilter(-3, "abc")};
  // The 64 letters with "!" also drive the backtracking pattern to its limit in both forms. The
  // two numbers and the null check string filters against a wrong kind and a missing parameter.
  const std::shared_ptr<VUZValue> stringValues[] = {
      stringValue("Apple"), stringValue("apple"), stringValue("Report.PDF"), stringValue("ABC"), stringValue("abc"),
      stringValue("cafe\xCC\x81"), stringValue(std::string(64, 'a') + "!"), int64Value(1), doubleValue(1.0), nullptr};
  for (std::size_t s = 0; s < std::size(strings); ++s) {
    for (std::size_t v = 0; v < std::size(stringValues); ++v) {
      // The complement is set for values at even positions. Each filter thus meets both settings
      // without doubling the 210 cases, but a given value is tried with only one of them.
      cases.push_back({"string " + std::to_string(s) + " value " + std::to_string(v),
                       eventFilter(1, "e", {on("p", strings[s], v % 2 == 0)}), "e", withValue(stringValues[v]),
                       nullptr});
    }
  }
  // The event filter's own steps.
  const ns::Dictionary both{{"value", ns::Value(int64Value(20))}, {"currency", ns::Value(stringValue("USD"))}};
  // Shared by the next cases, so that only the parameters differ between them.
  const auto twoConditions =
      eventFilter(1, "purchase", {on("value", greaterThan("10")), on("currency", stringFilter(5, "usd"))});
  cases.push_back({"all conditions hold", twoConditions, "purchase", both, nullptr});
  cases.push_back({"the first fails", twoConditions, "purchase",
                   {{"value", ns::Value(int64Value(5))}, {"currency", ns::Value(stringValue("USD"))}}, nullptr});
  cases.push_back({"a parameter missing", twoConditions, "purchase", {{"value", ns::Value(int64Value(20))}}, nullptr});
  // Here 20 is stored directly instead of inside a VUZValue, unlike the other entries, so the
  // parameter is present but of a kind the conditions do not know.
  cases.push_back({"a parameter of no value kind", twoConditions, "purchase", {{"value", ns::Value(20)}}, nullptr});
  cases.push_back({"no conditions", eventFilter(1, "purchase"), "purchase", {}, nullptr});
  cases.push_back({"another event", eventFilter(1, "purchase"), "refund", {}, nullptr});
  cases.push_back({"no event name", eventFilter(1, "purchase"), "", {}, nullptr});
  cases.push_back({"a filter without a name", eventFilter(1, std::nullopt), "purchase", {}, nullptr});
  cases.push_back({"an unnamed condition", eventFilter(1, "e", {condition(equalTo("1"), nullptr)}), "e",
                   withValue(int64Value(1)), nullptr});
  cases.push_back({"a condition without a filter", eventFilter(1, "e", {condition(nullptr, nullptr, "p")}), "e",
                   withValue(int64Value(1)), nullptr});
  // Crosses both scopes with a usable count condition and two unusable ones, and with counts that
  // pass, that differ by scope, that belong to another event, and that are absent.
  for (const Flags flags : {kPlain, kSessionScoped}) {
    for (const auto& count : {greaterThan("2"), numberFilter(0, "1"), equalTo("1234567890123456789012345678901234567890")}) {
      // The parameter condition holds for the value 4 used below, so differences between these
      // cases come from the count step.
      const auto filter = eventFilter(1, "level_up", {on("p", lessThan("5"))}, count, flags);
      for (const auto& counts : {aggregates("level_up", 10, 3), aggregates("level_up", 10, 2),
                                 aggregates("other", 10, 3), std::shared_ptr<VUZEventAggregates>()}) {
        cases.push_back({"count", filter, "level_up", withValue(int64Value(4)), counts});
      }
    }
  }

  for (const auto& c : cases) {
    // Starts from no reports, so the check after preparing sees only what preparing itself made.
    reports().clear();
    const auto prepared = VUZAudiencePrepareEventFilter(c.filter);
    // Filters with broken patterns or missing fields must still yield a prepared form. Their
    // faults belong to evaluation, where the message form reports them too.
    ASSERT_NE(prepared, nullptr) << c.name;
    // A report made here would appear once per preparation instead of once per evaluation, and the
    // two forms would no longer report alike.
    EXPECT_TRUE(reports().codes().empty()) << c.name << ": preparing reports";
    // The message form supplies the expected result, so this test proves agreement only. Whether
    // the answers themselves are right is left to the tests above.
    const ConditionOutcome expected = VUZAudienceEvaluateEventFilter(c.filter, c.eventName, c.parameters, c.counts);
    const auto expectedCodes = reports().codes();
    // Drops the reports of the message form, which would otherwise be counted as made by the
    // prepared one.
    reports().clear();
    // Twice: a kept form must not change by being evaluated.
    for (int round = 0; round < 2; ++round) {
      const ConditionOutcome outcome = VUZAudienceEvaluatePreparedEventFilter(*prepared, c.eventName, c.parameters, c.counts);
      EXPECT_EQ(outcome, expected) << c.name << ": " << show(outcome) << " instead of " << show(expected);
      // Compares the complete codes, unlike the membership checks above: an additional report
      // fails the case just as a missing one does.
      EXPECT_EQ(reports().codes(), expectedCodes) << c.name;
      // Lets the second round be compared with the same expected codes from an empty start.
      reports().clear();
    }
  }
  // A null message is the one input here for which no prepared form exists.
  EXPECT_EQ(VUZAudiencePrepareEventFilter(nullptr), nullptr);
}

// A property filter holds a single condition. The property must exist, bear the filter's name and
// have a condition to meet; each failure gives none with its own code.
TEST_F(AudienceConditionsTest, PropertyFilterNeedsItsNameAndACondition) {
  const auto property = userProperty("level", doubleValue(2.5));
  // The condition's parameter name is empty, since the property's own name identifies the value.
  // 2.5 lies between 2 and 3.
  EXPECT_EQ(VUZAudienceEvaluatePropertyFilter(propertyFilter(1, "level", on("", between("2", "3"))), property), true);
  // The condition would hold for 2.5, so only the differing name can cause none.
  EXPECT_EQ(VUZAudienceEvaluatePropertyFilter(propertyFilter(1, "score", on("", between("2", "3"))), property),
            std::nullopt);
  EXPECT_EQ(reports().withCode(7013).size(), 1u);
  EXPECT_EQ(VUZAudienceEvaluatePropertyFilter(propertyFilter(1, "level", nullptr), property), std::nullopt);
  EXPECT_EQ(reports().withCode(7014).size(), 1u);
  EXPECT_EQ(VUZAudienceEvaluatePropertyFilter(propertyFilter(1, "level", on("", equalTo("1"))), nullptr),
            std::nullopt);
  EXPECT_EQ(reports().withCode(7012).size(), 1u);
}

}  // namespace
