#include "measurement/core/ANMAEU.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "RarureUtilities/DUVAppEnvironmentUtil.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Bundle.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/NoDestroy.h"

namespace {

std::atomic<int> gIsFASOverride{-1};  // -1: none

// The last answer of the bundle's file probes, for the bundle object and
// the encryption answer it was worked out with, and the hour of wall time
// (seconds since 1970 / 3600) it was worked out in.
struct ANMAEUStoreProbe {
  std::shared_ptr<ns::Bundle> bundle;  // held, so that no other bundle can take its address
  bool encrypted = false;
  std::int64_t hour = 0;
  bool fromStore = false;
};

std::int64_t ANMAEUHourNow() {
  const double hours = std::floor(ns::Clock::now() / 3600);
  return std::isfinite(hours) && std::fabs(hours) < 9.0e15 ? static_cast<std::int64_t>(hours) : 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::optional<std::string> ANMAEU::appStoreRURL() {
  const auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return std::nullopt;
  const ns::Value check = bundle->objectForInfoDictionaryKey("VivodivuAppStoreReceiptURLCheckEnabled");
  if (check.isNumber() && check.numberAsDouble() == 0) return std::nullopt;
  return bundle->appStoreReceiptURL();
}

bool ANMAEU::isASRS() {
  const auto receipt = appStoreRURL();
  return receipt && ns::FileManager::lastPathComponent(*receipt) == "sandboxReceipt";
}

bool ANMAEU::isFAS() {
  const int forced = gIsFASOverride.load();
  if (forced >= 0) return forced > 0;
  if (isNOD()) return false;
  // Asked for every stored event (the template's store label); the probes
  // look for up to four files in the bundle, which an installed app does
  // not change while it runs. The answer is kept for the bundle and the
  // encryption answer, and looked for again each hour (a receipt the store
  // adds later shows within the hour).
  // Never destroyed: built at first use, after the exit hook that drains the worker queue, which asks too.
  static ns::NoDestroy<dispatch::Mutex> mutex;
  static ns::NoDestroy<std::optional<ANMAEUStoreProbe>> kept TV_GUARDED_BY(*mutex);
  const auto bundle = ns::Bundle::mainBundle();
  const bool encrypted = IsAppEncrypted();
  const std::int64_t hour = ANMAEUHourNow();
  dispatch::MutexLock lock(*mutex);
  auto& probe = *kept;
  if (probe && probe->bundle == bundle && probe->encrypted == encrypted && probe->hour == hour) {
    return probe->fromStore;
  }
  const bool fromStore = [&] {
    if (isASRS()) return false;
    if (bundle && bundle->pathForResource("SC_Info", "")) return true;
    return encrypted && !(bundle && bundle->pathForResource("embedded", "mobileprovision"));
  }();
  probe = ANMAEUStoreProbe{bundle, encrypted, hour, fromStore};
  return fromStore;
}

void ANMAEU::setIsFASForTesting(std::optional<bool> isFAS) { gIsFASOverride.store(isFAS ? (*isFAS ? 1 : 0) : -1); }

bool ANMAEU::isAEX() {
  const auto bundle = ns::Bundle::mainBundle();
  return bundle && endsWith(bundle->bundlePath(), ".appex");
}

std::string ANMAEU::deviceModel() { return DUVAppEnvironmentUtil::deviceModel(); }

std::string ANMAEU::systemVersion() { return DUVAppEnvironmentUtil::systemVersion(); }
