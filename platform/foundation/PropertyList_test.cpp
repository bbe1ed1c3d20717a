#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/FileManager.h"
#include "foundation/JSON.h"
#include "foundation/Limits.h"
#include "foundation/PropertyListBinary.h"
#include "testsupport/HostileFiles.h"
#include "testsupport/SharedObjectPlists.h"
#include "testsupport/SmallStack.h"
#include "testsupport/TestHome.h"

namespace {

using ns::PropertyList;
using Format = ns::PropertyList::Format;
using ns::limits::kPropertyListBudgetBytes;
using ns::limits::kPropertyListObjectBytes;

std::string str(const ns::Data& d) { return std::string(d.begin(), d.end()); }

// 2001-01-01T00:00:00Z, where property-list dates count from.
constexpr double k2001 = 978307200;

// Equal as a reader must give back what was written: doubles and dates by
// their bits (-0.0 is not 0.0), any NaN equal to any NaN; kinds, texts,
// keys and order as ns::Value's equality.
bool identical(const ns::Value& a, const ns::Value& b) {
  auto sameDouble = [](double x, double y) {
    return (std::isnan(x) && std::isnan(y)) || std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  };
  if (a.kind() != b.kind()) return false;
  if (a.isDouble()) return sameDouble(a.asDouble(), b.asDouble());
  if (a.isDate()) return sameDouble(a.asDate().timeIntervalSince1970, b.asDate().timeIntervalSince1970);
  if (const ns::Array* x = a.ifArray()) {
    const ns::Array& y = b.asArray();
    return x->size() == y.size() && std::equal(x->begin(), x->end(), y.begin(), identical);
  }
  if (const ns::Dictionary* x = a.ifDictionary()) {
    const ns::Dictionary& y = b.asDictionary();
    return x->size() == y.size() && std::equal(x->begin(), x->end(), y.begin(), [](const auto& p, const auto& q) {
             return p.first == q.first && identical(p.second, q.second);
           });
  }
  return a == b;
}

// What the XML form keeps of a value: dates in whole seconds, rounded down.
ns::Value inWholeSeconds(const ns::Value& v) {
  if (const ns::Date* d = v.ifDate()) return ns::Date{std::floor(d->timeIntervalSince1970)};
  if (const ns::Array* a = v.ifArray()) {
    ns::Array out;
    for (const auto& e : *a) out.push_back(inWholeSeconds(e));
    return out;
  }
  if (const ns::Dictionary* d = v.ifDictionary()) {
    ns::Dictionary out;
    for (const auto& [k, e] : *d) out.emplace(k, inWholeSeconds(e));
    return out;
  }
  return v;
}

// Written in `format`, read back and written again, twice: each reading
// gives back what was written (XML: in whole seconds), and each writing the
// same bytes as the one before.
void expectRewritesKeep(const ns::Value& v, Format format) {
  const ns::Value expected = format == Format::XML ? inWholeSeconds(v) : v;
  ns::Value current = v;
  std::optional<ns::Data> previous;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ns::Error error;
    auto bytes = PropertyList::write(current, format, &error);
    ASSERT_TRUE(bytes) << error.description();
    if (previous) EXPECT_EQ(*bytes, *previous) << "a rewrite changed the file";
    auto back = PropertyList::read(*bytes, &error);
    ASSERT_TRUE(back) << error.description();
    ASSERT_TRUE(identical(*back, expected)) << back->description() << " against " << expected.description();
    current = *back;
    previous = std::move(bytes);
  }
}

// ===================== the corpus: what other writers wrote =====================

// The value a case expects, from its tagged JSON (testdata/plist-corpus/README.md).
ns::Value untagged(const ns::Value& tagged) {
  if (const ns::Array* a = tagged.ifArray()) {
    ns::Array out;
    for (const auto& e : *a) out.push_back(untagged(e));
    return out;
  }
  const ns::Dictionary* d = tagged.ifDictionary();
  if (!d) return tagged;
  if (d->size() == 1) {
    const auto& [tag, inner] = *d->begin();
    if (tag == "$real") {
      const std::string& text = inner.asString();
      if (text == "nan") return NAN;
      if (text == "inf") return INFINITY;
      if (text == "-inf") return -INFINITY;
      return std::strtod(text.c_str(), nullptr);
    }
    if (tag == "$date") return ns::Date{std::strtod(inner.asString().c_str(), nullptr) + k2001};
    if (tag == "$data") return *ns::base64Decode(inner.asString());
    if (tag == "$dict") {
      ns::Dictionary out;
      for (const auto& entry : inner.asArray()) out[entry.asArray()[0].asString()] = untagged(entry.asArray()[1]);
      return out;
    }
    if (tag == "$int") ADD_FAILURE() << "an integer outside 64 bits: our reader refuses it";
  }
  ns::Dictionary out;
  for (const auto& [k, e] : *d) out.emplace(k, untagged(e));
  return out;
}

std::string corpus(const std::string& name) { return std::string(TV_PLIST_CORPUS) + "/" + name; }

