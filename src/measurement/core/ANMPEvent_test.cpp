/*
 * Pins down how an event stores, removes, compares and copies its parameters, and how doubles
 * become integers. The normalisation and equality rules are run as tables whose first column names
 * the case in a failure message. Normalisation is called directly with an optional current value,
 * while the equality cases edit a fresh copy of one event and compare it with the original. NaN,
 * the infinities and the ends of the int64 range recur throughout, since those are the values for
 * which plain comparisons and casts go wrong.
 */
#include "measurement/core/ANMPEvent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ANMPEvent, NormalisationFollowsTheNameAndTheCurrentValue) {
  struct Case {
    const char* what;
    std::string name;
    // Nothing here stands for a parameter that does not exist yet and is passed on as a null
    // pointer.
    std::optional<ns::Value> current;
    ns::Value value;
    ns::Value expected;
  };
  // Worth tracing: -0.5 for "_syn" gives 0 because the fraction is cut off, not rounded down to
  // -1. -1e19 lies below -2^63, about -9.22e18, so it saturates. kMax keeps all its digits as text
  // because an integer is printed without becoming a double, which would turn it into
  // 9223372036854775808.
  const Case cases[] = {
      {"an integer parameter truncates a fraction", "count", ns::Value(3), 2.7, ns::Value(2)},
      {"an integer parameter truncates toward zero", "count", ns::Value(3), -2.7, ns::Value(-2)},
      {"an integer parameter takes a string as it is", "count", ns::Value(3), "abc", "abc"},
      {"an underscore integer parameter keeps its value", "_c", ns::Value(1), 7.5, ns::Value(1)},
      {"the empty name counts as without underscore", "", ns::Value(1), 7.5, ns::Value(7)},
      {"_err becomes an integer", "_err", std::nullopt, 3.9, ns::Value(3)},
      {"_el becomes an integer over a string", "_el", "x", 3.9, ns::Value(3)},
      {"_syn becomes an integer over a double", "_syn", 1.5, -0.5, ns::Value(0)},
      {"_err saturates at +Infinity", "_err", std::nullopt, kInfinity, ns::Value(kMax)},
      {"_err saturates at -Infinity", "_err", std::nullopt, -kInfinity, ns::Value(kMin)},
      {"_err saturates past the int64 range", "_err", std::nullopt, 1e300, ns::Value(kMax)},
      {"_err takes NaN as 0", "_err", std::nullopt, kNaN, ns::Value(0)},
      {"an integer parameter saturates too", "count", ns::Value(3), -1e19, ns::Value(kMin)},
      {"a double parameter takes the number as it is", "value", 9.5, 2.0, 2.0},
      {"a string parameter stores the number's text", "label", "x", 5.0, "5"},
      {"a string parameter stores a fraction's text", "label", "x", 0.1, "0.1"},
      {"a string parameter stores a large number as programs print it", "label", "x", 1e21, "1e+21"},
      {"a string parameter stores an integer's text", "label", "x", ns::Value(kMax), "9223372036854775807"},
      {"a string parameter stores Infinity's text", "label", "x", kInfinity, "Infinity"},
      {"no current value: as it is", "fresh", std::nullopt, 2.7, 2.7},
      {"an item list current value: as it is", "items", ns::Value(ns::Array{}), 2.7, 2.7},
  };
  for (const auto& c : cases) {
    // Points into the case itself, which outlives the call.
    const ns::Value* current = c.current ? &*c.current : nullptr;
    const ns::Value stored = ANMPNormalizedParameter(c.name, current, c.value);
    EXPECT_EQ(stored, c.expected) << c.what << ": " << stored.description();
  }
}

TEST(ANMPEvent, SettingNothingOrNullRemoves) {
  auto event = ANMPEvent::initWithName("e", 1, {{"count", 3}, {"label", "x"}});
  // The stored 3 is an integer, so 2.7 is cut to 2; had "count" been removed first, 2.7 would have
  // been stored unchanged.
  event->setParameter(2.7, "count");
  EXPECT_EQ(*event->parameterForName("count"), ns::Value(2));
  event->setParameter(std::nullopt, "count");
  event->setParameter(ns::Value(), "label");
  // Removing a name that was never there must do nothing.
  event->setParameter(std::nullopt, "absent");
  EXPECT_FALSE(event->hasParameterName("count"));
  EXPECT_FALSE(event->hasParameterName("label"));
  EXPECT_EQ(event->parameterForName("count"), nullptr);
  EXPECT_TRUE(event->parameters().empty());
}

