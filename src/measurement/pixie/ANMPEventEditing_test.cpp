#include "measurement/pixie/ANMPEventEditing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "measurement/pixie/ANMPObjectManager.h"
#include "measurement/pixie/ANMPStatementValue.h"
#include "measurement/pixie/PixieEditingTestSupport.h"

namespace {

using pixietest::Activity;
using pixietest::kEditingPrelude;
using pixietest::onEvent;
using pixietest::registration;

std::shared_ptr<ANMPEvent> purchase() {
  return ANMPEvent::initWithName("purchase", 1700000000.5,
                                 {{"count", 3}, {"currency", "EUR"}, {"value", 9.5}, {"_err", 1}});
}

// The error a load gave, or nothing when the program loaded.
// With `reencode`, the decoded message goes through the encoder and back
// first, as a configuration stored and read again would.
std::optional<ns::Error> load(ANMPEventEditing& editing, const std::string& instructions,
                              const std::vector<Activity>& activities = {}, bool reencode = false) {
  auto program = pixietest::decodeProgram(pixietest::editingProgramBytes(instructions, activities));
  if (!program) throw std::invalid_argument("program does not decode");
  if (reencode) {
    auto bytes = program->protoBuffer();
    if (!bytes) throw std::invalid_argument("program does not encode");
    program = ANMPBProgram::initWithBuffer(*bytes);
    if (!program) throw std::invalid_argument("encoded program does not decode");
  }
  ns::Error error;
  editing.loadProgram(*program, &error);
  if (error.domain.empty()) return std::nullopt;
  return error;
}

std::string shown(const std::optional<ns::Error>& error) {
  if (!error) return "loaded";
  return (error->domain == ANMPEErrorDomain ? "editing " : error->domain == ANMPErrorDomain ? "pixie " : "other ") +
         std::to_string(error->code);
}

// Handles one event: "edited", "unchanged" or the error.
std::string handle(ANMPEventEditing& editing, const std::shared_ptr<ANMPEvent>& event) {
  ns::Error error;
  const bool changed = editing.handleEvent(event, &error);
  if (!error.domain.empty()) {
    EXPECT_FALSE(changed);
    return shown(error);
  }
  return changed ? "edited" : "unchanged";
}

const ns::Value* outputParameter(ANMPEventEditing& editing, const std::string& name) {
  return editing.eventContext().outputEvent()->parameterForName(name);
}

TEST(ANMPEventEditing, AWireProgramRenamesAndSetsAParameter) {
  // An activity whose rule names the event to rename; its function registers
  // an edit callback closing over the rule.
  const std::string instructions = std::string(kEditingPrelude) + R"(
    (DefineFunction "rename" (Quote "rule")
      (register 0
        (Fn "cb" (Quote "e")
          (If (Equals )" + onEvent("getEventName") + R"( (GetProperty (Get "rule") "from"))
            (Quote )" + onEvent("setEventName", R"((GetProperty (Get "rule") "to"))") +
                                   onEvent("setParamValue", R"("tag" (GetProperty (Get "rule") "tag"))") + R"())
          (Return 0))
        (CreateObject "type" "edit")))
  )";
  ANMPEventEditing editing;
  ASSERT_EQ(shown(load(editing, instructions,
                       {{"rename", {R"((CreateObject "from" "purchase" "to" "buy" "tag" "x"))"}}}, true)),
            "loaded");
  auto event = purchase();
  EXPECT_EQ(handle(editing, event), "edited");
  EXPECT_TRUE(editing.hasEdits());
  EXPECT_FALSE(editing.hasCreatedEvents());
  EXPECT_EQ(editing.eventContext().outputEvent()->name(), "buy");
  EXPECT_EQ(*outputParameter(editing, "tag"), ns::Value("x"));
  // The event handed in is left alone.
  EXPECT_EQ(event->name(), "purchase");
  EXPECT_FALSE(event->hasParameterName("tag"));

  // Another event passes untouched; the next run starts from a fresh copy.
  EXPECT_EQ(handle(editing, ANMPEvent::initWithName("open", 1, {})), "unchanged");
  EXPECT_FALSE(editing.hasEdits());
  EXPECT_EQ(editing.eventContext().outputEvent()->name(), "open");
}

TEST(ANMPEventEditing, TheResultCodeDecidesWhetherACallbacksEditsStay) {
  struct Case {
    const char* end;  // the callback's last statement
    bool kept;
  };
  const Case cases[] = {
      {"", false},                      // falls off the end: undefined
      {"(Return)", false},
      {"(Return 0)", true},
      {"(Return 1)", true},
      {"(Return 2)", false},
      {"(Return -1)", false},
      {"(Return 2.5)", false},          // 32-bit conversion: 2
      {"(Return 4294967298)", false},   // 32-bit conversion: 2
      {"(Return NaN)", true},           // 32-bit conversion: 0
      {"(Return \"0\")", false},        // not a number
      {"(Return (CreateObject))", false},
  };
  for (const auto& c : cases) {
    ANMPEventEditing editing;
    ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) +
                                      registration("edit", "", onEvent("setEventName", R"("renamed")") + c.end))),
              "loaded");
    EXPECT_EQ(handle(editing, purchase()), c.kept ? "edited" : "unchanged") << c.end;
    EXPECT_EQ(editing.hasEdits(), c.kept) << c.end;
    EXPECT_EQ(editing.eventContext().outputEvent()->name(), c.kept ? "renamed" : "purchase") << c.end;
  }
}

