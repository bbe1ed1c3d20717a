/*
 * Checks the logger from the public calls down to the entries the system log captures: filtering,
 * line format, level mapping, handle reuse, ordering and concurrent use. The logger's state is
 * process-wide, so the fixture resets it and clears the capture around each test. Lines are
 * written later on a serial queue, so the tests read the capture through helpers that first wait
 * for that queue. Unless a test sets a level or initialises the logger itself, its first unforced
 * message does so and leaves the maximum at Notice.
 */
#include "RarureUtilities/DUVLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "RarureUtilities/DUVAppEnvironmentUtil.h"
#include "RarureUtilities/DUVLoggerWrapper.h"
#include "oslog/OSLog.h"

namespace {

const std::string kSubsystem = "com.rarure.utilities.logger";

// Counts how often it is turned into text, to see whether a message was formatted.
class CountingObject : public ns::Object {
 public:
  std::string className() const override { return "CountingObject"; }
  // Called when an argument is formatted for "%@", so the count tells formatting apart from merely
  // wrapping the object in an ns::Value.
  std::string description() const override {
    ++descriptions;
    return "counted";
  }
  mutable std::atomic<int> descriptions{0};
};

class DUVLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Let info and debug entries through the system log, so only our filter decides.
    setenv("TARVOLEN_OS_LOG", "debug", 1);
    oslog::reloadConfiguration();
    oslog::setWritesToStandardError(false);
    DUVLoggerResetForTest();
    // Cleared after the reset, which first drains the queue: a line still waiting there would
    // otherwise land in this test's capture.
    oslog::clearCaptured();
  }
  // Runs even when an ASSERT ends a test body early, so the App Store setting a test made is
  // undone without the body having to reach its end.
  void TearDown() override {
    DUVLoggerResetForTest();
    DUVAppEnvironmentUtil::setAppEncryptedForTest(std::nullopt);
    oslog::clearCaptured();
  }
  static std::vector<oslog::Entry> entries() {
    // Without the wait the capture could be read before the queue has written the lines just
    // submitted.
    DUVLoggerWaitForWritesForTest();
    return oslog::capturedEntries();
  }
  static std::vector<std::string> messages() {
    DUVLoggerWaitForWritesForTest();
    return oslog::capturedMessages();
  }
  // Whether one message at `level` reaches the system log.
  static bool written(DUVLoggerLevel level, bool force) {
    // Empties the capture so that only the probe can make the answer true; a dropped probe submits
    // nothing, and messages() then returns empty.
    oslog::clearCaptured();
    DUVOSLogBasic(level, kSubsystem, "[Test]", force, "I-TST000001", "probe");
    return !messages().empty();
  }
};

TEST_F(DUVLoggerTest, LevelIsZeroUntilInitialisedThenNotice) {
  EXPECT_EQ(DUVGetLoggerLevel(), 0);
  DUVLoggerRegisterVersion("1.0.0");  // does not initialise
  EXPECT_EQ(DUVGetLoggerLevel(), 0);
  DUVLoggerInitialize();
  EXPECT_EQ(DUVGetLoggerLevel(), DUVLoggerLevelNotice);
  DUVSetLoggerLevel(DUVLoggerLevelError);
  // A second real initialisation would put the level back to Notice, 5, instead of leaving 3.
  DUVLoggerInitialize();  // later calls change nothing
  EXPECT_EQ(DUVGetLoggerLevel(), DUVLoggerLevelError);
}

