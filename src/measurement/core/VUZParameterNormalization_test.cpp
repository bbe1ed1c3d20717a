/*
 * Checks the normaliser, its counting, trimming and filtering helpers, and the error parameters
 * and error events that go with them. Larger tests walk a table, with SCOPED_TRACE naming the
 * failing row, and expected dictionaries are written with plain values that `valued` turns into
 * the form the normaliser returns. Rows around 500 characters or 100 names depend on the default
 * settings, so tests that need other limits install them first. The last test builds every event
 * twice, once with the shortcuts switched off, and compares parameters, counts and reports; the
 * switch is shared, so it is set back after each build.
 */
#include "measurement/core/VUZParameterNormalization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Unicode.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/RecordsTestSupport.h"
#include "measurement/core/VUZDiagnosticsCounts.h"
#include "measurement/core/VUZErrorEvents.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/core/VUZStringUtilities.h"
#include "measurement/core/VUZValue.h"

namespace {

using core_test::MeasurementCoreTest;
using core_test::MonitorReports;
using records_test::ErrorEvents;
using records_test::repeat;
using records_test::valued;

// Three digits with leading zeros make key order follow the index: "p099" sorts before "p100",
// whereas unpadded "p10" would sort before "p9" and other names than the expected ones would be
// trimmed.
std::string numbered(const std::string& prefix, int i) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%03d", i);
  return prefix + buffer;
}

// `count` parameters prefix000, prefix001, ... holding their index.
ns::Dictionary manyParameters(const std::string& prefix, int count) {
  ns::Dictionary out;
  for (int i = 0; i < count; ++i) out[numbered(prefix, i)] = i;
  return out;
}

// Every element is the same item. The parentheses choose the constructor that takes a size and a
// value; braces could choose the list form used elsewhere here.
ns::Array items(int count, const ns::Dictionary& item) { return ns::Array(static_cast<std::size_t>(count), ns::Value(item)); }

// `counts` has to match exactly, so an empty map says that nothing may be counted, while `report`
// asks for at least one report with that code; 0 means that reports are not looked at, not that
// there are none.
struct NormalizationCase {
  std::string label;
  ns::Dictionary input;
  std::optional<std::string> eventName;
  bool isPublic;
  ns::Dictionary expected;  // plain; compared after `valued`
  std::map<std::string, std::int64_t> counts;
  std::int64_t report = 0;  // a code that must be among the reports
};

class VUZParameterNormalizationTest : public MeasurementCoreTest {};

