#pragma once
// MD5 digests (RFC 1321) and the 64-bit fingerprint taken from them: the
// metadata fingerprint of raw events and the dedupe identifier of purchases.
// Stateless; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

std::array<std::uint8_t, 16> vuz_MD5Data(std::span<const std::uint8_t> bytes);
// The last min(length, 8) bytes as a big-endian number, read as signed (0 for no bytes).
std::int64_t vuz_64LeastSignificantBits(std::span<const std::uint8_t> bytes);
// Bytes 8 to 15 of the MD5 digest as a big-endian signed number: negative
// whenever byte 8 is 0x80 or more.
std::int64_t vuz_64LSBMD5(std::span<const std::uint8_t> bytes);
// 32 lower-case hexadecimal digits of the MD5 of the text; none when the text
// is not valid UTF-8.
std::optional<std::string> vuz_MD5String(std::string_view text);
