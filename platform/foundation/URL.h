#pragma once
// URLs as the platform parses them: RFC 3986 references made of ASCII
// characters only. A string with a space, a non-ASCII byte, a character
// outside the URL character set, a malformed percent escape or an invalid
// scheme is no URL at all (nullopt), like the empty string.

#include <optional>
#include <string>
#include <string_view>

namespace ns {

class URL {
 public:
  // Parses an absolute or relative URL reference.
  static std::optional<URL> URLWithString(std::string_view text);
  // A file URL for a path (percent-encoding what needs it); a relative path
  // is taken from the current folder.
  static URL fileURLWithPath(std::string_view path);

  const std::string& absoluteString() const { return text_; }
  // Lower-cased scheme; empty for a relative reference.
  const std::string& scheme() const { return scheme_; }
  bool hasAuthority() const { return hasAuthority_; }
  const std::string& host() const { return host_; }
  std::optional<int> port() const { return port_; }
  // The path with percent escapes decoded.
  std::string path() const;
  const std::string& percentEncodedPath() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool isFileURL() const { return scheme_ == "file"; }

  static std::string percentDecode(std::string_view text);
  // Escapes every byte outside the unreserved set and `keep`.
  static std::string percentEncode(std::string_view text, std::string_view keep = "");

  friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::string scheme_;
  bool hasAuthority_ = false;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace ns
