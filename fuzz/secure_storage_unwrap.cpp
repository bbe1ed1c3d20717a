// Unwrapping of a stored wrapped key over arbitrary bytes: the key bytes or
// errSecAuthFailed, never anything else. The same bytes wrapped under the
// key's public half unwrap to themselves.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "secure_storage_darwin/SecureStorageEngine.h"
#include "security/SecItem.h"
#include "security/SecKey.h"

namespace {

// A fixed P-256 key of this fuzzer (04 || X || Y || K), so that the corpus
// can hold data wrapped under its public half.
const ns::Data kPrivateKey = {0x04, 0x23, 0x3b, 0x05, 0xd9, 0x88, 0x80, 0x61, 0xd2, 0x0e, 0x7d, 0xad, 0x99, 0x36,
                              0x1c, 0xe1, 0xb2, 0x64, 0x6c, 0x49, 0xfc, 0x45, 0x1a, 0x7a, 0x82, 0x5c, 0xf0, 0x02,
                              0x07, 0x34, 0x48, 0x02, 0x45, 0xee, 0xf4, 0x53, 0x45, 0x77, 0xaf, 0x01, 0x97, 0xdb,
                              0x9b, 0x09, 0x27, 0x93, 0xff, 0xf8, 0xdc, 0x7d, 0x86, 0x38, 0x22, 0x4d, 0xf9, 0xe6,
                              0xe7, 0x86, 0x32, 0x83, 0xc8, 0x07, 0xa6, 0xb7, 0x74, 0x1f, 0x0e, 0x12, 0xcb, 0xcb,
                              0xa9, 0xe5, 0x8d, 0xbf, 0x65, 0xf4, 0xff, 0x07, 0x43, 0xe4, 0xcc, 0xab, 0xa4, 0x1b,
                              0xb4, 0x2f, 0xb3, 0x2e, 0xcd, 0x10, 0x50, 0x01, 0x3d, 0x6e, 0xff, 0xa4, 0x8e};

SecKeyRef privateKey() {
  static const SecKeyRef key = [] {
    SecKeyRef k = SecKeyCreateWithData(
        kPrivateKey, {{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}, {kSecAttrKeyClass, kSecAttrKeyClassPrivate}},
        nullptr);
    if (!k) std::abort();
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SecKeyRef publicKey = SecKeyCopyPublicKey(privateKey());
  const ns::Data input(data, data + size);
  try {
    SecureStorageEngine::unwrapSymmetricKey(input, privateKey());
  } catch (const OSSecError& e) {
    if (e.status != errSecAuthFailed) std::abort();
  }
  const ns::Data wrapped = SecureStorageEngine::wrapSymmetricKey(input, publicKey);
  if (SecureStorageEngine::unwrapSymmetricKey(wrapped, privateKey()) != input) std::abort();
  return 0;
}