TEST_F(DUVLoggerTest, FilterOverMaximumLevelDebugModeAndForce) {
  struct Case {
    const char* name;
    DUVLoggerLevel maximum;
    bool debug;
    bool force;
    DUVLoggerLevel level;
    bool written;
  };
  const Case cases[] = {
      {"notice passes error", 5, false, false, 3, true},
      {"notice passes notice", 5, false, false, 5, true},
      {"notice drops info", 5, false, false, 6, false},
      {"notice drops debug", 5, false, false, 7, false},
      {"forced debug passes", 5, false, true, 7, true},
      {"error drops warning", 3, false, false, 4, false},
      {"error passes error", 3, false, false, 3, true},
      {"below 3 always passes", 3, false, false, 2, true},
      {"debug maximum passes debug", 7, false, false, 7, true},
      {"above 7 dropped", 7, false, false, 8, false},
      {"above 7 forced", 5, false, true, 8, true},
      {"debug mode passes debug at error maximum", 3, true, false, 7, true},
      {"debug mode passes above 7", 3, true, false, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the reset turns debug mode off again, so without it the rows after the first debug row
    // could not test the filter.
    DUVLoggerResetForTest();
    // Debug mode comes before the maximum because forcing it also sets the maximum to Debug. In
    // the row with maximum 3 and level 7, 7 <= 3 fails and the debug flag alone lets the message
    // through.
    if (c.debug) DUVLoggerForceDebug();
    DUVSetLoggerLevel(c.maximum);
    EXPECT_EQ(written(c.level, c.force), c.written);
  }
}

TEST_F(DUVLoggerTest, DroppedMessagesAreNotFormatted) {
  auto counting = std::make_shared<CountingObject>();
  DUVLoggerInitialize();
  // Dropped by the template's own check, before the argument is converted. The Info call below has
  // its argument ready and is dropped inside DUVOSLogBasic instead, so both early exits are
  // covered.
  DUVOSLogDebug(kSubsystem, "[Test]", false, "I-TST000002", "value %@", counting);
  const ns::Value arg(counting);
  DUVOSLogBasic(DUVLoggerLevelInfo, kSubsystem, "[Test]", false, "I-TST000003", "value %@",
                std::span<const ns::Value>(&arg, 1));
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(counting->descriptions.load(), 0);
  DUVOSLogWarning(kSubsystem, "[Test]", false, "I-TST000004", "value %@", counting);
  EXPECT_EQ(messages(), std::vector<std::string>{" - [Test][I-TST000004] value counted"});
  // The one description belongs to the warning, 4 <= 5; the dropped debug and info messages added
  // none.
  EXPECT_EQ(counting->descriptions.load(), 1);
}

TEST_F(DUVLoggerTest, LineFormatAndEntryFields) {
  DUVOSLogError("com.rarure.vivodivu", "[VivodivuCore]", false, "I-COR000001", "Configured %@ with %ld apps", "default",
                2);
  // Registered after the first line was formatted: that line keeps its empty version even if it is
  // still queued, and only the next one starts with "11.2.0".
  DUVLoggerRegisterVersion("11.2.0");
  DUVOSLogNotice("com.rarure.vivodivu.analytics", "[VivodivuAnalytics]", false, "I-ACS000005", "done");
  auto e = entries();
  ASSERT_EQ(e.size(), 2u);
  // Without a version the line starts with the separator.
  EXPECT_EQ(e[0].message, " - [VivodivuCore][I-COR000001] Configured default with 2 apps");
  EXPECT_EQ(e[0].subsystem, "com.rarure.vivodivu");
  EXPECT_EQ(e[0].category, "[VivodivuCore]");
  EXPECT_EQ(e[0].type, OS_LOG_TYPE_ERROR);
  EXPECT_EQ(e[1].message, "11.2.0 - [VivodivuAnalytics][I-ACS000005] done");
  EXPECT_EQ(e[1].type, OS_LOG_TYPE_DEFAULT);
}

TEST_F(DUVLoggerTest, MessageWithoutArgumentsIsVerbatim) {
  // With no argument span the text is appended untouched, so the stray "%@" and "%ld" need no
  // values.
  DUVOSLogBasic(DUVLoggerLevelNotice, kSubsystem, "[Test]", false, "I-TST000005", "100%% sure %@ %ld");
  // The fixed-level entries always format, even with no arguments.
  DUVOSLogNotice(kSubsystem, "[Test]", false, "I-TST000006", "100%% sure");
  EXPECT_EQ(messages(),
            (std::vector<std::string>{" - [Test][I-TST000005] 100%% sure %@ %ld", " - [Test][I-TST000006] 100% sure"}));
}

TEST_F(DUVLoggerTest, LevelsMapToSystemLogTypes) {
  struct Case {
    DUVLoggerLevel level;
    os_log_type_t type;
  };
  const Case cases[] = {{-1, OS_LOG_TYPE_ERROR}, {0, OS_LOG_TYPE_ERROR},   {2, OS_LOG_TYPE_ERROR},
                        {3, OS_LOG_TYPE_ERROR},  {4, OS_LOG_TYPE_DEFAULT}, {5, OS_LOG_TYPE_DEFAULT},
                        {6, OS_LOG_TYPE_INFO},   {7, OS_LOG_TYPE_DEBUG},   {8, OS_LOG_TYPE_ERROR},
                        {99, OS_LOG_TYPE_ERROR}};
  for (const auto& c : cases) {
    // Forced, because levels 6, 7, 8 and 99 would not pass the Notice maximum. The serial queue
    // keeps the order, so entry i belongs to case i.
    DUVOSLogBasic(c.level, kSubsystem, "[Test]", true, "I-TST000007", "level");
  }
  auto e = entries();
  ASSERT_EQ(e.size(), std::size(cases));
  for (std::size_t i = 0; i < e.size(); ++i) {
    SCOPED_TRACE(cases[i].level);
    EXPECT_EQ(e[i].type, cases[i].type);
  }
}

TEST_F(DUVLoggerTest, InvalidLevelIsReportedAndNotApplied) {
  // Values on both sides of the accepted range 3 to 7, including its nearest neighbours 2 and 8.
  for (DUVLoggerLevel bad : {DUVLoggerLevel{2}, DUVLoggerLevel{8}, DUVLoggerLevel{0}, DUVLoggerLevel{-1}}) {
    SCOPED_TRACE(bad);
    // A known level other than the initial Notice, so that both applying the bad value and falling
    // back to the default would show.
    DUVSetLoggerLevel(DUVLoggerLevelError);
    oslog::clearCaptured();
    DUVSetLoggerLevel(bad);
    EXPECT_EQ(DUVGetLoggerLevel(), DUVLoggerLevelError);
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].message, " - [DUVLogger][I-COR000023] Invalid logger level, " + std::to_string(bad));
    EXPECT_EQ(e[0].subsystem, kSubsystem);
    EXPECT_EQ(e[0].category, "[DUVLogger]");
    EXPECT_EQ(e[0].type, OS_LOG_TYPE_ERROR);
  }
}

