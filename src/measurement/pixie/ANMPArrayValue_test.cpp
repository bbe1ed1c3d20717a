/*
 * Checks the array value from two sides: short programs run in a runtime, whose shown result or
 * error is compared with expected text, and direct C++ calls on the same array. The fixture links
 * the two, because its array is both the program variable "a" and a value held by the test, so a
 * change made on one side is visible on the other. The tests go from key handling, holes and
 * removal through string forms, equality, sorting and the list operations to the limits on length,
 * text size and nesting. Calls that are meant to fail usually get a context of their own, or come
 * last on theirs, since a context keeps its error.
 */
#include "measurement/pixie/ANMPArrayValue.h"

#include <gtest/gtest.h>

#include "measurement/pixie/PixieTestSupport.h"

namespace {

using pixietest::evaluate;
using V = ANMPRuntimeValue;

// A runtime with the array `a` built by a program, for the C++ side of a test.
class ArrayFixture : public ::testing::Test {
 protected:
  // The elements are spliced in as program text, so "1 2" makes a two-slot array and "" an empty
  // one. Calling this again rebinds both the variable "a" and value_ to the new array, so use the
  // newest reference from then on.
  ANMPArrayValue& make(const char* elements) {
    std::string program = std::string(R"((Var "a") (Assign "a" (CreateArray )") + elements + "))";
    value_ = pixietest::run(runtime_, program).value;
    EXPECT_TRUE(value_.isArray()) << program;
    return *value_.as<ANMPArrayValue>();
  }
  // Each name is followed by a space, the last one too, and names are shown as quoted strings even
  // for indices; expected texts must include both.
  std::string names(ANMPArrayValue& a) {
    ANMPContext cx(runtime_);
    std::string out;
    for (const auto& n : a.allPropertyNames(cx)) out += pixietest::show(n) + " ";
    return out;
  }
  // Declared before value_ so that it is destroyed after it: the held value never outlives its
  // runtime.
  ANMPRuntime runtime_;
  V value_;
};

TEST(ANMPArrayKeys, WhichKeysAddressSlots) {
  const char* setup = R"((Var "a") (Assign "a" (CreateArray "zero" "one")) )";
  struct Case {
    const char* key;
    const char* read;
  };
  // The key column is program text: 1 is a number and "\"1\"" a string. Reading 1e300 gives plain
  // undefined, while writing to that index is an error (see the growth test below).
  const Case cases[] = {
      {"1", "\"one\""},     {"\"1\"", "\"one\""},  {"\"01\"", "\"one\""}, {"\" 1 \"", "\"one\""},
      {"\"1.0\"", "\"one\""}, {"\"\"", "\"zero\""}, {"\"-1\"", "undefined"}, {"\"1.5\"", "undefined"},
      {"-1", "undefined"},  {"1.5", "undefined"},  {"2", "undefined"},     {"1e300", "undefined"},
      {"\"length\"", "2"},
  };
  // The setup is repeated in front of each read, so every case starts from a newly built two-slot
  // array.
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate(std::string(setup) + "(GetProperty (Get \"a\") " + c.key + ")"), c.read) << c.key;
  }
  // "-1" and "1.5" are names: they store properties and leave the length alone.
  EXPECT_EQ(evaluate(std::string(setup) + R"((SetProperty (Get "a") "-1" "m") (SetProperty (Get "a") 1.5 "h")
                                            (Add (GetProperty (Get "a") -1) (GetProperty (Get "a") "1.5")))"),
            "\"mh\"");
  EXPECT_EQ(evaluate(std::string(setup) + R"((SetProperty (Get "a") "-1" "m") (GetProperty (Get "a") "length"))"),
            "2");
  // The number 0 is never the length key, the string "length" always is.
  EXPECT_EQ(evaluate(std::string(setup) + R"((SetProperty (Get "a") " 01 " "x") (Get "a"))"), "[\"zero\",\"x\"]");
}