// Every file of the corpus reads as its case says, or is refused where it
// says so; every value read is written in each form and reads back equal
// through rewrites, or the XML writer refuses it where the case says XML
// cannot carry it. The files that earlier builds wrote with raw control
// characters in XML (which XML 1.0 forbids) are read: they are on users'
// disks.
TEST(PropertyListCorpusTest, EveryFileReadsAsItsCaseSays) {
  ns::Error error;
  const auto cases = ns::JSON::parse(*ns::FileManager::contentsAtPath(corpus("cases.json"), nullptr), &error);
  ASSERT_TRUE(cases) << error.description();
  ASSERT_EQ(cases->asArray().size(), 57u);
  for (const ns::Value& c : cases->asArray()) {
    const std::string file = c["file"].asString();
    SCOPED_TRACE(file);
    const std::string path = corpus("files/" + file);
    Format format{};
    ns::Error readError;
    const auto v = PropertyList::readFile(path, &readError, &format);
    EXPECT_EQ(format, file.find(".bin.") != std::string::npos ? Format::Binary : Format::XML);
    // The same from the bytes in memory.
    const auto fromBytes = PropertyList::read(*ns::FileManager::contentsAtPath(path, nullptr), nullptr);
    EXPECT_EQ(v.has_value(), fromBytes.has_value());
    if (v && fromBytes) EXPECT_TRUE(identical(*v, *fromBytes));
    if (c.find("refused")) {
      EXPECT_FALSE(v) << v->description();
      EXPECT_EQ(readError.code, ns::NSPropertyListReadCorruptError);
      continue;
    }
    ASSERT_TRUE(v) << readError.description();
    const ns::Value expected = untagged(c["expect"]);
    EXPECT_TRUE(identical(*v, expected)) << v->description().substr(0, 2000);
    expectRewritesKeep(*v, Format::Binary);
    if (c.find("xml_may_refuse")) {
      ns::Error writeError;
      EXPECT_FALSE(PropertyList::write(*v, Format::XML, &writeError));
      EXPECT_EQ(writeError.code, ns::NSPropertyListWriteInvalidError);
      EXPECT_NE(writeError.localizedDescription().find("control character"), std::string::npos)
          << writeError.description();
    } else {
      expectRewritesKeep(*v, Format::XML);
    }
  }
}

// ===================== what a store accepts reads back =====================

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
      {"denormal", 5e-324},
      {"yes", true},
      {"no", false},
      {"text", "h\xC3\xA9llo <&> \"q\" ]]> \xF0\x9F\x98\x80"},
      {"ascii", "plain"},
      {"empty", ""},
      {"line ends", "a\r\nb\rc\nd\te"},
      {"data", ns::Data{0, 1, 2, 0xFF, 0x80}},
      {"emptyData", ns::Data{}},
      {"date", ns::Date{1700000000}},
      {"before 2001", ns::Date{k2001 - 86400 * 365}},
      {"list", ns::Array{1, "two", ns::Array{}, ns::Dictionary{}}},
      {"nested", ns::Dictionary{{"k", ns::Array{ns::Dictionary{{"x", 1.25}}}}}},
      {"long", std::string(300, 'x')},
      {"DEL and C1", std::string("a\x7F\xC2\x85z")},
      {"h\xC3\xA9 key", 1},
      {"", "the empty key"},
      {"<&>\r", "a key to escape"},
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
  EXPECT_TRUE(identical(*back, sample())) << back->description();
  expectRewritesKeep(sample(), GetParam());
}

TEST_P(RoundTrip, ScalarsAtTheTopLevel) {
  for (ns::Value v : {ns::Value(7), ns::Value(-1), ns::Value("s"), ns::Value(true), ns::Value(2.5),
                      ns::Value(ns::Data{1}), ns::Value(ns::Date{0})}) {
    expectRewritesKeep(v, GetParam());
  }
}

