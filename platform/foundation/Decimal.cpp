#include "foundation/Decimal.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace ns {

namespace {

using u128 = unsigned __int128;

// 10^38: one more than the largest mantissa of 38 digits.
constexpr u128 tenPow(int n) {
  u128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}
constexpr u128 kMantissaLimit = tenPow(Decimal::kMaxDigits);

int digitCount(u128 v) {
  int n = 0;
  while (v != 0) {
    v /= 10;
    ++n;
  }
  return n;
}

std::string digitsOf(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// Exponents far outside the range only need to stay far outside it.
constexpr std::int64_t kExponentClamp = 1'000'000;

std::int64_t clampExponent(std::int64_t e) {
  if (e > kExponentClamp) return kExponentClamp;
  if (e < -kExponentClamp) return -kExponentClamp;
  return e;
}

}  // namespace

Decimal::Decimal(std::int64_t value) {
  // The magnitude of INT64_MIN does not fit an int64: negate in unsigned arithmetic.
  const auto bits = static_cast<std::uint64_t>(value);
  *this = Decimal(value < 0, value < 0 ? std::uint64_t{0} - bits : bits, 0);
}

Decimal::Decimal(bool negative, u128 mantissa, std::int64_t exponent) {
  exponent = clampExponent(exponent);
  if (mantissa == 0) return;  // zero: positive, exponent 0
  while (mantissa % 10 == 0) {
    mantissa /= 10;
    ++exponent;
  }
  // Too large an exponent: move powers of ten into the mantissa while it has room.
  while (exponent > kMaxExponent && mantissa < kMantissaLimit / 10) {
    mantissa *= 10;
    --exponent;
  }
  if (exponent > kMaxExponent) {
    nan_ = true;
    return;
  }
  // Too small: the lowest digits are lost.
  while (exponent < kMinExponent && mantissa != 0) {
    mantissa /= 10;
    ++exponent;
  }
  if (mantissa == 0) return;
  while (mantissa % 10 == 0) {
    mantissa /= 10;
    ++exponent;
  }
  mantissa_ = mantissa;
  exponent_ = static_cast<int>(exponent);
  negative_ = negative;
}

Decimal Decimal::notANumber() {
  Decimal d;
  d.nan_ = true;
  return d;
}

Decimal Decimal::decimalNumberWithString(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  u128 mantissa = 0;
  int kept = 0;               // significant digits kept in the mantissa
  std::int64_t scale = 0;     // the power of ten the kept digits are to be multiplied by
  bool anyDigit = false;
  bool seenPoint = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (seenPoint) return notANumber();
      seenPoint = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    anyDigit = true;
    const int digit = c - '0';
    if (kept == 0 && digit == 0) {
      // A leading zero is not significant; after the point it still shifts the scale.
      if (seenPoint) scale = clampExponent(scale - 1);
      continue;
    }
    if (kept < kMaxDigits) {
      mantissa = mantissa * 10 + static_cast<unsigned>(digit);
      ++kept;
      if (seenPoint) scale = clampExponent(scale - 1);
    } else if (!seenPoint) {
      scale = clampExponent(scale + 1);  // a dropped integer digit still counts a place
    }
  }
  if (!anyDigit) return notANumber();
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negativeExponent = text[i] == '-';
      ++i;
    }
    if (i >= text.size()) return notANumber();
    std::int64_t e = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) e = clampExponent(e * 10 + (text[i] - '0'));
    scale = clampExponent(scale + (negativeExponent ? -e : e));
  }
  if (i != text.size()) return notANumber();
  return Decimal(negative, mantissa, scale);
}

Decimal Decimal::negated() const {
  if (nan_ || mantissa_ == 0) return *this;
  Decimal d = *this;
  d.negative_ = !negative_;
  return d;
}

std::string Decimal::stringValue() const {
  if (nan_) return "NaN";
  if (mantissa_ == 0) return "0";
  std::string digits = digitsOf(mantissa_);
  std::string out = negative_ ? "-" : "";
  if (exponent_ >= 0) return out + digits + std::string(static_cast<std::size_t>(exponent_), '0');
  const auto fraction = static_cast<std::size_t>(-exponent_);
  if (digits.size() > fraction) {
    digits.insert(digits.size() - fraction, ".");
    return out + digits;
  }
  return out + "0." + std::string(fraction - digits.size(), '0') + digits;
}

double Decimal::doubleValue() const {
  if (nan_) return std::numeric_limits<double>::quiet_NaN();
  // Digits and an exponent without a point: strtod reads it the same in every locale.
  const std::string text = (negative_ ? "-" : "") + digitsOf(mantissa_) + "e" + std::to_string(exponent_);
  return std::strtod(text.c_str(), nullptr);
}

int Decimal::compare(const Decimal& other) const {
  if (nan_ || other.nan_) return nan_ == other.nan_ ? 0 : (nan_ ? -1 : 1);
  const int signA = mantissa_ == 0 ? 0 : (negative_ ? -1 : 1);
  const int signB = other.mantissa_ == 0 ? 0 : (other.negative_ ? -1 : 1);
  if (signA != signB) return signA < signB ? -1 : 1;
  if (signA == 0) return 0;
  // Same sign: compare magnitudes, first by the place of the leading digit.
  const int digitsA = digitCount(mantissa_), digitsB = digitCount(other.mantissa_);
  const int leadA = digitsA + exponent_, leadB = digitsB + other.exponent_;
  int magnitude = 0;
  if (leadA != leadB) {
    magnitude = leadA < leadB ? -1 : 1;
  } else {
    // Both padded to 38 digits (below 10^38, so they fit).
    const u128 a = mantissa_ * tenPow(kMaxDigits - digitsA);
    const u128 b = other.mantissa_ * tenPow(kMaxDigits - digitsB);
    magnitude = a == b ? 0 : (a < b ? -1 : 1);
  }
  return signA < 0 ? -magnitude : magnitude;
}

}  // namespace ns
