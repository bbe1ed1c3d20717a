// AES-GCM opening of arbitrary bytes, both as a combined sealed box and split
// the way stored sealed values are read (12-byte nonce, the last 16 bytes of
// the rest as tag, all of the rest when it is shorter).

#include <cstddef>
#include <cstdint>

#include "security/CryptoKit.h"

namespace GCM = CryptoKit::AES::GCM;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CryptoKit::SymmetricKey key(ns::Data(32, 0x42));
  const ns::Data input(data, data + size);
  try {
    GCM::open(GCM::SealedBox(input), key);
  } catch (const CryptoKit::CryptoKitError&) {
  }
  if (size > GCM::kNonceByteCount) {
    try {
      const ns::Data rest(input.begin() + GCM::kNonceByteCount, input.end());
      const std::size_t tagStart = rest.size() > GCM::kTagByteCount ? rest.size() - GCM::kTagByteCount : 0;
      GCM::SealedBox box(GCM::Nonce(ns::Data(input.begin(), input.begin() + GCM::kNonceByteCount)),
                         ns::Data(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(tagStart)),
                         ns::Data(rest.begin() + static_cast<std::ptrdiff_t>(tagStart), rest.end()));
      GCM::open(box, key);
    } catch (const CryptoKit::CryptoKitError&) {
    }
  }
  return 0;
}
