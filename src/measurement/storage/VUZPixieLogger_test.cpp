/*
 * Runs small event-editing programs in a real runtime and checks what reaches the measurement
 * monitor. log() builds the program text, run() binds the logger module to L and evaluates it, and
 * a MonitorReports made before the run collects the report. One test walks the level table; the
 * other follows control characters down to the printed log line.
 */
#include "measurement/storage/VUZPixieLogger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/pixie/ANMPMessageLogger.h"
#include "measurement/pixie/PixieTestSupport.h"

namespace {

using core_test::MonitorReports;

class VUZPixieLoggerTest : public core_test::MeasurementCoreTest {
 protected:
  // Runs the program in a runtime whose "internal.logger" writes through a
  // VUZPixieLogger, with the module bound to L.
  static std::string run(const std::string& body) {
    // Made anew for every call, so nothing one program binds is left over for the next.
    ANMPRuntime runtime;
    runtime.setModuleCreator(std::u16string(ANMPEModuleLogger), [] {
      return ANMPRuntimeValue(ANMPMake<ANMPMessageLogger>(std::make_shared<VUZPixieLogger>()));
    });
    return pixietest::run(runtime, R"((Const "L" (require "internal.logger")) )" + body).shown();
  }
};

// An empty entry calls "log" on L itself, otherwise on that property of L: log("silent", R"(5
// "m")") gives (Apply (GetProperty (Get "L") "silent") "log" (CreateArray 5 "m")).
std::string log(const std::string& entry, const std::string& arguments) {
  const std::string receiver = entry.empty() ? R"((Get "L"))" : R"((GetProperty (Get "L") ")" + entry + R"("))";
  return "(Apply " + receiver + R"( "log" (CreateArray )" + arguments + "))";
}

TEST_F(VUZPixieLoggerTest, ProgramLevelsBecomeMonitorLevels) {
  // L itself counts as monitored and not silent, so 5 gives 4. A fraction is cut (5.9 is 5), a
  // lone text is logged as a notice, and only three contexts are kept.
  const struct {
    std::string program;
    VUZLogLevel level;
    ns::Array contexts;
  } cases[] = {
      {log("", R"(2 "m")"), 8, {}},
      {log("", R"(3 "m")"), 7, {}},
      {log("", R"(4 "m")"), 6, {}},
      {log("", R"("m")"), 6, {}},
      {log("", R"(5 "m")"), 4, {}},
      {log("", R"(5.9 "m")"), 4, {}},
      {log("silent", R"(5 "m")"), 5, {}},
      {log("unmonitored", R"(5 "m")"), 3, {}},
      {log("", R"(6 "m")"), 1, {}},
      {log("silent", R"(6 "m")"), 2, {}},
      {log("unmonitored", R"(6 "m")"), 0, {}},
      {log("silent", R"(2 "m")"), 8, {}},
      {log("", R"(1 "m")"), 6, {}},
      {log("", R"(7 "m")"), 6, {}},
      {log("", R"(Infinity "m")"), 6, {}},
      {log("", R"(NaN "m")"), 6, {}},
      {log("", R"(6 "m" 1 "b" true "ignored" "too")"), 1, {"1", "b", "true"}},
  };
  for (const auto& c : cases) {
    // One per case, so that the single report expected below is this program's.
    MonitorReports reports;
    EXPECT_EQ(run(c.program), "undefined") << c.program;
    const auto all = reports.all();
    ASSERT_EQ(all.size(), 1u) << c.program;
    EXPECT_EQ(all[0].level, c.level) << c.program;
    EXPECT_EQ(all[0].code, 24005) << c.program;
    EXPECT_EQ(all[0].message, "m") << c.program;
    EXPECT_EQ(all[0].contexts, c.contexts) << c.program;
  }
}

// A line break or other control character in a program's text is escaped
// once, by the system log, not twice.
TEST_F(VUZPixieLoggerTest, ControlCharactersArePrintedEscapedOnce) {
  MonitorReports reports;
  EXPECT_EQ(run(log("", R"(6 "first\nsecond\u0007" "\ttab")")), "undefined");
  ASSERT_EQ(reports.all().size(), 1u);
  EXPECT_EQ(reports.all()[0].message, "first\nsecond\a");
  EXPECT_EQ(countLogged(R"([I-ACS024005] first\nsecond\x07: \ttab)"), 1u);
  EXPECT_EQ(countLogged(R"(\\)"), 0u);
}

}  // namespace