// What a store accepts reads back, in both forms, through any number of
// rewrites: signed zero, NaN and infinities, dates of any year, integers at
// both ends, text with a NUL or other control characters (which the XML
// writer refuses rather than write what would read back different).
TEST_P(RoundTrip, WhatAStoreAcceptsReadsBack) {
  auto year = [](double y) { return ns::Date{(y - 1970) * 31556952.0}; };  // average Gregorian years
  struct Case {
    const char* what;
    ns::Value value;
    bool xml = true;  // false: the XML writer refuses it
  } cases[] = {
      {"-0.0", ns::Array{-0.0, 0.0}},
      {"NaN and infinities", ns::Array{NAN, INFINITY, -INFINITY}},
      {"integers at both ends", ns::Array{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0}},
      {"years 1, 1900, 2100, 9999", ns::Array{ns::Date{-62135596800.0}, ns::Date{-2208988800.0},
                                              ns::Date{4102444800.0}, ns::Date{253402300799.0}}},
      {"years before 1 and past 9999",
       ns::Array{year(-40000), year(0), year(10000), year(2e9), ns::Date::distantPast(), ns::Date::distantFuture()}},
      {"fractions of seconds", ns::Array{ns::Date{1700000000.25}, ns::Date{k2001 - 0.25}, ns::Date{k2001 - 1.5},
                                         ns::Date{k2001 + 1e-6}, ns::Date{4102444800.5}}},
      {"now", ns::Date{1714558272.123456}},
      {"control characters", ns::Array{std::string("a\x01\x02\x1F" "b"), std::string(1, '\x0B')}, false},
      {"a control character in a key", ns::Dictionary{{std::string("\x01key"), 1}}, false},
      {"NUL", ns::Array{std::string("a\0b", 3)}, false},
      {"NUL in a key", ns::Dictionary{{std::string("k\0", 2), 1}}, false},
      {"U+FFFE", ns::Array{"\xEF\xBF\xBE"}, false},
      {"dates XML cannot spell", ns::Array{ns::Date{INFINITY}}, false},
      {"NaN date", ns::Array{ns::Date{NAN}}, false},
      {"a date past years of 11 digits", ns::Array{ns::Date{1e300}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(PropertyList::isPropertyListValue(c.value));
    if (GetParam() == Format::Binary || c.xml) {
      expectRewritesKeep(c.value, GetParam());
      continue;
    }
    ns::Error error;
    EXPECT_FALSE(PropertyList::write(c.value, GetParam(), &error));
    EXPECT_EQ(error.code, ns::NSPropertyListWriteInvalidError);
    EXPECT_NE(error.localizedDescription().find("XML cannot carry"), std::string::npos) << error.description();
  }
  // Near 1970 a date holds finer fractions than a double of seconds from
  // 2001 can: it is stored at the nearest (a tenth of a microsecond), and
  // what was read reads back exactly from then on.
  for (double t : {1e-6, -1e-3, 123456.000001}) {
    SCOPED_TRACE(t);
    const auto once = PropertyList::read(*PropertyList::write(ns::Date{t}, Format::Binary, nullptr), nullptr);
    ASSERT_TRUE(once);
    EXPECT_NEAR(once->asDate().timeIntervalSince1970, t, 2e-7);
    expectRewritesKeep(*once, GetParam());
  }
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
    EXPECT_FALSE(PropertyList::budgetCost(v));
  }
}

TEST_P(RoundTrip, DepthLimitOnWrite) {
  ns::Value v = 1;
  for (size_t i = 0; i < PropertyList::kMaxDepth; ++i) v = ns::Array{v};
  EXPECT_TRUE(PropertyList::isPropertyListValue(v));
  auto bytes = PropertyList::write(v, GetParam(), nullptr);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(PropertyList::read(*bytes, nullptr), v);
  v = ns::Array{v};
  ns::Error error;
  EXPECT_FALSE(PropertyList::write(v, GetParam(), &error));
  EXPECT_NE(error.localizedDescription().find("nested too deeply"), std::string::npos);
  EXPECT_FALSE(PropertyList::isPropertyListValue(v));
  EXPECT_FALSE(PropertyList::budgetCost(v));
}

// The binary writer stores one string once however often it occurs, and one
// shared container once; the reader must not take that file for a hostile one.
TEST_P(RoundTrip, SharedValuesReadBack) {
  const ns::Value inner(ns::Array{"", "", ""});
  const ns::Value cases[] = {
      ns::Value(ns::Dictionary{{"k", ns::Array(1100, ns::Value(std::string(1000, 's')))}}),
      ns::Value(ns::Array(10000, inner)),
  };
  for (const ns::Value& v : cases) {
    auto bytes = PropertyList::write(v, GetParam(), nullptr);
    ASSERT_TRUE(bytes);
    if (GetParam() == Format::Binary) EXPECT_LT(bytes->size(), 40000u) << "stored once";
    ns::Error error;
    EXPECT_EQ(PropertyList::read(*bytes, &error), v) << error.description();
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::Values(Format::XML, Format::Binary));

// ===================== the one budget =====================

// The writer refuses what the reader would: both count every occurrence of a
// string (ASCII one byte a character, other text two bytes a UTF-16 unit)
// and every object, however the file stores them.
TEST(PropertyListTest, OneBudgetForTheWriterAndTheReader) {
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
    EXPECT_EQ(PropertyList::budgetCost(v) <= kPropertyListBudgetBytes, c.fits);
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
// while the disk refuses their writes) has the writer's edge, invalid UTF-8
// counted as it is written, with U+FFFD in its place; a dictionary's cost is
// its object and the sum of its keys' and values' costs.
TEST(PropertyListTest, TheBudgetCountedWithoutWritingIsTheWriters) {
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
    EXPECT_EQ(PropertyList::keyBudgetCost("k") + *PropertyList::budgetCost(c.text) + kPropertyListObjectBytes <=
                  kPropertyListBudgetBytes,
              c.fits);
  }
  EXPECT_TRUE(PropertyList::isWithinBudget(ns::Dictionary{}));
  EXPECT_FALSE(PropertyList::isWithinBudget(
      ns::Dictionary{{"k", ns::Array(kPropertyListBudgetBytes / kPropertyListObjectBytes, true)}}));
  // Each part as the rule says.
  EXPECT_EQ(PropertyList::keyBudgetCost(""), kPropertyListObjectBytes);
  EXPECT_EQ(PropertyList::keyBudgetCost("ab"), kPropertyListObjectBytes + 2);
  EXPECT_EQ(PropertyList::keyBudgetCost("\xC3\xA9\xF0\x9F\x98\x80"), kPropertyListObjectBytes + 6);  // 3 UTF-16 units
  EXPECT_EQ(PropertyList::budgetCost(ns::Data(10)), kPropertyListObjectBytes + 10);
  EXPECT_EQ(PropertyList::budgetCost(ns::Dictionary{{"ab", ns::Array{1, "xyz"}}}),
            kPropertyListObjectBytes + (kPropertyListObjectBytes + 2) + kPropertyListObjectBytes +
                kPropertyListObjectBytes + (kPropertyListObjectBytes + 3));
  const ns::Dictionary d = sample().asDictionary();
  std::uint64_t sum = kPropertyListObjectBytes;
  for (const auto& [k, v] : d) sum += PropertyList::keyBudgetCost(k) + *PropertyList::budgetCost(v);
  EXPECT_EQ(PropertyList::budgetCost(ns::Value(d)), sum);
}

// What a file stands for is bounded by the one budget, not by its size nor by
// who wrote it: a file that shares equal strings reads back whole, from a
// standard writer as from ours, and files that stand for far more than the
// budget are refused before anything is built: the 3,585 bytes that stand
// for 65 MB of one shared string, and 520 KB of shared containers that stand
// for 4.16 million objects (half a gigabyte decoded).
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

// Keys built of the blocks "Ez" and "FY", which a hash of the form
// h * 33 + c takes alike ('E' * 33 + 'z' = 'F' * 33 + 'Y'), so that all
// 16,384 keys of 14 blocks share one hash of that form (the property-list
// library of earlier builds had one), and keys alike but for their last
// characters. The one table of ours they reach is the binary writer's, of
// the texts it stores once, under the keyed hash: it looks at as many slots
// for them as for unrelated keys of the same length (within 3 times).
// Dictionaries are ordered and take no hash; each form reads them back.
TEST(PropertyListTest, KeysChosenToShareAHashCostWhatOtherKeysCost) {
  static_assert('E' * 33 + 'z' == 'F' * 33 + 'Y');
  constexpr int kBlocks = 14;
  std::mt19937 random(91);
  ns::Dictionary chosen, alike, unrelated;
  for (std::uint32_t i = 0; i < (1u << kBlocks); ++i) {
    std::string key, other;
    for (int b = 0; b < kBlocks; ++b) {
      key += (i >> b) & 1 ? "FY" : "Ez";
      other += {static_cast<char>('a' + random() % 26), static_cast<char>('a' + random() % 26)};
    }
    chosen.emplace(std::move(key), static_cast<int>(i));
    alike.emplace(std::string(200, 'k') + std::to_string(i), static_cast<int>(i));
    unrelated.emplace(std::move(other), static_cast<int>(i));
  }
  ASSERT_EQ(unrelated.size(), chosen.size());
  auto probes = [](const ns::Dictionary& d) {
    ns::propertylist::BinaryWriterWork work;
    ns::propertylist::writeBinary(ns::Value(d), &work);
    EXPECT_GE(work.lookups, 2 * d.size());  // every key and value
    return work.probes;
  };
  const std::uint64_t baseline = probes(unrelated);
  EXPECT_LE(probes(chosen), 3 * baseline);
  EXPECT_LE(probes(alike), 3 * baseline);
  for (Format format : {Format::XML, Format::Binary}) {
    for (const ns::Dictionary* d : {&chosen, &alike}) {
      const auto bytes = PropertyList::write(ns::Value(*d), format, nullptr);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(PropertyList::read(*bytes, nullptr), ns::Value(*d));
    }
  }
}

// ===================== XML =====================

TEST(PropertyListTest, XMLDatesCarryWholeSeconds) {
  struct Case {
    double seconds;
    const char* text;
    double back;
  } cases[] = {
      {1700000000.75, "<date>2023-11-14T22:13:20Z</date>", 1700000000},
      {k2001 - 0.25, "<date>2000-12-31T23:59:59Z</date>", k2001 - 1},
      {-62135596800.0, "<date>0001-01-01T00:00:00Z</date>", -62135596800.0},
      {-62135596801.0, "<date>0000-12-31T23:59:59Z</date>", -62135596801.0},
      {-62198755200.0, "<date>-0001-01-01T00:00:00Z</date>", -62198755200.0},
      {253402300800.0, "<date>10000-01-01T00:00:00Z</date>", 253402300800.0},
      {4107542400.0, "<date>2100-03-01T00:00:00Z</date>", 4107542400.0},
  };
  for (auto& c : cases) {
    auto bytes = PropertyList::write(ns::Date{c.seconds}, Format::XML, nullptr);
    ASSERT_TRUE(bytes);
    EXPECT_NE(str(*bytes).find(c.text), std::string::npos) << str(*bytes);
    EXPECT_EQ(PropertyList::read(*bytes, nullptr)->asDate().timeIntervalSince1970, c.back);
  }
}

// What a standard reader takes, read as it reads it.
TEST(PropertyListTest, ReadsXMLVariants) {
  struct Case {
    std::string text;
    ns::Value expected;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE plist [ <!ELEMENT x ANY> ]>\n<plist version=\"1.0\"><integer>-12</integer></plist>", -12},
      {"<plist><integer> 0x1F </integer></plist>", 31},
      {"<plist><integer>0XfF</integer></plist>", 255},
      {"<plist><integer>-0x10</integer></plist>", -16},
      {"<plist><integer>-9223372036854775808</integer></plist>", std::numeric_limits<int64_t>::min()},
      {"<plist><integer>+0009223372036854775807</integer></plist>", std::numeric_limits<int64_t>::max()},
      {"<plist><real>-1e3</real></plist>", -1000.0},
      {"<plist><real>1e999</real></plist>", INFINITY},
      {"<plist><real>-1e999</real></plist>", -INFINITY},
      {"<plist><real>1e-999</real></plist>", 0.0},
      {"<plist><real>100000000000000000000e-10000</real></plist>", 0.0},
      {"<plist><real>+infinity</real></plist>", INFINITY},
      {"<plist><real>-Infinity</real></plist>", -INFINITY},
      {"<plist><real>NaN</real></plist>", NAN},
      {"<plist><real> 5. </real></plist>", 5.0},
      {"<string>bare &#x41;&#66;&amp;<![CDATA[<raw>]]></string>", "bare AB&<raw>"},
      {"\xEF\xBB\xBF<plist><!-- c --><dict><!-- c --><key>a</key><true></true></dict></plist>",
       ns::Dictionary{{"a", true}}},
      {"<plist><dict><key>b</key><integer>1</integer><key>a</key><integer>2</integer><key>b</key><integer>3</integer>"
       "</dict></plist>",
       ns::Dictionary{{"a", 2}, {"b", 3}}},
      {"<plist><data>AAEC\n  /w==</data></plist>", ns::Data{0, 1, 2, 0xFF}},
      {"<plist><data>AAE</data></plist>", ns::Data{0, 1}},
      {"<plist><date>2000-02-29T12:00:00Z</date></plist>", ns::Date{951825600}},
      {"<plist><date>2000-02-29T12:00:00.5Z</date></plist>", ns::Date{951825600.5}},
      {"<plist><date>2021Z</date></plist>", ns::Date{1609459200}},
      {"<plist><date>2021-03-04T05Z</date></plist>", ns::Date{1614834000}},
      {"<plist><date>1800-01-01T00:00:00Z</date></plist>", ns::Date{-5364662400}},
      {"<plist><date>2100-01-01T00:00:00Z</date></plist>", ns::Date{4102444800}},
      {"<plist><date>+2100-01-01T00:00:00Z</date></plist>", ns::Date{4102444800}},
      {"<plist><string/></plist>", ""},
      {"<plist><dict><key/><string/></dict></plist>", ns::Dictionary{{"", ""}}},
      {"<plist><string>\xEF\xB7\x91 is a noncharacter, not a stand-in</string></plist>",
       "\xEF\xB7\x91 is a noncharacter, not a stand-in"},
      {"<plist><string>a\r\nb\rc</string></plist>", "a\nb\nc"},  // as XML reads line ends
      {"<plist><string>a&#13;b</string></plist>", "a\rb"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><string>caf\xE9</string>", "caf\xC3\xA9"},
      {std::string("\xFE\xFF\0<\0s\0t\0r\0i\0n\0g\0>\0\xE9\0<\0/\0s\0t\0r\0i\0n\0g\0>", 38), "\xC3\xA9"},
      {std::string("<\0s\0t\0r\0i\0n\0g\0/\0>\0", 18), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    ns::Error error;
    auto v = PropertyList::read(c.text, &error);
    ASSERT_TRUE(v) << error.description();
    EXPECT_TRUE(identical(*v, c.expected)) << v->description();
  }
}

// Malformed text is refused with an error, never read as a value made up for it.
TEST(PropertyListTest, MalformedXMLGivesAnError) {
  const std::string cases[] = {
      "",
      "hello",
      "<plist><array><integer>1</integer>",
      "<plist><dict><integer>1</integer></dict></plist>",
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><key>a</key><key>b</key><true/></dict></plist>",
      "<plist><array><key>a</key></array></plist>",
      "<plist><string>\xFF\xFE</string></plist>",
      "<plist><dict><key>\xC0\x80</key><true/></dict></plist>",
      "<plist><string>a &bogus; b</string></plist>",
      "<!DOCTYPE plist SYSTEM \"x.dtd\"><plist><string>a &bogus; b</string></plist>",
      "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><string>&e;</string></plist>",
      "<plist><string>&#xD800;</string></plist>",
      "<plist><string>&#1;</string></plist>",
      "<plist><foo/></plist>",
      "<plist><string>a</plist>",
      "<plist/>",
      "<plist><true/><true/></plist>",
      "<plist><true/></plist><true/>",
      "<plist><true/></plist>junk",
      "<plist>text<true/></plist>",
      "<plist><true>x</true></plist>",
      "<plist><string>a<b/></string></plist>",
      "<plist><array><plist/></array></plist>",
      "<plist><integer>abc</integer></plist>",
      "<plist><integer></integer></plist>",
      "<plist><integer>1 2</integer></plist>",
      "<plist><integer>0x</integer></plist>",
      "<plist><integer>9223372036854775808</integer></plist>",
      "<plist><integer>-9223372036854775809</integer></plist>",
      "<plist><integer>0xFFFFFFFFFFFFFFFF</integer></plist>",
      "<plist><integer>99999999999999999999999</integer></plist>",
      "<plist><real>1.5x</real></plist>",
      "<plist><real></real></plist>",
      "<plist><real>0x10</real></plist>",
      "<plist><real>++1</real></plist>",
      "<plist><date>garbage</date></plist>",
      "<plist><date>2021-02-29T00:00:00Z</date></plist>",
      "<plist><date>2021-13-01T00:00:00Z</date></plist>",
      "<plist><date>2021-01-01T24:00:00Z</date></plist>",
      "<plist><date>2021-01-01T00:00:60Z</date></plist>",
      "<plist><date>2021-01-01T00:00:00</date></plist>",
      "<plist><date>21-01-01T00:00:00Z</date></plist>",
      "<plist><date>2021-1-01T00:00:00Z</date></plist>",
      "<plist><date>2021-01-01T00:00:00.Z</date></plist>",
      "<plist><date>123456789012-01-01T00:00:00Z</date></plist>",
      "<plist><data>!!!</data></plist>",
      "<plist><data>QQ=A</data></plist>",
      "<plist><data>Zh==</data></plist>",
      std::string("<plist><array\0></array></plist>", 31),
      std::string("<plist><string>a\0b</string></plist>", 35),
      std::string("<plist><true/></plist>\0", 23),
      std::string("\xEF\xBB\xBF\0<plist><true/></plist>", 26),
      "<plist><string>\x01</string></plist><!-- \xEF\xB7\x91 -->",
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><string>\x01</string></plist>",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    ns::Error error;
    Format format{};
    EXPECT_FALSE(PropertyList::read(text, &error, &format));
    EXPECT_EQ(format, Format::XML);
    EXPECT_EQ(error.domain, ns::NSCocoaErrorDomain);
    EXPECT_EQ(error.code, ns::NSPropertyListReadCorruptError);
    EXPECT_NE(error.localizedDescription().find("malformed XML property list"), std::string::npos)
        << error.localizedDescription();
  }
}

// Earlier builds wrote control characters into XML as they are, which XML
// 1.0 forbids: such a UTF-8 document is read with each one as it is, in
// text and keys alike, however the document comes in pieces.
TEST(PropertyListTest, RawControlCharactersOfEarlierBuildsAreRead) {
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>\x01key</key>\n"
                          "\t<string>a\x01\x02\x1F\x7F" "b \xC3\xA9</string>\n\t<key>plain</key>\n\t<string>\t</string>\n"
                          "</dict>\n</plist>\n";
  const ns::Value expected(ns::Dictionary{{"\x01key", "a\x01\x02\x1F\x7F" "b \xC3\xA9"}, {"plain", "\t"}});
  ns::Error error;
  const auto v = PropertyList::read(xml, &error);
  ASSERT_TRUE(v) << error.description();
  EXPECT_EQ(*v, expected);
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/earlier.plist";
  // Past the pieces a file is read in, with a control character on each side of a piece's end.
  std::string big = "<plist><array>" + testsupport::repeatedText("<string>a\x01</string>\n", 10000) + "</array></plist>";
  ASSERT_TRUE(ns::FileManager::writeAtomically(path, big, nullptr));
  const auto fromFile = PropertyList::readFile(path, &error);
  ASSERT_TRUE(fromFile) << error.description();
  EXPECT_EQ(*fromFile, ns::Value(ns::Array(10000, ns::Value("a\x01"))));
}

// ===================== depth =====================

// Runs `f` on a thread with a small stack, as deep recursion would overflow it.
void onSmallStack(const std::function<void()>& f) { testsupport::runOnStackOf(512 * 1024, f); }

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

// Each level of nesting written with markup around it that a reader skips
// (comments, processing instructions, quoted attributes, white space in
// tags, text and CDATA in scalars), some of it holding container tags:
// kMaxDepth levels are read as kMaxDepth containers, and one level more,
// left unclosed, is refused as too deep at once.
TEST(PropertyListTest, XMLNestingIsCountedAsItIsRead) {
  struct Level {
    const char* name;
    std::string open, close;
    std::string innermost = "";  // what the innermost level holds
  };
  const std::string hidden = testsupport::repeatedText("<array><dict>", 600);
  const Level levels[] = {
      {"arrays", "<array>", "</array>"},
      {"dictionaries", "<dict><key>k</key>", "</dict>", "<true/>"},
      {"white space in tags", "<array\t>\n", "</array\r\n>"},
      {"a comment holding tags", "<array><!-- " + hidden + " </array> -->", "</array>"},
      {"a processing instruction holding tags", "<array><?pi </array> " + hidden + "?>", "</array>"},
      {"quoted attributes", "<array a=\">/array>\" b='&lt;/array>'>", "</array >"},
      {"text, CDATA and comments in scalars",
       "<array><string>a<![CDATA[</string></array>" + hidden + "]]><!--</string></array>--></string>"
       "<integer>1</integer><true/><data>AA==</data><string/>",
       "</array>"},
  };
  for (const auto& level : levels) {
    SCOPED_TRACE(level.name);
    ns::Error error;
    const auto read =
        PropertyList::read("<plist>" + testsupport::repeatedText(level.open, PropertyList::kMaxDepth) + level.innermost +
                               testsupport::repeatedText(level.close, PropertyList::kMaxDepth) + "</plist>",
                           &error);
    ASSERT_TRUE(read) << error.description();
    EXPECT_EQ(depthOf(*read), PropertyList::kMaxDepth);
    EXPECT_FALSE(PropertyList::read("<plist>" + testsupport::repeatedText(level.open, PropertyList::kMaxDepth + 1), &error));
    EXPECT_NE(error.localizedDescription().find("nested too deeply"), std::string::npos)
        << error.localizedDescription();
  }
  // An empty container counts as a level, as the writer counts it.
  const std::string deepest = testsupport::repeatedText("<array>", PropertyList::kMaxDepth - 1);
  const std::string closes = testsupport::repeatedText("</array>", PropertyList::kMaxDepth - 1);
  EXPECT_TRUE(PropertyList::read(deepest + "<array/>" + closes, nullptr));
  ns::Error error;
  EXPECT_FALSE(PropertyList::read(deepest + "<array><dict/></array>" + closes, &error));
  EXPECT_NE(error.localizedDescription().find("nested too deeply"), std::string::npos);
}

// Documents far deeper than the cap are refused at once, on a small stack,
// whether they are left open or not, with NUL-ended tags (not XML) among them.
TEST(PropertyListTest, DeepXMLIsRefusedAtOnce) {
  onSmallStack([] {
    struct Case {
      std::string xml;
      const char* why;
    } cases[] = {
        {testsupport::unclosedNestedArraysXML(), "nested too deeply"},
        {testsupport::manyDictTagsXML(), "a value without a key"},
        {"<plist>" + testsupport::repeatedText("<dict><key>k</key>", 175000) + testsupport::repeatedText("</dict>", 175000) +
             "</plist>",
         "nested too deeply"},
        {testsupport::nulEndedArrayTagsXML(), "malformed XML property list"},
        {testsupport::nulEndedDictTagsXML(), "malformed XML property list"},
        {"<plist><!-- " + testsupport::repeatedText("<array>", 175000), "malformed XML property list"},
    };
    for (const auto& c : cases) {
      ns::Error error;
      EXPECT_FALSE(PropertyList::read(c.xml, &error));
      EXPECT_EQ(error.code, ns::NSPropertyListReadCorruptError);
      EXPECT_NE(error.localizedDescription().find(c.why), std::string::npos) << error.localizedDescription();
    }
  });
}

// What the XML parser holds at once is bounded: a comment of megabytes is
// no property list (no writer of them writes comments) and is refused
// before the parser takes more; one of a few hundred KiB reads.
TEST(PropertyListTest, WhatTheXMLParserHoldsIsBounded) {
  ns::Error error;
  EXPECT_TRUE(PropertyList::read("<plist><!--" + std::string(500'000, 'c') + "--><true/></plist>", &error))
      << error.description();
  EXPECT_FALSE(PropertyList::read(
      "<plist><!--" + std::string(ns::limits::kPropertyListXMLParserBytes, 'c') + "--><true/></plist>", &error));
  EXPECT_NE(error.localizedDescription().find("too large"), std::string::npos) << error.description();
  // Text of any length streams through it, within the budget.
  const std::string text(kPropertyListBudgetBytes / 2, 't');
  const auto v = PropertyList::read("<plist><string>" + text + "</string></plist>", &error);
  ASSERT_TRUE(v) << error.description();
  EXPECT_EQ(v->asString().size(), text.size());
  EXPECT_FALSE(PropertyList::read("<plist><string>" + text + text + "</string></plist>", &error));
  EXPECT_NE(error.localizedDescription().find("too large"), std::string::npos) << error.description();
}

// ===================== files =====================

// An XML file is read as it streams, whatever its size: one larger than the
// binary form's limit, most of it white space, reads; a binary file past
// its limit is refused before it is read; a file that cannot be read fails
// with the file's error.
TEST(PropertyListTest, ReadsFilesOfEitherForm) {
  testsupport::TempDir dir;
  const std::string xml = dir.path() + "/large.plist";
  {
    std::ofstream out(xml, std::ios::binary);
    out << "<plist><dict><key>k</key>";
    const std::string spaces(1 << 20, ' ');
    for (std::size_t written = 0; written <= ns::limits::kPropertyListBinaryFileBytes; written += spaces.size()) {
      out << spaces;
    }
    out << "<string>v</string></dict></plist>";
  }
  Format format{};
  ns::Error error;
  const auto v = PropertyList::readFile(xml, &error, &format);
  ASSERT_TRUE(v) << error.description();
  EXPECT_EQ(*v, ns::Value(ns::Dictionary{{"k", "v"}}));
  EXPECT_EQ(format, Format::XML);

  const std::string binary = dir.path() + "/binary.plist";
  ASSERT_TRUE(ns::FileManager::writeAtomically(binary, *PropertyList::write(sample(), Format::Binary, nullptr), nullptr));
  const auto b = PropertyList::readFile(binary, &error, &format);
  ASSERT_TRUE(b) << error.description();
  EXPECT_TRUE(identical(*b, sample()));
  EXPECT_EQ(format, Format::Binary);
  ASSERT_EQ(truncate(binary.c_str(), ns::limits::kPropertyListBinaryFileBytes + 1), 0);  // sparse: costs no disk
  EXPECT_FALSE(PropertyList::readFile(binary, &error));
  EXPECT_EQ(error.code, ns::NSPropertyListReadCorruptError);
  EXPECT_NE(error.localizedDescription().find("too large"), std::string::npos) << error.description();

  const std::string tiny = dir.path() + "/tiny.plist";
  ASSERT_TRUE(ns::FileManager::writeAtomically(tiny, "<a/>", nullptr));
  EXPECT_FALSE(PropertyList::readFile(tiny, &error, &format));
  EXPECT_EQ(format, Format::XML);
  EXPECT_NE(error.localizedDescription().find("unknown element <a>"), std::string::npos) << error.description();
  ASSERT_TRUE(ns::FileManager::writeAtomically(tiny, "<true/>", nullptr));
  EXPECT_EQ(PropertyList::readFile(tiny, &error), ns::Value(true));

  EXPECT_FALSE(PropertyList::readFile(dir.path() + "/missing.plist", &error));
  EXPECT_EQ(error.code, ns::NSFileReadNoSuchFileError);
  EXPECT_FALSE(PropertyList::readFile(dir.path(), &error));
  EXPECT_NE(error.code, ns::NSPropertyListReadCorruptError);
}

// ===================== binary =====================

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
  uint64_t bits = std::bit_cast<uint64_t>(d);
  std::string s;
  for (int i = 7; i >= 0; --i) s += static_cast<char>(bits >> (8 * i));
  return s;
}

TEST(PropertyListTest, BinaryScalarsOfEveryForm) {
  const std::string minus5of16 = std::string("\x14") + std::string(8, '\xFF') + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFB", 8);
  const std::string max16 = std::string("\x14") + std::string(8, '\0') + std::string("\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  auto v = PropertyList::read(
      binaryOf({"\xAB\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B", std::string("\x10\x07", 2),
                std::string("\x11\xFF\xFE", 3), std::string("\x12\xFF\xFF\xFF\xFF", 5),
                std::string("\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9), minus5of16, max16,
                std::string("\x22\xBF\xC0\x00\x00", 5),                                      // -1.5 as a float
                std::string("\x22\x80\x00\x00\x00", 5),                                      // -0.0 as a float
                std::string("\x62\xD8\x34\xDD\x1E", 5),                                      // U+1D11E
                std::string("\x61\x00\x41", 3),                                              // ASCII as UTF-16
                std::string("\x53" "a\0b", 4)}),
      nullptr);
  ASSERT_TRUE(v);
  EXPECT_TRUE(identical(*v, ns::Value(ns::Array{7, 65534, int64_t{4294967295}, -1, -5,
                                                std::numeric_limits<int64_t>::max(), -1.5, -0.0,
                                                "\xF0\x9D\x84\x9E", "A", std::string("a\0b", 3)})))
      << v->description();
}

// Integers outside the signed 64-bit range are refused, never wrapped.
TEST(PropertyListTest, BinaryIntegersPastSigned64BitsAreRefused) {
  const std::string cases[] = {
      std::string("\x14") + std::string(8, '\0') + std::string(8, '\xFF'),       // 2^64 - 1
      std::string("\x14") + std::string(8, '\0') + "\x80" + std::string(7, '\0'),  // 2^63
      std::string("\x14\x01") + std::string(15, '\0'),                            // 2^120
      std::string("\x14") + std::string(8, '\xFF') + std::string(8, '\0'),         // -2^64
  };
  for (const auto& object : cases) {
    ns::Error error;
    EXPECT_FALSE(PropertyList::read(binaryOf({object}), &error));
    EXPECT_NE(error.localizedDescription().find("64-bit"), std::string::npos) << error.description();
  }
}

// A date is a double of seconds from 2001, any double: read exactly.
TEST(PropertyListTest, BinaryDatesAreReadExactly) {
  for (double stored : {-0.25, -1.25, 0.5, 3124137600.0 /* 2100 */, -6342969600.0 /* 1800 */, 1e12,
                        -63113904000.0 /* year 1 */, 1e300, double{INFINITY}, -double{INFINITY}}) {
    auto v = PropertyList::read(binaryOf({"\x33" + bigEndianDouble(stored)}), nullptr);
    ASSERT_TRUE(v) << stored;
    EXPECT_EQ(v->asDate().timeIntervalSince1970, stored + k2001) << stored;
    EXPECT_TRUE(identical(*PropertyList::read(*PropertyList::write(*v, Format::Binary, nullptr), nullptr), *v));
  }
  auto nan = PropertyList::read(binaryOf({"\x33" + bigEndianDouble(NAN)}), nullptr);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->asDate().timeIntervalSince1970));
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
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"only the header", "bplist00"},
      {"an array holding itself", binaryOf({selfArray})},
      {"2^40 elements", binaryOf(fanout)},
      {"a top past the objects", binaryOf({"\x10\x01"}, 5)},
      {"more objects than the table", binaryOf({"\x10\x01"}, 0, 1000)},
      {"a key past the objects", binaryOf({std::string("\xD1\x00\x00", 3)})},
      {"a dictionary holding itself", binaryOf({std::string("\xD1\x01\x00", 3), "\x51k"})},
      {"a string past the end", binaryOf({"\x5F\x10\x7F" "abc"})},
      {"an element past the objects", binaryOf({"\xA2\x01\x09"})},
      {"null", binaryOf({std::string("\x00", 1)})},
      {"fill", binaryOf({"\x0F"})},
      {"an identifier", binaryOf({"\x80\x01"})},
      {"a set", binaryOf({"\xC1\x01", "\x09"})},
      {"an ordered set", binaryOf({"\xB1\x01", "\x09"})},
      {"a real of 2 bytes", binaryOf({"\x21\x01\x02"})},
      {"an integer of 32 bytes", binaryOf({"\x15" + std::string(32, '\x01')})},
      {"a date of 4 bytes", binaryOf({"\x32\x01\x02\x03\x04"})},
      {"ASCII with a byte above 0x7F", binaryOf({"\x52\xE9\x41"})},
      {"a lone high surrogate", binaryOf({std::string("\x61\xD8\x00", 3)})},
      {"a lone low surrogate", binaryOf({std::string("\x62\xDC\x00\x00\x41", 5)})},
      {"a surrogate pair cut short", binaryOf({std::string("\x62\xD8\x34\x00\x41", 5)})},
      {"a key that is a number", binaryOf({"\xD1\x01\x02", "\x10\x01", "\x09"})},
      {"a key that is an array", binaryOf({"\xD1\x01\x02", std::string("\xA0", 1), "\x09"})},
      {"a length of 16 bytes", binaryOf({"\xAF\x14" + std::string(16, '\xFF')})},
      {"a length past everything", binaryOf({"\xAF\x13" + std::string(8, '\xFF')})},
      {"a chain one level too deep", binaryOf(chain(PropertyList::kMaxDepth + 1, 1), 0, 0, 2)},
      {"a chain of 60,000", binaryOf(chain(60000, 1), 0, 0, 2)},
      {"paths joined past the depth", binaryOf(joined, 0, 0, 2)},
      {"a diamond of 300 levels", binaryOf(diamond(300), 0, 0, 2)},
      {"another version", "bplist01" + std::string(40, '\0')},
      {"a bad offset width", [] {
         std::string f = binaryOf({"\x09"});
         f[f.size() - 26] = 9;
         return f;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ns::Error error;
    Format format{};
    EXPECT_FALSE(PropertyList::read(c.file, &error, &format));
    EXPECT_EQ(error.code, ns::NSPropertyListReadCorruptError);
    EXPECT_EQ(format, Format::Binary);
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
  // is too large before anything is noted of its objects: a 60 MB file of
  // one-byte offsets is refused at once.
  constexpr std::size_t kMostObjects = kPropertyListBudgetBytes / kPropertyListObjectBytes;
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
  std::string oneByteOffsets = "bplist00\x09" + std::string(60'000'000, '\x08');
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 4;
  for (int i = 0; i < 8; ++i) trailer[8 + i] = static_cast<char>(std::uint64_t{60'000'000} >> (56 - 8 * i));
  trailer[31] = 9;
  EXPECT_FALSE(PropertyList::read(oneByteOffsets + trailer, &error));
  EXPECT_NE(error.localizedDescription().find("too large"), std::string::npos) << error.description();
}

// What other readers expect: a negative integer as eight bytes in two's
// complement (binary) or with its sign (XML), a date as a double from 2001.
TEST(PropertyListTest, WritesTheStandardForms) {
  ns::Value v(ns::Array{-5, ns::Date{k2001 + 1.5}, 300, "\xC3\xA9", -0.0, NAN});
  auto binary = PropertyList::write(v, Format::Binary, nullptr);
  ASSERT_TRUE(binary);
  EXPECT_NE(str(*binary).find(std::string("\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFB", 9)), std::string::npos);
  EXPECT_NE(str(*binary).find("\x33" + bigEndianDouble(1.5)), std::string::npos);
  EXPECT_NE(str(*binary).find(std::string("\x11\x01\x2C", 3)), std::string::npos);
  EXPECT_NE(str(*binary).find(std::string("\x61\x00\xE9", 3)), std::string::npos);
  EXPECT_EQ(str(*binary).substr(0, 8), "bplist00");
  auto xml = PropertyList::write(v, Format::XML, nullptr);
  ASSERT_TRUE(xml);
  EXPECT_EQ(str(*xml),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n\t<integer>-5</integer>\n"
            "\t<date>2001-01-01T00:00:01Z</date>\n\t<integer>300</integer>\n\t<string>\xC3\xA9</string>\n"
            "\t<real>-0</real>\n\t<real>nan</real>\n</array>\n</plist>\n");
  auto nested = PropertyList::write(ns::Dictionary{{"a<", ns::Dictionary{{"b", ns::Data{1, 2}}}}, {"e", ns::Array{}}},
                                    Format::XML, nullptr);
  ASSERT_TRUE(nested);
  EXPECT_EQ(str(*nested),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>a&lt;</key>\n"
            "\t<dict>\n\t\t<key>b</key>\n\t\t<data>AQI=</data>\n\t</dict>\n\t<key>e</key>\n\t<array/>\n</dict>\n"
            "</plist>\n");
}

}  // namespace
