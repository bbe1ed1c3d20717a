#pragma once
// Reads a text piece by piece from a moving location, as the checks of
// identifiers do. Each scan either reads something and moves past it or
// answers false and leaves the location where it was.
//
// The location is a byte offset into the UTF-8 text. Characters to be skipped
// are passed over before every scan; a new scanner skips nothing (unlike the
// desktop platform's scanner, which skips white space by default).
// Numbers are read in ASCII digits only: "0" to "9", and "a" to "f" in either
// case for hexadecimal. Digits of other scripts are not numbers here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/CharacterSet.h"

namespace ns {

class Scanner {
 public:
  explicit Scanner(std::string text);

  const std::string& string() const { return text_; }
  std::size_t scanLocation() const { return location_; }
  // A location past the end of the text raises NSRangeException.
  void setScanLocation(std::size_t location);
  const std::optional<CharacterSet>& charactersToBeSkipped() const { return skipped_; }
  void setCharactersToBeSkipped(std::optional<CharacterSet> characters) { skipped_ = std::move(characters); }

  // True when nothing but characters to be skipped remains.
  bool isAtEnd() const;

  // Reads exactly `text` (compared byte for byte). The empty text is never found.
  bool scanString(std::string_view text, std::string* into = nullptr);
  // Reads the longest non-empty run of characters of the set.
  bool scanCharactersFromSet(const CharacterSet& set, std::string* into = nullptr);
  // Reads everything up to the next occurrence of `text`, or to the end when
  // it does not occur; false when that is nothing.
  bool scanUpToString(std::string_view text, std::string* into = nullptr);
  // An optional "+" or "-" and at least one decimal digit. A number past the
  // 64-bit range reads as INT64_MAX or INT64_MIN (all its digits are read).
  bool scanInteger(std::int64_t* value = nullptr);
  // An optional "0x" or "0X" and hexadecimal digits. A "0x" followed by no
  // hexadecimal digit reads as the number 0 and stops before the "x". A number
  // past 64 bits reads as UINT64_MAX (all its digits are read).
  bool scanHexLongLong(std::uint64_t* value = nullptr);

 private:
  // The location after the characters to be skipped.
  std::size_t skip() const;

  std::string text_;
  std::size_t location_ = 0;
  std::optional<CharacterSet> skipped_;
};

}  // namespace ns
