#include "flutter/FlutterCodecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>

#include "testsupport/CpuTime.h"

namespace {

using Bytes = ns::Data;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes zeros(std::size_t n) { return Bytes(n, 0); }
Bytes le64(double d) {
  Bytes b(8);
  std::memcpy(b.data(), &d, 8);
  return b;
}

// The bytes the plain writer produces for one value (the codec maps a
// top-level null to the empty message, so the golden table uses the writer).
Bytes written(const ns::Value& v) {
  Bytes out;
  FlutterStandardWriter(out).writeValue(v);
  return out;
}

std::optional<ns::Value> decoded(const Bytes& b, ns::Error* e = nullptr) {
  return FlutterStandardMessageCodec::sharedInstance()->decode(b, e);
}

ns::Value typed(FlutterStandardTypedData::Type t, Bytes b) { return ns::Value(std::make_shared<FlutterStandardTypedData>(t, std::move(b))); }

struct Golden {
  const char* name;
  ns::Value value;
  Bytes bytes;
  // What the bytes read back as, when it differs from `value` (data reads back as a Uint8List).
  std::optional<ns::Value> readsAs = std::nullopt;
};

TEST(FlutterStandardCodecTest, GoldenBytesOfEveryType) {
  using T = FlutterStandardTypedData::Type;
  const std::vector<Golden> cases = {
      {"null", ns::Value(), {0}},
      {"true", true, {1}},
      {"false", false, {2}},
      {"int32", 1, {3, 1, 0, 0, 0}},
      {"int32 negative", -2, {3, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"int32 max", std::numeric_limits<std::int32_t>::max(), {3, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"int32 min", std::numeric_limits<std::int32_t>::min(), {3, 0, 0, 0, 0x80}},
      {"int64 just past int32", std::int64_t{1} << 31, {4, 0, 0, 0, 0x80, 0, 0, 0, 0}},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), {4, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      // float64: type byte at 0, seven bytes of padding to offset 8.
      {"float64 aligned to 8", 1.5, concat({{6}, zeros(7), le64(1.5)})},
      {"string", "hi", {7, 2, 'h', 'i'}},
      {"string UTF-8", "\xC3\xA9", {7, 2, 0xC3, 0xA9}},
      {"empty string", "", {7, 0}},
      {"data as Uint8List", ns::Data{1, 2, 3}, {8, 3, 1, 2, 3}, typed(T::UInt8, {1, 2, 3})},
      {"Uint8List", typed(T::UInt8, {9}), {8, 1, 9}},
      // Int32List: size at 1, padding to offset 4.
      {"Int32List aligned to 4", ns::Value(FlutterStandardTypedData::fromElements<std::int32_t>({1, -1})),
       {9, 2, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"Int64List aligned to 8", ns::Value(FlutterStandardTypedData::fromElements<std::int64_t>({2})),
       concat({{10, 1}, zeros(6), {2, 0, 0, 0, 0, 0, 0, 0}})},
      {"Float64List aligned to 8", ns::Value(FlutterStandardTypedData::fromElements<double>({1.5})),
       concat({{11, 1}, zeros(6), le64(1.5)})},
      {"Float32List aligned to 4", ns::Value(FlutterStandardTypedData::fromElements<float>({1.0f})),
       {14, 1, 0, 0, 0x00, 0x00, 0x80, 0x3F}},
      {"empty Int32List still pads", ns::Value(FlutterStandardTypedData::fromElements<std::int32_t>({})), {9, 0, 0, 0}},
      {"list", ns::Array{1, "a"}, {12, 2, 3, 1, 0, 0, 0, 7, 1, 'a'}},
      // The float inside the list is aligned from the start of the message: 12, 1, 6 then 5 bytes of padding.
      {"float64 inside a list", ns::Array{0.5}, concat({{12, 1, 6}, zeros(5), le64(0.5)})},
      {"map with string keys", ns::Dictionary{{"a", true}}, {13, 1, 7, 1, 'a', 1}},
      {"map with other keys", ns::Value(std::make_shared<FlutterStandardMap>(std::vector<FlutterStandardMap::Entry>{{1, "x"}, {ns::Value(), false}})),
       {13, 2, 3, 1, 0, 0, 0, 7, 1, 'x', 0, 2}},
      {"empty list", ns::Array{}, {12, 0}},
      {"empty map", ns::Dictionary{}, {13, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.value), c.bytes);
    ns::Error error;
    auto back = decoded(c.bytes, &error);
    ASSERT_TRUE(back) << error.description();
    EXPECT_EQ(*back, c.readsAs.value_or(c.value)) << back->description();
  }
}

TEST(FlutterStandardCodecTest, LargeIntReadsAsItsText) {
  EXPECT_EQ(decoded({5, 4, '0', 'x', '1', 'f'}), ns::Value("0x1f"));
}

TEST(FlutterStandardCodecTest, SizeEscapes) {
  struct Case {
    std::size_t size;
    Bytes prefix;
  };
  for (const auto& c : std::vector<Case>{{253, {7, 253}},
                                         {254, {7, 254, 254, 0}},
                                         {65535, {7, 254, 0xFF, 0xFF}},
                                         {65536, {7, 255, 0, 0, 1, 0}}}) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, 'x');
    Bytes bytes = FlutterStandardMessageCodec::sharedInstance()->encode(text);
    ASSERT_EQ(bytes.size(), c.prefix.size() + c.size);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.prefix.size())), c.prefix);
    EXPECT_EQ(decoded(bytes), ns::Value(text));
  }
  // A list's element count uses the same escapes.
  Bytes list = FlutterStandardMessageCodec::sharedInstance()->encode(ns::Array(300, ns::Value()));
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 4), (Bytes{12, 254, 0x2C, 0x01}));
  // A wider escape than needed is still read.
  EXPECT_EQ(decoded({7, 255, 1, 0, 0, 0, 'z'}), ns::Value("z"));
}

