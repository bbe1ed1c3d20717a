#pragma once
// Message digests (SHA-1, SHA-256) with the C calling shape of the platform.

#include <cstdint>

using CC_LONG = std::uint32_t;
inline constexpr int CC_SHA1_DIGEST_LENGTH = 20;
inline constexpr int CC_SHA256_DIGEST_LENGTH = 32;

// Writes the digest of `len` bytes at `data` into `md` (20 or 32 bytes) and returns `md`.
unsigned char* CC_SHA1(const void* data, CC_LONG len, unsigned char* md);
unsigned char* CC_SHA256(const void* data, CC_LONG len, unsigned char* md);
