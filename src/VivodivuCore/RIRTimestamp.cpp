/*
 * Converts a floating-point date into whole seconds plus nanoseconds, and the pair back into a
 * date, a hash or text. timestamp() goes through timestampWithDate, which splits the number and
 * ends in the two-argument constructor, so the range checks there cover both. Nanoseconds count
 * forward from the second even before 1970, which lets ISO8601String append them unchanged.
 */
#include "VivodivuCore/RIRTimestamp.h"

#include <cmath>
#include <cstdio>

#include "RarureUtilities/DUVFormat.h"
#include "foundation/DateFormatter.h"
#include "foundation/Error.h"
#include "foundation/NoDestroy.h"

namespace {

constexpr std::string_view kInvalidTimestamp = "Invalid timestamp";

std::string doubleText(double value) {
  // Seventeen significant digits tell any two different doubles apart, so a value just outside the
  // range does not print as the limit itself.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

}  // namespace

RIRTimestamp::RIRTimestamp(std::int64_t seconds, std::int32_t nanoseconds) : seconds_(seconds), nanoseconds_(nanoseconds) {
  if (nanoseconds < 0 || nanoseconds >= 1000000000) {
    throw ns::Exception(std::string(kInvalidTimestamp), DUVStringWithFormatArgs("Timestamp nanoseconds out of range: %d", nanoseconds));
  }
  if (seconds < kMinimumSeconds || seconds > kMaximumSeconds) {
    throw ns::Exception(std::string(kInvalidTimestamp), DUVStringWithFormatArgs("Timestamp seconds out of range: %lld", seconds));
  }
}

RIRTimestamp RIRTimestamp::timestampWithDate(ns::Date date) {
  // The upper bound is open at one past the maximum: 253402300799.5 passes, 253402300800 does not.
  const double interval = date.timeIntervalSince1970;
  // Checked before any conversion: NaN and infinities fail these comparisons too.
  if (!(interval >= static_cast<double>(kMinimumSeconds) && interval < static_cast<double>(kMaximumSeconds) + 1.0)) {
    throw ns::Exception(std::string(kInvalidTimestamp), "Timestamp seconds out of range: " + doubleText(interval));
  }
  double integral = 0;
  // modf gives both parts the sign of the input: -0.25 splits into 0 and -0.25, which the step
  // below turns into second -1 and fraction 0.75.
  double fraction = std::modf(interval, &integral);
  if (fraction < 0) {
    fraction += 1.0;
    integral -= 1.0;
  }
  auto seconds = static_cast<std::int64_t>(integral);
  auto nanoseconds = static_cast<std::int64_t>(fraction * 1e9);
  // A fraction just below zero rounds up to exactly 1 when 1 is added: that is the next whole second.
  if (nanoseconds >= 1000000000) {
    nanoseconds = 0;
    seconds += 1;
  }
  return RIRTimestamp(seconds, static_cast<std::int32_t>(nanoseconds));
}

RIRTimestamp RIRTimestamp::timestamp() { return timestampWithDate(ns::Date::now()); }

ns::Date RIRTimestamp::dateValue() const {
  return ns::Date{static_cast<double>(seconds_) + static_cast<double>(nanoseconds_) / 1e9};
}

std::size_t RIRTimestamp::hash() const {
  const std::int64_t mixed = seconds_ ^ (seconds_ >> 32) ^ static_cast<std::int64_t>(nanoseconds_);
  return static_cast<std::size_t>(mixed);
}

std::string RIRTimestamp::description() const {
  return DUVStringWithFormatArgs("<RIRTimestamp: seconds=%lld nanoseconds=%d>", seconds_, nanoseconds_);
}

std::string RIRTimestamp::ISO8601String() const {
  static const ns::NoDestroy<ns::DateFormatter> formatter("yyyy-MM-dd'T'HH:mm:ss");  // used until the end
  const std::optional<std::string> text = formatter->stringFromSeconds(seconds_);
  // A four-digit year makes 19 characters; the quotes around T in the pattern are not part of the
  // output.
  if (!text || text->size() != 19) {
    throw ns::Exception("Invalid ISO string", DUVStringWithFormatArgs("Invalid ISO string: %@", text ? ns::Value(*text) : ns::Value()));
  }
  // Zero padding keeps the scale: 5 nanoseconds must read .000000005, as .5 would mean half a
  // second.
  return *text + DUVStringWithFormatArgs(".%09d", nanoseconds_) + "Z";
}
