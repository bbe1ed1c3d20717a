/*
 * Represents a character set as a predicate over one code point: the factories wrap a test, and
 * the set operations wrap their operands' tests. The predicate sits behind a shared pointer to
 * const, so a combined set keeps its operands' tests alive after the operands are gone. Text is
 * checked by decoding it one character at a time.
 */
#include "foundation/CharacterSet.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/Unicode.h"

namespace ns {

namespace {

// The bound is tested before the cast to ICU's signed type, so 0x110000 and above match no
// category.
bool inCategories(char32_t c, std::uint32_t mask) {
  return c <= 0x10FFFF && (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

}  // namespace

CharacterSet::CharacterSet(Predicate member) : member_(std::make_shared<const Predicate>(std::move(member))) {}

CharacterSet CharacterSet::alphanumericCharacterSet() {
  return CharacterSet([](char32_t c) { return inCategories(c, U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK); });
}

CharacterSet CharacterSet::letterCharacterSet() {
  return CharacterSet([](char32_t c) { return inCategories(c, U_GC_L_MASK | U_GC_M_MASK); });
}

CharacterSet CharacterSet::nonBaseCharacterSet() {
  return CharacterSet([](char32_t c) { return inCategories(c, U_GC_M_MASK); });
}

CharacterSet CharacterSet::decimalDigitCharacterSet() {
  return CharacterSet([](char32_t c) { return inCategories(c, U_GC_ND_MASK); });
}

CharacterSet CharacterSet::characterSetWithCharactersInString(std::string_view characters) {
  std::vector<char32_t> members;
  for (std::size_t pos = 0; pos < characters.size();) members.push_back(decodeUTF8(characters, pos));
  // std::unique drops only adjacent duplicates and the binary search needs sorted input, so the
  // sort comes first.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return CharacterSet(
      [members = std::move(members)](char32_t c) { return std::binary_search(members.begin(), members.end(), c); });
}

CharacterSet CharacterSet::setByFormingUnionWith(const CharacterSet& other) const {
  return CharacterSet([a = member_, b = other.member_](char32_t c) { return (*a)(c) || (*b)(c); });
}

CharacterSet CharacterSet::setByFormingIntersectionWith(const CharacterSet& other) const {
  return CharacterSet([a = member_, b = other.member_](char32_t c) { return (*a)(c) && (*b)(c); });
}

// A plain negation: the inverse of a category set also answers true for values above 0x10FFFF.
CharacterSet CharacterSet::invertedSet() const {
  return CharacterSet([a = member_](char32_t c) { return !(*a)(c); });
}

bool CharacterSet::characterIsMember(char32_t character) const { return (*member_)(character); }

bool CharacterSet::containsAllCharactersOf(std::string_view text) const {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!characterIsMember(decodeUTF8(text, pos))) return false;
  }
  return true;
}

}  // namespace ns
