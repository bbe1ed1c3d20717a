/*
 * Turns a heartbeats payload into an HTTP header value and back. Outgoing, encode() builds the
 * value tree, jsonString() writes it as text, and headerValue() gzips that text and puts it in
 * base64url; fromHeaderValue() undoes these steps in reverse and ends in decode(). Both directions
 * share one date formatter, so only the day of a date survives the trip. Failures travel as
 * HeartbeatCodingError: headerValue() catches them and falls back to the empty payload's value or
 * to none, while fromHeaderValue() lets them reach its caller.
 */
#include "VivodivuCoreInternal/HeartbeatsPayload.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <span>
#include <utility>

#include "RarureUtilities/DUVGzip.h"
#include "VivodivuCoreInternal/Heartbeat.h"
#include "foundation/Base64.h"
#include "foundation/CivilDay.h"
#include "foundation/Error.h"
#include "foundation/JSON.h"
#include "foundation/Limits.h"
#include "foundation/NoDestroy.h"

namespace {

constexpr double kPayloadSecondsPerDay = 86400;
// Days from 1970-01-01 beyond which a date is clamped when formatted (about
// three billion years): far past any real date, and small enough that the
// calendar arithmetic cannot overflow.
constexpr std::int64_t kDayLimit = std::int64_t{1} << 40;

}  // namespace

std::string HeartbeatDateFormatter::stringFromDate(ns::Date date) const {
  const double t = date.timeIntervalSince1970;
  if (!std::isfinite(t)) return "";
  // Floor rather than truncate, so that times before 1970 land in their own day: -0.5 s is a tiny
  // negative fraction of a day and floors to -1, 1969-12-31, where truncation would give
  // 1970-01-01.
  double days = std::floor(t / kPayloadSecondsPerDay);
  // The clamp has to come before the cast below: converting a double outside the range of int64 is
  // undefined.
  if (days > static_cast<double>(kDayLimit)) days = static_cast<double>(kDayLimit);
  if (days < -static_cast<double>(kDayLimit)) days = -static_cast<double>(kDayLimit);
  const ns::CivilDay civil = ns::civilFromDays(static_cast<std::int64_t>(days));
  // "yyyy" is the year of the era: 1 BC is year 1, 2 BC year 2, ...
  const std::int64_t yearOfEra = civil.year > 0 ? civil.year : 1 - civil.year;
  char text[48];
  // Four digits are a minimum, not a limit: year 10000 prints as "10000-01-01", eleven characters,
  // which dateFromString() refuses.
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(yearOfEra), civil.month, civil.day);
  return text;
}

