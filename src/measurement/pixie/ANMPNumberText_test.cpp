/*
 * Checks the conversions between doubles and program text in both directions, and those from
 * doubles to integers. Tables cover the chosen edge cases, with a name per row to identify a
 * failure. A random run then prints doubles and reads them back, which ties the two directions
 * together.
 */
#include "measurement/core/ANMPNumberText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "measurement/pixie/ANMPArgumentUtilities.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct NumberCase {
  const char* name;
  double value;
  const char* text;
};

// Where the notation leaves the exponent form open, these are the forms chosen:
// "e+" and "e-" with the exponent's digits only, and the digits of the
// mantissa with a point after the first when there is more than one.
TEST(ANMPNumberText, NumberToText) {
  // Several rows sit in pairs on either side of a switch in notation: 1e21 and 1e-7 take the
  // exponent form, while the double just below 1e21 and 1e-6 stay decimal.
  const NumberCase cases[] = {
      {"whole", 42, "42"},
      {"one and a half", 1.5, "1.5"},
      {"a tenth, shortest digits", 0.1, "0.1"},
      {"sum that is not 0.3", 0.1 + 0.2, "0.30000000000000004"},
      {"negative zero", -0.0, "0"},
      {"zero", 0.0, "0"},
      {"twelve digits, no separators", 123456789012.0, "123456789012"},
      {"1e21 switches to the exponent form", 1e21, "1e+21"},
      {"whole number just below 1e21", 999999999999999900000.0, "999999999999999900000"},
      {"1e-6 is still decimal", 1e-6, "0.000001"},
      {"1e-7 is the exponent form", 1e-7, "1e-7"},
      {"mantissa with digits", 1.5e-7, "1.5e-7"},
      {"smallest denormal", 5e-324, "5e-324"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"negative exponent form", -2.5e25, "-2.5e+25"},
      {"NaN", kNaN, "NaN"},
      {"infinity", kInf, "Infinity"},
      {"negative infinity", -kInf, "-Infinity"},
      {"negative fraction", -0.5, "-0.5"},
      {"2^53", 9007199254740992.0, "9007199254740992"},
      {"fraction below one", 0.000123, "0.000123"},
  };
  for (const auto& c : cases) EXPECT_EQ(ANMPNumberToText(c.value), c.text) << c.name;
}

struct TextCase {
  const char* name;
  std::u16string text;
  double value;  // NaN: expect NaN
};

// "1e400" overflows: it reads as Infinity (and "1e-400" as 0), the way
// decimal text rounds to the nearest double.
TEST(ANMPNumberText, TextToNumber) {
  // Overflow depends on the whole number, not on the exponent alone: 400 nines with e-10 are about
  // 1e390, still past the largest double at about 1.8e308.
  const TextCase cases[] = {
      {"blanks and a trailing newline", u" 12\n", 12},
      {"empty", u"", 0},
      {"all blank", u" \t\n ", 0},
      {"digits then letters", u"12abc", kNaN},
      {"hexadecimal is not read", u"0x10", kNaN},
      {"NaN", u"NaN", kNaN},
      {"Infinity", u"Infinity", kInf},
      {"-Infinity", u"-Infinity", -kInf},
      {"+Infinity is no spelling of infinity", u"+Infinity", kNaN},
      {"lower-case infinity", u"infinity", kNaN},
      {"inf as the C library spells it", u"inf", kNaN},
      {"nan as the C library spells it", u"nan", kNaN},
      {"overflow", u"1e400", kInf},
      {"negative overflow", u"-1e400", -kInf},
      {"many digits overflow with a negative exponent", std::u16string(400, u'9') + u"e-10", kInf},
      {"underflow", u"1e-400", 0},
      {"leading point", u".5", 0.5},
      {"trailing point", u"5.", 5},
      {"point alone", u".", kNaN},
      {"sign alone", u"-", kNaN},
      {"plus sign", u"+5", 5},
      {"exponent without digits", u"1e", kNaN},
      {"upper-case exponent", u"1E3", 1000},
      {"signed exponent", u"25e-1", 2.5},
      {"leading zeros", u"007", 7},
      {"blank inside", u"1 2", kNaN},
      {"no-break space trimmed", u"\u00a05\u3000", 5},
      {"line separator trimmed", u"\u20285\u2029", 5},
      {"next line trimmed", u"\u00855", 5},
      {"byte order mark not trimmed", u"\ufeff5", kNaN},
  };
  for (const auto& c : cases) {
    double got = ANMPTextToNumber(c.text);
    // NaN compares unequal even to itself, so EXPECT_EQ could not pass for these rows.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(got)) << c.name << " gave " << got;
    } else {
      EXPECT_EQ(got, c.value) << c.name;
    }
  }
  // Negative zero equals zero in a comparison, so the sign needs its own check. The second text
  // underflows and still has to keep its minus.
  EXPECT_TRUE(std::signbit(ANMPTextToNumber(u"-0")));
  EXPECT_TRUE(std::signbit(ANMPTextToNumber(u"-1e-400")));
}

TEST(ANMPNumberText, MillionRandomDoublesReadBackIdentical) {
  // The fixed seed gives the same sequence on every run, so a failure can be reproduced.
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 1000000; ++i) {
    std::uint64_t bits = random();
    double d;
    // Copying raw bits reaches denormals and extreme exponents, which a uniform range of values
    // would hardly touch.
    std::memcpy(&d, &bits, sizeof d);
    // These cannot come back bit for bit: NaN prints without its payload, and negative zero prints
    // as "0" without its sign.
    if (std::isnan(d) || d == 0) continue;
    std::u16string text = ANMPNumberToText16(d);
    double back = ANMPTextToNumber(text);
    std::uint64_t backBits;
    std::memcpy(&backBits, &back, sizeof backBits);
    // An assertion stops at the first mismatch, where an expectation could report up to a million.
    ASSERT_EQ(backBits, bits) << ANMPNumberToText(d);
  }
}

// Both expected results are the same 32 bits, read as signed and as unsigned: all ones is -1 or
// 4294967295.
struct IntegerCase {
  double x;
  std::int32_t int32;
  std::uint32_t uint32;
};

TEST(ANMPNumberText, IntegerConversions) {
  // The fraction is cut off first, then the rest wraps modulo 2^32. So -1.9 becomes -1 and,
  // unsigned, 4294967295; 2147483648 is 2^31, which as a signed number is 2^31 - 2^32 =
  // -2147483648.
  const IntegerCase cases[] = {
      {2147483648.0, -2147483648, 2147483648u},
      {4294967295.0, -1, 4294967295u},
      {-1.9, -1, 4294967295u},
      {4294967296.5, 0, 0},
      {kNaN, 0, 0},
      {kInf, 0, 0},
      {-kInf, 0, 0},
      {-1, -1, 4294967295u},
      {1e300, 0, 0},  // a multiple of 2^32
      {-4294967297.0, -1, 4294967295u},
      {9007199254740993.0, 0, 0},  // rounds to 2^53 as a double
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ANMPToInt32(c.x), c.int32) << c.x;
    EXPECT_EQ(ANMPToUInt32(c.x), c.uint32) << c.x;
  }
  // Truncating -0.5 has to leave negative zero; the comparison with 0 below would accept either
  // zero.
  EXPECT_TRUE(std::signbit(ANMPToInteger(-0.5)));
  EXPECT_EQ(ANMPToInteger(-0.5), 0);
  EXPECT_EQ(ANMPToInteger(kInf), kInf);
  EXPECT_EQ(ANMPToInteger(kNaN), 0);
  EXPECT_EQ(ANMPToInteger(-2.7), -2);
}

}  // namespace
