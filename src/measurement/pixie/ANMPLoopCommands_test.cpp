// While and do-while, the loop with per-pass variables, and for-in and
// for-of in their three binding flavours.
#include <gtest/gtest.h>

#include "measurement/pixie/PixieTestCases.h"

namespace {

using pixietest::expectAll;

// Appends (Get "i") to "log" as text.
constexpr const char* kLogI = R"((Assign "log" (Add (Get "log") (Get "i"))))";

std::string withLog(const std::string& body) {
  return R"((Var "log") (Assign "log" "") (Var "i") (Assign "i" 0) )" + body + R"( (Get "log"))";
}

TEST(ANMPLoopCommands, WhileAndDoWhile) {
  const std::string increment = R"((Assign "i" (Add (Get "i") 1)))";
  const std::string below3 = R"((LessThan (Get "i") 3))";
  expectAll({
      // for (; i < 3; i++) log += i: the first test is false, the update follows every pass.
      {withLog("(While " + below3 + " " + increment + " false (Quote " + kLogI + "))"), "\"012\""},
      // while (i < 3) { log += i; i++ }: the first test is the test.
      {withLog("(While " + below3 + " (Undefined) " + below3 + " (Quote " + kLogI + " " + increment + "))"),
       "\"012\""},
      // The pass the first test admits is not followed by the update.
      {withLog("(While " + below3 + " " + increment + " " + below3 + " (Quote " + kLogI + "))"), "\"0012\""},
      // do { log += i } while (i < 0): one pass, and the update is not run after it.
      {withLog(R"((While (LessThan (Get "i") 0) )" + increment + R"( true (Quote )" + kLogI + ")) (Assign \"log\" (Add (Get \"log\") (Get \"i\")))"),
       "\"00\""},
      // Both false: nothing runs, neither the body nor the update.
      {withLog(R"((While false (Assign "undeclared" 1) false (Quote (Assign "undeclared" 1))))"), "\"\""},
      // While (false, u, true, body): one pass, u never evaluated.
      {withLog(R"((While false (Assign "undeclared" 1) true (Quote )" + std::string(kLogI) + "))"), "\"0\""},
      // Continue skips the rest of the pass and still runs the update.
      {withLog("(While " + below3 + " " + increment + " false" +
               R"( (Quote (If (Equals (Get "i") 1) (Quote (Continue))) )" + kLogI + "))"),
       "\"02\""},
      // A break inside an If ends the loop; the loop's value is undefined.
      {R"((Var "i") (Assign "i" 0) (While true (Assign "i" (Add (Get "i") 1)) true
            (Quote (If (Equals (Get "i") 5) (Quote (Break))))) )",
       "undefined"},
      {R"((Var "i") (Assign "i" 0) (While true (Assign "i" (Add (Get "i") 1)) true
            (Quote (If (Equals (Get "i") 5) (Quote (Break))))) (Get "i"))",
       "5"},
      // A return inside a loop inside a function ends the function.
      {R"((DefineFunction "find" (Quote) (Var "i") (Assign "i" 0)
            (While true (Assign "i" (Add (Get "i") 1)) true (Quote (If (Equals (Get "i") 4) (Quote (Return "four"))))))
          (find))",
       "\"four\""},
      {R"((While true 1 true))", "error 9"},
      {R"((While false 1 false 2))", "error 10"},
      {R"((While (Assign "undeclared" 1) 1 true (Quote)))", "error 2"},
      {R"((While true (Assign "undeclared" 1) false (Quote)))", "error 2"},
  });
}

TEST(ANMPLoopCommands, ForLetGivesEveryPassItsOwnVariables) {
  // for (let i = 0; i < 3; i++) fs.push(() => i): the closures see 0, 1 and 2; the outer i stays 0.
  expectAll({
      {R"((Var "i") (Assign "i" 0) (Var "fs") (Assign "fs" (CreateArray))
          (ForLet (Quote "i") (LessThan (Get "i") 3) (Assign "i" (Add (Get "i") 1))
            (Quote (Apply (Get "fs") "push" (CreateArray (Fn "" (Quote) (Get "i"))))))
          (Var "seen") (Assign "seen" (CreateArray (Get "i")))
          (ForOf "g" (Get "fs") (Quote (Apply (Get "seen") "push" (CreateArray (g))))) (Get "seen"))",
       "[0,0,1,2]"},
      // Constants are copied as ordinary variables; a name declared nowhere starts undefined.
      {R"((Const "k" 0) (Var "out") (Assign "out" (CreateArray))
          (ForLet (Quote "k" "fresh") (LessThan (Get "k") 2) (Assign "k" (Add (Get "k") 1))
            (Quote (Apply (Get "out") "push" (CreateArray (Get "k") (Typeof (Get "fresh"))))))
          (CreateArray (Get "k") (Get "out")))",
       "[0,[0,\"undefined\",1,\"undefined\"]]"},
      {R"((ForLet (Quote "x") false (Assign "undeclared" 1) (Quote (Assign "undeclared" 1))))", "undefined"},
      {R"((ForLet "x" true 1 (Quote)))", "error 10"},
      {R"((ForLet (Quote "x") true 1 2))", "error 10"},
      {R"((ForLet (Quote (Break)) true 1 (Quote)))", "error 5"},
      {R"((ForLet (Quote "x") true 1))", "error 9"},
  });
}

