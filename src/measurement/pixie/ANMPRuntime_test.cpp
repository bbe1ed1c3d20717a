/*
 * Checks the pixie interpreter from two sides: small programs written as S-expressions are run
 * through the pixietest helpers and their result compared as printed text, and values, functions
 * and property maps are built and called directly from C++. In printed form a failure reads
 * "error" and its code, and a string keeps its quotes. Where a test runs several programs on one
 * runtime, global bindings and cached modules carry over from run to run while the instruction
 * count starts anew, so the order of the expectations matters.
 */
#include "measurement/pixie/ANMPRuntime.h"

#include <gtest/gtest.h>

#include <thread>

#include "measurement/pixie/PixieTestSupport.h"

namespace {

using V = ANMPRuntimeValue;

// A function value over converted statements, defined in `scope` from the
// host side, as a native module would make one.
V makeFunction(ANMPScope& scope, std::u16string_view name, std::vector<std::u16string> parameters,
               const char* body, ANMPContext& cx) {
  // The body may hold several forms; each is encoded and converted on its own and stays
  // unevaluated until the function is called. Conversion errors land in cx, so callers that care
  // check it afterwards.
  std::vector<V> statements;
  for (const auto& bytes : pixietest::SExpression(body).forms()) {
    auto entity = ANMPBRuntimeEntity::initWithBuffer(bytes);
    statements.push_back(ANMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity, cx));
  }
  std::vector<ANMPRef<ANMPStringValue>> names;
  for (const auto& p : parameters) names.push_back(ANMPStringValue::create(p));
  return ANMPObjectManager::functionValueWithFunctionName(ANMPStringValue::create(name), std::move(names),
                                                          std::move(statements), ANMPRef<ANMPScope>(&scope), cx);
}

// Binds from the host side without running a program, so it costs no program nodes; a failure
// shows only in cx.
void runtimeBind(ANMPScope& scope, std::u16string_view name, V value, ANMPContext& cx) {
  scope.addValue(ANMPStringValue::create(name), std::move(value), cx);
}

TEST(ANMPRuntime, InstructionBudgetCountsEveryNode) {
  ANMPRuntime runtime;
  // A million literals are a million nodes: the last one still runs.
  EXPECT_EQ(pixietest::runBytes(runtime, pixietest::repeatedProgramBytes("7", 1000000)).shown(), "7");
  EXPECT_EQ(runtime.getInstructionCount(), 1000000);
  // One literal more than the budget: the result 7 is lost and the whole run reports the limit
  // instead.
  EXPECT_EQ(pixietest::runBytes(runtime, pixietest::repeatedProgramBytes("7", 1000001)).shown(), "error 18");
  // The next run starts again at 0.
  EXPECT_EQ(pixietest::run(runtime, "(Add 1 2)").shown(), "3");
  // The call and its two literals are one node each, 1 + 2 = 3, so nothing of the two long runs is
  // left in the count.
  EXPECT_EQ(runtime.getInstructionCount(), 3);
}

TEST(ANMPRuntime, TheCounterNameChangesNothing) {
  struct Case {
    const char* name;
    const char* prefix;
  };
  const Case cases[] = {
      {"assigned", ""},
      {"declared in the global scope", R"((Var "runtime.counter"))"},
      {"declared constant", R"((Const "runtime.counter" -1000000))"},
  };
  // Three nodes per statement: 333,334 statements pass a million nodes.
  auto body = pixietest::decodeProgram(
      pixietest::repeatedProgramBytes(R"((Assign "runtime.counter" -5))", 333334));
  // The body is decoded once and run on a fresh runtime per case. If its assignment reached the
  // real counter, each statement would put it back to -5 and the limit would not be hit. Three
  // nodes times 333,334 is 1,000,002, two past the budget, while 333,333 statements would stop at
  // 999,999.
  for (const auto& c : cases) {
    ANMPRuntime runtime;
    ASSERT_NE(pixietest::run(runtime, c.prefix).shown(), "error 18");
    // The prefix ran on this runtime and used nodes of its own. The body is started through
    // executeStatements rather than the run helper, so the count is set to 0 here to give it the
    // full budget.
    runtime.resetInstructionCount();
    ANMPContext cx(runtime);
    runtime.executeStatements(ANMPEntityList::instructionsOf(*body), cx);
    EXPECT_EQ(cx.code(), ANMPErrorCode::InstructionLimit) << c.name;
    // The count stops at the budget itself: the node that is refused is not added.
    EXPECT_EQ(runtime.getInstructionCount(), 1000000) << c.name;
  }
  // Read, it is a constant 0; assigned, the write is ignored without an error.
  EXPECT_EQ(pixietest::evaluate(R"((Assign "runtime.counter" 5) (Get "runtime.counter"))"), "0");
}