TEST_F(DUVLoggerTest, AppStoreInstallCanOnlyLowerTheLevel) {
  DUVAppEnvironmentUtil::setAppEncryptedForTest(true);
  ASSERT_TRUE(DUVAppEnvironmentUtil::isFromAppStore());
  // The call still initialises the logger before it refuses the level, which is why the level
  // reads Notice and not 0.
  DUVSetLoggerLevel(DUVLoggerLevelDebug);
  EXPECT_EQ(DUVGetLoggerLevel(), DUVLoggerLevelNotice);
  // Returns before touching the debug flag; the loggable check below would be true if the flag had
  // been set.
  DUVLoggerForceDebug();
  EXPECT_EQ(DUVGetLoggerLevel(), DUVLoggerLevelNotice);
  EXPECT_FALSE(DUVIsLoggableLevel(DUVLoggerLevelDebug));
  DUVSetLoggerLevel(DUVLoggerLevelWarning);
  EXPECT_EQ(DUVGetLoggerLevel(), DUVLoggerLevelWarning);
  DUVSetLoggerLevel(DUVLoggerLevelError);
  EXPECT_EQ(DUVGetLoggerLevel(), DUVLoggerLevelError);
  // Notice itself is refused, since 5 >= 5: an install lowered to 3 cannot return to its initial
  // level through this call.
  DUVSetLoggerLevel(DUVLoggerLevelNotice);
  EXPECT_EQ(DUVGetLoggerLevel(), DUVLoggerLevelError);

  // Elsewhere debug mode sticks, whatever the level set afterwards.
  DUVAppEnvironmentUtil::setAppEncryptedForTest(false);
  DUVLoggerForceDebug();
  EXPECT_EQ(DUVGetLoggerLevel(), DUVLoggerLevelDebug);
  DUVSetLoggerLevel(DUVLoggerLevelError);
  // 7 <= 3 fails, so the answer comes from the debug flag, which setting a level does not clear.
  EXPECT_TRUE(DUVIsLoggableLevel(DUVLoggerLevelDebug));
}

TEST_F(DUVLoggerTest, OneHandlePerSubsystemAndCategory) {
  // Handles live as long as the process: fresh subsystem names keep the test
  // repeatable within one run.
  static int run = 0;
  const std::string handles = "com.example.handles" + std::to_string(run);
  // Incremented only here, after both names have used the number, so the two share one suffix per
  // run.
  const std::string other = "com.example.other" + std::to_string(run++);
  DUVLoggerInitialize();
  // Earlier tests in the process may have made handles, and a reset keeps them, so the checks
  // compare against this count.
  const std::size_t before = DUVLoggerHandleCountForTest();
  DUVOSLogError(handles, "[One]", false, "I-TST000008", "a");
  DUVOSLogError(handles, "[Two]", false, "I-TST000008", "b");
  // No explicit wait is needed: the count is taken on the same serial queue, behind the writes
  // submitted above.
  EXPECT_EQ(DUVLoggerHandleCountForTest(), before + 2);
  DUVOSLogError(handles, "[One]", false, "I-TST000008", "c");
  DUVOSLogError(handles, "[Two]", false, "I-TST000008", "d");
  EXPECT_EQ(DUVLoggerHandleCountForTest(), before + 2);
  // The category "[One]" already has a handle, but under another subsystem; the cache is keyed by
  // both, so a third one is made.
  DUVOSLogError(other, "[One]", false, "I-TST000008", "e");
  EXPECT_EQ(DUVLoggerHandleCountForTest(), before + 3);
  EXPECT_EQ(entries().size(), 5u);
}

