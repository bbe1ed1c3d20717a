/*
 * Checks the string helpers with one-byte, multi-byte and malformed UTF-8, where byte, UTF-16 and
 * UTF-32 counts differ.
 */
#include "measurement/core/VUZStringUtilities.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(VUZStringUtilitiesTest, UTF32LengthCountsCharacters) {
  EXPECT_EQ(vuz_UTF32Length(""), 0u);
  EXPECT_EQ(vuz_UTF32Length("abc"), 3u);
  EXPECT_EQ(vuz_UTF32Length("\xc3\xa9"), 1u);
  EXPECT_EQ(vuz_UTF32Length("\xf0\x9f\x98\x80"), 1u) << "one emoji, two UTF-16 units";
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(vuz_UTF32Length("a\xff" "b"), 3u) << "a bad byte counts as one replacement";
}

TEST(VUZStringUtilitiesTest, UTF32BytesAreWholeCharactersWithinTheLimit) {
  // The 0xaa fill tells bytes that were never written from zero bytes that were.
  std::vector<std::uint8_t> buffer(16, 0xaa);
  EXPECT_EQ(vuz_getUTF32Bytes("a\xf0\x9f\x98\x80", buffer.data(), 7), 4u) << "room for one character only";
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_EQ(buffer[4], 0xaa);
  EXPECT_EQ(vuz_getUTF32Bytes("a\xf0\x9f\x98\x80", buffer.data(), 16), 8u);
  // U+1F600 with its lowest byte first is 00 f6 01 00.
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 8),
            (std::vector<std::uint8_t>{'a', 0, 0, 0, 0x00, 0xf6, 0x01, 0x00}));
  EXPECT_EQ(vuz_getUTF32Bytes("abc", nullptr, 16), 0u);
}

TEST(VUZStringUtilitiesTest, BitStrings) {
  struct Case {
    const char* bits;
    std::int64_t index;
    bool enabled;
  };
  // In the last case the accented letter takes two bytes but one UTF-16 unit, so the "1" has index
  // 1, not 2.
  const Case cases[] = {
      {"0101", 1, true},  {"0101", 0, false}, {"0101", 3, true},  {"0101", 4, false},
      {"0101", -1, false}, {"", 0, false},    {"\xc3\xa9" "1", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bits) + " @" + std::to_string(c.index));
    EXPECT_EQ(isBitEnabledAtIndex(c.bits, c.index), c.enabled);
  }
}

}  // namespace