TEST(ANMPLoopCommands, ForLetPaysForTheVariablesItCopies) {
  // Ten thousand names copied for every pass, under a budget of 100,000:
  // about ten passes, though each pass evaluates only a few nodes.
  std::string names = "(Quote";
  for (int i = 0; i < 10000; ++i) names += " \"v" + std::to_string(i) + "\"";
  names += ")";
  ANMPLimits limits;
  limits.instructions = 100000;
  ANMPRuntime runtime(limits);
  EXPECT_EQ(pixietest::run(runtime, R"((Var "n") (Assign "n" 0) (ForLet )" + names +
                                        R"( true (Assign "n" (Add (Get "n") 1)) (Quote)))")
                .shown(),
            "error 18");
  EXPECT_EQ(runtime.getInstructionCount(), 100000);
  auto passes = pixietest::run(runtime, R"((Get "n"))");
  ASSERT_TRUE(passes.value.isNumber());
  EXPECT_LE(passes.value.numberValue(), 12);
}

TEST(ANMPLoopCommands, ForInAndForOf) {
  // Each loop appends what it binds to "log", separated by commas.
  auto loop = [](const char* command, const char* subject) {
    return std::string(R"((Var "log") (Assign "log" "") ()") + command + R"( "k" )" + subject +
           R"( (Quote (Assign "log" (Add (Add (Get "log") (Typeof (Get "k"))) (Add ":" (Add (Get "k") ",")))))) (Get "log"))";
  };
  expectAll({
      {loop("ForIn", "\"ab\""), "\"string:0,string:1,\""},
      {loop("ForIn", R"((CreateArray "x" "y"))"), "\"string:0,string:1,\""},
      {loop("ForIn", R"((CreateObject "p" 1 "q" 2))"), "\"string:p,string:q,\""},
      {loop("ForIn", R"((Get "require"))"), "\"\""},
      {loop("ForIn", "5"), "\"\""},
      {loop("ForIn", "(Null)"), "\"\""},
      {loop("ForIn", "(Undefined)"), "\"\""},
      {loop("ForOf", "\"ab\""), "\"string:a,string:b,\""},
      {loop("ForOf", R"((CreateArray 1 "y" (Null)))"), "\"number:1,string:y,object:null,\""},
      {loop("ForOfLet", R"((CreateArray 1 2))"), "\"number:1,number:2,\""},
      {loop("ForOfConst", R"((CreateArray 1 2))"), "\"number:1,number:2,\""},
      {loop("ForInLet", "\"xyz\""), "\"string:0,string:1,string:2,\""},
      {loop("ForOf", "5"), "error 16"},
      {loop("ForOfLet", R"((CreateObject "a" 1))"), "error 16"},
      {loop("ForOfConst", "(Undefined)"), "error 16"},
      // Holes are not keys; for-of reads them as undefined.
      {R"((Var "a") (Assign "a" (CreateArray 1)) (SetProperty (Get "a") 2 3) (Var "n") (Assign "n" 0)
          (ForIn "k" (Get "a") (Quote (Assign "n" (Add (Get "n") 1)))) (Get "n"))",
       "2"},
      {R"((Var "a") (Assign "a" (CreateArray 1)) (SetProperty (Get "a") 2 3) (Var "s") (Assign "s" "")
          (ForOf "v" (Get "a") (Quote (Assign "s" (Add (Get "s") (Typeof (Get "v")))))) (Get "s"))",
       "\"numberundefinednumber\""},
      // The body must be an array, even with nothing to walk.
      {R"((ForIn "k" 5 6))", "error 10"},
      {R"((ForOf "k" (CreateArray) 6))", "error 10"},
      {R"((ForOf "k" 5 6))", "error 16"},  // the subject is looked at first
      {R"((ForIn "k" "ab"))", "error 9"},
      {R"((ForIn (Quote (Break)) "ab" (Quote)))", "error 5"},
      // Break ends the loop; continue goes on; return travels out.
      {R"((Var "n") (Assign "n" 0) (ForOf "v" (CreateArray 1 2 3 4)
            (Quote (If (Equals (Get "v") 3) (Quote (Break))) (Assign "n" (Add (Get "n") (Get "v"))))) (Get "n"))",
       "3"},
      {R"((Var "n") (Assign "n" 0) (ForOf "v" (CreateArray 1 2 3 4)
            (Quote (If (Equals (Get "v") 3) (Quote (Continue))) (Assign "n" (Add (Get "n") (Get "v"))))) (Get "n"))",
       "7"},
      {R"((DefineFunction "f" (Quote) (ForOf "v" (CreateArray 1 2) (Quote (Return (Get "v")))) 9) (f))", "1"},
  });
}

