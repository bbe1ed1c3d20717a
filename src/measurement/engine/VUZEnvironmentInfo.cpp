#include "measurement/engine/VUZEnvironmentInfo.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "foundation/Date.h"
#include "foundation/Locale.h"
#include "measurement/core/ANMAEU.h"
#include "measurement/core/VUZMonitor.h"
#include "foundation/SharedInstance.h"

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
  const auto languages = ns::Locale::preferredLanguages();
  if (languages.empty() || languages.front().empty()) {
    // Asked for every stored event: said once until a language appears, not
    // once per event (each report of this level is kept in the monitor's sample).
    if (!languageMissingReported_.exchange(true)) {
      VUZMeasurementMonitor().logWithLevel(2, 14001, "Failed to get preferred language");
    }
    return std::nullopt;
  }
  languageMissingReported_.store(false);
  std::string language = languages.front();
  for (char& c : language) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return language;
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