TEST_F(ArrayFixture, LengthPadsWithHoles) {
  ANMPArrayValue& a = make(R"("x")");
  EXPECT_EQ(pixietest::run(runtime_, R"((SetProperty (Get "a") "length" 3) (Get "a"))").shown(),
            "[\"x\",<hole>,<hole>]");
  ANMPContext cx(runtime_);
  // A hole reads as undefined, yet it does not count as present: hasProperty denies it and the
  // name list skips it. Only slot 0 remains in both.
  EXPECT_TRUE(a.valueForProperty(V::number(1), cx).isUndefined());
  EXPECT_FALSE(a.hasProperty(V::number(1), cx));
  EXPECT_TRUE(a.hasProperty(V::number(0), cx));
  EXPECT_EQ(names(a), "\"0\" ");
  // Three slots give two separators, so the two holes still show up as trailing commas.
  EXPECT_EQ(pixietest::run(runtime_, R"((Add (Get "a") ""))").shown(), "\"x,,\"");
  EXPECT_EQ(pixietest::run(runtime_, R"((SetProperty (Get "a") "length" "2") (GetProperty (Get "a") "length"))")
                .shown(),
            "2");
  // The string "2" was accepted just above, but true is refused instead of being taken as 1. The
  // count must still be 2 after each refusal, which shows that nothing was resized before the
  // error.
  for (const char* bad : {"2.5", "-1", "true", "(CreateObject)", "\"x\"", "NaN", "Infinity"}) {
    std::string program = std::string(R"((SetProperty (Get "a") "length" )") + bad + ")";
    EXPECT_EQ(pixietest::run(runtime_, program).shown(), "error 11") << bad;
    EXPECT_EQ(a.count(), 2u) << bad;
  }
  EXPECT_EQ(pixietest::run(runtime_, R"((SetProperty (Get "a") "length" 0) (Get "a"))").shown(), "[]");
}

TEST_F(ArrayFixture, WritesPastTheEndAndNamedProperties) {
  ANMPArrayValue& a = make("");
  // Writing index 5 of an empty array pads slots 0 to 4 with holes, so the length becomes 6.
  EXPECT_EQ(pixietest::run(runtime_, R"((SetProperty (Get "a") 5 "v") (GetProperty (Get "a") "length"))").shown(),
            "6");
  EXPECT_EQ(pixietest::show(value_), "[<hole>,<hole>,<hole>,<hole>,<hole>,\"v\"]");
  pixietest::run(runtime_, R"((SetProperty (Get "a") "name" 1))");
  EXPECT_EQ(a.count(), 6u);
  // "name" comes first although slot 5 was written earlier: named properties precede indices
  // whatever the order of the writes.
  EXPECT_EQ(names(a), "\"name\" \"5\" ");
  ANMPContext cx(runtime_);
  EXPECT_TRUE(a.hasProperty(V::string(u"name"), cx));
  // "length" can be read and written as a key but is not reported as a property.
  EXPECT_FALSE(a.hasProperty(V::string(u"length"), cx));
}

TEST_F(ArrayFixture, RemovingLeavesHoles) {
  ANMPArrayValue& a = make("1 2");
  ANMPContext cx(runtime_);
  // Removing an index leaves a hole and shifts nothing, so the count stays 2. The next two calls,
  // an index past the end and "length", change nothing and set no error.
  a.removeValueForProperty(V::number(0), cx);
  a.removeValueForProperty(V::number(9), cx);
  a.removeValueForProperty(V::string(u"length"), cx);
  EXPECT_EQ(pixietest::show(value_), "[<hole>,2]");
  EXPECT_FALSE(cx.failed());
  // The slots are now hole, 2, hole. Taking the last one answers undefined, so the count is what
  // shows that a slot really went.
  a.setLength(3, cx);
  EXPECT_TRUE(a.removeLastElement().isUndefined());  // the last slot was a hole
  EXPECT_EQ(a.count(), 2u);
  EXPECT_TRUE(a.removeFirstElement().isUndefined());
  EXPECT_EQ(pixietest::show(a.removeLastElement()), "2");
  EXPECT_TRUE(a.removeLastElement().isUndefined());  // empty stays empty
  EXPECT_EQ(a.count(), 0u);
}