TEST(ANMPRuntime, RequireCachesModules) {
  ANMPRuntime runtime;
  EXPECT_EQ(pixietest::run(runtime, R"((require "later"))").shown(), "undefined");
  int made = 0;
  runtime.setModuleCreator(u"later", [&] {
    ++made;
    return V::number(1);
  });
  // The undefined of the first call was cached: the creator registered since is not asked.
  EXPECT_EQ(pixietest::run(runtime, R"((require "later"))").shown(), "undefined");
  EXPECT_EQ(made, 0);
  runtime.setModuleCreator(u"other", [&] {
    ++made;
    return V::number(2);
  });
  // Both calls sit in one program, yet the creator runs once: the second takes the cached 2, and 2
  // + 2 gives 4.
  EXPECT_EQ(pixietest::run(runtime, R"((Add (require "other") (require "other")))").shown(), "4");
  EXPECT_EQ(made, 1);
  // Identity, not equality: functions with the same name compare equal, so only this shows that
  // both calls return the same object.
  EXPECT_EQ(pixietest::run(runtime, R"((IdentityEquals (require "internal.platform") (require "internal.platform")))")
                .shown(),
            "true");
  // A creator that returns nothing is an error, unlike a name with no creator, which quietly gives
  // undefined.
  runtime.setModuleCreator(u"broken", [] { return std::nullopt; });
  EXPECT_EQ(pixietest::run(runtime, R"((require "broken"))").shown(), "error 15");
  // Exactly one argument is accepted; none and two fail alike.
  EXPECT_EQ(pixietest::run(runtime, R"((require))").shown(), "error 9");
  EXPECT_EQ(pixietest::run(runtime, R"((require "a" "b"))").shown(), "error 9");
  // "require" is an ordinary binding of the global scope.
  EXPECT_EQ(pixietest::run(runtime, R"((Assign "require" 1) (require "other"))").shown(), "undefined");
}

TEST(ANMPRuntime, PlatformModule) {
  ANMPRuntime runtime;
  V platform = pixietest::run(runtime, R"((require "internal.platform"))").value;
  ASSERT_TRUE(platform.isFunction());
  ANMPContext cx(runtime);
  // Calling a method and calling the function itself are separate paths: getVersion and toString
  // go by name, while invokeWithArguments runs the function, which gives undefined.
  EXPECT_EQ(pixietest::show(platform.applyWithName(*ANMPStringValue::create(u"getVersion"), {},
                                                   runtime.globalScope(), cx)),
            "0");
  EXPECT_TRUE(platform.as<ANMPFunctionValue>()->invokeWithArguments({}, runtime.globalScope(), cx).isUndefined());
  EXPECT_EQ(pixietest::show(platform.applyWithName(*ANMPStringValue::create(u"toString"), {}, runtime.globalScope(),
                                                   cx)),
            "\"internal.platform\"");
  // The three calls share one context, so this single check covers them all.
  EXPECT_FALSE(cx.failed());
  EXPECT_EQ(ANMPRuntime::runtimeVersion(), 0);
}