TEST(ANMPLoopCommands, BindingFlavours) {
  expectAll({
      // Plain: an undeclared name is declared in the current scope and keeps the last item.
      {R"((ForOf "v" (CreateArray 1 2) (Quote)) (Get "v"))", "2"},
      // Plain: a declared name outside is assigned.
      {R"((Var "v") (Block (ForOf "v" (CreateArray 1 2) (Quote))) (Get "v"))", "2"},
      // Let and const: a scope per pass, nothing left outside.
      {R"((ForOfLet "v" (CreateArray 1 2) (Quote)) (Typeof (Get "v")))", "\"undefined\""},
      {R"((Var "v") (Assign "v" 0) (ForOfLet "v" (CreateArray 1 2) (Quote (Assign "v" 9))) (Get "v"))", "0"},
      // Const: assigning the variable is ignored without an error.
      {R"((Var "seen") (ForInConst "k" "ab" (Quote (Assign "k" "changed") (Assign "seen" (Get "k")))) (Get "seen"))",
       "\"1\""},
      // Closures made in let passes keep their own item.
      {R"((Var "fs") (Assign "fs" (CreateArray))
          (ForOfLet "v" (CreateArray "a" "b") (Quote (Apply (Get "fs") "push" (CreateArray (Fn "" (Quote) (Get "v"))))))
          (Var "out") (Assign "out" "") (ForOf "g" (Get "fs") (Quote (Assign "out" (Add (Get "out") (g))))) (Get "out"))",
       "\"ab\""},
  });
}

TEST(ANMPLoopCommands, WhatALoopWalksIsFixedBeforeTheFirstPass) {
  expectAll({
      // A body that appends makes only the original number of passes.
      {R"((Var "a") (Assign "a" (CreateArray 1 2 3)) (Var "n") (Assign "n" 0)
          (ForOf "v" (Get "a") (Quote (Apply (Get "a") "push" (CreateArray (Get "v"))) (Assign "n" (Add (Get "n") 1))))
          (CreateArray (Get "n") (GetProperty (Get "a") "length")))",
       "[3,6]"},
      {R"((Var "a") (Assign "a" (CreateArray 1 2 3)) (Var "n") (Assign "n" 0)
          (ForIn "k" (Get "a") (Quote (Apply (Get "a") "push" (CreateArray 0)) (Assign "n" (Add (Get "n") 1))))
          (Get "n"))",
       "3"},
      // Removing during the walk: the snapshot still has every item.
      {R"((Var "a") (Assign "a" (CreateArray 1 2 3)) (Var "s") (Assign "s" 0)
          (ForOf "v" (Get "a") (Quote (Apply (Get "a") "pop" (CreateArray)) (Assign "s" (Add (Get "s") (Get "v")))))
          (Get "s"))",
       "6"},
      // A body array that empties itself ends its pass early, without a fault.
      {R"((Var "b") (Assign "b" (Quote (SetProperty (Get "b") "length" 0) (Assign "undeclared" 1)))
          (While false 1 true (Get "b")))",
       "undefined"},
  });
}

TEST(ANMPLoopCommands, AnEndlessLoopStopsAtTheBudget) {
  for (const char* program : {
           R"((While true 1 true (Quote)))",
           R"((While true (Undefined) true (Quote (Continue))))",
           R"((Var "a") (Assign "a" (CreateArray 1)) (While true 1 true (Quote (ForOf "v" (Get "a") (Quote)))))",
           R"((ForLet (Quote) true 1 (Quote)))",
       }) {
    ANMPRuntime runtime;
    EXPECT_EQ(pixietest::run(runtime, program).shown(), "error 18") << program;
    EXPECT_EQ(runtime.getInstructionCount(), ANMPInstructionCountHardLimit) << program;
  }
}

}  // namespace
