// Collection: what stays reachable keeps its contents, what does not is
// emptied and freed, and long chains never recurse.
#include "measurement/pixie/ANMPObjectManager.h"

#include <gtest/gtest.h>

#include "measurement/pixie/PixieTestSupport.h"

namespace {

using V = ANMPRuntimeValue;

V makeFunction(ANMPScope& scope, std::u16string_view name, const char* body, ANMPContext& cx) {
  std::vector<V> statements;
  for (const auto& bytes : pixietest::SExpression(body).forms()) {
    statements.push_back(ANMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(
        *ANMPBRuntimeEntity::initWithBuffer(bytes), cx));
  }
  return ANMPObjectManager::functionValueWithFunctionName(ANMPStringValue::create(name), {}, std::move(statements),
                                                          ANMPRef<ANMPScope>(&scope), cx);
}

void bind(ANMPScope& scope, std::u16string_view name, V value, ANMPContext& cx) {
  ASSERT_TRUE(scope.addValue(ANMPStringValue::create(name), std::move(value), cx));
}

TEST(ANMPCollector, AClosureKeepsEveryScopeOutwards) {
  ANMPRuntime runtime;
  ANMPContext cx(runtime);
  {
    // The invocation scopes of an outer and a middle function, reachable only
    // through the closure made in the middle one.
    ANMPRef<ANMPScope> outer = runtime.globalScope().createChildScope();
    V map = ANMPObjectManager::mapValueWithScope(*outer, cx);
    map.as<ANMPMapValue>()->setValueForProperty(ANMPStringValue::create(u"a"), V::number(1), cx);
    bind(*outer, u"v", map, cx);
    ANMPRef<ANMPScope> middle = outer->createChildScope();
    bind(*middle, u"w", V::number(2), cx);
    bind(runtime.globalScope(), u"inner",
         makeFunction(*middle, u"inner", R"((Add (GetProperty (Get "v") "a") (Get "w")))", cx), cx);
  }
  runtime.collectGarbage();
  EXPECT_EQ(pixietest::run(runtime, "(inner)").shown(), "3");
}

TEST(ANMPCollector, ModulesCachedByRequireStayReachable) {
  ANMPRuntime runtime;
  runtime.setModuleCreator(u"answers", [&runtime]() -> std::optional<V> {
    ANMPContext cx(runtime);
    V map = ANMPObjectManager::mapValueWithScope(runtime.globalScope(), cx);
    map.as<ANMPMapValue>()->setValueForProperty(ANMPStringValue::create(u"answer"), V::number(42), cx);
    return map;
  });
  ASSERT_EQ(pixietest::run(runtime, R"((require "answers"))").shown(), "{answer:42}");
  runtime.collectGarbage();
  EXPECT_EQ(pixietest::run(runtime, R"((GetProperty (require "answers") "answer"))").shown(), "42");
}

TEST(ANMPCollector, UnreachableValuesAreEmptiedAndStayUsable) {
  ANMPRuntime runtime;
  ANMPContext cx(runtime);
  V map, array, function;
  {
    ANMPRef<ANMPScope> run = runtime.getRunScope();
    auto program = pixietest::decodeProgram(pixietest::programBytes(R"(
        (Var "m") (Assign "m" (CreateObject "k" 1))
        (Var "a") (Assign "a" (CreateArray 1 2)))"));
    auto entities = ANMPEntityList::instructionsOf(*program);
    for (std::size_t i = 0; i < entities.size(); ++i) {
      ANMPEvaluator::evaluateStatement(ANMPRuntimeEntityConverter::runtimeValueFromRecord(entities[i], cx), *run, cx);
    }
    map = run->valueForName(*ANMPStringValue::create(u"m"));
    array = run->valueForName(*ANMPStringValue::create(u"a"));
    function = makeFunction(*run, u"f", "(Add 1 2)", cx);
  }
  ASSERT_FALSE(cx.failed());
  ASSERT_EQ(pixietest::show(map), "{k:1}");
  std::size_t before = runtime.objectManager().trackedObjectCount();
  runtime.collectGarbage();
  EXPECT_EQ(runtime.objectManager().trackedObjectCount(), before);  // the host still holds them
  EXPECT_EQ(pixietest::show(map), "{}");
  EXPECT_EQ(pixietest::show(array), "[]");
  EXPECT_TRUE(map.as<ANMPTrackedObject>()->isSwept());
  // Emptied for good: writes are ignored, a swept function runs nothing.
  map.as<ANMPMapValue>()->setValueForProperty(ANMPStringValue::create(u"k"), V::number(2), cx);
  array.as<ANMPArrayValue>()->setValueForProperty(V::number(9), V::number(0), cx);
  EXPECT_EQ(pixietest::show(map), "{}");
  EXPECT_EQ(pixietest::show(array), "[]");
  EXPECT_TRUE(function.as<ANMPFunctionValue>()->invokeWithEvaluatedArguments({}, cx).isUndefined());
  EXPECT_FALSE(cx.failed());
  map = array = function = V();
  EXPECT_LT(runtime.objectManager().trackedObjectCount(), before);
}

class ChainFixture : public ::testing::Test {
 protected:
  // 200,000 arrays, each holding the previous one, built in two runs of a million nodes.
  void buildChain() {
    auto half = pixietest::repeatedProgramBytes(R"((Assign "a" (CreateArray (Get "a"))))", 100000);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(pixietest::runBytes(runtime_, half).shown().substr(0, 1), "[");
  }
  ANMPObjectManager& manager() { return runtime_.objectManager(); }
  ANMPRuntime runtime_;
};

TEST_F(ChainFixture, LongChainIsMarkedAndFreedWithoutRecursion) {
  ASSERT_EQ(pixietest::run(runtime_, R"((Var "a"))").shown(), "undefined");
  std::size_t tracked = manager().trackedObjectCount();
  std::uint64_t bytes = manager().liveBytes();
  buildChain();
  EXPECT_EQ(manager().trackedObjectCount(), tracked + 200000);
  runtime_.collectGarbage();  // marks 200,000 levels
  EXPECT_EQ(manager().trackedObjectCount(), tracked + 200000);
  // The string form and the conversion refuse it without recursing: it nests
  // deeper than a value may leave the runtime.
  EXPECT_EQ(pixietest::run(runtime_, R"((Add (Get "a") "x"))").shown(), "error 18");
  ANMPContext cx(runtime_);
  EXPECT_FALSE(ANMPRuntimeEntityConverter::objectFromRuntimeValue(runtime_.globalScope().valueForName(
                                                                      *ANMPStringValue::create(u"a")),
                                                                  cx));
  EXPECT_EQ(cx.code(), ANMPErrorCode::InstructionLimit);
  // Dropping the head frees the chain link by link.
  ASSERT_EQ(pixietest::run(runtime_, R"((Assign "a" (Null)))").shown(), "null");
  EXPECT_EQ(manager().trackedObjectCount(), tracked);
  EXPECT_EQ(manager().liveBytes(), bytes);
}

TEST_F(ChainFixture, CyclicChainIsCollected) {
  ASSERT_EQ(pixietest::run(runtime_, R"((Var "a") (Var "first") (Assign "first" (CreateArray)) (Assign "a" (Get "first")))")
                .shown()
                .substr(0, 1),
            "[");
  std::size_t tracked = manager().trackedObjectCount() - 1;
  buildChain();
  ASSERT_EQ(pixietest::run(runtime_, R"((SetProperty (Get "first") 0 (Get "a")) (Assign "a" (Null))
                                       (Assign "first" (Null)))")
                .shown(),
            "null");
  EXPECT_EQ(manager().trackedObjectCount(), tracked + 200001);  // the cycle keeps itself
  runtime_.collectGarbage();
  EXPECT_EQ(manager().trackedObjectCount(), tracked);
}

TEST_F(ChainFixture, TearDownFreesCyclesAndChains) {
  ASSERT_EQ(pixietest::run(runtime_, R"((Var "a") (Var "first") (Assign "first" (CreateArray)) (Assign "a" (Get "first")))")
                .shown()
                .substr(0, 1),
            "[");
  buildChain();
  pixietest::run(runtime_, R"((SetProperty (Get "first") 0 (Get "a")))");
  // A closure bound in the scope it captures.
  ANMPContext cx(runtime_);
  bind(runtime_.globalScope(), u"self", makeFunction(runtime_.globalScope(), u"self", "(self)", cx), cx);
  // The runtime goes at the end of the test; the leak checker sees whether anything stays.
}

TEST(ANMPCollector, HostRootsAreMarkedWhileTheyLive) {
  struct Holder : ANMPMarkable {
    V held;
    void mark(ANMPMarker& marker) override { marker.mark(held); }
  };
  ANMPRuntime runtime;
  auto holder = std::make_shared<Holder>();
  holder->held = pixietest::run(runtime, R"((CreateObject "kept" true))").value;
  runtime.addGarbageCollectionRoot(holder);
  EXPECT_EQ(runtime.objectManager().rootCount(), 3u);
  runtime.collectGarbage();
  EXPECT_EQ(pixietest::show(holder->held), "{kept:true}");
  V alone = holder->held;
  holder.reset();
  runtime.collectGarbage();
  EXPECT_EQ(pixietest::show(alone), "{}");
  EXPECT_EQ(runtime.objectManager().rootCount(), 2u);
}

}  // namespace

namespace {

TEST(ANMPCollector, WritesIntoNativeValuesBringThemUnderTheCollector) {
  // The platform module and its function are made outside the runtime; a
  // program that makes them hold themselves must not leak them.
  ANMPRuntime runtime;
  std::size_t before = runtime.objectManager().trackedObjectCount();
  ASSERT_EQ(pixietest::run(runtime, R"((Var "p") (Assign "p" (require "internal.platform"))
                                      (SetProperty (Get "p") "self" (Get "p"))
                                      (SetProperty (GetProperty (Get "p") "getVersion") "me"
                                                   (GetProperty (Get "p") "getVersion"))
                                      (Assign "p" (Null)))")
                .shown(),
            "null");
  EXPECT_EQ(runtime.objectManager().trackedObjectCount(), before + 2);
  std::uint64_t bytes = runtime.objectManager().liveBytes();
  EXPECT_EQ(pixietest::run(runtime, R"((SetProperty (require "internal.platform") "more" 1))").shown(), "1");
  EXPECT_GT(runtime.objectManager().liveBytes(), bytes);  // what a program adds is charged
  // The leak checker sees whether the cycles outlive the runtime.
}

// The blocks of long strings freed while a string grows are kept for the
// next string of their size and counted as live: they never make a string
// that fits the heap fail, and a collection lets them go.
TEST(ANMPCollector, KeptStringBlocksNeverCrowdOutAStringThatFits) {
  ANMPLimits limits;
  limits.heapBytes = 1 << 20;
  ANMPRuntime runtime(limits);
  ANMPObjectManager& heap = runtime.objectManager();
  const std::string piece = R"((Var "p") (Assign "p" "x"))" +
                            [] {
                              std::string d;
                              for (int i = 0; i < 10; ++i) d += R"((Assign "p" (Add (Get "p") (Get "p"))))";
                              return d;
                            }();
  // 200 appends of 1,024 units, then the string is dropped.
  ASSERT_EQ(pixietest::run(runtime, piece + R"((Var "s") (Assign "s" "") (Var "i") (Assign "i" 0)
                 (While (LessThan (Get "i") 200) (Assign "i" (Add (Get "i") 1)) false
                   (Quote (Assign "s" (Add (Get "s") (Get "p")))))
                 (Assign "s" (Null)))")
                .shown(),
            "null");
  EXPECT_GT(heap.keptStringBlockCount(), 0u);
  EXPECT_LE(heap.liveBytes(), limits.heapBytes);
  // Doubling to 2^18 units needs 768 KB at the last step: the kept blocks make way.
  std::string doubling = R"((Var "t") (Assign "t" (Get "p")))";
  for (int i = 0; i < 8; ++i) doubling += R"((Assign "t" (Add (Get "t") (Get "t"))))";
  EXPECT_EQ(pixietest::run(runtime, doubling + R"((GetProperty (Get "t") "length"))").shown(), "262144");
  runtime.collectGarbage();
  EXPECT_EQ(heap.keptStringBlockCount(), 0u);
}

TEST(ANMPScopes, AssignmentsAndDeclarationsPassImmutableScopes) {
  ANMPContext cx;
  ANMPRef<ANMPScope> root = ANMPScope::initWithParentScope(nullptr);
  ANMPRef<ANMPScope> middle = root->createChildScope();
  ANMPRef<ANMPScope> leaf = middle->createChildScope();
  auto name = [](const char16_t* n) { return ANMPStringValue::create(n); };
  root->addValue(name(u"top"), ANMPRuntimeValue::number(1), cx);
  middle->makeImmutable();
  // A name declared beyond an immutable scope keeps its value.
  leaf->setValue(name(u"top"), ANMPRuntimeValue::number(2), cx);
  EXPECT_EQ(pixietest::show(root->valueForName(*name(u"top"))), "1");
  // A name no scope declares lands in the scope written to.
  leaf->setValue(name(u"fresh"), ANMPRuntimeValue::number(3), cx);
  EXPECT_TRUE(leaf->contents().hasName(u"fresh"));
  // An immutable scope takes no declarations of its own.
  middle->addValue(name(u"mine"), ANMPRuntimeValue::number(4), cx);
  EXPECT_FALSE(middle->hasName(*name(u"mine")));
  EXPECT_FALSE(cx.failed());
}

}  // namespace
