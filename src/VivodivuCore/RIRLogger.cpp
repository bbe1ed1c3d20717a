/*
 * Puts a one-time set-up in front of the shared logger. Logging, level checks, level changes and
 * level reads call RIRLoggerInitialize first, which registers the version, settles the debug
 * switch from launch arguments and user defaults, and initialises the shared logger. After that
 * they pass straight through to it.
 */
#include "VivodivuCore/RIRLogger.h"

#include <algorithm>
#include <atomic>

#include "VivodivuCore/RIRVivodivuVersion.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/ProcessInfo.h"
#include "foundation/UserDefaults.h"

namespace {

// Orders the first initialisation against a test's reset.
dispatch::Mutex gInitializationMutex;
std::atomic<bool> gInitialized{false};

bool hasArgument(const std::vector<std::string>& arguments, std::string_view argument) {
  return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

}  // namespace

void RIRLoggerInitialize() {
  // Fast path: the acquire load pairs with the release store at the end, so a thread that sees
  // true also sees the finished set-up.
  if (gInitialized.load(std::memory_order_acquire)) return;
  dispatch::MutexLock lock(gInitializationMutex);
  // Another thread may have completed the set-up while this one waited for the lock.
  if (gInitialized.load(std::memory_order_relaxed)) return;

  // Nothing called from here on may log through RIRLogBasic: the flag is still false, so it would
  // come back for the mutex this thread holds.
  DUVLoggerRegisterVersion(RIRVivodivuVersion());
  const std::vector<std::string> arguments = ns::ProcessInfo::processInfo()->arguments();
  const auto defaults = ns::UserDefaults::standardUserDefaults();
  // Tested first, so it beats both the enabling argument and a stored true.
  if (hasArgument(arguments, kRIRDebugDisabledArgument)) {
    defaults->removeObjectForKey(kRIRPersistedDebugModeKey);
    DUVLoggerInitialize();
  } else if (hasArgument(arguments, kRIRDebugEnabledArgument) || defaults->boolForKey(kRIRPersistedDebugModeKey)) {
    defaults->setBool(true, kRIRPersistedDebugModeKey);
    DUVLoggerInitialize();
    DUVLoggerForceDebug();
  } else {
    DUVLoggerInitialize();
  }
  gInitialized.store(true, std::memory_order_release);
}

void RIRLogBasic(RIRLoggerLevel level, std::string_view service, std::string_view messageCode,
                 std::string_view message, std::optional<std::span<const ns::Value>> arguments) {
  RIRLoggerInitialize();
  DUVOSLogBasic(level, kRIRLoggerSubsystem, service, false, messageCode, message, arguments);
}

bool rir_logger_detail::passes(RIRLoggerLevel level) {
  RIRLoggerInitialize();
  return duv_logger_detail::passes(level, false);
}

void RIRSetLoggerLevel(RIRLoggerLevel level) {
  RIRLoggerInitialize();
  DUVSetLoggerLevel(level);
}

RIRLoggerLevel RIRGetLoggerLevel() {
  RIRLoggerInitialize();
  return DUVGetLoggerLevel();
}

void RIRLoggerWrapper::logWithLevel(RIRLoggerLevel level, std::string_view service, std::string_view code,
                                    std::string_view message) {
  RIRLogBasic(level, service, code, message);
}

void RIRLoggerResetForTest() {
  // Keeps a first initialisation from running between the two resets.
  dispatch::MutexLock lock(gInitializationMutex);
  DUVLoggerResetForTest();
  gInitialized.store(false);
}
