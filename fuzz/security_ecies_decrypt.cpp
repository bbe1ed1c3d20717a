// ECIES decryption of arbitrary bytes with a fixed P-256 private key held in
// memory (the checked-in corpus holds ciphertexts made for it): a plaintext
// 82 bytes shorter than the input, or errSecDecode / errSecAuthFailed. The
// same bytes taken as a plaintext encrypt for the key, decrypt back to
// themselves, and no longer decrypt once any one bit of the ciphertext
// (chosen by the input) is changed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "security/SecBase.h"
#include "security/SecItem.h"
#include "security/SecKey.h"

namespace {

ns::Data fromHex(const char* s) {
  ns::Data out;
  for (; s[0] && s[1]; s += 2) {
    const char pair[3] = {s[0], s[1], 0};
    out.push_back(static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16)));
  }
  return out;
}

SecKeyRef fixedKey() {
  const ns::Data keyData = fromHex(
      "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f"
      "5177a3c2"
      "94d4462299c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  SecKeyRef key = SecKeyCreateWithData(
      keyData, {{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}, {kSecAttrKeyClass, kSecAttrKeyClassPrivate}},
      nullptr);
  if (!key) std::abort();
  return key;
}

// Version byte, ephemeral public key and tag.
constexpr std::size_t kOverhead = 1 + 65 + 16;

bool refused(const ns::Error& error) { return error.code == errSecDecode || error.code == errSecAuthFailed; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SecKeyRef key = fixedKey();
  static const SecKeyRef publicKey = SecKeyCopyPublicKey(key);
  const auto& algorithm = kSecKeyAlgorithmECIESEncryptionCofactorX963SHA256AESGCM;
  const ns::Data input(data, data + size);
  ns::Error error;
  if (auto plaintext = SecKeyCreateDecryptedData(key, algorithm, input, &error)) {
    if (plaintext->size() + kOverhead != size) std::abort();
  } else if (!refused(error)) {
    std::abort();
  }

  auto ciphertext = SecKeyCreateEncryptedData(publicKey, algorithm, input, &error);
  if (!ciphertext || ciphertext->size() != size + kOverhead) std::abort();
  auto back = SecKeyCreateDecryptedData(key, algorithm, *ciphertext, &error);
  if (!back || *back != input) std::abort();
  // Every byte is authenticated.
  const std::size_t at = size == 0 ? 0 : data[0] * 256u + data[size - 1];
  (*ciphertext)[at % ciphertext->size()] ^= static_cast<std::uint8_t>(1u << (at % 8));
  error = {};
  if (SecKeyCreateDecryptedData(key, algorithm, *ciphertext, &error) || !refused(error)) std::abort();
  return 0;
}
