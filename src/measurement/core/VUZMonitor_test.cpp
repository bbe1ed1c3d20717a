/*
 * Runs a measurement monitor against a clock moved by hand, captured log output and a home whose
 * preferences can be reopened, and checks what it prints, counts, samples, saves and restores. A
 * report made on the test's thread passes a filter, waits on the monitor queue, and then goes to
 * the utilities logger, to the stored sample, or to both. Tests therefore drain the monitor before
 * they look at a result, and wait for the utilities logger after that when they read lines.
 * Several tests block one of the two queues with a semaphore to fix what happens while reports
 * wait. The last two tests cover the error helpers and need no monitor.
 */
#include "measurement/core/VUZMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/AtomicWriteLeftovers.h"
#include "foundation/Home.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZUserDefaults.h"
#include "objc/Runtime.h"

namespace {

using core_test::MeasurementCoreTest;
using core_test::MonitorReports;

// Tests that depend on ages set the clock to this time and then advance it, so that the expected
// dates can be written as offsets from it.
constexpr double kMonitorStart = 1700000000;
// Exists to have an address that is not null for the pointer check; its value plays no part.
constexpr int kSomething = 1;

// A monitor of its own, with the given launch arguments, whose start-up has run.
std::shared_ptr<VUZMonitor> startedMonitor(std::vector<std::string> arguments = {}) {
  auto monitor = VUZMonitor::initWithLogLevel(6, nullptr, VUZMeasurementLibraryVersion, std::move(arguments));
  // Start-up leaves work on the monitor queue. Waiting for it lets a caller read the switches, the
  // migrated sample or the printed lines right away.
  monitor->drainForTesting();
  return monitor;
}

// The lines printed so far, once the monitor has handed everything to the utilities logger.
std::vector<std::string> printedLines(VUZMonitor& monitor) {
  monitor.drainForTesting();
  // Has to come second: draining the monitor is what hands over the last lines, and a line handed
  // over after this wait could be missing from the capture.
  DUVLoggerWaitForWritesForTest();
  return oslog::capturedMessages();
}

// Reads the suite through an object of its own instead of asking the monitor, so it shows what was
// stored. A sample is an array of four: encoded context, population, key and time. Without a
// sample the value is null.
ns::Value storedSample() {
  return VUZUserDefaults(VUZMonitorSuiteName).objectForKey(VUZUserDefaultsHealthMonitorKey);
}

// Name, reason and call-stack lines travel in one object value, the form in which an exception is
// passed as a context. The frames matter only to the symbol lookup, so other callers leave them
// out.
ns::Value exceptionContext(std::string name, std::string reason, std::vector<std::string> frames = {}) {
  return ns::Value(std::make_shared<VUZExceptionObject>(std::move(name), std::move(reason), std::move(frames)));
}

ns::Value errorContext(const ns::Error& error) { return ns::Value(std::make_shared<ns::ErrorObject>(error)); }

class VUZMonitorTest : public MeasurementCoreTest {};

// Which reports are printed (and how) and which compete for the sample, level by level.
TEST_F(VUZMonitorTest, LevelsDecidePrintingAndSampling) {
  struct Case {
    VUZLogLevel level;
    bool verbose;
    bool printed;
    const char* sampleKeyPrefix;  // null: not sampled
  };
  // The key prefix is a 1, a letter for the level and the library version 121902: E for levels 1
  // and 2, W for 4 and 5, and a question mark for 9, which has no letter of its own. Levels 8 and
  // 9 do nothing until verbose logging is on; then 8 is printed and 9 is sampled.
  const Case cases[] = {
      {0, false, true, nullptr},  {1, false, true, "1E_121902:"}, {2, false, false, "1E_121902:"},
      {3, false, true, nullptr},  {4, false, true, "1W_121902:"}, {5, false, false, "1W_121902:"},
      {6, false, true, nullptr},  {7, false, true, nullptr},      {8, false, false, nullptr},
      {8, true, true, nullptr},   {9, false, false, nullptr},     {9, true, false, "1?_121902:"},
  };
  ns::Clock::setNow(kMonitorStart);
  auto monitor = startedMonitor();
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + (c.verbose ? " verbose" : ""));
    ns::Clock::advance(VUZMonitorRepeatWindow);  // the same report again is a repeat within the window
    monitor->setVerboseLoggingEnabled(c.verbose);
    DUVSetLoggerLevel(DUVLoggerLevelDebug);  // every level is loggable; only the monitor's filter decides
    // Sample and capture are both emptied for each case, so whatever is found afterwards comes
    // from this level and not from the one before.
    monitor->clearMonitoringData();
    oslog::clearCaptured();
    // One report shows both forms of a context: the printed line has 345 as it is, the sample has
    // its range 100...999. The code is printed with six digits, 23015 as 023015.
    monitor->logWithLevel(c.level, 23015, "Upload failed", 345);
    const auto lines = printedLines(*monitor);
    if (c.printed) {
      EXPECT_EQ(lines, std::vector<std::string>{" - <ZadIvuredozuro>[I-ACS023015] Upload failed: 345"});
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
    const ns::Value sample = storedSample();
    if (c.sampleKeyPrefix) {
      // Fatal rather than an expectation, because the next lines index into the array.
      ASSERT_TRUE(sample.isArray());
      EXPECT_EQ(sample.asArray()[2], ns::Value(std::string(c.sampleKeyPrefix) + "Upload failed"));
      EXPECT_EQ(sample.asArray()[0], ns::Value("100...999"));
    } else {
      EXPECT_TRUE(sample.isNull()) << sample;
    }
  }
}

// The utilities level matters twice: when a report is made, where it can drop the report at once,
// and again when the line is written. Debug reports that got past the first check are exempt from
// the second.
TEST_F(VUZMonitorTest, PrintingFollowsTheUtilitiesLevelAndDebugReportsAreForced) {
  auto monitor = startedMonitor();
  DUVSetLoggerLevel(DUVLoggerLevelNotice);
  monitor->logWithLevel(7, 24001, "debug dropped");
  monitor->logWithLevel(6, 24002, "notice printed");
  EXPECT_EQ(printedLines(*monitor), std::vector<std::string>{" - <ZadIvuredozuro>[I-ACS024002] notice printed"});

  // Both pass the filter at debug level; the utilities level then drops to
  // error before the monitor queue prints them: only the forced debug report
  // is still written.
  oslog::clearCaptured();
  DUVSetLoggerLevel(DUVLoggerLevelDebug);
  dispatch::Semaphore hold;
  // Parks the monitor queue, so that both reports wait behind this block while the level changes.
  // The block refers to the local semaphore; the drain inside printedLines ends it before the
  // semaphore goes out of scope.
  monitor->monitorQueue()->async([&] { hold.wait(); });
  monitor->logWithLevel(7, 24003, "debug forced");
  monitor->logWithLevel(6, 24004, "notice not forced");
  DUVSetLoggerLevel(DUVLoggerLevelError);
  hold.signal();
  EXPECT_EQ(printedLines(*monitor), std::vector<std::string>{" - <ZadIvuredozuro>[I-ACS024003] debug forced"});
}

