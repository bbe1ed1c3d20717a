#pragma once
// Turns instants into text by a fixed pattern, in UTC, on the Gregorian
// calendar extended backwards (so 0001-01-01 is 62135596800 seconds before
// 1970-01-01, with no switch to the Julian calendar). Years 0001 to 9999 only:
// other instants have no text here.
//
// Pattern: a run of one of the letters below is a field, printed with at
// least as many digits as the run is long (zero-padded); "yy" alone is the
// year's last two digits. Text in single quotes is copied as it is ("''" is
// one quote); any other character that is not a letter is copied too.
//   y year, M month (1-12), d day of the month, H hour (0-23), m minute, s second
// A pattern holding another letter, or an unclosed quote, is refused with
// NSInvalidArgumentException when the formatter is made.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Date.h"

namespace ns {

class DateFormatter {
 public:
  // Whole seconds since 1970 of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  static constexpr std::int64_t kMinimumSeconds = -62135596800;
  static constexpr std::int64_t kMaximumSeconds = 253402300799;

  explicit DateFormatter(std::string_view pattern);

  // nullopt outside the years 0001 to 9999.
  std::optional<std::string> stringFromSeconds(std::int64_t secondsSince1970) const;
  // The whole second the date falls in (rounded down); nullopt for a date
  // that is not finite or lies outside the years 0001 to 9999.
  std::optional<std::string> stringFromDate(Date date) const;

 private:
  struct Piece {
    char field = 0;  // 0 for literal text
    std::size_t width = 0;
    std::string literal;
  };
  std::vector<Piece> pieces_;
};

}  // namespace ns
