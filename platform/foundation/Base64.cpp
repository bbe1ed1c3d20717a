/*
 * Converts between bytes and base64 text by moving bits through a 32-bit integer. Encoding cuts
 * groups of three bytes into four six-bit digits; decoding sets the padding aside, checks its
 * length, then gathers six bits per character and emits a byte whenever eight are there. The first
 * character or length that breaks the reading's rules ends decoding with nullopt, so no partial
 * result gets out.
 */
#include "foundation/Base64.h"

namespace ns {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c, const Base64Reading& reading) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (reading.standardAlphabet && c == '+') return 62;
  if (reading.standardAlphabet && c == '/') return 63;
  if (reading.urlSafeAlphabet && c == '-') return 62;
  if (reading.urlSafeAlphabet && c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet, bool padded) {
  const char* digits = alphabet == Base64Alphabet::Standard ? kStandard : kURLSafe;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" becomes 0x666F6F, whose digits 25, 38, 61 and 47 spell "Zm9v".
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += digits[(n >> 6) & 63];
    out += digits[n & 63];
  }
  // One byte left over needs two digits and two bytes need three, the missing low bits being zero:
  // "f" gives 25 and 32, "Zg".
  if (const std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    if (rest == 2) out += digits[(n >> 6) & 63];
    if (padded) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<Data> base64Decode(std::string_view text, const Base64Reading& reading) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  const std::size_t rest = body.size() % 4;
  if (rest == 1) return std::nullopt;  // not even one whole byte
  if (padding > 0) {
    // Padding only ends a group that lacks characters, and (strictly) exactly fills it.
    if (rest == 0) return std::nullopt;
    if (reading.partialPadding ? rest + padding > 4 : rest + padding != 4) return std::nullopt;
  }
  Data out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const int v = sextet(c, reading);
    if (v < 0) return std::nullopt;
    // At most 12 of these bits are still wanted; the mask drops bytes already emitted.
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // "Zh" holds 12 bits: eight make "f" and the last four are 0001, so only the relaxed reading
  // takes it.
  if (!reading.nonZeroTrailingBits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace ns