TEST_F(VUZParameterNormalizationTest, ParametersAreCheckedConvertedAndRecorded) {
  const std::string kName = VUZDiagnosticsSignalMetadataInvalidParamName;
  const std::string kValue = VUZDiagnosticsSignalMetadataInvalidParamValue;
  const std::string kTooMany = VUZDiagnosticsSignalMetadataTooManyParams;

  // "p000" to "p100" is one name over the default limit of 100. The highest goes, and the result
  // gains error 5 without "_ev" or "_el".
  ns::Dictionary hundredAndOne = manyParameters("p", 101);
  ns::Dictionary trimmed101 = hundredAndOne;
  trimmed101.erase("p100");
  trimmed101["_err"] = 5;

  // 99 upper-case keys, "Z" and "a": "a" sorts last, so it goes.
  ns::Dictionary mixedCase = manyParameters("B", 99);
  mixedCase["Z"] = 1;
  mixedCase["a"] = 2;
  ns::Dictionary mixedCaseTrimmed = mixedCase;
  mixedCaseTrimmed.erase("a");
  mixedCaseTrimmed["_err"] = 5;

  // The three priority names are never the ones removed.
  ns::Dictionary withPriority = manyParameters("a", 98);
  // 98 + 3 makes 101 names. All three sort after "a097", so "value" would be the one to go if it
  // were not exempt.
  withPriority["currency"] = "USD";
  withPriority["transaction_id"] = "t1";
  withPriority["value"] = 3;
  ns::Dictionary withPriorityTrimmed = withPriority;
  withPriorityTrimmed.erase("a097");
  withPriorityTrimmed["_err"] = 5;

  const ns::Dictionary item{{"item_id", "sku"}};
  // 28 custom names against the default limit of 27; "item_id" and "price" are predefined and do
  // not count, so "c027" alone is removed.
  ns::Dictionary bigItem = manyParameters("c", 28);
  bigItem["item_id"] = "sku";
  bigItem["price"] = 2.5;
  ns::Dictionary bigItemTrimmed = bigItem;
  bigItemTrimmed.erase("c027");
  bigItemTrimmed["_err"] = 28;

  // Many rows sit just past a limit: a name of 41 is recorded as 40 letters plus "..." with "_el"
  // 41, a text of 501 gives "_el" 501, and 250 items leave 200 with error 17 but no count. `true`
  // is expected back as the number 1. Where several names are bad, the error belongs to the first
  // in key order, so "1a" is named and "vivodivu_b" is just counted.
  const std::vector<NormalizationCase> cases = {
      {"plain values become values", {{"s", "x"}, {"i", 3}, {"d", 2.5}, {"b", true}}, "level_up", true,
       {{"s", "x"}, {"i", 3}, {"d", 2.5}, {"b", 1}}, {}},
      {"101 public parameters: the last is removed", hundredAndOne, "level_up", true, trimmed101, {{kTooMany, 1}},
       18017},
      {"lower case sorts after upper case", mixedCase, "level_up", true, mixedCaseTrimmed, {{kTooMany, 1}}, 18017},
      {"priority parameters stay", withPriority, "level_up", true, withPriorityTrimmed, {{kTooMany, 1}}, 18017},
      {"internal parameters are not counted", [] {
         // The lambda builds the dictionary in place. Its 100 public names are exactly the limit,
         // so counting "_x" as well would trim one.
         ns::Dictionary d = manyParameters("p", 100);
         d["_x"] = 1;
         return d;
       }(), "level_up", false, [] {
         ns::Dictionary d = manyParameters("p", 100);
         d["_x"] = 1;
         return d;
       }(), {}},
      {"reserved prefix", {{"vivodivu_x", "1"}, {"ok", "2"}}, "level_up", true,
       {{"ok", "2"}, {"_err", 14}, {"_ev", "vivodivu_x"}}, {{kName, 1}}, 13008},
      {"digit start", {{"1x", "a"}, {"ok", 1}}, "level_up", true, {{"ok", 1}, {"_err", 3}, {"_ev", "1x"}},
       {{kName, 1}}, 13003},
      {"name of 41", {{repeat("n", 41), 1}}, "level_up", true,
       {{"_err", 3}, {"_ev", repeat("n", 40) + "..."}, {"_el", 41}}, {{kName, 1}}},
      {"value of 501", {{"text", repeat("v", 501)}, {"ok", 1}}, "level_up", true,
       {{"ok", 1}, {"_err", 4}, {"_ev", "text"}, {"_el", 501}}, {{kValue, 1}}},
      {"an internal event takes 500", {{"v", repeat("v", 500)}}, "_x", false, {{"v", repeat("v", 500)}}, {}},
      {"an internal event drops 501", {{"v", repeat("v", 501)}}, "_x", false,
       {{"_err", 4}, {"_ev", "v"}, {"_el", 501}}, {{kValue, 1}}},
      {"a custom event logged internally is not length-checked", {{"v", repeat("v", 600)}}, "level_up", false,
       {{"v", repeat("v", 600)}}, {}},
      {"an error value is shortened, not dropped", {{"_ev", repeat("e", 600)}}, "_err", false,
       {{"_ev", repeat("e", 500) + "..."}, {"_el", 600}}, {}},
      {"an error value already shortened stays", {{"_ev", repeat("e", 500) + "..."}}, "_err", false,
       {{"_ev", repeat("e", 500) + "..."}}, {}},
      {"a deep-link URL is shortened to the limit", {{"_dlurl", repeat("u", 600)}}, "_cmp", false,
       {{"_dlurl", repeat("u", 497) + "..."}}, {}},
      {"items: 250 are cut to 200", {{"items", items(250, item)}}, "purchase", true,
       {{"items", items(200, item)}, {"_err", 17}, {"_ev", "items"}}, {}, 13013},
      {"an array outside ecommerce", {{"items", items(1, item)}, {"x", 1}}, "level_up", true,
       {{"x", 1}, {"_err", 21}, {"_ev", "level_up"}}, {{kValue, 1}}, 13013},
      {"an array not named items", {{"products", items(1, item)}}, "purchase", true,
       {{"_err", 20}, {"_ev", "products"}}, {{kValue, 1}}, 13013},
      {"an item with 28 custom parameters", {{"items", ns::Array{bigItem}}}, "purchase", true,
       {{"items", ns::Array{bigItemTrimmed}}}, {{kTooMany, 1}}, 18016},
      {"an item that is not a dictionary", {{"items", ns::Array{item, "oops", item}}}, "purchase", true,
       {{"items", ns::Array{item, item}}, {"_err", 4}, {"_ev", "items[1]"}}, {}, 13014},
      {"an item's bad parameter stays in the item", {{"items", ns::Array{ns::Dictionary{{"1bad", 1}, {"item_id", "a"}}}}},
       "purchase", true, {{"items", ns::Array{ns::Dictionary{{"item_id", "a"}, {"_err", 3}, {"_ev", "1bad"}}}}},
       {{kName, 1}}},
      {"everything removed: only the error parameters", {{"1a", 1}, {"vivodivu_b", 2}}, "level_up", true,
       {{"_err", 3}, {"_ev", "1a"}}, {{kName, 2}}},
      {"an unsupported value", {{"blob", ns::Data{1, 2}}}, "level_up", true, {}, {{kValue, 1}}, 18015},
      {"no event name is a custom event", {{"items", items(1, item)}}, std::nullopt, true,
       {{"_err", 21}, {"_ev", "(nil)"}}, {{kValue, 1}}, 13013},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Created before the call under test and anew for each row, so the check below looks at the
    // reports of this row.
    MonitorReports reports;
    auto counts = std::make_shared<VUZDiagnosticsCounts>();
    const auto result = VUZNormalizedParametersForParametersAndEventName(c.input, c.eventName, c.isPublic, false,
                                                                           counts.get());
    // None is kept for empty input: a row whose entries all go still expects a dictionary, even an
    // empty one as for the unsupported value.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, valued(c.expected));
    // The whole set of counters is compared, so one that was not expected fails the row too.
    ns::Dictionary expectedCounts;
    for (const auto& [name, n] : c.counts) expectedCounts[name] = n;
    EXPECT_EQ(counts->allCounts(), expectedCounts);
    if (c.report != 0) EXPECT_FALSE(reports.withCode(c.report).empty()) << "no report " << c.report;
    // The same input always gives the same result.
    EXPECT_EQ(VUZNormalizedParametersForParametersAndEventName(c.input, c.eventName, c.isPublic, false, nullptr),
              result);
  }
}

