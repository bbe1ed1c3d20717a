#pragma once
// The user's language preferences. The desktop states them in the process
// environment: LANGUAGE lists languages in order of preference ("fr_CA:fr:en"),
// and the first of LC_ALL, LC_MESSAGES and LANG that is set names the
// language of messages ("de_AT.UTF-8"). Each becomes a language tag with its
// region ("fr-CA", "de-AT"); the encoding and modifier are dropped.

#include <map>
#include <string>
#include <vector>

namespace ns {

class Locale {
 public:
  // The tags in order of preference, without repetitions: those of LANGUAGE,
  // then that of the messages locale. The "C" and "POSIX" locales name no
  // language; an environment without a language gives an empty list.
  // Read from ProcessInfo's environment at each call.
  static std::vector<std::string> preferredLanguages();
  // The same from a given environment.
  static std::vector<std::string> preferredLanguagesFromEnvironment(const std::map<std::string, std::string>& environment);
  // "fr_CA.UTF-8@euro" -> "fr-CA"; empty for "C", "POSIX", an empty name or
  // one whose language part is not 2 to 8 ASCII letters.
  static std::string languageTagFromLocaleName(const std::string& name);
};

}  // namespace ns
