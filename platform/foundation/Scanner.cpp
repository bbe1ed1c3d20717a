/*
 * Reads strings, character runs and numbers from a text held in memory, moving a byte offset,
 * location_, forward as it goes. Each scan first asks skip() where the skippable characters end,
 * then matches from there. On success it stores the new offset and fills the output pointer if one
 * was given. On failure it returns false and leaves both untouched, so a caller can try another
 * scan from the same place.
 */
#include "foundation/Scanner.h"

#include <limits>

#include "foundation/Error.h"
#include "foundation/Unicode.h"

namespace ns {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Scanner::Scanner(std::string text) : text_(std::move(text)) {}

// The end of the text itself is allowed. Anything larger would make the substr() call in
// scanString throw.
void Scanner::setScanLocation(std::size_t location) {
  if (location > text_.size()) {
    throw Exception(NSRangeException, "Scan location " + std::to_string(location) + " is past the end of the text (" +
                                          std::to_string(text_.size()) + " bytes)");
  }
  location_ = location;
}

std::size_t Scanner::skip() const {
  std::size_t pos = location_;
  if (!skipped_) return pos;
  while (pos < text_.size()) {
    // Decoding advances a copy, so the first character outside the set is not consumed.
    std::size_t next = pos;
    if (!skipped_->characterIsMember(decodeUTF8(text_, next))) break;
    pos = next;
  }
  return pos;
}

bool Scanner::isAtEnd() const { return skip() >= text_.size(); }

bool Scanner::scanString(std::string_view text, std::string* into) {
  const std::size_t start = skip();
  // Empty text is refused because it would match without advancing.
  if (text.empty() || std::string_view(text_).substr(start, text.size()) != text) return false;
  location_ = start + text.size();
  if (into) *into = std::string(text);
  return true;
}

bool Scanner::scanCharactersFromSet(const CharacterSet& set, std::string* into) {
  const std::size_t start = skip();
  std::size_t pos = start;
  while (pos < text_.size()) {
    std::size_t next = pos;
    if (!set.characterIsMember(decodeUTF8(text_, next))) break;
    pos = next;
  }
  if (pos == start) return false;
  location_ = pos;
  if (into) *into = text_.substr(start, pos - start);
  return true;
}

bool Scanner::scanUpToString(std::string_view text, std::string* into) {
  const std::size_t start = skip();
  std::size_t end = text.empty() ? std::string::npos : text_.find(text, start);
  // When the text isn't found, everything left is taken. A match right at the start returns false,
  // as nothing precedes it.
  if (end == std::string::npos) end = text_.size();
  if (end == start) return false;
  location_ = end;
  if (into) *into = text_.substr(start, end - start);
  return true;
}

bool Scanner::scanInteger(std::int64_t* value) {
  const std::size_t start = skip();
  std::size_t pos = start;
  bool negative = false;
  if (pos < text_.size() && (text_[pos] == '+' || text_[pos] == '-')) negative = text_[pos++] == '-';
  if (pos >= text_.size() || !isDigit(text_[pos])) return false;
  // Accumulated as a negative number, which reaches INT64_MIN without overflow.
  std::int64_t result = 0;
  bool overflow = false;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; pos < text_.size() && isDigit(text_[pos]); ++pos) {
    const int digit = text_[pos] - '0';
    // Digits past the limit are still consumed, so location_ ends after the whole number.
    if (overflow) continue;
    // Division truncates toward zero, making this exact: after -922337203685477580, digit 8 gives
    // INT64_MIN, while 9 overflows.
    if (result < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    result = result * 10 - digit;
  }
  std::int64_t answer;
  if (negative) {
    answer = overflow ? kMin : result;
  } else if (overflow || result == kMin) {
    // INT64_MIN has no positive counterpart, so negating it would overflow.
    answer = std::numeric_limits<std::int64_t>::max();
  } else {
    answer = -result;
  }
  location_ = pos;
  if (value) *value = answer;
  return true;
}

bool Scanner::scanHexLongLong(std::uint64_t* value) {
  const std::size_t start = skip();
  std::size_t pos = start;
  // The prefix is skipped only if a hex digit follows; "0xg" scans as 0 and stops at the x.
  if (pos + 2 < text_.size() && text_[pos] == '0' && (text_[pos + 1] == 'x' || text_[pos + 1] == 'X') &&
      hexValue(text_[pos + 2]) >= 0) {
    pos += 2;
  }
  if (pos >= text_.size() || hexValue(text_[pos]) < 0) return false;
  std::uint64_t result = 0;
  bool overflow = false;
  for (; pos < text_.size() && hexValue(text_[pos]) >= 0; ++pos) {
    // A value above max >> 4 already uses its top four bits, which the shift would lose.
    if (result > (std::numeric_limits<std::uint64_t>::max() >> 4)) overflow = true;
    if (!overflow) result = (result << 4) | static_cast<std::uint64_t>(hexValue(text_[pos]));
  }
  location_ = pos;
  if (value) *value = overflow ? std::numeric_limits<std::uint64_t>::max() : result;
  return true;
}

}  // namespace ns
