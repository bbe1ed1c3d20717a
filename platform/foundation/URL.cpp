/*
 * Splits a URL text into its parts and converts between raw and percent-encoded text. Parsing
 * first checks every character and escape, then cuts the parts off one view of the text in a fixed
 * order, so each step relies on what the earlier ones removed. The path, query and fragment are
 * kept encoded as written, and the path is decoded only when asked for. File URLs are built by
 * encoding a path and sending it through the same parser.
 */
#include "foundation/URL.h"

#include <cctype>
#include <filesystem>

namespace ns {

namespace {

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
         c == ';' || c == '=';
}
bool isHex(unsigned char c) { return std::isxdigit(c) != 0; }
// Needs a hexadecimal digit, as isHex tells: "7" gives 7, "a" and "A" both give 10.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(c) - 'a' + 10;
}

// Characters allowed anywhere in a URL reference outside percent escapes.
bool isURLCharacter(unsigned char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '/' || c == '?' || c == '#' || c == '[' || c == ']' ||
         c == '@' || c == '%';
}

}  // namespace

std::optional<URL> URL::URLWithString(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!isURLCharacter(c)) return std::nullopt;
    if (c == '%') {
      // Both digits must lie inside the text: "%4" at the end is refused before anything past it
      // is read.
      if (i + 2 >= text.size() || !isHex(static_cast<unsigned char>(text[i + 1])) ||
          !isHex(static_cast<unsigned char>(text[i + 2])))
        return std::nullopt;
    }
  }
  URL url;
  url.text_ = std::string(text);
  std::string_view rest = text;

  // Scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":" — only when the colon comes before any "/?#".
  auto colon = rest.find(':');
  auto delim = rest.find_first_of("/?#");
  // A colon after a delimiter belongs to a later part, so "a/b:c" is a relative reference. A colon
  // with nothing before it makes the text no URL.
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (unsigned char c : scheme) {
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    for (unsigned char c : scheme) url.scheme_ += static_cast<char>(std::tolower(c));
    rest.remove_prefix(colon + 1);
  }

  // The fragment goes first, since a "?" after the "#" belongs to it: "/p#a?b" has the fragment
  // "a?b" and no query. With both gone, only a "/" can end the authority below.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    url.hasAuthority_ = true;
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view hostPort = authority;
    std::string_view portText;
    // A bracketed address holds colons of its own, so its port is looked for only after the "]".
    // "[::1]:8080" gives the host "::1", without brackets, and the port text "8080".
    if (!hostPort.empty() && hostPort[0] == '[') {
      auto close = hostPort.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      url.host_ = std::string(hostPort.substr(1, close - 1));
      std::string_view after = hostPort.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        portText = after.substr(1);
      }
    } else {
      if (hostPort.find_first_of("[]") != std::string_view::npos) return std::nullopt;
      auto pc = hostPort.rfind(':');
      if (pc != std::string_view::npos) {
        portText = hostPort.substr(pc + 1);
        hostPort = hostPort.substr(0, pc);
      }
      url.host_ = percentDecode(hostPort);
    }
    if (!portText.empty()) {
      // Five digits at most keep the sum within an int; 99999 gets this far and is refused by the
      // range check below.
      if (portText.size() > 5) return std::nullopt;
      int port = 0;
      for (unsigned char c : portText) {
        if (!std::isdigit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
      }
      if (port > 65535) return std::nullopt;
      url.port_ = port;
    }
  } else if (rest.find_first_of("[]") != std::string_view::npos) {
    // Without an authority, a bracket in the path makes the text no URL; the query and fragment
    // are already cut off here.
    return std::nullopt;
  }
  url.path_ = std::string(rest);
  return url;
}

URL URL::fileURLWithPath(std::string_view path) {
  std::string absolute(path);
  if (absolute.empty() || absolute[0] != '/') {
    // A relative path is taken from the current folder, as the platform does.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    absolute = (ec ? std::string("/") : cwd.string() + "/") + absolute;
  }
  // The characters "?", "#" and "%" are not in the kept set, so they are escaped: a "#" cannot
  // start a fragment, and a file name holding a literal "%20" becomes "%2520" and decodes back to
  // itself. The path starts with "/", which leaves the host empty.
  auto url = URLWithString("file://" + percentEncode(absolute, "/!$&'()*+,;=:@"));
  return url ? *url : URL();
}

// An escaped slash also decodes to "/", after which it can't be told from a separator;
// percentEncodedPath() keeps the difference.
std::string URL::path() const { return percentDecode(path_); }

std::string URL::percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A malformed escape is copied as it stands rather than refused: "%41%" gives "A%".
    if (text[i] == '%' && i + 2 < text.size() && isHex(static_cast<unsigned char>(text[i + 1])) && isHex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hexValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hexValue(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string URL::percentEncode(std::string_view text, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isUnreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first: a space, 0x20, becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace ns