TEST(ANMPEventEditing, ARemovalOnlyEditIsAnEdit) {
  ANMPEventEditing editing;
  ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) +
                                    registration("edit", "", onEvent("setParamValue", R"("currency" (Null))") +
                                                                 "(Return 0)"))),
            "loaded");
  EXPECT_EQ(handle(editing, purchase()), "edited");
  EXPECT_TRUE(editing.hasEdits());
  EXPECT_EQ(outputParameter(editing, "currency"), nullptr);
}

TEST(ANMPEventEditing, PrioritiesOrderTheCallbacksPerTable) {
  // Each callback appends its letter to the parameter "trace".
  auto appending = [](const char* letter) {
    return onEvent("setParamValue", std::string(R"("trace" (Add )") + onEvent("getParamValue", R"("trace")") +
                                        " \"" + letter + "\")") +
           "(Return 0)";
  };
  ANMPEventEditing editing;
  ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) + registration("edit", "5", appending("a")) +
                                    registration("edit", "5", appending("b")) +
                                    registration("edit", "", appending("c")) +
                                    registration("edit", "-3", appending("d")) +
                                    registration("create", "5", "(Return 0)") +
                                    registration("create", "2147483647", "(Return 0)") +
                                    registration("create", "2147483647", "(Return 0)"))),
            "loaded");
  EXPECT_EQ(editing.callbackHandler().sortedEditPriorities(), (std::vector<std::int64_t>{-3, 5, 6, 1000}));
  // The create table knows nothing of the edit table's 5 and 6; the step past
  // the largest 32-bit priority does not wrap.
  EXPECT_EQ(editing.callbackHandler().sortedCreatePriorities(),
            (std::vector<std::int64_t>{5, 2147483647, 2147483648}));
  auto event = ANMPEvent::initWithName("e", 0, {{"trace", ""}});
  EXPECT_EQ(handle(editing, event), "edited");
  EXPECT_EQ(*outputParameter(editing, "trace"), ns::Value("dabc"));
}

TEST(ANMPEventEditing, TheRegistryHoldsAtMostAThousandCallbacks) {
  const std::string loop = R"(
    (Var "i") (Assign "i" 0)
    (While (LessThan (Get "i") 1000) (Assign "i" (Add (Get "i") 1)) false
      (Quote )" + registration("create", "", "(Return 0)") + R"()))";
  ANMPEventEditing full;
  ASSERT_EQ(shown(load(full, std::string(kEditingPrelude) + loop)), "loaded");
  EXPECT_EQ(full.callbackHandler().createCallbacks().size(), 1000u);
  // Without priorities the thousand took 1000 upwards.
  EXPECT_EQ(full.callbackHandler().createCallbacks().rbegin()->first, 1999);

  ANMPEventEditing over;
  EXPECT_EQ(shown(load(over, std::string(kEditingPrelude) + loop + registration("edit", "1", "(Return 0)"))),
            "editing 4");
}