TEST_F(VUZParameterNormalizationTest, EmptyInputAndValuesGivenAsValues) {
  EXPECT_FALSE(VUZNormalizedParametersForParameters({}, true).has_value());
  // Values already made pass as they are, arrays included (their items are not revisited).
  const ns::Dictionary given = valued(ns::Dictionary{{"s", "x"}, {"items", ns::Array{ns::Dictionary{{"1bad", 1}}}}});
  // The array matters here: given plain with no event name it would be refused, but inside a
  // VUZValue it is not checked, so "1bad" survives.
  EXPECT_EQ(VUZNormalizedParametersForParameters(given, false), given);
}

TEST_F(VUZParameterNormalizationTest, LimitsComeFromTheSettings) {
  // Installed before the calls because the limits are read anew for each dictionary passed in.
  records_test::useServerSettings({{"measurement.upload.max_public_event_params", 25},
                                   {"measurement.upload.max_item_scoped_custom_parameters", 10},
                                   {"measurement.upload.max_event_parameter_value_length", 100}});
  auto counts = std::make_shared<VUZDiagnosticsCounts>();
  auto result = VUZNormalizedParametersForParametersAndEventName(manyParameters("p", 30), "level_up", true, false,
                                                                   counts.get());
  EXPECT_EQ(VUZEventPublicParameterCountIgnoringAllowlistedParams(*result, false), 25);
  EXPECT_EQ(counts->countForName(VUZDiagnosticsSignalMetadataTooManyParams), 5);

  // One custom name over the limit of 10. "c010" goes and "_err" comes in, so the item has 11
  // entries before and after.
  ns::Dictionary item = manyParameters("c", 11);
  result = VUZNormalizedParametersForParameters({{"items", ns::Array{item}}}, true);
  ASSERT_TRUE(result.has_value());  // no event name: the array is refused
  result = VUZNormalizedParametersForParametersAndEventName({{"items", ns::Array{item}}}, "purchase", true, false,
                                                            nullptr);
  const auto kept = (*result)["items"].ifObject<VUZValue>()->arrayValue();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].count(), 11u);  // ten custom parameters and "_err"

  // The internal limit follows a public one of 100 up to 256.
  result = VUZNormalizedParametersForParametersAndEventName({{"v", repeat("v", 257)}, {"w", repeat("w", 256)}}, "_x",
                                                            false, false, nullptr);
  EXPECT_EQ(result->count("v"), 0u);
  EXPECT_EQ(result->count("w"), 1u);
}

