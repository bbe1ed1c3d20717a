#pragma once
// Message digests (SHA-1, SHA-256, SHA-384) with the C calling shape of the platform.

#include <cstdint>

using CC_LONG = std::uint32_t;
inline constexpr int CC_SHA1_DIGEST_LENGTH = 20;
inline constexpr int CC_SHA256_DIGEST_LENGTH = 32;
inline constexpr int CC_SHA384_DIGEST_LENGTH = 48;

// Writes the digest of `len` bytes at `data` into `md` (20, 32 or 48 bytes) and returns `md`.
unsigned char* CC_SHA1(const void* data, CC_LONG len, unsigned char* md);
unsigned char* CC_SHA256(const void* data, CC_LONG len, unsigned char* md);
unsigned char* CC_SHA384(const void* data, CC_LONG len, unsigned char* md);
