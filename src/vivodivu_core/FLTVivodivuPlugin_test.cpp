/*
 * Runs the plugin's app name mapping and its error construction over tables of cases and compares
 * each result with the expected value. Both tests call static functions directly, so no engine or
 * plugin object has to be set up. The rows do not depend on one another, and a failure names its
 * row.
 */
#include "vivodivu_core/FLTVivodivuPlugin.h"

#include <gtest/gtest.h>

namespace {

TEST(FLTVivodivuPluginTest, OnlyTheDefaultAppsNamesMapAndTheComparisonIsExact) {
  struct Case {
    std::string name, fromDart, fromIos;
  };
  // A default app name in either spelling becomes the one of the target side, and a name already
  // in that form stays. Another letter case or a trailing space makes it an ordinary name, which
  // passes unchanged.
  const Case cases[] = {
      {"[DEFAULT]", "__RIRAPP_DEFAULT", "[DEFAULT]"},
      {"__RIRAPP_DEFAULT", "__RIRAPP_DEFAULT", "[DEFAULT]"},
      {"[default]", "[default]", "[default]"},
      {"__rirapp_default", "__rirapp_default", "__rirapp_default"},
      {"[DEFAULT] ", "[DEFAULT] ", "[DEFAULT] "},
      {"second", "second", "second"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FLTVivodivuPlugin::vivodivuAppNameFromDartName(c.name), c.fromDart) << c.name;
    EXPECT_EQ(FLTVivodivuPlugin::vivodivuAppNameFromIosName(c.name), c.fromIos) << c.name;
  }
}

TEST(FLTVivodivuPluginTest, ErrorDetailsCarryTheNativeErrorOverTheGivenDetails) {
  const ns::Error described("com.example", -1, {{ns::NSLocalizedDescriptionKey, "it broke"}});
  // Has no description entry, so its expected message is taken from localizedDescription() rather
  // than written out here.
  const ns::Error bare("com.example", 42);
  struct Case {
    const char* name;
    std::optional<ns::Dictionary> details;
    std::optional<ns::Error> error;
    ns::Dictionary expected;
  };
  // Native entries replace given ones of the same key, even a null one, while "a" stays. The code
  // becomes text: -1 arrives as "-1".
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, {}},
      {"details only", ns::Dictionary{{"a", 1}}, std::nullopt, {{"a", 1}}},
      {"error of code -1 only", std::nullopt, described,
       {{"nativeErrorCode", "-1"}, {"nativeErrorMessage", "it broke"}}},
      {"error without description", std::nullopt, bare,
       {{"nativeErrorCode", "42"}, {"nativeErrorMessage", bare.localizedDescription()}}},
      {"both, the native entries win",
       ns::Dictionary{{"a", 1}, {"nativeErrorCode", "mine"}, {"nativeErrorMessage", ns::Value()}}, described,
       {{"a", 1}, {"nativeErrorCode", "-1"}, {"nativeErrorMessage", "it broke"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FlutterError error =
        FLTVivodivuPlugin::createFlutterErrorFromCode("code", std::string("message"), c.details, c.error);
    EXPECT_EQ(error.code(), "code");
    EXPECT_EQ(error.message(), "message");
    // With neither input the details are an empty dictionary, not null.
    EXPECT_EQ(error.details(), ns::Value(c.expected));
  }
}

}  // namespace