TEST(ANMPEvent, EqualityCountsEveryDifference) {
  // One NaN sits at the top level and one inside an item, so the untouched copy compares equal
  // only if the NaN rule also holds in nested dictionaries.
  const ns::Dictionary base = {{"count", 3}, {"value", 9.5}, {"label", "x"}, {"nan", kNaN},
                               {"items", ns::Array{ns::Dictionary{{"price", kNaN}, {"id", "a"}}}}};
  auto original = ANMPEvent::initWithName("purchase", 1700000000.25, base);
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to a plain function pointer.
    void (*edit)(ANMPEvent&);
    bool equal;
  };
  // Edits write to the live dictionary instead of calling setParameter, which would turn 3.0 over
  // the integer 3 back into an integer and hide the change of kind. The microsecond case works
  // because doubles near 1.7e9 are about 2.4e-7 apart: adding 1e-6 moves the timestamp by four
  // steps, well over DBL_EPSILON.
  const Case cases[] = {
      {"an untouched copy, NaN parameters included", [](ANMPEvent&) {}, true},
      {"a timestamp one microsecond later", [](ANMPEvent& e) { e.setTimestamp(e.timestamp() + 1e-6); }, false},
      {"another name", [](ANMPEvent& e) { e.setName("sale"); }, false},
      {"an integer replaced by the same value as a double",
       [](ANMPEvent& e) { e.parameters()["count"] = 3.0; }, false},
      {"a removed parameter", [](ANMPEvent& e) { e.parameters().erase("label"); }, false},
      {"an added parameter", [](ANMPEvent& e) { e.parameters()["extra"] = 1; }, false},
      {"a string replaced by the same text", [](ANMPEvent& e) { e.parameters()["label"] = "x"; }, true},
      {"an item's value changed",
       [](ANMPEvent& e) { e.parameters()["items"] = ns::Array{ns::Dictionary{{"price", 1.0}, {"id", "a"}}}; },
       false},
      {"an item list rebuilt equal, NaN included",
       [](ANMPEvent& e) { e.parameters()["items"] = ns::Array{ns::Dictionary{{"price", kNaN}, {"id", "a"}}}; },
       true},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps edits from piling up and leaves the original as the fixed
    // reference.
    auto edited = original->copy();
    c.edit(*edited);
    // Both ways round: equality must not depend on which event asks.
    EXPECT_EQ(edited->isEqualToEvent(*original), c.equal) << c.what;
    EXPECT_EQ(original->isEqualToEvent(*edited), c.equal) << c.what;
  }
}

TEST(ANMPEvent, CopiesDoNotShareTheirDictionary) {
  auto original = ANMPEvent::initWithName("e", 0, {{"a", 1}});
  auto copy = original->copy();
  // Both the dictionary and the name are changed on the copy, and the original must show neither
  // change.
  copy->setParameter(ns::Value("b"), "b");
  copy->setName("f");
  EXPECT_FALSE(original->hasParameterName("b"));
  EXPECT_EQ(original->name(), "e");
}

TEST(ANMPEvent, SaturatedIntegers) {
  EXPECT_EQ(ANMPSaturatedInt64(kNaN), 0);
  // 2^63 is one more than kMax and so saturates, while -2^63 in the next check is exactly kMin.
  EXPECT_EQ(ANMPSaturatedInt64(9223372036854775808.0), kMax);
  EXPECT_EQ(ANMPSaturatedInt64(-9223372036854775808.0), kMin);
  // This is 2^63 - 1024, the largest double below the limit; it must convert exactly and not be
  // caught by the saturation.
  EXPECT_EQ(ANMPSaturatedInt64(9223372036854774784.0), 9223372036854774784);
  EXPECT_EQ(ANMPSaturatedInt64(-5.9), -5);
}

}  // namespace
