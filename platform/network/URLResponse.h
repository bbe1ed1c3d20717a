#pragma once
// The response of a URL load, and its HTTP form with status and header fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/URL.h"
#include "foundation/Value.h"
#include "network/URLRequest.h"

namespace ns {

class URLResponse : public Object {
 public:
  URLResponse(URL url, std::string MIMEType, std::int64_t expectedContentLength)
      : url_(std::move(url)), MIMEType_(std::move(MIMEType)), expectedContentLength_(expectedContentLength) {}
  std::string className() const override { return "NSURLResponse"; }
  std::string description() const override;

  const URL& url() const { return url_; }
  // Empty when the response named none.
  const std::string& MIMEType() const { return MIMEType_; }
  // -1 when unknown.
  std::int64_t expectedContentLength() const { return expectedContentLength_; }

 private:
  URL url_;
  std::string MIMEType_;
  std::int64_t expectedContentLength_;
};

class HTTPURLResponse : public URLResponse {
 public:
  // `headerLines` as received; fields with one name are joined with ", ".
  HTTPURLResponse(URL url, std::int64_t statusCode, std::string HTTPVersion,
                  std::vector<std::pair<std::string, std::string>> headerLines);
  std::string className() const override { return "NSHTTPURLResponse"; }
  std::string description() const override;

  std::int64_t statusCode() const { return statusCode_; }
  const std::string& HTTPVersion() const { return HTTPVersion_; }
  const HTTPHeaderFields& allHeaderFields() const { return fields_; }
  // Names compare without regard to case.
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
  // Every header line as received, in order.
  const std::vector<std::pair<std::string, std::string>>& headerLines() const { return lines_; }

  static std::string localizedStringForStatusCode(std::int64_t statusCode);

 private:
  std::int64_t statusCode_;
  std::string HTTPVersion_;
  std::vector<std::pair<std::string, std::string>> lines_;
  HTTPHeaderFields fields_;
};

}  // namespace ns