TEST(ANMPArrayForms, StringNumberAndBooleanForms) {
  // Slot 5 is written and then cut off by setting the length back to 5, so "x" must not appear in
  // the text.
  EXPECT_EQ(evaluate(R"((Var "a") (Assign "a" (CreateArray 1 (Null) (Undefined) (CreateArray 2 3) 0))
                        (SetProperty (Get "a") "length" 5) (SetProperty (Get "a") 5 "x")
                        (SetProperty (Get "a") "length" 5) (Add (Get "a") ""))"),
            "\"1,,,2,3,0\"");
  // Four elements padded to length 5: the added hole contributes no text but does bring its
  // separator, hence the final comma.
  EXPECT_EQ(evaluate(R"((Var "a") (Assign "a" (CreateArray 1 (Null) (Undefined) (CreateArray 2 3)))
                        (SetProperty (Get "a") "length" 5) (Add (Get "a") ""))"),
            "\"1,,,2,3,\"");
  // The number form goes through the text: an empty array gives "" and so 0, while [1,2] gives
  // "1,2", which is no number. The boolean form does not, since an empty array still counts as
  // true.
  EXPECT_EQ(evaluate(R"((Multiply (CreateArray) 1))"), "0");
  EXPECT_EQ(evaluate(R"((Multiply (CreateArray " 12 ") 1))"), "12");
  EXPECT_EQ(evaluate(R"((Multiply (CreateArray 1 2) 1))"), "NaN");
  EXPECT_EQ(evaluate(R"((Not (CreateArray)))"), "false");
  // An array inside itself adds no text.
  EXPECT_EQ(evaluate(R"((Var "a") (Assign "a" (CreateArray 1 2)) (SetProperty (Get "a") 0 (Get "a"))
                        (Add (Get "a") ""))"),
            "\",2\"");
  // The two arrays hold each other. Joining b enters a, which writes "1," and then meets b again
  // and adds nothing; b then appends ",2", giving "1,,2".
  EXPECT_EQ(evaluate(R"((Var "a") (Var "b") (Assign "a" (CreateArray 1)) (Assign "b" (CreateArray (Get "a") 2))
                        (SetProperty (Get "a") 1 (Get "b")) (Add (Get "b") ""))"),
            "\"1,,2\"");
}

TEST(ANMPArrayForms, Equality) {
  ANMPRuntime runtime;
  auto equal = [&](const char* x, const char* y) {
    V a = pixietest::run(runtime, x).value;
    V b = pixietest::run(runtime, y).value;
    return a.isEqualToRuntimeValue(b);
  };
  EXPECT_TRUE(equal("(CreateArray 1 (CreateArray 2))", "(CreateArray 1 (CreateArray 2))"));
  EXPECT_TRUE(equal("(CreateArray)", "(CreateArray)"));
  EXPECT_FALSE(equal("(CreateArray 1 (CreateArray 2))", "(CreateArray 1 (CreateArray 3))"));
  EXPECT_FALSE(equal("(CreateArray 1)", "(CreateArray 1 2)"));
  // A hole and a stored undefined read alike but are not equal here.
  EXPECT_FALSE(equal(R"((Var "h") (Assign "h" (CreateArray)) (SetProperty (Get "h") "length" 1) (Get "h"))",
                     "(CreateArray (Undefined))"));
  EXPECT_FALSE(equal("(CreateArray 1)", R"((CreateObject "0" 1))"));
  // Self-containing arrays compare without end.
  const char* loop = R"((Var "c") (Assign "c" (CreateArray 1)) (SetProperty (Get "c") 1 (Get "c")) (Get "c"))";
  // The program runs twice, so this compares two separate arrays that each contain themselves, not
  // one array with itself.
  EXPECT_TRUE(equal(loop, loop));
}

TEST_F(ArrayFixture, SortPutsUndefinedThenHolesLast) {
  ANMPArrayValue& a = make("3 (Undefined) 0 1 20");
  ANMPContext cx(runtime_);
  // Turns the 0 into a hole, so the sort sees 3, undefined, a hole, 1 and 20. Without a comparator
  // the order is by text, which puts "20" before "3".
  a.removeValueForProperty(V::number(2), cx);
  ASSERT_TRUE(a.sortUsingFunctionValue(nullptr, runtime_.globalScope(), cx));
  EXPECT_EQ(pixietest::show(value_), "[1,20,3,undefined,<hole>]");
  // A statement among the slots has no string form: the sort finishes and reports it.
  ANMPArrayValue& b = make("2 1");
  V statement = ANMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*pixietest::entity("(Null)"), cx);
  b.appendElements(std::span<const V>(&statement, 1), cx);
  EXPECT_FALSE(b.sortUsingFunctionValue(nullptr, runtime_.globalScope(), cx));
  EXPECT_EQ(cx.code(), ANMPErrorCode::NoStringForm);
  // The failed sort must not lose slots: all three are still there.
  EXPECT_EQ(b.count(), 3u);
}