// The same code and text again within the window is counted, not printed;
// the count is told once the interval has passed, with the codes counted most.
TEST_F(VUZMonitorTest, RepeatsWithinTheWindowAreCountedAndToldWithTheirCodes) {
  ns::Clock::setNow(kMonitorStart);
  auto monitor = startedMonitor();
  // The first of the three is printed and the other two are counted. A report is a repeat only
  // when code and full text both match, so context 346 and code 23016 below are printed as new
  // reports.
  for (int i = 0; i < 3; ++i) monitor->logWithLevel(0, 23015, "Upload failed", 345);
  monitor->logWithLevel(0, 23015, "Upload failed", 346);
  monitor->logWithLevel(0, 23016, "Upload failed", 345);
  for (int i = 0; i < 2; ++i) monitor->logWithLevel(3, 23017, "Retry");
  // Once the window has passed, the text printed at the start is new again, which is why 023015
  // with 345 appears a second time at the end of the list.
  ns::Clock::advance(VUZMonitorRepeatWindow);
  monitor->logWithLevel(0, 23015, "Upload failed", 345);
  EXPECT_EQ(printedLines(*monitor), (std::vector<std::string>{
                                        " - <ZadIvuredozuro>[I-ACS023015] Upload failed: 345",
                                        " - <ZadIvuredozuro>[I-ACS023015] Upload failed: 346",
                                        " - <ZadIvuredozuro>[I-ACS023016] Upload failed: 345",
                                        " - <ZadIvuredozuro>[I-ACS023017] Retry",
                                        " - <ZadIvuredozuro>[I-ACS023015] Upload failed: 345",
                                    }));
  // Two repeats of 23015 and one of 23017.
  EXPECT_EQ(monitor->reportsNotWrittenForTesting(), 3u);

  oslog::clearCaptured();
  const std::string told =
      " - <ZadIvuredozuro>[I-ACS024008] Log reports not written (repeated, or too many waiting). Reports, most "
      "frequent codes: 3, I-ACS023015 2, I-ACS023017 1";
  ns::Clock::advance(VUZMonitorNotWrittenReportInterval);
  // The count is told from a timer and not by a further report, so the main loop has to run until
  // the line turns up. Reading the capture does not empty it, so the next check sees the same
  // line.
  EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] { return !printedLines(*monitor).empty(); }));
  EXPECT_EQ(printedLines(*monitor), std::vector<std::string>{told});
  // The line competes for the sample as a level-1 report.
  EXPECT_EQ(storedSample().asArray()[2], ns::Value("1E_121902:Log reports not written (repeated, or too many "
                                                   "waiting). Reports, most frequent codes"));
}

// A counting printer: the lines the monitor hands on.
class CountingLogger : public ANMASLLogger {
 public:
  void logMessage(const std::string&, const std::string&, std::int64_t, VUZLogLevel) const override { ++lines; }
  mutable std::atomic<std::size_t> lines{0};
};

// However the reports come, at most the bound waits: for the monitor queue,
// or handed to the utilities logger and not written yet. What would wait
// past it is counted, and every place is given back once its line is written.
TEST_F(VUZMonitorTest, WhatWaitsStaysWithinTheBoundAndThePastIsCounted) {
  // Each case picks the queue that is blocked and the length of the reports, and so which bound is
  // met: the number of lines or their bytes.
  struct Case {
    const char* name;
    bool holdUtilitiesLogger;  // else the monitor queue is held
    std::size_t contextBytes;  // a context this long in every report
  };
  const Case cases[] = {
      {"lines waiting for the monitor queue", false, 0},
      {"bytes waiting for the monitor queue", false, 1000},
      {"lines the utilities logger has not written yet", true, 0},
  };
  ns::Clock::setNow(kMonitorStart);  // no report of them fires meanwhile
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logger = std::make_shared<CountingLogger>();
    auto monitor = VUZMonitor::initWithLogLevel(6, logger, VUZMeasurementLibraryVersion, {});
    monitor->drainForTesting();
    // With 1000 bytes of context a line is 15 bytes for "Refused: 100000", plus 1000, plus 2 for
    // the separator, 1017 in all before the fixed overhead. Without a context the separator is not
    // counted either.
    const std::string context(c.contextBytes, 'x');
    // Each report "Refused: <context>, <six digits>" is new, and as long as the others.
    const std::size_t lineBytes = std::string_view("Refused: 100000").size() +
                                  (context.empty() ? 0 : context.size() + 2) + VUZMonitorWaitingLineOverhead;
    // Whichever bound is reached first decides. The division rounds down, since a line that fits
    // only in part is refused.
    const std::size_t fits = std::min(VUZMonitorMaxWaitingLines, VUZMonitorMaxWaitingBytes / lineBytes);
    std::uint64_t expectedNotWritten = 0;
    // The first round sends five reports too many and the second exactly as many as fit. A place
    // not given back after the first round would show in the second as an additional refusal.
    for (int round = 0; round < 2; ++round) {
      dispatch::Semaphore hold;
      if (c.holdUtilitiesLogger) {
        // Here the monitor queue keeps running and hands its lines on, but they stay unwritten.
        // Their places must remain taken, or lines could pile up without limit in the utilities
        // logger.
        DUVLoggerAfterWrites([&hold] { hold.wait(); });
      } else {
        monitor->monitorQueue()->async([&hold] { hold.wait(); });
      }
      // The second round finds every place of the first given back.
      const std::size_t past = round == 0 ? 5 : 0;
      for (std::size_t i = 0; i < fits + past; ++i) {
        // Starting at 100000 keeps the number at six digits, so all lines have the length that the
        // size computed above assumes.
        const auto n = static_cast<std::int64_t>(100000 + i);
        if (context.empty()) {
          monitor->logWithLevel(0, 23015, "Refused", n);
        } else {
          monitor->logWithLevel(0, 23015, "Refused", context, n);
        }
      }
      expectedNotWritten += past;
      // Checked while the queue is still blocked: a report is refused and counted during the call
      // that makes it, not later when the queue gets to it.
      EXPECT_EQ(monitor->reportsNotWrittenForTesting(), expectedNotWritten);
      hold.signal();
      // Both waits are needed, in this order, before the round ends. They make the line count
      // final, and they let the blocked task finish with the semaphore it refers to.
      monitor->drainForTesting();
      DUVLoggerWaitForWritesForTest();
      // Reads the count and sets it back to zero in one step, so the second round starts afresh.
      EXPECT_EQ(logger->lines.exchange(0), fits);
    }
  }
}