TEST(ANMPRuntime, FunctionInvocation) {
  ANMPRuntime runtime;
  ANMPContext cx(runtime);
  ANMPScope& global = runtime.globalScope();
  // Returns its parameters as an array, which makes visible how arguments are matched: a missing
  // one is undefined, a surplus one is dropped.
  runtimeBind(global, u"pair", makeFunction(global, u"pair", {u"a", u"b"}, R"((CreateArray (Get "a") (Get "b")))", cx), cx);
  runtimeBind(global, u"g", V::number(1), cx);
  // Three statements with different reach: the first writes a global, the second declares a name
  // local to the call, and the third assigns an undeclared name and so ends the call with error 2.
  runtimeBind(global, u"setG", makeFunction(global, u"setG", {}, R"((Assign "g" 5) (Var "local") (Assign "nowhere" 1))", cx),
       cx);
  ASSERT_FALSE(cx.failed());
  EXPECT_EQ(pixietest::run(runtime, R"((pair 1))").shown(), "[1,undefined]");
  EXPECT_EQ(pixietest::run(runtime, R"((pair 1 2 3))").shown(), "[1,2]");
  // The body's last value is the result; an assignment inside reaches the global binding.
  EXPECT_EQ(pixietest::run(runtime, R"((setG))").shown(), "error 2");
  // The failed call is not rolled back: g went from 1 to 5 before the third statement failed.
  EXPECT_EQ(pixietest::run(runtime, R"((Get "g"))").shown(), "5");
  EXPECT_EQ(pixietest::run(runtime, R"((Typeof (Get "local")))").shown(), "\"undefined\"");
  // Called by name with an argument that fails: the call ends with its error.
  EXPECT_EQ(pixietest::run(runtime, R"((pair (Assign "undeclared" 1) 2))").shown(), "error 2");
}

TEST(ANMPRuntime, MapAndFunctionMethodCalls) {
  ANMPRuntime runtime;
  ANMPContext cx(runtime);
  V map = pixietest::run(runtime, R"((CreateObject "n" 5 "f" (require "internal.platform")))").value;
  // Arguments are converted but not evaluated, as applyWithName expects. Each call gets its own
  // context, since an error left in a shared one would be reported for the calls after it.
  auto call = [&](const V& receiver, std::u16string_view name, const char* args = "") {
    std::vector<V> arguments;
    ANMPContext inner(runtime);
    for (const auto& bytes : pixietest::SExpression(args).forms()) {
      arguments.push_back(ANMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(
          *ANMPBRuntimeEntity::initWithBuffer(bytes), inner));
    }
    V result = receiver.applyWithName(*ANMPStringValue::create(name), arguments, runtime.globalScope(), inner);
    return inner.failed() ? "error " + std::to_string(static_cast<int>(inner.code())) : pixietest::show(result);
  };
  EXPECT_EQ(call(map, u"n"), "error 17");  // a property that holds a number
  EXPECT_EQ(call(map, u"f"), "undefined");  // a property that holds a function: called
  EXPECT_EQ(call(map, u"hasOwnProperty", R"("n")"), "true");
  // The method evaluates its argument: the name looked up is the sum "x", which the map lacks.
  EXPECT_EQ(call(map, u"hasOwnProperty", R"((Add "" "x"))"), "false");
  EXPECT_EQ(call(map, u"hasOwnProperty"), "error 9");
  EXPECT_EQ(call(map, u"toString"), "\"[object Object]\"");
  EXPECT_EQ(call(map, u"other"), "error 17");
  // Null and undefined have no methods at all, so even toString fails, and with a code other than
  // the 17 of an unknown method.
  EXPECT_EQ(call(V::null(), u"toString"), "error 7");
  EXPECT_EQ(call(V::undefined(), u"anything"), "error 7");
  EXPECT_EQ(call(V::number(1.5), u"toString"), "\"1.5\"");
  EXPECT_EQ(call(V::boolean(true), u"valueOf"), "error 17");
  EXPECT_EQ(call(V::string(u"s"), u"noSuchMethod"), "error 17");
}

