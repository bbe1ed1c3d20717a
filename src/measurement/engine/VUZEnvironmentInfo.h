#pragma once
// Facts about the device that bundles carry: the hardware model, the OS
// version, the user's language and the time-zone offset. Any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch/ThreadSafety.h"

class VUZEnvironmentInfo {
 public:
  static std::shared_ptr<VUZEnvironmentInfo> sharedInstance();

  // The hardware model, worked out once; empty when it cannot be read
  // (level 2, 14000, with the system's error text).
  const std::string& deviceModel();
  std::string deviceOSVersion() const;
  // The first preferred language, lower-cased; none when there is none
  // (level 2, 14001, once until a language is found again).
  std::optional<std::string> userDefaultLanguage() const;
  // The local time zone's offset from UTC now, in whole minutes (truncated).
  // Asked for every stored event: the offset is worked out again only when
  // the clock leaves the hour it was worked out for (so a daylight-saving
  // change is seen at once) or the TZ variable changes; a change of the
  // system's zone with TZ unset is seen within the hour.
  std::int32_t timeZoneOffsetMinutes() const;

 private:
  std::once_flag deviceModelOnce_;
  mutable std::atomic<bool> languageMissingReported_{false};
  // The language variables last read and the language they gave.
  mutable dispatch::Mutex languageMutex_;
  mutable std::optional<std::map<std::string, std::string>> languageSources_ TV_GUARDED_BY(languageMutex_);
  mutable std::optional<std::string> language_ TV_GUARDED_BY(languageMutex_);
  std::string deviceModel_;
  // The offset last worked out, the TZ variable it was worked out with and
  // the hour of wall time it holds for (start, end exclusive, seconds since
  // 1970); an empty span when the offset changes inside that hour.
  struct ZoneOffset {
    std::optional<std::string> zoneVariable;
    std::int64_t validFrom = 0;
    std::int64_t validUntil = 0;
    std::int32_t minutes = 0;
  };
  mutable dispatch::Mutex zoneMutex_;
  mutable std::optional<ZoneOffset> zoneOffset_ TV_GUARDED_BY(zoneMutex_);
};
