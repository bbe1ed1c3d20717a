/*
 * Runs small programs and hand-built values through the converter in both directions and compares
 * the result as shown text, as a platform value or as an error code. The first group feeds whole
 * programs through decoding, conversion and execution, including malformed, too deeply nested and
 * unknown statements. The second group converts platform values to runtime values and back. An
 * error stays in its context, so cases that are expected to fail get a fresh context each, while a
 * runtime is reused where a later step must see what an earlier one left behind.
 */
#include "measurement/pixie/ANMPRuntimeEntityConverter.h"

#include <gtest/gtest.h>

#include "measurement/pixie/ANMPEvaluator.h"
#include "measurement/pixie/PixieTestSupport.h"

namespace {

using pixietest::evaluate;

TEST(ANMPProgramConversion, ProgramBytesDecodeConvertAndRun) {
  auto bytes = pixietest::programBytes(R"(
      (Var "x")
      (Assign "x" (Add 40 2))
      (Get "x"))");
  auto program = pixietest::decodeProgram(bytes);
  ASSERT_TRUE(program);
  ANMPRuntime runtime;
  ANMPContext cx(runtime);
  ANMPRuntimeValue result = runtime.executeStatements(ANMPEntityList::instructionsOf(*program), cx);
  EXPECT_FALSE(cx.failed());
  EXPECT_EQ(pixietest::show(result), "42");
  // The same statements as entity messages of their own.
  std::vector<std::shared_ptr<ANMPBRuntimeEntity>> entities = {pixietest::entity(R"((Var "y"))"),
                                                                pixietest::entity(R"((Assign "y" "z"))")};
  // The second entity can assign "y" only because the first declares it, so this also checks that
  // the list keeps its order. The result is the value of the last statement.
  EXPECT_EQ(pixietest::show(runtime.executeStatements(ANMPEntityList(entities), cx)), "\"z\"");
}

TEST(ANMPProgramConversion, MalformedEntitiesEndTheRun) {
  struct Case {
    const char* name;
    const char* program;
    const char* expected;
  };
  const Case cases[] = {
      {"kind 0", "#kind:0", "error 12"},
      {"no kind at all", "#empty", "error 12"},
      {"kind above 4", "#kind:5", "error 12"},
      {"kind 0 as an argument", "(Add 1 #kind:0)", "error 12"},
      {"nameless statement", "(#nameless 1 2)", "error 14"},
      {"nameless statement as an argument", "(Add 1 (#nameless))", "error 14"},
      {"string literal without its value", "#string", "\"\""},
      {"number literal without its value", "#number", "NaN"},
      {"boolean literal without its value", "#boolean", "false"},
  };
  // The last three rows are no errors: a literal that lacks its value falls back to a default,
  // unlike a missing kind or name.
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.program), c.expected) << c.name;

  // A conversion error stops the run before the entity: what came before stays.
  ANMPRuntime runtime;
  EXPECT_EQ(pixietest::run(runtime, R"((Var "x") (Assign "x" 1) #kind:9 (Assign "x" 2))").shown(), "error 12");
  // Reading "x" in a second run on the same runtime shows how far the first got: 1 means that the
  // assignment before the bad entity took effect and the one after it did not.
  EXPECT_EQ(pixietest::run(runtime, R"((Get "x"))").shown(), "1");
}

TEST(ANMPProgramConversion, DeepNestingIsRefusedWithoutACrash) {
  // 100,000 levels: the wire decoder refuses the program.
  prototest::Captured quiet;
  EXPECT_FALSE(pixietest::decodeProgram(pixietest::nestedProgramBytes(100000)));
  // Within the decoder's cap the program runs.
  ANMPRuntime runtime;
  EXPECT_EQ(pixietest::runBytes(runtime, pixietest::nestedProgramBytes(98)).shown(), "1");
  // The converter has its own cap for entities that did not come through the decoder's.
  ANMPLimits limits;
  limits.entityDepth = 50;
  ANMPRuntime shallow(limits);
  // Both sides of the cap are checked: with entityDepth at 50, an argument of 49 still runs and 50
  // ends in error 18.
  EXPECT_EQ(pixietest::runBytes(shallow, pixietest::nestedProgramBytes(49)).shown(), "-1");
  EXPECT_EQ(pixietest::runBytes(shallow, pixietest::nestedProgramBytes(50)).shown(), "error 18");
}

TEST(ANMPProgramConversion, NamesThatAreNoCommandCallFunctions) {
  // Numerals without a command, and any other name, call the function bound
  // to the name; with none bound the result is undefined, no error, and the
  // arguments are not evaluated.
  for (const char* name : {"11", "14", "31", "48", "49", "00", "067", "nothing"}) {
    // "00" is in the list although "0" is a command, which shows that a command is looked up by
    // its exact text and not by its numeric value.
    std::string program = std::string("(\"") + name + "\" (Assign \"undeclared\" 1))";
    EXPECT_EQ(evaluate(program), "undefined") << name;
  }
  // Here the name is bound, but to the number 5 and not to a function; the call still gives
  // undefined without an error.
  EXPECT_EQ(evaluate(R"((Var "11") (Assign "11" 5) (11))"), "undefined");
  EXPECT_EQ(evaluate(R"((Typeof (require "internal.platform")))"), "\"function\"");
}

