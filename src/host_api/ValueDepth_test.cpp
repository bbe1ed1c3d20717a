// Values nested far deeper than a walk that takes a stack frame per level
// could go on a thread with a small stack, as a C++ caller may build them
// (event parameters, user data, a value handed to Dart through invokeMethod
// or an event sink), through containers and through objects that hold values
// (maps of another form, errors' details, records' fields): no walk over one
// takes a stack frame per level, and none crashes on a 64 KiB stack, where
// 100,000 levels leave less than a byte a level (and 20,000 about three),
// and a frame takes at least a return address and a frame pointer. The walks belong to several libraries: ns::Value's release,
// equality, hash and description (foundation), the standard codec's writer
// and its objects (flutter), and deepHash, deepEquals, records and the host
// API codec's writer (here). The table lives with the highest of them, so
// that each chain is built once and every walk runs over it; building takes
// most of the time under the sanitizers.

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flutter/FlutterCodecs.h"
#include "foundation/Error.h"
#include "foundation/JSON.h"
#include "foundation/PropertyList.h"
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
constexpr std::size_t kDeepLevels = 100'000;
// Still far past what one frame per level leaves of the small stack, at a
// fifth of the time.
constexpr std::size_t kDeepEnough = 20'000;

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

constexpr std::size_t kSmallStack = 64 * 1024;
// The writers recurse down to their caps (130 levels for the codecs, 512
// for JSON and property lists) and no further: room for that, whatever the
// depth of the value they refuse.
constexpr std::size_t kWriterStack = 256 * 1024;

