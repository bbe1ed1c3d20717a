/*
 * Tests the AES-GCM wrapper, the digest functions and the random source. Sealing is checked
 * against published vectors and by round trips, then by changing the box, the key or the
 * authenticated data and expecting a specific error code. Two helpers carry most tests: one turns
 * hex text into bytes, the other runs a callable and returns the code of the CryptoKitError it
 * throws.
 */
#include "security/CryptoKit.h"

#include <gtest/gtest.h>

#include <string>

#include "security/CommonDigest.h"
#include "security/SecBase.h"
#include "security/SecRandom.h"

namespace {

using CryptoKit::CryptoKitError;
using CryptoKit::SymmetricKey;
using CryptoKit::SymmetricKeySize;
namespace GCM = CryptoKit::AES::GCM;

// Reads two digits per byte and ignores an unpaired last digit, so "0a1" gives the single byte
// 0x0a.
ns::Data hex(const std::string& s) {
  ns::Data out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

ns::Data bytes(const std::string& s) { return ns::Data(s.begin(), s.end()); }

template <class F>
CryptoKitError::Code thrownCode(F f) {
  try {
    f();
  } catch (const CryptoKitError& e) {
    return e.code();
  }
  // The failure is recorded here, because the fallback code returned below could equal the one a
  // caller expects. Exceptions of other types pass through to the test framework.
  ADD_FAILURE() << "nothing thrown";
  return CryptoKitError::Code::underlyingCoreCryptoError;
}

// The published AES-256 GCM test vectors (cases 13 to 16).
TEST(AesGcm, PublishedVectors) {
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b391aafd255";
  const std::string c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
      "bcc9f662898015ad";
  // Case 16 cuts the 128-digit strings of case 15 to 120 digits. That is 60 bytes, or three AES
  // blocks and 12 bytes, so it covers a partial last block as well as authenticated data. Case 13
  // has neither message nor authenticated data and checks the tag alone.
  struct Case {
    const char* name;
    std::string key, iv, plaintext, aad, ciphertext, tag;
  } cases[] = {
      {"13", std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"15", k15, "cafebabefacedbaddecaf888", p15, "", c15, "b094dac5d93471bdec1a502270e3cc6c"},
      {"16", k15, "cafebabefacedbaddecaf888", p15.substr(0, 120), "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       c15.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SymmetricKey key(hex(c.key));
    auto box = GCM::seal(hex(c.plaintext), key, GCM::Nonce(hex(c.iv)), hex(c.aad));
    EXPECT_EQ(box.ciphertext(), hex(c.ciphertext));
    EXPECT_EQ(box.tag(), hex(c.tag));
    // Opens a box built from the published values, not the one just sealed, so that an error
    // shared by both directions cannot cancel itself out.
    GCM::SealedBox parsed(GCM::Nonce(hex(c.iv)), hex(c.ciphertext), hex(c.tag));
    EXPECT_EQ(GCM::open(parsed, key, hex(c.aad)), hex(c.plaintext));
  }
}

TEST(AesGcm, CombinedLayoutAndRoundTrip) {
  SymmetricKey key(SymmetricKeySize::bits256);
  EXPECT_EQ(key.bitCount(), 256u);
  auto empty = GCM::seal({}, key);
  // An empty message leaves only nonce and tag: 12 + 0 + 16 = 28.
  EXPECT_EQ(empty.combined().size(), 28u);
  EXPECT_TRUE(GCM::open(GCM::SealedBox(empty.combined()), key).empty());

  const ns::Data message = bytes("héllo, wörld");
  auto a = GCM::seal(message, key);
  auto b = GCM::seal(message, key);
  EXPECT_NE(a.combined(), b.combined()) << "a fresh nonce for every seal";
  const ns::Data combined = a.combined();
  // The size counts bytes, not characters: accented letters take more than one byte in UTF-8.
  // ASSERT stops the test here, since the next line slices the first 12 bytes.
  ASSERT_EQ(combined.size(), 12 + message.size() + 16);
  EXPECT_EQ(ns::Data(combined.begin(), combined.begin() + 12), a.nonce().data());
  EXPECT_EQ(GCM::open(GCM::SealedBox(combined), key), message);
}

TEST(AesGcm, EveryChangedByteFailsAuthentication) {
  SymmetricKey key(SymmetricKeySize::bits256);
  const ns::Data combined = GCM::seal(bytes("secret value"), key).combined();
  // The 12-byte message gives 40 combined bytes, so the loop reaches the nonce (0 to 11), the
  // ciphertext (12 to 23) and the tag (24 to 39).
  for (std::size_t i = 0; i < combined.size(); ++i) {
    ns::Data tampered = combined;
    // Flipping one bit guarantees that the byte differs from the original, whatever its random
    // value.
    tampered[i] ^= 0x01;
    EXPECT_EQ(thrownCode([&] { GCM::open(GCM::SealedBox(tampered), key); }),
              CryptoKitError::Code::authenticationFailure)
        << "byte " << i;
  }
  SymmetricKey other(SymmetricKeySize::bits256);
  EXPECT_EQ(thrownCode([&] { GCM::open(GCM::SealedBox(combined), other); }),
            CryptoKitError::Code::authenticationFailure);
  // The box was sealed without authenticated data, so supplying some on opening must fail even
  // with the right key.
  EXPECT_EQ(thrownCode([&] { GCM::open(GCM::SealedBox(combined), key, bytes("aad")); }),
            CryptoKitError::Code::authenticationFailure);
}

TEST(AesGcm, SizesAreChecked) {
  using Code = CryptoKitError::Code;
  // 11 and 13 sit on either side of the only accepted length, 12.
  EXPECT_EQ(thrownCode([] { GCM::Nonce(ns::Data(11)); }), Code::incorrectParameterSize);
  EXPECT_EQ(thrownCode([] { GCM::Nonce(ns::Data(13)); }), Code::incorrectParameterSize);
  EXPECT_EQ(thrownCode([] { GCM::SealedBox(GCM::Nonce(), {}, ns::Data(15)); }), Code::incorrectParameterSize);
  EXPECT_EQ(thrownCode([] { GCM::SealedBox(ns::Data(27)); }), Code::incorrectParameterSize);
  // The key constructor accepts 20 bytes; the error comes from seal.
  EXPECT_EQ(thrownCode([] { GCM::seal({}, SymmetricKey(ns::Data(20))); }), Code::incorrectKeySize);
  for (auto size : {SymmetricKeySize::bits128, SymmetricKeySize::bits192, SymmetricKeySize::bits256}) {
    SymmetricKey key(size);
    EXPECT_EQ(GCM::open(GCM::seal(bytes("x"), key), key), bytes("x"));
  }
}

TEST(Digest, KnownAnswers) {
  const std::string abc = "abc";
  unsigned char sha1[CC_SHA1_DIGEST_LENGTH];
  unsigned char sha256[CC_SHA256_DIGEST_LENGTH];
  CC_SHA1(abc.data(), 3, sha1);
  CC_SHA256(abc.data(), 3, sha256);
  EXPECT_EQ(ns::Data(sha1, sha1 + 20), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  EXPECT_EQ(ns::Data(sha256, sha256 + 32), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // A null pointer with length zero must give the digest of the empty message.
  CC_SHA1(nullptr, 0, sha1);
  EXPECT_EQ(ns::Data(sha1, sha1 + 20), hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

TEST(Random, CopyBytes) {
  ns::Data a(32), b(32);
  ASSERT_EQ(SecRandomCopyBytes(kSecRandomDefault, a.size(), a.data()), errSecSuccess);
  ASSERT_EQ(SecRandomCopyBytes(kSecRandomDefault, b.size(), b.data()), errSecSuccess);
  EXPECT_NE(a, b);
  // A null destination is an error only when bytes are requested; a count of zero succeeds.
  EXPECT_EQ(SecRandomCopyBytes(kSecRandomDefault, 4, nullptr), errSecParam);
  EXPECT_EQ(SecRandomCopyBytes(kSecRandomDefault, 0, nullptr), errSecSuccess);
}

}  // namespace
