/*
 * Builds one text from two maps, the pairs set by callers and the pairs read from the environment,
 * and caches it. setValue and reset change the first map and drop the cached text, which
 * vivodivuUserAgent rebuilds when next asked. The environment map is filled on first use and kept,
 * so a later change of the environment does not reach an agent that has already read it.
 */
#include "VivodivuCore/RIRVivodivuUserAgent.h"

#include <algorithm>
#include <vector>

#include "RarureUtilities/DUVAppEnvironmentUtil.h"
#include "foundation/Bundle.h"
#include "foundation/StringCompare.h"

namespace {

std::string sanitizedValue(std::string value) {
  for (char& c : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // the test for 0x20 and below. As it is, multi-byte UTF-8 characters stay whole.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '/') c = '_';
  }
  return value;
}

}  // namespace

void RIRVivodivuUserAgent::setValue(const std::optional<std::string>& version, const std::string& component) {
  dispatch::MutexLock lock(mutex_);
  if (version) {
    valuesByComponent_[component] = *version;
  } else {
    valuesByComponent_.erase(component);
  }
  vivodivuUserAgent_.reset();
}

std::string RIRVivodivuUserAgent::vivodivuUserAgent() {
  dispatch::MutexLock lock(mutex_);
  if (vivodivuUserAgent_) return *vivodivuUserAgent_;
  // Merged in a copy, so that a library pair hidden by an environment pair stays in
  // valuesByComponent_.
  Components all = valuesByComponent_;
  for (const auto& [name, value] : environmentComponentsLocked()) all[name] = value;
  std::vector<std::string> pairs;
  pairs.reserve(all.size());
  for (const auto& [name, version] : all) pairs.push_back(name + "/" + version);
  // Whole pairs are compared, not names alone, so the slash takes part: "ALPHA-x/lib" comes before
  // "alpha/lib" because '-' is lower than '/'.
  std::sort(pairs.begin(), pairs.end(), [](const std::string& a, const std::string& b) {
    const int order = ns::caseInsensitiveCompare(a, b);
    return order != 0 ? order < 0 : a < b;  // texts equal but for case: a fixed order all the same
  });
  std::string text;
  for (const auto& pair : pairs) {
    if (!text.empty()) text += ' ';
    text += pair;
  }
  vivodivuUserAgent_ = text;
  return text;
}

void RIRVivodivuUserAgent::reset() {
  dispatch::MutexLock lock(mutex_);
  valuesByComponent_ = environmentComponentsLocked();
  vivodivuUserAgent_.reset();
}

RIRVivodivuUserAgent::Components RIRVivodivuUserAgent::environmentComponents() {
  dispatch::MutexLock lock(mutex_);
  return environmentComponentsLocked();
}

// Needs the lock already held; vivodivuUserAgent and reset therefore call this one and not
// environmentComponents, which takes the lock itself.
RIRVivodivuUserAgent::Components RIRVivodivuUserAgent::environmentComponentsLocked() {
  if (!environmentComponents_) environmentComponents_ = makeEnvironmentComponents();
  return *environmentComponents_;
}

RIRVivodivuUserAgent::Components RIRVivodivuUserAgent::makeEnvironmentComponents() {
  Components components;
  const auto bundle = ns::Bundle::mainBundle();
  auto addInfo = [&](const std::string& name, const std::string& key) {
    const ns::Value entry = bundle->objectForInfoDictionaryKey(key);
    if (const std::string* value = entry.ifString()) {
      components[name] = sanitizedValue(*value);
    }
  };
  components["apple-platform"] = sanitizedValue(DUVAppEnvironmentUtil::applePlatform());
  addInfo("apple-sdk", "DTSDKBuild");
  components["appstore"] = DUVAppEnvironmentUtil::isFromAppStore() ? "true" : "false";
  components["deploy"] = sanitizedValue(DUVAppEnvironmentUtil::deploymentType());
  components["device"] = sanitizedValue(DUVAppEnvironmentUtil::deviceModel());
  components["os-version"] = sanitizedValue(DUVAppEnvironmentUtil::systemVersion());
  addInfo("xcode", "DTXcodeBuild");
  return components;
}
