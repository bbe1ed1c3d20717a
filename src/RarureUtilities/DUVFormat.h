#pragma once
// printf-style formatting over typed arguments. The arguments are values that
// know their own kind, so a format whose conversions disagree with them prints
// something readable instead of reading memory the way a C variable-argument
// list would.
//
// Conversions: "%@" (a value's text: strings as they are, numbers in decimal,
// booleans as 1 or 0, null as "(null)", other values as their description),
// "%d" "%i" "%u" "%x" "%X" "%o" with any length modifier ("%ld", "%lu",
// "%lld", "%zu", ...), "%f" "%e" "%g" and their capitals, "%s", "%c" and "%%";
// flags, width and precision as in printf ("%06ld", "%.2f", "%-8s"). A
// number conversion given a non-number prints the value's "%@" text; a
// conversion with no argument left, one with a "*" width or precision, and an
// unknown conversion are copied unchanged. Extra arguments are ignored.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/Value.h"

std::string DUVStringWithFormat(std::string_view format, std::span<const ns::Value> arguments);

template <class... Args>
std::string DUVStringWithFormatArgs(std::string_view format, Args&&... args) {
  const ns::Value values[sizeof...(Args) + 1] = {ns::Value(std::forward<Args>(args))...};
  return DUVStringWithFormat(format, std::span<const ns::Value>(values, sizeof...(Args)));
}

// The "%@" text of one value.
std::string DUVFormatObjectText(const ns::Value& value);