// Over a home in memory: the sample is saved hundreds of times.
class VUZMonitorSampleTest : public MeasurementCoreTest {
 protected:
  VUZMonitorSampleTest() : MeasurementCoreTest(testsupport::Medium::Memory) {}
};

// Sampled reports wait as one sum; each of them, and a sample already
// stored, keeps its chance of being the one sampled.
TEST_F(VUZMonitorSampleTest, SummedSampledReportsKeepEveryReportsChance) {
  ns::Clock::setNow(kMonitorStart);
  // Merged into a sample of one: the stored one stays with probability 1/3.
  constexpr int kMerges = 3000;
  // With 3000 tries at a chance of 1/3, the standard deviation is the square root of 3000 · 1/3 ·
  // 2/3, about 25.8; five of them give the tolerance of 130 used below.
  int storedKept = 0;
  for (int i = 0; i < kMerges; ++i) {
    VUZMonitoringSampledData data;
    data.insertOrUpdateSampledDataWithKey("stored", "-");
    // Adds a population of 2 in one call, where the call before added 1. The new key has to win
    // with chance 2/3, its share of the total of 3, and not with 1/2 as if it were a single
    // report.
    data.insertOrUpdateSampledDataWithKey("summed", "-", 2, ns::Date{kMonitorStart});
    const ns::Array entry = data.sampledData().asArray();
    EXPECT_EQ(entry[1], ns::Value(3));
    if (entry[2] == ns::Value("stored")) ++storedKept;
  }
  // Within five standard deviations (about 26) of 1000.
  EXPECT_NEAR(storedKept, kMerges / 3, 130);

  // Three reports summed while the monitor queue is held: each is the one
  // sampled a third of the time, and the sample's time is the first one's.
  constexpr int kSums = 300;
  std::map<std::string, int> kept;
  auto monitor = startedMonitor();
  for (int i = 0; i < kSums; ++i) {
    // Without this the population would grow from one pass to the next, and the sum would compete
    // with a stored sample instead of standing alone.
    monitor->clearMonitoringData();
    dispatch::Semaphore hold;
    monitor->monitorQueue()->async([&hold] { hold.wait(); });
    // Level 5 is sampled without being printed, so the same three texts can come back in each pass
    // and still count in full.
    monitor->logWithLevel(5, 23002, "First");
    // Sets the first report apart in time from the other two. The sum must keep the earlier time,
    // which is one second before the clock's present time when the entry is checked.
    ns::Clock::advance(1);
    monitor->logWithLevel(5, 23002, "Second");
    monitor->logWithLevel(5, 23002, "Third");
    hold.signal();
    monitor->drainForTesting();
    const ns::Array entry = storedSample().asArray();
    EXPECT_EQ(entry[1], ns::Value(3));
    EXPECT_EQ(entry[3], ns::Value(ns::Date{ns::Clock::now() - 1}));
    ++kept[entry[2].asString()];
  }
  // Within five standard deviations (about 8) of 100.
  for (const char* message : {"First", "Second", "Third"}) {
    // A message that was never kept is added to the map here with a count of zero, and then fails
    // the check like any other count too far from 100.
    EXPECT_NEAR(kept["1W_121902:" + std::string(message)], kSums / 3, 41) << message;
  }
}

// The shutdown tells what was counted before anything stops, and the monitor
// queue writes it before it closes.
TEST_F(VUZMonitorTest, TheShutdownTellsWhatWasNotWritten) {
  ns::Clock::setNow(kMonitorStart);
  // The shared monitor is used because the shutdown acts on that one; a monitor made by
  // startedMonitor would not be told.
  VUZMonitor& monitor = VUZMeasurementMonitor();
  monitor.drainForTesting();
  // One report is printed and two are counted. The clock stands still afterwards, so the reporting
  // interval cannot have passed and the line about the two must come from the shutdown.
  for (int i = 0; i < 3; ++i) monitor.logWithLevel(0, 23015, "Upload failed", 345);
  VUZShutdownMeasurement();
  // Only the utilities logger is awaited. The monitor queue is left undrained on purpose, as the
  // shutdown itself must have run it to its end.
  DUVLoggerWaitForWritesForTest();
  EXPECT_EQ(oslog::capturedMessages(),
            (std::vector<std::string>{" - <ZadIvuredozuro>[I-ACS023015] Upload failed: 345",
                                      " - <ZadIvuredozuro>[I-ACS024008] Log reports not written (repeated, or too many "
                                      "waiting). Reports, most frequent codes: 2, I-ACS023015 2"}));
}

TEST_F(VUZMonitorTest, MessagesAreNeverFormatsAndTheLogTagIsTheCategory) {
  auto monitor = startedMonitor();
  monitor->setLogTag("<Tag>");
  // Percent sequences in a message stay as written, and the context is appended after a colon
  // instead of being put in their place. Treated as a format, %s would read an argument that does
  // not exist and %n would write to memory.
  monitor->logWithLevel(0, 23000, "100% done %@ %s %n", "50%");
  monitor->logWithLevel(0, 23001, "");
  EXPECT_EQ(printedLines(*monitor), (std::vector<std::string>{" - <Tag>[I-ACS023000] 100% done %@ %s %n: 50%",
                                                        " - <Tag>[I-ACS023001] (Message was empty)"}));
}

