// The limits that keep a server's program from hanging, crashing or
// exhausting the host: each reports error 18 (the longest array 11).
#include "measurement/pixie/ANMPContext.h"

#include <gtest/gtest.h>

#include "measurement/pixie/PixieTestSupport.h"

namespace {

using V = ANMPRuntimeValue;

std::string repeat(const char* statement, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += statement;
  return out;
}

TEST(ANMPLimits, DoublingAStringStopsAtTheLongestString) {
  ANMPRuntime runtime;
  std::string program = R"((Var "s") (Assign "s" "x"))" + repeat(R"((Assign "s" (Add (Get "s") (Get "s"))))", 40);
  EXPECT_EQ(pixietest::run(runtime, program).shown(), "error 18");
  // 2^20 code units made it; the next doubling did not.
  EXPECT_EQ(pixietest::run(runtime, R"((GetProperty (Get "s") "length"))").shown(), "1048576");
  runtime.collectGarbage();  // lets go of the spare blocks the doublings left
  EXPECT_LT(runtime.objectManager().liveBytes(), std::uint64_t{3} << 20);
}

TEST(ANMPLimits, TheHeapCapStopsARun) {
  ANMPLimits limits;
  limits.heapBytes = 1 << 20;
  struct Case {
    const char* name;
    const char* setup;
    const char* statement;
    int repeats;  // enough to pass the cap
  };
  const Case cases[] = {
      {"strings kept in an array", R"((Var "a") (Assign "a" (CreateArray)) (Var "s") (Assign "s" "0123456789")
                                     (Assign "s" (Add (Get "s") (Get "s"))) (Assign "s" (Add (Get "s") (Get "s")))
                                     (Assign "s" (Add (Get "s") (Get "s"))) (Assign "s" (Add (Get "s") (Get "s"))))",
       R"((SetProperty (Get "a") (GetProperty (Get "a") "length") (Add (Get "s") (GetProperty (Get "a") "length"))))", 10000},
      {"properties of a map", R"((Var "o") (Assign "o" (CreateObject)) (Var "i") (Assign "i" 0))",
       R"((SetProperty (Get "o") (Assign "i" (Add (Get "i") 1)) 1))", 50000},
      {"array slots", R"((Var "a") (Assign "a" (CreateArray)))",
       R"((SetProperty (Get "a") "length" (Add (GetProperty (Get "a") "length") 1000)))", 1000},
  };
  for (const auto& c : cases) {
    ANMPRuntime runtime(limits);
    auto bytes = pixietest::repeatedProgramBytes(c.statement, c.repeats, c.setup);
    EXPECT_EQ(pixietest::runBytes(runtime, bytes).shown(), "error 18") << c.name;
    EXPECT_LE(runtime.objectManager().liveBytes(), limits.heapBytes) << c.name;
    EXPECT_LT(runtime.getInstructionCount(), 1000000) << c.name;
  }
}

TEST(ANMPLimits, CopiesHeldAcrossNestedCallsCountAgainstTheHeap) {
  // A loop's snapshot of its subject, a switch's lists, a method call's
  // arguments and a sort's working copy live outside the values, for as
  // long as the program runs inside them; each level of a recursion holds
  // its own. Charged to the heap while held, they stop a recursion over a
  // large array after a few levels instead of taking the depth limit's
  // hundreds of copies (gigabytes with the default limits).
  ANMPLimits limits;
  limits.heapBytes = 4 << 20;  // room for a few copies of the megabyte of slots below
  const std::string setup = R"((Var "n") (Assign "n" 0)
      (Var "a") (Assign "a" (CreateArray)) (SetProperty (Get "a") "length" 65536)
      (Var "q") (Assign "q" (Quote (f))) (SetProperty (Get "q") "length" 65536)
      (Var "b") (Assign "b" (CreateArray 2 1)) (SetProperty (Get "b") "length" 65536))";
  struct Case {
    const char* name;
    const char* function;  // "f", counting its levels in "n"
    const char* call;
  };
  const Case cases[] = {
      {"for-of", R"((DefineFunction "f" (Quote) (Assign "n" (Add (Get "n") 1)) (ForOf "x" (Get "a") (Quote (f)))))",
       "(f)"},
      {"for-of with a new binding per pass",
       R"((DefineFunction "f" (Quote) (Assign "n" (Add (Get "n") 1)) (ForOfLet "x" (Get "a") (Quote (f)))))", "(f)"},
      {"switch", R"((DefineFunction "f" (Quote) (Assign "n" (Add (Get "n") 1)) (Switch 1 (Get "q") (CreateArray))))",
       "(f)"},
      {"method call", R"((DefineFunction "f" (Quote) (Assign "n" (Add (Get "n") 1)) (Apply (CreateArray) "push" (Get "q"))))",
       "(f)"},
      {"sort", R"((DefineFunction "f" (Quote "x" "y") (Assign "n" (Add (Get "n") 1))
                    (Apply (Get "b") "sort" (CreateArray (Get "f"))) 0))",
       R"((Apply (Get "b") "sort" (CreateArray (Get "f"))))"},
  };
  for (const auto& c : cases) {
    ANMPRuntime runtime(limits);
    ASSERT_EQ(pixietest::run(runtime, setup + c.function).shown().substr(0, 9), "function:") << c.name;
    EXPECT_EQ(pixietest::run(runtime, c.call).shown(), "error 18") << c.name;
    EXPECT_LE(pixietest::run(runtime, R"((Get "n"))").value.numberValue(), 4) << c.name;
    EXPECT_LE(runtime.objectManager().liveBytes(), limits.heapBytes) << c.name;
  }
}

