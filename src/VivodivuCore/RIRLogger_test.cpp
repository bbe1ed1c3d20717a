/*
 * Checks the logger's one-time set-up and the lines it writes, first inside one process and then
 * across real launches. The fixture imitates a launch by replacing the process arguments and
 * resetting the logger, so the next logging call runs the set-up again. The launch test instead
 * starts this test program as a child four times against one home, and looks at the child's error
 * output and at the preferences file left on disk.
 */
#include "VivodivuCore/RIRLogger.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "RarureUtilities/DUVAppEnvironmentUtil.h"
#include "VivodivuCore/CoreTestSupport.h"
#include "foundation/ProcessInfo.h"
#include "testsupport/Process.h"

extern char** environ;

namespace {

using core_test::countLogged;

class RIRLoggerTest : public ::testing::Test {
 protected:
  // Each test begins without a stored switch and with the set-up still to run.
  void SetUp() override {
    core_test::captureAllLogLevels();
    ns::UserDefaults::standardUserDefaults()->removeObjectForKey(kRIRPersistedDebugModeKey);
    RIRLoggerResetForTest();
  }
  // The process info, the encryption override and the defaults outlive the fixture, so they are
  // cleared here to keep one test from deciding the next one's debug mode.
  void TearDown() override {
    ns::ProcessInfo::setProcessInfoForTest(nullptr);
    DUVAppEnvironmentUtil::setAppEncryptedForTest(std::nullopt);
    ns::UserDefaults::standardUserDefaults()->removeObjectForKey(kRIRPersistedDebugModeKey);
    RIRLoggerResetForTest();
    oslog::clearCaptured();
  }
  // Imitates a new launch with these arguments; the stored switch is left alone, as it would be
  // between real launches.
  static void launchWith(std::vector<std::string> arguments) {
    auto info = std::make_shared<ns::ProcessInfo>();
    // Element 0 of an argument list is the program path, so the case's own arguments start at 1.
    arguments.insert(arguments.begin(), "/app/Tarvolen VPN");
    info->setArgumentsForTest(arguments);
    ns::ProcessInfo::setProcessInfoForTest(info);
    // The set-up runs once, so without this reset the new arguments would not be looked at.
    RIRLoggerResetForTest();
  }
};

// Each row gives the arguments and stored switch before a launch, then the switch and the forcing
// expected after it. In the "stored" row no argument is passed, yet the earlier true forces debug
// and stays stored.
TEST_F(RIRLoggerTest, LaunchArgumentsAndTheStoredSwitchDecideDebugLogging) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool storedBefore;
    bool appStore;
    bool storedAfter;
    bool forced;
  } cases[] = {
      {"nothing", {}, false, false, false, false},
      {"enabled", {"-RIRDebugEnabled"}, false, false, true, true},
      {"stored", {}, true, false, true, true},
      {"disabled", {"-RIRDebugDisabled"}, true, false, false, false},
      {"disabled wins", {"-RIRDebugEnabled", "-RIRDebugDisabled"}, true, false, false, false},
      {"disabled wins in any order", {"-RIRDebugDisabled", "-RIRDebugEnabled"}, false, false, false, false},
      {"other arguments", {"-RIRDebugEnabledX", "RIRDebugEnabled"}, false, false, false, false},
      // An App Store install keeps the switch but the shared logger refuses to force debug.
      {"app store", {"-RIRDebugEnabled"}, false, true, true, false},
  };
  const auto defaults = ns::UserDefaults::standardUserDefaults();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one defaults store, so the switch is set or removed explicitly instead of
    // being inherited from the previous row.
    if (c.storedBefore) {
      defaults->setBool(true, kRIRPersistedDebugModeKey);
    } else {
      defaults->removeObjectForKey(kRIRPersistedDebugModeKey);
    }
    DUVAppEnvironmentUtil::setAppEncryptedForTest(c.appStore);
    launchWith(c.arguments);
    oslog::clearCaptured();
    // The first logging call after the reset, so the set-up runs inside it, before the level is
    // tested.
    RIRLogDebug(kRIRLoggerCore, "I-COR000001", "probe %@", "debug");
    EXPECT_EQ(countLogged("[VivodivuCore][I-COR000001] probe debug"), c.forced ? 1u : 0u);
    // Unforced, the maximum stays at notice, 5, and the probe at debug, 7, is dropped.
    EXPECT_EQ(RIRGetLoggerLevel(), c.forced ? RIRLoggerLevelDebug : RIRLoggerLevelNotice);
    // Read as an object because boolForKey could not tell a stored false from a removed key.
    const ns::Value stored = defaults->objectForKey(kRIRPersistedDebugModeKey);
    if (c.storedAfter) {
      EXPECT_EQ(stored, ns::Value(true));
    } else {
      EXPECT_TRUE(stored.isNull()) << stored;
    }
  }
}

