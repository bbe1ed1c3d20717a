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
  std::int32_t timeZoneOffsetMinutes() const;

 private:
  std::once_flag deviceModelOnce_;
  mutable std::atomic<bool> languageMissingReported_{false};
  // The language variables last read and the language they gave.
  mutable std::mutex languageMutex_;
  mutable std::optional<std::map<std::string, std::string>> languageSources_;  // guarded by languageMutex_
  mutable std::optional<std::string> language_;                                // guarded by languageMutex_
  std::string deviceModel_;
};