// What a load builds counts against the heap cap, as what it runs does: a
// function whose body (kept as long as the function) is larger than the heap
// allows is refused with error 18 in a runtime whose cap it passes, and loads
// in one whose cap holds it, where the heap then holds it. Activity data goes
// through the same conversion.
TEST(ANMPEventEditing, WhatALoadBuildsIsChargedToTheHeap) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "(Add " + std::to_string(i) + " \"t" + std::to_string(i) + "\") ";
  const std::string program = std::string(kEditingPrelude) + "(DefineFunction \"big\" (Quote) " + body + ")";
  const std::string ruleFunction = std::string(kEditingPrelude) + R"((DefineFunction "act" (Quote "rule") 1))";
  // A map, with a large expression the evaluation never reaches.
  const Activity wideData{"act", {"(Or (CreateObject) (ExpressionList " + body + "))"}};
  struct Case {
    const char* name;
    std::uint64_t heapBytes;
    std::string instructions;
    std::vector<Activity> activities;
    const char* expected;
  };
  const Case cases[] = {
      {"a function body over the cap", std::uint64_t{1} << 20, program, {}, "pixie 18"},
      {"the same within the cap", std::uint64_t{64} << 20, program, {}, "loaded"},
      {"activity data over the cap", std::uint64_t{1} << 20, ruleFunction, {wideData}, "pixie 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ANMPLimits limits;
    limits.heapBytes = c.heapBytes;
    ANMPEventEditing editing(std::make_unique<ANMPRuntime>(limits));
    EXPECT_EQ(shown(load(editing, c.instructions, c.activities)), c.expected);
    if (std::string(c.expected) == "loaded") {
      // The body alone: 20,000 statements and 20,000 texts.
      EXPECT_GT(editing.runtime().objectManager().liveBytes(), 20000 * ANMPStatementValue::allocationBytes(2));
    }
  }
}

TEST(ANMPEventEditing, LoadFailures) {
  const std::string prelude(kEditingPrelude);
  const std::string ruleFunction = R"((DefineFunction "act" (Quote "rule") )";
  struct Case {
    std::string instructions;
    std::vector<Activity> activities;
    const char* expected;
  };
  const Case cases[] = {
      {prelude, {}, "loaded"},
      {prelude + "(Return 1)", {}, "editing 5"},
      {prelude + "(Return 1) 2", {}, "loaded"},
      {prelude + "(Break)", {}, "editing 5"},
      // Error 5 stops the activities from loading at all.
      {prelude + "(Return 1)", {{"missing", {"(CreateObject)"}}}, "editing 5"},
      {prelude + ruleFunction + "1)", {{"act", {"(CreateObject)", "7"}}}, "editing 6"},
      {prelude + ruleFunction + "1)", {{"act", {"(CreateArray)"}}}, "editing 6"},
      {prelude, {{"missing", {"(CreateObject)"}}}, "editing 7"},
      {prelude + R"((Const "act" 5))", {{"act", {"(CreateObject)"}}}, "editing 7"},
      {prelude + ruleFunction + R"((Assign "undeclared" 1)))", {{"act", {"(CreateObject)"}}}, "pixie 2"},
      {prelude + ruleFunction + "1)", {{"act", {R"((Assign "undeclared" 1))"}}}, "pixie 2"},
      // An activity without data statements registers nothing and fails nothing.
      {prelude, {{"missing", {}}}, "loaded"},
      {prelude + R"((register 0 (Fn "cb" (Quote)) (CreateObject "priority" 1)))", {}, "editing 2"},
      {prelude + R"((register 0 (Fn "cb" (Quote)) (CreateObject "type" "change")))", {}, "editing 3"},
      {prelude + R"((register 0 (Fn "cb" (Quote))))", {}, "pixie 9"},
      {prelude + R"((register 0 1 (CreateObject "type" "edit")))", {}, "pixie 10"},
      {prelude + R"((register 0 (Fn "cb" (Quote)) "edit"))", {}, "pixie 10"},
      {prelude + R"((Assign "undeclared" 1))", {}, "pixie 2"},
  };
  for (const auto& c : cases) {
    ANMPEventEditing editing;
    EXPECT_EQ(shown(load(editing, c.instructions, c.activities)), c.expected) << c.instructions;
  }
}

