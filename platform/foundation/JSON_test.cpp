/*
 * Pins down the JSON reader and writer by their results: which text gives which values, what is
 * refused and with what error, and how output is escaped and laid out. The reading tests parse
 * literal text and compare the value, or look at the error filled in through the pointer. The
 * writing tests compare whole output strings, so key order and spacing count too. RoundTrip joins
 * both sides.
 */
#include "foundation/JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using ns::JSON;

TEST(JSONTest, ParsesKindsExactly) {
  ns::Error error;
  auto v = JSON::parse(R"({"i": 1, "neg": -7, "d": 1.0, "e": 1e2, "big": 18446744073709551615,
                          "t": true, "n": null, "s": "a\u00e9\ud83d\ude00\n", "a": [1, [2]], "o": {}})",
                       &error);
  ASSERT_TRUE(v) << error.description();
  // The number under "big" is 2^64 - 1, too large for a signed 64-bit integer, so the nearest
  // double, 2^64, is expected.
  ns::Value expected(ns::Dictionary{{"i", 1},
                                    {"neg", -7},
                                    {"d", 1.0},
                                    {"e", 100.0},
                                    {"big", 18446744073709551615.0},
                                    {"t", true},
                                    {"n", nullptr},
                                    {"s", "a\xC3\xA9\xF0\x9F\x98\x80\n"},
                                    {"a", ns::Array{1, ns::Array{2}}},
                                    {"o", ns::Dictionary{}}});
  EXPECT_EQ(*v, expected) << v->description();
  EXPECT_TRUE((*v)["i"].isInteger());
  EXPECT_TRUE((*v)["d"].isDouble());
}

// Only on request: an integer that does not fit 64 bits stays as written
// (by default it is a double, as above).
TEST(JSONTest, OutOfRangeIntegersKeptAsWrittenOnRequest) {
  ns::JSONReadingOptions options;
  options.keepsOutOfRangeIntegers = true;
  // The first four numbers sit on both sides of the int64 limits: 9223372036854775807 and
  // -9223372036854775808 still fit, one step further does not. The last three have a fraction or
  // an exponent, so they stay doubles even beyond 64 bits.
  auto v = JSON::parse(R"([9223372036854775807, 9223372036854775808, -9223372036854775808, -9223372036854775809,
                           184467440737095516160, 1e30, 1.5, 100000000000000000000.0])",
                       nullptr, options);
  ASSERT_TRUE(v);
  const auto& a = v->asArray();
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0], ns::Value(INT64_MAX));
  EXPECT_EQ(a[2], ns::Value(INT64_MIN));
  const std::pair<std::size_t, const char*> kept[] = {
      {1, "9223372036854775808"}, {3, "-9223372036854775809"}, {4, "184467440737095516160"}};
  for (auto [index, text] : kept) {
    auto big = a[index].ifObject<ns::JSONOutOfRangeInteger>();
    ASSERT_TRUE(big) << index;
    EXPECT_EQ(big->text(), text);
  }
  EXPECT_EQ(a[5], ns::Value(1e30));
  EXPECT_EQ(a[6], ns::Value(1.5));
  EXPECT_EQ(a[7], ns::Value(1e20));
}

TEST(JSONTest, MalformedInputGivesAClearError) {
  std::string cases[] = {"", "{", "[1,]", "{\"a\" 1}", "[1] x", "\"\xFF\"", "[\"\\ud800\"]", "{'a': 1}", "[01]",
                         "[NaN]", "[1e99999]", std::string("[1]\0junk", 8), std::string("[\"a\0\"]", 6)};
  for (auto& text : cases) {
    ns::Error error;
    EXPECT_FALSE(JSON::parse(std::string_view(text), &error)) << text;
    EXPECT_EQ(error.domain, ns::NSCocoaErrorDomain);
    EXPECT_EQ(error.code, 3840);
    EXPECT_FALSE(error.userInfo[ns::NSDebugDescriptionErrorKey].asString().empty()) << text;
  }
}

TEST(JSONTest, FragmentsOnlyWhenAllowed) {
  ns::Error error;
  EXPECT_FALSE(JSON::parse("42", &error));
  EXPECT_NE(error.localizedDescription().find("fragment"), std::string::npos);
  auto v = JSON::parse("\"x\"", nullptr, {.fragmentsAllowed = true});
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, ns::Value("x"));
  // Spaces around a fragment are accepted, and the text null gives a null value, which differs
  // from the empty result of a failed parse.
  EXPECT_EQ(*JSON::parse(" null ", nullptr, {.fragmentsAllowed = true}), ns::Value());
}

