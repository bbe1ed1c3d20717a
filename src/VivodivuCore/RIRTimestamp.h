#pragma once
// An immutable point in time with nanosecond precision, between
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z. Held by value:
// a copy is the same timestamp.
//
// Out-of-range parts raise an ns::Exception named "Invalid timestamp".

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Date.h"

class RIRTimestamp {
 public:
  static constexpr std::int64_t kMinimumSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  static constexpr std::int64_t kMaximumSeconds = 253402300799;  // 9999-12-31T23:59:59Z

  // Nanoseconds must be 0 to 999,999,999 (checked first), seconds within the range above.
  RIRTimestamp(std::int64_t seconds, std::int32_t nanoseconds);
  static RIRTimestamp timestampWithSeconds(std::int64_t seconds, std::int32_t nanoseconds) {
    return RIRTimestamp(seconds, nanoseconds);
  }
  // The date split into whole seconds (rounded down) and nanoseconds
  // (truncated). A date that is not finite or lies outside the range raises
  // before anything is converted.
  static RIRTimestamp timestampWithDate(ns::Date date);
  // Now, on the process clock.
  static RIRTimestamp timestamp();

  std::int64_t seconds() const { return seconds_; }
  std::int32_t nanoseconds() const { return nanoseconds_; }
  ns::Date dateValue() const;

  std::strong_ordering compare(const RIRTimestamp& other) const { return *this <=> other; }
  bool isEqualToTimestamp(const RIRTimestamp& other) const { return *this == other; }
  friend std::strong_ordering operator<=>(const RIRTimestamp&, const RIRTimestamp&) = default;
  friend bool operator==(const RIRTimestamp&, const RIRTimestamp&) = default;
  std::size_t hash() const;
  // "<RIRTimestamp: seconds=%lld nanoseconds=%d>"
  std::string description() const;

  // The whole seconds as "yyyy-MM-dd'T'HH:mm:ss" in UTC, ".", nine digits of
  // nanoseconds and "Z". A date text that is not 19 characters long raises
  // "Invalid ISO string".
  std::string ISO8601String() const;

 private:
  // Fields in this order so that the defaulted ordering compares seconds first.
  std::int64_t seconds_;
  std::int32_t nanoseconds_;
};