TEST_F(ArrayFixture, ListOperations) {
  ANMPArrayValue& a = make("1 2 3 4");
  ANMPContext cx(runtime_);
  const V added[] = {V::string(u"x"), V::string(u"y")};
  auto removed = a.spliceFrom(1, 2, added, cx);
  EXPECT_EQ(pixietest::show(value_), "[1,\"x\",\"y\",4]");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(pixietest::show(removed[0]), "2");
  // The start -5 is clamped to 0 and the delete count 100 to the four slots present.
  a.spliceFrom(-5, 100, {}, cx);  // clamped: everything
  EXPECT_EQ(a.count(), 0u);
  EXPECT_EQ(a.prependElements(added, cx), 2);
  EXPECT_EQ(a.appendElements(added, cx), 4);
  EXPECT_EQ(pixietest::show(value_), "[\"x\",\"y\",\"x\",\"y\"]");
  // The slots are x, y, x, y. Searching up from 2 skips the y at 1 and finds the one at 3;
  // searching down from 1 passes that y and finds x at 0.
  EXPECT_EQ(a.indexOfValue(V::string(u"y"), 2, cx), 3);
  EXPECT_EQ(a.lastIndexOfValue(V::string(u"x"), 1, cx), 0);
  EXPECT_EQ(a.indexOfValue(V::number(1), 0, cx), -1);
  a.reverse();
  EXPECT_EQ(pixietest::show(value_), "[\"y\",\"x\",\"y\",\"x\"]");
  // The source is the array being grown, so its four slots must be appended once, giving 8,
  // without the loop chasing its own additions.
  EXPECT_TRUE(a.concat(value_, cx));  // with itself
  EXPECT_EQ(a.count(), 8u);
  EXPECT_FALSE(a.concat(V::breakValue(), cx));
  EXPECT_EQ(cx.code(), ANMPErrorCode::ArgumentType);
  // The refused concat left its error in cx, so the remaining call gets a new context.
  ANMPContext fresh(runtime_);
  // Of the 10 slots asked for from 6, only 6 and 7 exist, so the range is clipped to two.
  auto sub = a.subarrayWithRange(6, 10, fresh);
  EXPECT_EQ(pixietest::show(V(sub)), "[\"y\",\"x\"]");
}

TEST_F(ArrayFixture, MethodCallsUseNamedPropertiesFirst) {
  ANMPArrayValue& a = make("1");
  ANMPContext cx(runtime_);
  ANMPContext fails(runtime_);
  a.setValueForProperty(V::number(5), V::string(u"five"), cx);
  // The property "five" exists but holds a number, which gives the same error code as a name that
  // is neither a property nor a method.
  a.applyWithName(*ANMPStringValue::create(u"five"), {}, runtime_.globalScope(), fails);
  EXPECT_EQ(fails.code(), ANMPErrorCode::NoSuchMethod);
  a.setValueForProperty(pixietest::run(runtime_, R"((GetProperty (require "internal.platform") "getVersion"))").value,
                        V::string(u"version"), cx);
  EXPECT_EQ(pixietest::show(a.applyWithName(*ANMPStringValue::create(u"version"), {}, runtime_.globalScope(), cx)),
            "0");
  ANMPContext unknown(runtime_);
  a.applyWithName(*ANMPStringValue::create(u"noSuchMethod"), {}, runtime_.globalScope(), unknown);
  EXPECT_EQ(unknown.code(), ANMPErrorCode::NoSuchMethod);
}

TEST(ANMPArrayGrowth, LengthsAndIndicesPastTheLimitAreRefused) {
  struct Case {
    const char* write;
    const char* expected;
  };
  const Case cases[] = {
      {R"((SetProperty (Get "a") "length" 4294967295))", "error 11"},
      {R"((SetProperty (Get "a") "1e9" 1))", "error 11"},
      {R"((SetProperty (Get "a") 1e300 1))", "error 11"},
      {R"((SetProperty (Get "a") 1048576 1))", "error 11"},
      {R"((SetProperty (Get "a") 1048575 1) (GetProperty (Get "a") "length"))", "1048576"},
      {R"((SetProperty (Get "a") "length" 1048576) (GetProperty (Get "a") "length"))", "1048576"},
      {R"((SetProperty (Get "a") "length" 1048577))", "error 11"},
  };
  for (const auto& c : cases) {
    // A new runtime per case keeps the million-slot arrays of one case from using up the heap of
    // another.
    ANMPRuntime runtime;
    EXPECT_EQ(pixietest::run(runtime, std::string(R"((Var "a") (Assign "a" (CreateArray 1)) )") + c.write).shown(),
              c.expected)
        << c.write;
    // A refused write must leave the array as it was, with its one element.
    if (std::string(c.expected) == "error 11") {
      EXPECT_EQ(pixietest::run(runtime, R"((GetProperty (Get "a") "length"))").shown(), "1") << c.write;
    }
  }
}

