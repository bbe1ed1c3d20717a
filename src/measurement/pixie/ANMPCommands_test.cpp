// The variable, comparison, logical, math and bitwise commands, each case a
// program that goes through decode and conversion.
#include <gtest/gtest.h>

#include "measurement/pixie/PixieTestCases.h"

namespace {

using pixietest::expectAll;

// Reading an undeclared name answers undefined, while assigning to one is error 2. Assigning to a
// constant raises no error: the statement answers the assigned 2, but a later Get still answers 1,
// and a Var of the same name does not reset it either. Const takes names and values in pairs, so
// three operands are error 9, while none at all declares nothing and answers undefined.
TEST(ANMPVariableCommands, DeclareAssignRead) {
  expectAll({
      {R"((Var "x") (Get "x"))", "undefined"},
      {R"((Get "y"))", "undefined"},
      {R"((Assign "y" 1))", "error 2"},
      {R"((Var "x") (Assign "x" 3))", "3"},
      {R"((Const "k" 1) (Assign "k" 2))", "2"},
      {R"((Const "k" 1) (Assign "k" 2) (Get "k"))", "1"},
      {R"((Const "k" 1) (Var "k") (Get "k"))", "1"},
      {R"((Var "x") (Assign "x" 5) (Var "x") (Get "x"))", "undefined"},  // redeclaring resets
      {R"((Const "a" 1 "b"))", "error 9"},
      {R"((Const))", "undefined"},
      {R"((Const 1 2))", "error 10"},
      {R"((Var 1))", "error 10"},
      {R"((Assign "x"))", "error 9"},
      {R"((Assign 1 2))", "error 10"},
      {R"((Get))", "error 9"},
      {R"((Get 1))", "error 10"},
      {R"((Undefined 1 2))", "undefined"},
      {R"((Null))", "null"},
  });
}

// The five programs share one runtime, so whatever a failed declaration left behind is visible to
// the programs after it.
TEST(ANMPVariableCommands, FailedDeclarationsKeepWhatCameBefore) {
  ANMPRuntime runtime;
  // An incomplete last pair fails the whole Const: "a" is not declared, although its own pair was
  // complete.
  EXPECT_EQ(pixietest::run(runtime, R"((Const "a" 1 "b"))").shown(), "error 9");
  EXPECT_EQ(pixietest::run(runtime, R"((Typeof (Get "a")))").shown(), "\"undefined\"");
  // Var works through its names from left to right instead: "p" is declared, the number 1 stops it
  // with error 10, and "q" is never reached.
  EXPECT_EQ(pixietest::run(runtime, R"((Var "p" 1 "q"))").shown(), "error 10");
  // Assign needs a declared name, which tells the two apart: 7 for "p", error 2 for "q".
  EXPECT_EQ(pixietest::run(runtime, R"((Assign "p" 7))").shown(), "7");
  EXPECT_EQ(pixietest::run(runtime, R"((Assign "q" 7))").shown(), "error 2");
}

// Assign must change the binding in the scope that declares the name, however far out, and not
// make a new one in the scope it runs in.
TEST(ANMPVariableCommands, AssignmentLandsWhereTheNameIsDeclared) {
  ANMPRuntime runtime;
  ASSERT_EQ(pixietest::run(runtime, R"((Var "g") (Assign "g" 1))").shown(), "1");
  // A child of a run scope puts two scope steps between the statement and the global "g".
  ANMPRef<ANMPScope> inner = runtime.getRunScope()->createChildScope();
  ANMPContext cx(runtime);
  auto statement = ANMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(
      *pixietest::entity(R"((Assign "g" 2))"), cx);
  // Evaluating directly, rather than through pixietest::run, lets the test choose the scope. The
  // value is dropped because only the effect on the scopes matters here.
  ANMPEvaluator::evaluateStatement(statement, *inner, cx);
  ASSERT_FALSE(cx.failed());
  EXPECT_EQ(pixietest::run(runtime, R"((Get "g"))").shown(), "2");
  // Without this check, a copy of "g" made in the inner scope beside the global change would go
  // unnoticed.
  EXPECT_FALSE(inner->contents().hasName(u"g"));
  // A declaration made in a run scope is gone with it; the global one persists.
  ANMPRef<ANMPScope> run = runtime.getRunScope();
  auto declare = ANMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*pixietest::entity(R"((Var "local"))"), cx);
  ANMPEvaluator::evaluateStatement(declare, *run, cx);
  EXPECT_TRUE(run->hasName(*ANMPStringValue::create(u"local")));
  // The second getRunScope() call answers a scope without the name, although `run` is still alive
  // and still holds it.
  EXPECT_FALSE(runtime.getRunScope()->hasName(*ANMPStringValue::create(u"local")));
}