TEST(ANMPEventEditing, ActivitiesRegisterOneRulePerDataStatement) {
  // Each rule adds one edit callback that sets the parameter it names.
  const std::string instructions = std::string(kEditingPrelude) + R"(
    (DefineFunction "setter" (Quote "rule")
      (register 0 (Fn "cb" (Quote "e") )" +
                                   onEvent("setParamValue", R"((GetProperty (Get "rule") "name") 1)") + R"( (Return 0))
        (CreateObject "type" "edit" "priority" (GetProperty (Get "rule") "priority"))))
  )";
  ANMPEventEditing editing;
  ASSERT_EQ(shown(load(editing, instructions,
                       {{"setter", {R"((CreateObject "name" "a" "priority" 2))", R"((CreateObject "name" "b" "priority" 1))"}},
                        {"setter", {R"((CreateObject "name" "c" "priority" 2.9))"}}})),
            "loaded");
  EXPECT_EQ(editing.callbackHandler().sortedEditPriorities(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(handle(editing, ANMPEvent::initWithName("e", 0, {})), "edited");
  for (const char* name : {"a", "b", "c"}) EXPECT_NE(outputParameter(editing, name), nullptr) << name;
}

TEST(ANMPEventEditing, AFailingEditCallbackUndoesOnlyItsOwnEditsAndEndsTheRun) {
  ANMPEventEditing editing;
  ASSERT_EQ(shown(load(editing,
                       std::string(kEditingPrelude) +
                           registration("edit", "1", onEvent("setEventName", R"("first")") + "(Return 0)") +
                           registration("edit", "2",
                                        onEvent("setEventName", R"("second")") + R"((Assign "undeclared" 1))") +
                           registration("edit", "3", onEvent("setEventName", R"("third")") + "(Return 0)") +
                           registration("create", "1", R"((logEvent "made" 0 (CreateObject)))"))),
            "loaded");
  EXPECT_EQ(handle(editing, purchase()), "pixie 2");
  EXPECT_EQ(editing.eventContext().outputEvent()->name(), "first");
  EXPECT_FALSE(editing.hasCreatedEvents());
}

TEST(ANMPEventEditing, CreateCallbacksLogEvents) {
  ANMPEventEditing editing;
  ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) +
                                    registration("create", "",
                                                 R"((logEvent "made" 5.9 (CreateObject "_o" "auto" "count" 2.7
                                                                           "gone" (Null) "nested" (CreateObject "k" 1)))
                                                    (logEvent "plain" NaN (CreateObject "count" 2.7))
                                                    (logEvent 7 -Infinity (CreateObject))
                                                    (Return 2))"))),
            "loaded");
  auto event = purchase();
  EXPECT_EQ(handle(editing, event), "edited");  // nothing edited, but events were created
  EXPECT_FALSE(editing.hasEdits());
  ASSERT_TRUE(editing.hasCreatedEvents());
  const auto& logged = editing.eventContext().eventsToLog();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0]->name(), "made");
  EXPECT_EQ(logged[0]->timestamp(), 5);
  // Normalised against the input event's integer "count".
  EXPECT_EQ(logged[0]->parameters(),
            (ns::Dictionary{{"_o", "auto"}, {"count", 2}, {"nested", ns::Dictionary{{"k", 1.0}}}}));
  EXPECT_EQ(logged[1]->timestamp(), 0);
  EXPECT_EQ(logged[2]->name(), "7");
  EXPECT_EQ(logged[2]->timestamp(), static_cast<double>(std::numeric_limits<std::int64_t>::min()));

  // The next run starts with an empty log.
  ANMPEventEditing quiet;
  ASSERT_EQ(shown(load(quiet, std::string(kEditingPrelude))), "loaded");
  EXPECT_EQ(handle(quiet, event), "unchanged");
}

TEST(ANMPEventEditing, CreatedEventsAreNormalisedAgainstTheInputEvent) {
  // The edit turns "count" into a string; the created event still sees the input's integer.
  ANMPEventEditing editing;
  ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) +
                                    registration("edit", "", onEvent("setParamValue", R"("count" "many")") +
                                                                 "(Return 0)") +
                                    registration("create", "", R"((logEvent "made" 0 (CreateObject "count" 4.5)))"))),
            "loaded");
  EXPECT_EQ(handle(editing, purchase()), "edited");
  EXPECT_EQ(*outputParameter(editing, "count"), ns::Value("many"));
  EXPECT_EQ(*editing.eventContext().eventsToLog()[0]->parameterForName("count"), ns::Value(4));
}

