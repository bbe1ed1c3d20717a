#pragma once
// Helpers of the entry class's tests (header only; tests and benchmarks
// include it): a fixture whose start makes a real engine over the test's
// home, readers of what that engine stored, and hooks that record, in one
// list and in call order, what the entry class hands to the parts not built
// yet (StoreKit).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RarureUtilities/DUVAppDelegateSwizzler.h"
#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/URL.h"
#include "foundation/Value.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/engine/MeasurementSDKTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/storage/ANMEManager.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "objc/Runtime.h"
#include "storekit/StoreKit.h"
#include "testsupport/Environment.h"

namespace analytics_test {

inline const std::string kAppID = "1:123456:macos:abcdef";

// An event the engine stored: its origin, name, parameters (the objects
// their values hold, without the origin's "_o") and time.
struct LoggedEvent {
  std::string origin;
  std::string name;
  ns::Dictionary parameters;
  double timestamp = 0;
};

// A restarted process over a fresh home, in memory: tests here store
// thousands of events, each in a durable transaction of its own, and check
// what is stored, not how a disk keeps it.
class AnalyticsTest : public sdk_test::MeasurementSDKTest {
 protected:
  AnalyticsTest() : sdk_test::MeasurementSDKTest(testsupport::Medium::Memory) {}
  void SetUp() override {
    // The closed port quietExperiments expects, named before anything of the
    // process starts and cleared after it ends: a thread that reads the
    // environment while it changes may read freed memory.
    setenv(ANMEExperimentServiceOriginVariable, sdk_test::kClosedOrigin, 1);
    sdk_test::MeasurementSDKTest::SetUp();
    restartAnalytics();
  }
  void TearDown() override {
    settleAnalytics();
    sdk_test::MeasurementSDKTest::TearDown();
    testsupport::clearVariable(ANMEExperimentServiceOriginVariable);
  }

  // As a restart of the process: fresh shared instances (the entry class's
  // included) over the same home, and the class loaded.
  void restartAnalytics() {
    settleAnalytics();
    restart();
    DUVAppDelegateSwizzler::resetForTest();
    VUZAnalytics::load();
    VUZAnalyticsSharedState();
  }

  // Starts with the default app's origin, then waits until the engine start
  // and every call buffered before it reached the hooks.
  void start(const ns::Dictionary& options = {}) {
    sdk_test::quietExperiments();
    VUZAnalytics::startWithAppID(kAppID, std::string(VUZZadIvuredozuroOriginVivodivu), options);
    flush();
  }

  // Waits until everything queued so far has passed the operation queue,
  // the serial queue and the engine's worker queue.
  // The experiments client the engine started settles too: it reports as it starts.
  static void flush() {
    sdk_test::flushEntryClassAndEngine();
    const auto engine = VUZAnalyticsEngine();
    if (!engine) return;
    if (const auto& experiments = VUZMeasurementTestPeer(*engine).experimentManager()) {
      experiments->taskManager()->workerQueue()->sync([] {});
      experiments->serialQueue()->sync([] {});
    }
  }

  // Runs on the serial queue and waits for it.
  template <class F>
  static auto onSerialQueue(F&& f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      VUZAnalytics::queue()->sync(std::forward<F>(f));
    } else {
      std::optional<R> result;
      VUZAnalytics::queue()->sync([&] { result = f(); });
      return *result;
    }
  }

  static bool isAnalyticsEnabled() {
    return onSerialQueue([] { return VUZAnalytics::isAnalyticsEnabled(); });
  }

  // Also writes the persisted state now: its delayed write would otherwise
  // come after the test's home is gone, or while the process exits. The
  // engine settles last: waiting for the experiments moves the clock, and
  // draining the main queue delivers reachability, both of which can start
  // an upload.
  static void settleAnalytics() {
    flush();
    sdk_test::waitForExperimentsFetch();
    dispatch::runloop::drainMain();
    sdk_test::settleEngineTransfers();
    VUZPersistedConfig::sharedInstance()->synchronizeToDisk();
  }

  static void registerPublicAnalyticsClass() { sdk_test::registerPublicAnalyticsClass(); }

  // A parameter as written: the object a VUZValue holds, else the value itself.
  static ns::Value held(const ns::Value& value) {
    const auto wrapped = value.ifObject<VUZValue>();
    return wrapped ? wrapped->value() : value;
  }

  // The events the engine stored, oldest first, leaving out the first open
  // ("_f" and its "_e") that its start reports.
  static std::vector<LoggedEvent> loggedEvents() {
    std::vector<LoggedEvent> out;
    const auto engine = VUZAnalyticsEngine();
    if (!engine) return out;
    for (const auto& stored : sdk_test::storedEvents(*engine)) {
      if (stored.name == "_f" || stored.name == "_e") continue;
      LoggedEvent event{stored.event->origin(), stored.name, {}, stored.timestamp};
      for (const auto& [key, value] : stored.event->parameters()) {
        if (key != "_o") event.parameters.emplace(key, held(value));
      }
      out.push_back(std::move(event));
    }
    return out;
  }

  // A stored user property, or none.
  static std::shared_ptr<VUZUserAttribute> storedUserProperty(std::string_view name) {
    const auto engine = VUZAnalyticsEngine();
    if (!engine) return nullptr;
    std::shared_ptr<VUZUserAttribute> property;
    engine->scheduler()->workerQueue()->sync([&] {
      if (const auto& database = engine->database()) {
        property = database->userAttributeWithName(std::string(name), nullptr);
      }
    });
    return property;
  }
  // A stored user property's value (the object it holds), or null.
  static ns::Value userProperty(std::string_view name) {
    const auto property = storedUserProperty(name);
    return property && property->value() ? property->value()->value() : ns::Value();
  }
  // The rows of one of the engine's tables.
  static std::int64_t rowCount(const std::string& table) {
    const auto engine = VUZAnalyticsEngine();
    if (!engine) return -1;
    std::int64_t count = -1;
    engine->scheduler()->workerQueue()->sync([&] {
      if (!engine->database()) return;
      const auto value = engine->database()->sqliteStore()->numberForQuery("SELECT count(*) FROM " + table, {}, nullptr);
      if (value) count = value->asInteger();
    });
    return count;
  }

  // How often the engine counted the diagnostics signal with that metadata.
  static std::int64_t diagnostics(const std::string& signal, const std::string& metadata = "") {
    const auto engine = VUZAnalyticsEngine();
    if (!engine) return 0;
    std::int64_t count = 0;
    engine->scheduler()->workerQueue()->sync([&] {
      if (!engine->database()) return;
      const auto rows = engine->database()->sqliteStore()->recordsForQuery(
          "SELECT count FROM diagnostics_signals WHERE signal_name = ? AND metadata = ?", {signal, metadata}, nullptr);
      if (rows && !rows->empty()) count = rows->front().at("count").asInteger();
    });
    return count;
  }

};

}  // namespace analytics_test
