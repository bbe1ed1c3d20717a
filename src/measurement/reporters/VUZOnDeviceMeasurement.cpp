/*
 * Turns loosely typed input (stored rows, Info.plist values, times as doubles) into checked
 * values, and answers with none or null where no valid result exists. Times bound for 64-bit
 * integers go through one truncating helper, while the day index does its own 32-bit check. The
 * functions keep no state between calls and need no order, so a caller only has to handle the
 * empty result.
 */
#include "measurement/reporters/VUZOnDeviceMeasurement.h"

#include <cmath>
#include <limits>
#include <optional>

#include "foundation/Bundle.h"
#include "foundation/URL.h"
#include "foundation/Unicode.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NANOAccessors.h"

namespace {

// A double's integer part when it fits 64 bits; none for NaN, infinities
// and values out of range.
std::optional<std::int64_t> truncatedInt64(double value) {
  // NaN has to go first: it compares false with both bounds and would otherwise reach the cast.
  if (!std::isfinite(value)) return std::nullopt;
  const double truncated = std::trunc(value);
  // 2^63 is exactly representable; every double below it converts.
  if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) return std::nullopt;
  // C++ leaves the conversion of a double outside the target's range undefined, so this cast
  // depends on the checks above. -2^63 itself passes, as it is the smallest 64-bit value.
  return static_cast<std::int64_t>(truncated);
}

}  // namespace

std::shared_ptr<VUZUserAttribute> ANMPSMValueUserAttribute(const std::string& name, const std::string& value,
                                                           double now) {
  auto attribute = VUZUserAttribute::initWithOrigin("auto", name, VUZValue::initWithString(ns::Value(value)), now);
  if (!attribute) {
    // The length is given in UTF-16 units because the property's limit is counted in them; a byte
    // count would mislead for text such as "é", two bytes but one unit. The value itself stays out
    // of the log.
    VUZMeasurementMonitor().logWithLevel(2, ANMPSMValueRefusedCode,
                                         "Set-membership value too long for its user property. Property not set. "
                                         "Name, length",
                                         name, static_cast<std::int64_t>(ns::utf16Length(value)));
  }
  return attribute;
}

std::shared_ptr<ANMPBOnDeviceMeasurementValue> ANMODMValueFromDictionary(const ns::Dictionary& row) {
  const auto timestamp = row.find("set_timestamp");
  const auto value = row.find("value");
  if (timestamp == row.end() || value == row.end() || !value->second.isString()) return nullptr;
  if (!timestamp->second.isInteger() && !timestamp->second.isDouble()) return nullptr;
  // Scaled before truncating, so that the milliseconds survive: 1700000000.1239 gives
  // 1700000000123. Negative times move toward zero.
  const auto millis = truncatedInt64(timestamp->second.numberAsDouble() * 1000);
  if (!millis) return nullptr;
  auto message = ANMPBOnDeviceMeasurementValue::initWithMessageInfo();
  if (!message) return nullptr;
  NANOSetInt64(message, ANMPBOnDeviceMeasurementValueField::set_timestamp_millis, *millis);
  NANOSetString(message, ANMPBOnDeviceMeasurementValueField::value, value->second.asString());
  return message;
}

std::string ANMURLStringAfterAppendingParam(const std::string& url, const std::string& name,
                                            const std::string& value) {
  // An empty part returns the URL as it came, so callers can chain optional parameters without
  // checking them.
  if (name.empty() || value.empty()) return url;
  // Always joins with "&", so `url` must already have its "?" and a first parameter. The name is
  // not encoded and must be fit for a URL as it stands.
  return url + "&" + name + "=" + ns::URL::percentEncode(value);
}

std::optional<std::int64_t> ANMWholeMinuteAfter(double seconds) {
  const auto whole = truncatedInt64(seconds);
  // Keeps 60 in reserve so that the addition below cannot overflow. For example 1700000041 / 60 *
  // 60 = 1700000040, and the result is 1700000100.
  if (!whole || *whole > std::numeric_limits<std::int64_t>::max() - 60) return std::nullopt;
  return *whole / 60 * 60 + 60;
}

bool ANMIsEmptyCachedInput(const ns::Value& input) {
  if (input.isNull()) return true;
  if (const std::string* text = input.ifString()) return text->empty();
  if (const ns::Data* data = input.ifData()) return data->empty();
  // Any other kind, such as a number, counts as holding something.
  return false;
}

bool ANMODMRowHoldsValue(const std::optional<ns::Dictionary>& row, const std::string& value) {
  // A missing row never matches, not even an empty `value`; the same goes for a row without the
  // key.
  if (!row) return false;
  const auto found = row->find("value");
  return found != row->end() && found->second == ns::Value(value);
}

bool ANMInfoPlistSwitch(const std::string& key) {
  const auto bundle = ns::Bundle::mainBundle();
  const ns::Value value = bundle ? bundle->objectForInfoDictionaryKey(key) : ns::Value();
  if (const bool* flag = value.ifBool()) return *flag;
  // Compared with zero instead of converted to an integer, so 0.5 is on. Text falls through to the
  // default, and even "NO" means on.
  if (value.isInteger() || value.isDouble()) return value.numberAsDouble() != 0;
  return true;
}

std::optional<std::int32_t> ANMDayIndex(double now, double midnightOffset) {
  // Floor, not truncation, keeps days before the offset apart: one second before it is day -1,
  // where truncation would give 0.
  const double days = std::floor((now - midnightOffset) / 86400);
  // The range is checked while the number is still a double, because casting first would be
  // undefined for one that does not fit.
  if (!std::isfinite(days) || days < std::numeric_limits<std::int32_t>::min() ||
      days > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(days);
}
