#include "measurement/pixie/ANMPMessageLogger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "measurement/pixie/ANMPEventEditing.h"
#include "measurement/pixie/PixieTestSupport.h"

namespace {

struct Line {
  std::int64_t level;
  std::string message;
  std::vector<std::string> context;
  bool silent;
  bool monitored;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
  out << line.level << " \"" << line.message << "\" [";
  for (const auto& c : line.context) out << "\"" << c << "\" ";
  return out << "]" << (line.silent ? " silent" : "") << (line.monitored ? " monitored" : "");
}

class RecordingLogger final : public ANMPLoggerDelegate {
 public:
  void logWithLevel(std::int64_t level, const std::string& message, const std::vector<std::string>& context,
                    bool silent, bool monitored) override {
    lines.push_back({level, message, context, silent, monitored});
  }
  std::vector<Line> lines;
};

// A runtime whose "internal.logger" writes into `logger`; every program
// starts with the module bound to L.
struct LoggerRuntime {
  LoggerRuntime() {
    runtime.setModuleCreator(std::u16string(ANMPEModuleLogger), [l = logger] { return ANMPRuntimeValue(ANMPMake<ANMPMessageLogger>(l)); });
  }
  std::string run(const std::string& body) {
    return pixietest::run(runtime, R"((Const "L" (require "internal.logger")) )" + body).shown();
  }
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  ANMPRuntime runtime;
};

std::string log(const std::string& arguments) { return R"((Apply (Get "L") "log" (CreateArray )" + arguments + "))"; }

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ANMPMessageLogger, ArgumentsBecomeLevelMessageAndContext) {
  struct Case {
    std::string program;
    Line expected;
  } cases[] = {
      {log(R"("hello")"), {4, "hello", {}, false, true}},
      {log(R"(6 "m")"), {6, "m", {}, false, true}},
      // At most three context values; later arguments are ignored.
      {log(R"(5 "m" "a" 2 true "x" "y")"), {5, "m", {"a", "2", "true"}, false, true}},
      {log(R"(3 12 (CreateObject))"), {3, "12", {"[object Object]"}, false, true}},
      // The level: the number form cut toward zero, saturating; NaN is the plain level.
      {log(R"(5.9 "m")"), {5, "m", {}, false, true}},
      {log(R"(-5.9 "m")"), {-5, "m", {}, false, true}},
      {log(R"("6" "m")"), {6, "m", {}, false, true}},
      {log(R"(NaN "m")"), {4, "m", {}, false, true}},
      {log(R"("level" "m")"), {4, "m", {}, false, true}},
      {log(R"(Infinity "m")"), {kMax, "m", {}, false, true}},
      {log(R"(1e300 "m")"), {kMax, "m", {}, false, true}},
      {log(R"(-Infinity "m")"), {kMin, "m", {}, false, true}},
      {log(R"(9223372036854775807 "m")"), {kMax, "m", {}, false, true}},
      {log(R"(-9223372036854775808 "m")"), {kMin, "m", {}, false, true}},
      // Control characters travel as written: the host's printer escapes them.
      {log(R"(6 "a\nb\u0001" "\t")"), {6, "a\nb\x01", {"\t"}, false, true}},
      // The three entry points differ in their flags only.
      {R"((Apply (GetProperty (Get "L") "silent") "log" (CreateArray 6 "m")))", {6, "m", {}, true, true}},
      {R"((Apply (GetProperty (Get "L") "unmonitored") "log" (CreateArray 6 "m")))", {6, "m", {}, false, false}},
      // Calling "silent" or "unmonitored" answers the function itself.
      {R"((Apply (Apply (Get "L") "silent" (CreateArray 1)) "log" (CreateArray 6 "m")))", {6, "m", {}, true, true}},
      {R"((Apply (Apply (Get "L") "unmonitored" (CreateArray)) "log" (CreateArray "m")))", {4, "m", {}, false, false}},
  };
  for (const auto& c : cases) {
    LoggerRuntime r;
    EXPECT_EQ(r.run(c.program), "undefined") << c.program;
    EXPECT_EQ(r.logger->lines, std::vector<Line>{c.expected}) << c.program;
  }
}

// A program's texts are cut to the limit at a character boundary, message and
// context alike: "é" is two bytes, so 1023 bytes of "a" and an "é" keep only the "a"s.
TEST(ANMPMessageLogger, LongTextsAreCutAtACharacterBoundary) {
  const std::string as(ANMPMaxLogTextBytes - 1, 'a');
  LoggerRuntime r;
  EXPECT_EQ(r.run(R"((Const "T" ")" + as + R"(\u00e9tail") )" + log(R"(6 (Get "T") (Get "T") "short")")), "undefined");
  ASSERT_EQ(r.logger->lines.size(), 1u);
  EXPECT_EQ(r.logger->lines[0].message, as);
  EXPECT_EQ(r.logger->lines[0].context, (std::vector<std::string>{as, "short"}));
  const std::string exact(ANMPMaxLogTextBytes, 'b');
  r.run(log(R"(")" + exact + R"(")"));
  ASSERT_EQ(r.logger->lines.size(), 2u);
  EXPECT_EQ(r.logger->lines[1].message, exact);
}

