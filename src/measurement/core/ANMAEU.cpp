#include "measurement/core/ANMAEU.h"

#include <atomic>

#include "RarureUtilities/DUVAppEnvironmentUtil.h"
#include "foundation/Bundle.h"
#include "foundation/FileManager.h"

namespace {

std::atomic<int> gIsFASOverride{-1};  // -1: none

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
  if (isNOD() || isASRS()) return false;
  const auto bundle = ns::Bundle::mainBundle();
  if (bundle && bundle->pathForResource("SC_Info", "")) return true;
  return IsAppEncrypted() && !(bundle && bundle->pathForResource("embedded", "mobileprovision"));
}

void ANMAEU::setIsFASForTesting(std::optional<bool> isFAS) { gIsFASOverride.store(isFAS ? (*isFAS ? 1 : 0) : -1); }

bool ANMAEU::isAEX() {
  const auto bundle = ns::Bundle::mainBundle();
  return bundle && endsWith(bundle->bundlePath(), ".appex");
}

std::string ANMAEU::deviceModel() { return DUVAppEnvironmentUtil::deviceModel(); }

std::string ANMAEU::systemVersion() { return DUVAppEnvironmentUtil::systemVersion(); }