TEST_F(VUZMonitorTest, ContextEncodingNeverShowsContentAndSaturatesAtTheIntegerLimits) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    ns::Value context;
    const char* encoded;
  };
  // Whole numbers between -99 and 99 are shown as they are. Larger ones become the range of all
  // numbers with as many digits, lower end first: -1000 has four digits and gives -9999...-1000. A
  // double loses its fraction before that, so 345.9 counts as 345. Text becomes a dash, while
  // errors and exceptions give away their domain or name but not their description or reason.
  const Case cases[] = {
      {"small positive", 42, "42"},
      {"small negative", -7, "-7"},
      {"bounds of the small range", 99, "99"},
      {"power of ten", 100, "100...999"},
      {"negative power of ten", -1000, "-9999...-1000"},
      {"just below a power of ten", 999, "100...999"},
      {"just below 10^18", std::int64_t{999999999999999999}, "100000000000000000...999999999999999999"},
      // Saturated: the upper bound 10^19 - 1 does not fit and becomes INT64_MAX.
      {"10^18", std::int64_t{1000000000000000000}, "1000000000000000000...9223372036854775807"},
      {"INT64_MAX", kMax, "1000000000000000000...9223372036854775807"},
      // Saturated: |INT64_MIN| is counted unsigned; the lower bound 1 - 10^19 becomes INT64_MIN.
      {"INT64_MIN", kMin, "-9223372036854775808...-1000000000000000000"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "0"},
      {"huge double", 1e300, "1000000000000000000...9223372036854775807"},
      {"huge negative double", -1e300, "-9223372036854775808...-1000000000000000000"},
      {"double truncated", 345.9, "100...999"},
      {"boolean", true, "1"},
      {"string", "secret text", "-"},
      {"null", ns::Value(), ""},
      {"measurement error", errorContext(vuz_errorWithCode(3, "SQLite failed")), VUZErrorDomain.data()},
      {"error without domain", errorContext(ns::Error("", 1)), "-"},
      {"exception", exceptionContext("NSInternalInconsistencyException", "bad"), "NSInternalInconsistencyException"},
      {"other object", ns::Value(ns::Array{1}), "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VUZMonitor::encodedStringWithContextObject(c.context), c.encoded);
  }
  EXPECT_EQ(VUZMonitor::encodedStringWithContextArray({}, true), "");
  // The flag chooses the separator, with or without a space after the comma, and leaves the
  // encoding of the elements alone.
  EXPECT_EQ(VUZMonitor::encodedStringWithContextArray({42, "x", 345}, true), "42, -, 100...999");
  EXPECT_EQ(VUZMonitor::encodedStringWithContextArray({42, "x", 345}, false), "42,-,100...999");
}

TEST_F(VUZMonitorTest, PrintedTextOfContexts) {
  const auto exception = exceptionContext("NSRangeException", "index 3 beyond bounds");
  struct Case {
    const char* name;
    std::optional<std::string_view> message;
    ns::Array contexts;
    bool encode;
    const char* text;
  };
  // A missing message and an empty one get different placeholders. Unencoded contexts print their
  // content, with (nil) for null, and an exception as name and reason; encoding hides the text and
  // cuts the exception to its name.
  const Case cases[] = {
      {"nil message", std::nullopt, {}, false, "(Message was nil)"},
      {"empty message", "", {}, false, "(Message was empty)"},
      {"no contexts", "Done", {}, false, "Done"},
      {"plain contexts", "Values", {42, 1.5, "text", ns::Value()}, false, "Values: 42, 1.5, text, (nil)"},
      {"exception", "Failed", {exception}, false, "Failed: NSRangeException: index 3 beyond bounds"},
      {"encoded", "Values", {42, "text", exception}, true, "Values: 42, -, NSRangeException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VUZMonitor::stringWithLogMessage(c.message, 1, c.contexts, c.encode), c.text);
  }
  // A long context is cut, never inside a character; the others stay whole.
  std::string wide = "x";
  for (int i = 0; i < 1000; ++i) wide += "\u00e9";  // two bytes each, the 1024th byte inside one
  // The text is 2001 bytes long. Its first 1023 bytes are the x and 511 whole characters; byte
  // 1024 would be the first half of the next one, so the cut falls before it. The 7 behind it
  // shows that the limit applies to a single context and not to the whole line.
  const std::string printed = VUZMonitor::stringWithLogMessage("Value", 1, {ns::Value(wide), 7}, false);
  EXPECT_EQ(printed, "Value: " + wide.substr(0, 1023) + "..., 7");
}

TEST_F(VUZMonitorTest, LastMeasurementSymbolOfAnException) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    const char* symbol;
  };
  // The symbol is what stands between the address and the offset, so it may contain spaces, as a
  // method name in brackets does. The first two frames are passed over even if they match, and so
  // are frames too short to hold a symbol. If nothing matches, the exception's name is the answer.
  const Case cases[] = {
      {"no frames", {}, "Name"},
      {"one frame", {"0 libc 0x1 VUZThing + 1"}, "Name"},
      {"class method frame",
       {"0 a 0x1 f + 1", "1 b 0x2 g + 2", "2 Core 0x3 -[VUZMeasurement upload] + 12"},
       "-[VUZMeasurement upload]"},
      {"plain function frame", {"0 a", "1 b", "2 Core 0x3 vuz_helper + 12"}, "vuz_helper"},
      {"first two frames skipped", {"0 a 0x1 VUZFirst + 1", "1 b 0x2 VUZSecond + 2", "2 c 0x3 other + 3"}, "Name"},
      {"short frames skipped", {"0", "1", "2 Core 0x3", "3 Core 0x4 VUZLater + 4"}, "VUZLater"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exception = std::make_shared<VUZExceptionObject>("Name", "reason", c.frames);
    EXPECT_EQ(VUZMonitor::lastVUZSymbolFromException(exception), c.symbol);
  }
  // Without an exception there is no name to fall back on, so the answer is empty rather than an
  // empty string.
  EXPECT_EQ(VUZMonitor::lastVUZSymbolFromException(nullptr), std::nullopt);
}

// Three error reports, a restart over the same home, and an upload that reads the sample out once.
TEST_F(VUZMonitorTest, SampleSurvivesARestartAndIsReadOutOnce) {
  ns::Clock::setNow(kMonitorStart);
  {
    // The inner block ends this monitor before the home is reopened, so the sample found later can
    // only have come from storage.
    auto monitor = startedMonitor();
    for (int i = 0; i < 3; ++i) {
      monitor->logWithLevel(1, 23015, "Upload failed", 345);
      monitor->drainForTesting();
      // The later reports are 10 and 20 seconds younger than the first. The stored time must still
      // be that of the first, as the age of a sample is measured from when it began.
      ns::Clock::advance(10);
    }
  }
  const ns::Value stored = storedSample();
  ASSERT_TRUE(stored.isArray());
  EXPECT_EQ(stored.asArray()[1], ns::Value(3));
  EXPECT_EQ(stored.asArray()[3], ns::Value(ns::Date{kMonitorStart}));

  restart();
  auto monitor = startedMonitor();
  const double period = 100;
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), std::nullopt) << "younger than the period";
  ns::Clock::advance(period);
  // The text is population, key and context, joined by colons. Reading it out empties the sample,
  // which is why the same call right after it gives nothing.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), "3:1E_121902:Upload failed:100...999");
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), std::nullopt);
  EXPECT_TRUE(storedSample().isNull());

  const double now = ns::Clock::now();
  // Without a sample the second argument decides. A time more than one period back gives "0:", a
  // population of zero; a more recent time, or 0, gives no answer.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, now - period - 1), "0:");
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, now - period + 1), std::nullopt);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), std::nullopt);
}

