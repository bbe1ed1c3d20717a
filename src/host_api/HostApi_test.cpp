#include "host_api/HostApi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "flutter/FlutterDartSide.h"
#include "flutter/FlutterEngine.h"
#include "host_api/HostApiCodec.h"

namespace {

using host_api::deepEquals;

TEST(HostApiTest, ChannelNames) {
  EXPECT_EQ(host_api::channelName("pkg", "Api", "method"), "dev.flutter.pigeon.pkg.Api.method");
  EXPECT_EQ(host_api::channelName("pkg", "Api", "method", "x"), "dev.flutter.pigeon.pkg.Api.method.x");
}

TEST(HostApiTest, WrapError) {
  EXPECT_EQ(host_api::wrapError(FlutterError("c")), ns::Value(ns::Array{"c", nullptr, nullptr}));
  EXPECT_EQ(host_api::wrapError(host_api::PigeonError("p", std::string("m"), ns::Value(5))),
            ns::Value(ns::Array{"p", "m", 5}));
  auto other = host_api::wrapError(std::runtime_error("boom"));
  ASSERT_EQ(other.count(), 3u);
  EXPECT_EQ(other.asArray()[0], ns::Value("boom"));
  EXPECT_EQ(other.asArray()[1], ns::Value("runtime_error"));
  EXPECT_EQ(other.asArray()[2].asString().rfind("Stacktrace: [\"", 0), 0u);
}

TEST(HostApiTest, DeepEquals) {
  const double nan = std::nan("");
  struct Case {
    ns::Value a, b;
    bool equal;
  };
  auto map = std::make_shared<FlutterStandardMap>();
  map->set(ns::Value(1), ns::Value("one"));
  map->set(ns::Value("k"), ns::Value(2.0));
  auto reordered = std::make_shared<FlutterStandardMap>();
  reordered->set(ns::Value("k"), ns::Value(2.0));
  reordered->set(ns::Value(1), ns::Value("one"));
  const Case cases[] = {
      {ns::Value(), ns::Value(), true},
      {ns::Value(), ns::Value(0), false},
      {ns::Value(nan), ns::Value(nan), true},
      {ns::Value(0.0), ns::Value(-0.0), true},
      {ns::Array{1, 2}, ns::Array{1, 2, 3}, false},
      {ns::Array{ns::Value(nan)}, ns::Array{ns::Value(nan)}, true},
      {ns::Value(map), ns::Value(reordered), true},
      {ns::Dictionary{{"a", 1}}, ns::Dictionary{{"a", 2}}, false},
      {ns::Value("x"), ns::Value("x"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(deepEquals(c.a, c.b), c.equal) << c.a.description() << " vs " << c.b.description();
}

TEST(HostApiTest, DeepHashIgnoresMapOrderAndSignOfZero) {
  auto hash = [](const ns::Value& v) {
    host_api::Hasher h;
    host_api::deepHash(v, h);
    return h.finalize();
  };
  auto a = std::make_shared<FlutterStandardMap>();
  a->set(ns::Value(1), ns::Value("x"));
  a->set(ns::Value(2), ns::Value("y"));
  auto b = std::make_shared<FlutterStandardMap>();
  b->set(ns::Value(2), ns::Value("y"));
  b->set(ns::Value(1), ns::Value("x"));
  EXPECT_EQ(hash(ns::Value(a)), hash(ns::Value(b)));
  EXPECT_EQ(hash(ns::Value(0.0)), hash(ns::Value(-0.0)));
  EXPECT_EQ(hash(ns::Value(std::nan("1"))), hash(ns::Value(std::nan("2"))));
  EXPECT_NE(hash(ns::Array{1, 2}), hash(ns::Array{2, 1}));
}

// Below the few levels the walks take by recursion they go on with a stack
// of their own, with the same answers: maps of either form in any order,
// NaN, the sign of zero, lists in lists; a difference at the innermost value
// (of another kind, or lists nested otherwise), in a map's keys or in an
// element after the deep part is found.
TEST(HostApiTest, DeepEqualsAndDeepHashOfDeeperValues) {
  auto hash = [](const ns::Value& v) {
    host_api::Hasher h;
    host_api::deepHash(v, h);
    return h.finalize();
  };
  // `depth` levels: lists, dictionaries and FlutterStandardMaps in turn,
  // each with a sibling after the deeper value; `reversed` adds the pairs of
  // the FlutterStandardMaps the other way round.
  auto chain = [](std::size_t depth, ns::Value innermost, bool reversed = false, ns::Value sibling = std::nan("")) {
    ns::Value v = std::move(innermost);
    for (std::size_t i = 0; i < depth; ++i) {
      switch (i % 3) {
        case 0: v = ns::Value(ns::Array{std::move(v), sibling}); break;
        case 1: v = ns::Value(ns::Dictionary{{"k", std::move(v)}, {"z", -0.0}}); break;
        default: {
          auto map = std::make_shared<FlutterStandardMap>();
          if (reversed) map->set(ns::Value(2), sibling);
          map->set(ns::Array{1}, std::move(v));
          if (!reversed) map->set(ns::Value(2), sibling);
          v = ns::Value(map);
        }
      }
    }
    return v;
  };
  const double nan1 = std::bit_cast<double>(0x7ff8000000000001ULL);
  const double nan2 = std::bit_cast<double>(0x7ff8000000000002ULL);
  using ns::Array;
  const struct {
    const char* name;
    ns::Value innermost, same;       // deepEquals finds the two equal
    std::vector<ns::Value> others;  // and each of these different from them
  } cases[] = {
      {"a zero", 0.0, -0.0, {1.0, "x", nullptr, ns::Dictionary{}, Array{}, Array{0.0}}},
      {"lists of NaNs and zeros in lists", Array{Array{nan1, 0.0}, Array{}, nullptr},
       Array{Array{nan2, -0.0}, Array{}, nullptr},
       {Array{Array{nan1}, 0.0, Array{}, nullptr}, Array{nan1, Array{0.0}, Array{}, nullptr},
        Array{Array{nan1, 0.0}, Array{ns::Value(Array{})}, nullptr}, Array{Array{nan1, 0.0}, Array{}, 0.0},
        Array{Array{nan1, 0.0}, Array{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t depth : {2, 15, 16, 17, 18, 40, 300}) {
      SCOPED_TRACE(depth);
      const ns::Value v = chain(depth, c.innermost);
      const ns::Value same = chain(depth, c.same, true);
      EXPECT_TRUE(deepEquals(v, same));
      EXPECT_EQ(hash(v), hash(same));
      std::vector<ns::Value> others;
      others.push_back(chain(depth, c.innermost, false, 1));
      for (const ns::Value& innermost : c.others) others.push_back(chain(depth, innermost));
      for (const ns::Value& other : others) {
        EXPECT_FALSE(deepEquals(v, other)) << other.description();
        EXPECT_FALSE(deepEquals(other, v)) << other.description();
        EXPECT_NE(hash(v), hash(other)) << other.description();
      }
    }
  }
}

// A record of one field of any value, as a plugin's record may hold one (an
// event's parameters).
class Holder final : public host_api::PigeonRecord {
 public:
  explicit Holder(ns::Value field) : field(std::move(field)) {}
  static std::shared_ptr<Holder> fromList(const ns::Array& list) { return std::make_shared<Holder>(list.at(0)); }
  std::string typeName() const override { return "Holder"; }
  std::vector<std::string> fieldNames() const override { return {"field"}; }
  ns::Array toList() const override {
    ++fieldReads;
    return {field};
  }
  ns::Value field;
  // How often any Holder's fields were read: once to hash a record, once
  // for each side of a comparison. Counts work where time would not hold
  // still on a shared machine.
  static inline std::size_t fieldReads = 0;
};

std::uint64_t deepHashFor(const ns::Value& v) {
  host_api::Hasher h;
  host_api::deepHash(v, h);
  return h.finalize();
}

// `value` inside `depth` lists, one in the other: deep enough that the
// walks go on with a stack of their own.
ns::Value inLists(ns::Value value, int depth) {
  for (int i = 0; i < depth; ++i) value = ns::Value(ns::Array{std::move(value)});
  return value;
}

// deepEquals matches a map's entry to the first key of the other map that
// it finds equal, as the rule reads, also where several keys of one map
// are equal to each other under it (NaNs of other bits, maps of either
// form) or share what the lookup sees of them (maps of one size, keys of
// one hash): the key compared with each in turn, where one that differs
// gives way to the next, whatever the depth (by recursion at the top, by
// the walk with a stack of its own inside 40 lists). Two maps are equal
// when each entry of either finds its match in the other, so that the
// answer is the same both ways, and maps found equal hash alike. Where the
// rule read one way only answers otherwise, the case says so: that rule
// found {NaN1: 1, NaN2: 1} equal to {NaN1: 1, 5.0: 1} (and not the other
// way round, as where keys equal to each other hold other values), and took
// a key for equal to the same object where that object is not equal to a
// copy of itself (a key a map of the other form never finds again either).
TEST(HostApiTest, DeepEqualsTakesTheFirstKeyThatMatches) {
  const double nan1 = std::bit_cast<double>(0x7ff8000000000001ULL);
  const double nan2 = std::bit_cast<double>(0x7ff8000000000002ULL);
  auto map = [](std::vector<FlutterStandardMap::Entry> entries) {
    return ns::Value(std::make_shared<FlutterStandardMap>(std::move(entries)));
  };
  auto dict = [](const char* key, int value) { return ns::Value(ns::Dictionary{{key, value}}); };
  // Maps of two entries whose keys are maps of one size: K equals R2, not R1
  // (which holds the same keys with their values crossed).
  const ns::Value k = map({{dict("b", 2), 1}, {dict("b", 1), 0}});
  const ns::Value r1 = map({{dict("b", 1), 1}, {dict("b", 2), 0}});
  const ns::Value r2 = map({{dict("b", 1), 0}, {dict("b", 2), 1}});
  // Maps of the same NaN keys, each holding both values: they share their
  // hash, and neither is equal to a copy of itself (its second key matches
  // its first, whose value is another).
  const ns::Value oneTwo = map({{nan1, 1}, {nan2, 2}});
  const ns::Value twoOne = map({{nan1, 2}, {nan2, 1}});
  // A map of `nans` NaN keys of other bits to 1 and `lists` lists of one
  // such NaN to 2.
  auto nansAndLists = [&](int nans, int lists) {
    auto nan = [](int i) { return std::bit_cast<double>(0x7ff8000000000000ULL | static_cast<std::uint64_t>(i)); };
    std::vector<FlutterStandardMap::Entry> entries;
    for (int i = 1; i <= nans; ++i) entries.emplace_back(nan(i), 1);
    for (int i = 1; i <= lists; ++i) entries.emplace_back(ns::Array{nan(i)}, 2);
    return map(std::move(entries));
  };
  const struct {
    const char* name;
    ns::Value a, b;
    bool equal;
  } cases[] = {
      {"NaN keys of other bits, the first taken for both", map({{nan1, 1}, {nan2, 2}}), map({{nan1, 1}, {nan2, 2}}),
       false},
      {"NaN keys of other bits, one value", map({{nan1, 1}, {nan2, 1}}), map({{nan2, 1}, {nan1, 1}}), true},
      {"map keys of one size, the second matches", map({{dict("a", 2), "y"}, {dict("a", 1), "x"}}),
       map({{dict("a", 1), "x"}, {dict("a", 2), "y"}}), true},
      {"map keys of one size, values crossed", map({{dict("a", 2), "x"}, {dict("a", 1), "y"}}),
       map({{dict("a", 1), "x"}, {dict("a", 2), "y"}}), false},
      {"a key of either map form", map({{dict("a", 1), 5}, {2, 3}}),
       map({{2, 3}, {map({{"a", 1}}), 5}}), true},
      {"keys whose own keys look alike, the second matches", map({{k, "k"}, {r1, "r1"}}), map({{r1, "r1"}, {r2, "k"}}),
       true},
      {"keys whose own keys look alike, the second matches another value", map({{k, "k"}, {r1, "r1"}}),
       map({{r1, "r1"}, {r2, "other"}}), false},
      {"a key with no match", map({{k, "k"}, {1, 1}}), map({{r1, "k"}, {1, 1}}), false},
      {"NaN keys of other bits against a NaN key and another (the rule one way: equal)", map({{nan1, 1}, {nan2, 1}}),
       map({{nan1, 1}, {5.0, 1}}), false},
      {"keys equal to each other, as many entries held otherwise",
       map({{dict("a", 1), 1}, {map({{"a", 1}}), 1}, {nan1, 1}}), map({{dict("a", 1), 1}, {nan1, 1}, {nan2, 1}}),
       true},
      {"keys equal to each other, twenty entries held otherwise", nansAndLists(15, 5), nansAndLists(5, 15), true},
      {"keys equal to each other with other values (the rule one way: equal)",
       map({{dict("a", 1), 1}, {map({{"a", 1}}), 2}, {nan1, 1}}), map({{dict("a", 1), 1}, {nan1, 1}, {nan2, 1}}),
       false},
      {"keys of one hash, none equal to a copy of itself", map({{oneTwo, "x"}, {twoOne, "y"}, {5, 1}}),
       map({{map({{nan1, 2}, {nan2, 1}}), "y"}, {map({{nan1, 1}, {nan2, 2}}), "x"}, {5, 1}}), false},
      {"the same key object, not equal to a copy of itself (the rule: equal)", map({{oneTwo, "x"}, {5, 1}}),
       map({{oneTwo, "x"}, {5, 1}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int depth : {0, 40}) {
      SCOPED_TRACE(depth);
      EXPECT_EQ(deepEquals(inLists(c.a, depth), inLists(c.b, depth)), c.equal);
      EXPECT_EQ(deepEquals(inLists(c.b, depth), inLists(c.a, depth)), c.equal);
      if (c.equal) EXPECT_EQ(deepHashFor(inLists(c.a, depth)), deepHashFor(inLists(c.b, depth)));
    }
  }
  // A map is equal to itself as the same object, whatever its keys.
  const ns::Value itself = map({{oneTwo, "x"}, {5, 1}});
  EXPECT_TRUE(deepEquals(itself, itself));
}

// deepEquals against the rule read word for word (recursion, every key of
// the other map tried in order), both ways at every map, over random values
// made of the pieces that make keys hard to match (records among them),
// beside a copy of each with its maps in another order, its NaNs of other
// bits, its zeros of the other sign or a leaf changed; at the top and
// inside 40 lists. Values found equal hash alike.
TEST(HostApiTest, DeepEqualsAgreesWithTheRuleAsWritten) {
  std::mt19937_64 random(92);
  std::function<bool(const ns::Value&, const ns::Value&)> rule = [&](const ns::Value& a, const ns::Value& b) {
    if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
    if (a.ifArray() && b.ifArray()) {
      if (a.count() != b.count()) return false;
      for (std::size_t i = 0; i < a.count(); ++i) {
        if (!rule(a.asArray()[i], b.asArray()[i])) return false;
      }
      return true;
    }
    auto entries = [](const ns::Value& v) -> std::optional<std::vector<FlutterStandardMap::Entry>> {
      if (auto d = v.ifDictionary()) {
        std::vector<FlutterStandardMap::Entry> out;
        for (auto& [k, e] : *d) out.emplace_back(k, e);
        return out;
      }
      if (auto m = v.ifObject<FlutterStandardMap>()) return m->entries();
      return std::nullopt;
    };
    // Each entry of `from` matched to the first key of `to` it equals.
    auto matchesOneWay = [&](const std::vector<FlutterStandardMap::Entry>& from,
                             const std::vector<FlutterStandardMap::Entry>& to) {
      for (auto& [k, e] : from) {
        const ns::Value* match = nullptr;
        for (auto& [rk, re] : to) {
          if (rule(k, rk)) {
            match = &re;
            break;
          }
        }
        if (!match || !rule(e, *match)) return false;
      }
      return true;
    };
    auto left = entries(a);
    auto right = left ? entries(b) : std::nullopt;
    if (left && right) {
      return left->size() == right->size() && matchesOneWay(*left, *right) && matchesOneWay(*right, *left);
    }
    if (a.ifDouble() && b.ifDouble()) {
      return a.asDouble() == b.asDouble() || (std::isnan(a.asDouble()) && std::isnan(b.asDouble()));
    }
    auto x = a.ifObject<Holder>();
    auto y = b.ifObject<Holder>();
    if (x && y) return rule(x->field, y->field);
    return a == b;
  };
  const double leaves[] = {std::bit_cast<double>(0x7ff8000000000001ULL), std::bit_cast<double>(0x7ff8000000000002ULL),
                           0.0, -0.0, 1.5};
  std::function<ns::Value(int)> make = [&](int depth) -> ns::Value {
    const auto pick = random() % (depth > 0 ? 9 : 5);
    switch (pick) {
      case 0: return ns::Value();
      case 1: return 1;
      case 2: return "a";
      case 3:
      case 4: return leaves[random() % 5];
      case 5: {
        ns::Array list;
        for (auto n = random() % 3; n > 0; --n) list.push_back(make(depth - 1));
        return ns::Value(std::move(list));
      }
      case 6: return ns::Value(ns::Dictionary{{random() % 2 ? "a" : "b", make(depth - 1)}});
      case 7: return ns::Value(std::make_shared<Holder>(make(depth - 1)));
      default: {
        auto map = std::make_shared<FlutterStandardMap>();
        for (auto n = random() % 4; n > 0; --n) map->set(make(depth - 1), make(depth - 1));
        return ns::Value(map);
      }
    }
  };
  // A copy whose maps are in another order, whose NaNs and zeros may be
  // others, and (now and then) with a leaf of its own.
  std::function<ns::Value(const ns::Value&)> vary = [&](const ns::Value& v) -> ns::Value {
    if (auto d = v.ifDouble()) {
      if (random() % 2 == 0) return v;
      if (std::isnan(*d)) return leaves[random() % 2];
      if (*d == 0) return -*d;
      return v;
    }
    if (random() % 40 == 0) return make(0);
    if (auto list = v.ifArray()) {
      ns::Array out;
      for (auto& e : *list) out.push_back(vary(e));
      return ns::Value(std::move(out));
    }
    if (auto d = v.ifDictionary()) {
      ns::Dictionary out;
      for (auto& [k, e] : *d) out.emplace(k, vary(e));
      return ns::Value(std::move(out));
    }
    if (auto m = v.ifObject<FlutterStandardMap>()) {
      std::vector<FlutterStandardMap::Entry> entries;
      for (auto& [k, e] : m->entries()) entries.emplace_back(vary(k), vary(e));
      std::shuffle(entries.begin(), entries.end(), random);
      return ns::Value(std::make_shared<FlutterStandardMap>(std::move(entries)));
    }
    if (auto record = v.ifObject<Holder>()) return ns::Value(std::make_shared<Holder>(vary(record->field)));
    return v;
  };
  int equal = 0;
  for (int i = 0; i < 3000; ++i) {
    const ns::Value a = make(3);
    const ns::Value b = random() % 4 ? vary(a) : make(3);
    const bool expected = rule(a, b);
    equal += expected;
    ASSERT_EQ(deepEquals(a, b), expected) << a.description() << " vs " << b.description();
    ASSERT_EQ(deepEquals(b, a), expected) << a.description() << " vs " << b.description();
    ASSERT_EQ(deepEquals(inLists(a, 40), inLists(b, 40)), expected) << a.description() << " vs " << b.description();
    if (expected) ASSERT_EQ(deepHashFor(a), deepHashFor(b)) << a.description() << " vs " << b.description();
  }
  EXPECT_GT(equal, 300);
  EXPECT_LT(equal, 2700);
}

// Record keys cost what other record keys cost, where each comes as a new
// key: records whose fields deepEquals finds different, chosen to share
// what their hash was made of; a record that is not equal to a copy of
// itself (its map takes the first of two NaN keys for both), which comes
// back as a new key every time; and a map keyed by two such records, which
// is not equal to a copy of itself either. A message of 2,048 such keys
// holds a key for each, and decoding it reads each key's records a few
// times (to hash it, to compare it with the few keys of its hash that can
// be found again, to see whether it can be found again itself): at most 12
// reads per key (ordinary keys of the same shape take 1 or 2), where keys
// left to one hash would be compared with every key before them, 2,048
// reads per key.
TEST(HostApiTest, RecordKeysCostWhatOtherRecordKeysCost) {
  constexpr int kBits = 11;
  constexpr std::size_t kKeys = std::size_t{1} << kBits;
  const double nan1 = std::bit_cast<double>(0x7ff8000000000001ULL);
  const double nan2 = std::bit_cast<double>(0x7ff8000000000002ULL);
  auto record = [](ns::Value field) { return ns::Value(std::make_shared<Holder>(std::move(field))); };
  // A record of a list of kBits elements, null or `set` by the bits of i.
  auto bitsOf = [&](std::size_t i, double set) {
    ns::Array list;
    for (int b = 0; b < kBits; ++b) list.push_back((i >> b) & 1 ? ns::Value(set) : ns::Value());
    return record(ns::Value(std::move(list)));
  };
  auto map = [](ns::Value a, ns::Value b) {
    return ns::Value(std::make_shared<FlutterStandardMap>(std::vector<FlutterStandardMap::Entry>{{a, 1}, {b, 2}}));
  };
  // A record of {a: 1, b: 2}.
  auto mapRecord = [&](double a, double b) { return record(map(a, b)); };
  auto other = [](std::size_t i, double by) { return static_cast<double>(i) + by; };
  const struct {
    const char* name;
    // Key i: chosen, and ordinary.
    std::function<ns::Value(std::size_t)> chosen, ordinary;
    bool foundAgain;  // whether a chosen key is found by a copy of it
  } cases[] = {
      {"records of lists of null or 0.0", [&](std::size_t i) { return bitsOf(i, 0.0); },
       [&](std::size_t i) { return bitsOf(i, 1.0); }, true},
      {"one record of a map of two NaN keys of other bits", [&](std::size_t) { return mapRecord(nan1, nan2); },
       [&](std::size_t i) { return mapRecord(other(i, 0.5), -other(i, 0.5)); }, false},
      {"one map keyed by two such records",
       [&](std::size_t) { return map(mapRecord(nan1, nan2), mapRecord(nan1, nan2)); },
       [&](std::size_t i) { return map(mapRecord(other(i, 0.5), -1.5), mapRecord(other(i, 0.25), -1.5)); }, false},
  };
  auto readerWriter =
      std::make_shared<host_api::CodecReaderWriter>(host_api::CodecTable{host_api::recordType<Holder>(129, "Holder")});
  auto codec = FlutterStandardMessageCodec::codecWithReaderWriter(readerWriter);
  auto message = [&](const std::function<ns::Value(std::size_t)>& keyAt) {
    ns::Data out;
    auto writer = readerWriter->writerWithData(out);
    writer->writeByte(13);
    writer->writeSize(kKeys);
    for (std::size_t i = 0; i < kKeys; ++i) {
      writer->writeValue(keyAt(i));
      writer->writeValue(static_cast<std::int64_t>(i));
    }
    return out;
  };
  // Reads of a record's fields per key, to decode a message.
  auto readsPerKey = [&](const ns::Data& bytes) {
    Holder::fieldReads = 0;
    auto v = codec->decode(bytes);
    EXPECT_TRUE(v && v->ifObject<FlutterStandardMap>() && v->ifObject<FlutterStandardMap>()->size() == kKeys);
    return static_cast<double>(Holder::fieldReads) / kKeys;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ns::Data chosenBytes = message(c.chosen);
    const ns::Data ordinaryBytes = message(c.ordinary);
    ASSERT_EQ(chosenBytes.size(), ordinaryBytes.size());
    const double chosenReads = readsPerKey(chosenBytes);
    const double ordinaryReads = readsPerKey(ordinaryBytes);
    ASSERT_LE(chosenReads, 12) << "against " << ordinaryReads;
    // A key is found by a copy of it where it equals one, with its value.
    const auto decodedMap = codec->decode(chosenBytes)->ifObject<FlutterStandardMap>();
    for (std::size_t i : {std::size_t{0}, kKeys - 1}) {
      const ns::Value* found = decodedMap->find(c.chosen(i));
      if (!c.foundAgain) {
        EXPECT_FALSE(found) << i;
        continue;
      }
      ASSERT_TRUE(found) << i;
      EXPECT_EQ(*found, ns::Value(static_cast<std::int64_t>(i)));
    }
  }
}

// Keys that look alike at their first levels, which a lookup by less than
// their whole hash leaves to be compared with each other: a message holding
// two equal record keys, each a record of a map of 2,048 such keys,
// compares the two maps entry by entry. Each key is matched through its
// whole hash, at a few reads of its record: to hash it as each map is
// decoded and as their keys are matched, and to compare it with its match
// (compared with half the keys of the other map, each took about 2,000
// reads). Keys of each family: records of one class, maps of one size and
// lists alike in their first 8 elements (each holding a record, whose reads
// count the work), and records of maps whose NaN keys of other bits hold
// the same values in other orders, which all share one hash and equal no
// key, not even a copy of themselves (the two maps holding them differ).
// Beside each, the same message whose second map differs in its values, so
// that nothing is compared.
TEST(HostApiTest, LookAlikeKeysAreMatchedThroughTheirHash) {
  constexpr std::size_t kKeys = 2048;
  auto record = [](ns::Value field) { return ns::Value(std::make_shared<Holder>(std::move(field))); };
  auto number = [](std::size_t i) { return ns::Value(static_cast<std::int64_t>(i)); };
  // The NaNs of bits 1 to 7 as keys of the values 0 to 6, in the i-th of
  // their orders.
  auto nanKeysInOrder = [](std::size_t i) {
    std::vector<std::int64_t> values{0, 1, 2, 3, 4, 5, 6};
    std::vector<FlutterStandardMap::Entry> entries;
    for (std::uint64_t bits = 1; !values.empty(); ++bits) {
      const std::size_t pick = i % values.size();
      i /= values.size();
      entries.emplace_back(std::bit_cast<double>(0x7ff8000000000000ULL | bits), values[pick]);
      values.erase(values.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    return ns::Value(std::make_shared<FlutterStandardMap>(std::move(entries)));
  };
  const struct {
    const char* name;
    std::function<ns::Value(std::size_t)> key;
    bool equal;  // whether the two maps, and so the two records, are equal
  } families[] = {
      {"records of one class", [&](std::size_t i) { return record(ns::Dictionary{{"n", number(i)}}); }, true},
      {"maps of one size", [&](std::size_t i) { return ns::Value(ns::Dictionary{{"n", record(number(i))}}); }, true},
      {"lists alike in their first 8 elements",
       [&](std::size_t i) {
         ns::Array list(8, ns::Value(0));
         list.push_back(record(number(i)));
         return ns::Value(std::move(list));
       },
       true},
      {"records of maps of NaN keys holding their values in other orders",
       [&](std::size_t i) { return record(nanKeysInOrder(i)); }, false},
  };
  auto readerWriter =
      std::make_shared<host_api::CodecReaderWriter>(host_api::CodecTable{host_api::recordType<Holder>(129, "Holder")});
  auto codec = FlutterStandardMessageCodec::codecWithReaderWriter(readerWriter);
  for (const auto& family : families) {
    SCOPED_TRACE(family.name);
    // A record of {key 0: 0 + shift, key 1: 1 + shift, ...}.
    auto outer = [&](std::size_t shift) {
      std::vector<FlutterStandardMap::Entry> entries;
      for (std::size_t i = 0; i < kKeys; ++i) entries.emplace_back(family.key(i), number(i + shift));
      return record(ns::Value(std::make_shared<FlutterStandardMap>(std::move(entries))));
    };
    const ns::Value first = outer(0);
    // {first: 1, second: 2}, both keys written.
    auto message = [&](const ns::Value& second) {
      ns::Data out;
      auto writer = readerWriter->writerWithData(out);
      writer->writeByte(13);
      writer->writeSize(2);
      writer->writeValue(first);
      writer->writeValue(1);
      writer->writeValue(second);
      writer->writeValue(2);
      return out;
    };
    // Reads of a record's fields per key of one map, to decode `bytes` into
    // a map of `entries`.
    auto readsPerKey = [&](const ns::Data& bytes, std::size_t entries) {
      Holder::fieldReads = 0;
      auto v = codec->decode(bytes);
      const double reads = static_cast<double>(Holder::fieldReads) / kKeys;
      auto map = v ? v->ifObject<FlutterStandardMap>() : nullptr;
      EXPECT_TRUE(map && map->size() == entries);
      if (map && entries == 1) {
        const ns::Value* found = map->find(first);
        EXPECT_TRUE(found && *found == ns::Value(2));
      }
      return reads;
    };
    const ns::Data compared = message(first);
    const ns::Data apart = message(outer(1));
    ASSERT_EQ(compared.size(), apart.size());
    const double apartReads = readsPerKey(apart, 2);
    const double comparedReads = readsPerKey(compared, family.equal ? 1 : 2);
    // Four reads per key decode both maps apart; the comparison adds four
    // (each key hashed again on either side, and compared with its match).
    EXPECT_LE(comparedReads - apartReads, 6) << comparedReads << " against " << apartReads;
  }
}

TEST(HostApiTest, EnumNumberWithoutCaseReadsAsNull) {
  host_api::CodecReaderWriter rw({host_api::enumType(129, "E", {"a", "b"})});
  auto codec = FlutterStandardMessageCodec::codecWithReaderWriter(std::make_shared<host_api::CodecReaderWriter>(rw));
  EXPECT_EQ(codec->decode(ns::Data{129, 3, 5, 0, 0, 0}), ns::Value());
  EXPECT_EQ(codec->decode(ns::Data{129, 0}), ns::Value());
  auto one = codec->decode(ns::Data{129, 3, 1, 0, 0, 0});
  ASSERT_TRUE(one && one->ifObject<host_api::PigeonEnumValue>());
  EXPECT_EQ(one->ifObject<host_api::PigeonEnumValue>()->caseName(), "b");
  EXPECT_EQ(codec->encode(*one), (ns::Data{129, 3, 1, 0, 0, 0}));
  // A payload that is no number at all (here an empty list, as a record's
  // would be) is refused, not read as "no case".
  ns::Error error;
  EXPECT_FALSE(codec->decode(ns::Data{129, 12, 0}, &error));
  EXPECT_NE(error.localizedDescription().find("E takes an enum case number, not array"), std::string::npos)
      << error.description();
}

// A mismatch says what came in place of the argument, a record or enum value by its type.
TEST(HostApiTest, MismatchesNameWhatCameInstead) {
  struct Record : host_api::PigeonRecord {
    std::string typeName() const override { return "SomeRecord"; }
    std::vector<std::string> fieldNames() const override { return {}; }
    ns::Array toList() const override { return {}; }
  };
  const std::pair<ns::Value, std::string> cases[] = {
      {ns::Value(), "null"},
      {ns::Value(1), "integer"},
      {ns::Value(std::make_shared<Record>()), "a SomeRecord record"},
      {ns::Value(std::make_shared<host_api::PigeonEnumValue>("SomeEnum", 0, "a")), "a SomeEnum enum value"},
  };
  for (const auto& [value, said] : cases) {
    try {
      host_api::Arguments(ns::Value(ns::Array{value}), 1, "m").string(0);
      ADD_FAILURE() << said;
    } catch (const host_api::PigeonError& e) {
      EXPECT_EQ(e.code(), "invalid-arguments");
      EXPECT_EQ(e.message(), "m: argument 0 must be a string, not " + said);
    }
  }
}

TEST(HostApiTest, RepliesThroughTheChannels) {
  auto engine = FlutterEngine::create();
  std::optional<host_api::Completion> held;
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  std::vector<host_api::Method> methods = {
      {"noResult", host_api::synchronous([](const ns::Value&) { return ns::Value(); })},
      {"echo", host_api::synchronous([](const ns::Value& m) {
         host_api::Arguments args(m, 1, "echo");
         return ns::Value(args.string(0));
       })},
      {"fails", host_api::synchronous([](const ns::Value&) -> ns::Value { throw FlutterError("bad"); })},
      {"later", host_api::asynchronous([](const ns::Value&, host_api::Completion done) { done.success(7); })},
      {"answersThenRaises", host_api::asynchronous([](const ns::Value&, host_api::Completion done) {
         done.success(1);
         throw std::runtime_error("after the answer");
       })},
      {"raisesBeforeAnswering", host_api::asynchronous([](const ns::Value&, host_api::Completion) {
         throw host_api::PigeonError("early", std::string("m"));
       })},
      // Its work, holding the completion, is dropped unrun (as a closed queue drops it).
      {"dropped", host_api::asynchronous([](const ns::Value&, host_api::Completion done) {
         std::function<void()> work = [done] { done.success(1); };
         work = nullptr;
       })},
      {"held", host_api::asynchronous([&held](const ns::Value&, host_api::Completion done) { held = done; })},
  };
  host_api::setUpMethods(engine->binaryMessenger(), codec, "p", "A", "", true, methods);
  auto& dart = engine->dartSide();
  EXPECT_EQ(dart.sendMessage("dev.flutter.pigeon.p.A.noResult", ns::Array{}), ns::Value(ns::Array{nullptr}));
  EXPECT_EQ(dart.sendMessage("dev.flutter.pigeon.p.A.echo", ns::Array{"hi"}), ns::Value(ns::Array{"hi"}));
  EXPECT_EQ(dart.sendMessage("dev.flutter.pigeon.p.A.fails", ns::Array{}), ns::Value(ns::Array{"bad", nullptr, nullptr}));
  EXPECT_EQ(dart.sendMessage("dev.flutter.pigeon.p.A.later", ns::Array{}), ns::Value(ns::Array{7}));
  // Only the first answer of an asynchronous method goes out; the engine sees no second reply.
  EXPECT_EQ(dart.sendMessage("dev.flutter.pigeon.p.A.answersThenRaises", ns::Array{}), ns::Value(ns::Array{1}));
  EXPECT_EQ(dart.sendMessage("dev.flutter.pigeon.p.A.raisesBeforeAnswering", ns::Array{}),
            ns::Value(ns::Array{"early", "m", nullptr}));
  // A reply let go unanswered still answers, once, with the "unanswered" triple.
  auto dropped = dart.sendMessage("dev.flutter.pigeon.p.A.dropped", ns::Array{});
  ASSERT_TRUE(dropped && dropped->count() == 3) << (dropped ? dropped->description() : "no reply");
  EXPECT_EQ(dropped->asArray()[0], ns::Value("unanswered"));
  auto pending =
      dart.send("dev.flutter.pigeon.p.A.held", FlutterStandardMessageCodec::sharedInstance()->encode(ns::Array{}));
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return held.has_value(); }, 10));
  EXPECT_FALSE(pending->isDone()) << "a call still being worked on is not answered early";
  held->success(2);
  held.reset();
  ASSERT_TRUE(pending->bytes());
  EXPECT_EQ(codec->decode(*pending->bytes()), ns::Value(ns::Array{2}));
  EXPECT_EQ(engine->replyFaults().repliedTwice, 0u);
  EXPECT_EQ(engine->replyFaults().neverReplied, 0u);
  auto wrong = dart.sendMessage("dev.flutter.pigeon.p.A.echo", ns::Array{1});
  ASSERT_TRUE(wrong && wrong->count() == 3);
  EXPECT_EQ(wrong->asArray()[0], ns::Value("invalid-arguments"));

  host_api::setUpMethods(engine->binaryMessenger(), codec, "p", "A", "", false, methods);
  EXPECT_TRUE(engine->channelsWithHandlers().empty());
}

}  // namespace
