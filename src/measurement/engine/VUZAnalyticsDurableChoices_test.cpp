// A user's durable choices made while the disk refuses every write of the
// preferences (full: "No space left on device") reach the disk on their own
// within 1.5 s of the disk taking writes again, with no other call, and hold
// at the next start after a kill: the opt-out with persistence, and a
// consent denial.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "RarureUtilities/DUVAppDelegateSwizzler.h"
#include "dispatch/Dispatch.h"
#include "foundation/AtomicWriteLeftovers.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "foundation/UserDefaults.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZConsentNames.h"
#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "testsupport/KilledWriter.h"

namespace {

constexpr const char* kWriterFilter = "DurableChoicesTest.WriterOfChoicesMadeWhileTheDiskIsFull";
constexpr const char* kHomeVariable = "DURABLE_CHOICES_TEST_HOME";

// Long enough a refusal for the back-off to have grown: the attempts from
// 1 s after the refusal, doubling, come at 1, 3, 7, 15, 31 and 61 s, so that
// with the platform's ceiling of 30 s the next would come 30 s after the
// disk frees, at 62 s.
constexpr int kSecondsRefused = 62;
// From the disk taking writes again to both choices on it, the clock moving
// kStep at a time.
constexpr double kSecondsToLand = 1.5;
constexpr double kStep = 0.5;

// The writer's exit codes, when it does not get as far as the kill.
enum WriterFailure : int {
  kOnDiskWhileRefused = 2,  // a write reached the disk although refused
  kAttemptNeverEnded = 3,   // an attempt due by the clock did not end within 30 s
  kNotOnDiskInTime = 4,     // the choices were not on disk 1.5 s after the disk took writes again
};

ns::Dictionary allDenied() {
  ns::Dictionary settings;
  for (const std::string& type : VUZAllConsentTypes()) settings[type] = ns::Value(VUZConsentStatusDenied);
  return settings;
}

// A domain's file as the disk holds it, read without the process's defaults.
ns::Dictionary fileOfDomain(const std::string& domain) {
  const auto bytes = ns::FileManager::contentsAtPath(ns::preferencesDirectory() + "/" + domain + ".plist", nullptr);
  if (!bytes) return {};
  const auto value = ns::PropertyList::read(*bytes, nullptr);
  return value && value->isDictionary() ? value->asDictionary() : ns::Dictionary{};
}

bool optOutOnDisk() {
  const ns::Dictionary file = fileOfDomain(ns::UserDefaults::applicationDomainName());
  const auto state = file.find(std::string(VUZPersistedConfigMeasurementEnabledStateKey));
  return state != file.end() && state->second == ns::Value(std::int64_t{2});
}

bool denialOnDisk() {
  const ns::Dictionary file = fileOfDomain(std::string(VUZAnalyticsSuiteName));
  const auto settings = file.find(VUZConsentSettings3P);
  if (settings == file.end() || !settings->second.isDictionary()) return false;
  for (const auto& [type, status] : allDenied()) {
    const auto stored = settings->second.asDictionary().find(type);
    if (stored == settings->second.asDictionary().end() || stored->second != status) return false;
  }
  return true;
}

// Waits until the attempts of the choices' domains that the clock has made
// due have ended (real time, at most 30 s: the platform's own thread makes
// them).
bool attemptsDueHaveEnded() {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool ended = true;
    for (const std::string& domain : {ns::UserDefaults::applicationDomainName(), std::string(VUZAnalyticsSuiteName)}) {
      const auto retry = ns::UserDefaults::writeRetryForTesting(domain);
      if (retry && retry->nextAttemptAt <= ns::Clock::uptime()) ended = false;
    }
    if (ended) return true;
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class DurableChoicesTest : public sdk_test::EventRoadTest {
 protected:
  void TearDown() override {
    ns::setAtomicWriteRefusalForTesting("", 0);
    sdk_test::EventRoadTest::TearDown();
  }

  // The next launch over `home`, as the application starts it (it may come
  // up disabled); the entry class's suite is left as the disk holds it.
  void startTheNextLaunchOn(const std::string& home) {
    settleEngine();
    restart();
    setenv("TARVOLEN_HOME", home.c_str(), 1);
    ns::Clock::setNow(1700000000.0);
    VUZAnalytics::setLoadTimestamp(1600000000.0);
    DUVAppDelegateSwizzler::resetForTest();
    sdk_test::quietExperiments();
    VUZAnalytics::startWithAppID(sdk_test::kEngineAppID, std::string(VUZZadIvuredozuroOriginVivodivu), {});
    sdk_test::flushEntryClassAndEngine();
    engine_ = VUZAnalyticsEngine();
  }
};

// The writer of the test below: analytics over the test's home, the clock
// frozen; every write of the preferences refused while the opt-out and the
// denial are called, and for a minute after; then the disk takes writes
// again and the clock moves on half a second at a time, no call made, until
// both are on disk (at most 1.5 s). Killed once they are.
TEST_F(DurableChoicesTest, WriterOfChoicesMadeWhileTheDiskIsFull) {
  auto progress = testsupport::writerProgressFromEnvironment();
  const char* home = std::getenv(kHomeVariable);
  if (!progress || !home) GTEST_SKIP() << "the writer of ChoicesMadeWhileTheDiskIsFullReachItOnceItFrees";
  restartProcess([&] { setenv("TARVOLEN_HOME", home, 1); });
  start();
  ns::setAtomicWriteRefusalForTesting(ns::preferencesDirectory(), ENOSPC);
  VUZAnalytics::setAnalyticsEnabled(false, true);
  VUZAnalytics::setConsent(allDenied(), VUZConsentSettings3P);
  for (int second = 0; second < kSecondsRefused; ++second) {
    ns::Clock::advance(1);
    if (!attemptsDueHaveEnded()) _exit(kAttemptNeverEnded);
  }
  if (optOutOnDisk() || denialOnDisk()) _exit(kOnDiskWhileRefused);

  ns::setAtomicWriteRefusalForTesting("", 0);
  for (double waited = 0; waited < kSecondsToLand && !(optOutOnDisk() && denialOnDisk()); waited += kStep) {
    ns::Clock::advance(kStep);
    if (!attemptsDueHaveEnded()) _exit(kAttemptNeverEnded);
  }
  if (!optOutOnDisk() || !denialOnDisk()) _exit(kNotOnDiskInTime);
  progress->acknowledge(0);
  dispatch::runloop::pumpMainUntil([] { return false; }, 600);
  _exit(1);
}

// The disk full while the user opts out and denies consent; it frees and
// nothing else is called: within 1.5 s both are on disk, and after a SIGKILL
// the next start on the same home comes up disabled, with the denial loaded.
TEST_F(DurableChoicesTest, ChoicesMadeWhileTheDiskIsFullReachItOnceItFrees) {
  const std::string home = ns::homeRoot() + "/full";
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(home, true, nullptr));
  testsupport::SpawnOptions options;
  options.environment[kHomeVariable] = home;
  const auto run = testsupport::killTestProgram(kWriterFilter, testsupport::KillPoint::afterStep(0), options);
  ASSERT_TRUE(run.killed()) << run.description << " (exit codes: 2 written while refused, 3 an attempt never "
                            << "ended, 4 not on disk 1.5 s after the disk freed)";

  startTheNextLaunchOn(home);
  ASSERT_TRUE(engine_);
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->measurementEnabledState(), 2);
  EXPECT_FALSE(engine_->isEnabled());
  const auto settings = VUZConsentSettingsUtil::consentSettings();
  ASSERT_TRUE(settings);
  for (const auto& [type, status] : allDenied()) {
    const auto loaded = settings->find(type);
    ASSERT_NE(loaded, settings->end()) << type;
    EXPECT_EQ(loaded->second, status) << type;
  }
}

}  // namespace
