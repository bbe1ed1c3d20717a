// Numeric strings come from outside (audience filters of the remote
// configuration, ad event IDs). Any bytes: the pattern check and the parse
// agree, a parsed number is exactly what the text says (its canonical text
// appears in it and reads back as the same number), and the decimal reader
// on its own never fails on length or content.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "MeasurementFuzzSupport.h"
#include "foundation/Decimal.h"
#include "measurement/core/VUZDataTypeValidator.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void run(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const ns::Decimal any = ns::Decimal::decimalNumberWithString(text);
  if (!any.isNaN()) {
    const ns::Decimal again = ns::Decimal::decimalNumberWithString(any.stringValue());
    check(!again.isNaN() && again == any && again.stringValue() == any.stringValue());
    check(any.negated().negated() == any);
  }

  const bool numeric = VUZIsValidNumericString(text);
  const auto number = VUZParseNumericValueFromString(text);
  if (number) {
    check(numeric);
    check(!number->isNaN());
    const std::string canonical = number->isNegative() ? number->negated().stringValue() : number->stringValue();
    std::string spelled(text);
    if (spelled.starts_with("+.") || spelled.starts_with("-.") || spelled.starts_with(".")) {
      std::string replaced;
      for (char c : spelled) replaced += c == '.' ? std::string("0.") : std::string(1, c);
      spelled = replaced;
    }
    check(spelled.find(canonical) != std::string::npos);
    check(ns::Decimal::decimalNumberWithString(number->stringValue()) == *number);
  }
  if (numeric) {
    // Only signs, digits and one point.
    int points = 0;
    for (char c : text) {
      check(c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'));
      points += c == '.';
    }
    check(points <= 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::useTemporaryHome("core_numeric_string");
  run(data, size);
  fuzzsupport::settleAtExit();
  return 0;
}
