#include "measurement/engine/VUZEnvironmentInfo.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <map>

#include "foundation/Date.h"
#include "foundation/Locale.h"
#include "measurement/core/ANMAEU.h"
#include "measurement/core/VUZMonitor.h"
#include "foundation/SharedInstance.h"

namespace {

// Where the preferred languages come from (ns::Locale::preferredLanguages).
constexpr const char* kLanguageVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

}  // namespace

std::shared_ptr<VUZEnvironmentInfo> VUZEnvironmentInfo::sharedInstance() {
  static auto* shared = new ns::SharedInstance<VUZEnvironmentInfo>(
      "VUZEnvironmentInfo", [] { return std::make_shared<VUZEnvironmentInfo>(); });
  return shared->get();
}

const std::string& VUZEnvironmentInfo::deviceModel() {
  std::call_once(deviceModelOnce_, [this] {
    errno = 0;
    deviceModel_ = ANMAEU::deviceModel();
    if (deviceModel_.empty()) {
      const int error = errno;
      VUZMeasurementMonitor().logWithLevel(2, 14000, "Failed to get device model",
                                           std::string(error ? std::strerror(error) : "no model reported"));
    }
  });
  return deviceModel_;
}

std::string VUZEnvironmentInfo::deviceOSVersion() const { return ANMAEU::systemVersion(); }

std::optional<std::string> VUZEnvironmentInfo::userDefaultLanguage() const {
  // Asked for every stored event: the language is worked out again only
  // when one of the variables it comes from has changed, without copying
  // the whole environment each time.
  std::map<std::string, std::string> sources;
  for (const char* key : kLanguageVariables) {
    if (const char* value = std::getenv(key)) sources.emplace(key, value);
  }
  dispatch::MutexLock lock(languageMutex_);
  if (!languageSources_ || *languageSources_ != sources) {
    const auto languages = ns::Locale::preferredLanguagesFromEnvironment(sources);
    languageSources_ = std::move(sources);
    if (languages.empty() || languages.front().empty()) {
      language_.reset();
    } else {
      language_ = languages.front();
      for (char& c : *language_) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }
  if (!language_) {
    // Said once until a language is found again, not once per event (each
    // report of this level is kept in the monitor's sample).
    if (!languageMissingReported_.exchange(true)) {
      VUZMeasurementMonitor().logWithLevel(2, 14001, "Failed to get preferred language");
    }
    return std::nullopt;
  }
  languageMissingReported_.store(false);
  return language_;
}

std::int32_t VUZEnvironmentInfo::timeZoneOffsetMinutes() const {
  const double now = ns::Clock::now();
  const std::time_t seconds =
      std::isfinite(now) && std::fabs(now) < 9.0e18 ? static_cast<std::time_t>(now) : std::time(nullptr);
  std::optional<std::string> zoneVariable;
  if (const char* zone = std::getenv("TZ")) zoneVariable.emplace(zone);

  dispatch::MutexLock lock(zoneMutex_);
  if (zoneOffset_ && zoneOffset_->zoneVariable == zoneVariable && seconds >= zoneOffset_->validFrom &&
      seconds < zoneOffset_->validUntil) {
    return zoneOffset_->minutes;
  }
  // tzset reads the zone again (with TZ unset, glibc checks the system's
  // zone file: a system call, which is why the answer is kept).
  tzset();
  const auto offsetAt = [](std::time_t at) -> std::optional<long> {
    std::tm local{};
    if (!localtime_r(&at, &local)) return std::nullopt;
    return local.tm_gmtoff;
  };
  const auto offset = offsetAt(seconds);
  if (!offset) {
    zoneOffset_.reset();
    return 0;
  }
  const auto minutes = static_cast<std::int32_t>(*offset / 60);
  // The hour of wall time around now. Zones change their offset at most
  // once in an hour, but not always on a whole hour of UTC (a zone half an
  // hour off UTC changes at half past): the offset is kept for the hour
  // only when its first and last second have the same offset as now.
  constexpr std::int64_t kHour = 3600;
  const std::int64_t from = seconds - ((seconds % kHour) + kHour) % kHour;
  const std::int64_t until = from + kHour;
  const bool steady = offsetAt(static_cast<std::time_t>(from)) == offset &&
                      offsetAt(static_cast<std::time_t>(until - 1)) == offset;
  zoneOffset_ = ZoneOffset{std::move(zoneVariable), from, steady ? until : from, minutes};
  return minutes;
}