TEST(ANMPRuntimeValues, ConversionsAndEquality) {
  ANMPContext cx;
  EXPECT_TRUE(std::isnan(V::undefined().doubleValueOrError(cx)));
  EXPECT_EQ(V::null().doubleValueOrError(cx), 0);
  EXPECT_FALSE(V::number(std::nan("")).booleanValueOrError(cx));
  EXPECT_FALSE(V::number(-0.0).booleanValueOrError(cx));
  // Text is not read as a number here: "0" is true because it is not empty.
  EXPECT_TRUE(V::string(u"0").booleanValueOrError(cx));
  EXPECT_FALSE(cx.failed());
  struct Bad {
    V value;
  };
  for (const V& control : {V::breakValue(), V::continueValue(), V::returnValueWithData(V::number(1))}) {
    // One context per conversion, so that each error code is seen by itself.
    ANMPContext a, b, c;
    EXPECT_FALSE(control.stringValueOrError(a));
    EXPECT_EQ(a.code(), ANMPErrorCode::NoStringForm);
    EXPECT_TRUE(std::isnan(control.doubleValueOrError(b)));
    EXPECT_EQ(b.code(), ANMPErrorCode::NoNumberForm);
    EXPECT_FALSE(control.booleanValueOrError(c));
    EXPECT_EQ(c.code(), ANMPErrorCode::NoBooleanForm);
  }
  // Differs from the C++ operator, where NaN is unequal to itself. The next two lines show that
  // zeros of either sign are equal and that no conversion between types takes place.
  EXPECT_TRUE(V::number(std::nan("")).isEqualToRuntimeValue(V::number(std::nan(""))));
  EXPECT_TRUE(V::number(0.0).isEqualToRuntimeValue(V::number(-0.0)));
  EXPECT_FALSE(V::number(1).isEqualToRuntimeValue(V::string(u"1")));
  EXPECT_TRUE(V::returnValueWithData(V::number(1)).isEqualToRuntimeValue(V::returnValueWithData(V::number(1))));
  EXPECT_FALSE(V::breakValue().isEqualToRuntimeValue(V::continueValue()));

  ANMPRuntime runtime;
  auto value = [&](const char* program) { return pixietest::run(runtime, program).value; };
  // The order in which properties were added does not count, and the nested arrays are two objects
  // compared by content.
  EXPECT_TRUE(value(R"((CreateObject "a" 1 "b" (CreateArray 2)))")
                  .isEqualToRuntimeValue(value(R"((CreateObject "b" (CreateArray 2) "a" 1))")));
  // The shared property matches, but the extra one makes the maps unequal.
  EXPECT_FALSE(value(R"((CreateObject "a" 1))").isEqualToRuntimeValue(value(R"((CreateObject "a" 1 "b" 2))")));
  // Functions: equal by a non-empty name.
  ANMPContext rcx(runtime);
  V f1 = makeFunction(runtime.globalScope(), u"same", {}, "1", rcx);
  V f2 = makeFunction(runtime.globalScope(), u"same", {}, "2", rcx);
  V u1 = makeFunction(runtime.globalScope(), u"", {}, "1", rcx);
  V u2 = makeFunction(runtime.globalScope(), u"", {}, "1", rcx);
  // The bodies differ, 1 against 2, and are not looked at; without a name a function equals only
  // itself, even where the bodies agree.
  EXPECT_TRUE(f1.isEqualToRuntimeValue(f2));
  EXPECT_FALSE(u1.isEqualToRuntimeValue(u2));
  EXPECT_TRUE(u1.isEqualToRuntimeValue(u1));
  // Statements: same name, pairwise equal arguments.
  auto statement = [&](const char* form) {
    return ANMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*pixietest::entity(form), rcx);
  };
  // The statements are compared, not run, so the undeclared x is not looked up.
  EXPECT_TRUE(statement("(Add 1 (Get \"x\"))").isEqualToRuntimeValue(statement("(Add 1 (Get \"x\"))")));
  EXPECT_FALSE(statement("(Add 1 (Get \"x\"))").isEqualToRuntimeValue(statement("(Add 1 (Get \"y\"))")));
}