TEST(FlutterStandardCodecTest, NullIsTheEmptyMessage) {
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  EXPECT_TRUE(codec->encode(ns::Value()).empty());
  EXPECT_EQ(codec->decode({}), ns::Value());
  EXPECT_EQ(codec->decode({0}), ns::Value());
}

TEST(FlutterStandardCodecTest, RoundTripsNestedValues) {
  ns::Value v(ns::Dictionary{
      {"list", ns::Array{1, std::int64_t{1} << 40, -0.25, "s", ns::Array{}, ns::Dictionary{{"k", ns::Value()}}}},
      {"typed", ns::Value(FlutterStandardTypedData::fromElements<float>({1.0f, -2.5f}))},
      {"nonString", ns::Value(std::make_shared<FlutterStandardMap>(std::vector<FlutterStandardMap::Entry>{{2.0, "two"}, {"s", 1}}))},
      {"bool", false},
  });
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  EXPECT_EQ(codec->decode(codec->encode(v)), v);
}

TEST(FlutterStandardCodecTest, MapsKeepTheLastValueOfARepeatedKey) {
  // {"a": 1, "a": 2}: all keys strings, so a dictionary.
  EXPECT_EQ(decoded({13, 2, 7, 1, 'a', 3, 1, 0, 0, 0, 7, 1, 'a', 3, 2, 0, 0, 0}), ns::Value(ns::Dictionary{{"a", 2}}));
  // {1: "x", true: 0, 1: "y"}: the key 1 keeps its first place and its last value.
  auto v = decoded({13, 3, 3, 1, 0, 0, 0, 7, 1, 'x', 1, 0, 3, 1, 0, 0, 0, 7, 1, 'y'});
  ASSERT_TRUE(v);
  auto map = v->ifObject<FlutterStandardMap>();
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->entries()[0], (FlutterStandardMap::Entry{1, "y"}));
  EXPECT_EQ(map->entries()[1], (FlutterStandardMap::Entry{true, ns::Value()}));
  // Maps compare by content, in any order.
  FlutterStandardMap reordered({{true, ns::Value()}, {1, "y"}});
  EXPECT_TRUE(map->isEqual(reordered));
  EXPECT_EQ(map->hash(), reordered.hash());
  // Made of more entries than a map keeps unindexed, with fewer keys: the
  // keys set after it are found as well.
  std::vector<FlutterStandardMap::Entry> repeated;
  for (int i = 0; i < 12; ++i) repeated.emplace_back(i % 4, i);
  FlutterStandardMap fewer(std::move(repeated));
  ASSERT_EQ(fewer.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*fewer.find(i), ns::Value(i + 8));
  for (int i = 4; i < 40; ++i) fewer.set(i, -i);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(*fewer.find(i), ns::Value(i < 4 ? i + 8 : -i)) << i;
}

// An object of one hash that equals no other, not even one made alike: as a
// record is whose map takes the first of two NaN keys for both.
class Unequal final : public ns::Object {
 public:
  std::string className() const override { return "Unequal"; }
  bool isEqual(const ns::Object&) const override { return false; }
  std::size_t hash() const override { return 1; }
};

