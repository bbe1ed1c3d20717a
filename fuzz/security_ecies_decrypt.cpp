// ECIES decryption of arbitrary bytes with a fixed P-256 private key held in
// memory (the checked-in corpus holds ciphertexts made for it).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SecKeyRef key = fixedKey();
  ns::Error error;
  SecKeyCreateDecryptedData(key, kSecKeyAlgorithmECIESEncryptionCofactorX963SHA256AESGCM, ns::Data(data, data + size),
                            &error);
  return 0;
}
