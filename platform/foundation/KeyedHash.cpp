#include "foundation/KeyedHash.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace ns {

namespace {

HashKey drawKey() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == sizeof bytes) {
    HashKey key;
    std::memcpy(&key.k0, bytes, 8);
    std::memcpy(&key.k1, bytes + 8, 8);
    return key;
  }
  // No random source: what differs between processes, hashed under a fixed
  // key, is the best left.
  SipHash<2, 4> h(HashKey{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL});
  timespec now{};
  for (clockid_t clock : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID}) {
    clock_gettime(clock, &now);
    h.addWord(static_cast<std::uint64_t>(now.tv_sec));
    h.addWord(static_cast<std::uint64_t>(now.tv_nsec));
  }
  h.addWord(static_cast<std::uint64_t>(getpid()));
  h.addWord(reinterpret_cast<std::uintptr_t>(&now));
  h.addWord(reinterpret_cast<std::uintptr_t>(&drawKey));
  const std::uint64_t k0 = h.finish();
  h.addWord(k0);
  return HashKey{k0, h.finish()};
}

}  // namespace

HashKey processHashKey() {
  // Trivially destructible, and made at the first call.
  static const HashKey key = drawKey();
  return key;
}

}  // namespace ns
