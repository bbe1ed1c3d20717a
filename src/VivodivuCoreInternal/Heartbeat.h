#pragma once
// One heartbeat: a record that a user agent (the library names and versions
// the core reports) was active on a day, and the periods it counts for.
//
// Stored form (JSON): {"agent": string, "date": number, "version": number,
// "timePeriods": [number, ...]}. Dates travel as seconds since
// 2001-01-01T00:00:00Z, the reference date of the platform's date type.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Date.h"
#include "foundation/Value.h"

// A period over which at most one heartbeat is recorded. Stored as its number.
enum class TimePeriod : std::int64_t {
  daily = 1,  // elapsed once 86400 seconds have passed
};

inline constexpr std::array<TimePeriod, 1> kTimePeriodAllCases{TimePeriod::daily};

// Seconds of a period.
constexpr double timeInterval(TimePeriod period) {
  switch (period) {
    case TimePeriod::daily: return 86400;
  }
  return 86400;
}

struct Heartbeat {
  std::string agent;
  ns::Date date;
  std::int64_t version = 0;  // every heartbeat this system builds has 0
  std::vector<TimePeriod> timePeriods;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;

  ns::Value encode() const;
  // Throws HeartbeatCodingError when a key is missing or has the wrong type.
  static Heartbeat decode(const ns::Value& value);
};

// A value that cannot be encoded to, or decoded from, its stored or sent form.
class HeartbeatCodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Helpers of the stored form, shared by the heartbeat types.
namespace heartbeat_coding {
// Seconds between 1970-01-01 and 2001-01-01.
inline constexpr double kReferenceDateOffset = 978307200;
ns::Value encodeDate(ns::Date date);
// A finite number; anything else throws HeartbeatCodingError naming `what`.
ns::Date decodeDate(const ns::Value& value, const char* what);
// An integer, or a double with an integral value that fits 64 bits.
std::int64_t decodeInteger(const ns::Value& value, const char* what);
ns::Value encodeTimePeriod(TimePeriod period);
TimePeriod decodeTimePeriod(const ns::Value& value);
// The member `key` of an object; throws when the value is no object or the key is missing.
const ns::Value& member(const ns::Value& object, const std::string& key);
const ns::Array& array(const ns::Value& value, const char* what);
}  // namespace heartbeat_coding
