// Conditionals, switch, blocks, expression lists, functions, closures,
// method calls and the signals, each case a program that goes through
// decode and conversion.
#include <gtest/gtest.h>

#include "measurement/pixie/PixieTestCases.h"

namespace {

using pixietest::call;
using pixietest::expectAll;

TEST(ANMPControlCommands, IfAndTernary) {
  expectAll({
      {R"((If true 1 2))", "1"},
      {R"((If 0 1 2))", "2"},
      {R"((If false 1))", "undefined"},
      {R"((If true))", "undefined"},
      {R"((If (Assign "undeclared" 1) 1 2))", "error 2"},
      {R"((If))", "error 9"},
      {R"((If true 1 2 3))", "error 9"},
      // A branch that is an array runs its elements: the last value, or undefined for none.
      {R"((If true (Quote 1 2 3)))", "3"},
      {R"((If true (Quote)))", "undefined"},
      {R"((If true (CreateArray 4 5)))", "5"},
      {R"((Var "x") (If (Equals 1 "1") (Quote (Assign "x" "then")) (Quote (Assign "x" "else"))) (Get "x"))",
       "\"then\""},
      {R"((Var "x") (If (CreateArray) (Quote (Assign "x" 1))) (Get "x"))", "1"},  // an array is true
      {R"((If true (Quote (Break) (Assign "undeclared" 1))))", "<break>"},
      // Ternary returns the chosen value as it is, an array included.
      {R"((Ternary true (CreateArray 1 2) 3))", "[1,2]"},
      {R"((Ternary "" "a" "b"))", "\"b\""},
      {R"((Ternary true "a" (Assign "undeclared" 1)))", "\"a\""},
      {R"((Ternary 1 2))", "error 9"},
  });
}

// A switch whose bodies append their letter to "log"; a body marked with "!"
// also breaks, and a last body past the tests is the default clause.
std::string switchProgram(const std::string& discriminant, const std::string& tests,
                          std::initializer_list<std::string> bodies) {
  std::string clauses;
  for (const std::string& body : bodies) {
    bool breaks = body.back() == '!';
    std::string letter = breaks ? body.substr(0, body.size() - 1) : body;
    clauses += R"( (Case (Quote (Assign "log" (Add (Get "log") ")" + letter + "\"))" + (breaks ? " (Break)" : "") + "))";
  }
  return R"((Var "log") (Assign "log" "") (Switch )" + discriminant + " (Quote " + tests + ") (Quote" + clauses +
         R"()) (Get "log"))";
}

TEST(ANMPControlCommands, SwitchMatchesStrictlyAndFallsThrough) {
  expectAll({
      {switchProgram("2", "1 2 3", {"a", "b", "c!", "d"}), "\"bc\""},
      {switchProgram("1", "1 2", {"a", "b", "d"}), "\"abd\""},           // into the default
      {switchProgram("1", "\"1\"", {"a", "d"}), "\"d\""},                 // strict: 1 is not "1"
      {switchProgram("9", "1 2", {"a", "b"}), "\"\""},                    // no match, no default
      {switchProgram("9", "1 2", {"a", "b", "d!"}), "\"d\""},
      {switchProgram("NaN", "NaN", {"a", "d"}), "\"d\""},                  // NaN matches nothing
      {switchProgram("(Null)", "(Undefined) (Null)", {"a", "b"}), "\"b\""},
      {switchProgram("1", "1 2 3", {"a", "b", "c", "d", "e"}), "\"abc\""},  // two extra bodies: no default
      // Fewer bodies than tests: a match with no body is refused, not read past the end.
      {switchProgram("2", "1 2", {"a"}), "error 9"},
      {switchProgram("1", "1 2", {"a"}), "error 9"},
      {switchProgram("3", "1 2", {"a"}), "\"\""},
      {R"((Switch 1 2 (Quote)))", "error 9"},
      {R"((Switch 1 (Quote)))", "error 9"},
      {R"((Switch 1 (Quote (Assign "undeclared" 1)) (Quote 1)))", "error 2"},
      // A return leaves the switch and the function; a continue leaves the switch.
      {R"((DefineFunction "f" (Quote "x") (Switch (Get "x") (Quote 1) (Quote (Case (Quote (Return "one")))))
           (Return "other"))
          (Add (f 1) (f 2)))",
       "\"oneother\""},
      {R"((Switch 1 (Quote 1) (Quote (Case (Quote (Continue))))))", "<continue>"},
      {R"((Case 1))", "error 10"},
      {R"((Default))", "error 9"},
  });
}

