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
  std::lock_guard lock(languageMutex_);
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
  // The zone is read from the environment at each call.
  tzset();
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}
