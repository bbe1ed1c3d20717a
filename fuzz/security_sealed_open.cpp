// AES-GCM opening of arbitrary bytes, both as a combined sealed box and split
// the way stored sealed values are read (12-byte nonce, the last 16 bytes of
// the rest as tag, all of the rest when it is shorter): a plaintext 28 bytes
// shorter than the input, or a CryptoKit error. The same bytes taken as a
// message seal, open back to themselves, and no longer open once any one bit
// of the box (chosen by the input) is changed or other authenticated data is
// given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "security/CryptoKit.h"

namespace GCM = CryptoKit::AES::GCM;

namespace {

constexpr std::size_t kOverhead = GCM::kNonceByteCount + GCM::kTagByteCount;

bool opens(const ns::Data& combined, const CryptoKit::SymmetricKey& key, const ns::Data& authenticating = {}) {
  try {
    GCM::open(GCM::SealedBox(combined), key, authenticating);
    return true;
  } catch (const CryptoKit::CryptoKitError& e) {
    if (e.code() != CryptoKit::CryptoKitError::Code::authenticationFailure) std::abort();
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CryptoKit::SymmetricKey key(ns::Data(32, 0x42));
  const ns::Data input(data, data + size);
  try {
    if (GCM::open(GCM::SealedBox(input), key).size() + kOverhead != size) std::abort();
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

  const ns::Data authenticating(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(size / 2));
  ns::Data combined = GCM::seal(input, key, GCM::Nonce(), authenticating).combined();
  if (combined.size() != size + kOverhead) std::abort();
  if (GCM::open(GCM::SealedBox(combined), key, authenticating) != input) std::abort();
  ns::Data other = authenticating;
  other.push_back(0);
  if (opens(combined, key, other)) std::abort();
  const std::size_t at = size == 0 ? 0 : data[0] * 256u + data[size - 1];
  combined[at % combined.size()] ^= static_cast<std::uint8_t>(1u << (at % 8));
  if (opens(combined, key, authenticating)) std::abort();
  return 0;
}
