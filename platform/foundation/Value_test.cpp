#include "foundation/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace {

TEST(ValueTest, KindsStayDistinct) {
  EXPECT_NE(ns::Value(1), ns::Value(1.0));
  EXPECT_NE(ns::Value(true), ns::Value(1));
  EXPECT_EQ(ns::Value(int64_t{5}), ns::Value(5));
  EXPECT_EQ(ns::Value("x").kind(), ns::Value::Kind::String);
  EXPECT_EQ(ns::Value(nullptr), ns::Value());
}

TEST(ValueTest, DeepEqualityAndHash) {
  ns::Value a(ns::Dictionary{{"k", ns::Array{1, "two", 3.0}}, {"z", ns::Data{1, 2}}});
  ns::Value b(ns::Dictionary{{"z", ns::Data{1, 2}}, {"k", ns::Array{1, "two", 3.0}}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(ns::Value(0.0).hash(), ns::Value(-0.0).hash());
}

// The hash spells a value out as one stream of bytes: values equal under the
// equality hash alike, and values whose pieces would run together in a
// stream without kinds, sizes and counts differ in both.
TEST(ValueTest, EqualityAndHashAgree) {
  const double nan = std::nan("");
  const struct {
    const char* name;
    ns::Value a, b;
    bool equal;
  } cases[] = {
      {"zeros of either sign", ns::Array{0.0, ns::Date{0.0}}, ns::Array{-0.0, ns::Date{-0.0}}, true},
      {"NaN of the same bits", ns::Array{nan, ns::Date{nan}}, ns::Array{nan, ns::Date{nan}}, true},
      {"NaN of other bits", nan, std::nan("1"), false},
      {"NaN inside a dictionary", ns::Dictionary{{"k", nan}}, ns::Dictionary{{"k", nan}}, true},
      {"integer, double, bool", ns::Array{1, 1.0}, ns::Array{true, 1}, false},
      {"a double and a date", 1.5, ns::Date{1.5}, false},
      {"strings split elsewhere", ns::Array{"ab", "c"}, ns::Array{"a", "bc"}, false},
      {"a string and data of its bytes", "ab", ns::Data{'a', 'b'}, false},
      {"a string with a zero byte", std::string("a\0", 2), "a", false},
      {"keys split elsewhere", ns::Dictionary{{"a", "bc"}}, ns::Dictionary{{"ab", "c"}}, false},
      {"a key and a string value", ns::Dictionary{{"k", ns::Array{}}}, ns::Array{"k", ns::Array{}}, false},
      {"an element in or after a nested array", ns::Array{ns::Array{1}, 2}, ns::Array{ns::Array{1, 2}}, false},
      {"an empty array and an empty dictionary", ns::Array{}, ns::Dictionary{}, false},
      {"an array around a scalar", ns::Array{7}, 7, false},
      {"null and false", ns::Array{nullptr}, ns::Array{false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a.hash() == c.b.hash(), c.equal);
  }
}

TEST(ValueTest, CopyOnWriteLeavesOtherCopiesAlone) {
  ns::Value a(ns::Array{1, 2});
  ns::Value b = a;
  b.mutableArray().push_back(3);
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(b.count(), 3u);
}

TEST(ValueTest, WrongKindRaisesInsteadOfCrashing) {
  ns::Value v("text");
  EXPECT_THROW(v.asInteger(), ns::Exception);
  EXPECT_EQ(v.ifInteger(), nullptr);
  EXPECT_EQ(v["key"], ns::Value());
}

TEST(ValueTest, Description) {
  ns::Value v(ns::Dictionary{{"a", ns::Array{nullptr, true, "q\""}}});
  EXPECT_EQ(v.description(), R"({"a": [null, true, "q\""]})");
}

// A lookup finds a key whatever form of text it is given: a std::string, a
// std::string_view, a literal or a C string (compared as it is walked), with
// keys that are prefixes of each other, hold a NUL or bytes above 0x7f.
TEST(ValueTest, DictionaryLookupsTakeAnyFormOfText) {
  using namespace std::string_literals;
  const ns::Dictionary d{{"", 0}, {"a", 1}, {"ab", 2}, {"a\0b"s, 3}, {"b", 4}, {"\xc3\xa9", 5}, {"abc", 6}};
  const std::string keys[] = {"", "a", "ab", "a\0b"s, "b", "\xc3\xa9", "abc"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(::testing::PrintToString(key));
    const auto byString = d.find(key);
    ASSERT_NE(byString, d.end());
    EXPECT_EQ(d.find(std::string_view(key)), byString);
    if (key.find('\0') == std::string::npos) EXPECT_EQ(d.find(key.c_str()), byString);
  }
  EXPECT_EQ(d.find("a"), d.find(std::string("a")));
  EXPECT_EQ(d.find("\xc3\xa9"), d.find(std::string("\xc3\xa9")));
  for (const char* absent : {"aa", "abcd", "c", "\x7f", "\xc3", "\xc3\xa9\xc3"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(d.find(absent), d.end());
    EXPECT_EQ(d.lower_bound(absent), d.lower_bound(std::string(absent)));
    EXPECT_EQ(d.upper_bound(absent), d.upper_bound(std::string(absent)));
  }
}

// Equality, hashing and description of values deeper than the few levels
// the walks take by recursion (the walks over values a million levels deep,
// and those of the other libraries, are in host_api's ValueDepth_test.cpp).
// Around the depth where a walk switches to a stack of its own, and well past
// it: equal values built apart compare and hash alike; a difference at the
// innermost value, in a key, in a size or in a sibling after the deep part
// is found.
TEST(ValueTest, WalksOfDeeperValues) {
  // `depth` levels, alternating dictionaries and arrays; each level holds a
  // sibling after the deeper one.
  auto chain = [](std::size_t depth, ns::Value innermost, const std::string& key = "k", ns::Value sibling = 1) {
    ns::Value v = std::move(innermost);
    for (std::size_t i = 0; i < depth; ++i) {
      if (i % 2 == 0) {
        v = ns::Value(ns::Dictionary{{key, std::move(v)}, {"z", sibling}});
      } else {
        v = ns::Value(ns::Array{std::move(v), sibling});
      }
    }
    return v;
  };
  for (std::size_t depth : {1, 15, 16, 17, 18, 40, 1000}) {
    SCOPED_TRACE(depth);
    const ns::Value v = chain(depth, ns::Value("leaf"));
    const ns::Value same = chain(depth, ns::Value("leaf"));
    EXPECT_EQ(v, same);
    EXPECT_EQ(v.hash(), same.hash());
    EXPECT_EQ(v.description(), same.description());
    const ns::Value differing[] = {
        chain(depth, ns::Value("leaf2")),
        chain(depth, ns::Value(1)),
        chain(depth, ns::Array{}),
        chain(depth, ns::Value("leaf"), "j"),
        chain(depth, ns::Value("leaf"), "k", 2),
    };
    for (const auto& d : differing) {
      EXPECT_NE(v, d) << d.description();
      EXPECT_NE(d, v) << d.description();
      EXPECT_NE(v.hash(), d.hash()) << d.description();
    }
    // A NaN equals a NaN of the same bits at any depth, and hashes alike;
    // not one of other bits.
    const ns::Value nan = chain(depth, ns::Value(std::nan("")));
    const ns::Value sameNaN = chain(depth, ns::Value(std::nan("")));
    const ns::Value otherNaN = chain(depth, ns::Value(std::nan("7")));
    EXPECT_EQ(nan, sameNaN);
    EXPECT_EQ(nan.hash(), sameNaN.hash());
    EXPECT_NE(nan, otherNaN);
    EXPECT_NE(nan.hash(), otherNaN.hash());
  }
  // A description ends with its marker where a 513th level would begin.
  const ns::Value deep = chain(ns::Value::kMaxDescribedDepth + 1, ns::Value("leaf"));
  const std::string text = deep.description();
  EXPECT_EQ(text.substr(text.size() - 31), "<nested deeper than 512 levels>");
  EXPECT_EQ(text.find("leaf"), std::string::npos);
  const std::string whole = chain(ns::Value::kMaxDescribedDepth, ns::Value("leaf")).description();
  EXPECT_EQ(whole.find("<nested"), std::string::npos);
  EXPECT_NE(whole.find("\"leaf\""), std::string::npos);
  EXPECT_EQ(whole.back(), ']');
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ns::Clock::setNow(1000);
  EXPECT_EQ(ns::Date::now().timeIntervalSince1970, 1000);
  double up = ns::Clock::uptime();
  ns::Clock::advance(5);
  EXPECT_EQ(ns::Clock::now(), 1005);
  EXPECT_EQ(ns::Clock::uptime(), up + 5);
  ns::Clock::setWallTimeOnly(10);
  EXPECT_EQ(ns::Clock::uptime(), up + 5);
  ns::Clock::useSystem();
  EXPECT_GT(ns::Clock::now(), 1.6e9);
}

// A timer armed for a delay waits for uptime() + delay, one addition; a test
// that gets there in steps adds them one at a time. The steps here cross one
// power of two and then two more, where a frozen uptime with all its bits in
// use rounds differently from the single sum in one of sixteen cases: the
// clock stopped an ulp short and the timer never fired. Each round freezes
// the clock afresh from the system's uptime, whose low bits differ each time.
TEST(ClockTest, StepsThatAddUpToADelayReachItsDeadline) {
  for (int round = 0; round < 400; ++round) {
    ns::Clock::useSystem();
    ns::Clock::setNow(1.7e9);
    const double start = ns::Clock::uptime();
    // To between two and one second below a power of two, by whole
    // seconds: the low bits stay.
    const double power = std::exp2(std::ceil(std::log2(start + 4)));
    ns::Clock::advance(std::floor(power - start) - 1);
    const double armedAt = ns::Clock::uptime();
    const double delay = 2 + 3 * power;
    ns::Clock::advance(2);
    ns::Clock::advance(3 * power);
    ASSERT_GE(ns::Clock::uptime(), armedAt + delay) << "round " << round << ", armed at uptime " << armedAt;
  }
  ns::Clock::useSystem();
}

TEST(DateTest, Iso8601) {
  EXPECT_EQ(ns::Date{0}.iso8601(), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(ns::Date{1.5}.iso8601(), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(ns::Date{NAN}.iso8601(), "<date out of range>");
}

}  // namespace
