/*
 * Checks RIRTimestamp through tables of inputs: which parts the constructor accepts, how dates
 * split, which dates are refused, and what text, order and hash result. Many rows sit on the
 * edges, such as the first and last second allowed and their neighbours outside.
 * timestampRaisedReason turns an expected exception into its reason text, which the tests compare
 * in full or by its opening words.
 */
#include "VivodivuCore/RIRTimestamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "foundation/Error.h"

namespace {

// Runs the body and returns the reason of the ns::Exception it throws, checking the name on the
// way. When nothing is thrown it records a failure and returns empty text, so the caller's loop
// goes on to its next row.
std::string timestampRaisedReason(const std::function<void()>& body, const std::string& name = "Invalid timestamp") {
  try {
    body();
  } catch (const ns::Exception& e) {
    EXPECT_EQ(e.name(), name);
    return e.reason();
  }
  ADD_FAILURE() << "nothing raised";
  return {};
}

TEST(RIRTimestampTest, PartsAreCheckedNanosecondsFirst) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    const char* reason;  // null: valid
  } cases[] = {
      {0, 0, nullptr},
      {0, 999999999, nullptr},
      {RIRTimestamp::kMinimumSeconds, 0, nullptr},
      {RIRTimestamp::kMaximumSeconds, 999999999, nullptr},
      {0, 1000000000, "Timestamp nanoseconds out of range: 1000000000"},
      {0, -1, "Timestamp nanoseconds out of range: -1"},
      {253402300800, 0, "Timestamp seconds out of range: 253402300800"},
      {-62135596801, 0, "Timestamp seconds out of range: -62135596801"},
      {253402300800, -1, "Timestamp nanoseconds out of range: -1"},  // nanoseconds are checked first
  };
  for (const auto& c : cases) {
    // The cast loses nothing, as the nanoseconds in the table fit 32 bits.
    const auto make = [&] { RIRTimestamp(c.seconds, static_cast<std::int32_t>(c.nanoseconds)); };
    if (c.reason) {
      EXPECT_EQ(timestampRaisedReason(make), c.reason);
    } else {
      EXPECT_NO_THROW(make());
    }
  }
}

TEST(RIRTimestampTest, DatesSplitIntoSecondsAndNanoseconds) {
  struct Case {
    double date;
    std::int64_t seconds;
    std::int32_t nanoseconds;
  } cases[] = {
      {0.0, 0, 0},
      {-0.25, -1, 750000000},
      {1.5, 1, 500000000},
      {-1.0, -1, 0},
      {-1e-17, 0, 0},  // a fraction too small to show: the next whole second, never 1e9 nanoseconds
      {1700000000.0, 1700000000, 0},
      {-62135596800.0, RIRTimestamp::kMinimumSeconds, 0},
      {253402300799.0, RIRTimestamp::kMaximumSeconds, 0},
  };
  for (const auto& c : cases) {
    const RIRTimestamp t = RIRTimestamp::timestampWithDate(ns::Date{c.date});
    EXPECT_EQ(t.seconds(), c.seconds) << c.date;
    EXPECT_EQ(t.nanoseconds(), c.nanoseconds) << c.date;
  }
  // The way back: -1 + 0.75 is -0.25 again, the second row of the table.
  EXPECT_DOUBLE_EQ(RIRTimestamp(-1, 750000000).dateValue().timeIntervalSince1970, -0.25);
}

TEST(RIRTimestampTest, DatesThatAreNotFiniteOrOutOfRangeRaiseBeforeAnyConversion) {
  // The last value lies half a second below the minimum, and the one before it is the first whole
  // second past the maximum.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e300, 253402300800.0, -62135596800.5}) {
    // rfind from position 0 can match nowhere but at the start, so a result of 0 means the reason
    // begins with this text. The number after it differs from row to row and is not compared.
    EXPECT_EQ(timestampRaisedReason([&] { RIRTimestamp::timestampWithDate(ns::Date{bad}); })
                  .rfind("Timestamp seconds out of range: ", 0),
              0u)
        << bad;
  }
}

TEST(RIRTimestampTest, IsoTextOverTheWholeRange) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanoseconds;
    const char* text;
  } cases[] = {
      {0, 5, "1970-01-01T00:00:00.000000005Z"},
      {0, 0, "1970-01-01T00:00:00.000000000Z"},
      {-1, 750000000, "1969-12-31T23:59:59.750000000Z"},
      {RIRTimestamp::kMinimumSeconds, 0, "0001-01-01T00:00:00.000000000Z"},
      {RIRTimestamp::kMaximumSeconds, 999999999, "9999-12-31T23:59:59.999999999Z"},
      {951825600, 123456789, "2000-02-29T12:00:00.123456789Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(RIRTimestamp(c.seconds, c.nanoseconds).ISO8601String(), c.text);
}

TEST(RIRTimestampTest, OrderEqualityHashAndDescription) {
  const RIRTimestamp a(10, 5), b(10, 6), c(11, 0), a2(10, 5);
  EXPECT_EQ(a.compare(b), std::strong_ordering::less);
  EXPECT_EQ(c.compare(b), std::strong_ordering::greater);
  EXPECT_EQ(a.compare(a2), std::strong_ordering::equal);
  EXPECT_TRUE(a.isEqualToTimestamp(a2));
  EXPECT_FALSE(a.isEqualToTimestamp(b));
  EXPECT_EQ(a.hash(), a2.hash());
  // 0x100000001 shifted right by 32 is 1, which clears the low bit and leaves 0x100000000; the 3
  // then makes it 0x100000003.
  EXPECT_EQ(RIRTimestamp(0x100000001, 3).hash(), static_cast<std::size_t>(0x100000001 ^ 0x1 ^ 3));
  EXPECT_EQ(RIRTimestamp(-1, 0).hash(), static_cast<std::size_t>(-1 ^ -1));  // the shift keeps the sign
  EXPECT_EQ(a.description(), "<RIRTimestamp: seconds=10 nanoseconds=5>");
  const RIRTimestamp copy = a;
  EXPECT_EQ(copy, a);
}

}  // namespace
