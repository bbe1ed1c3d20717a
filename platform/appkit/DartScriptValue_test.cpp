#include "appkit/DartScriptValue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/JSON.h"
#include "testsupport/SmallStack.h"

namespace {

using namespace dartscript;

ns::Value parseJSON(const std::string& text) {
  ns::Error error;
  auto v = ns::JSON::parse(text, &error, ns::JSONReadingOptions{true, 512});
  EXPECT_TRUE(v) << text << ": " << error.localizedDescription();
  return v ? *v : ns::Value();
}

// Script text → value → the codec's bytes → value → printed text.
std::string roundTrip(const std::string& text) {
  std::string error;
  auto value = valueFromJSON(parseJSON(text), &error);
  if (!value) return "error: " + error;
  auto bytes = messageCodec()->encode(*value);
  auto back = messageCodec()->decode(bytes);
  if (!back) return "undecodable";
  return jsonFromValue(*back);
}

TEST(DartScriptValueTest, EveryValueOfTheCodecSurvivesTheRoundTrip) {
  struct Case {
    const char* in;
    const char* out;  // null: same as in
  } cases[] = {
      {"null", nullptr},
      {"true", nullptr},
      {"false", nullptr},
      {"0", nullptr},
      {"-2147483649", nullptr},
      {"9223372036854775807", nullptr},
      {"-9223372036854775808", nullptr},
      {"1.5", nullptr},
      {"2.0", nullptr},
      {"-0.0", nullptr},
      {"1e300", "1e+300"},
      {R"({"$double":3})", "3.0"},
      {R"({"$double":"NaN"})", nullptr},
      {R"({"$double":"Infinity"})", nullptr},
      {R"({"$double":"-Infinity"})", nullptr},
      {R"("text with \"quotes\", \\, \n, \u0001 and é")", nullptr},
      {R"("http://a/b")", nullptr},
      {R"([])", nullptr},
      {R"([1,[2,[3]],"x"])", nullptr},
      {R"({})", nullptr},
      {R"({"b":1,"a":{"c":null}})", R"({"a":{"c":null},"b":1})"},
      {R"({"$bytes":""})", nullptr},
      {R"({"$bytes":"AAEC/w=="})", nullptr},
      {R"({"$int32list":[-2147483648,0,2147483647]})", nullptr},
      {R"({"$int64list":[-9223372036854775808,9223372036854775807]})", nullptr},
      {R"({"$float32list":[0.5,-1.0,{"$double":"NaN"}]})", nullptr},
      {R"({"$float64list":[0.1,2,{"$double":"-Infinity"}]})", R"({"$float64list":[0.1,2.0,{"$double":"-Infinity"}]})"},
      {R"({"$map":[[1,"one"],[null,true],[[1],2.5]]})", nullptr},
      // A string-keyed map with a key that looks like a tag comes back in the pair form.
      {R"({"$map":[["$bytes","x"]]})", nullptr},
      {R"({"$custom":129,"value":[1,"a",{"$custom":130,"value":null}]})", nullptr},
      {R"({"$custom":255,"value":{"k":{"$bytes":"AQ=="}}})", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out ? c.out : c.in) << c.in;
}

TEST(DartScriptValueTest, MalformedTagsAreRefusedWithTheirReason) {
  struct Case {
    const char* in;
    const char* reason;
  } cases[] = {
      {R"({"$double":"nan"})", "\"$double\" takes"},
      {R"({"$double":1,"x":2})", "unknown tagged value"},
      {R"({"$bytes":"A"})", "not valid base64"},
      {R"({"$bytes":"AB=C"})", "not valid base64"},
      {R"({"$bytes":5})", "base64 string"},
      {R"({"$int32list":[2147483648]})", "32-bit integers"},
      {R"({"$int32list":[1.5]})", "32-bit integers"},
      {R"({"$int32list":{}})", "takes a list"},
      {R"({"$int64list":[1e30]})", "64-bit integers"},
      {R"({"$float32list":[1e39]})", "range of a 32-bit float"},
      {R"({"$float64list":["x"]})", "list of numbers"},
      {R"({"$map":[[1]]})", "a key and a value"},
      {R"({"$map":[1,2]})", "a key and a value"},
      {R"({"$custom":127,"value":1})", "from 128 to 255"},
      {R"({"$custom":256,"value":1})", "from 128 to 255"},
      {R"({"$custom":129})", "unknown tagged value"},
      {R"({"$nope":1})", "unknown tagged value with keys \"$nope\""},
      {R"([[{"$bytes":"@@@@"}]])", "not valid base64"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(valueFromJSON(parseJSON(c.in), &error)) << c.in;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.in << ": " << error;
  }
}

TEST(DartScriptValueTest, Base64) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xFB, 0xFF, 0xBF}, "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(base64Decode("Zg"), (ns::Data{'f'}));  // padding may be left out
  for (const char* bad : {"Z", "Zg=", "Zh==", "Zm9v\n", "Zm 9v", "====", "Zg==Zg==", "Zm9-"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(DartScriptValueTest, RepliesThatHoldCustomBytesAreReadAsCustomValues) {
  // A plugin's codec writes its record as byte 129 followed by the record's list.
  ns::Data bytes{129, 12, 2, 7, 1, 'x', 1};
  auto value = messageCodec()->decode(bytes);
  ASSERT_TRUE(value);
  EXPECT_EQ(jsonFromValue(*value), R"({"$custom":129,"value":["x",true]})");
  // A custom byte with nothing after it is malformed, not a crash.
  EXPECT_FALSE(messageCodec()->decode(ns::Data{200}));
  // Nested custom bytes count toward the nesting limit.
  ns::Data deep(100000, 130);
  deep.push_back(0);
  EXPECT_FALSE(messageCodec()->decode(deep));
}

// Chains of values that hold values, nested far deeper than any walk that
// takes a stack frame per level could go on a 64 KiB stack, on which every
// walk over them runs: custom values, error objects (each the next one's
// underlying error) and maps whose key is the next map, 20,000 levels each
// (three bytes of the stack a level, where such a walk takes at least a
// return address and a frame pointer), and 100,000 levels of all three with
// arrays and dictionaries between. Equality and hash agree with a twin built
// apart and differ from a chain around another innermost value; the
// description stops at its cap; the chain goes on the same stack. The
// converters of the tagged JSON write each chain of 20,000 levels, and read
// back those that have a JSON form. (The codec's writer, which recurses down
// to its cap of 130 levels and no further, is left out.)
enum class Link { Custom, Error, MapKey, Mixed };

ns::Value chainOf(Link link, std::size_t depth, ns::Value innermost) {
  ns::Value v = std::move(innermost);
  for (std::size_t i = 0; i < depth; ++i) {
    const std::size_t kind = link == Link::Mixed ? i % 5 : static_cast<std::size_t>(link);
    switch (kind) {
      case 0: v = ns::Value(std::make_shared<CustomValue>(129, std::move(v))); break;
      case 1:
        v = ns::Value(std::make_shared<ns::ErrorObject>(
            ns::Error("Domain", 7, ns::Dictionary{{ns::NSUnderlyingErrorKey, std::move(v)}})));
        break;
      case 2:
        v = ns::Value(std::make_shared<FlutterStandardMap>(std::vector<FlutterStandardMap::Entry>{{std::move(v), 1}}));
        break;
      case 3: v = ns::Value(ns::Array{std::move(v)}); break;
      default: v = ns::Value(ns::Dictionary{{"k", std::move(v)}}); break;
    }
  }
  return v;
}

constexpr std::size_t kLevels = 20'000;
constexpr std::size_t kSmallStack = 64 * 1024;

// Each walk in a function of its own: what a walk makes goes before the
// next begins, with little of the stack above it.
void compareAndHash(const ns::Value& v, const ns::Value& twin, const ns::Value& other) {
  EXPECT_TRUE(v == twin);
  EXPECT_TRUE(twin == v);
  EXPECT_FALSE(v == other);
  EXPECT_FALSE(other == v);
  EXPECT_EQ(v.hash(), twin.hash());
  EXPECT_NE(v.hash(), other.hash());
}

void describe(const ns::Value& v) {
  const std::string text = v.description();
  const std::string_view marker = "<nested deeper than 512 levels>";
  ASSERT_GT(text.size(), marker.size());
  EXPECT_EQ(text.substr(text.size() - marker.size()), marker);
  EXPECT_EQ(text.find("leaf"), std::string::npos);
}

// `v`, a chain of kLevels links, is written as `opening` that many times,
// the innermost string, `closing` that many times; and that reads back,
// unless `closing` is empty: an error object is written as its
// description, which ends with its marker.
void convert(const ns::Value& v, std::string_view opening, std::string_view closing) {
  const std::string json = jsonFromValue(v);
  if (closing.empty()) {
    EXPECT_TRUE(json.starts_with(opening)) << json.substr(0, 200);
    EXPECT_TRUE(json.ends_with("<nested deeper than 512 levels>\"}")) << json.substr(json.size() - 200);
    return;
  }
  std::string expected;
  for (std::size_t i = 0; i < kLevels; ++i) expected += opening;
  expected += "\"leaf\"";
  for (std::size_t i = 0; i < kLevels; ++i) expected += closing;
  EXPECT_TRUE(json == expected) << json.substr(0, 200);
  ns::JSONReadingOptions options;
  options.maxDepth = 4 * kLevels;
  auto parsed = ns::JSON::parse(json, nullptr, options);
  ASSERT_TRUE(parsed);
  std::string error;
  auto back = valueFromJSON(*parsed, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_TRUE(*back == v);
  EXPECT_EQ(back->hash(), v.hash());
}

TEST(DartScriptValueDepthTest, EveryWalkOverDeepChainsGoesWithoutRecursion) {
  const struct {
    const char* name;
    Link link;
    std::size_t levels;
  } cases[] = {
      {"custom values", Link::Custom, kLevels},
      {"error objects", Link::Error, kLevels},
      {"maps as keys", Link::MapKey, kLevels},
      {"all of them, with arrays and dictionaries", Link::Mixed, 5 * kLevels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = std::make_unique<ns::Value>(chainOf(c.link, c.levels, "leaf"));
    const ns::Value twin = chainOf(c.link, c.levels, "leaf");
    const ns::Value other = chainOf(c.link, c.levels, "other leaf");
    testsupport::runOnStackOf(kSmallStack, [&] {
      compareAndHash(*chain, twin, other);
      describe(*chain);
      chain.reset();
    });
    EXPECT_FALSE(chain);
  }
}

TEST(DartScriptValueDepthTest, TheConvertersOfDeepChainsGoWithoutRecursion) {
  const struct {
    const char* name;
    Link link;
    std::string_view opening, closing;
  } cases[] = {
      {"custom values", Link::Custom, R"({"$custom":129,"value":)", "}"},
      {"maps as keys", Link::MapKey, R"({"$map":[[)", ",1]]}"},
      {"error objects", Link::Error,
       R"({"$object":"Error Domain=Domain Code=7 UserInfo={\"NSUnderlyingError\": Error Domain=Domain Code=7)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ns::Value chain = chainOf(c.link, kLevels, "leaf");
    testsupport::runOnStackOf(kSmallStack, [&] { convert(chain, c.opening, c.closing); });
  }
}

}  // namespace
