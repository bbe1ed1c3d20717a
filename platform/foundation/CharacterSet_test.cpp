#include "foundation/CharacterSet.h"

#include <gtest/gtest.h>

#include "foundation/StringCompare.h"

namespace {

using ns::CharacterSet;

TEST(CharacterSetTest, AlphanumericsAreLettersMarksAndDigitsOfEveryScript) {
  const CharacterSet set = CharacterSet::alphanumericCharacterSet();
  struct Case {
    const char* text;
    bool member;
  } cases[] = {
      {"azAZ09", true},
      {"\xC3\xA9", true},              // é, a letter
      {"\xD0\xB4", true},              // Cyrillic de
      {"\xE4\xB8\xAD", true},          // a CJK ideograph
      {"e\xCC\x81", true},             // e and a combining acute accent (a mark)
      {"\xD9\xA3", true},              // Arabic-Indic digit three
      {"\xE2\x85\xA0", true},          // Roman numeral one (a letter number)
      {"\xC2\xBD", true},              // one half (another number)
      {" ", false},
      {"-", false},
      {"_", false},
      {".", false},
      {"/", false},
      {"\xF0\x9F\x98\x80", false},     // an emoji is a symbol
      {"\xFF", false},                 // invalid UTF-8 reads as U+FFFD, a symbol
      {"\xC2\xA0", false},             // no-break space
  };
  for (const auto& c : cases) EXPECT_EQ(set.containsAllCharactersOf(c.text), c.member) << c.text;
  EXPECT_TRUE(set.containsAllCharactersOf(""));
  EXPECT_FALSE(set.characterIsMember(0x110000));
}

TEST(CharacterSetTest, UnionAndInversion) {
  const CharacterSet name =
      CharacterSet::alphanumericCharacterSet().setByFormingUnionWith(CharacterSet::characterSetWithCharactersInString("-_"));
  EXPECT_TRUE(name.containsAllCharactersOf("my-app_2"));
  EXPECT_FALSE(name.containsAllCharactersOf("my app"));
  EXPECT_FALSE(name.containsAllCharactersOf("my.app"));
  const CharacterSet outside = name.invertedSet();
  EXPECT_TRUE(outside.characterIsMember(U' '));
  EXPECT_FALSE(outside.characterIsMember(U'a'));
  const CharacterSet listed = CharacterSet::characterSetWithCharactersInString("\xC3\xA9x");
  EXPECT_TRUE(listed.characterIsMember(U'\u00e9'));
  EXPECT_TRUE(listed.characterIsMember(U'x'));
  EXPECT_FALSE(listed.characterIsMember(U'e'));
}

// Letters include marks (as the platform's letter set does); subtracting the
// marks leaves the L* categories, which is what names are checked against.
TEST(CharacterSetTest, LettersMarksAndDecimalDigits) {
  const CharacterSet letters = CharacterSet::letterCharacterSet();
  const CharacterSet marks = CharacterSet::nonBaseCharacterSet();
  const CharacterSet baseLetters = letters.setByFormingIntersectionWith(marks.invertedSet());
  const CharacterSet digits = CharacterSet::decimalDigitCharacterSet();
  struct Case {
    const char* text;
    bool letter, mark, baseLetter, digit;
  } cases[] = {
      {"a", true, false, true, false},
      {"\xC3\xA9", true, false, true, false},          // é precomposed
      {"\xCC\x81", true, true, false, false},          // combining acute accent
      {"\xF0\x9D\x90\x80", true, false, true, false},  // mathematical bold A, outside the basic plane
      {"\xE4\xB8\xAD", true, false, true, false},      // a CJK ideograph (Lo)
      {"7", false, false, false, true},
      {"\xD9\xA3", false, false, false, true},          // Arabic-Indic digit three
      {"\xE2\x85\xA0", false, false, false, false},    // Roman numeral one: a letter number, not a decimal digit
      {"\xC2\xBD", false, false, false, false},         // one half
      {"_", false, false, false, false},
      {"\xFF", false, false, false, false},              // invalid UTF-8: U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(letters.containsAllCharactersOf(c.text), c.letter);
    EXPECT_EQ(marks.containsAllCharactersOf(c.text), c.mark);
    EXPECT_EQ(baseLetters.containsAllCharactersOf(c.text), c.baseLetter);
    EXPECT_EQ(digits.containsAllCharactersOf(c.text), c.digit);
  }
}

TEST(StringCompareTest, CaseIsIgnoredAndTheOrderIsByCodePoint) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"abc", "ABC", 0},
      {"Apple", "banana", -1},
      {"apple", "Banana", -1},
      {"Zeta", "alpha", 1},
      {"a-b", "a/b", -1},  // "-" before "/"
      {"a/b", "a0", -1},   // "/" before digits
      {"os-version/6", "vvd-ios/1", -1},
      {"STRASSE", "stra\xC3\x9F" "e", 0},  // full folding: sharp s is "ss"
      {"", "a", -1},
      {"ab", "a", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ns::caseInsensitiveCompare(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(ns::caseInsensitiveCompare(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace
