/*
 * Runs a table of made-up environments through the parser and compares the whole list, order
 * included, without touching the process's real environment.
 */
#include "foundation/Locale.h"

#include <gtest/gtest.h>

namespace {

using ns::Locale;
using Environment = std::map<std::string, std::string>;

TEST(LocaleTest, PreferredLanguagesFromTheEnvironment) {
  struct Case {
    const char* name;
    Environment environment;
    std::vector<std::string> expected;
  };
  // In the repetition case LANG's "en" is already listed, so it adds nothing. In the last case
  // "1x" fails for its digit and "x" for being shorter than two letters.
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"LANG alone", {{"LANG", "de_AT.UTF-8"}}, {"de-AT"}},
      {"LC_ALL before LC_MESSAGES before LANG",
       {{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "en_US"}},
       {"fr-FR"}},
      {"an empty LC_ALL is unset", {{"LC_ALL", ""}, {"LC_MESSAGES", "it_IT"}}, {"it-IT"}},
      {"LANGUAGE first, then the messages locale, no repetition",
       {{"LANGUAGE", "pt_BR:pt::en"}, {"LANG", "en.UTF-8"}},
       {"pt-BR", "pt", "en"}},
      {"C and POSIX name no language", {{"LANGUAGE", "C"}, {"LANG", "POSIX"}}, {}},
      {"the modifier and a malformed entry", {{"LANGUAGE", "sr_RS@latin:1x:x"}}, {"sr-RS"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Locale::preferredLanguagesFromEnvironment(c.environment), c.expected) << c.name;
  }
}

}  // namespace
