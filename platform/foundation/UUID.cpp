/*
 * Makes an identifier from sixteen bytes, taken from the kernel or, should that fail, from the
 * clock and a counter. The version and variant bits are then set over either source, and the bytes
 * are written out as text.
 */
#include "foundation/UUID.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "foundation/Date.h"

namespace ns {

namespace {

bool fillRandom(unsigned char* bytes, std::size_t count) {
  std::size_t filled = 0;
  while (filled < count) {
    // The call may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // asks for the rest.
    const ssize_t n = ::getrandom(bytes + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string UUIDString() {
  unsigned char bytes[16] = {};
  if (!fillRandom(bytes, sizeof bytes)) {
    // Without the kernel's randomness there is no safe fallback; the clock
    // and a counter still keep the IDs of this process apart.
    static std::atomic<std::uint64_t> counter{0};
    const double micros = Clock::now() * 1e6;
    // The bound lies just below 2^64, so the cast stays in range; a NaN fails both comparisons and
    // gives 0.
    const auto time = micros > 0 && micros < 1.8e19 ? static_cast<std::uint64_t>(micros) : std::uint64_t{0};
    const std::uint64_t count = counter.fetch_add(1);
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<unsigned char>(time >> (8 * i));
      bytes[8 + i] = static_cast<unsigned char>(count >> (8 * i));
    }
  }
  // Only the upper half changes: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 1
  // 32 digits, 4 hyphens and the closing null.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace ns
