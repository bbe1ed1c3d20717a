/*
 * Pins down how objects become analytics values and how those values compare. A table drives the
 * general factory through accepted and refused inputs, checking kind, held object and monitor
 * codes together; the other tests cover the typed factories, the accessors and equality. Refusals
 * are observed through a MonitorReports object that is declared before the calls it is to record.
 */
#include "measurement/core/VUZValue.h"

#include <gtest/gtest.h>

#include <limits>

#include "measurement/core/MeasurementCoreTestSupport.h"

namespace {

using core_test::MeasurementCoreTest;
using core_test::MonitorReports;

class VUZValueTest : public MeasurementCoreTest {};

TEST_F(VUZValueTest, ValueFromObjectByKind) {
  auto existing = VUZValue::initWithInt64(9);
  // An empty type marks a row that must be refused: only then is refusal compared, and held is
  // ignored.
  struct Case {
    const char* name;
    ns::Value object;
    bool allowArray;
    std::optional<VUZValueType> type;
    ns::Value held;
    std::int64_t refusal;  // monitor code when refused
  };
  // The nil, data and dictionary rows pass allowArray as true to show that the flag admits arrays
  // and nothing else.
  const Case cases[] = {
      {"string", "abc", false, VUZValueType::String, "abc", 0},
      {"double", 2.5, false, VUZValueType::Double, 2.5, 0},
      {"whole double stays double", 1.0, false, VUZValueType::Double, 1.0, 0},
      {"integer", std::int64_t{-3}, false, VUZValueType::Int64, std::int64_t{-3}, 0},
      {"true", true, false, VUZValueType::Int64, 1, 0},
      {"false", false, false, VUZValueType::Int64, 0, 0},
      {"array allowed", ns::Array{ns::Dictionary{{"a", 1}}}, true, VUZValueType::Array,
       ns::Array{ns::Dictionary{{"a", 1}}}, 0},
      {"array not allowed", ns::Array{}, false, std::nullopt, {}, 35001},
      {"nil", ns::Value(), true, std::nullopt, {}, 35000},
      {"data", ns::Data{1, 2}, true, std::nullopt, {}, 35001},
      {"dictionary", ns::Dictionary{}, true, std::nullopt, {}, 35001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, since each refused row expects exactly one code and each accepted
    // row expects none.
    MonitorReports reports;
    auto value = VUZValue::valueFromObject(c.object, c.allowArray);
    if (c.type) {
      // A failed ASSERT leaves the whole test, so the null pointer is not dereferenced below and
      // the remaining rows do not run.
      ASSERT_TRUE(value);
      EXPECT_EQ(value->valueType(), *c.type);
      EXPECT_EQ(value->value(), c.held);
      EXPECT_TRUE(reports.all().empty());
    } else {
      EXPECT_FALSE(value);
      ASSERT_EQ(reports.codes(), std::vector<std::int64_t>{c.refusal});
      EXPECT_EQ(reports.all()[0].level, 0);
    }
  }
  // Compares shared pointers, so this demands the very same object, not merely an equal one.
  EXPECT_EQ(VUZValue::valueFromObject(ns::Value(existing)), existing) << "a value is its own result";
}

TEST_F(VUZValueTest, TypedInitialisersRefuseOtherKinds) {
  MonitorReports reports;
  EXPECT_FALSE(VUZValue::initWithString(ns::Value()));
  EXPECT_FALSE(VUZValue::initWithString(5));
  EXPECT_FALSE(VUZValue::initWithArray(ns::Value()));
  EXPECT_FALSE(VUZValue::initWithArray("x"));
  // The codes are compared as a sequence, so their order must follow the four calls above.
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{35002, 35003, 35004, 35005}));
  EXPECT_EQ(reports.withCode(35003)[0].message, "Cannot create String value with non-string value. Value");
  // The refused object itself, here 5, travels as the report's only context.
  EXPECT_EQ(reports.withCode(35003)[0].contexts, ns::Array{5});
}

TEST_F(VUZValueTest, AccessorsNeverConvertBetweenKinds) {
  auto d = VUZValue::initWithDouble(1.5);
  auto i = VUZValue::initWithInt64(7);
  auto s = VUZValue::initWithString("text");
  auto a = VUZValue::initWithArray(ns::Array{ns::Dictionary{{"p", 1}}});
  EXPECT_EQ(d->doubleValue(), 1.5);
  // 1.5 is not truncated to 1: the wrong accessor gives the fallback zero.
  EXPECT_EQ(d->int64Value(), 0);
  EXPECT_EQ(i->doubleValue(), 0.0);
  EXPECT_EQ(i->int64Value(), 7);
  EXPECT_EQ(i->stringValue(), std::nullopt);
  EXPECT_EQ(s->stringValue(), "text");
  EXPECT_EQ(s->arrayValue(), std::nullopt);
  EXPECT_EQ(a->arrayValue(), (ns::Array{ns::Dictionary{{"p", 1}}}));
  EXPECT_TRUE(d->isDouble() && i->isInt64() && s->isString() && a->isArray());
  EXPECT_EQ(d->description(), "1.5");
  EXPECT_EQ(s->description(), "text");
}

// A value a test makes of a class derived from VUZValue.
class DerivedValue : public VUZValue {
 public:
  // Same kind and number as the plain value it is compared with, which leaves the class as the
  // only difference.
  DerivedValue() : VUZValue(VUZValueType::Int64, ns::Value(1)) {}
};

TEST_F(VUZValueTest, EqualityIsByExactClassKindAndHeldValue) {
  auto one = VUZValue::initWithInt64(1);
  EXPECT_TRUE(one->isEqual(*VUZValue::initWithInt64(1)));
  EXPECT_FALSE(one->isEqual(*VUZValue::initWithDouble(1.0)));
  EXPECT_FALSE(one->isEqual(*VUZValue::initWithString("1")));
  // Asked from both sides, because each direction is refused by a different half of the class
  // check.
  EXPECT_FALSE(one->isEqual(DerivedValue()));
  EXPECT_FALSE(DerivedValue().isEqual(*one));
  auto a = VUZValue::initWithString("same");
  auto b = VUZValue::initWithString("same");
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  // The two wrappers hold separate objects, so they can match only by comparing contents, not
  // addresses.
  EXPECT_EQ(ns::Value(a), ns::Value(b)) << "inside a parameter dictionary too";
  auto copy = a->copy();
  // Pointer inequality proves that copy makes a new object; the next check proves that its content
  // matches.
  EXPECT_NE(copy, a);
  EXPECT_TRUE(copy->isEqual(*a));
}

}  // namespace