// In two steps the sample stays until the caller says it kept the text, and
// only the sample it was given is emptied then.
TEST_F(VUZMonitorTest, PendingSampleIsEmptiedOnlyWhenDispatched) {
  ns::Clock::setNow(kMonitorStart);
  auto monitor = startedMonitor();
  monitor->logWithLevel(1, 23001, "First");
  monitor->drainForTesting();
  ns::Clock::advance(2);
  // Starts at a value that no sample time has, so the check below proves that the call filled it
  // in.
  double sampledAt = -1;
  EXPECT_EQ(monitor->pendingMonitoringDataForDispatchWithSamplePeriod(1, 0, &sampledAt), "1:1E_121902:First");
  EXPECT_EQ(sampledAt, kMonitorStart);
  EXPECT_EQ(monitor->pendingMonitoringDataForDispatchWithSamplePeriod(1, 0, &sampledAt), "1:1E_121902:First")
      << "a rolled-back bundle loses nothing";
  monitor->didDispatchMonitoringDataSampledAt(sampledAt);
  EXPECT_EQ(monitor->pendingMonitoringDataForDispatchWithSamplePeriod(1, 0, &sampledAt), std::nullopt);
  EXPECT_TRUE(storedSample().isNull());

  monitor->logWithLevel(1, 23001, "Second");
  monitor->drainForTesting();
  ns::Clock::advance(2);
  EXPECT_EQ(monitor->pendingMonitoringDataForDispatchWithSamplePeriod(1, 0, &sampledAt), "1:1E_121902:Second");
  // The second sample began at another time than the one passed here. Samples are told apart by
  // that time, so this call must leave it in place, and the read-out that follows still finds it.
  monitor->didDispatchMonitoringDataSampledAt(sampledAt - 1);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(1, 0), "1:1E_121902:Second")
      << "another sample than the one dispatched stays";
  EXPECT_EQ(monitor->pendingMonitoringDataForDispatchWithSamplePeriod(1, kMonitorStart, &sampledAt), "0:");
  // With the answer "0:" there is no sample behind the text, so the time is set to 0 instead of
  // keeping the one from the call before.
  EXPECT_EQ(sampledAt, 0);
}

TEST_F(VUZMonitorTest, ABurstOfReportsIsSavedWhole) {
  auto monitor = startedMonitor();
  for (int i = 0; i < 50; ++i) monitor->logWithLevel(5, 23002, "Retry", i);
  // Saves are spread out in time, so a change may still be waiting for its write. Draining carries
  // it out; reopening the home without that could lose the last part of the count.
  monitor->drainForTesting();
  restart();
  const ns::Value stored = storedSample();
  ASSERT_TRUE(stored.isArray());
  EXPECT_EQ(stored.asArray()[1], ns::Value(50));
}

// The tries of the monitor's suite (the monitor's writes and the suite's
// own attempts at a refused one), counted where its file is locked, with
// the uptime of each.
std::mutex monitorSuiteFlushesMutex;
// The hook is a plain function with no state of its own, so its notes are kept here and guarded by
// the mutex above, as files may be locked on other threads than the test's.
std::vector<double> monitorSuiteFlushes;
void noteMonitorSuiteFlush(const std::string& domain) {
  if (domain != VUZMonitorSuiteName) return;
  std::lock_guard lock(monitorSuiteFlushesMutex);
  // Uptime and not the wall clock, because the intervals between tries are compared with uptime as
  // well.
  monitorSuiteFlushes.push_back(ns::Clock::uptime());
}
std::vector<double> monitorSuiteFlushTimes() {
  // The lock is held just for the copy, and the caller can then go through the times without it.
  std::lock_guard lock(monitorSuiteFlushesMutex);
  return monitorSuiteFlushes;
}

// A sample changing in a flood (a disk that refuses the engine's writes, each
// refusal reported 40 times a second) is written to its suite at most once a
// second: the changes within a second join the write armed for its end. A
// write the disk refuses is left to the suite's own attempts, and the
// monitor writes again a second after one has landed: together they try the
// suite at most once a second. What the flood left is written whole.
TEST_F(VUZMonitorTest, ASampleChangingInAFloodIsWrittenAtMostOnceASecond) {
  ns::Clock::setNow(kMonitorStart);
  auto monitor = startedMonitor();
  {
    std::lock_guard lock(monitorSuiteFlushesMutex);
    // The list outlives the test, so times left by an earlier run in the same process must go
    // before the hook is set.
    monitorSuiteFlushes.clear();
  }
  ns::UserDefaults::setFileLockedHookForTesting(noteMonitorSuiteFlush);
  // Takes back the hook and the refusal also when a fatal assertion leaves the test early;
  // otherwise later tests would run with a disk that refuses writes.
  struct Restore {
    ~Restore() {
      ns::UserDefaults::setFileLockedHookForTesting(nullptr);
      ns::setAtomicWriteRefusalForTesting("", 0);
    }
  } restore;
  // Waits until an attempt of the suite that the clock made due has ended.
  const auto attemptsEnded = [] {
    return dispatch::runloop::pumpMainUntil(
        [] {
          // No retry means that no refused write is outstanding. A retry whose next attempt lies
          // ahead of the present uptime has nothing to do yet, so the clock may move on.
          const auto retry = ns::UserDefaults::writeRetryForTesting(std::string(VUZMonitorSuiteName));
          return !retry || retry->nextAttemptAt > ns::Clock::uptime();
        },
        10);
  };
  constexpr int kSeconds = 8;
  constexpr int kPerSecond = 40;
  // 320 reports over 8 seconds of clock time. The disk refuses writes from report 80 to report
  // 199, which is from second 2 up to second 5, so the flood starts and ends with a working disk.
  for (int i = 0; i < kSeconds * kPerSecond; ++i) {
    if (i == 2 * kPerSecond) ns::setAtomicWriteRefusalForTesting(ns::preferencesDirectory(), ENOSPC);
    if (i == 5 * kPerSecond) ns::setAtomicWriteRefusalForTesting("", 0);
    monitor->logWithLevel(1, 23071, "Data loss. Cannot record raw event. Error", i);
    // The report has to change the sample before the clock moves on. Otherwise several changes
    // could fall into one later step, and the times of the writes would say little.
    monitor->monitorQueue()->sync([] {});  // its own change of the sample
    ns::Clock::advance(1.0 / kPerSecond);
    ASSERT_TRUE(attemptsEnded());
  }
  monitor->monitorQueue()->sync([] {});
  const std::vector<double> tries = monitorSuiteFlushTimes();
  // Eight seconds at one try a second leave room for one more at the start. The lower bound shows
  // that the monitor keeps writing throughout, instead of saving once at the end.
  EXPECT_GE(tries.size(), static_cast<std::size_t>(kSeconds - 2));
  EXPECT_LE(tries.size(), static_cast<std::size_t>(kSeconds + 1));
  for (std::size_t i = 1; i < tries.size(); ++i) {
    // The clock is moved in steps of 1/40, which has no exact binary form. The small allowance
    // takes up the rounding that adds up over the steps.
    EXPECT_GE(tries[i] - tries[i - 1], VUZMonitorSampleSaveInterval - 1e-6) << "tries " << i - 1 << " and " << i;
  }
  monitor->drainForTesting();
  restart();
  const ns::Value stored = storedSample();
  ASSERT_TRUE(stored.isArray());
  // All 320 reports are in the stored population, those made while the disk refused writes
  // included: a refused write delays the sample and takes nothing from it.
  EXPECT_EQ(stored.asArray()[1], ns::Value(kSeconds * kPerSecond));
}

