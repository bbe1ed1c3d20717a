#pragma once
// A URL load request: URL, method, header fields, body, timeout and cache
// policy. A value: copies are independent. Header names compare without
// regard to case; a field keeps the spelling it was first set with.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/URL.h"
#include "foundation/Value.h"

namespace ns {

// Header fields as the platform hands them around (name -> value).
using HTTPHeaderFields = std::map<std::string, std::string>;

enum class URLRequestCachePolicy : std::uint64_t {
  UseProtocolCachePolicy = 0,
  ReloadIgnoringLocalCacheData = 1,
  ReloadIgnoringLocalAndRemoteCacheData = 4,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
  ReloadRevalidatingCacheData = 5,
};

inline constexpr double kURLRequestDefaultTimeoutInterval = 60.0;

class URLRequest {
 public:
  URLRequest() = default;
  explicit URLRequest(std::optional<URL> url,
                      URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy,
                      double timeoutInterval = kURLRequestDefaultTimeoutInterval)
      : url_(std::move(url)), cachePolicy_(cachePolicy), timeoutInterval_(timeoutInterval) {}

  const std::optional<URL>& url() const { return url_; }
  void setURL(std::optional<URL> url) { url_ = std::move(url); }

  // "GET" by default.
  const std::string& HTTPMethod() const { return method_; }
  void setHTTPMethod(std::string method) { method_ = std::move(method); }

  const std::optional<Data>& HTTPBody() const { return body_; }
  void setHTTPBody(std::optional<Data> body) { body_ = std::move(body); }

  // Seconds without progress after which the load fails.
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }

  URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(URLRequestCachePolicy policy) { cachePolicy_ = policy; }

  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
  // Sets or replaces a field; nullopt removes it.
  void setValue(std::optional<std::string> value, std::string_view field);
  // Appends to a field, joining values with ", ".
  void addValue(const std::string& value, std::string_view field);
  HTTPHeaderFields allHTTPHeaderFields() const;
  // The fields in the order they were first set.
  const std::vector<std::pair<std::string, std::string>>& orderedHTTPHeaderFields() const { return headers_; }
  // Replaces every field.
  void setAllHTTPHeaderFields(const HTTPHeaderFields& fields);

  friend bool operator==(const URLRequest&, const URLRequest&) = default;

 private:
  std::optional<URL> url_;
  std::string method_ = "GET";
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<Data> body_;
  URLRequestCachePolicy cachePolicy_ = URLRequestCachePolicy::UseProtocolCachePolicy;
  double timeoutInterval_ = kURLRequestDefaultTimeoutInterval;
};

// Header names compare without regard to case (ASCII).
bool HTTPHeaderNameEquals(std::string_view a, std::string_view b);
// An HTTP token, as a header name or a method must be: not empty, only
// letters, digits and !#$%&'*+-.^_`|~.
bool HTTPIsToken(std::string_view text);
// A header value as it may go over the wire: no control character but tab.
bool HTTPIsFieldValue(std::string_view text);

}  // namespace ns
