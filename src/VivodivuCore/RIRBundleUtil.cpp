/*
 * Answers questions about application bundles: where a resource lies, which URL schemes are
 * declared, and whether an identifier matches. The two searches walk the caller's bundle list in
 * order, pass over null entries and stop at the first hit, while the scheme collector walks its
 * own list to the end. An atomic override is the state kept here; it is consulted before the
 * environment probe.
 */
#include "VivodivuCore/RIRBundleUtil.h"

#include <atomic>

#include "RarureUtilities/DUVAppEnvironmentUtil.h"

namespace {
// 0: ask the probe; 1: not an extension; 2: an extension.
std::atomic<int> gAppExtensionOverride{0};
}  // namespace

bool RIRBundleUtil::isAppExtension() {
  // Loaded once, so that both comparisons below see the same value even if another thread stores a
  // new override in between.
  const int decided = gAppExtensionOverride.load();
  return decided == 0 ? DUVAppEnvironmentUtil::isAppExtension() : decided == 2;
}

void RIRBundleUtil::setAppExtensionForTest(std::optional<bool> isAppExtension) {
  gAppExtensionOverride.store(isAppExtension ? (*isAppExtension ? 2 : 1) : 0);
}

RIRBundleUtil::Bundles RIRBundleUtil::relevantBundles() {
  const auto main = ns::Bundle::mainBundle();
  return {main, main};
}

std::optional<std::string> RIRBundleUtil::optionsDictionaryPathWithResourceName(const std::string& resourceName,
                                                                                 const std::string& fileType,
                                                                                 const Bundles& bundles) {
  for (const auto& bundle : bundles) {
    if (!bundle) continue;
    if (auto path = bundle->pathForResource(resourceName, fileType)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> RIRBundleUtil::relevantURLSchemes() {
  std::vector<std::string> schemes;
  // The main bundle is in this list twice, so a scheme declared once comes back twice.
  for (const auto& bundle : relevantBundles()) {
    const ns::Value entry = bundle->objectForInfoDictionaryKey("CFBundleURLTypes");
    const ns::Array* types = entry.ifArray();
    if (!types) continue;
    for (const ns::Value& type : *types) {
      const ns::Value* list = type.find("CFBundleURLSchemes");
      const ns::Array* entries = list ? list->ifArray() : nullptr;
      if (!entries) continue;
      for (const ns::Value& scheme : *entries) {
        if (const std::string* text = scheme.ifString()) schemes.push_back(*text);
      }
    }
  }
  return schemes;
}

bool RIRBundleUtil::hasBundleIdentifierPrefix(const std::string& bundleIdentifier, const Bundles& bundles) {
  for (const auto& bundle : bundles) {
    if (!bundle) continue;
    const std::optional<std::string> identifier = bundle->bundleIdentifier();
    if (!identifier) continue;
    if (*identifier == bundleIdentifier) return true;
    // The shortened identifier is compared whole, so just one part may be missing: in an extension
    // "com.example.app.widget" matches "com.example.app" but not "com.example".
    if (isAppExtension() &&
        bundleIdentifierByRemovingLastPartFrom(*identifier) == bundleIdentifier) {
      return true;
    }
  }
  return false;
}

std::string RIRBundleUtil::bundleIdentifierByRemovingLastPartFrom(const std::string& bundleIdentifier) {
  // A trailing dot counts as the last one, so "a." gives "a".
  const std::size_t dot = bundleIdentifier.rfind('.');
  return dot == std::string::npos ? std::string() : bundleIdentifier.substr(0, dot);
}
