/*
 * Draws a signed 64-bit integer from the system's secure generator; failure is reported and gives
 * 0, so a caller cannot tell that 0 from a drawn one.
 */
#include "measurement/core/VUZNumericUtil.h"

#include <cstring>
#include <string>

#include "measurement/core/VUZMonitor.h"
#include "security/SecRandom.h"

std::int64_t VUZNumericUtil::randomInt64() {
  std::uint64_t bits = 0;
  const int status = SecRandomCopyBytes(kSecRandomDefault, sizeof bits, &bits);
  if (status != 0) {
    VUZMeasurementMonitor().logWithLevel(5, 26004, "Unable to generate random integer",
                                          "SecRandomCopyBytes failed with status " + std::to_string(status));
    return 0;
  }
  return static_cast<std::int64_t>(bits);
}
