#pragma once
// Internal to the security layer: P-256 key pairs and the ECIES format
// described in SecKey.h. Secrets are 32-byte big-endian scalars; public keys
// are 65-byte X9.63 uncompressed points.

#include <cstddef>
#include <cstdint>

#include "foundation/Value.h"
#include "security/SecBase.h"

namespace p256 {

inline constexpr std::size_t kSecretSize = 32;
inline constexpr std::size_t kPublicKeySize = 65;

// Wipes the secret when it goes away.
struct KeyPair {
  ns::Data secret;
  ns::Data publicKey;
  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair();
};

bool generate(KeyPair* out);
// False unless `secret` is a scalar in [1, n-1]; fills the matching public key.
bool publicKeyFromSecret(const ns::Data& secret, ns::Data* publicKey);
// True for a 65-byte uncompressed point on the curve.
bool isValidPublicKey(const ns::Data& publicKey);

}  // namespace p256

namespace ecies {

inline constexpr std::uint8_t kVersion = 0x01;
inline constexpr std::size_t kHeaderSize = 1 + p256::kPublicKeySize;
inline constexpr std::size_t kOverhead = kHeaderSize + 16;

// errSecParam for an invalid recipient key. `ephemeralSecret` (tests only)
// fixes the ephemeral key instead of drawing a new one.
OSStatus encrypt(const ns::Data& recipientPublicKey, const ns::Data& plaintext, ns::Data* out,
                 const ns::Data* ephemeralSecret = nullptr);
// errSecDecode for a malformed ciphertext, errSecAuthFailed when it does not verify.
OSStatus decrypt(const ns::Data& recipientSecret, const ns::Data& recipientPublicKey, const ns::Data& ciphertext,
                 ns::Data* out);

}  // namespace ecies