TEST_F(VUZParameterNormalizationTest, TrimmingCountsOnlyPublicNonItemParameters) {
  ns::Dictionary item = manyParameters("c", 30);
  item["item_id"] = "a";
  item["price"] = 1;
  item["_x"] = 1;
  // The 30 "c" names count in both modes; "item_id" and "price" add 2 when item names are not
  // ignored, and "_x" counts in neither.
  EXPECT_EQ(VUZEventPublicParameterCountIgnoringAllowlistedParams(item, true), 30);
  EXPECT_EQ(VUZEventPublicParameterCountIgnoringAllowlistedParams(item, false), 32);
  VUZEventTrimEventParametersIgnoringAllowlistedParams(item, 27, true);
  EXPECT_EQ(item.count("c027") + item.count("c028") + item.count("c029"), 0u);
  EXPECT_EQ(item.count("item_id") + item.count("price") + item.count("_x"), 3u);

  // Only priority candidates left: removal stops short of the maximum.
  ns::Dictionary priority{{"currency", 1}, {"transaction_id", 2}, {"value", 3}, {"z", 4}};
  // Four names against a maximum of 1 ask for three removals, but "z" is the one candidate.
  VUZEventTrimEventParameters(priority, 1);
  EXPECT_EQ(priority.size(), 3u);

  // Character-value order is that of UTF-16 units: U+FFFD sorts after a
  // character outside the basic plane, so it goes first.
  ns::Dictionary order{{"a\xEF\xBF\xBD", 1}, {"a\xF0\x9D\x90\x80", 2}};
  VUZEventTrimEventParameters(order, 1);
  // After "a" the two keys differ in the UTF-16 units 0xFFFD and 0xD835, so the key with 0xFFFD is
  // last and is removed. Sorting by UTF-8 bytes would compare 0xEF with 0xF0 and remove the other.
  EXPECT_EQ(order.count("a\xF0\x9D\x90\x80"), 1u);
}

TEST_F(VUZParameterNormalizationTest, ErrorValuesAreTrimmedOnWholeCharacters) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  // The maximum counts whole characters, neither bytes nor UTF-16 units: 41 emoji are cut to 40,
  // and "a", an emoji and "b" with a maximum of 2 keep the emoji whole. A number or an array gives
  // its class name and null gives "(nil)". An invalid byte that is kept becomes U+FFFD, and a
  // negative maximum leaves just the dots.
  struct NormalizationCase {
    ns::Value object;
    std::int32_t max;
    std::string expected;
  } cases[] = {
      {ns::Value(), 40, "(nil)"},
      {ns::Value(5), 40, "NSNumber"},
      {ns::Value(ns::Array{}), 40, "NSArray"},
      {ns::Value(repeat("n", 41)), 40, repeat("n", 40) + "..."},
      {ns::Value(repeat("n", 40)), 40, repeat("n", 40)},
      {ns::Value(repeat(emoji, 41)), 40, repeat(emoji, 40) + "..."},
      {ns::Value("a" + emoji + "b"), 2, "a" + emoji + "..."},
      {ns::Value("ab\xFF\xFE"), 2, "ab..."},
      {ns::Value("a\xFF"), 5, "a\xEF\xBF\xBD"},
      {ns::Value("abc"), -1, "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object.description());
    const std::string trimmed = VUZTrimmedErrorValue(c.object, c.max);
    EXPECT_EQ(trimmed, c.expected);
    EXPECT_TRUE(ns::isValidUTF8(trimmed));
  }
}

