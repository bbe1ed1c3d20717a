#pragma once
// Sets of Unicode characters, for checking what a name or a key may hold.
// Character categories come from ICU. Text is UTF-8; an invalid sequence
// counts as U+FFFD, which no set below holds unless it is named in it.

#include <functional>
#include <memory>
#include <string_view>

namespace ns {

class CharacterSet {
 public:
  // Letters, marks and digits of every script: the general categories L*, M* and N*.
  static CharacterSet alphanumericCharacterSet();
  // Letters and marks: the general categories L* and M*.
  static CharacterSet letterCharacterSet();
  // Marks, the characters that combine with a base: the general categories M*.
  static CharacterSet nonBaseCharacterSet();
  // Decimal digits of every script: the general category Nd.
  static CharacterSet decimalDigitCharacterSet();
  // Exactly the characters of the text.
  static CharacterSet characterSetWithCharactersInString(std::string_view characters);

  // The characters of this set and of the other.
  CharacterSet setByFormingUnionWith(const CharacterSet& other) const;
  // The characters both of this set and of the other.
  CharacterSet setByFormingIntersectionWith(const CharacterSet& other) const;
  // Every character not in this set.
  CharacterSet invertedSet() const;

  bool characterIsMember(char32_t character) const;
  // True when every character of the text is a member (the empty text: true).
  bool containsAllCharactersOf(std::string_view text) const;

 private:
  using Predicate = std::function<bool(char32_t)>;
  explicit CharacterSet(Predicate member);
  std::shared_ptr<const Predicate> member_;
};

}  // namespace ns