TEST(ANMPControlCommands, BlocksExpressionListsAndSignals) {
  expectAll({
      {R"((Var "x") (Assign "x" 1) (Block (Var "x") (Assign "x" 2)) (Get "x"))", "1"},
      {R"((Var "x") (Block (Assign "x" 5)) (Get "x"))", "5"},
      {R"((Block (Var "inner")) (Typeof (Get "inner")))", "\"undefined\""},
      {R"((Block))", "undefined"},
      {R"((Block 1 (Break) 2))", "<break>"},
      {R"((ExpressionList 1 2 3))", "3"},
      {R"((ExpressionList 1 (Break)))", "error 10"},
      {R"((ExpressionList (Return 1) 2))", "error 10"},
      {R"((ExpressionList))", "error 9"},
      {R"((Break 1))", "error 9"},
      {R"((Continue (Null)))", "error 9"},
      {R"((Return))", "<return undefined>"},
      {R"((Return 5))", "<return 5>"},
      {R"((Return 1 2))", "error 9"},
      {R"((Return (Assign "undeclared" 1)))", "error 2"},
      // A signal does not end the top-level statements.
      {R"((Return 1) 2)", "2"},
  });
}

TEST(ANMPControlCommands, FunctionsAndClosures) {
  expectAll({
      {R"((DefineFunction "add" (Quote "a" "b") (Return (Add (Get "a") (Get "b")))) (add 1 2))", "3"},
      {R"((DefineFunction "pair" (Quote "a" "b") (CreateArray (Get "a") (Get "b"))) (pair 1))", "[1,undefined]"},
      {R"((DefineFunction "first" (Quote "a") (Get "a")) (first 1 2 3))", "1"},
      {R"((Fn "f" (Quote)))", "function:f"},
      {R"((Fn "f" (Quote)) (f))", "undefined"},  // Fn binds nothing
      {R"((Var "g") (Assign "g" (Fn "inner" (Quote "x") (Multiply (Get "x") 2))) (g 4))", "8"},
      {R"((DefineFunction "f" (CreateArray 1) (Get "1")) (f "one"))", "\"one\""},
      {R"((Fn 7 (Quote)))", "function:7"},
      {R"((Fn "f"))", "error 9"},
      {R"((Fn "f" 5))", "error 10"},
      {R"((Fn (Add "a" "b") (Quote)))", "error 5"},  // the name is never evaluated
      {R"((DefineFunction "f" (Quote (Break))))", "error 5"},
      {R"((DefineFunction "f" (Quote) (Break)) (f))", "<break>"},
      {R"((DefineFunction "f" (Quote) (Block (Return 7)) 8) (f))", "7"},
      {R"((DefineFunction "f" (Quote) (If true (Quote (Return 7))) 8) (f))", "7"},
      // DefineFunction assigns where the name is declared.
      {R"((Var "f") (Block (DefineFunction "f" (Quote) 1)) (Typeof (Get "f")))", "\"function\""},
      {R"((Block (DefineFunction "f" (Quote) 1)) (Typeof (Get "f")))", "\"undefined\""},
      // Each call of the maker has its own variables.
      {R"((DefineFunction "counter" (Quote) (Var "n") (Assign "n" 0)
            (Return (Fn "" (Quote) (Assign "n" (Add (Get "n") 1)))))
          (Var "a") (Var "b") (Assign "a" (counter)) (Assign "b" (counter))
          (a) (a) (b) (CreateArray (a) (b)))",
       "[3,2]"},
      {R"((DefineFunction "fib" (Quote "n")
            (If (LessThan (Get "n") 2) (Quote (Return (Get "n"))))
            (Return (Add (fib (Subtract (Get "n") 1)) (fib (Subtract (Get "n") 2)))))
          (fib 15))",
       "610"},
  });
}

