#include "foundation/Unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(UnicodeTest, UTF16Length) {
  struct Case {
    std::string text;
    size_t units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},             // é
      {"\xE2\x82\xAC", 1},         // €
      {"\xF0\x9F\x98\x80", 2},     // an emoji needs a surrogate pair
      {"a\xFF" "b", 3},            // an invalid byte counts as one U+FFFD
      {"\xE2\x82", 2},             // a truncated sequence: each byte is replaced
      {"\xED\xA0\x80", 3},         // an encoded surrogate is invalid
      {"\xC0\xAF", 2},             // an overlong form is invalid
      {"\xF4\x90\x80\x80", 4},     // past U+10FFFF
  };
  for (auto& c : cases) EXPECT_EQ(ns::utf16Length(c.text), c.units) << c.text;
}

TEST(UnicodeTest, Conversions) {
  std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(ns::utf8ToUTF16(text), u"a\u00e9\U0001F600");
  EXPECT_EQ(ns::utf16ToUTF8(u"a\u00e9\U0001F600"), text);
  std::u16string lone = u"x";
  lone += static_cast<char16_t>(0xD800);
  lone += u"y";
  EXPECT_EQ(ns::utf16ToUTF8(lone), "x\xEF\xBF\xBDy");
  EXPECT_TRUE(ns::isValidUTF8(text));
  EXPECT_FALSE(ns::isValidUTF8("\x80"));
  EXPECT_EQ(ns::sanitizeUTF8("a\x80" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
