#include "foundation/PropertyList.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

using ns::PropertyList;
using Format = ns::PropertyList::Format;

std::string str(const ns::Data& d) { return std::string(d.begin(), d.end()); }

ns::Value sample() {
  return ns::Value(ns::Dictionary{
      {"int", 42},
      {"neg", -5},
      {"big", std::numeric_limits<int64_t>::max()},
      {"min", std::numeric_limits<int64_t>::min()},
      {"u32", int64_t{3000000000}},
      {"real", 1.5},
      {"whole real", 3.0},
      {"tiny", 1e-300},
      {"yes", true},
      {"no", false},
      {"text", "h\xC3\xA9llo <&> \"q\" \xF0\x9F\x98\x80"},
      {"ascii", "plain"},
      {"empty", ""},
      {"data", ns::Data{0, 1, 2, 0xFF, 0x80}},
      {"emptyData", ns::Data{}},
      {"date", ns::Date{1700000000}},
      {"future", ns::Date::distantFuture()},
      {"past", ns::Date::distantPast()},
      {"list", ns::Array{1, "two", ns::Array{}, ns::Dictionary{}}},
      {"nested", ns::Dictionary{{"k", ns::Array{ns::Dictionary{{"x", 1.25}}}}}},
      {"long", std::string(300, 'x')},
      {"controls", std::string("a\0b\x01\r\t\n", 7)},
  });
}

class RoundTrip : public ::testing::TestWithParam<Format> {};

TEST_P(RoundTrip, KeepsValuesAndKinds) {
  ns::Error error;
  auto bytes = PropertyList::write(sample(), GetParam(), &error);
  ASSERT_TRUE(bytes) << error.description();
  Format found{};
  auto back = PropertyList::read(*bytes, &error, &found);
  ASSERT_TRUE(back) << error.description();
  EXPECT_EQ(found, GetParam());
  EXPECT_EQ(*back, sample()) << back->description();
}

TEST_P(RoundTrip, ScalarsAtTheTopLevel) {
  for (ns::Value v : {ns::Value(7), ns::Value(-1), ns::Value("s"), ns::Value(true), ns::Value(2.5)}) {
    auto bytes = PropertyList::write(v, GetParam(), nullptr);
    ASSERT_TRUE(bytes);
    auto back = PropertyList::read(*bytes, nullptr);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
}

TEST_P(RoundTrip, NonFiniteReals) {
  auto bytes = PropertyList::write(ns::Array{NAN, INFINITY, -INFINITY}, GetParam(), nullptr);
  ASSERT_TRUE(bytes);
  auto back = PropertyList::read(*bytes, nullptr);
  ASSERT_TRUE(back);
  auto& a = back->asArray();
  EXPECT_TRUE(std::isnan(a[0].asDouble()));
  EXPECT_EQ(a[1].asDouble(), INFINITY);
  EXPECT_EQ(a[2].asDouble(), -INFINITY);
}

TEST_P(RoundTrip, RefusesValuesThatAreNotPropertyLists) {
  struct Thing : ns::Object {
    std::string className() const override { return "Thing"; }
  };
  for (ns::Value v : {ns::Value(), ns::Value(ns::Array{1, nullptr}),
                      ns::Value(ns::Dictionary{{"o", ns::Value(std::make_shared<Thing>())}})}) {
    ns::Error error;
    EXPECT_FALSE(PropertyList::write(v, GetParam(), &error));
    EXPECT_EQ(error.code, ns::NSPropertyListWriteInvalidError);
    EXPECT_FALSE(PropertyList::isPropertyListValue(v));
  }
}

TEST_P(RoundTrip, DepthLimitOnWrite) {
  ns::Value v = 1;
  for (size_t i = 0; i < PropertyList::kMaxDepth + 1; ++i) v = ns::Array{v};
  EXPECT_FALSE(PropertyList::write(v, GetParam(), nullptr));
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::Values(Format::XML, Format::Binary));

TEST(PropertyListTest, XMLDatesCarryWholeSeconds) {
  auto bytes = PropertyList::write(ns::Date{1700000000.75}, Format::XML, nullptr);
  ASSERT_TRUE(bytes);
  EXPECT_NE(str(*bytes).find("<date>2023-11-14T22:13:20Z</date>"), std::string::npos) << str(*bytes);
  EXPECT_EQ(PropertyList::read(*bytes, nullptr)->asDate().timeIntervalSince1970, 1700000000);
}

TEST(PropertyListTest, IsPropertyListValue) {
  EXPECT_TRUE(PropertyList::isPropertyListValue(sample()));
  EXPECT_FALSE(PropertyList::isPropertyListValue(ns::Value()));
}

TEST(PropertyListTest, ReadsXMLVariants) {
  struct Case {
    const char* text;
    ns::Value expected;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE plist [ <!ELEMENT x ANY> ]>\n<plist version=\"1.0\"><integer>-12</integer></plist>", -12},
      {"<plist><integer> 0x1F </integer></plist>", 31},
      {"<plist><integer>9223372036854775808</integer></plist>", 9223372036854775808.0},
      {"<plist><integer>-9223372036854775808</integer></plist>", std::numeric_limits<int64_t>::min()},
      {"<plist><real>-1e3</real></plist>", -1000.0},
      {"<plist><real>1e999</real></plist>", INFINITY},
      {"<string>bare &#x41;&#66;&amp;<![CDATA[<raw>]]></string>", "bare AB&<raw>"},
      {"\xEF\xBB\xBF<plist><!-- c --><dict><!-- c --><key>a</key><true></true></dict></plist>",
       ns::Dictionary{{"a", true}}},
      {"<plist><dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict></plist>",
       ns::Dictionary{{"a", 2}}},
      {"<plist><data>AAEC\n  /w==</data></plist>", ns::Data{0, 1, 2, 0xFF}},
      {"<plist><date>2000-02-29T12:00:00.5Z</date></plist>", ns::Date{951825600.5}},
      {"<plist><string/></plist>", ""},
  };
  for (auto& c : cases) {
    ns::Error error;
    auto v = PropertyList::read(std::string_view(c.text), &error);
    ASSERT_TRUE(v) << c.text << ": " << error.description();
    EXPECT_EQ(*v, c.expected) << c.text << " gave " << v->description();
  }
}

