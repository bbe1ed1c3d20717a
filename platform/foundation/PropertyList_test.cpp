#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Limits.h"
#include "testsupport/CpuTime.h"
#include "testsupport/HostileFiles.h"
#include "testsupport/SharedObjectPlists.h"
#include "testsupport/SmallStack.h"

namespace {

using ns::PropertyList;
using Format = ns::PropertyList::Format;

std::string str(const ns::Data& d) { return std::string(d.begin(), d.end()); }

// 2001-01-01T00:00:00Z, where property-list dates count from.
constexpr double k2001 = 978307200;

ns::Value sample() {
  return ns::Value(ns::Dictionary{
      {"int", 42},
      {"neg", -5},
      {"neg8", -128},
      {"neg32", int64_t{-3000000000}},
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
      {"before 2001", ns::Date{k2001 - 86400 * 365}},
      {"list", ns::Array{1, "two", ns::Array{}, ns::Dictionary{}}},
      {"nested", ns::Dictionary{{"k", ns::Array{ns::Dictionary{{"x", 1.25}}}}}},
      {"long", std::string(300, 'x')},
      {"controls", std::string("a\x01\x7F\r\t\nb")},
      {"h\xC3\xA9 key", 1},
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

// The library takes C strings and holds dates as 32-bit seconds from 2001: what
// it cannot store is refused (and is not a property-list value) instead of
// being cut short or wrapped around.
TEST_P(RoundTrip, RefusesWhatTheLibraryCannotHold) {
  struct Case {
    const char* what;
    ns::Value value;
  } cases[] = {
      {"NUL in a string", ns::Array{std::string("a\0b", 3)}},
      {"NUL in a key", ns::Dictionary{{std::string("k\0", 2), 1}}},
      {"distant future", ns::Date::distantFuture()},
      {"distant past", ns::Date::distantPast()},
      {"a second past the last date", ns::Date{k2001 + 2147483648.0}},
      {"a second before the first date", ns::Date{k2001 - 2147483649.0}},
      {"not a number", ns::Date{NAN}},
  };
  for (auto& c : cases) {
    ns::Error error;
    EXPECT_FALSE(PropertyList::write(c.value, GetParam(), &error)) << c.what;
    EXPECT_EQ(error.code, ns::NSPropertyListWriteInvalidError) << c.what;
    EXPECT_FALSE(error.localizedDescription().empty());
    EXPECT_FALSE(PropertyList::isPropertyListValue(c.value)) << c.what;
  }
  for (ns::Date edge : {ns::Date{k2001 + 2147483647.0}, ns::Date{k2001 - 2147483648.0}}) {
    EXPECT_TRUE(PropertyList::isPropertyListValue(edge));
    auto bytes = PropertyList::write(edge, GetParam(), nullptr);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(PropertyList::read(*bytes, nullptr), ns::Value(edge));
  }
}

TEST_P(RoundTrip, DepthLimitOnWrite) {
  ns::Value v = 1;
  for (size_t i = 0; i < PropertyList::kMaxDepth + 1; ++i) v = ns::Array{v};
  EXPECT_FALSE(PropertyList::write(v, GetParam(), nullptr));
  EXPECT_FALSE(PropertyList::isPropertyListValue(v));
}

// The binary writer stores one string once however often it occurs; the
// reader must not take that file for a hostile one.
TEST_P(RoundTrip, ASharedStringReadsBack) {
  ns::Value v(ns::Dictionary{{"k", ns::Array(1100, ns::Value(std::string(1000, 's')))}});
  auto bytes = PropertyList::write(v, GetParam(), nullptr);
  ASSERT_TRUE(bytes);
  ns::Error error;
  EXPECT_EQ(PropertyList::read(*bytes, &error), v) << error.description();
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::Values(Format::XML, Format::Binary));

// The writer refuses what the reader would: both count every occurrence of a
// string (ASCII one byte a character, other text two bytes a UTF-16 unit)
// and every object, however the file stores them.
TEST(PropertyListTest, OneBudgetForTheWriterAndTheReader) {
  using ns::limits::kPropertyListBudgetBytes;
  using ns::limits::kPropertyListObjectBytes;
  constexpr std::size_t kCopies = 16;
  // An array of kCopies strings: kCopies + 1 objects.
  constexpr std::size_t kPiece = (kPropertyListBudgetBytes - kPropertyListObjectBytes) / kCopies - kPropertyListObjectBytes;
  static_assert((kPiece + kPropertyListObjectBytes) * kCopies + kPropertyListObjectBytes == kPropertyListBudgetBytes);
  struct Case {
    const char* what;
    std::string piece;
    bool extraObject;  // one more object beside the copies
    bool fits;
  } cases[] = {
      {"exactly the budget", std::string(kPiece, 'a'), false, true},
      {"one byte past it", std::string(kPiece + 1, 'a'), false, false},
      {"one object past it", std::string(kPiece, 'a'), true, false},
      // Half the others' length as UTF-8, two bytes more as UTF-16.
      {"text that is not ASCII, as UTF-16", "\xC3\xA9" + std::string(kPiece / 2, 'a'), false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ns::Array copies;
    for (std::size_t i = 0; i < kCopies; ++i) copies.push_back(i + 1 == kCopies ? c.piece : std::string(kPiece, 'a'));
    if (c.extraObject) copies.push_back(true);
    ns::Value v(std::move(copies));
    for (Format format : {Format::Binary, Format::XML}) {
      ns::Error error;
      auto bytes = PropertyList::write(v, format, &error);
      if (!c.fits) {
        EXPECT_FALSE(bytes);
        EXPECT_EQ(error.code, ns::NSPropertyListWriteInvalidError);
        EXPECT_NE(error.localizedDescription().find("too large"), std::string::npos) << error.description();
        continue;
      }
      ASSERT_TRUE(bytes) << error.description();
      if (format == Format::Binary) EXPECT_LT(bytes->size(), 2 * kPiece + 4096) << "equal strings are stored once";
      auto back = PropertyList::read(*bytes, &error);
      ASSERT_TRUE(back) << error.description();
      EXPECT_TRUE(*back == v);
    }
  }
}

// The budget counted without writing (as the preferences judge a change
// while the disk refuses their writes) has the writer's edge (see above),
// invalid UTF-8 counted as it is written, with U+FFFD in its place.
TEST(PropertyListTest, TheBudgetCountedWithoutWritingIsTheWriters) {
  using ns::limits::kPropertyListBudgetBytes;
  using ns::limits::kPropertyListObjectBytes;
  // The dictionary, the key "k", the text.
  constexpr std::size_t kText = kPropertyListBudgetBytes - 3 * kPropertyListObjectBytes - 1;
  struct Case {
    const char* what;
    std::string text;
    bool fits;
  } cases[] = {
      {"exactly the budget", std::string(kText, 'a'), true},
      {"one byte past it", std::string(kText + 1, 'a'), false},
      // Two bytes as UTF-16 where the writer puts U+FFFD, and the rest with it.
      {"invalid UTF-8 past it", "\xFF" + std::string(kText / 2, 'a'), false},
      {"invalid UTF-8 within it", "\xFF" + std::string(kText / 2 - 1, 'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ns::Dictionary d{{"k", c.text}};
    EXPECT_EQ(PropertyList::isWithinBudget(d), c.fits);
  }
  EXPECT_TRUE(PropertyList::isWithinBudget(ns::Dictionary{}));
  EXPECT_FALSE(PropertyList::isWithinBudget(
      ns::Dictionary{{"k", ns::Array(kPropertyListBudgetBytes / kPropertyListObjectBytes, true)}}));
}

// What a file stands for is bounded by the one budget, not by its size nor by
// who wrote it: a file that shares equal strings reads back whole, from a
// standard writer as from ours, and files that stand for far more than the
// budget are refused before the library decodes them: the 3,585 bytes that
// stand for 65 MB of one shared string, and 520 KB of shared containers
// that stand for 4.16 million objects (half a gigabyte decoded).
TEST(PropertyListTest, WhatAFileStandsForIsBoundedByTheBudgetAlone) {
  const ns::Value rep(ns::Array(400, ns::Value(std::string(4096, 'r'))));
  const ns::Value domain(ns::Dictionary{{"flutter.keep", "kept"}, {"flutter.rep", rep}});
  const std::string ours = str(*PropertyList::write(domain, Format::Binary, nullptr));
  EXPECT_LT(ours.size(), 5000u) << "our writer stores the string once too";
  struct Case {
    const char* what;
    std::string file;
    std::optional<ns::Value> reads;  // none: refused as too large
  } cases[] = {
      {"a standard writer's shared string", testsupport::sharedStringPlist(), domain},
      {"our writer's shared string", ours, domain},
      {"3,585 bytes standing for 65 MB", testsupport::expandingBinaryPlist(), std::nullopt},
      {"520 KB standing for 4.16 M objects", testsupport::sharedContainersPlist(8, 520'000), std::nullopt},
      {"within the budget's objects", testsupport::sharedContainersPlist(2, 100'000),
       ns::Value(ns::Array(2, ns::Value(ns::Array(100'000, true))))},
  };
  ASSERT_EQ(cases[0].file.size(), 4591u);
  ASSERT_EQ(cases[2].file.size(), 3585u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ns::Error error;
    const auto v = PropertyList::read(c.file, &error);
    if (c.reads) {
      ASSERT_TRUE(v) << error.description();
      EXPECT_TRUE(*v == *c.reads);
      continue;
    }
    EXPECT_FALSE(v);
    EXPECT_EQ(error.code, ns::NSPropertyListReadCorruptError);
    EXPECT_NE(error.localizedDescription().find("too large"), std::string::npos) << error.description();
  }
}

// Keys built of the blocks "Ez" and "FY", which the property-list library's
// own dictionary hash takes alike (h * 33 + c: 'E' * 33 + 'z' = 'F' * 33 +
// 'Y'), so that all 16,384 keys of 14 blocks share one hash, cost what
// unrelated keys of the same length cost, read and written in either
// format: within 3 times the time (the least of three runs, in this
// thread's CPU time) of a dictionary of as many random keys.
TEST(PropertyListTest, KeysChosenToShareTheLibrarysHashCostWhatOtherKeysCost) {
  static_assert('E' * 33 + 'z' == 'F' * 33 + 'Y');
  constexpr int kBlocks = 14;
  std::mt19937 random(91);
  ns::Dictionary chosen, unrelated;
  for (std::uint32_t i = 0; i < (1u << kBlocks); ++i) {
    std::string key, other;
    for (int b = 0; b < kBlocks; ++b) {
      key += (i >> b) & 1 ? "FY" : "Ez";
      other += {static_cast<char>('a' + random() % 26), static_cast<char>('a' + random() % 26)};
    }
    chosen.emplace(std::move(key), static_cast<int>(i));
    unrelated.emplace(std::move(other), static_cast<int>(i));
  }
  ASSERT_EQ(unrelated.size(), chosen.size());
  for (Format format : {Format::XML, Format::Binary}) {
    SCOPED_TRACE(format == Format::XML ? "XML" : "binary");
    const ns::Value values[] = {ns::Value(chosen), ns::Value(unrelated)};
    double write[2], read[2];
    for (int k = 0; k < 2; ++k) {
      std::optional<ns::Data> bytes;
      write[k] = testsupport::leastThreadCpuSeconds([&] { bytes = PropertyList::write(values[k], format, nullptr); });
      ASSERT_TRUE(bytes);
      read[k] = testsupport::leastThreadCpuSeconds([&] { EXPECT_EQ(PropertyList::read(*bytes, nullptr), values[k]); });
    }
    EXPECT_LE(write[0], 3 * write[1]) << "writing: " << write[0] << " s against " << write[1] << " s";
    EXPECT_LE(read[0], 3 * read[1]) << "reading: " << read[0] << " s against " << read[1] << " s";
  }
}

TEST(PropertyListTest, XMLDatesCarryWholeSeconds) {
  struct Case {
    double seconds;
    const char* text;
    double back;
  } cases[] = {
      {1700000000.75, "<date>2023-11-14T22:13:20Z</date>", 1700000000},
      {k2001 - 0.25, "<date>2000-12-31T23:59:59Z</date>", k2001 - 1},
  };
  for (auto& c : cases) {
    auto bytes = PropertyList::write(ns::Date{c.seconds}, Format::XML, nullptr);
    ASSERT_TRUE(bytes);
    EXPECT_NE(str(*bytes).find(c.text), std::string::npos) << str(*bytes);
    EXPECT_EQ(PropertyList::read(*bytes, nullptr)->asDate().timeIntervalSince1970, c.back);
  }
}

TEST(PropertyListTest, BinaryDatesKeepMicroseconds) {
  // Just before 2001 the library's own date accessor would lose the sign of the fraction.
  for (double t : {1700000000.25, k2001 - 0.25, k2001 - 1.5, k2001 + 0.000001}) {
    auto bytes = PropertyList::write(ns::Date{t}, Format::Binary, nullptr);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(PropertyList::read(*bytes, nullptr), ns::Value(ns::Date{t})) << t;
  }
  auto bytes = PropertyList::write(ns::Date{1600000000.1234567}, Format::Binary, nullptr);
  ASSERT_TRUE(bytes);
  EXPECT_NEAR(PropertyList::read(*bytes, nullptr)->asDate().timeIntervalSince1970, 1600000000.1234567, 1e-6);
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
      {"<plist><integer>-9223372036854775808</integer></plist>", std::numeric_limits<int64_t>::min()},
      {"<plist><real>-1e3</real></plist>", -1000.0},
      {"<plist><real>1e999</real></plist>", INFINITY},
      {"<string>bare &#x41;&#66;&amp;<![CDATA[<raw>]]></string>", "bare AB&<raw>"},
      {"\xEF\xBB\xBF<plist><!-- c --><dict><!-- c --><key>a</key><true></true></dict></plist>",
       ns::Dictionary{{"a", true}}},
      {"<plist><dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict></plist>",
       ns::Dictionary{{"a", 2}}},
      {"<plist><data>AAEC\n  /w==</data></plist>", ns::Data{0, 1, 2, 0xFF}},
      {"<plist><date>2000-02-29T12:00:00Z</date></plist>", ns::Date{951825600}},
      // Outside what a date can be written as, but read exactly.
      {"<plist><date>1800-01-01T00:00:00Z</date></plist>", ns::Date{-5364662400}},
      {"<plist><date>2100-01-01T00:00:00Z</date></plist>", ns::Date{4102444800}},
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
      "<plist><dict><integer>1</integer></dict></plist>",
      "<plist><string>\xFF\xFE</string></plist>",
      "<plist><dict><key>\xC0\x80</key><true/></dict></plist>",
      "<plist><string>a &bogus; b</string></plist>",
      "<plist><string>&#xD800;</string></plist>",
      "<plist><foo/></plist>",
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

// What the XML reader of the library accepts although it is malformed, and
// integers past the signed 64-bit range: limits of the library, recorded here
// so that a change of the library shows.
TEST(PropertyListTest, LeniencyOfTheLibrary) {
  struct Case {
    const char* text;
    ns::Value read;
  } cases[] = {
      {"<plist><integer>abc</integer></plist>", 0},
      {"<plist><integer>9223372036854775808</integer></plist>", std::numeric_limits<int64_t>::min()},
      {"<plist><integer>99999999999999999999999</integer></plist>", -1},
      {"<plist><real>1.5x</real></plist>", 1.5},
      {"<plist><date>garbage</date></plist>", ns::Date{0}},
      {"<plist><date>2021-02-29T00:00:00Z</date></plist>", ns::Date{1614556800}},
      {"<plist><date>2000-02-29T12:00:00.5Z</date></plist>", ns::Date{951825600}},
      {"<plist><data>!!!</data></plist>", ns::Data{}},
      {"<plist><dict><key>a</key></dict></plist>", ns::Dictionary{}},
      {"<plist><true/></plist><true/>", true},
  };
  for (auto& c : cases) {
    auto v = PropertyList::read(std::string_view(c.text), nullptr);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.read) << c.text << " gave " << v->description();
  }
}

// Runs `f` on a thread with a small stack, as deep recursion would overflow it.
void onSmallStack(const std::function<void()>& f) { testsupport::runOnStackOf(512 * 1024, f); }

TEST(PropertyListTest, DepthLimitOnRead) {
  auto nested = [](size_t depth, const char* open, const char* close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  auto plist = [](const std::string& body) { return "<plist>" + body + "</plist>"; };
  EXPECT_TRUE(PropertyList::read(plist(nested(PropertyList::kMaxDepth, "<array>", "</array>")), nullptr));
  ns::Error error;
  EXPECT_FALSE(PropertyList::read(plist(nested(PropertyList::kMaxDepth + 1, "<array>", "</array>")), &error));
  EXPECT_NE(error.localizedDescription().find("deep"), std::string::npos);
  // Far deeper than the library's recursive free could go on this stack.
  onSmallStack([&] {
    EXPECT_FALSE(PropertyList::read(plist(nested(50000, "<array>", "</array>")), nullptr));
    EXPECT_FALSE(PropertyList::read(plist(nested(50000, "<dict><key>k</key>", "</dict>")), nullptr));
    // Many deep branches side by side.
    std::string wide;
    for (int i = 0; i < 50; ++i) wide += nested(600, "<array><true/>", "</array>");
    EXPECT_FALSE(PropertyList::read(plist("<array>" + wide + "</array>"), nullptr));
  });
}

// Containers on the longest path of a value read.
size_t depthOf(const ns::Value& v) {
  size_t deepest = 0;
  if (const ns::Array* a = v.ifArray()) {
    for (const auto& e : *a) deepest = std::max(deepest, depthOf(e));
    return deepest + 1;
  }
  if (const ns::Dictionary* d = v.ifDictionary()) {
    for (const auto& [k, e] : *d) deepest = std::max(deepest, depthOf(e));
    return deepest + 1;
  }
  return 0;
}

// Each level of nesting written with markup around it that the library skips
// (comments, processing instructions, document types, quoted attributes, text
// and CDATA in scalars), some of it holding container tags: kMaxDepth levels
// are read as kMaxDepth containers, and one level more, left unclosed, is
// refused as too deep before the library reads it (the library's own answer
// to an unclosed document is that it is malformed). So the count before the
// library is neither fooled into refusing a file it reads, nor dodged.
TEST(PropertyListTest, XMLNestingIsMeasuredBeforeTheLibraryReads) {
  struct Level {
    const char* name;
    std::string open, close;
  };
  const std::string hidden = testsupport::repeatedText("<array><dict>", 600);
  const Level levels[] = {
      {"arrays", "<array>", "</array>"},
      {"dictionaries", "<dict><key>k</key>", "</dict>"},
      {"white space in tags", "<array\t>\n", "</array\r\n>"},
      {"a comment holding tags", "<array><!-- " + hidden + " </array> -->", "</array>"},
      {"a comment that begins with its end", "<array><!--></array>-->", "</array>"},
      {"a processing instruction, quoted", "<array><?pi \"?></array>\" " + hidden + "?>", "</array>"},
      {"a document type holding tags", "<array><!DOCTYPE plist [ \"]></array>\" " + hidden + " ]>", "</array>"},
      {"a document type without a subset", "<array><!DOCTYPE plist \"[</array>\" >", "</array>"},
      {"a quoted attribute", "<array a=\"></array>" + hidden + "\">", "</array >"},
      {"text, CDATA and comments in scalars",
       "<array><string>a<![CDATA[</string></array>" + hidden + "]]><!--</string></array>--></string>"
       "<key>k</key><integer>1</integer><true>x</true><data>AA==</data><string/>",
       "</array/>"},
      {"wrappers inside", "<plist><array>", "</array></plist>"},
  };
  for (const auto& level : levels) {
    SCOPED_TRACE(level.name);
    const auto read = PropertyList::read("<plist>" + testsupport::repeatedText(level.open, PropertyList::kMaxDepth) +
                                             testsupport::repeatedText(level.close, PropertyList::kMaxDepth) + "</plist>",
                                         nullptr);
    ASSERT_TRUE(read);
    EXPECT_EQ(depthOf(*read), PropertyList::kMaxDepth);
    ns::Error error;
    EXPECT_FALSE(PropertyList::read("<plist>" + testsupport::repeatedText(level.open, PropertyList::kMaxDepth + 1), &error));
    EXPECT_NE(error.localizedDescription().find("nested too deeply"), std::string::npos)
        << error.localizedDescription();
  }
  // An empty container counts as a level, as the reader counts it; empty
  // ones side by side are each one level.
  EXPECT_TRUE(PropertyList::read("<array>" + testsupport::repeatedText("<array/><dict  /><array></array>", 600) + "</array>", nullptr));
  const std::string deepest = testsupport::repeatedText("<array>", PropertyList::kMaxDepth - 1);
  const std::string closes = testsupport::repeatedText("</array>", PropertyList::kMaxDepth - 1);
  EXPECT_TRUE(PropertyList::read(deepest + "<array/>" + closes, nullptr));
  ns::Error error;
  EXPECT_FALSE(PropertyList::read(deepest + "<array><dict/></array>" + closes, &error));
  EXPECT_NE(error.localizedDescription().find("nested too deeply"), std::string::npos);
}

// Documents far deeper than the library could free again: refused at once,
// on a small stack, whether the document is left open or not.
TEST(PropertyListTest, DeepXMLIsRefusedBeforeTheLibraryReadsIt) {
  onSmallStack([] {
    const std::string cases[] = {
        testsupport::unclosedNestedArraysXML(),
        testsupport::manyDictTagsXML(),
        "<plist>" + testsupport::repeatedText("<dict><key>k</key>", 175000) + testsupport::repeatedText("</dict>", 175000) + "</plist>",
    };
    for (const auto& xml : cases) {
      ns::Error error;
      EXPECT_FALSE(PropertyList::read(xml, &error));
      EXPECT_EQ(error.code, ns::NSPropertyListReadCorruptError);
      EXPECT_NE(error.localizedDescription().find("nested too deeply"), std::string::npos);
    }
    // A comment left open hides nothing: the library reads no further either.
    EXPECT_FALSE(PropertyList::read("<plist><!-- " + testsupport::repeatedText("<array>", 175000), nullptr));
  });
}

// XML holds no NUL character. The library ends a tag's name at one, where a
// reader of XML would not, so a document holding one is malformed before the
// library sees it: deep chains of <array\0> and <dict\0>, and a NUL anywhere
// else, even in a document that is otherwise well-formed.
TEST(PropertyListTest, XMLHoldingANulIsMalformed) {
  onSmallStack([] {
    const std::string cases[] = {
        testsupport::nulEndedArrayTagsXML(),
        testsupport::nulEndedDictTagsXML(),
        "<plist>" + testsupport::nulEndedArrayTagsXML(PropertyList::kMaxDepth + 1) +
            testsupport::repeatedText("</array>", PropertyList::kMaxDepth + 1) + "</plist>",
        std::string("<plist><array\0></array></plist>", 31),
        std::string("<plist><string>a\0b</string></plist>", 35),
        std::string("<plist><true/></plist>\0", 23),
        std::string("\xEF\xBB\xBF\0<plist><true/></plist>", 26),
    };
    for (const auto& xml : cases) {
      SCOPED_TRACE(xml.size());
      ns::Error error;
      Format format{};
      EXPECT_FALSE(PropertyList::read(xml, &error, &format));
      EXPECT_EQ(format, Format::XML);
      EXPECT_EQ(error.code, ns::NSPropertyListReadCorruptError);
      EXPECT_NE(error.localizedDescription().find("malformed XML property list"), std::string::npos)
          << error.localizedDescription();
    }
  });
}

// Builds a binary property list by hand: objects given as raw bytes (references
// inside them `refSize` bytes wide), four-byte offsets.
std::string binaryOf(const std::vector<std::string>& objects, uint64_t top = 0, uint64_t countOverride = 0,
                     int refSize = 1) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  size_t table = out.size();
  for (auto off : offsets) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>(off >> (8 * i));
  }
  std::string trailer(32, '\0');
  trailer[6] = 4;
  trailer[7] = static_cast<char>(refSize);
  uint64_t n = countOverride ? countOverride : objects.size();
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = static_cast<char>(n >> (56 - 8 * i));
    trailer[16 + i] = static_cast<char>(top >> (56 - 8 * i));
    trailer[24 + i] = static_cast<char>(static_cast<uint64_t>(table) >> (56 - 8 * i));
  }
  return out + trailer;
}

std::string ref2(size_t r) { return {static_cast<char>(r >> 8), static_cast<char>(r)}; }

std::string bigEndianDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  std::string s;
  for (int i = 7; i >= 0; --i) s += static_cast<char>(bits >> (8 * i));
  return s;
}

TEST(PropertyListTest, BinaryIntegersOfEveryWidth) {
  std::string neg128 = std::string("\x14") + std::string(8, '\xFF') + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFB", 8);
  auto v = PropertyList::read(binaryOf({std::string("\xA5\x01\x02\x03\x04\x05", 6), std::string("\x10\x07", 2),
                                        std::string("\x11\xFF\xFE", 3), std::string("\x12\xFF\xFF\xFF\xFF", 5),
                                        std::string("\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9), neg128}),
                              nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, ns::Value(ns::Array{7, 65534, int64_t{4294967295}, -1, -5}));
}

// 128-bit integers: the library keeps the low 64 bits, read as a signed number.
TEST(PropertyListTest, BinaryIntegersPastSigned64BitsWrap) {
  std::string u64max = std::string("\x14") + std::string(8, '\0') + std::string(8, '\xFF');
  std::string huge128 = std::string("\x14") + std::string("\x01", 1) + std::string(15, '\0');
  EXPECT_EQ(PropertyList::read(binaryOf({u64max}), nullptr), ns::Value(-1));
  EXPECT_EQ(PropertyList::read(binaryOf({huge128}), nullptr), ns::Value(0));
}

TEST(PropertyListTest, BinaryDatesAreReadExactly) {
  struct Case {
    double stored;  // seconds from 2001
  } cases[] = {{-0.25}, {-1.25}, {0.5}, {3124137600.0 /* 2100 */}, {-6342969600.0 /* 1800 */}, {1e12}};
  for (auto& c : cases) {
    auto v = PropertyList::read(binaryOf({"\x33" + bigEndianDouble(c.stored)}), nullptr);
    ASSERT_TRUE(v) << c.stored;
    EXPECT_EQ(v->asDate().timeIntervalSince1970, c.stored + k2001) << c.stored;
  }
}

TEST(PropertyListTest, HostileBinaryInputGivesAnError) {
  std::string selfArray = "\xA1";
  selfArray += '\0';
  // Each array holds the next one twice: 2^40 elements if expanded.
  std::vector<std::string> fanout;
  for (int i = 0; i < 40; ++i) fanout.push_back(std::string("\xA2") + static_cast<char>(i + 1) + static_cast<char>(i + 1));
  fanout.push_back("\x10\x01");
  auto chain = [](size_t length, size_t step) {
    std::vector<std::string> objects;
    for (size_t i = 0; i < length; ++i) objects.push_back("\xA1" + ref2(i + step));
    objects.push_back("\x09");
    return objects;
  };
  // Array i holds array i + 1 twice: 2^(levels + 1) - 1 objects once expanded.
  auto diamond = [](size_t levels) {
    std::vector<std::string> objects;
    for (size_t i = 0; i < levels; ++i) objects.push_back("\xA2" + ref2(i + 1) + ref2(i + 1));
    objects.push_back("\x09");
    return objects;
  };
  // The root holds a chain of 400 arrays and a chain of 200 that ends in the
  // first one: each path is walked once, yet the nesting is 601.
  std::vector<std::string> joined = {"\xA2" + ref2(1) + ref2(401)};
  for (size_t i = 1; i <= 400; ++i) joined.push_back("\xA1" + ref2(i == 400 ? 601 : i + 1));
  for (size_t i = 401; i <= 600; ++i) joined.push_back("\xA1" + ref2(i == 600 ? 1 : i + 1));
  joined.push_back("\x09");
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
      binaryOf({"\xC1\x01", "\x09"}),
      binaryOf({"\x52\xE9\x41"}),
      // Keys holding a NUL would make the library abort on an assertion.
      binaryOf({"\xD1\x01\x02", std::string("\x53" "a\0b", 4), "\x09"}),
      binaryOf({"\xD1\x01\x02", std::string("\x61\x00\x00", 3), "\x09"}),
      binaryOf({"\xD1\x01\x02", "\x10\x01", "\x09"}),
      binaryOf({"\xAF\x14" + std::string(16, '\xFF')}),
      binaryOf({"\xAF\x13" + std::string(8, '\xFF')}),
      binaryOf(chain(PropertyList::kMaxDepth + 1, 1), 0, 0, 2),
      binaryOf(chain(60000, 1), 0, 0, 2),
      binaryOf(joined, 0, 0, 2),
      binaryOf(diamond(300), 0, 0, 2),
      "bplist01" + std::string(40, '\0'),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ns::Error error;
    EXPECT_FALSE(PropertyList::read(cases[i], &error)) << "case " << i;
    EXPECT_EQ(error.code, ns::NSPropertyListReadCorruptError) << "case " << i;
  }
  EXPECT_TRUE(PropertyList::read(binaryOf(chain(PropertyList::kMaxDepth, 1), 0, 0, 2), nullptr));
  EXPECT_TRUE(PropertyList::read(binaryOf(chain(100, 1), 0, 0, 2), nullptr));
  // A data object of 64 KiB, 60,000 times over.
  std::vector<std::string> blob = {"\xAF\x11" + ref2(60000)};
  for (size_t i = 0; i < 60000; ++i) blob[0] += ref2(1);
  blob.push_back("\x4F\x12" + std::string("\x00\x01\x00\x00", 4) + std::string(65536, 'x'));
  ns::Error error;
  EXPECT_FALSE(PropertyList::read(binaryOf(blob, 0, 0, 2), &error));
  EXPECT_NE(error.localizedDescription().find("too large"), std::string::npos) << error.description();
  // Shared sub-objects are expanded within the budget.
  auto shared = PropertyList::read(binaryOf(diamond(8), 0, 0, 2), nullptr);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->asArray().size(), 2u);
  // A table of more objects than the budget holds, whatever refers to them,
  // is too large: walking it would note each one (16 bytes an object, 16
  // times the file's size for a table of one-byte offsets).
  constexpr std::size_t kMostObjects = ns::limits::kPropertyListBudgetBytes / ns::limits::kPropertyListObjectBytes;
  for (std::size_t objects : {kMostObjects, kMostObjects + 1}) {
    SCOPED_TRACE(objects);
    const auto v = PropertyList::read(binaryOf(std::vector<std::string>(objects, "\x09")), &error);
    if (objects == kMostObjects) {
      EXPECT_EQ(v, ns::Value(true)) << error.description();
    } else {
      EXPECT_FALSE(v);
      EXPECT_NE(error.localizedDescription().find("too large"), std::string::npos) << error.description();
    }
  }
}

// What other readers expect: a negative integer as eight bytes in two's
// complement (binary) or with its sign (XML), a date as a double from 2001.
TEST(PropertyListTest, WritesTheStandardForms) {
  ns::Value v(ns::Array{-5, ns::Date{k2001 + 1.5}});
  auto binary = PropertyList::write(v, Format::Binary, nullptr);
  ASSERT_TRUE(binary);
  EXPECT_NE(str(*binary).find(std::string("\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFB", 9)), std::string::npos);
  EXPECT_NE(str(*binary).find("\x33" + bigEndianDouble(1.5)), std::string::npos);
  EXPECT_EQ(str(*binary).substr(0, 8), "bplist00");
  auto xml = PropertyList::write(v, Format::XML, nullptr);
  ASSERT_TRUE(xml);
  EXPECT_NE(str(*xml).find("<integer>-5</integer>"), std::string::npos) << str(*xml);
  EXPECT_NE(str(*xml).find("<date>2001-01-01T00:00:01Z</date>"), std::string::npos) << str(*xml);
  EXPECT_NE(str(*xml).find("<plist version=\"1.0\">"), std::string::npos) << str(*xml);
}

}  // namespace
