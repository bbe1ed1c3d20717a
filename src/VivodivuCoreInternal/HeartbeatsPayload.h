#pragma once
// The form in which heartbeats leave the store: for each user agent, the days
// on which it was recorded. Its header value, sent by the core's request
// clients as "X-vivodivu-client", is the compact JSON
//   {"heartbeats":[{"agent":"...","dates":["yyyy-MM-dd",...]},...],"version":2}
// gzip-compressed and written in base64url without padding.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Date.h"
#include "foundation/Value.h"

// Something that can be sent as the value of an HTTP header. The value is
// absent when none can be made: the caller then sends no header at all.
template <class T>
concept HTTPHeaderRepresentable = requires(const T& t) {
  { t.headerValue() } -> std::same_as<std::optional<std::string>>;
};

// Formats dates as "yyyy-MM-dd" of the UTC (GMT) calendar day, as a POSIX
// locale would: the year of the era, at least four digits, in the Gregorian
// calendar (also before its adoption). A date that is not finite formats as
// the empty string; dates billions of years away are clamped.
class HeartbeatDateFormatter {
 public:
  std::string stringFromDate(ns::Date date) const;
  // The UTC midnight starting the day; nullopt for text that is not
  // "yyyy-MM-dd" (four-digit year from 0001, a real month and day).
  std::optional<ns::Date> dateFromString(std::string_view text) const;
};

struct HeartbeatsPayload {
  struct UserAgentPayload {
    std::string agent;
    std::vector<ns::Date> dates;  // start-of-day dates
    friend bool operator==(const UserAgentPayload&, const UserAgentPayload&) = default;
  };

  std::vector<UserAgentPayload> userAgentPayloads;  // JSON key "heartbeats"
  std::int64_t version = 2;

  // No entries, version 2; made once and shared.
  static const HeartbeatsPayload& emptyPayload();
  static const HeartbeatDateFormatter& dateFormatter();

  bool isEmpty() const { return userAgentPayloads.empty(); }

  // The header value; nullopt when the JSON could not be compressed, in which
  // case no header is to be sent (the uncompressed text is never sent under
  // this header). A payload that cannot be encoded gives the empty payload's value.
  std::optional<std::string> headerValue() const;

  // {"heartbeats": [{"agent": ..., "dates": ["yyyy-MM-dd", ...]}, ...], "version": 2}
  ns::Value encode() const;
  // Compact JSON text of encode() ("/" written as "\/"). Throws HeartbeatCodingError
  // when the value cannot be written.
  std::string jsonString() const;
  // The inverse of encode(): every key is required and dates are "yyyy-MM-dd"
  // strings. Throws HeartbeatCodingError.
  static HeartbeatsPayload decode(const ns::Value& value);
  // The payload a header value carries, the inverse of headerValue(): the
  // same agents and days (a stored date is a UTC midnight, so it comes back
  // exactly). Throws HeartbeatCodingError for text that is not base64url of
  // gzip of a payload.
  static HeartbeatsPayload fromHeaderValue(std::string_view headerValue);

  friend bool operator==(const HeartbeatsPayload&, const HeartbeatsPayload&) = default;
};

static_assert(HTTPHeaderRepresentable<HeartbeatsPayload>);

// Byte-buffer operations of the header value.
namespace heartbeat_data {
// The gzip form; throws HeartbeatCodingError when compression fails (also for empty input).
ns::Data zipped(const ns::Data& data);
// The expanded form of gzip data; throws HeartbeatCodingError (also for empty
// input, and for more than 1 MiB of output: a header value is never that big).
ns::Data unzipped(const ns::Data& data);
// Standard base64 with "/" → "_", "+" → "-" and no "=" padding.
std::string base64URLEncodedString(const ns::Data& data);
// The inverse: "_" → "/", "-" → "+", "=" appended up to a multiple of four
// characters, then strict standard base64. nullopt for text that is not base64.
std::optional<ns::Data> dataFromBase64URLEncoded(std::string_view text);

// Test hook: while on, zipped() fails as a zlib failure would.
void setCompressionFailsForTest(bool fails);
}  // namespace heartbeat_data
