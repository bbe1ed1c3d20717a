#pragma once
// ns::Decimal: an exact decimal number of at most 38 significant digits
// times a power of ten from 10^-128 to 10^127, or "not a number".
//
// Text is read and written with "." as the decimal separator whatever the
// process's locale, so a number's text is the same on every machine. The
// canonical text has no exponent, no leading "+", no superfluous zeros and
// no "-" for zero: "0.5", "-12", "1200", "0.000123".
//
// Parsing never fails on length: digits past the 38th significant one are
// dropped (the number is truncated toward zero), so an over-long numeral
// reads as a nearby number whose text differs from it; callers that must be
// exact compare the texts. A value too large for the exponent range is not a
// number; one too small loses its lowest digits (down to zero).
//
// A plain value: copyable, immutable, any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace ns {

class Decimal {
 public:
  static constexpr int kMaxDigits = 38;
  static constexpr int kMinExponent = -128;
  static constexpr int kMaxExponent = 127;

  // Zero.
  Decimal() = default;
  explicit Decimal(std::int64_t value);
  static Decimal notANumber();

  // An optional sign, digits with at most one ".", at least one digit, and an
  // optional exponent ("e" or "E", an optional sign, digits); nothing else,
  // no spaces. Anything else is not a number.
  static Decimal decimalNumberWithString(std::string_view text);

  bool isNaN() const { return nan_; }
  bool isZero() const { return !nan_ && mantissa_ == 0; }
  bool isNegative() const { return negative_; }
  // The number multiplied by -1 (not a number stays so).
  Decimal negated() const;

  // The canonical text; "NaN" for not a number.
  std::string stringValue() const;
  // The nearest double; NaN for not a number.
  double doubleValue() const;

  // <0, 0 or >0; not a number orders before every number and equals itself.
  int compare(const Decimal& other) const;
  friend bool operator==(const Decimal& a, const Decimal& b) { return a.compare(b) == 0; }

  // The number is (isNegative ? -1 : 1) x mantissa x 10^exponent, with the
  // mantissa free of trailing zeros (0 for zero).
  unsigned __int128 mantissa() const { return mantissa_; }
  int exponent() const { return exponent_; }

 private:
  Decimal(bool negative, unsigned __int128 mantissa, std::int64_t exponent);

  unsigned __int128 mantissa_ = 0;
  int exponent_ = 0;
  bool negative_ = false;
  bool nan_ = false;
};

}  // namespace ns