TEST_F(RIRLoggerTest, LinesCarryTheVersionServiceAndCodeAndAreFilteredByLevel) {
  launchWith({});
  RIRLogError(kRIRLoggerCore, "I-COR000004", "App with name %@ does not exist.", "blue");
  // %ld takes the 5 and %% prints one percent sign, so the line ends in "5%".
  RIRLogWarning(kRIRLoggerAnalytics, "I-COR000099", "%ld%%", 5);
  RIRLogInfo(kRIRLoggerCore, "I-COR000010", "hidden at the default level");
  // Passed on without an argument list, so "%@" and the lone "%" are printed as they stand.
  RIRLoggerWrapper::logWithLevel(RIRLoggerLevelError, kRIRLoggerCore, "I-COR000005", "as is: %@ 100%");
  RIRLogBasic(RIRLoggerLevelNotice, kRIRLoggerCore, "I-COR000006", "filled %@", std::vector<ns::Value>{"x"});
  const auto entries = [] {
    // Pending writes have to finish before the captured entries are read, or the count below could
    // fall short.
    DUVLoggerWaitForWritesForTest();
    return oslog::capturedEntries();
  }();
  // Five calls give four lines: info is level 6, above the default maximum of 5.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].subsystem, "com.rarure.vivodivu");
  EXPECT_EQ(entries[0].category, "[VivodivuCore]");
  EXPECT_EQ(entries[0].message, "12.19.0 - [VivodivuCore][I-COR000004] App with name blue does not exist.");
  EXPECT_EQ(entries[1].message, "12.19.0 - [VivodivuAnalytics][I-COR000099] 5%");
  EXPECT_EQ(entries[2].message, "12.19.0 - [VivodivuCore][I-COR000005] as is: %@ 100%");
  EXPECT_EQ(entries[3].message, "12.19.0 - [VivodivuCore][I-COR000006] filled x");
  // With the maximum raised to 6, an info line gets through.
  RIRSetLoggerLevel(RIRLoggerLevelInfo);
  EXPECT_EQ(RIRGetLoggerLevel(), RIRLoggerLevelInfo);
  oslog::clearCaptured();
  RIRLogInfo(kRIRLoggerCore, "I-COR000010", "now shown");
  EXPECT_EQ(countLogged("now shown"), 1u);
}

// ---------------------------------------------------------------------------
// Three launches of a real process against one home.

// Runs only as the child of the test below: logs one debug line and ends.
// The test main gives every process a fresh home; the child moves to the
// parent's before anything reads it.
TEST(RIRLoggerChild, LogsOneDebugLine) {
  const char* shared = std::getenv("RIR_TEST_SHARED_HOME");
  if (!shared) GTEST_SKIP() << "runs only as the child of another test";
  // The last argument makes setenv overwrite a home that is already set. This has to precede the
  // log call, whose set-up reads the user defaults.
  setenv("TARVOLEN_HOME", shared, 1);
  RIRLogDebug(kRIRLoggerCore, "I-COR000001", "child debug line");
  // The child ends right after this, so the line must be written out before the parent looks for
  // it.
  DUVLoggerWaitForWritesForTest();
}

struct Launch {
  int status = -1;  // the child's exit status
  std::string standardError;
};

// Runs the child test once, with the extra arguments on its command line, and returns its status
// and error output.
Launch launchChild(const std::string& home, const std::string& bundle, const std::vector<std::string>& extra) {
  testsupport::SpawnOptions options;
  options.environment = {{"TARVOLEN_HOME", std::nullopt},
                         {"TARVOLEN_OS_LOG", "debug"},
                         {"TARVOLEN_BUNDLE", bundle},
                         {"RIR_TEST_SHARED_HOME", home}};
  options.standardOutput = "/dev/null";
  // The same file serves all the launches, so its text is read into the result before the next
  // child starts.
  options.standardError = home + "/child-stderr.txt";
  Launch launch;
  launch.status = testsupport::runTestProgram("RIRLoggerChild.LogsOneDebugLine", extra, options);
  launch.standardError = testsupport::slurp(options.standardError);
  return launch;
}

TEST(RIRLoggerLaunchTest, DebugSwitchSurvivesLaunchesUntilDisabled) {
  testsupport::TempDir home;
  testsupport::TempDir bundle;  // no Info.plist: the defaults live in the fallback domain
  const std::string file = home.path() + "/Library/Preferences/" + std::string(ns::kFallbackApplicationDomain) + ".plist";
  // Reads the switch from the file itself, so it shows what the child left on disk, not what this
  // process holds in its own defaults. Gives null when the file is absent or does not parse.
  auto stored = [&]() -> ns::Value {
    auto bytes = ns::FileManager::contentsAtPath(file, nullptr);
    if (!bytes) return {};
    auto value = ns::PropertyList::read(*bytes, nullptr);
    return value ? value->operator[](kRIRPersistedDebugModeKey) : ns::Value();
  };
  const std::string line = "[VivodivuCore][I-COR000001] child debug line";

  // The launches depend on their order, since each one starts from the preferences the one before
  // it left.
  Launch first = launchChild(home.path(), bundle.path(), {"-RIRDebugEnabled"});
  ASSERT_EQ(first.status, 0) << first.standardError;
  EXPECT_NE(first.standardError.find(line), std::string::npos) << first.standardError;
  EXPECT_EQ(stored(), ns::Value(true));

  // No argument this time, so the debug line can come only from the stored switch.
  Launch second = launchChild(home.path(), bundle.path(), {});
  ASSERT_EQ(second.status, 0) << second.standardError;
  EXPECT_NE(second.standardError.find(line), std::string::npos) << second.standardError;
  EXPECT_EQ(stored(), ns::Value(true));

  // The stored switch is still true here, so this shows the argument overriding it as well as
  // removing it.
  Launch third = launchChild(home.path(), bundle.path(), {"-RIRDebugDisabled"});
  ASSERT_EQ(third.status, 0) << third.standardError;
  EXPECT_EQ(third.standardError.find(line), std::string::npos) << third.standardError;
  EXPECT_TRUE(stored().isNull());

  // Without any argument debug stays off, because the third launch removed the switch and did not
  // merely ignore it for one run.
  Launch fourth = launchChild(home.path(), bundle.path(), {});
  EXPECT_EQ(fourth.standardError.find(line), std::string::npos) << fourth.standardError;
}

}  // namespace