TEST(ANMPProgramConversion, EveryOpcodeIsRegisteredOnce) {
  std::size_t total = 0;
  for (const auto& evaluator : ANMPCommandRegistrar::sharedInstance().evaluators()) {
    total += evaluator->allSupportedCommands().size();
  }
  // Together with the loop below this excludes duplicates: the 67 numerals from 0 to 66 less the
  // five gaps are 62 commands, so a total of 62 leaves no room for a second registration of one of
  // them.
  EXPECT_EQ(total, 62u);
  for (int n = 0; n <= 66; ++n) {
    std::u16string numeral = ANMPText(std::to_string(n));
    bool isCommand = n != 11 && n != 14 && n != 31 && n != 48 && n != 49;
    EXPECT_EQ(ANMPCommandRegistrar::sharedInstance().commandForName(numeral) != nullptr, isCommand) << n;
  }
}

// ---------------------------------------------------------------- platform values

TEST(ANMPObjectConversion, PlatformValuesBecomeRuntimeValues) {
  ANMPRuntime runtime;
  ANMPContext cx(runtime);
  auto convert = [&](const ns::Value& v) {
    return pixietest::show(ANMPRuntimeEntityConverter::runtimeValueFromNSObject(v, runtime.globalScope(), cx));
  };
  EXPECT_EQ(convert(nullptr), "null");
  EXPECT_EQ(convert("text"), "\"text\"");
  EXPECT_EQ(convert(true), "true");
  EXPECT_EQ(convert(5), "5");
  EXPECT_EQ(convert(2.5), "2.5");
  EXPECT_EQ(convert(ns::Dictionary{{"a", 1}, {"b", ns::Array{1, "x", nullptr}}}), "{a:1,b:[1,\"x\",null]}");
  // The conversions above share one context, so this single check covers them together.
  EXPECT_FALSE(cx.failed());
  // The third value hides its data inside a dictionary inside an array: a failure deep down must
  // discard the containers around it too and give undefined, not a partly filled array.
  for (const ns::Value& opaque : {ns::Value(ns::Data{1, 2}), ns::Value(ns::Date{0}),
                                  ns::Value(ns::Array{ns::Dictionary{{"d", ns::Data{}}}})}) {
    ANMPContext inner(runtime);
    ANMPRuntimeValue v = ANMPRuntimeEntityConverter::runtimeValueFromNSObject(opaque, runtime.globalScope(), inner);
    EXPECT_EQ(inner.code(), ANMPErrorCode::NoRuntimeForm);
    EXPECT_TRUE(v.isUndefined());
  }
}

TEST(ANMPObjectConversion, RuntimeValuesBecomePlatformValues) {
  ANMPRuntime runtime;
  auto out = [&](const char* program) -> std::string {
    ANMPRuntimeValue v = pixietest::run(runtime, program).value;
    // The program has already run in a context of its own; the new one makes sure that an error
    // reported here comes from the conversion.
    ANMPContext cx(runtime);
    auto object = ANMPRuntimeEntityConverter::objectFromRuntimeValue(v, cx);
    if (cx.failed()) return "error " + std::to_string(static_cast<int>(cx.code()));
    return object ? object->description() : "nothing";
  };
  EXPECT_EQ(out("(Null)"), "nothing");
  EXPECT_EQ(out("(Undefined)"), ns::Value("").description());
  EXPECT_EQ(out(R"("007")"), ns::Value(7.0).description());  // leading zeros lost
  EXPECT_EQ(out(R"("")"), ns::Value(0.0).description());
  EXPECT_EQ(out(R"("abc")"), ns::Value("abc").description());
  EXPECT_EQ(out("NaN"), ns::Value("NaN").description());
  EXPECT_EQ(out("true"), ns::Value(1.0).description());
  EXPECT_EQ(out(R"((require "internal.platform"))"), ns::Value("internal.platform").description());
  // "gone" disappears with its key because null converts to nothing, and the null in the list is
  // dropped too, so "x" moves from index 2 to index 1. Numbers come back as doubles.
  EXPECT_EQ(out(R"((CreateObject "a" 1 "gone" (Null) "list" (CreateArray 1 (Null) "x")))"),
            ns::Value(ns::Dictionary{{"a", 1.0}, {"list", ns::Array{1.0, "x"}}}).description());
}

TEST(ANMPObjectConversion, SelfContainingAndExplodingValuesAreRefused) {
  ANMPRuntime runtime;
  auto code = [&](const char* program) {
    ANMPRuntimeValue v = pixietest::run(runtime, program).value;
    ANMPContext cx(runtime);
    auto object = ANMPRuntimeEntityConverter::objectFromRuntimeValue(v, cx);
    EXPECT_FALSE(object);
    return cx.code();
  };
  EXPECT_EQ(code(R"((Var "a") (Assign "a" (CreateArray 1)) (SetProperty (Get "a") 1 (Get "a")) (Get "a"))"),
            ANMPErrorCode::InstructionLimit);
  EXPECT_EQ(code(R"((Var "m") (Assign "m" (CreateObject)) (SetProperty (Get "m") "me" (Get "m")) (Get "m"))"),
            ANMPErrorCode::InstructionLimit);
  // Shared parts: 2^30 paths through 30 arrays.
  std::string doubling = R"((Var "d") (Assign "d" (CreateArray 1)))";
  // Each round wraps the previous array twice, so memory holds a few dozen small arrays while a
  // full copy would need over a thousand million values. No array contains itself, so the refusal
  // has to come from a limit and not from the check for cycles.
  for (int i = 0; i < 30; ++i) doubling += R"((Assign "d" (CreateArray (Get "d") (Get "d"))))";
  EXPECT_EQ(code((doubling + R"((Get "d"))").c_str()), ANMPErrorCode::InstructionLimit);
}

}  // namespace
