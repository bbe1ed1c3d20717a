// The secure storage's opener of stored sealed values (12-byte nonce, the
// ciphertext, the last 16 bytes as tag) over arbitrary bytes: it answers the
// plaintext or an error status, never anything else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "secure_storage_darwin/SecureStorageEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CryptoKit::SymmetricKey key(ns::Data(32, 0x42));
  const ns::Data sealed(data, data + size);
  try {
    const ns::Data plaintext = SecureStorageEngine::openSealedValue(sealed, key);
    if (plaintext.size() + 28 != size) std::abort();
  } catch (const OSSecError& e) {
    if (e.status != errSecDecode && e.status != errSecAuthFailed) std::abort();
  }
  return 0;
}