// Values may be freed while a thread ends, after its other thread-local
// objects are gone: the remote settings' editor, for one, lives in a
// process-wide object that goes when the process exits.
TEST(ANMPRuntimeValues, ValuesFreedAtTheEndOfAThreadAfterItsThreadLocals) {
  // There is no expectation inside: the test passes when the thread ends cleanly. The values are
  // made outside any runtime, so none is charged to a heap.
  std::thread([] {
    const auto map = [] {
      ANMPContext cx;
      ANMPRef<ANMPMapValue> m = ANMPMake<ANMPMapValue>();
      m->setValueForProperty(ANMPStringValue::create(u"k"), V::string(u"v"), cx);
      return V(std::move(m));
    };
    // Made before anything is freed on this thread, so destroyed after
    // whatever the freeing makes thread-local.
    thread_local V kept;
    // Thread-locals are destroyed in reverse order of construction. Moving into kept releases only
    // an undefined, so the first real freeing is the discarded map below, after kept exists;
    // kept's own map is then released last.
    kept = map();
    (void)map();  // a map and its property freed here
  }).join();
}

TEST(ANMPPropertyMap, ImmutableNamesAndMaps) {
  ANMPPropertyMap map;
  auto name = ANMPStringValue::create(u"k");
  map.setImmutableValue(name, V::number(1));
  // A write to an immutable name is reported as ignored, not as an error, and the value stays 1.
  EXPECT_EQ(map.setValue(name, V::number(2)), ANMPPropertyMap::SetResult::Ignored);
  EXPECT_FALSE(map.removeValueForName(*name));
  EXPECT_EQ(pixietest::show(map.valueForName(*name)), "1");
  map.setValue(ANMPStringValue::create(u"m"), V::number(3));
  // Freezes the whole map: "m" was an ordinary name until now, and new names are refused as well,
  // which leaves the count at 2.
  map.makeImmutable();
  EXPECT_EQ(map.setValue(ANMPStringValue::create(u"new"), V::number(4)), ANMPPropertyMap::SetResult::Ignored);
  EXPECT_FALSE(map.removeValueForName(*ANMPStringValue::create(u"m")));
  EXPECT_EQ(map.count(), 2u);
  EXPECT_TRUE(map.valueForName(*ANMPStringValue::create(u"absent")).isUndefined());
}

TEST(ANMPPropertyMap, ManyNamesAddedAndRemoved) {
  ANMPPropertyMap map;
  std::vector<ANMPRef<ANMPStringValue>> names;
  for (int i = 0; i < 1000; ++i) names.push_back(ANMPStringValue::create(ANMPText("n" + std::to_string(i))));
  for (int i = 0; i < 1000; ++i) map.setValue(names[i], V::number(i));
  for (int i = 0; i < 1000; i += 2) EXPECT_TRUE(map.removeValueForName(*names[i]));
  EXPECT_EQ(map.count(), 500u);
  for (int i = 0; i < 1000; ++i) {
    // The name is built afresh, so it is found by its text and not by being the same string
    // object. Every lookup runs after 500 removals, which must not hide the names that remain.
    const V* found = map.find(u"n" + ANMPText(std::to_string(i)));
    if (i % 2 == 0) {
      EXPECT_EQ(found, nullptr) << i;
    } else {
      ASSERT_NE(found, nullptr) << i;
      EXPECT_EQ(found->numberValue(), i);
    }
  }
  auto all = map.allNames();
  ASSERT_EQ(all.size(), 500u);
  // n0 was removed, so n1 is the oldest name left; removals do not reorder the others.
  EXPECT_EQ(all.front()->utf8(), "n1");  // insertion order
  EXPECT_EQ(all.back()->utf8(), "n999");
}

}  // namespace