TEST(ANMPEventEditing, ARunCreatesAtMostAThousandEvents) {
  ANMPEventEditing editing;
  ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) + registration("create", "", R"(
              (Var "i") (Assign "i" 0)
              (While (LessThan (Get "i") 10000) (Assign "i" (Add (Get "i") 1)) false
                (Quote (logEvent "flood" 0 (CreateObject "n" (Get "i")))))
              (Return 0))"))),
            "loaded");
  EXPECT_EQ(handle(editing, purchase()), "editing 8");
  EXPECT_EQ(editing.eventContext().eventsToLog().size(), static_cast<std::size_t>(ANMPEMaxCreatedEvents));
  // The cap is per run.
  EXPECT_EQ(handle(editing, purchase()), "editing 8");
}

TEST(ANMPEventEditing, ACallbackRegisteredDuringARunRunsFromTheNextRun) {
  // The callback at 10 registers one at 0 on every run, which appends "n".
  const std::string appendN = onEvent("setParamValue", std::string(R"("trace" (Add )") +
                                                           onEvent("getParamValue", R"("trace")") + R"( "n"))") +
                              "(Return 0)";
  const std::string appendO = onEvent("setParamValue", std::string(R"("trace" (Add )") +
                                                           onEvent("getParamValue", R"("trace")") + R"( "o"))") +
                              "(Return 0)";
  ANMPEventEditing editing;
  ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) +
                                    registration("edit", "10", registration("edit", "0", appendN) + appendO))),
            "loaded");
  auto event = ANMPEvent::initWithName("e", 0, {{"trace", ""}});
  EXPECT_EQ(handle(editing, event), "edited");
  EXPECT_EQ(*outputParameter(editing, "trace"), ns::Value("o"));
  EXPECT_EQ(handle(editing, event), "edited");
  EXPECT_EQ(*outputParameter(editing, "trace"), ns::Value("no"));
  // The second registration at 0 went to 11, after the callback at 10.
  EXPECT_EQ(handle(editing, event), "edited");
  EXPECT_EQ(*outputParameter(editing, "trace"), ns::Value("non"));
}

TEST(ANMPEventEditing, EventFunctions) {
  // Each expression runs in an edit callback over purchase(); "out" keeps its value.
  struct Case {
    std::string expression;
    std::string expected;  // the value shown, or the error
  };
  const Case cases[] = {
      {onEvent("getEventName"), "\"purchase\""},
      {onEvent("getTimestamp"), "1700000000.5"},
      {onEvent("getParamValue", R"("count")"), "3"},
      {onEvent("getParamValue", R"("absent")"), "null"},
      {onEvent("getParams"), "{_err:1,count:3,currency:\"EUR\",value:9.5}"},
      {onEvent("setEventName", "42"), "\"42\""},
      {onEvent("setEventName", "(Null)"), "pixie 10"},
      {onEvent("setEventName", "(Undefined)"), "pixie 10"},
      {onEvent("setParamValue", R"("x" (CreateObject))"), "{}"},
      {onEvent("getEventName", "1"), "pixie 9"},
      {onEvent("getParamValue"), "pixie 9"},
      {onEvent("setParamValue", R"("x")"), "pixie 9"},
      {onEvent("getParamValue", R"((Assign "undeclared" 1))"), "pixie 2"},
      {onEvent("toString"), "\"[object Object]\""},
      {onEvent("hasOwnProperty", R"("getEventName")"), "false"},
      {onEvent("noSuchMethod"), "pixie 17"},
  };
  for (const auto& c : cases) {
    ANMPEventEditing editing;
    ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) + R"((Var "out"))" +
                                      registration("edit", "", "(Assign \"out\" " + c.expression + ") (Return 0)"))),
              "loaded");
    const std::string result = handle(editing, purchase());
    const std::string value =
        result.starts_with("pixie") ? result
                                    : pixietest::show(editing.runtime().globalScope().valueForName(
                                          *ANMPStringValue::create(u"out")));
    EXPECT_EQ(value, c.expected) << c.expression;
  }
}

