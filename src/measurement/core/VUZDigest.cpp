/*
 * Computes MD5 through OpenSSL and turns the 16 bytes into a signed 64-bit number or a hexadecimal
 * string. Both forms go through vuz_MD5Data, which reports a failure only as sixteen zero bytes.
 */
#include "measurement/core/VUZDigest.h"

#include <openssl/evp.h>

#include <cstdio>

#include "foundation/Unicode.h"

std::array<std::uint8_t, 16> vuz_MD5Data(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot allocate its context.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) digest.fill(0);
  return digest;
}

std::int64_t vuz_64LeastSignificantBits(std::span<const std::uint8_t> bytes) {
  const std::size_t count = std::min<std::size_t>(bytes.size(), 8);
  std::uint64_t bits = 0;
  // Starts at the last count bytes: index 12 for 20 bytes of input. The bytes 1, 2, 3 build up as
  // 0x01, 0x0102, 0x010203.
  for (std::size_t i = bytes.size() - count; i < bytes.size(); ++i) bits = (bits << 8) | bytes[i];
  return static_cast<std::int64_t>(bits);  // two's complement, as the platform reads it
}

std::int64_t vuz_64LSBMD5(std::span<const std::uint8_t> bytes) { return vuz_64LeastSignificantBits(vuz_MD5Data(bytes)); }

std::optional<std::string> vuz_MD5String(std::string_view text) {
  if (!ns::isValidUTF8(text)) return std::nullopt;
  const auto digest =
      vuz_MD5Data(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::string hex;
  hex.reserve(32);
  for (std::uint8_t byte : digest) {
    // Two digits and the terminating null that snprintf writes.
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", byte);
    hex += buf;
  }
  return hex;
}