TEST(ANMPArrayGrowth, JoiningSharedNestedArraysStopsAtTheLongestString) {
  // Each level holds the one below twice: the text doubles per level.
  std::string program = R"((Var "d") (Assign "d" (CreateArray "xxxxxxxx")))";
  // Storage grows by one small array per level while the text doubles: 40 levels stand for 2^40
  // copies of eight characters. The nesting stays far below the depth limit, so it is the text
  // length that stops the join.
  for (int i = 0; i < 40; ++i) program += R"((Assign "d" (CreateArray (Get "d") (Get "d"))))";
  ANMPRuntime runtime;
  ASSERT_EQ(pixietest::run(runtime, program).shown().substr(0, 1), "[");
  EXPECT_EQ(pixietest::run(runtime, R"((Add (Get "d") ""))").shown(), "error 18");
  EXPECT_EQ(pixietest::run(runtime, R"((Equals (Get "d") "x"))").shown(), "error 18");
}

// "d": the array [1] wrapped `wraps` times, one level per pass.
std::string nested(int wraps) {
  // The innermost array counts as a level too: nested(2) builds [[[1]]], and nested(199) is 200
  // arrays deep.
  return R"((Var "d") (Assign "d" (CreateArray 1)) (Var "i") (Assign "i" 0)
            (While (LessThan (Get "i") )" +
         std::to_string(wraps) + R"() (Assign "i" (Add (Get "i") 1)) false (Quote (Assign "d" (CreateArray (Get "d"))))))";
}

TEST(ANMPArrayGrowth, StringFormsStopAtTheNestingLimit) {
  // As deep as a value may be converted out of the runtime, an array prints;
  // one level more is error 18, whatever takes its string form.
  {
    ANMPRuntime runtime;
    ASSERT_EQ(pixietest::run(runtime, nested(199)).shown(), "undefined");
    EXPECT_EQ(pixietest::run(runtime, R"((Apply (Get "d") "join" (Quote)))").shown(), "\"1\"");
    // One more array around the same value makes 201 levels, the first depth to be refused.
    EXPECT_EQ(pixietest::run(runtime, R"((Apply (CreateArray (Get "d")) "join" (Quote)))").shown(), "error 18");
  }
  // A program can wrap an array in an array as often as its budget allows
  // (about 166,000 times) and keep it for the next run. Walking such a chain
  // costs far more per level than the work meter counts, so it is refused at
  // once instead of being walked over and over until the meter runs out.
  ANMPRuntime runtime;
  // The condition does the wrapping. The assigned array counts as true, so the loop ends only
  // through an error, and "d" keeps the chain built up to then.
  ASSERT_EQ(pixietest::run(runtime, R"((Var "d") (Assign "d" (CreateArray))
                                       (While (Assign "d" (CreateArray (Get "d"))) (Undefined) false (Quote)))")
                .shown(),
            "error 18");
  struct Case {
    const char* name;
    const char* program;
  };
  const Case cases[] = {
      {"join", R"((Apply (Get "d") "join" (Quote "-")))"},
      {"toString", R"((Apply (Get "d") "toString" (Quote)))"},
      {"string concatenation", R"((Add (Get "d") ""))"},
      {"number form", R"((Multiply (Get "d") 1))"},
      {"loose equality", R"((Equals (Get "d") ""))"},
      {"sort by string forms", R"((Apply (CreateArray (Get "d") (Get "d")) "sort" (Quote)))"},
      {"string method argument", R"((Apply "x" "concat" (Quote (Get "d"))))"},
      {"join for ever", R"((While true (Apply (Get "d") "join" (Quote)) true (Quote)))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixietest::run(runtime, c.program).shown(), "error 18") << c.name;
    // Running out of budget is error 18 as well, so the code alone would not tell the two apart.
    // The low instruction count shows that the depth limit stopped the walk, even in the endless
    // loop, which ends at its first join.
    EXPECT_LT(runtime.getInstructionCount(), 20) << c.name;
  }
}

}  // namespace
