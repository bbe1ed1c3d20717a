/*
 * Expands printf-style directives using values that carry their own kind. A single left-to-right
 * pass copies literal text, parses one directive at a time and takes the next argument only when a
 * known conversion will print it. The directive is then rebuilt with a length modifier that fits
 * the C type actually passed, so snprintf never sees a mismatch between the two. Values that do
 * not suit a numeric conversion fall back to their object text, padded by the same width and
 * precision.
 */
#include "RarureUtilities/DUVFormat.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "foundation/Unicode.h"

namespace {

// snprintf into a string of whatever size the result needs.
template <class T>
void appendPrintf(std::string& out, const std::string& directive, T value) {
  char small[64];
  int n = std::snprintf(small, sizeof small, directive.c_str(), value);
  if (n < 0) return;
  // snprintf returns the length without the terminator, so a result of exactly 64 characters does
  // not fit and takes the second pass below.
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), directive.c_str(), value);
  out.append(big.data(), static_cast<std::size_t>(n));
}

// A double as an integer the way a C conversion would truncate it; nullopt
// when that is not a number of the range.
std::optional<std::int64_t> truncatedInteger(double d) {
  // NaN and infinities are refused first; converting them, or a value out of range, to an integer
  // is undefined behaviour. Otherwise the fraction is dropped toward zero: 2.9 gives 2 and -2.9
  // gives -2.
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::optional<std::int64_t> integerOf(const ns::Value& v) {
  if (auto i = v.ifInteger()) return *i;
  if (auto b = v.ifBool()) return *b ? 1 : 0;
  if (auto d = v.ifDouble()) return truncatedInteger(*d);
  return std::nullopt;
}

// '0' counts as a flag and flags are read before the width, so "%06ld" splits into flag "0" and
// width "6".
bool isFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\''; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLength(char c) { return c == 'h' || c == 'l' || c == 'q' || c == 'L' || c == 'z' || c == 't' || c == 'j'; }

}  // namespace

std::string DUVFormatObjectText(const ns::Value& value) {
  switch (value.kind()) {
    case ns::Value::Kind::Null: return "(null)";
    case ns::Value::Kind::Bool: return value.asBool() ? "1" : "0";
    case ns::Value::Kind::Integer: return std::to_string(value.asInteger());
    case ns::Value::Kind::Double: {
      char buf[40];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // independent of the locale: 0.1 gives "0.1".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.asDouble());
      return ec == std::errc() ? std::string(buf, end) : value.description();
    }
    case ns::Value::Kind::String: return value.asString();
    case ns::Value::Kind::Object: return value.asObject() ? value.asObject()->description() : "(null)";
    default: return value.description();
  }
}

std::string DUVStringWithFormat(std::string_view format, std::span<const ns::Value> arguments) {
  std::string out;
  out.reserve(format.size() + 16 * arguments.size());
  // Index of the next unused argument. "%%", unknown conversions and unsupported directives leave
  // it alone, so the following conversion still gets its own argument.
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    std::size_t p = percent + 1;
    if (p < format.size() && format[p] == '%') {
      out += '%';
      i = p + 1;
      continue;
    }
    // Flags, width, precision and length; the first three go to printf.
    std::string flags, width, precision;
    while (p < format.size() && isFlag(format[p])) flags += format[p++];
    // Parsing continues after this is set, so that the whole directive is known and can be copied
    // unchanged.
    bool unsupported = false;
    auto digitsOrStar = [&](std::string& into) {
      if (p < format.size() && format[p] == '*') {
        unsupported = true;
        ++p;
        return;
      }
      // At most four digits: wider fields are not ours to allocate.
      const std::size_t start = p;
      while (p < format.size() && isDigit(format[p])) ++p;
      if (p - start > 4) unsupported = true;
      into.append(format.substr(start, p - start));
    };
    digitsOrStar(width);
    if (p < format.size() && format[p] == '.') {
      // The dot is kept even without digits, since "%.f" means precision 0 while "%f" means the
      // default of 6.
      precision += format[p++];
      digitsOrStar(precision);
    }
    while (p < format.size() && isLength(format[p])) ++p;
    // The format ended inside a directive, as in "50%" or "%-8". There is no conversion to apply,
    // so the text from the percent sign on is kept as it is.
    if (p >= format.size()) {
      out.append(format.substr(percent));
      break;
    }
    const char conversion = format[p];
    const std::string_view original = format.substr(percent, p + 1 - percent);
    i = p + 1;
    // With the single argument 5, "%d %d" gives "5 %d".
    if (unsupported || next >= arguments.size()) {
      out.append(original);
      continue;
    }
    // The caller's length modifier is left out, because the integer and floating-point branches
    // below pass a type of their own choosing.
    const std::string directive = "%" + flags + width + precision;
    // Text conversions take only left adjustment, width and precision.
    auto appendText = [&](const std::string& text) {
      if (flags.empty() && width.empty() && precision.empty()) {
        out += text;
        return;
      }
      // Only '-' is passed on, because flags such as '0' and '#' have no defined meaning for %s in
      // C.
      const bool left = flags.find('-') != std::string::npos;
      appendPrintf(out, std::string("%") + (left ? "-" : "") + width + precision + "s", text.c_str());
    };
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        const ns::Value& arg = arguments[next++];
        auto n = integerOf(arg);
        if (!n) {
          appendText(DUVFormatObjectText(arg));
        } else if (conversion == 'd' || conversion == 'i') {
          appendPrintf(out, directive + "lld", static_cast<long long>(*n));
        } else {
          // A negative value is converted to its 64-bit two's complement, so -1 with "%x" prints
          // sixteen f digits whatever length the format named.
          appendPrintf(out, directive + "ll" + conversion, static_cast<unsigned long long>(*n));
        }
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        const ns::Value& arg = arguments[next++];
        if (arg.isNumber()) {
          appendPrintf(out, directive + conversion, arg.numberAsDouble());
        } else {
          appendText(DUVFormatObjectText(arg));
        }
        break;
      }
      case 'c': {
        const ns::Value& arg = arguments[next++];
        auto n = integerOf(arg);
        std::string text;
        // The number is taken as a Unicode code point and written as UTF-8, so 0x41 gives "A". One
        // outside the range is printed as a number instead: -1 gives "-1".
        if (n && *n >= 0 && *n <= 0x10FFFF) {
          ns::appendUTF8(text, static_cast<char32_t>(*n));
        } else {
          text = DUVFormatObjectText(arg);
        }
        appendText(text);
        break;
      }
      case 's':
      case '@': {
        appendText(DUVFormatObjectText(arguments[next++]));
        break;
      }
      default: out.append(original); break;
    }
  }
  return out;
}