TEST(ANMPEventEditing, SetParamValueStoresConvertedValues) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<ns::Value> stored;  // none: removed
  };
  const Case cases[] = {
      {"currency", "(Null)", std::nullopt},
      {"currency", "(Undefined)", ns::Value("")},
      {"fresh", "\"123\"", ns::Value(123.0)},        // numeric text is a number
      {"fresh", "\"abc\"", ns::Value("abc")},
      {"fresh", "true", ns::Value(1.0)},
      {"fresh", "NaN", ns::Value("NaN")},            // NaN never arrives as a number
      {"count", "2.7", ns::Value(2)},
      {"count", "\"letters\"", ns::Value("letters")},
      {"currency", "5", ns::Value("5")},
      {"_err", "3.9", ns::Value(3)},
      {"_err", "Infinity", ns::Value(std::numeric_limits<std::int64_t>::max())},
      {"value", "2", ns::Value(2.0)},
      {"fresh", "(CreateArray (CreateObject \"id\" \"a\") (Null))", ns::Value(ns::Array{ns::Dictionary{{"id", "a"}}})},
  };
  for (const auto& c : cases) {
    ANMPEventEditing editing;
    const std::string body =
        onEvent("setParamValue", std::string("\"") + c.name + "\" " + c.value) + "(Return 0)";
    ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) + registration("edit", "", body))), "loaded");
    EXPECT_EQ(handle(editing, purchase()), "edited") << c.name << " " << c.value;
    const ns::Value* stored = outputParameter(editing, c.name);
    if (!c.stored) {
      EXPECT_EQ(stored, nullptr) << c.name << " " << c.value;
    } else {
      ASSERT_NE(stored, nullptr) << c.name << " " << c.value;
      EXPECT_EQ(*stored, *c.stored) << c.name << " " << c.value << ": " << stored->description();
    }
  }
}

TEST(ANMPEventEditing, EventLoggerArguments) {
  struct Case {
    const char* call;
    const char* expected;
  };
  const Case cases[] = {
      {R"((logEvent "a" 0))", "pixie 9"},
      {R"((logEvent "a" 0 (CreateObject) 1))", "pixie 9"},
      {R"((logEvent "a" 0 "map"))", "pixie 10"},
      {R"((logEvent "a" 0 (CreateArray)))", "pixie 10"},
      {R"((logEvent "a" (Assign "undeclared" 1) (CreateObject)))", "pixie 2"},
      {R"((logEvent "a" 0 (CreateObject)))", "edited"},
  };
  for (const auto& c : cases) {
    ANMPEventEditing editing;
    ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) + registration("create", "", c.call))), "loaded");
    EXPECT_EQ(handle(editing, purchase()), c.expected) << c.call;
    EXPECT_EQ(editing.hasCreatedEvents(), std::string(c.expected) == "edited") << c.call;
  }
}

// A string of 2^bits "x", built by doubling: (Get "s") after it.
std::string longString(int bits) {
  std::string out = R"((Var "s") (Assign "s" "x"))";
  for (int i = 0; i < bits; ++i) out += R"((Assign "s" (Add (Get "s") (Get "s"))))";
  return out;
}

// `count` times the body, with "i" counting from 0.
std::string loop(int count, const std::string& body) {
  return R"((Var "i") (Assign "i" 0) (While (LessThan (Get "i") )" + std::to_string(count) +
         R"() (Assign "i" (Add (Get "i") 1)) false (Quote )" + body + "))";
}