TEST(PropertyListTest, MalformedXMLGivesAnError) {
  const char* cases[] = {
      "",
      "hello",
      "<plist><array><integer>1</integer>",
      "<plist><integer>abc</integer></plist>",
      "<plist><integer>99999999999999999999999</integer></plist>",
      "<plist><real>1.5x</real></plist>",
      "<plist><date>garbage</date></plist>",
      "<plist><date>2021-02-29T00:00:00Z</date></plist>",
      "<plist><data>!!!</data></plist>",
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><integer>1</integer></dict></plist>",
      "<plist><string>\xFF\xFE</string></plist>",
      "<plist><string>a &bogus; b</string></plist>",
      "<plist><string>&#xD800;</string></plist>",
      "<plist><foo/></plist>",
      "<plist><true/></plist><true/>",
      "<plist><string>a</plist>",
      "<plist/>",
  };
  for (auto text : cases) {
    ns::Error error;
    EXPECT_FALSE(PropertyList::read(std::string_view(text), &error)) << text;
    EXPECT_EQ(error.domain, ns::NSCocoaErrorDomain);
    EXPECT_EQ(error.code, ns::NSPropertyListReadCorruptError) << text;
    EXPECT_FALSE(error.localizedDescription().empty());
  }
}

TEST(PropertyListTest, DepthLimitOnRead) {
  auto nested = [](size_t depth) {
    std::string s = "<plist>";
    for (size_t i = 0; i < depth; ++i) s += "<array>";
    for (size_t i = 0; i < depth; ++i) s += "</array>";
    return s + "</plist>";
  };
  EXPECT_TRUE(PropertyList::read(nested(PropertyList::kMaxDepth), nullptr));
  ns::Error error;
  EXPECT_FALSE(PropertyList::read(nested(PropertyList::kMaxDepth + 1), &error));
  EXPECT_NE(error.localizedDescription().find("deep"), std::string::npos);
  EXPECT_FALSE(PropertyList::read(nested(100000), nullptr));
}

// Builds a binary property list by hand: objects given as raw bytes, one-byte refs and offsets.
std::string binaryOf(const std::vector<std::string>& objects, uint64_t top = 0, uint64_t countOverride = 0) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  size_t table = out.size();
  for (auto off : offsets) out += static_cast<char>(off);
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  uint64_t n = countOverride ? countOverride : objects.size();
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = static_cast<char>(n >> (56 - 8 * i));
    trailer[16 + i] = static_cast<char>(top >> (56 - 8 * i));
    trailer[24 + i] = static_cast<char>(static_cast<uint64_t>(table) >> (56 - 8 * i));
  }
  return out + trailer;
}

