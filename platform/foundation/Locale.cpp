/*
 * Turns locale names from environment variables into an ordered list of language tags. Each
 * candidate passes through one parser, which answers an unusable name with an empty string, and
 * one helper that drops empties and repeats, so first appearance sets the preference. No state is
 * kept between calls.
 */
#include "foundation/Locale.h"

#include <algorithm>

#include "foundation/ProcessInfo.h"

namespace ns {

namespace {

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIAlphanumeric(char c) { return isASCIILetter(c) || (c >= '0' && c <= '9'); }

void addTag(std::vector<std::string>& tags, const std::string& name) {
  const std::string tag = Locale::languageTagFromLocaleName(name);
  if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
}

}  // namespace

std::string Locale::languageTagFromLocaleName(const std::string& name) {
  const std::string base = name.substr(0, name.find_first_of(".@"));
  if (base == "C" || base == "POSIX") return {};
  const auto separator = base.find_first_of("_-");
  const std::string language = base.substr(0, separator);
  if (language.size() < 2 || language.size() > 8 || !std::all_of(language.begin(), language.end(), isASCIILetter)) {
    return {};
  }
  std::string tag = language;
  // A region that fails the check is dropped and the language kept: "zh_Hant_TW" leaves "Hant_TW",
  // whose underscore fails, so the tag is "zh".
  if (separator != std::string::npos) {
    const std::string region = base.substr(separator + 1);
    if (!region.empty() && region.size() <= 8 && std::all_of(region.begin(), region.end(), isASCIIAlphanumeric)) {
      tag += "-" + region;
    }
  }
  return tag;
}

std::vector<std::string> Locale::preferredLanguagesFromEnvironment(const std::map<std::string, std::string>& environment) {
  std::vector<std::string> tags;
  const auto value = [&](const char* key) -> std::string {
    const auto found = environment.find(key);
    return found == environment.end() ? std::string() : found->second;
  };
  const std::string list = value("LANGUAGE");
  std::size_t start = 0;
  // "pt::en" is cut at 0, 3 and 4; the empty middle entry gives no tag, and start becomes 7, past
  // the size of 6, which ends the loop.
  while (start <= list.size() && !list.empty()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    addTag(tags, list.substr(start, end - start));
    start = end + 1;
  }
  for (const char* key : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string name = value(key);
    if (name.empty()) continue;
    addTag(tags, name);
    // The first non-empty variable decides even when it yields no tag: LC_ALL=C hides LANG=de_DE.
    break;
  }
  return tags;
}

std::vector<std::string> Locale::preferredLanguages() {
  return preferredLanguagesFromEnvironment(ProcessInfo::processInfo()->environment());
}

}  // namespace ns