TEST(JSONTest, DepthLimit) {
  // nested(2) gives [[]], so n is the exact depth, and 512 against 513 marks the default limit.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(JSON::parse(nested(512), nullptr));
  ns::Error error;
  EXPECT_FALSE(JSON::parse(nested(513), &error));
  EXPECT_NE(error.localizedDescription().find("nested"), std::string::npos);
  EXPECT_FALSE(JSON::parse(nested(1000000), nullptr));
  EXPECT_FALSE(JSON::parse(nested(10), nullptr, {.maxDepth = 5}));
}

TEST(JSONTest, Serializes) {
  ns::Value v(ns::Dictionary{{"b", ns::Array{1, 2.5, true, nullptr}}, {"a", "x/y\"\\\t\x01"}, {"c", ns::Dictionary{}}});
  EXPECT_EQ(*JSON::serialize(v, nullptr), R"({"a":"x\/y\"\\\t\u0001","b":[1,2.5,true,null],"c":{}})");
  EXPECT_EQ(*JSON::serialize(ns::Array{"a/b"}, nullptr, {.withoutEscapingSlashes = true}), R"(["a/b"])");
  EXPECT_EQ(*JSON::serialize(ns::Dictionary{{"k", ns::Array{1, 2}}, {"e", ns::Array{}}}, nullptr,
                             {.sortedKeys = true, .prettyPrinted = true}),
            "{\n  \"e\" : [],\n  \"k\" : [\n    1,\n    2\n  ]\n}");
  // A whole double is written without a fraction, so 3.0 would read back as an integer.
  EXPECT_EQ(*JSON::serialize(3.0, nullptr, {.fragmentsAllowed = true}), "3");
  EXPECT_EQ(*JSON::serialize(0.1, nullptr, {.fragmentsAllowed = true}), "0.1");
}

TEST(JSONTest, StringLiteralsEscapeAsAsked) {
  // UTF-8 goes out as it is; U+007F only when asked.
  const std::string text = "q\" b\\ s/ n\n c\x01 d\x7f \xc3\xa9";
  const std::string kept = "\x7f \xc3\xa9\"", escaped = "\\u007f \xc3\xa9\"";
  // Compared case by case, the three flags switch slash escaping, short forms such as \n, and the
  // escaping of U+007F. Quotes and backslashes keep their short escapes in all four cases.
  struct Case {
    const char* name;
    ns::JSONStringEscaping escaping;
    std::string literal;
  } cases[] = {
      {"plain", {}, R"("q\" b\\ s/ n\n c\u0001 d)" + kept},
      {"slash", {true, true, false}, R"("q\" b\\ s\/ n\n c\u0001 d)" + kept},
      {"no short forms", {false, false, false}, R"("q\" b\\ s/ n\u000a c\u0001 d)" + kept},
      {"delete", {false, true, true}, R"("q\" b\\ s/ n\n c\u0001 d)" + escaped},
  };
  for (const auto& c : cases) {
    // The text already there must survive, since the function appends.
    std::string out = "prefix:";
    ns::appendJSONString(out, text, c.escaping);
    EXPECT_EQ(out, "prefix:" + c.literal) << c.name;
  }
}

TEST(JSONTest, RoundTrip) {
  // Picks values that are easily lost on the way: the smallest int64, a tiny double, and a slash
  // that is escaped on writing and must be unescaped on reading.
  ns::Value v(ns::Dictionary{{"n", std::numeric_limits<int64_t>::min()}, {"d", 1e-300}, {"s", "\xE2\x82\xAC/"},
                             {"l", ns::Array{ns::Dictionary{{"x", -0.5}}}}});
  auto text = JSON::serialize(v, nullptr);
  ASSERT_TRUE(text);
  auto back = JSON::parse(*text, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(JSONTest, RefusesWhatIsNotJSON) {
  struct Thing : ns::Object {
    std::string className() const override { return "Thing"; }
  };
  // The last case is refused for its place, not its kind: 1 is a valid number but a fragment at
  // the top, and fragments are off by default.
  ns::Value cases[] = {ns::Array{ns::Data{1}}, ns::Array{ns::Date{0}}, ns::Array{NAN}, ns::Array{-INFINITY},
                       ns::Dictionary{{"o", ns::Value(std::make_shared<Thing>())}}, ns::Value(1)};
  for (auto& v : cases) {
    ns::Error error;
    EXPECT_FALSE(JSON::serialize(v, &error)) << v.description();
    EXPECT_EQ(error.code, 3851);
    EXPECT_FALSE(JSON::isValidJSONObject(v));
  }
  EXPECT_TRUE(JSON::isValidJSONObject(ns::Array{1, "a", nullptr}));
}

}  // namespace
