/*
 * Checks how decimal numbers parse, print, negate, compare and convert to double, through the
 * public interface alone. Most inputs go in as text through decimalNumberWithString and many
 * results come back through stringValue, so a failed text check can lie in either of the two. The
 * tests share no state and may run in any order.
 */
#include "foundation/Decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using ns::Decimal;

TEST(DecimalTest, ParsesToCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;  // "NaN": not a number
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"+.5", "0.5"},
      {"-.5", "-0.5"},
      {".5", "0.5"},
      {"1.", "1"},
      {"001.2300", "1.23"},
      {"1200", "1200"},
      {"0.000123", "0.000123"},
      {"1e5", "100000"},
      {"1.5E-3", "0.0015"},
      {"-2e+2", "-200"},
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
      // Digits past the 38th are dropped, toward zero: the text changes.
      {"123456789012345678901234567890123456789", "123456789012345678901234567890123456780"},
      {"12345678901234567890123456789012345678901234567890", "12345678901234567890123456789012345678000000000000"},
      {"0.123456789012345678901234567890123456789", "0.12345678901234567890123456789012345678"},
      // The exponent range: up to 10^127, more only while the mantissa has room.
      {"1e127", nullptr},
      {"1e164", nullptr},
      {"1e165", "NaN"},
      {"1e-128", nullptr},
      {"1e-129", "0"},
      {"1e999999999999999999999", "NaN"},
      {"1e-999999999999999999999", "0"},
      {"", "NaN"},
      {".", "NaN"},
      {"+", "NaN"},
      {"1..2", "NaN"},
      {"1.2.", "NaN"},
      {"1e", "NaN"},
      {"1e+", "NaN"},
      {" 1", "NaN"},
      {"1 ", "NaN"},
      {"1,5", "NaN"},
      {"0x10", "NaN"},
      {"inf", "NaN"},
      {"\xEF\xBC\x91", "NaN"},  // a full-width digit one
  };
  // A null canonical text marks a row that is only checked to be a number; its long expected text
  // is built after the loop. The null test must come first, because the comparisons below would
  // make a string from it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Decimal d = Decimal::decimalNumberWithString(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(d.isNaN());
      continue;
    }
    EXPECT_EQ(d.stringValue(), c.canonical);
    EXPECT_EQ(d.isNaN(), std::string(c.canonical) == "NaN");
  }
  EXPECT_EQ(Decimal::decimalNumberWithString("1e127").stringValue(), "1" + std::string(127, '0'));
  // 1e164 still fits as 10^37 x 10^127, since 10^37 has 38 digits; 1e165 would need a 39th.
  EXPECT_EQ(Decimal::decimalNumberWithString("1e164").stringValue(), "1" + std::string(164, '0'));
  EXPECT_EQ(Decimal::decimalNumberWithString("1e-128").stringValue(), "0." + std::string(127, '0') + "1");
  // 12e-129 is 1.2 x 10^-128, so its last digit falls below the smallest exponent and 10^-128 is
  // left.
  EXPECT_EQ(Decimal::decimalNumberWithString("12e-129").stringValue(), "0." + std::string(127, '0') + "1");
}

TEST(DecimalTest, IntegersNegationAndSign) {
  EXPECT_EQ(Decimal(0).stringValue(), "0");
  EXPECT_EQ(Decimal(-42).stringValue(), "-42");
  // The magnitude 2^63 does not fit in int64_t, so negating the value in that type would overflow.
  EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::min()).stringValue(), "-9223372036854775808");
  EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::max()).stringValue(), "9223372036854775807");
  EXPECT_TRUE(Decimal(-1).isNegative());
  EXPECT_FALSE(Decimal::decimalNumberWithString("-0").isNegative());
  EXPECT_EQ(Decimal::decimalNumberWithString("-0.5").negated().stringValue(), "0.5");
  EXPECT_EQ(Decimal(3).negated().stringValue(), "-3");
  EXPECT_EQ(Decimal(0).negated().stringValue(), "0");
  EXPECT_TRUE(Decimal::notANumber().negated().isNaN());
}

// The rows include pairs that a comparison of texts or bare mantissas gets wrong: "2" sorts after
// "10" as text, and 1e127 has a smaller mantissa than 9e126.
TEST(DecimalTest, ComparesByValue) {
  auto d = [](const char* text) { return Decimal::decimalNumberWithString(text); };
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1", "1.000", 0},   {"0.1", "0.10", 0},  {"-0", "0", 0},     {"2", "10", -1},
      {"-2", "-10", 1},    {"-1", "1", -1},     {"0.09", "0.1", -1}, {"99", "100", -1},
      {"1e127", "9e126", 1}, {"123.45", "123.450001", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(d(c.a).compare(d(c.b)), c.order);
    // Swapping the sides must give the exact opposite, so compare is held here to -1, 0 and 1, not
    // just to a sign.
    EXPECT_EQ(d(c.b).compare(d(c.a)), -c.order);
  }
  EXPECT_EQ(Decimal::notANumber().compare(Decimal::notANumber()), 0);
  EXPECT_LT(Decimal::notANumber().compare(d("-1e127")), 0);
}

TEST(DecimalTest, DoubleValue) {
  EXPECT_EQ(Decimal::decimalNumberWithString("-0.5").doubleValue(), -0.5);
  // 10^20 is beyond int64_t but exact as a double, so plain equality is enough.
  EXPECT_EQ(Decimal::decimalNumberWithString("1e20").doubleValue(), 1e20);
  EXPECT_TRUE(std::isnan(Decimal::notANumber().doubleValue()));
}

}  // namespace