// Keys that are not equal to a copy of themselves are each an entry of their
// own, in a map made of them as in one they are set in one by one past the
// size where a map indexes its keys, and no lookup finds them; the other
// keys are found and replaced in place as ever.
TEST(FlutterStandardCodecTest, KeysUnequalToTheirCopiesAreEachAnEntryOfTheirOwn) {
  auto unequal = [] { return ns::Value(std::make_shared<Unequal>()); };
  EXPECT_FALSE(ns::equalToACopy(unequal()));
  EXPECT_FALSE(ns::equalToACopy(ns::Value(ns::Array{1, ns::Dictionary{{"k", unequal()}}})));
  EXPECT_TRUE(ns::equalToACopy(ns::Value(ns::Array{1, std::nan(""), FlutterError::errorWithCode("E")})));
  std::vector<FlutterStandardMap::Entry> entries;
  for (int i = 0; i < 40; ++i) entries.emplace_back(i % 2 ? unequal() : ns::Value(i), i);
  FlutterStandardMap made(entries);
  FlutterStandardMap setOneByOne;
  for (const auto& [key, value] : entries) setOneByOne.set(key, value);
  for (FlutterStandardMap* map : {&made, &setOneByOne}) {
    ASSERT_EQ(map->size(), entries.size());
    for (int i = 0; i < 40; ++i) EXPECT_EQ(map->entries()[i].second, ns::Value(i)) << i;
    EXPECT_FALSE(map->find(unequal()));
    for (int i = 0; i < 40; i += 2) map->set(i, -i);
    ASSERT_EQ(map->size(), entries.size());
    for (int i = 0; i < 40; i += 2) EXPECT_EQ(*map->find(i), ns::Value(-i)) << i;
  }
}

// Past the size where a map indexes its keys, as below it: every key is
// found and replaced in place, and maps of the same entries in another order
// are equal and hash alike; a map differing in one key or one value is not.
TEST(FlutterStandardCodecTest, MapsOfEverySizeFindTheirKeys) {
  using Entries = std::vector<FlutterStandardMap::Entry>;
  auto keyAt = [](int i) {
    switch (i % 4) {
      case 0: return ns::Value(i);
      case 1: return ns::Value(ns::Array{i, "x"});
      case 2: return ns::Value(i + 0.5);
      default: return ns::Value(std::make_shared<FlutterStandardMap>(Entries{{i, true}}));
    }
  };
  for (int size : {0, 1, 8, 9, 17, 200}) {
    SCOPED_TRACE(size);
    Entries entries, reversed;
    for (int i = 0; i < size; ++i) entries.emplace_back(keyAt(i), i);
    reversed.assign(entries.rbegin(), entries.rend());
    FlutterStandardMap map(entries), other(reversed);
    ASSERT_EQ(map.size(), static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
      const ns::Value* found = map.find(keyAt(i));
      ASSERT_TRUE(found) << i;
      EXPECT_EQ(*found, ns::Value(i));
    }
    EXPECT_FALSE(map.find(ns::Value(-1)));
    EXPECT_FALSE(map.find(ns::Value(ns::Array{0, "x"})));
    EXPECT_TRUE(map.isEqual(other));
    EXPECT_EQ(map.hash(), other.hash());
    if (size == 0) continue;
    FlutterStandardMap changedValue(entries);
    changedValue.set(keyAt(size - 1), "changed");
    EXPECT_EQ(changedValue.size(), map.size());
    EXPECT_EQ(*changedValue.find(keyAt(size - 1)), ns::Value("changed"));
    EXPECT_EQ(changedValue.entries().back().second, ns::Value("changed"));
    Entries otherKey = entries;
    otherKey.front().first = ns::Value(-1);
    FlutterStandardMap changedKey(otherKey);
    for (const FlutterStandardMap* unequal : {&changedValue, &changedKey}) {
      EXPECT_FALSE(map.isEqual(*unequal));
      EXPECT_FALSE(unequal->isEqual(map));
      EXPECT_NE(map.hash(), unequal->hash());
    }
  }
}

// The least of three runs' CPU time (this thread's) to decode `bytes`, a
// map of `entries` keys that are not all strings.
double decodeCpuSeconds(const Bytes& bytes, std::size_t entries) {
  return testsupport::leastThreadCpuSeconds([&] {
    auto v = decoded(bytes);
    EXPECT_TRUE(v && v->ifObject<FlutterStandardMap>() && v->ifObject<FlutterStandardMap>()->size() == entries);
  });
}