std::optional<ns::Date> HeartbeatDateFormatter::dateFromString(std::string_view text) const {
  // The length check comes first because it keeps the fixed positions read below inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Accepts digits only, so no sign or space slips through. At most four are read, so n cannot
  // overflow: "2024" goes 2, 20, 202, 2024.
  auto number = [&](std::size_t from, std::size_t count) -> std::optional<unsigned> {
    unsigned n = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return n;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  // The month is checked before daysInMonth() is asked about it, as || stops at the first true
  // condition.
  if (!year || !month || !day || *year == 0 || *month < 1 || *month > 12 || *day < 1 ||
      *day > ns::daysInMonth(*year, *month)) {
    return std::nullopt;
  }
  // For "2024-03-11" this is day 19793, times 86400 = 1710115200.
  return ns::Date{static_cast<double>(ns::daysFromCivil(*year, *month, *day)) * kPayloadSecondsPerDay};
}

const HeartbeatsPayload& HeartbeatsPayload::emptyPayload() {
  static const HeartbeatsPayload& empty = ns::neverDestroyed<HeartbeatsPayload>({{}, 2});
  return empty;
}

const HeartbeatDateFormatter& HeartbeatsPayload::dateFormatter() {
  static const HeartbeatDateFormatter formatter;
  return formatter;
}

ns::Value HeartbeatsPayload::encode() const {
  ns::Array entries;
  entries.reserve(userAgentPayloads.size());
  for (auto& entry : userAgentPayloads) {
    ns::Array dates;
    dates.reserve(entry.dates.size());
    for (auto date : entry.dates) {
      // Checked here because the formatter would turn such a date into "", which decode() refuses.
      // One bad date fails the whole payload.
      if (!std::isfinite(date.timeIntervalSince1970)) throw HeartbeatCodingError("a date that is not finite");
      dates.push_back(dateFormatter().stringFromDate(date));
    }
    entries.push_back(ns::Dictionary{{"agent", entry.agent}, {"dates", std::move(dates)}});
  }
  return ns::Dictionary{{"heartbeats", std::move(entries)}, {"version", version}};
}

std::string HeartbeatsPayload::jsonString() const {
  ns::Error error;
  auto text = ns::JSON::serialize(encode(), &error);
  if (!text) throw HeartbeatCodingError("cannot write the payload: " + error.localizedDescription());
  return std::move(*text);
}

HeartbeatsPayload HeartbeatsPayload::decode(const ns::Value& value) {
  using namespace heartbeat_coding;
  HeartbeatsPayload payload;
  for (auto& entry : array(member(value, "heartbeats"), "\"heartbeats\"")) {
    UserAgentPayload decoded;
    auto agent = member(entry, "agent").ifString();
    if (!agent) throw HeartbeatCodingError("\"agent\" is not a string");
    decoded.agent = *agent;
    for (auto& date : array(member(entry, "dates"), "\"dates\"")) {
      auto text = date.ifString();
      // A value that is not a string and a string that is not a date both end up as nullopt, and
      // so share one error.
      auto parsed = text ? dateFormatter().dateFromString(*text) : std::nullopt;
      if (!parsed) throw HeartbeatCodingError("a date is not \"yyyy-MM-dd\"");
      decoded.dates.push_back(*parsed);
    }
    payload.userAgentPayloads.push_back(std::move(decoded));
  }
  // The version is kept as read, without comparing it to 2.
  payload.version = decodeInteger(member(value, "version"), "\"version\"");
  return payload;
}

HeartbeatsPayload HeartbeatsPayload::fromHeaderValue(std::string_view headerValue) {
  // An empty header value passes this step as zero bytes and is refused by unzipped().
  auto zipped = heartbeat_data::dataFromBase64URLEncoded(headerValue);
  if (!zipped) throw HeartbeatCodingError("the header value is not base64url");
  ns::Error error;
  auto value =
      ns::JSON::parse(heartbeat_data::unzipped(*zipped), &error,
                      ns::JSONReadingOptions{.fragmentsAllowed = false, .maxDepth = ns::limits::kHeartbeatHeaderDepth});
  if (!value) throw HeartbeatCodingError("the header value is not JSON: " + error.localizedDescription());
  return decode(*value);
}

std::optional<std::string> HeartbeatsPayload::headerValue() const {
  std::string json;
  try {
    json = jsonString();
  } catch (const HeartbeatCodingError&) {
    // Ends the recursion: if the empty payload itself cannot be encoded, calling its headerValue()
    // again would never return.
    if (*this == emptyPayload()) return std::nullopt;
    return emptyPayload().headerValue();
  }
  try {
    return heartbeat_data::base64URLEncodedString(heartbeat_data::zipped(ns::Data(json.begin(), json.end())));
  } catch (const HeartbeatCodingError&) {
    // The receiver expects gzip under this header; plain JSON would be misread.
    return std::nullopt;
  }
}

namespace heartbeat_data {

namespace {
std::atomic<bool> compressionFailsForTest{false};
constexpr std::size_t kUnzipLimit = ns::limits::kHeartbeatHeaderInflatedBytes;
}  // namespace

void setCompressionFailsForTest(bool fails) { compressionFailsForTest = fails; }

ns::Data zipped(const ns::Data& data) {
  // Throws the same type as a real failure, so headerValue() takes the same path for both.
  if (compressionFailsForTest) throw HeartbeatCodingError("compression failed (test)");
  ns::Error error;
  auto out = duv_dataByGzippingData(std::span<const std::uint8_t>(data), &error);
  if (!out) {
    throw HeartbeatCodingError(data.empty() ? "nothing to compress"
                                            : "compression failed: " + error.localizedDescription());
  }
  return std::move(*out);
}

ns::Data unzipped(const ns::Data& data) {
  ns::Error error;
  auto out = duv_dataByInflatingGzippedData(std::span<const std::uint8_t>(data), &error, kUnzipLimit);
  if (!out) {
    throw HeartbeatCodingError(data.empty() ? "nothing to expand" : "expansion failed: " + error.localizedDescription());
  }
  return std::move(*out);
}

std::string base64URLEncodedString(const ns::Data& data) {
  return ns::base64Encode(data, ns::Base64Alphabet::URLSafe, false);
}

std::optional<ns::Data> dataFromBase64URLEncoded(std::string_view text) {
  // Either alphabet, padding or none, and whatever the bits below the last byte.
  ns::Base64Reading reading;
  reading.urlSafeAlphabet = true;
  reading.partialPadding = true;
  // Example: "QR" carries 12 bits, 01000001 0001. The first eight are "A" and the last four are
  // dropped although they are not zero.
  reading.nonZeroTrailingBits = true;
  return ns::base64Decode(text, reading);
}

}  // namespace heartbeat_data
