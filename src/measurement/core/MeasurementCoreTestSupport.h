#pragma once
// Helpers shared by the tests of the measurement core (header only; tests and
// benchmarks include it).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RarureUtilities/DUVKeychainStorage.h"
#include "RarureUtilities/DUVLogger.h"
#include "dispatch/Shutdown.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "foundation/UserDefaults.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZShutdown.h"
#include "oslog/OSLog.h"
#include "testsupport/SharedInstances.h"
#include "testsupport/TestHome.h"

namespace core_test {

// One report as the monitor heard it, before any filter.
struct Report {
  VUZLogLevel level;
  std::int64_t code;
  std::string message;
  ns::Array contexts;
};

// Collects every report made to a monitor (the shared one by default) while it lives.
// A report that is being delivered as it goes lands in a list that outlives it.
class MonitorReports {
 public:
  explicit MonitorReports(VUZMonitor& monitor = VUZMeasurementMonitor())
      : monitor_(monitor.shared_from_this()), state_(std::make_shared<State>()) {
    monitor_->setReportObserverForTesting(
        [state = state_](VUZLogLevel level, std::int64_t code, const std::string& message, const ns::Array& contexts) {
          dispatch::MutexLock lock(state->mutex);
          state->reports.push_back({level, code, message, contexts});
        });
  }
  ~MonitorReports() { monitor_->setReportObserverForTesting(nullptr); }
  MonitorReports(const MonitorReports&) = delete;
  MonitorReports& operator=(const MonitorReports&) = delete;

  std::vector<Report> all() const {
    dispatch::MutexLock lock(state_->mutex);
    return state_->reports;
  }
  std::vector<Report> withCode(std::int64_t code) const {
    std::vector<Report> out;
    for (const auto& r : all()) {
      if (r.code == code) out.push_back(r);
    }
    return out;
  }
  std::vector<std::int64_t> codes() const {
    std::vector<std::int64_t> out;
    for (const auto& r : all()) out.push_back(r.code);
    return out;
  }
  void clear() {
    dispatch::MutexLock lock(state_->mutex);
    state_->reports.clear();
  }

 private:
  struct State {
    dispatch::Mutex mutex;
    std::vector<Report> reports TV_GUARDED_BY(mutex);
  };
  std::shared_ptr<VUZMonitor> monitor_;
  std::shared_ptr<State> state_;
};

// Every test starts as a freshly started process over its own empty home: no
// shared instances, no preferences in memory, the utilities logger
// uninitialised, the system clock, every log level captured and standard
// error quiet. The home is on the disk unless the fixture asks for one in
// memory (see testsupport::Medium).
class MeasurementCoreTest : public ::testing::Test {
 protected:
  explicit MeasurementCoreTest(testsupport::Medium medium = testsupport::Medium::Disk) : home_(medium) {}
  void SetUp() override { restart(); }
  void TearDown() override {
    settle();
    endProcess();
    ns::Clock::useSystem();
    ANMAEU::setIsFASForTesting(std::nullopt);
    testsupport::resetSharedInstancesForTesting();
    ns::UserDefaults::resetForTest();
    DUVLoggerResetForTest();
    // Keychain work this test left queued (the default app's installation
    // record) reads the home, which the next test's fixture switches.
    DUVKeychainStorage::waitForQueuedWorkForTesting();
  }

  // As a restart of the process over the same home.
  void restart() {
    settle();
    endProcess();
    testsupport::resetSharedInstancesForTesting();
    ns::UserDefaults::resetForTest();
    DUVLoggerResetForTest();
    setenv("TARVOLEN_OS_LOG", "debug", 1);
    oslog::reloadConfiguration();
    oslog::setWritesToStandardError(false);
    oslog::clearCaptured();
  }

  // Waits for the shared monitor's queue and the utilities logger.
  // The process ends as the application's end does: through the one
  // shutdown, so that no queue, alarm or transfer of this process outlives
  // it; the next process may end again.
  static void endProcess() {
    VUZShutdownMeasurement();
    dispatch::shutdown::resetForTesting();
    VUZShutdownResetEventsNotKept();
  }

  static void settle() {
    VUZMeasurementMonitor().drainForTesting();
    DUVLoggerWaitForWritesForTest();
  }

  static std::vector<std::string> loggedMessages() {
    settle();
    return oslog::capturedMessages();
  }
  static std::size_t countLogged(const std::string& fragment) {
    const auto messages = loggedMessages();
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.find(fragment) != std::string::npos;
    }));
  }

  testsupport::ScopedHome home_;
};

}  // namespace core_test
