/*
 * Turns values and dictionaries into percent-encoded query text and parses such text back into
 * string pairs. Building encodes each key and value separately before adding the separators.
 * Parsing mirrors this: it splits on the raw separators first and unescapes each piece afterwards,
 * so an escaped separator stays part of its key or value.
 */
#include "measurement/core/VUZURLArguments.h"

#include <vector>

#include "foundation/URL.h"
#include "foundation/Unicode.h"
#include "measurement/core/VUZMonitor.h"

namespace {

// Beside letters, digits and "-._~": what a URL query may hold as it is.
constexpr std::string_view kQueryAllowed = "!$&'()*+,;=:@/?";
// The same less the characters that separate pairs, keys and values.
constexpr std::string_view kQueryComponentAllowed = "!$'()*,;:@/";

// Answers 0 to 15, or -1 for a character that is not a hexadecimal digit, which the caller tests
// before combining the digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string VUZNetworkURLEncode(const ns::Value& object) {
  return ns::URL::percentEncode(VUZObjectDescription(object), kQueryAllowed);
}

std::string vuz_queryString(const ns::Dictionary& dictionary) {
  std::string out;
  for (const auto& [key, value] : dictionary) {
    if (!out.empty()) out += '&';
    out += ns::URL::percentEncode(key, kQueryComponentAllowed);
    out += '=';
    out += ns::URL::percentEncode(VUZObjectDescription(value), kQueryComponentAllowed);
  }
  return out;
}

std::optional<std::string> vuz_stringByUnescapingFromURLArgument(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: for "abc%4", i is 3 and the size 5, so 3 + 2 >= 5
      // refuses it.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%C3" gives 12 * 16 + 3 = 195, one byte of the output.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  // Validity is judged on the whole result because one character may span several escapes, as
  // "%C3%A9" does.
  if (!ns::isValidUTF8(out)) return std::nullopt;
  return out;
}

std::map<std::string, std::string> vuz_dictionaryWithHttpArgumentsString(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('&', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    // After a trailing "&" start equals the size, for which substr still gives an empty part.
    start = end + 1;
  }
  std::map<std::string, std::string> arguments;
  // From the last part to the first, so that the first occurrence of a key is stored last and wins.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const std::string_view part = *it;
    if (part.empty()) continue;
    const std::size_t equals = part.find('=');
    const std::string_view rawKey = equals == std::string_view::npos ? part : part.substr(0, equals);
    const std::string_view rawValue = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
    arguments[vuz_stringByUnescapingFromURLArgument(rawKey).value_or("")] =
        vuz_stringByUnescapingFromURLArgument(rawValue).value_or("");
  }
  return arguments;
}