// Keys become text before the lookup, so index 1 finds the property "1" and an array holding
// "length" works as that name. A repeated key keeps the last value. Reading from null or undefined
// answers undefined, but writing to them is error 6. Writing to a string or a number answers the
// written value and changes nothing, as the "s" row shows by reading "abc" back. An index into a
// string that is negative, fractional or past the end answers undefined.
TEST(ANMPVariableCommands, ArraysObjectsAndProperties) {
  expectAll({
      {R"((CreateArray))", "[]"},
      {R"((CreateArray 1 "a" (Null) (Undefined)))", "[1,\"a\",null,undefined]"},
      {R"((CreateObject "a" 1 "a" 2))", "{a:2}"},
      {R"((CreateObject 1 "x"))", "{1:\"x\"}"},
      {R"((CreateObject "a"))", "error 9"},
      {R"((GetProperty (CreateObject "a" 1) "a"))", "1"},
      {R"((GetProperty (CreateObject "a" 1) "b"))", "undefined"},
      {R"((GetIndex (CreateObject "1" "x") 1))", "\"x\""},
      {R"((GetProperty "abc" "length"))", "3"},
      {R"((GetProperty "abc" 1))", "\"b\""},
      {R"((GetProperty "abc" "1"))", "\"b\""},
      {R"((GetProperty "abc" 3))", "undefined"},
      {R"((GetProperty "abc" -1))", "undefined"},
      {R"((GetProperty "abc" 1.5))", "undefined"},
      {R"((GetProperty "abc" (CreateArray "length")))", "3"},
      {R"((GetProperty 5 "x"))", "undefined"},
      {R"((GetProperty (Null) "x"))", "undefined"},
      {R"((GetProperty (Undefined) "x"))", "undefined"},
      {R"((GetProperty "abc"))", "error 9"},
      {R"((SetProperty (Null) "x" 1))", "error 6"},
      {R"((SetProperty (Undefined) "x" 1))", "error 6"},
      {R"((SetProperty "abc" 0 "z"))", "\"z\""},
      {R"((SetProperty 5 "x" 1))", "1"},
      {R"((SetProperty (CreateObject) "x"))", "error 9"},
      {R"((Var "o") (Assign "o" (CreateObject)) (SetProperty (Get "o") 2 "two") (Get "o"))", "{2:\"two\"}"},
      {R"((Var "s") (Assign "s" "abc") (SetProperty (Get "s") 0 "z") (Get "s"))", "\"abc\""},
      {R"((Var "f") (Assign "f" (require "internal.platform")) (SetProperty (Get "f") "p" 1)
          (GetProperty (Get "f") "p"))",
       "1"},
      {R"((Typeof (GetProperty (require "internal.platform") "getVersion")))", "\"function\""},
  });
}

// Null and arrays both answer "object", so a program cannot tell them from plain objects this way.
// The name "require" can be read like a variable and holds a function.
TEST(ANMPVariableCommands, Typeof) {
  expectAll({
      {R"((Typeof (Null)))", "\"object\""},
      {R"((Typeof (CreateArray)))", "\"object\""},
      {R"((Typeof (CreateObject)))", "\"object\""},
      {R"((Typeof (Undefined)))", "\"undefined\""},
      {R"((Typeof (require "internal.platform")))", "\"function\""},
      {R"((Typeof (Get "require")))", "\"function\""},
      {R"((Typeof 1))", "\"number\""},
      {R"((Typeof "1"))", "\"string\""},
      {R"((Typeof false))", "\"boolean\""},
      {R"((Typeof))", "error 9"},
  });
}