// Starts `f` on a thread with a small stack.
void onSmallStack(void (*f)(int), int arg, pthread_t& thread) {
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

// Runs `f` on a thread with a small stack and waits for it.
void onSmallStack(const std::function<void()>& f) { testsupport::runOnStackOf(kSmallStack, f); }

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

// A record with one field of any value, as a plugin's record may hold one
// (the plugin constants of an initialize response, say).
class Link : public host_api::PigeonRecord {
 public:
  explicit Link(ns::Value next) : next(std::move(next)) {}
  static std::shared_ptr<Link> fromList(const ns::Array& list) { return std::make_shared<Link>(list.at(0)); }
  std::string typeName() const override { return "Link"; }
  std::vector<std::string> fieldNames() const override { return {"next"}; }
  ns::Array toList() const override { return {next}; }
  ns::Value next;
};

// Chains of objects that hold values, and one that mixes them with arrays
// and dictionaries level by level, crossing between the records' equality
// and hash (deepEquals, deepHash) and ns::Value's at every record.
enum class ObjectShape { Maps, Errors, Records, Mixed };

ns::Value objectChain(ObjectShape shape, std::size_t depth, ns::Value innermost = ns::Value(7)) {
  ns::Value v = std::move(innermost);
  for (std::size_t i = 0; i < depth; ++i) {
    const std::size_t kind = shape == ObjectShape::Mixed ? i % 5 : static_cast<std::size_t>(shape);
    switch (kind) {
      case 0: {
        auto map = std::make_shared<FlutterStandardMap>();
        map->set(1, v);
        v = ns::Value(std::move(map));
        break;
      }
      case 1: v = ns::Value(FlutterError::errorWithCode("E", "m", std::move(v))); break;
      case 2: v = ns::Value(std::make_shared<Link>(std::move(v))); break;
      case 3: v = ns::Value(ns::Array{std::move(v)}); break;
      default: v = ns::Value(ns::Dictionary{{"k", std::move(v)}}); break;
    }
  }
  return v;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Every walk over a chain, on a small stack: hashes as with a twin of it
// built apart (`twin`, when given) and unlike the twin around another
// innermost value (`other`); equality and deepEquals alike; the description
// stops at its cap with its marker.
void walkEverywhere(const ns::Value& v, const ns::Value* twin, const ns::Value* other) {
  EXPECT_TRUE(v == v);
  EXPECT_TRUE(host_api::deepEquals(v, v));
  const std::size_t hash = v.hash();
  const std::uint64_t deep = deepHashOf(v);
  if (twin) {
    EXPECT_TRUE(v == *twin);
    EXPECT_TRUE(host_api::deepEquals(v, *twin));
    EXPECT_EQ(hash, twin->hash());
    EXPECT_EQ(deep, deepHashOf(*twin));
  }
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
  EXPECT_EQ(occurrences(text, "{") + occurrences(text, "[") + occurrences(text, "<FlutterError ") +
                occurrences(text, "Link("),
            ns::Value::kMaxDescribedDepth);
}

// Every writer refuses the value with a short message: at its cap, or at
// the first object it cannot write.
void writeEverywhere(const ns::Value& v) {
  auto hostCodec = FlutterStandardMessageCodec::codecWithReaderWriter(
      std::make_shared<host_api::CodecReaderWriter>(
          host_api::CodecTable{host_api::enumType(129, "E", {"a"}), host_api::recordType<Link>(130, "Link")}));
  for (const std::string& refusal :
       {raised([&] { FlutterStandardMessageCodec::sharedInstance()->encode(v); }),
        raised([&] { FlutterStandardMethodCodec::sharedInstance()->encodeSuccessEnvelope(v); }),
        raised([&] { hostCodec->encode(v); })}) {
    EXPECT_LT(refusal.size(), 200u) << refusal.substr(0, 200);
    EXPECT_TRUE(refusal.find("nested more than 130 deep") != std::string::npos ||
                refusal.find("an object of class ") != std::string::npos)
        << refusal.substr(0, 200);
  }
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
      {"arrays, destroyed", DeepShape::Arrays, kDeepLevels, LetGo::Destroy, false},
      {"dictionaries, copy-assigned over", DeepShape::Dictionaries, kDeepLevels, LetGo::CopyAssign, false},
      {"alternating, move-assigned over", DeepShape::Alternating, kDeepLevels, LetGo::MoveAssign, false},
      {"with siblings, destroyed", DeepShape::WithSiblings, kDeepEnough, LetGo::Destroy, false},
      // Deep enough that most of it is walked with a stack, small enough to
      // build twice.
      {"with siblings, beside another", DeepShape::WithSiblings, kDeepEnough / 4, LetGo::Destroy, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = std::make_unique<ns::Value>(deepChain(c.shape, c.depth));
    ASSERT_EQ(levelsBelow(*v), c.depth);
    {
      const ns::Value other = c.againstAnother ? deepChain(c.shape, c.depth, ns::Value(8)) : ns::Value();
      onSmallStack([&] { walkEverywhere(*v, nullptr, c.againstAnother ? &other : nullptr); });
      testsupport::runOnStackOf(kWriterStack, [&] { writeEverywhere(*v); });
    }
    const ns::Value replacement("replacement");
    onSmallStack([&] {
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
    });
  }
}

// 100,000 levels of the mixed chain, a fifth of them each kind of object;
// each kind alone a fifth as deep; each also beside a twin and another.
TEST(ValueDepthTest, ObjectChainsAreWalkedAndGoWithoutRecursion) {
  const struct {
    const char* name;
    ObjectShape shape;
    std::size_t depth;
  } cases[] = {
      {"maps, errors, records, arrays and dictionaries", ObjectShape::Mixed, kDeepLevels},
      {"maps with other keys", ObjectShape::Maps, kDeepEnough},
      {"errors' details", ObjectShape::Errors, kDeepEnough},
      {"records' fields", ObjectShape::Records, kDeepEnough},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = std::make_unique<ns::Value>(objectChain(c.shape, c.depth));
    testsupport::runOnStackOf(kWriterStack, [&] { writeEverywhere(*v); });
    onSmallStack([&] {
      walkEverywhere(*v, nullptr, nullptr);
      v.reset();
    });
    EXPECT_FALSE(v);
    // Deep enough that most of each walk goes with a stack of its own,
    // small enough to build three times.
    const ns::Value chain = objectChain(c.shape, kDeepEnough / 4);
    const ns::Value twin = objectChain(c.shape, kDeepEnough / 4);
    const ns::Value other = objectChain(c.shape, kDeepEnough / 4, ns::Value(8));
    onSmallStack([&] { walkEverywhere(chain, &twin, &other); });
  }
}

// Maps nested through their keys: each level a map of another form whose
// one key is the level below, a million levels deep where the tree takes
// as much (a tenth under the sanitizers, whose memory per level is several
// times larger). deepEquals walks the keys as it walks values, on a stack
// of 256 KiB, where one fresh comparison per level of keys ran out of it
// at a few hundred: two chains around NaNs of other bits are equal under
// it, and unequal to one around a string. Where each level holds a second
// key (a tenth as deep), each map's keys are found by their hashes, each
// taken once for the whole comparison: hashing the keys of every level
// anew, from that level down, would take thousands of times as long.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TV_SANITIZED_MEMORY 1
#endif
#endif
#ifdef TV_SANITIZED_MEMORY
constexpr std::size_t kKeyLevels = 100'000;
#else
constexpr std::size_t kKeyLevels = 1'000'000;
#endif

ns::Value keyChain(std::size_t depth, ns::Value innermost, bool secondKey = false) {
  ns::Value v = std::move(innermost);
  for (std::size_t i = 0; i < depth; ++i) {
    auto map = std::make_shared<FlutterStandardMap>();
    map->set(std::move(v), ns::Value(static_cast<std::int64_t>(i)));
    if (secondKey) map->set(ns::Value(static_cast<std::int64_t>(i)), ns::Value("second"));
    v = ns::Value(std::move(map));
  }
  return v;
}

TEST(ValueDepthTest, DeepEqualsThroughMapKeys) {
  for (bool secondKey : {false, true}) {
    SCOPED_TRACE(secondKey);
    const std::size_t levels = secondKey ? kKeyLevels / 10 : kKeyLevels;
    const ns::Value chain = keyChain(levels, std::bit_cast<double>(0x7ff8000000000001ULL), secondKey);
    {
      const ns::Value twin = keyChain(levels, std::bit_cast<double>(0x7ff8000000000002ULL), secondKey);
      testsupport::runOnStackOf(kWriterStack, [&] { EXPECT_TRUE(host_api::deepEquals(chain, twin)); });
    }
    const ns::Value other = keyChain(levels, ns::Value("x"), secondKey);
    testsupport::runOnStackOf(kWriterStack, [&] { EXPECT_FALSE(host_api::deepEquals(chain, other)); });
  }
}

// Whether a pair of objects is compared by recursion or by a walk with a
// stack of its own (inside 40 arrays), the answers are the objects' own:
// records compare as deepEquals compares their fields (NaN alike, a map of
// either form alike), maps of another form by content in any order, errors
// by code, message and details; equal values hash alike, in both hashes,
// and describe as before; records that differ only in their fields' shape
// (null or 0.0, lists nested otherwise) hash apart.
TEST(ValueDepthTest, ObjectsAnswerAlikeAtEveryDepth) {
  const double nan = std::nan("");
  const double otherNaN = std::bit_cast<double>(0x7ff8000000000002ULL);
  auto link = [](ns::Value next) { return ns::Value(std::make_shared<Link>(std::move(next))); };
  auto error = [](const char* message, ns::Value details) {
    return ns::Value(FlutterError::errorWithCode("E", std::string(message), std::move(details)));
  };
  auto map = [](std::vector<FlutterStandardMap::Entry> entries) {
    return ns::Value(std::make_shared<FlutterStandardMap>(std::move(entries)));
  };
  const struct {
    const char* name;
    ns::Value a, b;
    bool equal;
    const char* description;  // of a
  } cases[] = {
      {"records holding NaN", link(nan), link(nan), true, "Link(next: nan)"},
      {"records holding a map of either form", link(ns::Dictionary{{"a", 1}}), link(map({{"a", 1}})), true,
       "Link(next: {\"a\": 1})"},
      {"records holding records", link(link("x")), link(link("y")), false, "Link(next: Link(next: x))"},
      {"errors holding records", error("m", link(nan)), error("m", link(nan)), true,
       "<FlutterError code: E, message: m, details: Link(next: nan)>"},
      {"errors of other details", error("m", 1), error("m", 2), false,
       "<FlutterError code: E, message: m, details: 1>"},
      {"maps of another form, in another order", map({{1, error("m", nullptr)}, {true, 2.5}}),
       map({{true, 2.5}, {1, error("m", nullptr)}}), true,
       "{1: <FlutterError code: E, message: m, details: null>, true: 2.5}"},
      {"maps of another form, another value", map({{1, link(1)}}), map({{1, link(2)}}), false, "{1: Link(next: 1)}"},
      {"records holding lists of zeros, NaNs and maps in lists",
       link(ns::Array{ns::Array{0.0, nan}, map({{1, "x"}, {2, nullptr}})}),
       link(ns::Array{ns::Array{-0.0, otherNaN}, map({{2, nullptr}, {1, "x"}})}), true,
       "Link(next: [[0, nan], {1: \"x\", 2: null}])"},
      {"records holding null and 0.0", link(ns::Array{nullptr, 1}), link(ns::Array{0.0, 1}), false,
       "Link(next: [null, 1])"},
      {"records holding lists nested otherwise", link(ns::Array{ns::Array{1}, 2}), link(ns::Array{1, ns::Array{2}}),
       false, "Link(next: [[1], 2])"},
      {"records holding an empty map and 0.0", link(ns::Dictionary{}), link(0.0), false, "Link(next: {})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.description(), c.description);
    for (int depth : {0, 40}) {
      SCOPED_TRACE(depth);
      ns::Value a = c.a, b = c.b;
      for (int i = 0; i < depth; ++i) {
        a = ns::Value(ns::Array{a});
        b = ns::Value(ns::Array{b});
      }
      EXPECT_EQ(a == b, c.equal);
      EXPECT_EQ(b == a, c.equal);
      EXPECT_EQ(host_api::deepEquals(a, b), c.equal);
      if (c.equal) {
        EXPECT_EQ(a.hash(), b.hash());
        EXPECT_EQ(deepHashOf(a), deepHashOf(b));
      } else {
        EXPECT_NE(a.hash(), b.hash());
        EXPECT_NE(deepHashOf(a), deepHashOf(b));
      }
    }
  }
}

// The JSON and property-list writers, and the checks beside them, take
// values as deep as their cap of 512 levels on a small stack, in every form,
// and refuse one level more; what they wrote reads back the same.
TEST(ValueDepthTest, TheJSONAndPropertyListWritersAtTheirCap) {
  constexpr std::size_t kCap = 512;
  ASSERT_EQ(ns::PropertyList::kMaxDepth, kCap);
  for (auto shape : {DeepShape::Arrays, DeepShape::Dictionaries, DeepShape::Alternating}) {
    SCOPED_TRACE(static_cast<int>(shape));
    const ns::Value deepest = deepChain(shape, kCap);
    const ns::Value tooDeep = deepChain(shape, kCap + 1);
    testsupport::runOnStackOf(kWriterStack, [&] {
      EXPECT_TRUE(ns::JSON::isValidJSONObject(deepest));
      EXPECT_FALSE(ns::JSON::isValidJSONObject(tooDeep));
      for (bool pretty : {false, true}) {
        ns::JSONWritingOptions options;
        options.prettyPrinted = pretty;
        auto text = ns::JSON::serialize(deepest, nullptr, options);
        ASSERT_TRUE(text);
        EXPECT_EQ(ns::JSON::parse(*text, nullptr), deepest);
        ns::Error error;
        EXPECT_FALSE(ns::JSON::serialize(tooDeep, &error, options));
        EXPECT_NE(error.localizedDescription().find("nested too deeply"), std::string::npos);
      }

      EXPECT_TRUE(ns::PropertyList::isPropertyListValue(deepest));
      EXPECT_FALSE(ns::PropertyList::isPropertyListValue(tooDeep));
      for (auto format : {ns::PropertyList::Format::XML, ns::PropertyList::Format::Binary}) {
        auto bytes = ns::PropertyList::write(deepest, format, nullptr);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(ns::PropertyList::read(*bytes, nullptr), deepest);
        ns::Error error;
        EXPECT_FALSE(ns::PropertyList::write(tooDeep, format, &error));
        EXPECT_NE(error.localizedDescription().find("nested too deeply"), std::string::npos);
      }
    });
  }
}

// A level that another value still holds stays whole, with everything below
// it, when the outer levels go.
TEST(ValueDepthTest, SharedInnerLevelsSurvive) {
  ns::Value inner = deepChain(DeepShape::Alternating, kDeepEnough / 2);
  ns::Value outer = inner;
  for (std::size_t i = 0; i < kDeepEnough / 2; ++i) outer = wrapOnce(std::move(outer), i % 3 == 0);
  ASSERT_EQ(levelsBelow(outer), kDeepEnough);
  onSmallStack([&] { outer = nullptr; });
  EXPECT_EQ(levelsBelow(inner), kDeepEnough / 2);
}

// Every level holds the next one twice: the level below is shared until the
// second of its holders goes, in the middle of taking the chain apart.
TEST(ValueDepthTest, LevelsHeldTwiceByTheSameParent) {
  ns::Value v(1);
  for (std::size_t i = 0; i < kDeepEnough; ++i) v = ns::Value(ns::Array{v, v});
  EXPECT_EQ(levelsBelow(v), kDeepEnough);
  onSmallStack([&] { v = ns::Value(); });
  EXPECT_TRUE(v.isNull());
}

// Threads on small stacks let go of deep values, one shape each, at the same
// time: each thread's release keeps its own count and list.
TEST(ValueDepthTest, DeepValuesGoOnSmallStacksAtOnce) {
  constexpr int kThreads = 4;
  pthread_t threads[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_NO_FATAL_FAILURE(onSmallStack(
        [](int shape) {
          auto v = deepChain(static_cast<DeepShape>(shape), kDeepEnough);
          EXPECT_EQ(levelsBelow(v), kDeepEnough);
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
