/*
 * Computes SHA-1, SHA-256 and SHA-384 digests in one call each: thin wrappers pick the OpenSSL
 * algorithm, and one shared helper fills the caller's buffer and hands it back.
 */
#include "security/CommonDigest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace {
unsigned char* digest(const EVP_MD* md, const void* data, CC_LONG len, unsigned char* out) {
  // Receives the written length, which is already fixed by the algorithm.
  unsigned int size = 0;
  // A one-shot digest of memory only fails when the library cannot allocate.
  if (EVP_Digest(data, len, out, &size, md, nullptr) != 1) std::abort();
  return out;
}
}  // namespace

unsigned char* CC_SHA1(const void* data, CC_LONG len, unsigned char* md) { return digest(EVP_sha1(), data, len, md); }
unsigned char* CC_SHA256(const void* data, CC_LONG len, unsigned char* md) {
  return digest(EVP_sha256(), data, len, md);
}
unsigned char* CC_SHA384(const void* data, CC_LONG len, unsigned char* md) {
  return digest(EVP_sha384(), data, len, md);
}
