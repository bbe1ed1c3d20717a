#include "measurement/core/ANMPNumberText.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <system_error>

std::string ANMPNumberToText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return "0";

  // The shortest round-trip digits in exponent form: "-d.ddde+XX".
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // not reached: 64 bytes hold every double
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // The value is 0.d1d2...dk x 10^n.
  int k = static_cast<int>(digits.size());
  int n = exponent + 1;

  std::string out;
  if (negative) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude >= 1e21 || magnitude < 1e-6) {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out.append(std::to_string(std::abs(n - 1)));
  } else if (k <= n) {
    out.append(digits);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (n > 0) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n), std::string::npos);
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits);
  }
  return out;
}

std::u16string ANMPNumberToText16(double value) {
  std::string ascii = ANMPNumberToText(value);
  return std::u16string(ascii.begin(), ascii.end());
}

bool ANMPIsWhiteSpaceOrNewline(char16_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c == 0x20 || c == 0x85) return true;
  if (c < 0xA0) return false;
  // The separators of the Unicode character database: spaces, lines, paragraphs.
  switch (u_charType(c)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    default: return false;
  }
}

namespace {

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The length of the decimal number at the start of the text (sign, digits,
// point, exponent), or 0 when there is none.
std::size_t scanDecimal(std::u16string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) ++i;
  std::size_t integerDigits = 0, fractionDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++integerDigits;
  if (i < s.size() && s[i] == u'.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++fractionDigits;
  }
  if (integerDigits + fractionDigits == 0) return 0;
  if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == u'+' || s[j] == u'-')) ++j;
    std::size_t exponentDigits = 0;
    while (j < s.size() && isDigit(s[j])) ++j, ++exponentDigits;
    if (exponentDigits > 0) i = j;  // "1e" scans as "1"; the rest is left over
  }
  return i;
}

// The power of ten of the first significant digit of a checked decimal text
// without sign (its exponent saturated far beyond any double's range).
long long decimalOrder(const std::string& text) {
  std::size_t e = text.find_first_of("eE");
  std::string mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string::npos) {
    std::size_t i = e + 1;
    bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1000000000LL);
    if (negative) exponent = -exponent;
  }
  std::size_t point = mantissa.find('.');
  if (point == std::string::npos) point = mantissa.size();
  std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string::npos) return 0;
  long long order = first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
  return order + exponent;
}

}  // namespace

double ANMPTextToNumber(std::u16string_view text) {
  while (!text.empty() && ANMPIsWhiteSpaceOrNewline(text.front())) text.remove_prefix(1);
  while (!text.empty() && ANMPIsWhiteSpaceOrNewline(text.back())) text.remove_suffix(1);
  if (text.empty()) return 0;
  if (text == u"NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == u"Infinity") return std::numeric_limits<double>::infinity();
  if (text == u"-Infinity") return -std::numeric_limits<double>::infinity();
  if (scanDecimal(text) != text.size()) return std::numeric_limits<double>::quiet_NaN();

  // Checked above to be ASCII digits, signs, a point and an exponent marker;
  // from_chars takes no "+" and would accept "inf" and "nan", which cannot
  // reach it here.
  bool negative = text.front() == u'-';
  if (text.front() == u'+' || text.front() == u'-') text.remove_prefix(1);
  std::string ascii(text.begin(), text.end());
  double result = 0;
  auto [ptr, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), result, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset: the order of magnitude of the text
    // says whether it overflowed or underflowed.
    result = decimalOrder(ascii) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != ascii.data() + ascii.size()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return negative ? -result : result;
}
