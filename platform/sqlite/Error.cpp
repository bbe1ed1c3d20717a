/*
 * Builds the layer's errors and sorts them by result code. Tests on an ns::Error also check its
 * domain, as another domain may use the same numbers; primaryCode does this by returning -1, which
 * equals none of the named codes.
 */
#include "sqlite/Error.h"

namespace sqlite {

ns::Error makeError(std::int64_t code, const std::string& message) {
  return ns::Error(kErrorDomain, code, {{ns::NSLocalizedDescriptionKey, message}});
}

std::int64_t primaryCode(const ns::Error& error) { return error.domain == kErrorDomain ? (error.code & 0xff) : -1; }

bool isBusy(const ns::Error& error) {
  const std::int64_t code = primaryCode(error);
  return code == kBusy || code == kLocked;
}

bool isCorruption(const ns::Error& error) {
  const std::int64_t code = primaryCode(error);
  return code == kCorrupt || code == kNotADatabase;
}

// Compares whole extended codes, 1555 and 2067, so other constraint failures do not match.
bool isUniquenessViolation(const ns::Error& error) {
  // SQLITE_CONSTRAINT_PRIMARYKEY and SQLITE_CONSTRAINT_UNIQUE.
  return error.domain == kErrorDomain && (error.code == (kConstraint | (6 << 8)) || error.code == (kConstraint | (8 << 8)));
}

bool isDiskRefusalCode(std::int64_t code) {
  // SQLITE_IOERR_NOMEM: memory ran out while reading or writing, not the disk.
  constexpr std::int64_t kIOErrNoMemory = kIOErr | (12 << 8);
  // The low byte of 3082 (kIOErrNoMemory) is 10, kIOErr, hence its separate exclusion.
  const std::int64_t primary = code & 0xff;
  return code != kIOErrNoMemory && (primary == kFull || primary == kReadOnly || primary == kIOErr || primary == kCantOpen);
}

bool isDiskRefusal(const ns::Error& error) { return error.domain == kErrorDomain && isDiskRefusalCode(error.code); }

}  // namespace sqlite