// A name that cannot become an event is refused before it is converted,
// whether the event is renamed or created: a character is a code point, so
// forty characters outside the basic plane (eighty units) still pass.
TEST(ANMPEventEditing, EventNamesPastTheLimitAreRefusedAtTheCall) {
  const std::string forty(40, 'a');
  std::string astral, astralUTF8;
  for (int i = 0; i < 40; ++i) astral += "\\uD83D\\uDE00", astralUTF8 += "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string assign;    // sets "n" to the name
    std::string expected;  // the name stored, or the error
  };
  const Case cases[] = {
      {"forty characters", R"((Assign "n" ")" + forty + R"("))", forty},
      {"forty-one", R"((Assign "n" ")" + forty + R"(b"))", "pixie 10"},
      {"forty outside the basic plane", R"((Assign "n" ")" + astral + R"("))", astralUTF8},
      {"forty-one of them", R"((Assign "n" ")" + astral + R"(b"))", "pixie 10"},
      {"2^20 units", longString(20) + R"((Assign "n" (Get "s")))", "pixie 10"},
  };
  for (const auto& c : cases) {
    for (const std::string type : {"edit", "create"}) {
      const std::string call =
          type == "edit" ? onEvent("setEventName", R"((Get "n"))") : R"((logEvent (Get "n") 0 (CreateObject)))";
      ANMPEventEditing editing;
      ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) + R"((Var "n"))" +
                                        registration(type, "", c.assign + call + "(Return 0)"))),
                "loaded");
      const std::string result = handle(editing, purchase());
      if (c.expected.starts_with("pixie")) {
        EXPECT_EQ(result, c.expected) << c.name << ", " << type;
        EXPECT_EQ(editing.eventContext().outputEvent()->name(), "purchase") << c.name;
        EXPECT_FALSE(editing.hasCreatedEvents()) << c.name;
      } else if (type == "edit") {
        EXPECT_EQ(editing.eventContext().outputEvent()->name(), c.expected) << c.name;
      } else {
        ASSERT_EQ(editing.eventContext().eventsToLog().size(), 1u) << c.name;
        EXPECT_EQ(editing.eventContext().eventsToLog()[0]->name(), c.expected) << c.name;
      }
    }
  }
}

// What the callbacks write into events (a name, parameters, created events)
// is held against the heap cap with the runtime's own values until the next
// run: many copies of one long string stop at the cap, and the next run
// starts with the whole cap again.
TEST(ANMPEventEditing, WhatARunWritesIntoEventsStopsAtTheHeapCap) {
  ANMPLimits limits;
  limits.heapBytes = 4 << 20;
  const std::string s = longString(16);  // 64 KB of UTF-8, 128 KB in the runtime
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"one parameter of many references",
       s + R"((Var "a") (Assign "a" (CreateArray)))" +
           loop(100, R"((Apply (Get "a") "push" (CreateArray (Get "s"))))") +
           onEvent("setParamValue", R"("p" (Get "a"))")},
      {"many parameters", s + loop(100, onEvent("setParamValue", R"((Get "i") (Get "s"))"))},
      {"the same parameter again and again", s + loop(100, onEvent("setParamValue", R"("p" (Get "s"))"))},
      {"long parameter names", s + loop(100, onEvent("setParamValue", R"((Add (Get "s") (Get "i")) 1)"))},
      {"created events", s + loop(100, R"((logEvent "e" 0 (CreateObject "p" (Get "s"))))")},
  };
  for (const auto& c : cases) {
    ANMPEventEditing editing(std::make_unique<ANMPRuntime>(limits));
    ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) + registration("edit", "", c.body + "(Return 0)"))),
              "loaded");
    const std::uint64_t idle = editing.runtime().objectManager().liveBytes();
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(handle(editing, purchase()), "pixie 18") << c.name;
      EXPECT_LE(editing.runtime().meters().converted, limits.heapBytes) << c.name;
      EXPECT_GT(editing.runtime().meters().converted, limits.heapBytes / 2) << c.name << ": stopped by the cap";
    }
    editing.runtime().resetInstructionCount();
    EXPECT_EQ(editing.runtime().objectManager().liveBytes(), idle) << c.name;
  }

  // Under the cap, every run writes as much again.
  ANMPEventEditing editing(std::make_unique<ANMPRuntime>(limits));
  ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) +
                                    registration("edit", "", s + loop(20, onEvent("setParamValue", R"((Get "i") (Get "s"))")) +
                                                                 "(Return 0)"))),
            "loaded");
  for (int run = 0; run < 3; ++run) EXPECT_EQ(handle(editing, purchase()), "edited");
}

// Reading a text out of the runtime costs its length on the work meter:
// looking up a parameter under a long name again and again runs out of work
// long before the instruction budget.
TEST(ANMPEventEditing, ConvertingTextOutOfTheRuntimeIsMetered) {
  ANMPLimits limits;
  limits.work = 4 << 20;
  ANMPEventEditing editing(std::make_unique<ANMPRuntime>(limits));
  ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) +
                                    registration("edit", "", longString(16) +
                                                                 loop(1000, onEvent("getParamValue", R"((Get "s"))")) +
                                                                 "(Return 0)"))),
            "loaded");
  EXPECT_EQ(handle(editing, purchase()), "pixie 18");
  EXPECT_LT(editing.runtime().getInstructionCount(), 10000);
}

