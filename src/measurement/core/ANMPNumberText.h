#pragma once
// Number to text and text to number, as programs see them.
//
// Number to text: "NaN", "Infinity", "-Infinity"; either zero is "0"; any
// other number prints the shortest digits that read back as the same double,
// in decimal notation when 1e-6 <= |x| < 1e21 (whole numbers without a point,
// no grouping) and in exponent notation otherwise: the digits with a point
// after the first when there are several, then "e+" or "e-" and the exponent
// without leading zeros ("1e+21", "1.5e-7", "5e-324").
//
// Text to number: white space and line breaks around the text are ignored;
// an empty text is 0; exactly "NaN", "Infinity" and "-Infinity" (no other
// spelling, no "+Infinity") are themselves; otherwise the whole text must be
// one decimal number: an optional sign, digits with an optional point (at
// least one digit on either side), an optional exponent ("e" or "E", an
// optional sign, digits). Anything else, hexadecimal included, is NaN. A
// magnitude too large for a double is an infinity of its sign ("1e400" is
// Infinity), one too small a zero of its sign.

#include <string>
#include <string_view>

// The text as ASCII (every character it makes is ASCII).
std::string ANMPNumberToText(double value);
std::u16string ANMPNumberToText16(double value);

double ANMPTextToNumber(std::u16string_view text);

// The characters the text-to-number conversion trims: Unicode space
// separators, line and paragraph separators, U+0009-U+000D and U+0085.
bool ANMPIsWhiteSpaceOrNewline(char16_t unit);
