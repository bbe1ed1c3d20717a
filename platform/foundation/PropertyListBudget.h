#pragma once
// What the two forms of property lists share, inside foundation only (the
// public interface is PropertyList.h): the one budget their readers and
// writers count against, the failure they throw, and the epoch of their
// dates.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/Limits.h"

namespace ns::propertylist {

// What a reader or writer throws; PropertyList turns it into the error of
// the direction (NSPropertyListReadCorruptError, NSPropertyListWriteInvalidError).
struct Failure {
  std::string why;
};

// Property-list dates count seconds from 2001-01-01T00:00:00Z, ns::Date from 1970.
inline constexpr double kEpoch2001 = 978307200.0;

inline constexpr std::size_t kMaxDepth = limits::kPropertyListMaxDepth;

// True when every byte is ASCII, eight bytes at a time.
inline bool isASCII(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

// What the text of a string or key costs, in the bytes of the binary form:
// one a character of ASCII text, two a UTF-16 unit of any other (invalid
// UTF-8 counted as the U+FFFD the writers put in its place).
std::uint64_t textCost(std::string_view utf8);

// The one budget (limits::kPropertyListBudgetBytes), counted as objects
// occur, at every occurrence: every object costs
// limits::kPropertyListObjectBytes, plus the bytes of its text or data.
class Budget {
 public:
  // One more object holding `bytes` of text or data; throws once past the budget.
  void spend(std::uint64_t bytes) {
    spent_ += limits::kPropertyListObjectBytes + bytes;
    if (spent_ > limits::kPropertyListBudgetBytes) throw Failure{tooLarge()};
  }
  // Bytes of an object counted already, or a part counted on its own (each
  // part at most the budget, so no sum overflows).
  void add(std::uint64_t cost) {
    spent_ += cost;
    if (spent_ > limits::kPropertyListBudgetBytes) throw Failure{tooLarge()};
  }
  // What is left of the budget: for text read in pieces, before more of it is kept.
  std::uint64_t left() const { return limits::kPropertyListBudgetBytes - spent_; }
  std::uint64_t spent() const { return spent_; }

  static std::string tooLarge();

 private:
  std::uint64_t spent_ = 0;
};

}  // namespace ns::propertylist