// Loose equality picks its conversion by the operand types. An array against a number is compared
// as a number, so (CreateArray 7) becomes "7" and then 7, while "1" and "01" are both strings and
// differ as text. Null equals undefined but not 0, since no conversion is tried for it. Identity
// converts nothing, yet keeps two number rules: NaN differs from itself, and 0 equals -0.
TEST(ANMPComparisonCommands, Equality) {
  expectAll({
      {R"((Equals (Undefined) (Null)))", "true"},
      {R"((Equals (Null) (Null)))", "true"},
      {R"((Equals (Null) 0))", "false"},
      {R"((Equals (Undefined) ""))", "false"},
      {R"((Equals 1 "1"))", "true"},
      {R"((Equals true "1"))", "true"},
      {R"((Equals true 1))", "true"},
      {R"((Equals "" 0))", "true"},
      {R"((Equals "1" "01"))", "false"},
      {R"((Equals (CreateObject) "[object Object]"))", "true"},
      {R"((Equals (CreateObject) (CreateObject)))", "false"},
      {R"((Var "m") (Assign "m" (CreateObject)) (Equals (Get "m") (Get "m")))", "true"},
      {R"((Equals (CreateArray 1 2) "1,2"))", "true"},
      {R"((Equals (CreateArray 7) 7))", "true"},
      {R"((Equals NaN NaN))", "false"},
      {R"((Equals 0 -0))", "true"},
      {R"((NotEquals NaN NaN))", "true"},
      {R"((NotEquals 1 "1"))", "false"},
      {R"((IdentityEquals 1 "1"))", "false"},
      {R"((IdentityEquals (Null) (Null)))", "true"},
      {R"((IdentityEquals (Undefined) (Null)))", "false"},
      {R"((IdentityEquals NaN NaN))", "false"},
      {R"((IdentityEquals 0 -0))", "true"},
      {R"((IdentityEquals "a" "a"))", "true"},
      {R"((IdentityEquals true 1))", "false"},
      {R"((IdentityEquals (CreateObject) (CreateObject)))", "false"},
      {R"((Var "m") (Assign "m" (CreateObject)) (IdentityEquals (Get "m") (Get "m")))", "true"},
      {R"((IdentityNotEquals 1 "1"))", "true"},
  });
}

// Two operands that are strings or objects compare as text: (CreateArray 2) becomes "2", which
// sorts after "10" because "2" is above "1". Any other pair compares as numbers, where null is 0
// and undefined is NaN. That is why null >= null holds and undefined <= undefined does not.
TEST(ANMPComparisonCommands, Ordering) {
  expectAll({
      {R"((LessThan "10" "9"))", "true"},  // text order
      {R"((LessThan 10 "9"))", "false"},   // numeric
      {R"((LessThan (Undefined) 1))", "false"},
      {R"((LessThan (Null) 1))", "true"},
      {R"((LessThan "a" "b"))", "true"},
      {R"((LessThan "B" "a"))", "true"},  // code units, upper case first
      {R"((LessThan (CreateArray 2) "10"))", "false"},
      {R"((LessThanEquals 1 1))", "true"},
      {R"((LessThanEquals NaN 1))", "false"},
      {R"((GreaterThan 2 1))", "true"},
      {R"((GreaterThan NaN 1))", "false"},
      {R"((GreaterThan 1 NaN))", "false"},
      {R"((GreaterThanEquals NaN NaN))", "false"},
      {R"((GreaterThanEquals (Null) (Null)))", "true"},
      {R"((GreaterThanEquals "b" "a"))", "true"},
      {R"((LessThanEquals (Undefined) (Undefined)))", "false"},
  });
}

// A wrong operand count must fail before any operand runs, so that a malformed statement has no
// side effects.
TEST(ANMPComparisonCommands, ArgumentCountIsCheckedBeforeAnythingIsEvaluated) {
  ANMPRuntime runtime;
  for (const char* program : {"(LessThan 1 2 3)", "(Equals 1)", "(IdentityEquals)"}) {
    EXPECT_EQ(pixietest::run(runtime, program).shown(), "error 9") << program;
    // Literals count as instructions too, so evaluating even one operand would raise the count to
    // 2. The count starts again with each run, which lets the loop reuse the runtime.
    EXPECT_EQ(runtime.getInstructionCount(), 1) << program;  // the statement alone
  }
  // The first operand would fail with error 2 if it were evaluated, so error 9 shows that the
  // count was checked first.
  EXPECT_EQ(pixietest::run(runtime, "(Equals (Assign \"undeclared\" 1) 1 2)").shown(), "error 9");
}

// Assigning to "undeclared" serves as a tripwire: it is error 2 as soon as it is evaluated, so a
// row that answers a value proves the second operand was skipped. An empty array counts as true;
// the empty string, 0 and NaN count as false.
TEST(ANMPLogicalCommands, ShortCircuit) {
  expectAll({
      {R"((And 0 (Assign "undeclared" 1)))", "0"},  // the first value itself; the second never runs
      {R"((And 1 "x"))", "\"x\""},
      {R"((And "" 1))", "\"\""},
      {R"((Or "" "x"))", "\"x\""},
      {R"((Or "a" (Assign "undeclared" 1)))", "\"a\""},
      {R"((Or 0 (Null)))", "null"},
      {R"((Or 0 (Assign "undeclared" 1)))", "error 2"},
      {R"((Not ""))", "true"},
      {R"((Not (CreateArray)))", "false"},
      {R"((Not NaN))", "true"},
      {R"((Not 1 2))", "error 9"},
      {R"((And 1))", "error 9"},
      {R"((Or 1 2 3))", "error 9"},
  });
}

