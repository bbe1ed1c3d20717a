#include "foundation/Value.h"

#include <gtest/gtest.h>

#include <pthread.h>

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

// Values nested a million levels deep, as a caller may hand over (event
// parameters, user data): letting one go, or writing another value over it,
// must not take one stack frame per level. The cases beyond the three shapes
// go 200,000 levels deep, still far past what one frame per level leaves of
// an 8 MiB stack, at a fifth of the time a million takes here.
// WithSiblings: alternating, and each level holds a small container after
// the deeper one, so that every level waits for the ones below it.
enum class DeepShape { Arrays, Dictionaries, Alternating, WithSiblings };
enum class LetGo { Destroy, CopyAssign, MoveAssign };
constexpr std::size_t kMillionLevels = 1'000'000;
constexpr std::size_t kDeepEnough = 200'000;

ns::Value wrapOnce(ns::Value inner, bool inArray, bool withSibling = false) {
  if (inArray) {
    ns::Array a;
    a.push_back(std::move(inner));
    if (withSibling) a.push_back(ns::Array{1, 2});
    return ns::Value(std::move(a));
  }
  ns::Dictionary d;
  d.emplace("k", std::move(inner));
  if (withSibling) d.emplace("l", ns::Dictionary{{"m", 3}});
  return ns::Value(std::move(d));
}

ns::Value deepChain(DeepShape shape, std::size_t depth) {
  ns::Value v(7);
  for (std::size_t i = 0; i < depth; ++i) {
    const bool inArray = shape == DeepShape::Arrays || (shape != DeepShape::Dictionaries && i % 2 == 0);
    v = wrapOnce(std::move(v), inArray, shape == DeepShape::WithSiblings);
  }
  return v;
}

// Levels of containers above the innermost value, counted without recursion.
std::size_t levelsBelow(const ns::Value& v) {
  std::size_t depth = 0;
  const ns::Value* p = &v;
  for (;;) {
    if (auto a = p->ifArray(); a && !a->empty()) {
      p = &a->front();
    } else if (auto d = p->ifDictionary(); d && !d->empty()) {
      p = &d->begin()->second;
    } else {
      return depth;
    }
    ++depth;
  }
}

TEST(ValueDepthTest, DeepValuesGoWithoutRecursion) {
  const struct {
    const char* name;
    DeepShape shape;
    LetGo release;
    std::size_t depth;
  } cases[] = {
      {"arrays, destroyed", DeepShape::Arrays, LetGo::Destroy, kMillionLevels},
      {"dictionaries, destroyed", DeepShape::Dictionaries, LetGo::Destroy, kMillionLevels},
      {"alternating, destroyed", DeepShape::Alternating, LetGo::Destroy, kMillionLevels},
      {"with siblings, destroyed", DeepShape::WithSiblings, LetGo::Destroy, kDeepEnough},
      {"arrays, copy-assigned over", DeepShape::Arrays, LetGo::CopyAssign, kDeepEnough},
      {"alternating, move-assigned over", DeepShape::Alternating, LetGo::MoveAssign, kDeepEnough},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = std::make_unique<ns::Value>(deepChain(c.shape, c.depth));
    ASSERT_EQ(levelsBelow(*v), c.depth);
    const ns::Value replacement("replacement");
    switch (c.release) {
      case LetGo::Destroy: v.reset(); break;
      case LetGo::CopyAssign:
        *v = replacement;
        EXPECT_EQ(*v, replacement);
        break;
      case LetGo::MoveAssign:
        *v = ns::Value(replacement);
        EXPECT_EQ(*v, replacement);
        break;
    }
  }
}

// A level that another value still holds stays whole, with everything below
// it, when the outer levels go.
TEST(ValueDepthTest, SharedInnerLevelsSurvive) {
  ns::Value inner = deepChain(DeepShape::Alternating, kDeepEnough / 2);
  ns::Value outer = inner;
  for (std::size_t i = 0; i < kDeepEnough / 2; ++i) outer = wrapOnce(std::move(outer), i % 3 == 0);
  ASSERT_EQ(levelsBelow(outer), kDeepEnough);
  outer = nullptr;
  EXPECT_EQ(levelsBelow(inner), kDeepEnough / 2);
}

// Every level holds the next one twice: the level below is shared until the
// second of its holders goes, in the middle of taking the chain apart.
TEST(ValueDepthTest, LevelsHeldTwiceByTheSameParent) {
  ns::Value v(1);
  for (std::size_t i = 0; i < kDeepEnough; ++i) v = ns::Value(ns::Array{v, v});
  EXPECT_EQ(levelsBelow(v), kDeepEnough);
  v = ns::Value();
  EXPECT_TRUE(v.isNull());
}

// Runs `f` on a thread with a 256 KiB stack.
void onQuarterMegabyteStack(void (*f)(int), int arg, pthread_t& thread) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  struct Call {
    void (*f)(int);
    int arg;
  };
  auto run = [](void* call) -> void* {
    std::unique_ptr<Call> c(static_cast<Call*>(call));
    c->f(c->arg);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, new Call{f, arg}), 0);
  pthread_attr_destroy(&attr);
}

// Threads on small stacks let go of deep values, one shape each, at the same
// time: each thread's release keeps its own count and list.
TEST(ValueDepthTest, DeepValuesGoOnSmallStacksAtOnce) {
  constexpr int kThreads = 4;
  pthread_t threads[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_NO_FATAL_FAILURE(onQuarterMegabyteStack(
        [](int shape) {
          auto v = deepChain(static_cast<DeepShape>(shape), kDeepEnough / kThreads);
          EXPECT_EQ(levelsBelow(v), kDeepEnough / kThreads);
        },
        t, threads[t]));
  }
  for (auto& thread : threads) pthread_join(thread, nullptr);
}

// A value assigned from one of its own elements: the element is read before
// the container that holds it goes.
TEST(ValueDepthTest, AssignedFromItsOwnElement) {
  ns::Value v(ns::Array{5, "x"});
  v = v.asArray()[0];
  EXPECT_EQ(v, ns::Value(5));
  ns::Value d(ns::Dictionary{{"k", 2.5}});
  d = std::move(d.mutableDictionary().at("k"));
  EXPECT_EQ(d, ns::Value(2.5));
  ns::Value same(ns::Array{1});
  const ns::Value& alias = same;
  same = alias;
  EXPECT_EQ(same, ns::Value(ns::Array{1}));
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