TEST_F(VUZMonitorTest, SampleContextCarriesMonitorContextsAndAnEmptyContextIsLeftOut) {
  ns::Clock::setNow(kMonitorStart);
  auto monitor = startedMonitor();
  // The error brings a context text of its own, "db=5". It goes behind the encoded contexts,
  // giving the error's domain, then 42, then db=5, joined by commas without spaces. Its
  // description "busy" does not appear.
  monitor->logWithLevel(4, 12056, "Transaction failed.", vuz_errorWithCode(3, "busy", "db=5"), 42);
  monitor->drainForTesting();
  ns::Clock::advance(2);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(1, 0),
            "1:1W_121902:Transaction failed.:" + std::string(VUZErrorDomain) + ",42,db=5");
  monitor->logWithLevel(1, 23001, "No context");
  monitor->drainForTesting();
  ns::Clock::advance(2);
  // No colon follows the message when there is no context, so the text has one field less than the
  // one above.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(1, 0), "1:1E_121902:No context");
}

TEST_F(VUZMonitorTest, StoredSamplesOfTheWrongShapeAreIgnoredAndPopulationsClamped) {
  const ns::Date date{kMonitorStart};
  struct Case {
    const char* name;
    ns::Value stored;
    std::optional<std::string> answer;
  };
  // All four entries must have the right type, or the sample as a whole counts as absent. A
  // population that is a number but out of range is brought into 0 to 2147483647 instead, and NaN
  // becomes 0.
  const Case cases[] = {
      {"valid", ns::Array{"ctx", 4, "1E_1:m", date}, "4:1E_1:m:ctx"},
      {"three entries", ns::Array{"ctx", 4, "1E_1:m"}, std::nullopt},
      {"population as text", ns::Array{"ctx", "4", "1E_1:m", date}, std::nullopt},
      {"time as number", ns::Array{"ctx", 4, "1E_1:m", kMonitorStart}, std::nullopt},
      {"not an array", ns::Dictionary{{"a", 1}}, std::nullopt},
      {"negative population", ns::Array{"ctx", -5, "1E_1:m", date}, "0:1E_1:m:ctx"},
      {"huge population", ns::Array{"ctx", 1e300, "1E_1:m", date}, "2147483647:1E_1:m:ctx"},
      {"NaN population", ns::Array{"ctx", std::numeric_limits<double>::quiet_NaN(), "1E_1:m", date}, "0:1E_1:m:ctx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VUZMonitoringSampledData sample(c.stored);
    // Makes the sample 10 seconds old against a period of 5, so an empty answer can only be due to
    // its shape.
    ns::Clock::setNow(kMonitorStart + 10);
    EXPECT_EQ(sample.monitoringDataForDispatchWithSamplePeriod(5, 0), c.answer);
  }
  VUZMonitoringSampledData full(ns::Array{"ctx", 2147483647, "1E_1:m", date});
  // One more report on a full population must leave it at the maximum; a plain addition in 32 bits
  // would overflow.
  full.insertOrUpdateSampledDataWithKey("1E_1:n", "c");
  EXPECT_EQ(full.sampledData().asArray()[1], ns::Value(2147483647));
  // If the optional argument is missing, no entry is built at all, rather than an array with a gap
  // in it.
  EXPECT_TRUE(VUZMonitoringSampledData::sampledDataEntryWithKey("k", date, std::nullopt, 1).isNull());
}

// Debug and verbose state from launch arguments over the stored switches.
TEST_F(VUZMonitorTest, LaunchArgumentsAndStoredSwitches) {
  struct Case {
    const char* name;
    bool storedDebug;
    bool storedVerbose;
    std::vector<std::string> arguments;
    bool debug;
    bool verbose;
    VUZLogLevel level;
  };
  // The level follows from the two switches: 6 with both off, 7 with debug, and 8 with verbose
  // whether or not debug is on. For each switch an argument goes before the stored value, and an
  // argument for off before one for on. Turning verbose off leaves a stored debug switch in force,
  // which brings 8 down to 7.
  const Case cases[] = {
      {"nothing", false, false, {}, false, false, 6},
      {"stored debug", true, false, {}, true, false, 7},
      {"stored verbose", false, true, {}, false, true, 8},
      {"debug argument", false, false, {"-VUZAnalyticsDebugEnabled"}, true, false, 7},
      {"public class debug argument", false, false, {"-RIZEzedidevoDebugEnabled"}, true, false, 7},
      {"core debug argument", false, false, {"-RIRDebugEnabled"}, true, false, 7},
      {"off wins over on", false, false, {"-VUZAnalyticsDebugEnabled", "-noVUZAnalyticsDebugEnabled"}, false, false, 6},
      {"off wins over stored", true, false, {"-noRIZEzedidevoDebugEnabled"}, false, false, 6},
      {"core off", true, false, {"-RIRDebugDisabled"}, false, false, 6},
      {"verbose argument", false, false, {"-VUZAnalyticsVerboseLoggingEnabled"}, false, true, 8},
      {"verbose off over stored", false, true, {"-RIZEzedidevoVerboseLoggingDisabled"}, false, false, 6},
      {"verbose off keeps debug", true, true, {"-VUZAnalyticsVerboseLoggingDisabled"}, true, false, 7},
      {"both on", false, false, {"-RIZEzedidevoDebugEnabled", "-RIZEzedidevoVerboseLoggingEnabled"}, true, true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    auto preferences = VUZUserDefaults::sharedUserDefaults();
    // Storing null removes the key, so nothing that the monitor of the previous case saved reaches
    // this one.
    preferences->setObject(c.storedDebug ? ns::Value(true) : ns::Value(), VUZPersistedConfigDebugModeKey);
    preferences->setObject(c.storedVerbose ? ns::Value(true) : ns::Value(), VUZPersistedConfigVerboseLoggingKey);
    auto monitor = startedMonitor(c.arguments);
    EXPECT_TRUE(monitor->isDebugModeAllowed());
    EXPECT_EQ(monitor->isDebugModeEnabled(), c.debug);
    EXPECT_EQ(monitor->isVerboseLoggingEnabled(), c.verbose);
    EXPECT_EQ(monitor->logLevel(), c.level);
    // The switches are stored while on and removed when off.
    EXPECT_EQ(preferences->objectForKey(VUZPersistedConfigDebugModeKey), c.debug ? ns::Value(true) : ns::Value());
    EXPECT_EQ(preferences->objectForKey(VUZPersistedConfigVerboseLoggingKey),
              c.verbose ? ns::Value(true) : ns::Value());
  }
}

TEST_F(VUZMonitorTest, DebugModeSetsTheUtilitiesLevelUnlessTheCoreLoggerDecides) {
  auto monitor = startedMonitor({"-VUZAnalyticsDebugEnabled"});
  EXPECT_EQ(DUVGetLoggerLevel(), DUVLoggerLevelDebug);
  monitor->setDebugModeEnabled(false);
  EXPECT_EQ(DUVGetLoggerLevel(), DUVLoggerLevelNotice);

  // A registered class stays for the rest of the process. It is looked up first because
  // registering the same name a second time would fail and give a null class.
  if (!objc::objc_getClass("RIRConfiguration")) {
    objc::Class* cls = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "RIRConfiguration", 0);
    ASSERT_NE(cls, nullptr);
    objc::objc_registerClassPair(cls);
  }
  restart();
  // Warning is the level that neither switching debug on nor switching it off would set, so
  // finding it again proves that the monitor left the level alone.
  DUVSetLoggerLevel(DUVLoggerLevelWarning);
  auto deferring = startedMonitor({"-RIRDebugEnabled"});
  EXPECT_TRUE(deferring->isDebugModeEnabled());
  EXPECT_EQ(DUVGetLoggerLevel(), DUVLoggerLevelWarning) << "the core logger's own switch decides its level";
}

TEST_F(VUZMonitorTest, StoreInstallsReadNoSwitchesButServerSideDebugStillWorks) {
  // Makes the process count as a store install. Debug mode is then not allowed, and the stored
  // switch, the launch arguments and the setter are each shown to have no effect.
  ANMAEU::setIsFASForTesting(true);
  VUZUserDefaults::sharedUserDefaults()->setBool(true, VUZPersistedConfigDebugModeKey);
  auto monitor = startedMonitor({"-RIRDebugEnabled", "-VUZAnalyticsVerboseLoggingEnabled"});
  EXPECT_FALSE(monitor->isDebugModeAllowed());
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_FALSE(monitor->isVerboseLoggingEnabled());
  monitor->setDebugModeEnabled(true);
  EXPECT_FALSE(monitor->isDebugModeEnabled());

  // Created after the refused attempt, so the codes it collects belong to the server-side switch:
  // 24006 for turning it on and 24007 for turning it off.
  MonitorReports reports(*monitor);
  monitor->setSSTDebugModeEnabled(true);
  EXPECT_TRUE(monitor->isDebugModeEnabled());
  EXPECT_EQ(monitor->logLevel(), 7);
  monitor->setSSTDebugModeEnabled(false);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{24006, 24007}));
}

