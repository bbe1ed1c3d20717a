// Values nested a million levels deep, as a C++ caller may build them (event
// parameters, user data, a value handed to Dart through invokeMethod or an
// event sink): no walk over one takes a stack frame per level, and none
// crashes on a thread with a small stack. The walks belong to several
// libraries: ns::Value's release, equality, hash and description
// (foundation), the standard codec's writer (flutter), and deepHash,
// deepEquals and the host API codec's writer (here). The table lives with
// the highest of them, so that each chain is built once and every walk runs
// over it; building takes most of the time under the sanitizers.

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "flutter/FlutterCodecs.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "host_api/HostApi.h"
#include "host_api/HostApiCodec.h"
#include "testsupport/SmallStack.h"

namespace {

// The shapes of a chain. WithSiblings: alternating, and each level holds a
// small container after the deeper one, so that every level waits for the
// ones below it.
enum class DeepShape { Arrays, Dictionaries, Alternating, WithSiblings };
enum class LetGo { Destroy, CopyAssign, MoveAssign };
constexpr std::size_t kMillionLevels = 1'000'000;
// Still far past what one frame per level leaves of an 8 MiB stack, at a
// fifth of the time a million takes here.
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

// `depth` containers of `shape` around `innermost`.
ns::Value deepChain(DeepShape shape, std::size_t depth, ns::Value innermost = ns::Value(7)) {
  ns::Value v = std::move(innermost);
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

constexpr std::size_t kSmallStack = 256 * 1024;

// Starts `f` on a thread with a 256 KiB stack.
void onQuarterMegabyteStack(void (*f)(int), int arg, pthread_t& thread) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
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

// Runs `f` on a thread with a 256 KiB stack and waits for it.
void onQuarterMegabyteStack(const std::function<void()>& f) { testsupport::runOnStackOf(kSmallStack, f); }

std::uint64_t deepHashOf(const ns::Value& v) {
  host_api::Hasher h;
  host_api::deepHash(v, h);
  return h.finalize();
}

// The reason of the ns::Exception `f` raises ("" when it raises none).
std::string raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const ns::Exception& e) {
    return e.reason();
  }
  return "";
}

// Every walk over a chain, on a small stack: equality and deepEquals answer
// equal for the chain and itself and, when `other` (the same chain around
// another innermost value) is given, unequal for the two, whose hashes then
// differ too; the description stops at its cap with its marker; both
// writers refuse the value at their cap.
void walkEverywhere(const ns::Value& v, const ns::Value* other) {
  EXPECT_TRUE(v == v);
  EXPECT_TRUE(host_api::deepEquals(v, v));
  const std::size_t hash = v.hash();
  const std::uint64_t deep = deepHashOf(v);
  if (other) {
    EXPECT_FALSE(v == *other);
    EXPECT_FALSE(*other == v);
    EXPECT_FALSE(host_api::deepEquals(v, *other));
    EXPECT_NE(hash, other->hash());
    EXPECT_NE(deep, deepHashOf(*other));
  }

  const std::string text = v.description();
  const std::string marker = "<nested deeper than 512 levels>";
  ASSERT_GE(text.size(), marker.size());
  EXPECT_EQ(text.substr(text.size() - marker.size()), marker);
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '[') + std::count(text.begin(), text.end(), '{')),
            ns::Value::kMaxDescribedDepth);

  const std::string refusal = "nested more than " + std::to_string(FlutterStandardWriter::kMaxNestingDepth) + " deep";
  EXPECT_NE(raised([&] { FlutterStandardMessageCodec::sharedInstance()->encode(v); }).find(refusal), std::string::npos);
  EXPECT_NE(raised([&] { FlutterStandardMethodCodec::sharedInstance()->encodeSuccessEnvelope(v); }).find(refusal),
            std::string::npos);
  auto hostCodec = FlutterStandardMessageCodec::codecWithReaderWriter(
      std::make_shared<host_api::CodecReaderWriter>(host_api::CodecTable{host_api::enumType(129, "E", {"a"})}));
  EXPECT_NE(raised([&] { hostCodec->encode(v); }).find(refusal), std::string::npos);
}

// Each chain is built once, walked every way, and then let go of one way.
TEST(ValueDepthTest, DeepValuesAreWalkedAndGoWithoutRecursion) {
  const struct {
    const char* name;
    DeepShape shape;
    std::size_t depth;
    LetGo release;
    bool againstAnother;  // also walked beside the same chain around another innermost value
  } cases[] = {
      {"arrays, destroyed", DeepShape::Arrays, kMillionLevels, LetGo::Destroy, false},
      {"dictionaries, copy-assigned over", DeepShape::Dictionaries, kMillionLevels, LetGo::CopyAssign, false},
      {"alternating, move-assigned over", DeepShape::Alternating, kMillionLevels, LetGo::MoveAssign, false},
      {"with siblings, destroyed", DeepShape::WithSiblings, kDeepEnough, LetGo::Destroy, false},
      // Deep enough that most of it is walked with a stack, small enough to
      // build twice.
      {"with siblings, beside another", DeepShape::WithSiblings, kDeepEnough / 10, LetGo::Destroy, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = std::make_unique<ns::Value>(deepChain(c.shape, c.depth));
    ASSERT_EQ(levelsBelow(*v), c.depth);
    {
      const ns::Value other = c.againstAnother ? deepChain(c.shape, c.depth, ns::Value(8)) : ns::Value();
      onQuarterMegabyteStack([&] { walkEverywhere(*v, c.againstAnother ? &other : nullptr); });
    }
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

}  // namespace
