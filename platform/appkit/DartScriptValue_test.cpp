#include "appkit/DartScriptValue.h"

#include <gtest/gtest.h>

#include "foundation/JSON.h"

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

}  // namespace
