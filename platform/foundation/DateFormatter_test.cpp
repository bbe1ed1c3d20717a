/*
 * Checks the formatter from three sides: calendar results for known second counts, the rounding
 * and range limits of dates, and the reading of patterns. Expected texts are compared with the
 * returned optional directly, so a missing result fails as well as a wrong one.
 */
#include "foundation/DateFormatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/Error.h"

namespace {

using ns::DateFormatter;

TEST(DateFormatterTest, UtcTextOfTheExtendedGregorianCalendar) {
  const DateFormatter iso("yyyy-MM-dd'T'HH:mm:ss");
  // The rows sit on either side of calendar boundaries. For example, year 1 has 365 days, so its
  // last second is -62135596800 + 31536000 - 1 = -62104060801.
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00"},
      {-1, "1969-12-31T23:59:59"},
      {951782400, "2000-02-29T00:00:00"},            // a leap day of a year divisible by 400
      {4107542400, "2100-03-01T00:00:00"},           // 2100 has no 29 February
      {1700000000, "2023-11-14T22:13:20"},
      {-12219292800, "1582-10-15T00:00:00"},         // no switch to the Julian calendar
      {-12219292801, "1582-10-14T23:59:59"},
      {-62135596800, "0001-01-01T00:00:00"},
      {-62104060801, "0001-12-31T23:59:59"},
      {253402300799, "9999-12-31T23:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso.stringFromSeconds(c.seconds), c.text) << c.seconds;
  EXPECT_EQ(iso.stringFromSeconds(-62135596801), std::nullopt);  // year 0
  EXPECT_EQ(iso.stringFromSeconds(253402300800), std::nullopt);  // year 10000
  // The extreme integers must be turned away by the range check, before any calendar arithmetic.
  EXPECT_EQ(iso.stringFromSeconds(std::numeric_limits<std::int64_t>::min()), std::nullopt);
  EXPECT_EQ(iso.stringFromSeconds(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

TEST(DateFormatterTest, DatesRoundDownAndOnlyFiniteDatesInRangeHaveText) {
  const DateFormatter iso("yyyy-MM-dd HH:mm:ss");
  EXPECT_EQ(iso.stringFromDate(ns::Date{0.999}), "1970-01-01 00:00:00");
  EXPECT_EQ(iso.stringFromDate(ns::Date{-0.25}), "1969-12-31 23:59:59");
  EXPECT_EQ(iso.stringFromDate(ns::Date{-62135596800.0}), "0001-01-01 00:00:00");
  // The last value is only half a second too early, but it floors to -62135596801, one below the
  // minimum.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e300, 253402300800.0, -62135596800.5}) {
    EXPECT_EQ(iso.stringFromDate(ns::Date{bad}), std::nullopt) << bad;
  }
}

TEST(DateFormatterTest, PatternFieldsWidthsAndQuotes) {
  // 3723 seconds are 1:02:03, and 40 days after 1 January is 10 February; single letters add no
  // padding.
  EXPECT_EQ(DateFormatter("y/M/d H:m:s").stringFromSeconds(3723 + 86400 * 40), "1970/2/10 1:2:3");
  EXPECT_EQ(DateFormatter("yy").stringFromSeconds(1700000000), "23");
  EXPECT_EQ(DateFormatter("yyyyy").stringFromSeconds(0), "01970");
  // Covers both uses of a doubled quote: inside quoted text, and on its own outside it.
  EXPECT_EQ(DateFormatter("'at' HH 'o''clock' ''").stringFromSeconds(7200), "at 02 o'clock '");
  EXPECT_THROW(DateFormatter("yyyy-MM-dd'T"), ns::Exception);     // unclosed quote
  EXPECT_THROW(DateFormatter("yyyy-MM-dd zzz"), ns::Exception);   // time zones are not supported
  // Letters are case-sensitive: "s" is a field, "S" is refused.
  EXPECT_THROW(DateFormatter("SSS"), ns::Exception);
}

}  // namespace
