// The secure storage's opener of stored sealed values (12-byte nonce, the
// ciphertext, the last 16 bytes as tag) over arbitrary bytes: it answers the
// plaintext or an error status, never anything else. The same bytes taken as
// a value seal, open back to themselves, and fail authentication once any
// one bit (chosen by the input) is changed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "secure_storage_darwin/SecureStorageEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CryptoKit::SymmetricKey key(ns::Data(32, 0x42));
  const ns::Data input(data, data + size);
  try {
    const ns::Data plaintext = SecureStorageEngine::openSealedValue(input, key);
    if (plaintext.size() + 28 != size) std::abort();
  } catch (const OSSecError& e) {
    if (e.status != errSecDecode && e.status != errSecAuthFailed) std::abort();
  }

  ns::Data sealed = SecureStorageEngine::sealValue(input, key);
  if (SecureStorageEngine::openSealedValue(sealed, key) != input) std::abort();
  const std::size_t at = size == 0 ? 0 : data[0] * 256u + data[size - 1];
  sealed[at % sealed.size()] ^= static_cast<std::uint8_t>(1u << (at % 8));
  try {
    SecureStorageEngine::openSealedValue(sealed, key);
    std::abort();
  } catch (const OSSecError& e) {
    if (e.status != errSecAuthFailed) std::abort();
  }
  return 0;
}
