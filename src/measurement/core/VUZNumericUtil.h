#pragma once
// Random numbers of the measurement SDK.

#include <cstdint>

class VUZNumericUtil {
 public:
  // A signed 64-bit number from 8 bytes of the system's secure random
  // generator; 0 (after a level 5 report, code 26004) when the generator fails.
  static std::int64_t randomInt64();
};