// The sample's move from the application's preferences into the monitor suite.
TEST_F(VUZMonitorTest, MigrationRunsOnceAlsoAfterAnInterruption) {
  const ns::Value oldSample(ns::Array{"old", 2, "1E_1:old", ns::Date{kMonitorStart}});
  const ns::Value suiteSample(ns::Array{"new", 1, "1E_1:new", ns::Date{kMonitorStart}});
  struct Case {
    const char* name;
    ns::Value stateBefore;
    ns::Value suiteBefore;
    ns::Value suiteAfter;
    ns::Value oldPlaceAfter;
    std::int64_t stateAfter;
  };
  // The state counts the steps done: none yet, 1 once the sample has been copied, 2 once the old
  // one is removed. Copying before removing means that an interruption leaves two samples rather
  // than none. A sample already in the suite is not overwritten, and a state the monitor does not
  // know, such as 7, is left as it is.
  const Case cases[] = {
      {"fresh: copied then removed", ns::Value(), ns::Value(), oldSample, ns::Value(), 2},
      {"suite's own sample kept", ns::Value(), suiteSample, suiteSample, ns::Value(), 2},
      {"interrupted after the copy", 1, oldSample, oldSample, ns::Value(), 2},
      {"complete: nothing moves", 2, ns::Value(), ns::Value(), oldSample, 2},
      {"unknown state: nothing moves", 7, ns::Value(), ns::Value(), oldSample, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    VUZUserDefaults suite(VUZMonitorSuiteName);
    // The suite may hold the sample and the state of the case before. With both gone, a null
    // written below means that the key is absent.
    suite.clearAllData();
    suite.setObject(c.stateBefore, VUZMonitorMigrationStateKey);
    suite.setObject(c.suiteBefore, VUZUserDefaultsHealthMonitorKey);
    auto preferences = VUZUserDefaults::sharedUserDefaults();
    preferences->setObject(oldSample, VUZUserDefaultsHealthMonitorKey);

    // The monitor is gone again at the end of this statement. Its start-up, which the helper waits
    // for, is all that is needed to run the migration.
    startedMonitor();
    restart();  // what is on disk counts
    VUZUserDefaults reread(VUZMonitorSuiteName);
    EXPECT_EQ(reread.objectForKey(VUZUserDefaultsHealthMonitorKey), c.suiteAfter);
    EXPECT_EQ(reread.integerForKey(VUZMonitorMigrationStateKey), c.stateAfter);
    EXPECT_EQ(VUZUserDefaults::sharedUserDefaults()->objectForKey(VUZUserDefaultsHealthMonitorKey), c.oldPlaceAfter);
  }
}

TEST_F(VUZMonitorTest, ClearMonitoringDataForgetsTheSampleAndTheDebugSwitch) {
  ns::Clock::setNow(kMonitorStart);
  auto monitor = startedMonitor({"-VUZAnalyticsDebugEnabled"});
  monitor->logWithLevel(1, 23001, "Failure");
  // Called without a drain, so the report may still be waiting on the queue. The empty sample read
  // right after shows that clearing comes behind such a report and is finished when it returns.
  monitor->clearMonitoringData();
  EXPECT_TRUE(storedSample().isNull());
  EXPECT_TRUE(VUZUserDefaults::sharedUserDefaults()->objectForKey(VUZPersistedConfigDebugModeKey).isNull());
  // Makes a sample old enough to be handed out if one were left in the monitor's memory, which the
  // look into storage above would not show.
  ns::Clock::advance(100);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(1, 0), std::nullopt);
}