TEST_F(VUZParameterNormalizationTest, ErrorParametersKeepTheFirstProblem) {
  ns::Dictionary d;
  VUZAddErrorParameters(d, 4, "first", 40, ns::Value(repeat("x", 3)));
  // These three calls meet a dictionary that already has a full triple, and none of them may
  // change it.
  VUZAddErrorParameters(d, 3, "second", 40, ns::Value());
  VUZAddErrorParameter(d, 9);
  VUZAddErrorValueAndLengthParameters(d, "third", 40, ns::Value("y"));
  EXPECT_EQ(d, valued(ns::Dictionary{{"_err", 4}, {"_ev", "first"}, {"_el", 3}}));

  // "_ev" alone blocks a whole new triple, not an "_err" of its own.
  ns::Dictionary onlyValue = valued(ns::Dictionary{{"_ev", "v"}});
  VUZAddErrorParameters(onlyValue, 4, "x", 40, ns::Value());
  EXPECT_EQ(onlyValue.count("_err"), 0u);
  VUZAddErrorParameter(onlyValue, 9);
  EXPECT_EQ(onlyValue.at("_err"), valued(ns::Value(9)));

  ns::Dictionary lengths;
  // For an array "_el" is the number of elements, 3 here; a number such as 2.5 below has no length
  // and gets 0.
  VUZAddErrorValueAndLengthParameters(lengths, "n", 40, ns::Value(ns::Array{1, 2, 3}));
  EXPECT_EQ(lengths.at("_el"), valued(ns::Value(3)));
  ns::Dictionary other;
  VUZAddErrorValueAndLengthParameters(other, "n", 40, ns::Value(2.5));
  EXPECT_EQ(other.at("_el"), valued(ns::Value(0)));
}

TEST_F(VUZParameterNormalizationTest, ErrorEventsReachTheSink) {
  VUZLogErrorEventWithCode(9);  // no sink yet: dropped
  ErrorEvents sink;
  VUZLogErrorEventWithCode(0);
  VUZLogErrorEventWithCode(9);
  VUZLogErrorEventWithParameters(0, "x", 40, "x");
  VUZLogErrorEventWithParameters(13, "first_open", 40, "first_open");
  VUZLogErrorEventWithParameters(2, repeat("n", 41), 40, repeat("n", 41));
  VUZLogErrorEventWithParameters(7, "prop", 24, repeat("v", 30));
  VUZLogErrorEventWithParameters(6, "prop", 24, ns::Value());
  const auto& events = sink.events();
  // Seven calls follow the sink's creation and the two with code 0 produce nothing, which leaves
  // five events.
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) {
    EXPECT_EQ(e.origin, "auto");
    EXPECT_EQ(e.name, "_err");
  }
  // An event with a code alone is compared with a plain number, while the ones below are compared
  // with VUZValues.
  EXPECT_EQ(events[0].parameters, (ns::Dictionary{{"_err", 9}}));
  EXPECT_EQ(events[1].parameters, valued(ns::Dictionary{{"_err", 13}, {"_ev", "first_open"}}));
  // "_el" is expected where the value is longer than the maximum, 41 over 40 here and 30 over 24
  // next, but not for the ten characters of "first_open" or for a null value.
  EXPECT_EQ(events[2].parameters, valued(ns::Dictionary{{"_err", 2}, {"_ev", repeat("n", 40) + "..."}, {"_el", 41}}));
  EXPECT_EQ(events[3].parameters, valued(ns::Dictionary{{"_err", 7}, {"_ev", "prop"}, {"_el", 30}}));
  EXPECT_EQ(events[4].parameters, valued(ns::Dictionary{{"_err", 6}, {"_ev", "prop"}}));
}

