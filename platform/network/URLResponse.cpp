/*
 * Builds a response from received header lines and answers questions about it. The lines are kept
 * as they came and are also folded into a map with one entry per name, which lookups and the
 * description use. The media type and the expected length are derived once, during construction.
 */
#include "network/URLResponse.h"

#include <cctype>
#include <charconv>

namespace ns {

namespace {

std::string mimeTypeOf(const std::vector<std::pair<std::string, std::string>>& lines) {
  for (const auto& [name, value] : lines) {
    if (!HTTPHeaderNameEquals(name, "Content-Type")) continue;
    // Parameters are cut off and the rest is trimmed at its end and lowercased: "Text/HTML ;
    // charset=utf-8" gives "text/html". Without a semicolon the whole value is taken.
    std::string type = value.substr(0, value.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
  }
  return {};
}

std::int64_t lengthOf(const std::vector<std::pair<std::string, std::string>>& lines) {
  for (const auto& [name, value] : lines) {
    if (!HTTPHeaderNameEquals(name, "Content-Length")) continue;
    std::int64_t length = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value must be one non-negative number that fits: "12" gives 12, while "12abc",
    // "-5" and an overflowing number give -1. The first Content-Length line decides, even when it
    // is malformed.
    if (ec != std::errc() || end != value.data() + value.size() || length < 0) return -1;
    return length;
  }
  return -1;
}

}  // namespace

std::string URLResponse::description() const {
  return "<NSURLResponse> { URL: " + url_.absoluteString() + " }";
}

// The base class is initialized first, so both helpers read headerLines before it is moved into
// lines_.
HTTPURLResponse::HTTPURLResponse(URL url, std::int64_t statusCode, std::string HTTPVersion,
                                 std::vector<std::pair<std::string, std::string>> headerLines)
    : URLResponse(std::move(url), mimeTypeOf(headerLines), lengthOf(headerLines)),
      statusCode_(statusCode),
      HTTPVersion_(std::move(HTTPVersion)),
      lines_(std::move(headerLines)) {
  for (const auto& [name, value] : lines_) {
    // The map itself orders names with regard to case, so a linear search finds the earlier
    // spelling. "Via: a" followed by "via: b" becomes "Via" with "a, b".
    auto it = fields_.begin();
    for (; it != fields_.end(); ++it) {
      if (HTTPHeaderNameEquals(it->first, name)) break;
    }
    if (it == fields_.end()) {
      fields_.emplace(name, value);
    } else {
      it->second += ", " + value;
    }
  }
}

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(std::string_view field) const {
  for (const auto& [name, value] : fields_) {
    if (HTTPHeaderNameEquals(name, field)) return value;
  }
  return std::nullopt;
}

std::string HTTPURLResponse::description() const {
  std::string text = "<NSHTTPURLResponse> { URL: " + url().absoluteString() +
                     " } { Status Code: " + std::to_string(statusCode_) + ", Headers {";
  bool first = true;
  for (const auto& [name, value] : fields_) {
    text += first ? " " : ", ";
    first = false;
    text += name + ": " + value;
  }
  return text + " } }";
}

// Codes without a phrase of their own fall back to their class, so 418 gives "client error" and
// 299 gives "success"; outside 100 to 599 the answer is "unknown".
std::string HTTPURLResponse::localizedStringForStatusCode(std::int64_t statusCode) {
  switch (statusCode) {
    case 200: return "no error";
    case 201: return "created";
    case 204: return "no content";
    case 300: return "multiple choices";
    case 301: return "moved permanently";
    case 302: return "found";
    case 303: return "see other";
    case 304: return "not modified";
    case 307: return "temporarily redirected";
    case 308: return "permanent redirect";
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 429: return "too many requests";
    case 500: return "internal server error";
    case 503: return "service unavailable";
    default: break;
  }
  if (statusCode >= 100 && statusCode < 200) return "informational";
  if (statusCode >= 200 && statusCode < 300) return "success";
  if (statusCode >= 300 && statusCode < 400) return "redirected";
  if (statusCode >= 400 && statusCode < 500) return "client error";
  if (statusCode >= 500 && statusCode < 600) return "server error";
  return "unknown";
}

}  // namespace ns
