/*
 * Checks the scanner from outside: what each scan reads, the value it hands back and the byte
 * offset it leaves. The two number tests run tables and give each row a scanner of its own. The
 * other two carry one scanner through a sequence, so each step starts where the last successful
 * scan stopped and the order of the lines matters.
 */
#include "foundation/Scanner.h"

#include <gtest/gtest.h>

#include <limits>

#include "foundation/Error.h"

namespace {

using ns::Scanner;

TEST(ScannerTest, IntegersTakeASignAndAsciiDigitsOnly) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    bool found;
    std::int64_t value;
    std::size_t location;  // after the scan
  } cases[] = {
      {"123:", true, 123, 3},
      {"-45x", true, -45, 3},
      {"+7", true, 7, 2},
      {"007", true, 7, 3},
      {"9223372036854775807", true, kMax, 19},
      {"9223372036854775808", true, kMax, 19},  // past the range: the largest, every digit read
      {"-9223372036854775808", true, kMin, 20},
      {"-9223372036854775809", true, kMin, 20},
      {"99999999999999999999999", true, kMax, 23},
      {"-", false, 0, 0},
      {"+x", false, 0, 0},
      {"", false, 0, 0},
      {" 1", false, 0, 0},          // nothing is skipped
      {"\xD9\xA3", false, 0, 0},    // Arabic-Indic three is not a digit here
      {"\xEF\xBC\x91", false, 0, 0},  // nor is a full-width one
  };
  for (const auto& c : cases) {
    // A fresh scanner starts at offset 0, so the expected location is also the number of bytes
    // read.
    Scanner scanner(c.text);
    std::int64_t value = 0;
    EXPECT_EQ(scanner.scanInteger(&value), c.found) << c.text;
    // Compared only on success: the table does not fix what a failed scan leaves in the variable.
    if (c.found) EXPECT_EQ(value, c.value) << c.text;
    // Checked for failed rows too. "-" has a sign but no digit, so the location must be back at 0,
    // not at 1 after the sign.
    EXPECT_EQ(scanner.scanLocation(), c.location) << c.text;
  }
}

TEST(ScannerTest, HexNumbersTakeAnOptionalPrefix) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    bool found;
    std::uint64_t value;
    std::size_t location;
  } cases[] = {
      {"ff", true, 0xff, 2},
      {"0x1A2b", true, 0x1a2b, 6},
      {"0X10", true, 0x10, 4},
      {"0x", true, 0, 1},      // the "0" alone is the number
      {"0xg", true, 0, 1},
      {"abcdefg", true, 0xabcdef, 6},
      {"ffffffffffffffff", true, kMax, 16},
      {"1ffffffffffffffff", true, kMax, 17},  // past 64 bits
      {"g1", false, 0, 0},
      {"x1", false, 0, 0},
      {"-1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    Scanner scanner(c.text);
    std::uint64_t value = 0;
    EXPECT_EQ(scanner.scanHexLongLong(&value), c.found) << c.text;
    if (c.found) EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(scanner.scanLocation(), c.location) << c.text;
  }
}

TEST(ScannerTest, StringsRunsAndTextUpToASeparator) {
  // The offsets run 0, 2 after "12", 3 after the colon, 6 after "ios", 7 after the second colon,
  // 12 after the three letters (five bytes, as each accented one takes two) and 13 at the end.
  Scanner scanner("12:ios:\xC3\xA9t\xC3\xA9!");
  std::string text;
  // The text starts with "1", so this fails; the next scan still finds "12" only because the
  // location did not move.
  EXPECT_FALSE(scanner.scanString(":"));
  EXPECT_TRUE(scanner.scanCharactersFromSet(ns::CharacterSet::characterSetWithCharactersInString("0123456789"), &text));
  EXPECT_EQ(text, "12");
  EXPECT_TRUE(scanner.scanString(":", &text));
  EXPECT_EQ(text, ":");
  EXPECT_TRUE(scanner.scanUpToString(":", &text));
  EXPECT_EQ(text, "ios");
  EXPECT_FALSE(scanner.scanUpToString(":", &text));  // already at the separator
  EXPECT_EQ(text, "ios");                             // untouched by a failed scan
  EXPECT_TRUE(scanner.scanString(":"));
  EXPECT_FALSE(scanner.scanString(""));
  EXPECT_TRUE(scanner.scanCharactersFromSet(ns::CharacterSet::alphanumericCharacterSet(), &text));
  EXPECT_EQ(text, "\xC3\xA9t\xC3\xA9");
  EXPECT_FALSE(scanner.isAtEnd());
  EXPECT_TRUE(scanner.scanUpToString(":", &text));  // no separator: to the end
  EXPECT_EQ(text, "!");
  EXPECT_TRUE(scanner.isAtEnd());
  EXPECT_FALSE(scanner.scanUpToString(":"));
  // The text is 13 bytes long, so 100 lies past its end.
  EXPECT_THROW(scanner.setScanLocation(100), ns::Exception);
  // Moving back is allowed, even from the end.
  scanner.setScanLocation(0);
  EXPECT_TRUE(scanner.scanString("12"));
}

TEST(ScannerTest, SkippedCharactersArePassedOverBeforeEachScan) {
  Scanner scanner("  42  x  ");
  // With nothing skipped yet, the leading space stops the number; the location stays 0 for the
  // scan below.
  EXPECT_FALSE(scanner.scanInteger());
  scanner.setCharactersToBeSkipped(ns::CharacterSet::characterSetWithCharactersInString(" "));
  std::int64_t value = 0;
  EXPECT_TRUE(scanner.scanInteger(&value));
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(scanner.scanString("x"));
  // Two spaces are still unread here, but they are characters to be skipped and so count as the
  // end.
  EXPECT_TRUE(scanner.isAtEnd());
}

}  // namespace
