#include "RarureUtilities/DUVLogger.h"

#include <atomic>
#include <map>
#include <memory>

#include "RarureUtilities/DUVAppEnvironmentUtil.h"
#include "dispatch/Dispatch.h"
#include "dispatch/SequenceChecker.h"
#include "dispatch/ThreadSafety.h"
#include "oslog/OSLog.h"

namespace {

// Read on every caller's thread, set rarely: atomics, so that a reader sees
// either the old or the new value and never a torn one.
std::atomic<DUVLoggerLevel> gMaximumLevel{0};
std::atomic<bool> gDebugMode{false};
std::atomic<bool> gInitialised{false};

struct Shared {
  // Orders the first initialisation against a test's reset.
  dispatch::Mutex initMutex;
  // Made with the rest, before the first initialisation ends, and never replaced.
  const dispatch::QueuePtr queue = dispatch::Queue::serial("DUVLoggingClientQueue", dispatch::QoS::Background);
  dispatch::SequenceChecker onQueue{queue};
  // Lines already formatted keep the version they were formatted with.
  dispatch::Mutex versionMutex;
  std::shared_ptr<const std::string> version TV_GUARDED_BY(versionMutex) = std::make_shared<const std::string>();
  // subsystem -> category -> handle.
  std::map<std::string, std::map<std::string, os_log_t, std::less<>>, std::less<>> handles TV_GUARDED_BY(onQueue);
};

Shared& shared() {
  static auto* s = new Shared();  // never destroyed: work items may run while the process exits
  return *s;
}

// The queue is made with the shared state, before the release store of
// gInitialised, and never replaced, so a reader may use it freely.
dispatch::Queue& loggingQueue() {
  DUVLoggerInitialize();
  return *shared().queue;
}

os_log_type_t logType(DUVLoggerLevel level) {
  switch (level) {
    case 4:
    case 5: return OS_LOG_TYPE_DEFAULT;
    case 6: return OS_LOG_TYPE_INFO;
    case 7: return OS_LOG_TYPE_DEBUG;
    default: return OS_LOG_TYPE_ERROR;  // 3 and below, 8 and above
  }
}

void write(const std::string& subsystem, const std::string& category, const std::string& line, DUVLoggerLevel level) {
  Shared& s = shared();
  TV_DISPATCH_CHECK_SEQUENCE(s.onQueue);
  auto& bySubsystem = s.handles[subsystem];
  auto it = bySubsystem.find(category);
  if (it == bySubsystem.end()) {
    it = bySubsystem.emplace(category, os_log_create(subsystem.c_str(), category.c_str())).first;
  }
  const os_log_type_t type = logType(level);
  if (os_log_type_enabled(it->second, type)) os_log_with_type(it->second, type, line);
}

}  // namespace

void DUVLoggerInitialize() {
  if (gInitialised.load(std::memory_order_acquire)) return;
  Shared& s = shared();
  dispatch::MutexLock lock(s.initMutex);
  if (gInitialised.load(std::memory_order_relaxed)) return;
  gMaximumLevel.store(DUVLoggerLevelNotice);
  gInitialised.store(true, std::memory_order_release);
}

void DUVLoggerForceDebug() {
  if (DUVAppEnvironmentUtil::isFromAppStore()) return;
  gDebugMode.store(true);
  DUVSetLoggerLevel(DUVLoggerLevelDebug);
}

void DUVSetLoggerLevel(DUVLoggerLevel level) {
  if (level < DUVLoggerLevelMin || level > DUVLoggerLevelMax) {
    const ns::Value argument(level);
    DUVOSLogBasic(DUVLoggerLevelError, kDUVLoggerUtilitiesSubsystem, "[DUVLogger]", true, "I-COR000023",
                  "Invalid logger level, %ld", std::span<const ns::Value>(&argument, 1));
    return;
  }
  DUVLoggerInitialize();
  // An App Store install may lower its level to Error or Warning, never raise it past them.
  if (level >= DUVLoggerLevelNotice && DUVAppEnvironmentUtil::isFromAppStore()) return;
  gMaximumLevel.store(level);
}

DUVLoggerLevel DUVGetLoggerLevel() { return gMaximumLevel.load(); }

bool DUVIsLoggableLevel(DUVLoggerLevel level) {
  DUVLoggerInitialize();
  return level <= gMaximumLevel.load(std::memory_order_relaxed) || gDebugMode.load(std::memory_order_relaxed);
}

void DUVLoggerRegisterVersion(std::string version) {
  auto next = std::make_shared<const std::string>(std::move(version));
  Shared& s = shared();
  dispatch::MutexLock lock(s.versionMutex);
  s.version.swap(next);
  // The old version is released here or by the last line that still holds it.
}

bool duv_logger_detail::passes(DUVLoggerLevel level, bool force) { return force || DUVIsLoggableLevel(level); }

void DUVOSLogBasic(DUVLoggerLevel level, std::string_view subsystem, std::string_view category, bool force,
                   std::string_view messageCode, std::string_view message,
                   std::optional<std::span<const ns::Value>> arguments) {
  if (!duv_logger_detail::passes(level, force)) return;

  std::shared_ptr<const std::string> version;
  {
    Shared& s = shared();
    dispatch::MutexLock lock(s.versionMutex);
    version = s.version;
  }
  std::string line;
  line.reserve(version->size() + category.size() + messageCode.size() + message.size() + 8);
  line.append(*version).append(" - ").append(category).append("[").append(messageCode).append("] ");
  if (arguments) {
    line.append(DUVStringWithFormat(message, *arguments));
  } else {
    line.append(message);
  }

  loggingQueue().async([subsystem = std::string(subsystem), category = std::string(category), line = std::move(line),
                        level] { write(subsystem, category, line, level); });
}

void DUVLoggerAfterWrites(dispatch::Work work) { loggingQueue().async(std::move(work)); }

void DUVLoggerResetForTest() {
  DUVLoggerWaitForWritesForTest();
  Shared& s = shared();
  dispatch::MutexLock lock(s.initMutex);
  gInitialised.store(false);
  gMaximumLevel.store(0);
  gDebugMode.store(false);
  DUVLoggerRegisterVersion("");
}

void DUVLoggerWaitForWritesForTest() { shared().queue->sync([] {}); }

std::size_t DUVLoggerHandleCountForTest() {
  std::size_t count = 0;
  Shared& s = shared();
  s.queue->sync([&] {
    TV_DISPATCH_CHECK_SEQUENCE(s.onQueue);
    for (const auto& [subsystem, categories] : s.handles) count += categories.size();
  });
  return count;
}