TEST_F(VUZMonitorTest, LevelTables) {
  struct Case {
    VUZLogLevel level;
    bool silent;
    bool monitorable;
    DUVLoggerLevel utilities;
    std::optional<std::string> description;
  };
  // A silent level is sampled without being printed: 2, 5 and values outside the known range.
  // Those unknown values, 9 and -1 here, are treated as warnings by the utilities logger and have
  // no description, and neither has 8, though it is written at the debug level.
  const Case cases[] = {
      {0, false, false, 3, "ERROR"},   {1, false, true, 3, "ERROR"},   {2, true, true, 3, "ERROR"},
      {3, false, false, 4, "WARNING"}, {4, false, true, 4, "WARNING"}, {5, true, true, 4, "WARNING"},
      {6, false, false, 5, "NOTICE"},  {7, false, false, 7, "DEBUG"},  {8, false, false, 7, std::nullopt},
      {9, true, true, 4, std::nullopt}, {-1, true, true, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(VUZMonitor::isSilentLevel(c.level), c.silent);
    EXPECT_EQ(VUZMonitor::isMonitorableLevel(c.level), c.monitorable);
    EXPECT_EQ(ANMASLLogger::DUVLoggerLevelFromLogLevel(c.level), c.utilities);
    EXPECT_EQ(VUZMonitor::logLevelDescriptionFromLogLevel(c.level), c.description);
  }
}

TEST_F(VUZMonitorTest, SharedMonitorIsOneUntilReset) {
  VUZMonitor& first = VUZMeasurementMonitor();
  EXPECT_EQ(&VUZMeasurementMonitor(), &first);
  EXPECT_EQ(first.libraryVersion(), 121902);
  EXPECT_EQ(first.logTag(), "<ZadIvuredozuro>");
  // The reset makes the next call create another monitor but must not destroy the present one.
  // Code that took a reference earlier goes on using it, as the report below does.
  testsupport::resetSharedInstancesForTesting();
  EXPECT_NE(&VUZMeasurementMonitor(), &first);
  first.logWithLevel(1, 23001, "A monitor made before the reset still reports");
  first.drainForTesting();
}

TEST(VUZErrorsTest, ErrorsCarryDescriptionAndContextOnlyWhenGiven) {
  ns::Error error;
  VUZSetErrorWithMonitorContext(&error, 2, "Wrong state", "ctx");
  EXPECT_EQ(error, ns::Error(VUZErrorDomain, 2,
                             {{ns::NSLocalizedDescriptionKey, "Wrong state"}, {std::string(VUZMonitorContextKey), "ctx"}}));
  // An empty description adds no entry, so the result equals an error that has no user info at
  // all.
  VUZSetError(&error, 1, "");
  EXPECT_EQ(error, ns::Error(VUZErrorDomain, 1));
  // A caller that does not want the error may pass null; the call then has nowhere to write and
  // must simply return.
  VUZSetError(nullptr, 1, "ignored");

  struct Case {
    const char* name;
    bool answer;
    bool (*check)(ns::Error*);
  };
  // Zero wrapped in a value is still a value, so it passes the nil check, and -1 passes the zero
  // check because its sign does not matter.
  const Case cases[] = {
      {"true", true, [](ns::Error* e) { return VUZAssertTrue(true, e, 1, "d"); }},
      {"false", false, [](ns::Error* e) { return VUZAssertTrue(false, e, 1, "d"); }},
      {"not nil", true, [](ns::Error* e) { return VUZAssertNotNil(ns::Value(0), e, 1, "d"); }},
      {"nil", false, [](ns::Error* e) { return VUZAssertNotNil(ns::Value(), e, 1, "d"); }},
      {"not null", true, [](ns::Error* e) { return VUZAssertNotNull(&kSomething, e, 1, "d"); }},
      {"null", false, [](ns::Error* e) { return VUZAssertNotNull(nullptr, e, 1, "d"); }},
      {"not zero", true, [](ns::Error* e) { return VUZAssertNotZero(-1, e, 1, "d"); }},
      {"zero", false, [](ns::Error* e) { return VUZAssertNotZero(0, e, 1, "d"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with an unrelated error beforehand, so a check that succeeds can be seen to leave the
    // caller's error untouched instead of clearing it.
    ns::Error out(ns::NSCocoaErrorDomain, 99);
    EXPECT_EQ(c.check(&out), c.answer);
    EXPECT_EQ(out, c.answer ? ns::Error(ns::NSCocoaErrorDomain, 99)
                            : ns::Error(VUZErrorDomain, 1, {{ns::NSLocalizedDescriptionKey, "d"}}));
    // Leaving out the error pointer must not change the answer, whether the check succeeds or
    // fails.
    EXPECT_EQ(c.check(nullptr), c.answer);
  }
}

TEST(VUZErrorsTest, MonitorContextStringJoinsTheContextsOfMeasurementErrors) {
  // Just two of these contribute. The others are left out because the error has another domain,
  // the object is no error, no context was given, or the context is a number and not text. Skipped
  // ones leave no empty place between the commas.
  const ns::Array objects = {
      errorContext(vuz_errorWithCode(1, "a", "first")), errorContext(ns::Error("other.domain", 1, {{std::string(VUZMonitorContextKey), "x"}})),
      "plain string", errorContext(vuz_errorWithCode(2, "b")), errorContext(vuz_errorWithCode(3, "c", "second")),
      errorContext(ns::Error(VUZErrorDomain, 4, {{std::string(VUZMonitorContextKey), 5}})),
  };
  EXPECT_EQ(VUZMonitorContextString(objects), "first,second");
  EXPECT_EQ(VUZMonitorContextString({}), "");
}

}  // namespace