// Add joins text as soon as one operand is a string or an object, so (CreateArray 1 2) and 3 give
// "1,2" followed by "3". Otherwise it adds numbers, with null as 0 and undefined as NaN. Modulus
// takes the sign of its left operand: -7 by 2 is -1, 7 by -2 is 1, and -1 by 1 is -0. Negating an
// empty array goes through "" and 0 to -0.
TEST(ANMPMathCommands, Arithmetic) {
  expectAll({
      {R"((Add 1 2))", "3"},
      {R"((Add 1 "2"))", "\"12\""},
      {R"((Add "a" (Null)))", "\"anull\""},
      {R"((Add (Undefined) "a"))", "\"undefineda\""},
      {R"((Add 1 (Null)))", "1"},
      {R"((Add 1 (Undefined)))", "NaN"},
      {R"((Add true 1))", "2"},
      {R"((Add (CreateArray 1 2) 3))", "\"1,23\""},
      {R"((Add (CreateObject) 1))", "\"[object Object]1\""},
      {R"((Add 0.1 0.2))", "0.30000000000000004"},
      {R"((Add 1))", "error 9"},
      {R"((Subtract "5" 2))", "3"},
      {R"((Multiply "3" (CreateArray 4)))", "12"},
      {R"((Modulus -7 2))", "-1"},
      {R"((Modulus 7 -2))", "1"},
      {R"((Modulus 5 0))", "NaN"},
      {R"((Modulus Infinity 2))", "NaN"},
      {R"((Modulus 5 Infinity))", "5"},
      {R"((Modulus -1 1))", "-0"},
      {R"((Divide 1 0))", "Infinity"},
      {R"((Divide -1 0))", "-Infinity"},
      {R"((Divide 0 0))", "NaN"},
      {R"((Divide 1 -0))", "-Infinity"},
      {R"((Negate 0))", "-0"},
      {R"((Negate "5"))", "-5"},
      {R"((Negate NaN))", "NaN"},
      {R"((Negate (CreateArray)))", "-0"},
      {R"((Negate 1 2))", "error 9"},
      {R"((Subtract 1))", "error 9"},
  });
}

// These commands do no arithmetic themselves; the program passes the assignment as an operand. The
// Post forms take two operands and answer the first, read before the assignment runs: with x at 5
// the answer is 5 and x ends at 6. The Pre forms take one operand and answer its value.
TEST(ANMPMathCommands, IncrementAndDecrementPickTheResult) {
  expectAll({
      {R"((Var "x") (Assign "x" 5) (PostIncrement (Get "x") (Assign "x" (Add (Get "x") 1))))", "5"},
      {R"((Var "x") (Assign "x" 5) (PostIncrement (Get "x") (Assign "x" (Add (Get "x") 1))) (Get "x"))", "6"},
      {R"((Var "x") (Assign "x" 5) (PreIncrement (Assign "x" (Add (Get "x") 1))))", "6"},
      {R"((Var "x") (Assign "x" 5) (PostDecrement (Get "x") (Assign "x" (Subtract (Get "x") 1))) (Get "x"))", "4"},
      {R"((PreDecrement 1 2))", "error 9"},
      {R"((PostIncrement 1))", "error 9"},
  });
}

// Operands wrap to 32 bits, signed except for the unsigned shift: 2147483648 is 2^31 and becomes
// -2^31, 2^32 becomes 0, and NaN and Infinity count as 0. Shift counts use their low five bits, so
// 32 shifts by 0 and -1 by 31. The unsigned shift reads -1 as 4294967295, whose top four bits are
// 15.
TEST(ANMPMathCommands, Bitwise) {
  expectAll({
      {R"((BitwiseOr 2147483648 0))", "-2147483648"},
      {R"((BitwiseAnd -1 255))", "255"},
      {R"((BitwiseNot 0))", "-1"},
      {R"((BitwiseXor 5 3))", "6"},
      {R"((BitwiseLeftShift 1 31))", "-2147483648"},
      {R"((BitwiseLeftShift 1 32))", "1"},
      {R"((BitwiseLeftShift 1 -1))", "-2147483648"},
      {R"((BitwiseRightShift -8 1))", "-4"},
      {R"((BitwiseUnsignedRightShift -1 28))", "15"},
      {R"((BitwiseUnsignedRightShift -1 0))", "4294967295"},
      {R"((BitwiseAnd NaN 7))", "0"},
      {R"((BitwiseAnd 4294967296 1))", "0"},
      {R"((BitwiseOr 1e300 0))", "0"},
      {R"((BitwiseOr Infinity 0))", "0"},
      {R"((BitwiseOr "12" (CreateArray 1)))", "13"},
      {R"((BitwiseNot 1 2))", "error 9"},
      {R"((BitwiseAnd 1))", "error 9"},
  });
}

}  // namespace
