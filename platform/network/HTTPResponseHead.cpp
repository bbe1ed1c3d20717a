/*
 * Parses a response head line by line and resolves redirect targets with libcurl's URL parser.
 * feed() works as a small state machine: the first line must be a status line, later ones add
 * fields, and a blank line ends the head. After a 1xx status that blank line resets the reader for
 * the next head instead of completing it. Bad status lines and exceeded limits give Invalid, while
 * a malformed field line is skipped.
 */
#include "network/HTTPResponseHead.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <mutex>

#include "network/URLRequest.h"

namespace ns::http {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

void ResponseHeadReader::reset() { *this = ResponseHeadReader(); }

ResponseHeadReader::Step ResponseHeadReader::feed(std::string_view line) {
  if (complete_) return Step::Complete;
  // Counts the raw line, line end included, before it is parsed, so skipped lines use up the limit
  // too. The reset after an interim head zeroes the count, which makes the limit apply to each
  // head separately.
  bytes_ += line.size();
  if (bytes_ > kMaxHeadBytes) return Step::Invalid;
  std::string_view content = line;
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);

  if (!haveStatus_) {
    // "HTTP/<major>.<minor> <3 digits>[ <reason>]" (HTTP/2 heads read "HTTP/2 200").
    if (!content.starts_with("HTTP/")) return Step::Invalid;
    const std::size_t space = content.find(' ');
    // "HTTP/" fills indexes 0 to 4, so a space at index 5 would leave the version empty.
    if (space == std::string_view::npos || space < 6) return Step::Invalid;
    std::string_view version = content.substr(5, space - 5);
    for (char c : version) {
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return Step::Invalid;
    }
    std::string_view rest = content.substr(space + 1);
    if (rest.size() < 3) return Step::Invalid;
    std::int64_t code = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + 3, code);
    // All three characters must be digits of the code: "20 OK" stops after two and fails the end
    // check, and "099" parses as 99, below the range.
    if (ec != std::errc() || end != rest.data() + 3 || code < 100 || code > 999) return Step::Invalid;
    // "2000 OK" gets through the parse above as 200 and is refused here, because its fourth
    // character is not a space.
    if (rest.size() > 3 && rest[3] != ' ') return Step::Invalid;
    version_ = std::string(version);
    statusCode_ = code;
    haveStatus_ = true;
    return Step::NeedMore;
  }

  if (content.empty()) {
    if (statusCode_ >= 100 && statusCode_ < 200) {
      reset();
      return Step::Interim;
    }
    complete_ = true;
    return Step::Complete;
  }

  if (content.front() == ' ' || content.front() == '\t') {
    // A folded continuation of the previous field.
    if (fields_.empty()) return Step::NeedMore;
    const std::string_view more = trim(content);
    if (!HTTPIsFieldValue(more)) return Step::NeedMore;
    if (!more.empty()) {
      std::string& value = fields_.back().second;
      // A fold turns into one space, so "one" followed by "\t two" becomes "one two"; an empty
      // value takes the text without a leading space.
      if (!value.empty()) value += ' ';
      value += more;
    }
    return Step::NeedMore;
  }

  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos || colon == 0) return Step::NeedMore;
  const std::string_view name = content.substr(0, colon);
  if (!HTTPIsToken(name)) return Step::NeedMore;
  const std::string_view value = trim(content.substr(colon + 1));
  if (!HTTPIsFieldValue(value)) return Step::NeedMore;
  // Tested only once the line has proved to be a valid field, so skipped lines do not count
  // towards this limit.
  if (fields_.size() >= kMaxFields) return Step::Invalid;
  fields_.emplace_back(std::string(name), std::string(value));
  return Step::NeedMore;
}

std::optional<URL> resolveLocation(const URL& base, std::string_view location) {
  location = trim(location);
  if (location.empty() || location.size() > 8192 || !HTTPIsFieldValue(location)) return std::nullopt;
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<URL> result;
  const std::string target(location);
  // The handle already holds the base when the second call sets the target, so libcurl resolves a
  // relative one against it: "next" on /a/b gives /a/next.
  if (curl_url_set(handle, CURLUPART_URL, base.absoluteString().c_str(), 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_URL, target.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
      result = URL::URLWithString(text);
      curl_free(text);
    }
  }
  curl_url_cleanup(handle);
  // Checked on the resolved URL, since a relative target has no scheme of its own and takes the
  // base's.
  if (result && result->scheme() != "http" && result->scheme() != "https") return std::nullopt;
  return result;
}

}  // namespace ns::http