TEST_F(VUZParameterNormalizationTest, ConversionParameters) {
  // A missing required "value" and one given as the text "2.5" both end in error 18, while a bad
  // or missing currency removes a good "value" with error 19. In the last row the earlier error 4
  // stays, yet "value" still goes.
  struct NormalizationCase {
    std::string label;
    ns::Dictionary input;
    bool requireValue;
    bool valid;
    ns::Dictionary expected;
  } cases[] = {
      {"nothing to check", {{"x", 1}}, false, true, {{"x", 1}}},
      {"value required", {{"x", 1}}, true, false, {{"x", 1}, {"_err", 18}, {"_ev", "value"}}},
      {"value and currency", {{"value", 2.5}, {"currency", "EUR"}}, true, true, {{"value", 2.5}, {"currency", "EUR"}}},
      {"value not numeric", {{"value", "2.5"}, {"currency", "EUR"}}, false, false,
       {{"currency", "EUR"}, {"_err", 18}, {"_ev", "value"}}},
      {"no currency", {{"value", 3}}, false, false, {{"_err", 19}, {"_ev", "currency"}}},
      {"bad currency keeps an earlier error", {{"value", 3}, {"currency", "E1R"}, {"_err", 4}}, false, false,
       {{"currency", "E1R"}, {"_err", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MonitorReports reports;
    ns::Dictionary d = valued(c.input);
    EXPECT_EQ(VUZValidateConversionEventParameters(d, c.requireValue), c.valid);
    EXPECT_EQ(d, valued(c.expected));
    const bool currencyReported = !reports.withCode(18014).empty();
    // Code 18014 belongs to the currency failures alone. The rows are found by label, so renaming
    // one of them means changing this line.
    EXPECT_EQ(currencyReported, c.label == "no currency" || c.label == "bad currency keeps an earlier error");
  }
}

TEST_F(VUZParameterNormalizationTest, ScreenAndCampaignParameterHelpers) {
  // "radius" starts with "rad" but not "rad_" and has to survive; there is no "_sn", so the
  // extracted screen has two entries.
  const ns::Dictionary d{{"_si", 1}, {"_sc", "C"}, {"x", 1}, {"rad_source", "s"}, {"radius", 2}};
  EXPECT_TRUE(VUZHasScreenParameters(d));
  EXPECT_FALSE(VUZHasScreenParameters({{"x", 1}}));
  EXPECT_EQ(VUZExtractScreenParameters(d), (ns::Dictionary{{"_si", 1}, {"_sc", "C"}}));
  EXPECT_EQ(VUZParametersWithoutRADParams(d), (ns::Dictionary{{"_si", 1}, {"_sc", "C"}, {"x", 1}, {"radius", 2}}));
  EXPECT_EQ(VUZEventUtilNestedParamCount(nullptr), 0);
}

}  // namespace

// An event read back (not public) keeps its dictionary only where normalising
// it again would change nothing; everywhere else it is normalised as before.
// Each case is made twice, with the shortcuts and without them (the way it
// was done before they existed): the parameters, counts and reports match.
TEST_F(VUZParameterNormalizationTest, AReadEventKeepsItsParametersOnlyWhereNormalisingWouldChangeNothing) {
  // `settings` are installed for the row before the event is built; `unchanged` is the expected
  // answer of the check and also selects the identity test at the end.
  struct ReadCase {
    std::string label;
    std::map<std::string, ns::Value> settings;
    std::string eventName;
    ns::Dictionary parameters;  // given as they are, not `valued`
    bool unchanged;
  };
  // As a plain array "items" would be refused for "level_up"; inside a VUZValue it passes as it
  // is.
  const ns::Dictionary mixed = valued(ns::Dictionary{
      {"s", "text"}, {"i", 7}, {"d", 2.5}, {"items", ns::Array{ns::Dictionary{{"item_id", "a"}}}}, {"_et", 12}});
  ns::Dictionary twentyFive = valued(manyParameters("p", 25));
  // "_r" is the 26th entry but not a public name, so the limit of 25 still holds.
  twentyFive["_r"] = valued(ns::Value(1));
  const std::map<std::string, ns::Value> max25 = {{"measurement.upload.max_public_event_params", 25}};
  const std::map<std::string, ns::Value> defaults;
  // Read before a row installs its own settings; the rows that use it run under `defaults`, so
  // their text lengths follow the default limit.
  const std::size_t internal = static_cast<std::size_t>(VUZMeasurementRemoteConfig()->maxInternalEventParameterValueLength());
  const auto text = [](std::size_t n, const std::string& tail = "") { return valued(ns::Value(repeat("x", n) + tail)); };
  // The length rows show three rules around the same limit: "_x" may hold `internal` characters
  // but not one more, "_ev" passes with `internal` characters plus "...", and "_dlurl" passes at
  // any length once it ends in "...", here at `internal` + 4. The custom event has no length rule
  // for other names. A name may have 40 characters whatever their number of bytes.
  const std::vector<ReadCase> cases = {
      {"values of every kind", defaults, "level_up", mixed, true},
      {"none", defaults, "level_up", {}, true},
      {"plain values are made values", defaults, "level_up", {{"s", "text"}}, false},
      {"a name with a hyphen goes", defaults, "level_up", valued(ns::Dictionary{{"bad-name", 1}, {"ok", 1}}), false},
      {"an internal name may start with a digit", defaults, "level_up", valued(ns::Dictionary{{"1st", 1}}), true},
      {"a name of 41 goes", defaults, "level_up", valued(ns::Dictionary{{repeat("n", 41), 1}}), false},
      {"a name of 40 stays", defaults, "level_up", valued(ns::Dictionary{{repeat("n", 40), 1}}), true},
      {"40 characters of two bytes stay", defaults, "level_up", valued(ns::Dictionary{{repeat("\u00e9", 40), 1}}),
       true},
      {"41 characters of two bytes go", defaults, "level_up", valued(ns::Dictionary{{repeat("\u00e9", 41), 1}}),
       false},
      {"a non-letter outside ASCII goes", defaults, "level_up", valued(ns::Dictionary{{"a\u2013b", 1}}), false},
      {"25 public names under a limit of 25", max25, "level_up", twentyFive, true},
      {"30 public names under a limit lowered to 25", max25, "level_up", valued(manyParameters("p", 30)), false},
      {"an internal event's value at the limit", defaults, "_x", {{"v", text(internal)}}, true},
      {"an internal event's value past the limit", defaults, "_x", {{"v", text(internal + 1)}}, false},
      {"a custom event's value past the internal limit", defaults, "level_up", {{"v", text(internal + 1)}}, true},
      {"an error value past the limit", defaults, "level_up", {{"_ev", text(internal + 1)}}, false},
      {"an error value already shortened", defaults, "level_up", {{"_ev", text(internal, "...")}}, true},
      {"a deep link past the limit", defaults, "_cmp", {{"_dlurl", text(internal + 1)}}, false},
      {"a deep link already shortened", defaults, "_cmp", {{"_dlurl", text(internal + 1, "...")}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    records_test::useServerSettings(c.settings);
    EXPECT_EQ(VUZParametersAreNormalizedForEventName(c.parameters, c.eventName), c.unchanged);

    // Builds the event with the shortcuts on or off. The switch is turned back on at once so that
    // nothing later runs without them, and the codes are copied out while `reports` still exists.
    const auto make = [&](bool shortcuts, std::vector<std::int64_t>& codes) {
      MonitorReports reports;
      VUZEvent::setShortcutsEnabledForTesting(shortcuts);
      auto event = VUZEvent::initWithOrigin("app", false, c.eventName, 1.0e9, 0, ns::Dictionary(c.parameters));
      VUZEvent::setShortcutsEnabledForTesting(true);
      codes = reports.codes();
      return event;
    };
    std::vector<std::int64_t> fastCodes, slowCodes;
    const auto fast = make(true, fastCodes);
    const auto slow = make(false, slowCodes);
    ASSERT_TRUE(fast && slow);
    EXPECT_EQ(ns::Value(fast->parameters()), ns::Value(slow->parameters()));
    EXPECT_EQ(ns::Value(fast->diagnosticsCounts()->allCounts()), ns::Value(slow->diagnosticsCounts()->allCounts()));
    // Order matters as well: the same codes must come in the same sequence.
    EXPECT_EQ(fastCodes, slowCodes);
    if (c.unchanged) {
      // Kept, not rebuilt: the very values given.
      for (const auto& [key, value] : c.parameters) {
        // Compares the VUZValue pointers, not their contents, so a rebuilt but equal value would
        // fail.
        EXPECT_EQ(fast->parameters().at(key).ifObject<VUZValue>(), value.ifObject<VUZValue>()) << key;
      }
    }
  }
}
