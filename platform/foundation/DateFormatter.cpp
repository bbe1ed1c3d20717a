/*
 * Parses a date pattern once, in the constructor, into a list of literal and field pieces, then
 * prints instants by walking that list. Both printing methods are const and leave the pieces
 * unchanged. A Date is floored to a whole second and handed to the integer path, which splits it
 * into calendar fields.
 */
#include "foundation/DateFormatter.h"

#include <cmath>
#include <cstdio>

#include "foundation/CivilDay.h"
#include "foundation/Error.h"

namespace ns {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Civil {
  std::int64_t year, month, day, hour, minute, second;
};

Civil civilFromSeconds(std::int64_t seconds) {
  // Division truncates toward zero, so times before 1970 need the borrow below: -1 gives day 0 and
  // rest -1, which becomes day -1 and rest 86399, that is 23:59:59.
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const CivilDay day = civilFromDays(days);
  return {day.year, day.month, day.day, rest / 3600, rest / 60 % 60, rest % 60};
}

}  // namespace

DateFormatter::DateFormatter(std::string_view pattern) {
  // Neighbouring literals join into one piece; a field piece in between starts a new one.
  auto addLiteral = [&](std::string_view text) {
    if (pieces_.empty() || pieces_.back().field != 0) pieces_.push_back({});
    pieces_.back().literal += text;
  };
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '\'') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        addLiteral("'");
        i += 2;
        continue;
      }
      // Quoted text up to the closing quote; "''" inside it is one quote.
      std::string quoted;
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= pattern.size()) {
          throw Exception(NSInvalidArgumentException, "Date pattern has an unclosed quote: " + std::string(pattern));
        }
        if (pattern[j] != '\'') {
          quoted += pattern[j];
        } else if (j + 1 < pattern.size() && pattern[j + 1] == '\'') {
          quoted += '\'';
          ++j;
        } else {
          break;
        }
      }
      addLiteral(quoted);
      // j stands on the closing quote, so parsing resumes just after it.
      i = j + 1;
      continue;
    }
    if (!isLetter(c)) {
      addLiteral(pattern.substr(i, 1));
      ++i;
      continue;
    }
    if (std::string_view("yMdHms").find(c) == std::string_view::npos) {
      throw Exception(NSInvalidArgumentException,
                      std::string("Date pattern letter '") + c + "' is not supported: " + std::string(pattern));
    }
    // A run ends where the letter changes: "HHmm" gives two fields of width 2.
    std::size_t end = i;
    while (end < pattern.size() && pattern[end] == c) ++end;
    pieces_.push_back({c, end - i, {}});
    i = end;
  }
}

std::optional<std::string> DateFormatter::stringFromSeconds(std::int64_t secondsSince1970) const {
  // This check also keeps the year between 1 and 9999, so no field below is negative.
  if (secondsSince1970 < kMinimumSeconds || secondsSince1970 > kMaximumSeconds) return std::nullopt;
  const Civil civil = civilFromSeconds(secondsSince1970);
  std::string out;
  for (const Piece& piece : pieces_) {
    if (piece.field == 0) {
      out += piece.literal;
      continue;
    }
    std::int64_t value = 0;
    switch (piece.field) {
      // Only a width of exactly 2 shortens the year: 1905 gives 5, padded below to "05".
      case 'y': value = piece.width == 2 ? civil.year % 100 : civil.year; break;
      case 'M': value = civil.month; break;
      case 'd': value = civil.day; break;
      case 'H': value = civil.hour; break;
      case 'm': value = civil.minute; break;
      case 's': value = civil.second; break;
      default: break;
    }
    std::string digits = std::to_string(value);
    // The width is a minimum, so longer values are not cut; the comparison also keeps the unsigned
    // subtraction from wrapping.
    if (digits.size() < piece.width) digits.insert(0, piece.width - digits.size(), '0');
    out += digits;
  }
  return out;
}

std::optional<std::string> DateFormatter::stringFromDate(Date date) const {
  // Floor, not truncation: -0.25 must become -1, the last second of 1969, rather than 0.
  const double whole = std::floor(date.timeIntervalSince1970);
  // Checked before the conversion: NaN and infinities fail both comparisons' range.
  if (!(whole >= static_cast<double>(kMinimumSeconds) && whole <= static_cast<double>(kMaximumSeconds))) {
    return std::nullopt;
  }
  return stringFromSeconds(static_cast<std::int64_t>(whole));
}

}  // namespace ns