// Keys chosen from outside to share one hash cost what unrelated keys of
// the same shape cost. The keys are pairs [x, y] of integers as an attacker
// who knows how a map's keys are hashed, but not the process's key, would
// choose them: the hash computed without a key (an integer as itself, a
// list's elements folded in one after the other with the public mixing
// step) is the same for all. Each message, 16,000 and 64,000 such keys,
// decodes within 3 times the time (the least of three runs, in this
// thread's CPU time) of a message of as many pairs with a random second
// element, written alike (two 64-bit integers each).
TEST(FlutterStandardCodecTest, KeysChosenToShareAHashCostWhatOtherKeysCost) {
  constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
  auto mix = [](std::uint64_t seed, std::uint64_t h) { return seed ^ (h + kGolden + (seed << 6) + (seed >> 2)); };
  // The inverse of mix(seed, .): the h that mixes into `target`.
  auto unmix = [](std::uint64_t seed, std::uint64_t target) { return (target ^ seed) - kGolden - (seed << 6) - (seed >> 2); };
  const std::uint64_t integerSeed = 2 * 0x100000001b3ULL;  // a kind's seed: its number times a prime
  const std::uint64_t listSeed = 7 * 0x100000001b3ULL;
  const std::uint64_t target = 0x0123456789abcdefULL;
  auto unkeyedHash = [&](std::int64_t x, std::int64_t y) {
    return mix(mix(listSeed, mix(integerSeed, static_cast<std::uint64_t>(x))), mix(integerSeed, static_cast<std::uint64_t>(y)));
  };
  // {[x, y]: null, ...}, every integer written in 64 bits.
  auto message = [](const std::vector<std::pair<std::int64_t, std::int64_t>>& keys) {
    Bytes out;
    FlutterStandardWriter writer(out);
    writer.writeByte(13);
    writer.writeSize(keys.size());
    for (auto [x, y] : keys) {
      writer.writeByte(12);
      writer.writeSize(2);
      for (std::int64_t i : {x, y}) {
        writer.writeByte(4);
        writer.writeBytes(&i, 8);
      }
      writer.writeByte(0);
    }
    return out;
  };
  std::mt19937_64 random(87);
  for (std::size_t entries : {16'000, 64'000}) {
    SCOPED_TRACE(entries);
    std::vector<std::pair<std::int64_t, std::int64_t>> chosen, unrelated;
    for (std::size_t i = 0; i < entries; ++i) {
      // x runs past 32 bits, so that every integer is written in 64.
      const auto x = static_cast<std::int64_t>(i + (std::uint64_t{1} << 40));
      const std::uint64_t afterX = mix(listSeed, mix(integerSeed, static_cast<std::uint64_t>(x)));
      const auto y = static_cast<std::int64_t>(unmix(integerSeed, unmix(afterX, target)));
      ASSERT_EQ(unkeyedHash(x, y), target);
      chosen.emplace_back(x, y);
      unrelated.emplace_back(x, static_cast<std::int64_t>(random() | (std::uint64_t{1} << 62)));
    }
    const Bytes chosenBytes = message(chosen);
    const Bytes unrelatedBytes = message(unrelated);
    ASSERT_EQ(chosenBytes.size(), unrelatedBytes.size());
    const double chosenTime = decodeCpuSeconds(chosenBytes, entries);
    const double unrelatedTime = decodeCpuSeconds(unrelatedBytes, entries);
    // Past that, the larger message would take minutes.
    ASSERT_LE(chosenTime, 3 * unrelatedTime) << chosenTime << " s against " << unrelatedTime << " s";
  }
}