TEST(ANMPLimits, EvaluationDepth) {
  ANMPLimits limits;
  limits.evaluationDepth = 10;
  ANMPRuntime runtime(limits);
  EXPECT_EQ(pixietest::runBytes(runtime, pixietest::nestedProgramBytes(10)).shown(), "1");
  EXPECT_EQ(pixietest::runBytes(runtime, pixietest::nestedProgramBytes(11)).shown(), "error 18");
  EXPECT_EQ(runtime.meters().depth, 0u);
}

TEST(ANMPLimits, EndlessRecursionStopsAtTheDefaultDepth) {
  ANMPRuntime runtime;
  ANMPContext cx(runtime);
  V body = ANMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*pixietest::entity("(again 1)"), cx);
  V again = ANMPObjectManager::functionValueWithFunctionName(ANMPStringValue::create(u"again"), {}, {body},
                                                             ANMPRef<ANMPScope>(&runtime.globalScope()), cx);
  runtime.globalScope().addValue(ANMPStringValue::create(u"again"), again, cx);
  EXPECT_EQ(pixietest::run(runtime, "(again)").shown(), "error 18");
  EXPECT_EQ(runtime.meters().depth, 0u);
  EXPECT_LT(runtime.getInstructionCount(), 2000);
}

TEST(ANMPLimits, TheWorkMeterBoundsWhatOneInstructionDoes) {
  ANMPLimits limits;
  limits.work = 1 << 22;
  ANMPRuntime runtime(limits);
  // Two equal strings of 2^16 code units, compared again and again: each
  // comparison is one instruction but 2^16 units of work.
  std::string setup = R"((Var "s") (Var "t") (Assign "s" "x"))" +
                      repeat(R"((Assign "s" (Add (Get "s") (Get "s"))))", 16) + R"((Assign "t" (Add (Get "s") "")))";
  auto bytes = pixietest::repeatedProgramBytes(R"((Equals (Get "s") (Get "t")))", 1000, setup);
  EXPECT_EQ(pixietest::runBytes(runtime, bytes).shown(), "error 18");
  EXPECT_LT(runtime.getInstructionCount(), 1000);
  // A new run has its work meter back at 0.
  EXPECT_EQ(pixietest::run(runtime, R"((Equals (Get "s") (Get "t")))").shown(), "true");
}

TEST(ANMPLimits, ErrorsAreReportedOnceAndKept) {
  ANMPContext cx;
  EXPECT_FALSE(cx.error());
  cx.fail(ANMPErrorCode::ArgumentCount);
  cx.fail(ANMPErrorCode::ArgumentType);
  EXPECT_EQ(cx.code(), ANMPErrorCode::ArgumentCount);
  auto error = cx.error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "com.rarure.ziv.measurement.pixie.ErrorDomain");
  EXPECT_EQ(error->code, 9);
  EXPECT_TRUE(error->userInfo.empty());
  // Nothing is evaluated while an error is pending.
  EXPECT_FALSE(cx.countInstruction());
}

}  // namespace