TEST(PropertyListTest, BinaryIntegersOfEveryWidth) {
  std::string u64max = std::string("\x14") + std::string(8, '\0') + std::string(8, '\xFF');
  std::string neg128 = std::string("\x14") + std::string(8, '\xFF') + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFB", 8);
  std::string huge128 = std::string("\x14") + std::string("\x01", 1) + std::string(15, '\0');
  auto v = PropertyList::read(binaryOf({std::string("\xA4\x01\x02\x03\x04", 5), std::string("\x11\xFF\xFE", 3),
                                        std::string("\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9), u64max, neg128}),
                              nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, ns::Value(ns::Array{65534, -1, 18446744073709551615.0, -5}));
  EXPECT_FALSE(PropertyList::read(binaryOf({huge128}), nullptr));
}

TEST(PropertyListTest, HostileBinaryInputGivesAnError) {
  std::string selfArray = "\xA1";
  selfArray += '\0';
  // Each array holds the next one twice: 2^40 elements if expanded.
  std::vector<std::string> fanout;
  for (int i = 0; i < 40; ++i) fanout.push_back(std::string("\xA2") + static_cast<char>(i + 1) + static_cast<char>(i + 1));
  fanout.push_back("\x10\x01");
  std::string deep;
  std::vector<std::string> chain;
  for (int i = 0; i < 100; ++i) chain.push_back(std::string("\xA1") + static_cast<char>(i + 1));
  chain.push_back("\x09");
  std::vector<std::string> cases = {
      "bplist00",
      binaryOf({selfArray}),
      binaryOf(fanout),
      binaryOf({"\x10\x01"}, 5),
      binaryOf({"\x10\x01"}, 0, 1000),
      binaryOf({std::string("\xD1\x00\x00", 3)}),
      binaryOf({"\x5F\x10\x7F" "abc"}),
      binaryOf({"\xA2\x01\x09"}),
      binaryOf({std::string("\x00", 1)}),
      binaryOf({"\x33\x7F\xF0\x00\x00\x00\x00\x00\x00"}),
      binaryOf({"\x80\x01"}),
      "bplist01" + std::string(40, '\0'),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ns::Error error;
    EXPECT_FALSE(PropertyList::read(cases[i], &error)) << "case " << i;
    EXPECT_EQ(error.code, ns::NSPropertyListReadCorruptError) << "case " << i;
  }
  EXPECT_TRUE(PropertyList::read(binaryOf(chain), nullptr));
}

// Another implementation of both formats reads what we write and writes what we read.
TEST(PropertyListTest, InteroperatesWithAnIndependentImplementation) {
  ns::Value v(ns::Dictionary{{"i", 7}, {"s", "t\xC3\xA9xt"}, {"r", 0.5}, {"b", true}, {"d", ns::Data{1, 2, 3}},
                             {"a", ns::Array{1, 2}}, {"when", ns::Date{1600000000}}});
  for (auto format : {Format::XML, Format::Binary}) {
    auto bytes = PropertyList::write(v, format, nullptr);
    ASSERT_TRUE(bytes);
    plist_t node = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes->data()), static_cast<uint32_t>(bytes->size()), &node);
    ASSERT_NE(node, nullptr);
    uint64_t i = 0;
    plist_get_uint_val(plist_dict_get_item(node, "i"), &i);
    EXPECT_EQ(i, 7u);
    char* s = nullptr;
    plist_get_string_val(plist_dict_get_item(node, "s"), &s);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "t\xC3\xA9xt");
    std::free(s);
    int32_t sec = 0, usec = 0;
    plist_get_date_val(plist_dict_get_item(node, "when"), &sec, &usec);
    EXPECT_EQ(sec, 1600000000 - 978307200);

    char* out = nullptr;
    uint32_t len = 0;
    if (format == Format::XML) {
      plist_to_xml(node, &out, &len);
    } else {
      plist_to_bin(node, &out, &len);
    }
    auto back = PropertyList::read(std::string_view(out, len), nullptr);
    std::free(out);
    plist_free(node);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v) << back->description();
  }
}

}  // namespace
