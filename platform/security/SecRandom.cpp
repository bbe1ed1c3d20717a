#include "security/SecRandom.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "security/SecBase.h"

int SecRandomCopyBytes(SecRandomRef, std::size_t count, void* bytes) {
  if (count == 0) return errSecSuccess;
  if (bytes == nullptr) return errSecParam;
  auto* out = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    const std::size_t chunk = std::min<std::size_t>(count, INT_MAX);
    if (RAND_bytes(out, static_cast<int>(chunk)) != 1) return errSecIO;
    out += chunk;
    count -= chunk;
  }
  return errSecSuccess;
}