// A program is measured before any of it is converted: one past the limits
// of entities or text bytes (activities counted) is refused, and nothing of
// it has run.
TEST(ANMPEventEditing, AProgramPastTheSizeLimitsIsRefusedBeforeConversion) {
  ANMPLimits limits;
  limits.programNodes = 100;
  limits.programTextBytes = 1000;
  const auto literals = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "1 ";
    return out;
  };
  struct Case {
    const char* name;
    std::string instructions;
    std::vector<Activity> activities;
    const char* expected;
  };
  const Case cases[] = {
      {"100 entities", literals(100), {}, "loaded"},
      {"101 entities", literals(101), {}, "pixie 18"},
      {"nested entities count", literals(96) + "(Add 1 (Add 1 2))", {}, "pixie 18"},
      {"an activity counts", literals(99), {{"a", {}}}, "loaded"},
      {"and so does its data", literals(98), {{"a", {"1", "2"}}}, "pixie 18"},
      {"1000 bytes of text", "\"" + std::string(1000, 't') + "\"", {}, "loaded"},
      {"1001 bytes of text", "\"" + std::string(1001, 't') + "\"", {}, "pixie 18"},
      {"names count", "\"" + std::string(990, 't') + "\" (f1234567890)", {}, "pixie 18"},
  };
  for (const auto& c : cases) {
    ANMPEventEditing editing(std::make_unique<ANMPRuntime>(limits));
    ns::Error error;
    editing.loadProgram(*pixietest::decodeProgram(pixietest::editingProgramBytes(c.instructions, c.activities)),
                        &error);
    EXPECT_EQ(error.domain.empty() ? "loaded" : shown(error), std::string(c.expected)) << c.name;
    if (!error.domain.empty()) {
      EXPECT_NE(error.userInfo.at(ns::NSDebugDescriptionErrorKey).asString().find("program too large"),
                std::string::npos)
          << c.name;
    }
  }
  // The registration comes first, yet a program refused registers nothing.
  ANMPLimits small = limits;
  small.programNodes = 20;
  ANMPEventEditing editing(std::make_unique<ANMPRuntime>(small));
  EXPECT_EQ(shown(load(editing, std::string(kEditingPrelude) + registration("edit", "", "(Return 0)") + literals(20))),
            "pixie 18");
  EXPECT_TRUE(editing.callbackHandler().editCallbacks().empty()) << "nothing of a refused program runs";
}

TEST(ANMPEventEditing, EveryRunHasAFreshInstructionBudget) {
  // A callback that spends most of the budget: two runs in a row both succeed.
  ANMPEventEditing editing;
  ASSERT_EQ(shown(load(editing, std::string(kEditingPrelude) + registration("edit", "", R"(
              (Var "i") (Assign "i" 0)
              (While (LessThan (Get "i") 60000) (Assign "i" (Add (Get "i") 1)) false (Quote))
              (Return 0))"))),
            "loaded");
  EXPECT_EQ(handle(editing, purchase()), "unchanged");
  EXPECT_EQ(handle(editing, purchase()), "unchanged");
  ANMPEventEditing endless;
  ASSERT_EQ(shown(load(endless, std::string(kEditingPrelude) +
                                    registration("edit", "", "(While true 1 false (Quote))"))),
            "loaded");
  EXPECT_EQ(handle(endless, purchase()), "pixie 18");
}

TEST(ANMPEventEditing, CallbacksOutliveCollectionsAndTheHandleCanBeKept) {
  // The callback closes over the rule, reachable only through the registry
  // once the load's collection has run; the handle kept in a global from one
  // run outlives it.
  ANMPEventEditing kept;
  const std::string direct = std::string(kEditingPrelude) + R"(
    (Var "kept")
    (DefineFunction "act" (Quote "rule")
      (register 0 (Fn "cb" (Quote "e") (Assign "kept" (Get "e")) )" +
                             onEvent("setEventName", R"((GetProperty (Get "rule") "to"))") + R"( (Return 0))
        (CreateObject "type" "edit")))
  )";
  ASSERT_EQ(shown(load(kept, direct, {{"act", {R"((CreateObject "to" "x"))"}}})), "loaded");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(handle(kept, purchase()), "edited");
    EXPECT_EQ(kept.eventContext().outputEvent()->name(), "x");
  }
}

}  // namespace
