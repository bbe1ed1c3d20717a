#pragma once
// Process-wide identifiers as text, for the other analytics classes: the
// Rarure app ID, the app instance ID, the effective app ID, a fresh
// ad-event ID per call and the library version, and the data-collection
// origin the entry class starts with. Each is read from the engine's
// identity when the engine exists, else from the shared identity; a missing
// value is reported (level 2) and read as the empty string.
//
// Any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/ThreadSafety.h"

class VUZIdentifiers {
 public:
  static std::shared_ptr<VUZIdentifiers> sharedInstance();
  VUZIdentifiers();

  std::string rarureAppID();
  std::string analyticsAppID();
  std::string appInstanceID();
  // A process counter that starts at a random value: each call answers the
  // next one. The count runs over 64 bits and wraps around; its text is
  // that of the signed number of the same bits.
  std::string adEventID();
  std::string libraryVersion() const;

  std::optional<std::string> origin() const;
  // A copy is kept; an empty origin is refused (level 2, 37004) and the old one stays.
  void setOrigin(const std::string& origin);

 private:
  std::atomic<std::uint64_t> adEventID_;
  mutable dispatch::Mutex originMutex_;
  std::optional<std::string> origin_ TV_GUARDED_BY(originMutex_);
};