TEST(ANMPMessageLogger, ErrorsWriteNothing) {
  const struct {
    std::string program;
    std::string expected;
  } cases[] = {
      {log(""), "error 9"},
      {R"((Apply (GetProperty (Get "L") "silent") "log" (CreateArray)))", "error 9"},
      // Every argument is evaluated before anything is written.
      {log(R"(6 "m" "a" (Apply (Null) "x" (CreateArray)))"), "error 7"},
      {log(R"((Apply (Null) "x" (CreateArray)) "m")"), "error 7"},
      // A value without a string form, as message or context.
      {log(R"(6 (Quote (Add 1 2)))"), "error 5"},
      {log(R"(6 "m" (Quote (Add 1 2)))"), "error 5"},
      {log(R"((Quote (Add 1 2)))"), "error 5"},
      {log(R"((Quote (Add 1 2)) "m")"), "error 5"},
      // The module itself writes nothing and answers undefined.
      {R"((L 6 "m"))", "undefined"},
  };
  for (const auto& c : cases) {
    LoggerRuntime r;
    EXPECT_EQ(r.run(c.program), c.expected) << c.program;
    EXPECT_TRUE(r.logger->lines.empty()) << c.program;
  }

  LoggerRuntime r;
  EXPECT_EQ(r.run(R"((IdentityEquals (Apply (Get "L") "silent" (CreateArray)) (GetProperty (Get "L") "silent")))"),
            "true");
}

// One run writes at most the cap, then one line saying the rest are dropped;
// dropped calls still evaluate their arguments; the next run starts again.
TEST(ANMPMessageLogger, ARunWritesAtMostTheCap) {
  LoggerRuntime r;
  const std::uint32_t calls = ANMPMaxLogLinesPerRun + 50;
  std::string body = R"((Var "n") (Assign "n" 0) )";
  for (std::uint32_t i = 0; i < calls; ++i) body += log(R"(6 "m" (Assign "n" (Add (Get "n") 1)))");
  body += R"( (Get "n"))";
  EXPECT_EQ(r.run(body), std::to_string(calls)) << "every call evaluates its arguments";
  ASSERT_EQ(r.logger->lines.size(), ANMPMaxLogLinesPerRun + 1);
  EXPECT_EQ(r.logger->lines[ANMPMaxLogLinesPerRun - 1], (Line{6, "m", {std::to_string(ANMPMaxLogLinesPerRun)}, false, true}));
  EXPECT_EQ(r.logger->lines.back(), (Line{5, std::string(ANMPDroppedLogLinesMessage), {}, false, true}));

  // The silent and unmonitored entry points count towards the same cap.
  body = "";
  for (std::uint32_t i = 0; i < ANMPMaxLogLinesPerRun; ++i) body += log(R"("m")");
  body += R"((Apply (GetProperty (Get "L") "unmonitored") "log" (CreateArray "m")))";
  body += R"((Apply (GetProperty (Get "L") "silent") "log" (CreateArray "m")))";
  LoggerRuntime next;
  EXPECT_EQ(next.run(body), "undefined");
  ASSERT_EQ(next.logger->lines.size(), ANMPMaxLogLinesPerRun + 1);
  EXPECT_EQ(next.logger->lines.back(), (Line{5, std::string(ANMPDroppedLogLinesMessage), {}, false, false}));

  // A new run (what the editor starts for every event) writes again.
  EXPECT_EQ(pixietest::run(next.runtime, log(R"("again")")).shown(), "undefined");
  EXPECT_EQ(next.logger->lines.back(), (Line{4, "again", {}, false, true}));
}

}  // namespace

namespace {

// The editor starts a new run for its load and for each event it handles, so
// each of them gets the whole cap.
TEST(ANMPMessageLogger, TheEditorsLoadAndEachEventGetTheirOwnCap) {
  auto logger = std::make_shared<RecordingLogger>();
  ANMPEventEditing editor;
  editor.setModuleCreator([logger] { return ANMPRuntimeValue(ANMPMake<ANMPMessageLogger>(logger)); },
                          std::u16string(ANMPEModuleLogger));
  std::string lines;
  for (std::uint32_t i = 0; i < ANMPMaxLogLinesPerRun + 10; ++i) lines += log(R"("m")");
  const std::string program = R"((Const "L" (require "internal.logger")) )" + lines +
                              R"((Const "reg" (require "internal.registerCallback"))
                                 (reg "r" (Fn "f" (Quote "e") )" + lines + R"() (CreateObject "type" "create")))";
  ns::Error error;
  editor.loadProgram(*pixietest::decodeProgram(pixietest::programBytes(program)), &error);
  ASSERT_EQ(error, ns::Error());
  EXPECT_EQ(logger->lines.size(), ANMPMaxLogLinesPerRun + 1);
  for (int event = 0; event < 2; ++event) {
    logger->lines.clear();
    editor.handleEvent(ANMPEvent::initWithName("e", 0, {}), &error);
    ASSERT_EQ(error, ns::Error());
    ASSERT_EQ(logger->lines.size(), ANMPMaxLogLinesPerRun + 1);
    EXPECT_EQ(logger->lines.back().message, ANMPDroppedLogLinesMessage);
  }
}

}  // namespace