TEST(ANMPControlCommands, ApplyCallsMethodsByName) {
  expectAll({
      {call(R"((CreateObject "a" 1))", "hasOwnProperty", R"("a")"), "true"},
      {call("\"abc\"", "charAt", "1"), "\"b\""},
      {call("1.5", "toString"), "\"1.5\""},
      {call("(Null)", "toString"), "error 7"},
      {call("\"abc\"", "noSuchMethod"), "error 17"},
      {R"((Apply "abc" 1 (CreateArray)))", "error 10"},
      {R"((Apply "abc" "charAt" 1))", "error 10"},
      {R"((Apply "abc" "charAt"))", "error 9"},
      // The elements are handed over as they are, so a quoted statement runs in the method.
      {R"((Var "x") (Apply (CreateArray) "push" (Quote (Assign "x" 5))) (Get "x"))", "5"},
  });
}

TEST(ANMPControlCommands, AClosureKeepsValuesTwoScopesOutAcrossACollection) {
  ANMPRuntime runtime;
  ASSERT_EQ(pixietest::run(runtime, R"(
      (DefineFunction "outer" (Quote)
        (Var "kept") (Assign "kept" (CreateObject "v" 42))
        (Return (Fn "middle" (Quote) (Var "w") (Assign "w" 1)
                  (Return (Fn "inner" (Quote) (Add (GetProperty (Get "kept") "v") (Get "w")))))))
      (Var "m") (Var "f") (Assign "m" (outer)) (Assign "f" (m))
      (Assign "m" (Undefined)) (Assign "outer" (Undefined)))")
                .shown(),
            "undefined");
  runtime.collectGarbage();
  EXPECT_EQ(pixietest::run(runtime, "(f)").shown(), "43");
}

TEST(ANMPControlCommands, ShadowingTheCounterNameInAnInnerScopeChangesNothing) {
  for (const char* program : {
           R"((Block (Var "runtime.counter") (While true (Assign "runtime.counter" 0) true (Quote))))",
           R"((DefineFunction "f" (Quote "runtime.counter")
                (While true (Assign "runtime.counter" -1000000) true (Quote)))
              (f 0))",
           R"((ForLet (Quote "runtime.counter") true (Assign "runtime.counter" 0) (Quote)))",
       }) {
    ANMPRuntime runtime;
    EXPECT_EQ(pixietest::run(runtime, program).shown(), "error 18") << program;
    EXPECT_EQ(runtime.getInstructionCount(), ANMPInstructionCountHardLimit) << program;
  }
}

TEST(ANMPControlCommands, DeepRecursionStopsWithTheDepthLimit) {
  for (const char* program : {
           R"((DefineFunction "down" (Quote "n") (Return (down (Add (Get "n") 1)))) (down 0))",
           R"((DefineFunction "down" (Quote) (If true (Quote (Block (Ternary true (down) 0))))) (down))",
           R"((DefineFunction "down" (Quote "x") (Apply (CreateArray 1) "map" (CreateArray (Get "down")))) (down))",
           R"((DefineFunction "down" (Quote) (Apply "a" "replace" (CreateArray "a" (Get "down")))) (down))",
           R"((DefineFunction "down" (Quote "a" "b") (Apply (CreateArray 2 1) "sort" (CreateArray (Get "down"))))
              (down))",
       }) {
    ANMPRuntime runtime;
    EXPECT_EQ(pixietest::run(runtime, program).shown(), "error 18") << program;
    EXPECT_EQ(runtime.meters().depth, 0u) << program;
  }
}

}  // namespace
