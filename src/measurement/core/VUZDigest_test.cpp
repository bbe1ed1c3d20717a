/*
 * Checks the digest strings against known MD5 results, then the 64-bit number, first on plain byte
 * sequences and then on real digests.
 */
#include "measurement/core/VUZDigest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The span only points into the string. A temporary made from a literal lives until the end of the
// full expression, so the result may be passed straight to a call but not kept.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(VUZDigestTest, MD5OfTheReferenceVectors) {
  struct Case {
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(vuz_MD5String(c.input), c.digest);
  }
  // The byte 0xff occurs nowhere in valid UTF-8, so the text is refused before it is hashed.
  EXPECT_EQ(vuz_MD5String(std::string("\xff\xfe", 2)), std::nullopt) << "not UTF-8";
}

TEST(VUZDigestTest, FingerprintIsTheDigestsLastEightBytesAsASignedNumber) {
  EXPECT_EQ(vuz_64LeastSignificantBits({}), 0);
  const std::vector<std::uint8_t> three = {1, 2, 3};
  EXPECT_EQ(vuz_64LeastSignificantBits(three), 1 * 65536 + 2 * 256 + 3);
  std::vector<std::uint8_t> twenty(20);
  for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<std::uint8_t>(i);
  // Each byte holds its own index, so the expected number spells out which were read: 12 (0x0c) to
  // 19 (0x13), the first of them highest.
  EXPECT_EQ(vuz_64LeastSignificantBits(twenty), 0x0c0d0e0f10111213);

  // MD5("") ends e9800998ecf8427e: byte 8 is 0xe9, so the fingerprint is negative.
  EXPECT_EQ(vuz_64LSBMD5(bytes("")), static_cast<std::int64_t>(0xe9800998ecf8427eULL));
  EXPECT_LT(vuz_64LSBMD5(bytes("")), 0);
  // MD5("a") ends 31c399e269772661: byte 8 is 0x31.
  EXPECT_EQ(vuz_64LSBMD5(bytes("a")), 0x31c399e269772661);
}

}  // namespace