// A NaN key is found again like any other key (a NaN equals a NaN of the
// same bits, the rule of its hash), alone or inside a list, or as the key
// of a map inside a list: a message of 16,000 such keys decodes within 3
// times the time (the least of three runs, in this thread's CPU time) of
// one whose keys have the same shape around other doubles, and holds one
// key for each different one. Were a NaN new each time, every one of them
// would share one hash, and the message would take seconds.
TEST(FlutterStandardCodecTest, NaNKeysCostWhatOtherDoublesCost) {
  constexpr std::size_t kEntries = 16'000;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN of its own payload for each entry.
  auto payloadNaN = [](std::size_t i) { return std::bit_cast<double>(0x7ff8000000000000ULL | (i + 1)); };
  auto mapOf = [](double key) {
    return ns::Value(std::make_shared<FlutterStandardMap>(std::vector<FlutterStandardMap::Entry>{{key, 1}}));
  };
  const struct {
    const char* name;
    // The key of entry i around the double `d`: a NaN, or another double.
    std::function<ns::Value(double d, std::size_t i)> key;
    std::function<double(std::size_t i)> nanOf;
    std::size_t keys;  // how many different NaN keys
  } cases[] = {
      {"the same NaN", [](double d, std::size_t) { return ns::Value(d); }, [&](std::size_t) { return nan; }, 1},
      {"NaNs of different bits", [](double d, std::size_t) { return ns::Value(d); }, payloadNaN, kEntries},
      {"the same NaN in a list", [](double d, std::size_t) { return ns::Value(ns::Array{d}); },
       [&](std::size_t) { return nan; }, 1},
      {"a NaN beside an integer in a list",
       [](double d, std::size_t i) { return ns::Value(ns::Array{d, static_cast<std::int64_t>(i)}); },
       [&](std::size_t) { return nan; }, kEntries},
      {"a map keyed by the same NaN in a list", [&](double d, std::size_t) { return ns::Value(ns::Array{mapOf(d)}); },
       [&](std::size_t) { return nan; }, 1},
  };
  auto message = [](const std::function<ns::Value(std::size_t)>& keyAt) {
    Bytes out;
    FlutterStandardWriter writer(out);
    writer.writeByte(13);
    writer.writeSize(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
      writer.writeValue(keyAt(i));
      writer.writeValue(static_cast<std::int64_t>(i));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes nanBytes = message([&](std::size_t i) { return c.key(c.nanOf(i), i); });
    const Bytes otherBytes = message([&](std::size_t i) { return c.key(static_cast<double>(i) + 0.5, i); });
    ASSERT_EQ(nanBytes.size(), otherBytes.size());
    const double nanTime = decodeCpuSeconds(nanBytes, c.keys);
    const double otherTime = decodeCpuSeconds(otherBytes, kEntries);
    ASSERT_LE(nanTime, 3 * otherTime) << nanTime << " s against " << otherTime << " s";
    // Each key is found, with the value that came last for it.
    const auto map = decoded(nanBytes)->ifObject<FlutterStandardMap>();
    for (std::size_t i : {std::size_t{0}, kEntries - 1}) {
      const ns::Value* found = map->find(c.key(c.nanOf(i), i));
      ASSERT_TRUE(found) << i;
      EXPECT_EQ(*found, ns::Value(static_cast<std::int64_t>(c.keys == 1 ? kEntries - 1 : i)));
    }
  }
}

// Keys in any order, repeated, and a key of another kind after string keys:
// the pairs keep the wire order of their first places.
TEST(FlutterStandardCodecTest, MapsInWireOrderWhateverTheKeysBefore) {
  using Entries = std::vector<FlutterStandardMap::Entry>;
  auto map = [](const Entries& pairs) {
    Bytes bytes;
    FlutterStandardWriter writer(bytes);
    writer.writeByte(13);
    writer.writeSize(pairs.size());
    for (const auto& [k, v] : pairs) {
      writer.writeValue(k);
      writer.writeValue(v);
    }
    return bytes;
  };
  struct Case {
    const char* name;
    Entries wire;
    ns::Value expected;
  };
  const std::vector<Case> cases = {
      {"descending string keys, one repeated", {{"b", 1}, {"a", 2}, {"b", 3}},
       ns::Value(ns::Dictionary{{"a", 2}, {"b", 3}})},
      {"ascending string keys, then another kind, then a string key again",
       {{"a", 1}, {"b", 2}, {7, "x"}, {"a", 4}},
       ns::Value(std::make_shared<FlutterStandardMap>(Entries{{"a", 4}, {"b", 2}, {7, "x"}}))},
      {"unordered string keys, one repeated, then another kind",
       {{"b", 1}, {"c", 2}, {"a", 3}, {"b", 4}, {ns::Value(), 5}},
       ns::Value(std::make_shared<FlutterStandardMap>(Entries{{"b", 4}, {"c", 2}, {"a", 3}, {ns::Value(), 5}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decoded(map(c.wire));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.expected);
    if (auto pairs = v->ifObject<FlutterStandardMap>()) {
      EXPECT_EQ(pairs->entries(), c.expected.ifObject<FlutterStandardMap>()->entries()) << "wire order";
    }
  }
}

TEST(FlutterStandardCodecTest, ValuesWithoutWireFormAreRefused) {
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  EXPECT_THROW(codec->encode(ns::Value(ns::Date{1})), ns::Exception);
  EXPECT_THROW(codec->encode(ns::Array{ns::Value(FlutterError::errorWithCode("c"))}), ns::Exception);
  EXPECT_THROW(FlutterStandardTypedData(FlutterStandardTypedData::Type::Int32, Bytes{1, 2, 3}), ns::Exception);
}

Bytes nestedLists(int depth) {
  Bytes b;
  for (int i = 0; i < depth; ++i) b.insert(b.end(), {12, 1});
  b.push_back(0);
  return b;
}

TEST(FlutterStandardCodecTest, MalformedInputIsAnErrorNeverACrash) {
  using C = FlutterCodecErrorCode;
  struct Case {
    const char* name;
    Bytes bytes;
    C code;
  };
  const std::vector<Case> cases = {
      {"int32 cut short", {3, 1, 0}, C::Truncated},
      {"int64 cut short", {4, 1, 2, 3, 4, 5, 6, 7}, C::Truncated},
      {"string longer than the message", {7, 5, 'a'}, C::BadSize},
      {"size escape cut short", {7, 254, 1}, C::Truncated},
      {"32-bit size beyond the end", {7, 255, 0xFF, 0xFF, 0xFF, 0xFF}, C::BadSize},
      {"list count beyond the end", {12, 255, 0xFF, 0xFF, 0xFF, 0x7F, 0}, C::BadSize},
      {"map count beyond the end", {13, 2, 0, 0}, C::BadSize},
      {"list element missing", {12, 2, 0, 12}, C::Truncated},
      {"float64 padding past the end", {6, 0, 0}, C::Truncated},
      {"float64 value cut short", {6, 0, 0, 0, 0, 0, 0, 0, 1}, C::Truncated},
      {"typed list padding past the end", {9, 0, 0}, C::Truncated},
      {"typed list elements past the end after padding", concat({{11, 1}, zeros(6), {1, 2, 3, 4, 5, 6, 7}}), C::BadSize},
      {"Int32List count beyond the end", {9, 254, 0xFF, 0xFF, 0, 0, 0, 0}, C::BadSize},
      {"unknown type byte", {15}, C::UnknownType},
      {"custom type byte without a custom reader", {129, 0}, C::UnknownType},
      {"invalid UTF-8", {7, 2, 0xC3, 0x28}, C::InvalidString},
      {"overlong UTF-8", {7, 2, 0xC0, 0x80}, C::InvalidString},
      {"UTF-8 surrogate", {7, 3, 0xED, 0xA0, 0x80}, C::InvalidString},
      {"bytes after the value", {0, 0}, C::TrailingBytes},
      {"nested past the cap", nestedLists(FlutterStandardReader::kMaxNestingDepth + 1), C::TooDeep},
      {"very deep nesting", nestedLists(100000), C::TooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Error error;
    EXPECT_FALSE(decoded(c.bytes, &error));
    EXPECT_EQ(error.domain, FlutterCodecErrorDomain);
    EXPECT_EQ(error.code, static_cast<std::int64_t>(c.code)) << error.localizedDescription();
    // Without an error out-parameter the answer is the same.
    EXPECT_FALSE(decoded(c.bytes));
  }
  EXPECT_TRUE(decoded(nestedLists(FlutterStandardReader::kMaxNestingDepth)));
}

// ---------------------------------------------------------------------------
// Method codec

TEST(FlutterStandardMethodCodecTest, CallAndEnvelopeBytes) {
  auto codec = FlutterStandardMethodCodec::sharedInstance();
  auto call = FlutterMethodCall::methodCallWithMethodName("go", ns::Array{1});
  Bytes callBytes{7, 2, 'g', 'o', 12, 1, 3, 1, 0, 0, 0};
  EXPECT_EQ(codec->encodeMethodCall(call), callBytes);
  EXPECT_EQ(codec->decodeMethodCall(callBytes), call);
  EXPECT_EQ(codec->encodeMethodCall(FlutterMethodCall::methodCallWithMethodName("x")), (Bytes{7, 1, 'x', 0}));

  EXPECT_EQ(codec->encodeSuccessEnvelope("ok"), (Bytes{0, 7, 2, 'o', 'k'}));
  EXPECT_EQ(codec->encodeSuccessEnvelope(ns::Value()), (Bytes{0, 0}));
  // The double is aligned from the start of the envelope, flag byte included.
  EXPECT_EQ(codec->encodeSuccessEnvelope(2.0), concat({{0, 6}, zeros(6), le64(2.0)}));

  FlutterError withAll("E", "msg", 5);
  Bytes errorBytes{1, 7, 1, 'E', 7, 3, 'm', 's', 'g', 3, 5, 0, 0, 0};
  EXPECT_EQ(codec->encodeErrorEnvelope(withAll), errorBytes);
  EXPECT_EQ(codec->encodeErrorEnvelope(FlutterError("E")), (Bytes{1, 7, 1, 'E', 0, 0}));

  auto success = codec->decodeEnvelope({0, 7, 2, 'o', 'k'});
  EXPECT_EQ(success, ns::Value("ok"));
  auto error = codec->decodeEnvelope(errorBytes);
  ASSERT_TRUE(error && error->ifObject<FlutterError>());
  EXPECT_TRUE(error->ifObject<FlutterError>()->isEqual(withAll));
  // A stack trace after the details is accepted.
  auto withTrace = codec->decodeEnvelope(concat({errorBytes, {7, 2, 'a', 't'}}));
  ASSERT_TRUE(withTrace && withTrace->ifObject<FlutterError>());
  EXPECT_TRUE(withTrace->ifObject<FlutterError>()->isEqual(withAll));
  // The empty reply of a method that is not implemented.
  auto empty = codec->decodeEnvelope({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(isFlutterMethodNotImplemented(*empty));
}

TEST(FlutterStandardMethodCodecTest, MalformedCallsAndEnvelopes) {
  auto codec = FlutterStandardMethodCodec::sharedInstance();
  using C = FlutterCodecErrorCode;
  struct Case {
    const char* name;
    Bytes bytes;
    C code;
  };
  for (const auto& c : std::vector<Case>{{"empty call", {}, C::Truncated},
                                         {"method name not a string", {3, 1, 0, 0, 0, 0}, C::BadShape},
                                         {"arguments missing", {7, 1, 'a'}, C::Truncated},
                                         {"bytes after the arguments", {7, 1, 'a', 0, 0}, C::TrailingBytes}}) {
    SCOPED_TRACE(c.name);
    ns::Error error;
    EXPECT_FALSE(codec->decodeMethodCall(c.bytes, &error));
    EXPECT_EQ(error.code, static_cast<std::int64_t>(c.code));
  }
  for (const auto& c : std::vector<Case>{{"unknown flag", {2, 0}, C::BadShape},
                                         {"success without a result", {0}, C::Truncated},
                                         {"error code not a string", {1, 3, 1, 0, 0, 0, 0, 0}, C::BadShape},
                                         {"error message not a string", {1, 7, 1, 'E', 1, 0}, C::BadShape},
                                         {"error without details", {1, 7, 1, 'E', 0}, C::Truncated},
                                         {"stack trace not a string", {1, 7, 1, 'E', 0, 0, 1}, C::BadShape},
                                         {"bytes after the stack trace", {1, 7, 1, 'E', 0, 0, 0, 0}, C::TrailingBytes}}) {
    SCOPED_TRACE(c.name);
    ns::Error error;
    EXPECT_FALSE(codec->decodeEnvelope(c.bytes, &error));
    EXPECT_EQ(error.code, static_cast<std::int64_t>(c.code));
  }
}

// ---------------------------------------------------------------------------
// A codec with custom types, as a plugin would make one.

class Point : public ns::Object {
 public:
  Point(std::int64_t x, std::int64_t y) : x(x), y(y) {}
  std::string className() const override { return "Point"; }
  bool isEqual(const ns::Object& o) const override {
    auto p = dynamic_cast<const Point*>(&o);
    return p && p->x == x && p->y == y;
  }
  ns::Array toList() const { return {x, y}; }
  static std::shared_ptr<Point> fromList(const ns::Value& v) {
    const auto& list = v.asArray();  // raises on another kind: the codec reports a malformed message
    return std::make_shared<Point>(list.at(0).asInteger(), list.at(1).asInteger());
  }
  std::int64_t x, y;
};

// A custom value around any one value, with no list between them.
class Box : public ns::Object {
 public:
  explicit Box(ns::Value inner) : inner(std::move(inner)) {}
  std::string className() const override { return "Box"; }
  bool isEqual(const ns::Object& o) const override {
    auto b = dynamic_cast<const Box*>(&o);
    return b && b->inner == inner;
  }
  ns::Value inner;
};

class PointWriter : public FlutterStandardWriter {
 public:
  using FlutterStandardWriter::FlutterStandardWriter;
  void writeValue(const ns::Value& value) override {
    if (auto p = value.ifObject<Point>()) {
      writeCustomValue(129, p->toList());
    } else if (auto b = value.ifObject<Box>()) {
      writeCustomValue(130, b->inner);
    } else {
      FlutterStandardWriter::writeValue(value);
    }
  }
};

class PointReader : public FlutterStandardReader {
 public:
  using FlutterStandardReader::FlutterStandardReader;
  ns::Value readValueOfType(std::uint8_t type) override {
    if (type == 129) return ns::Value(Point::fromList(readValue()));
    if (type == 130) return ns::Value(std::make_shared<Box>(readValue()));
    return FlutterStandardReader::readValueOfType(type);
  }
};

class PointReaderWriter : public FlutterStandardReaderWriter {
 public:
  std::shared_ptr<FlutterStandardWriter> writerWithData(ns::Data& data) const override {
    return std::make_shared<PointWriter>(data);
  }
  std::shared_ptr<FlutterStandardReader> readerWithData(const ns::Data& data) const override {
    return std::make_shared<PointReader>(data);
  }
};

TEST(FlutterCustomCodecTest, CustomTypesNestInsideStandardOnes) {
  auto codec = FlutterStandardMessageCodec::codecWithReaderWriter(std::make_shared<PointReaderWriter>());
  ns::Value v(ns::Array{ns::Value(std::make_shared<Point>(1, 2)), "after"});
  Bytes bytes = codec->encode(v);
  EXPECT_EQ(bytes, (Bytes{12, 2, 129, 12, 2, 3, 1, 0, 0, 0, 3, 2, 0, 0, 0, 7, 5, 'a', 'f', 't', 'e', 'r'}));
  EXPECT_EQ(codec->decode(bytes), v);
  // The standard codec alone does not know the type.
  EXPECT_FALSE(FlutterStandardMessageCodec::sharedInstance()->decode(bytes));

  // Method codecs take the same reader-writer.
  auto methodCodec = FlutterStandardMethodCodec::codecWithReaderWriter(std::make_shared<PointReaderWriter>());
  auto call = FlutterMethodCall::methodCallWithMethodName("move", ns::Value(std::make_shared<Point>(3, 4)));
  EXPECT_EQ(methodCodec->decodeMethodCall(methodCodec->encodeMethodCall(call)), call);
}

TEST(FlutterCustomCodecTest, ABadCustomPayloadIsAnErrorNeverACrash) {
  auto codec = FlutterStandardMessageCodec::codecWithReaderWriter(std::make_shared<PointReaderWriter>());
  for (const Bytes& bytes : {Bytes{129, 3, 1, 0, 0, 0}, Bytes{129, 12, 1, 3, 1, 0, 0, 0}, Bytes{129}}) {
    ns::Error error;
    EXPECT_FALSE(codec->decode(bytes, &error));
    EXPECT_EQ(error.domain, FlutterCodecErrorDomain);
  }
  // Custom values count towards the nesting cap, payload or not.
  Bytes deep;
  for (int i = 0; i < 200; ++i) deep.push_back(129);
  ns::Error error;
  EXPECT_FALSE(codec->decode(deep, &error));
  EXPECT_EQ(error.code, static_cast<std::int64_t>(FlutterCodecErrorCode::TooDeep));
}

// Lists, maps of both forms and custom values each open a level, for the
// reader and the writer alike, whether the innermost holds a value or
// nothing: the platform reads 128 levels and refuses 129; the writer, and
// the Dart end that reads what it writes, go two levels further. So
// whatever the platform read goes back, also inside a reply's envelope.
TEST(FlutterCustomCodecTest, ReaderAndWriterCountLevelsAlike) {
  auto codec = FlutterStandardMessageCodec::codecWithReaderWriter(std::make_shared<PointReaderWriter>());
  using Make = ns::Value (*)(ns::Value);
  struct Shape {
    const char* name;
    Make wrap;             // one level around a value
    ns::Value emptyLevel;  // one level holding nothing
    Bytes wrapBytes;       // what wrap puts before the bytes of its value
  };
  const Shape shapes[] = {
      {"lists", [](ns::Value v) { return ns::Value(ns::Array{std::move(v)}); }, ns::Array{}, {12, 1}},
      {"maps", [](ns::Value v) { return ns::Value(ns::Dictionary{{"k", std::move(v)}}); }, ns::Dictionary{},
       {13, 1, 7, 1, 'k'}},
      {"maps with other keys",
       [](ns::Value v) {
         return ns::Value(std::make_shared<FlutterStandardMap>(std::vector<FlutterStandardMap::Entry>{{1, std::move(v)}}));
       },
       ns::Dictionary{}, {13, 1, 3, 1, 0, 0, 0}},
      {"custom values", [](ns::Value v) { return ns::Value(std::make_shared<Box>(std::move(v))); },
       ns::Value(std::make_shared<Box>(ns::Value())), {130}},
  };
  const int read = FlutterStandardReader::kMaxNestingDepth;
  const int written = FlutterStandardWriter::kMaxNestingDepth;
  ASSERT_EQ(read, 128);
  ASSERT_EQ(written, read + 2);
  for (const auto& shape : shapes) {
    for (bool emptyInnermost : {false, true}) {
      for (int levels : {read, read + 1, written, written + 1}) {
        SCOPED_TRACE(std::string(shape.name) + (emptyInnermost ? ", empty innermost, " : ", around a value, ") +
                     std::to_string(levels) + " levels");
        ns::Value value = emptyInnermost ? shape.emptyLevel : shape.wrap("a");
        Bytes bytes = emptyInnermost ? codec->encode(shape.emptyLevel) : codec->encode(shape.wrap("a"));
        for (int i = 1; i < levels; ++i) {
          value = shape.wrap(std::move(value));
          bytes.insert(bytes.begin(), shape.wrapBytes.begin(), shape.wrapBytes.end());
        }
        ns::Error error;
        auto platform = codec->decode(bytes, &error);
        EXPECT_EQ(platform.has_value(), levels <= read);
        if (platform) EXPECT_EQ(*platform, value);
        else EXPECT_EQ(error.code, static_cast<std::int64_t>(FlutterCodecErrorCode::TooDeep));
        auto dartEnd = codec->decode(bytes, nullptr, written);
        EXPECT_EQ(dartEnd.has_value(), levels <= written);
        if (levels <= written) {
          EXPECT_EQ(codec->encode(value), bytes);
        } else {
          try {
            codec->encode(value);
            ADD_FAILURE() << "written past the cap";
          } catch (const ns::Exception& e) {
            EXPECT_NE(e.reason().find("nested more than 130 deep"), std::string::npos) << e.reason();
          }
        }
      }
    }
  }
}

}  // namespace
