/*
 * Finds and parses the property list afresh on each call, keeping nothing between calls, and turns
 * a failure at any step into an empty optional without saying which step failed.
 */
#include "measurement/engine/VUZRarureServiceFileUtil.h"

#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Limits.h"
#include "foundation/PropertyList.h"

std::string VUZRarureServiceFileUtil::rarureServiceInfoPlistPath() {
  // The library has no bundle of its own here: the main bundle is the only place.
  const auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return {};
  // A missing resource becomes the empty string, which the reader below tests for before it
  // touches the file system.
  return bundle->pathForResource(std::string(VUZRarureServiceInfoResourceName), "plist").value_or("");
}

std::optional<ns::Dictionary> VUZRarureServiceFileUtil::dictionaryFromRarureServiceInfoPlist() {
  const std::string path = rarureServiceInfoPlistPath();
  if (path.empty()) return std::nullopt;
  constexpr std::size_t kMaxBytes = ns::limits::kMeasurementSettingsFileBytes;
  const auto bytes = ns::FileManager::contentsAtPath(path, nullptr, kMaxBytes);
  if (!bytes) return std::nullopt;
  const auto value = ns::PropertyList::read(*bytes, nullptr);
  // The root can parse and still be an array, so the type is checked before asDictionary.
  if (!value || !value->isDictionary()) return std::nullopt;
  return value->asDictionary();
}
