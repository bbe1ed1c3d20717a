/*
 * Checks both directions with tables of literal cases, each row giving an input, its settings and
 * the expected result. The decoding table repeats some texts under different readings, so a text
 * that one setting accepts is also seen to fail under another. A failed row prints its base64
 * text.
 */
#include "foundation/Base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Each char converts to an unsigned byte modulo 256, so "\xfb" becomes 0xFB even where char is
// signed.
ns::Data bytes(const std::string& s) { return ns::Data(s.begin(), s.end()); }

// The bytes FB FF BF split into the digits 62, 63, 62, 63, the two values on which the alphabets
// differ. One or two bytes left over bring in the padding.
TEST(Base64Test, EncodesInEitherAlphabetWithOrWithoutPadding) {
  struct Case {
    std::string data;
    ns::Base64Alphabet alphabet;
    bool padded;
    const char* text;
  } cases[] = {
      {"", ns::Base64Alphabet::Standard, true, ""},
      {"f", ns::Base64Alphabet::Standard, true, "Zg=="},
      {"fo", ns::Base64Alphabet::Standard, true, "Zm8="},
      {"foo", ns::Base64Alphabet::Standard, true, "Zm9v"},
      {"f", ns::Base64Alphabet::Standard, false, "Zg"},
      {"\xfb\xff\xbf", ns::Base64Alphabet::Standard, true, "+/+/"},
      {"\xfb\xff\xbf", ns::Base64Alphabet::URLSafe, true, "-_-_"},
      {"\xfb\xff", ns::Base64Alphabet::URLSafe, true, "-_8="},
      {"\xfb\xff", ns::Base64Alphabet::URLSafe, false, "-_8"},
  };
  for (const auto& c : cases) EXPECT_EQ(ns::base64Encode(bytes(c.data), c.alphabet, c.padded), c.text) << c.text;
}

// Each relaxation admits its own texts and nothing else.
TEST(Base64Test, DecodingFollowsTheRulesAskedFor) {
  ns::Base64Reading strict;
  ns::Base64Reading url;
  // The two alphabet flags are independent; leaving this one on would make the reading accept "+"
  // and "/" as well.
  url.standardAlphabet = false;
  url.urlSafeAlphabet = true;
  ns::Base64Reading partial;
  partial.partialPadding = true;
  ns::Base64Reading loose;
  loose.nonZeroTrailingBits = true;
  struct Case {
    const char* text;
    // A reference, so the readings must be declared before the table and outlive it.
    const ns::Base64Reading& reading;
    // An empty optional means the text must be refused, which differs from the empty string that
    // "" decodes to.
    std::optional<std::string> decoded;
  } cases[] = {
      {"", strict, ""},
      {"Zm9v", strict, "foo"},
      {"Zg==", strict, "f"},
      {"Zg", strict, "f"},  // padding may be left out
      {"Zm8", strict, "fo"},
      {"Z", strict, std::nullopt},  // not one whole byte
      {"Zg=", strict, std::nullopt},
      {"Zg=", partial, "f"},
      {"Zm8==", partial, std::nullopt},  // more padding than the group lacks
      {"Zm9v=", partial, std::nullopt},
      {"Zh==", strict, std::nullopt},  // bits below the byte that are not zero
      {"Zh==", loose, "f"},
      {"+/+/", strict, "\xfb\xff\xbf"},
      {"-_-_", strict, std::nullopt},
      {"-_-_", url, "\xfb\xff\xbf"},
      {"+/+/", url, std::nullopt},
      {"Zg==Zg==", strict, std::nullopt},  // padding only at the end
      {"====", partial, std::nullopt},
      {"Zm9v\n", strict, std::nullopt},
      {"Zm 9v", strict, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = ns::base64Decode(c.text, c.reading);
    if (c.decoded) {
      // An empty optional is not equal to any bytes, so a wrong refusal fails the check without
      // being dereferenced.
      EXPECT_EQ(decoded, bytes(*c.decoded)) << c.text;
    } else {
      EXPECT_EQ(decoded, std::nullopt) << c.text;
    }
  }
}

}  // namespace
