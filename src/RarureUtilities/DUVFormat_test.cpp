/*
 * Checks printf-style formatting over typed argument values. One table-driven test passes
 * ready-made arrays to DUVStringWithFormat; a second goes through DUVStringWithFormatArgs, where
 * plain C++ arguments are turned into such values. A conversion follows the kind its argument
 * carries, so a mismatch yields text.
 */
#include "RarureUtilities/DUVFormat.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Gives %@ an object whose class name and description differ, so the expected "<Named>" shows that
// the description is printed.
class Named : public ns::Object {
 public:
  std::string className() const override { return "Named"; }
  std::string description() const override { return "<Named>"; }
};

TEST(DUVFormat, ConversionsOverTypedArguments) {
  struct Case {
    const char* format;
    ns::Array args;
    const char* expected;
  };
  // Integers are taken as 64-bit: -1 under %lu wraps to 2^64 - 1. A %c argument is a code point
  // written as UTF-8, so 0x20AC becomes three bytes. %*d stays as it is even with two arguments
  // present.
  const Case cases[] = {
      {"Invalid logger level, %ld", {2}, "Invalid logger level, 2"},
      {"I-NET%06ld", {903001}, "I-NET903001"},
      {"I-ACS%06ld", {5}, "I-ACS000005"},
      {"%@ - %@[%@] %@", {"1.0", "[Core]", "I-COR000001", "text"}, "1.0 - [Core][I-COR000001] text"},
      {"%d%% done", {50}, "50% done"},
      {"%lu", {-1}, "18446744073709551615"},
      {"%lld", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {"%x %X %o", {255, 255, 8}, "ff FF 10"},
      {"%i and %u", {true, false}, "1 and 0"},
      {"%d", {3.9}, "3"},
      {"%.2f", {3.14159}, "3.14"},
      {"%.1f", {2}, "2.0"},
      {"%g", {0.5}, "0.5"},
      {"%s|%-5s|%5s|%.2s", {"a", "ab", "ab", "abcdef"}, "a|ab   |   ab|ab"},
      {"%@ %@ %@ %@ %@", {nullptr, true, 1.5, 42, "str"}, "(null) 1 1.5 42 str"},
      {"%@", {ns::Value(ns::Array{1, "x"})}, "[1, \"x\"]"},
      {"%@", {std::make_shared<Named>()}, "<Named>"},
      {"%c%c", {65, 0x20AC}, "A\xE2\x82\xAC"},
      // Disagreeing kinds print readable text instead of reading memory.
      {"%ld", {"not a number"}, "not a number"},
      {"%d", {1e300}, "1e+300"},
      {"%d", {std::numeric_limits<double>::quiet_NaN()}, "nan"},
      {"%f", {"text"}, "text"},
      {"%s", {7}, "7"},
      // What cannot be filled is copied unchanged.
      {"%ld and %ld", {1}, "1 and %ld"},
      {"%*d", {5, 3}, "%*d"},
      {"%99999d", {1}, "%99999d"},
      {"%k", {1}, "%k"},
      {"100%", {}, "100%"},
      {"no conversions", {1, 2}, "no conversions"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(DUVStringWithFormat(c.format, c.args), c.expected);
  }
}

TEST(DUVFormat, VariadicArgumentsKeepTheirKinds) {
  const std::string name = "screen_view";
  // 2.25 is exact in binary, so %.1f meets a true tie and rounds to the even digit, giving 2.2 and
  // not 2.3.
  EXPECT_EQ(DUVStringWithFormatArgs("%@ took %.1f ms, %lu bytes, ok=%d", name, 2.25, std::size_t{512}, true),
            "screen_view took 2.2 ms, 512 bytes, ok=1");
  EXPECT_EQ(DUVStringWithFormatArgs("plain %%"), "plain %");
}

}  // namespace
