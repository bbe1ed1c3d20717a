/*
 * Checks unescaping, argument parsing and both encoders through tables of inputs and exact
 * expected strings. The query string test also feeds the built query back to the parser, so the
 * two directions are held to agree with each other.
 */
#include "measurement/core/VUZURLArguments.h"

#include <gtest/gtest.h>

#include "measurement/core/MeasurementCoreTestSupport.h"

namespace {

using Arguments = std::map<std::string, std::string>;

TEST(VUZURLArgumentsTest, Unescaping) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> result;
  };
  // The cases cover each way to get no result: a bad digit, an escape cut short, and bytes that
  // decode but are not UTF-8. Empty text is different: it gives an empty string.
  const Case cases[] = {
      {"plus and escaped space", "a+b%20c", "a b c"},
      {"escaped plus stays", "1%2B1", "1+1"},
      {"UTF-8", "caf%C3%A9", "caf\xc3\xa9"},
      {"lower-case hex", "%c3%a9", "\xc3\xa9"},
      {"not hexadecimal", "%zz", std::nullopt},
      {"cut off", "abc%4", std::nullopt},
      {"lone percent", "%", std::nullopt},
      {"not UTF-8 once decoded", "%FF", std::nullopt},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vuz_stringByUnescapingFromURLArgument(c.text), c.result);
  }
}

TEST(VUZURLArgumentsTest, ParsingArguments) {
  struct Case {
    const char* name;
    std::string text;
    Arguments result;
  };
  // "k=a=b" shows that only the first "=" splits, and "%zz=1" that a pair with an unreadable key
  // is kept under "" rather than dropped.
  const Case cases[] = {
      {"first occurrence wins, bare key", "a=1&a=2&b", {{"a", "1"}, {"b", ""}}},
      {"empty parts skipped", "&&x=1&&", {{"x", "1"}}},
      {"value holds =", "k=a=b", {{"k", "a=b"}}},
      {"unescaped", "utm_source=news+letter&q=%3F%26", {{"utm_source", "news letter"}, {"q", "?&"}}},
      {"bad escapes become empty", "%zz=1&k=%FF", {{"", "1"}, {"k", ""}}},
      {"empty key", "=v", {{"", "v"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vuz_dictionaryWithHttpArgumentsString(c.text), c.result);
  }
}

TEST(VUZURLArgumentsTest, QueryStringsKeepTheirPairsApart) {
  EXPECT_EQ(vuz_queryString({}), "");
  EXPECT_EQ(vuz_queryString({{"app_instance_id", "abc"}, {"platform", "ios"}}), "app_instance_id=abc&platform=ios");
  // Each entry holds characters that would break the query if left raw. The expected text lists
  // the keys in sorted order, not in the order written here.
  const ns::Dictionary tricky = {{"a&b", "1=2"}, {"plus", "x+y z"}, {"q?", "/path?x#f"}, {"n", 5}};
  const std::string query = vuz_queryString(tricky);
  EXPECT_EQ(query, "a%26b=1%3D2&n=5&plus=x%2By%20z&q%3F=/path%3Fx%23f");
  // The number 5 comes back as the string "5", since parsing yields strings only.
  EXPECT_EQ(vuz_dictionaryWithHttpArgumentsString(query),
            (Arguments{{"a&b", "1=2"}, {"n", "5"}, {"plus", "x+y z"}, {"q?", "/path?x#f"}}));
}

TEST(VUZURLArgumentsTest, NetworkEncodingKeepsTheQueryCharacters) {
  // "&", "=" and "+" stay here, unlike in vuz_queryString, because the text is encoded as a whole;
  // only the space and "#" change.
  EXPECT_EQ(VUZNetworkURLEncode("a b&c=d+e/f?g#h"), "a%20b&c=d+e/f?g%23h");
  EXPECT_EQ(VUZNetworkURLEncode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(VUZNetworkURLEncode(12), "12");
}

}  // namespace
