/*
 * Round-trips values through ANMEFlagWithName and ANMEValueFromFlagProto and checks what each
 * refuses. Each test walks a table of cases and puts the case name in every failure message. The
 * first table starts from values, the second fills flags by hand to reach combinations that
 * ANMEFlagWithName doesn't produce, and the third expects no flag and exactly one report.
 */
#include "measurement/storage/ANMEFlags.h"

#include <gtest/gtest.h>

#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMETestSupport.h"

namespace {

using core_test::MonitorReports;

class ANMEFlagsTest : public core_test::MeasurementCoreTest {};

// Which field a value lands in, and what reads back (also after the flag went
// over the wire).
TEST_F(ANMEFlagsTest, AValueBecomesAFlagAndReadsBack) {
  struct Case {
    const char* name;
    ns::Value value;
    std::int32_t field;
    ns::Value readBack;
  };
  // The edge rows matter most: INT64_MIN would be damaged by any narrowing to 32 bits, 3.0 must
  // not slip into int_value just because it is integral, and an empty string must still count as a
  // present field, or it would read back as null.
  const Case cases[] = {
      {"integer", ns::Value(42), ANMPBFlagField::int_value, ns::Value(42)},
      {"negative integer", ns::Value(INT64_MIN), ANMPBFlagField::int_value, ns::Value(INT64_MIN)},
      {"true is the integer 1", ns::Value(true), ANMPBFlagField::int_value, ns::Value(1)},
      {"false is the integer 0", ns::Value(false), ANMPBFlagField::int_value, ns::Value(0)},
      {"double", ns::Value(0.25), ANMPBFlagField::double_value, ns::Value(0.25)},
      {"integral double stays a double", ns::Value(3.0), ANMPBFlagField::double_value, ns::Value(3.0)},
      {"string", ns::Value("grün"), ANMPBFlagField::string_value, ns::Value("grün")},
      {"empty string", ns::Value(""), ANMPBFlagField::string_value, ns::Value("")},
  };
  for (const Case& c : cases) {
    const auto flag = ANMEFlagWithName(ns::Value("f"), c.value);
    // An assertion that ends the test, since the flag is dereferenced below for its buffer.
    ASSERT_TRUE(flag) << c.name;
    EXPECT_EQ(NANOGetString(flag, ANMPBFlagField::name), "f") << c.name;
    // Looks at all four value fields, not just the expected one: a flag with a second field set
    // could read back correctly here and still be wrong on the wire.
    for (std::int32_t field : {ANMPBFlagField::int_value, ANMPBFlagField::string_value, ANMPBFlagField::double_value,
                               ANMPBFlagField::bool_value}) {
      EXPECT_EQ(NANOHasField(flag, field), field == c.field) << c.name << " field " << field;
    }
    EXPECT_EQ(ANMEValueFromFlagProto(flag), c.readBack) << c.name;
    const auto decoded = ANMPBFlag::initWithBuffer(*flag->protoBuffer());
    EXPECT_EQ(ANMEValueFromFlagProto(decoded), c.readBack) << c.name << " over the wire";
  }
}

// A flag from the service may carry several values: the first of int,
// double, string, bool wins; bool_value reads as a boolean.
TEST_F(ANMEFlagsTest, AFlagWithSeveralValuesReadsTheFirstInOrder) {
  struct Case {
    const char* name;
    std::function<void(ANMPBFlag&)> fill;
    ns::Value expected;
  };
  // Each row with two values pairs neighbours in the reading order or skips one, so swapping the
  // checks shows up. In "string and bool" the bool is false, yet present, and must still lose to
  // "s".
  const Case cases[] = {
      {"int and string",
       [](ANMPBFlag& f) {
         NANOSetInt64(&f, ANMPBFlagField::int_value, 7);
         NANOSetString(&f, ANMPBFlagField::string_value, "s");
       },
       ns::Value(7)},
      {"double and bool",
       [](ANMPBFlag& f) {
         NANOSetDouble(&f, ANMPBFlagField::double_value, 1.5);
         NANOSetBool(&f, ANMPBFlagField::bool_value, true);
       },
       ns::Value(1.5)},
      {"string and bool",
       [](ANMPBFlag& f) {
         NANOSetString(&f, ANMPBFlagField::string_value, "s");
         NANOSetBool(&f, ANMPBFlagField::bool_value, false);
       },
       ns::Value("s")},
      {"bool alone", [](ANMPBFlag& f) { NANOSetBool(&f, ANMPBFlagField::bool_value, true); }, ns::Value(true)},
      {"no value", [](ANMPBFlag&) {}, ns::Value()},
  };
  for (const Case& c : cases) {
    auto flag = ANMPBFlag::initWithMessageInfo();
    NANOSetString(flag, ANMPBFlagField::name, "f");
    c.fill(*flag);
    EXPECT_EQ(ANMEValueFromFlagProto(flag), c.expected) << c.name;
  }
  EXPECT_TRUE(ANMEValueFromFlagProto(nullptr).isNull());
}

// Refusals are checked by their report as well as by the null result, because the result alone
// can't tell a bad name from a bad value.
TEST_F(ANMEFlagsTest, ABadNameOrValueMakesNoFlag) {
  struct Case {
    const char* name;
    ns::Value flagName;
    ns::Value value;
    std::int64_t code;
    ns::Value context;
  };
  const Case cases[] = {
      {"no name", ns::Value(), ns::Value(1), 850000, ns::Value()},
      {"a number as name", ns::Value(5), ns::Value(1), 850001, ns::Value("NSNumber")},
      {"no value", ns::Value("f"), ns::Value(), 850002, ns::Value("NSNull")},
      {"an array as value", ns::Value("f"), ns::Value(ns::Array{}), 850002, ns::Value("NSArray")},
  };
  for (const Case& c : cases) {
    // Collected anew for each case: the last two rows share code 850002, so one collector for the
    // whole table would hold two such reports at the fourth row and fail the count of one.
    MonitorReports reports;
    EXPECT_FALSE(ANMEFlagWithName(c.flagName, c.value)) << c.name;
    const auto reported = reports.withCode(c.code);
    ASSERT_EQ(reported.size(), 1u) << c.name;
    EXPECT_EQ(reported[0].level, 1) << c.name;
    // A null context in the table means that it isn't compared, as in the "no name" row.
    if (!c.context.isNull()) EXPECT_EQ(reported[0].contexts, ns::Array{c.context}) << c.name;
  }
}

}  // namespace