TEST_F(DUVLoggerTest, LinesOfOneThreadKeepTheirOrder) {
  for (int i = 0; i < 200; ++i) DUVOSLogNotice(kSubsystem, "[Test]", false, "I-TST000009", "%d", i);
  auto m = messages();
  // The maximum is Notice, so none of the 200 lines is filtered out and index i must hold number
  // i.
  ASSERT_EQ(m.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(m[static_cast<std::size_t>(i)], " - [Test][I-TST000009] " + std::to_string(i));
}

TEST_F(DUVLoggerTest, WrapperLogsUnforced) {
  const ns::Value arg(3);
  // Debug is above the Notice maximum; the missing entry shows that the wrapper does not force.
  DUVLoggerWrapper::logWithLevel(DUVLoggerLevelDebug, "com.example.wrapper", "[W]", "I-TST000010", "dropped",
                                 std::nullopt);
  // With an argument the message is a format, so "%ld%%" and 3 give "3%", while the call below,
  // without arguments, keeps its "%%".
  DUVLoggerWrapper::logWithLevel(DUVLoggerLevelError, "com.example.wrapper", "[W]", "I-TST000010", "%ld%%",
                                 std::span<const ns::Value>(&arg, 1));
  DUVLoggerWrapper::logWithLevelWithService(DUVLoggerLevelWarning, "[Service]", "I-TST000011", "as is %%",
                                            std::nullopt);
  auto e = entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].message, " - [W][I-TST000010] 3%");
  EXPECT_EQ(e[0].subsystem, "com.example.wrapper");
  EXPECT_EQ(e[1].message, " - [Service][I-TST000011] as is %%");
  EXPECT_EQ(e[1].subsystem, kSubsystem);
  EXPECT_EQ(e[1].category, "[Service]");
}

// Logging from several threads while the version and the level change: every
// line carries one whole registered version (run under ThreadSanitizer in CI).
TEST_F(DUVLoggerTest, LoggingWhileTheVersionChanges) {
  // The texts differ in length and content, so a line carrying a mixture of two would match none
  // of them.
  const std::vector<std::string> versions = {"1.0.0", "2.0.0-with-a-much-longer-build-suffix", "3"};
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      DUVLoggerRegisterVersion(versions[static_cast<std::size_t>(i) % versions.size()]);
      // Both levels let a Warning through (4 <= 4 and 4 <= 5), so the level changes cannot drop a
      // line and the final count stays exact.
      DUVSetLoggerLevel(i % 2 ? DUVLoggerLevelNotice : DUVLoggerLevelWarning);
      if (i % 7 == 0) std::this_thread::yield();
    }
  });
  // Registered before the loggers start, whether or not the changer has run yet; otherwise an
  // early line could carry the empty version left by the reset, which is not in the list.
  DUVLoggerRegisterVersion(versions[0]);
  constexpr int kThreads = 4, kLines = 250;
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        DUVOSLogWarning(kSubsystem, "[Race]", false, "I-TST000012", "thread %d line %d", t, i);
        (void)DUVIsLoggableLevel(DUVLoggerLevelNotice);
        (void)DUVGetLoggerLevel();
      }
    });
  }
  // The loggers finish before the changer is stopped, so the version keeps changing for as long as
  // lines are formatted. Both are joined before the ASSERTs, because returning early with a
  // joinable thread would terminate the process.
  for (auto& l : loggers) l.join();
  stop = true;
  changer.join();

  auto m = messages();
  // 4 threads of 250 lines make 1000; the changer logs nothing, since the levels it sets are
  // valid.
  ASSERT_EQ(m.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : m) {
    // Searching for the separator together with the category finds the end of the version even
    // though one version contains hyphens itself.
    const auto sep = line.find(" - [Race]");
    ASSERT_NE(sep, std::string::npos) << line;
    EXPECT_TRUE(std::find(versions.begin(), versions.end(), line.substr(0, sep)) != versions.end()) << line;
  }
}

}  // namespace
