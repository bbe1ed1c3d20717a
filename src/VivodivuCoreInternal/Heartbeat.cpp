/*
 * Converts a heartbeat to a dictionary value and back, checking types on the way in.
 * Heartbeat::decode fetches its fields with member and hands them to helpers that accept one kind
 * of value or throw HeartbeatCodingError, so a caller gets a complete record or an exception, not
 * a half-filled one.
 */
#include "VivodivuCoreInternal/Heartbeat.h"

#include <cmath>
#include <string>

namespace heartbeat_coding {

// Moves the zero point from 1970 to 2001: 978393600 is stored as 86400, one day after the
// reference date. decodeDate adds the same offset back.
ns::Value encodeDate(ns::Date date) { return ns::Value(date.timeIntervalSince1970 - kReferenceDateOffset); }

ns::Date decodeDate(const ns::Value& value, const char* what) {
  double seconds;
  // Whole seconds may be held as an integer and not as a double, so both forms are accepted.
  if (auto i = value.ifInteger()) {
    seconds = static_cast<double>(*i);
  } else if (auto d = value.ifDouble()) {
    seconds = *d;
  } else {
    throw HeartbeatCodingError(std::string(what) + " is not a number");
  }
  if (!std::isfinite(seconds)) throw HeartbeatCodingError(std::string(what) + " is not a finite number");
  return ns::Date{seconds + kReferenceDateOffset};
}

std::int64_t decodeInteger(const ns::Value& value, const char* what) {
  if (auto i = value.ifInteger()) return *i;
  if (auto d = value.ifDouble()) {
    // 2^63 is exact as a double; every integral double below it and from -2^63 up fits.
    constexpr double kLimit = 9223372036854775808.0;
    // The upper comparison is strict because 2^63 itself does not fit, and casting a double that
    // is out of range is undefined behaviour. 3.0 gives 3, while 3.5 falls through to the throw.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -kLimit && *d < kLimit) {
      return static_cast<std::int64_t>(*d);
    }
  }
  throw HeartbeatCodingError(std::string(what) + " is not an integer");
}

ns::Value encodeTimePeriod(TimePeriod period) { return ns::Value(static_cast<std::int64_t>(period)); }

TimePeriod decodeTimePeriod(const ns::Value& value) {
  auto raw = decodeInteger(value, "a time period");
  // Compared with the known periods and not simply cast, so a stored 2 is refused and does not
  // become a TimePeriod without a name.
  for (auto period : kTimePeriodAllCases) {
    if (static_cast<std::int64_t>(period) == raw) return period;
  }
  throw HeartbeatCodingError("unknown time period " + std::to_string(raw));
}

// The result refers into the object passed in, so it must not be used after that object is gone or
// changed.
const ns::Value& member(const ns::Value& object, const std::string& key) {
  if (!object.isDictionary()) throw HeartbeatCodingError("expected an object holding \"" + key + "\"");
  auto found = object.find(key);
  if (!found) throw HeartbeatCodingError("missing key \"" + key + "\"");
  return *found;
}

const ns::Array& array(const ns::Value& value, const char* what) {
  auto a = value.ifArray();
  if (!a) throw HeartbeatCodingError(std::string(what) + " is not an array");
  return *a;
}

}  // namespace heartbeat_coding

ns::Value Heartbeat::encode() const {
  ns::Array periods;
  periods.reserve(timePeriods.size());
  for (auto p : timePeriods) periods.push_back(heartbeat_coding::encodeTimePeriod(p));
  return ns::Dictionary{
      {"agent", agent},
      {"date", heartbeat_coding::encodeDate(date)},
      {"version", version},
      {"timePeriods", std::move(periods)},
  };
}

Heartbeat Heartbeat::decode(const ns::Value& value) {
  using namespace heartbeat_coding;
  Heartbeat h;
  auto agentValue = member(value, "agent").ifString();
  if (!agentValue) throw HeartbeatCodingError("\"agent\" is not a string");
  h.agent = *agentValue;
  h.date = decodeDate(member(value, "date"), "\"date\"");
  h.version = decodeInteger(member(value, "version"), "\"version\"");
  // The array belongs to value, which outlives the loop. Stored order is kept, and an empty array
  // gives a heartbeat with no periods.
  for (auto& p : array(member(value, "timePeriods"), "\"timePeriods\"")) h.timePeriods.push_back(decodeTimePeriod(p));
  return h;
}
