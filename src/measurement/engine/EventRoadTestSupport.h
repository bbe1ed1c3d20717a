#pragma once
// Helpers of the event road's tests (header only): an enabled engine over a
// fresh home, started through the entry class so that its own events (error
// events among them) come back into it as in the application, and readers
// of what it stored, all run on its worker queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RarureUtilities/DUVAppDelegateSwizzler.h"
#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZRawEventData.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/MeasurementSDKTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/ANMEManager.h"
#include "measurement/storage/ANMETaskManager.h"
#include "measurement/storage/VUZAppMetadata.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace sdk_test {

// One stored raw event row.
struct StoredEvent {
  std::int64_t rowID = 0;
  std::string name;
  double timestamp = 0;
  std::int64_t fingerprint = 0;
  bool realtime = false;
  std::shared_ptr<VUZEvent> event;  // read back (origin, parameters)

  // The parameter's plain value (its VUZValue's), or null.
  ns::Value parameter(const std::string& key) const {
    const auto found = event->parameters().find(key);
    const auto value = found == event->parameters().end() ? nullptr : found->second.ifObject<VUZValue>();
    return value ? value->value() : ns::Value();
  }
  bool has(const std::string& key) const { return event->parameters().contains(key); }
};

inline const std::string kEngineAppID = "1:42:macos:feed";

// Every raw event row the engine stored, oldest first (read on its worker queue).
inline std::vector<StoredEvent> storedEvents(VUZMeasurement& engine) {
  std::vector<StoredEvent> out;
  engine.scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
    if (!engine.database()) return;  // not started
    const auto rows = engine.database()->sqliteStore()->recordsForQuery(
        "SELECT rowid AS rowid, * FROM raw_events ORDER BY rowid", {}, nullptr);
    for (const VUZRecord& row : rows.value_or(std::vector<VUZRecord>{})) {
      const auto raw = VUZDatabase::rawEventDataFromDictionary(row, nullptr);
      EXPECT_TRUE(raw) << "a stored row reads back";
      if (!raw) continue;
      out.push_back({raw->rowID(), raw->rawEvent()->name(), raw->rawEvent()->timestamp(), raw->metadataFingerprint(),
                     row.at("is_realtime").asInteger() != 0, raw->rawEvent()});
    }
  });
  return out;
}

// Waits until what is queued now has passed the entry class's operation and
// serial queues and the engine's worker queue, and what that queued in turn
// (an error event the worker logs goes round all three).
inline void flushEntryClassAndEngine() {
  for (int round = 0; round < 3; ++round) {
    auto& state = VUZAnalyticsSharedState();
    if (!state.operationQueue->isSuspended()) state.operationQueue->waitUntilAllOperationsAreFinished();
    state.serialQueue->sync([] {});
    if (const auto engine = VUZAnalyticsEngine()) engine->scheduler()->workerQueue()->sync([] {});
  }
}

// The engine starts the experiments client, whose first fetch would come
// 10 s later, from every retired engine of the run and while the process
// exits: a fetch that just succeeded puts the next one hours away, and
// none leaves this machine. The fixture names the closed port before the
// process starts (the environment is not changed while its threads run).
inline void quietExperiments() {
  const char* origin = std::getenv(ANMEExperimentServiceOriginVariable);
  EXPECT_STREQ(origin, kClosedOrigin) << "the fixture sets the experiments origin before its set-up";
  VUZUserDefaults(ANMEExperimentSuiteName).setDouble(ns::Clock::now(), ANMEFetchSuccessTimestampKey);
}

// A wipe of the analytics data forgets when the experiments were last
// fetched, and the experiments client then fetches at once (from the closed
// local port quietExperiments names). Waits until that fetch has ended (a
// stored success or failure time shows it) or no fetch is due or in flight,
// so that no transfer or alarm is left to run while the test's process
// exits: the main queue runs meanwhile (a transfer needs it), and a frozen
// clock is moved on to the fetch's alarm. A fetch that is due only later
// (hours after a success or a failure) is left: the test ends first. Gives
// up after ten seconds and says whether it settled before.
inline bool waitForExperimentsFetch() {
  const auto engine = VUZAnalyticsEngine();
  const auto experiments = engine ? VUZMeasurementTestPeer(*engine).experimentManager() : nullptr;
  const auto tasks = experiments ? experiments->taskManager() : nullptr;
  if (!tasks) return true;
  VUZUserDefaults suite(ANMEExperimentSuiteName);
  // An alarm due within this is waited for.
  constexpr double kDueSoon = 1;
  return dispatch::runloop::pumpMainUntil(
      [&] {
        experiments->serialQueue()->sync([] {});  // a reset queued there reaches the worker queue
        bool inFlight = false;
        std::optional<double> due;
        tasks->workerQueue()->sync([&] {
          inFlight = tasks->network() && tasks->network()->hasUploadInProgress();
          const auto at = tasks->alarm()->hasActiveTimer() ? tasks->alarm()->scheduledTimestamp() : std::nullopt;
          if (at) due = at->timeIntervalSince1970;
        });
        if (!suite.objectForKey(ANMEFetchSuccessTimestampKey).isNull() ||
            !suite.objectForKey(ANMEFetchFailureTimestampKey).isNull()) {
          return true;
        }
        const bool dueSoon = due && *due <= ns::Clock::now() + kDueSoon;
        // The alarm hears of a frozen clock when it moves. Its timer runs on
        // the uptime, which only advance moves: setting the wall time alone
        // left the alarm waiting until the ten seconds ran out.
        if (dueSoon && ns::Clock::isManual()) ns::Clock::advance(std::max(*due - ns::Clock::now(), 0.01));
        return !inFlight && !dueSoon;
      },
      10);
}

// The codes of the error events ("_err") that reached the entry class's
// listeners: the engine's and the layers' below, as they are logged.
class ErrorEventLog {
 public:
  ErrorEventLog() {
    VUZAnalytics::addLogEventListener([state = state_](const std::shared_ptr<VUZEvent>& event) {
      if (event->name() != "_err") return;
      const auto found = event->parameters().find("_err");
      const auto code = found == event->parameters().end() ? nullptr : found->second.ifObject<VUZValue>();
      dispatch::MutexLock lock(state->mutex);
      state->codes.push_back(code ? code->value().asInteger() : -1);
    });
  }
  std::vector<std::int64_t> codes() const {
    dispatch::MutexLock lock(state_->mutex);
    return state_->codes;
  }
  void clear() {
    dispatch::MutexLock lock(state_->mutex);
    state_->codes.clear();
  }

 private:
  struct State {
    dispatch::Mutex mutex;
    std::vector<std::int64_t> codes TV_GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Its home is in memory: tests here store thousands of events, each in a
// durable transaction of its own, and check what is stored, not how a disk
// keeps it.
class EventRoadTest : public EngineTest {
 protected:
  EventRoadTest() : EngineTest(testsupport::Medium::Memory) {}
  void TearDown() override {
    if (VUZAnalyticsEngine()) flushEntryClassAndEngine();
    waitForExperimentsFetch();
    dispatch::runloop::drainMain();  // what the entry class's start left for the main thread
    engine_.reset();
    forgetPlatformAnswers();
    EngineTest::TearDown();
  }

  // Starts analytics through the entry class, as the application does, and
  // keeps the engine it made.
  const std::shared_ptr<VUZMeasurement>& start(const std::optional<std::set<std::string>>& safelistedEvents = {}) {
    ns::Dictionary options;
    if (safelistedEvents) {
      ns::Array names;
      for (const auto& name : *safelistedEvents) names.emplace_back(name);
      options.emplace(VUZSafelistedEventsOptionKey, std::move(names));
    }
    DUVAppDelegateSwizzler::resetForTest();
    quietExperiments();
    VUZAnalytics::startWithAppID(kEngineAppID, std::string(VUZZadIvuredozuroOriginVivodivu), options);
    flushEntryClassAndEngine();
    engine_ = VUZAnalyticsEngine();
    EXPECT_TRUE(engine_ && engine_->isEnabled());
    return engine_;
  }

  // Waits for the engine's worker queue and for the entry class's queues,
  // through which the engine's own events come back.
  static void drain(VUZMeasurement&) { flushEntryClassAndEngine(); }

  // Logs as the entry class does (stamped now, enabled, no interceptor) and
  // waits for the worker. Names starting with "_" are logged as internal events.
  void log(const std::string& name, const ns::Dictionary& parameters = {}, const std::string& origin = "app") {
    const bool isPublic = !name.starts_with("_") && origin == "app";
    VUZMeasurementTestPeer(*engine_).logEventWithOrigin(origin, isPublic, name, parameters, ns::Clock::now(), true,
                                                        false, false, nullptr, {});
    drain(*engine_);
  }

  // Runs on the worker queue and waits.
  void worker(const std::function<void()>& work) { onWorker(*engine_, work); }
  VUZDatabase& db() { return *engine_->database(); }

  std::int64_t count(const std::string& table, const std::string& where = "") {
    std::int64_t n = -1;
    worker([&] {
      const auto value = db().sqliteStore()->numberForQuery(
          "SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where), {}, nullptr);
      if (value) n = value->asInteger();
    });
    return n;
  }
  void exec(const std::string& sql) {
    worker([&] {
      ns::Error error;
      EXPECT_TRUE(db().sqliteStore()->executeSQL(sql, &error)) << sql << ": " << error.localizedDescription();
    });
  }

  std::vector<StoredEvent> stored() { return storedEvents(*engine_); }
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& e : stored()) names.push_back(e.name);
    return names;
  }
  std::vector<StoredEvent> storedNamed(const std::string& name) {
    std::vector<StoredEvent> out;
    for (auto& e : stored()) {
      if (e.name == name) out.push_back(std::move(e));
    }
    return out;
  }

  // Forgets the events, templates, names and day counters stored so far
  // (the start's own first open among them); user properties stay.
  void forgetStoredEvents() {
    exec("DELETE FROM raw_events");
    exec("DELETE FROM raw_events_metadata");
    exec("DELETE FROM events");
    exec("DELETE FROM diagnostics_signals");
    setDailyCounts(0, 0, 0, 0, 0);
  }

  std::shared_ptr<VUZDailyCounts> dailyCounts() {
    std::shared_ptr<VUZDailyCounts> counts;
    worker([&] { counts = db().dailyCounts(nullptr); });
    return counts;
  }
  std::int32_t today() {
    std::int32_t day = 0;
    worker([&] { day = db().currentDay(); });
    return day;
  }
  // Today's counters.
  void setDailyCounts(std::int32_t all, std::int32_t publicEvents, std::int32_t errors, std::int32_t realtime,
                      std::int32_t dcuRealtime, std::optional<std::int32_t> day = std::nullopt) {
    const std::int32_t on = day.value_or(today());
    worker([&] {
      ASSERT_TRUE(db().updateDailyCounts(
          VUZDailyCounts::initWithDay(on, 0, all, publicEvents, errors, realtime, dcuRealtime), nullptr));
    });
  }

  // A configuration for the engine's app (settings, event rules, programs).
  static remote_config_test::ConfigBuilder config() { return remote_config_test::ConfigBuilder(kEngineAppID); }
  void configure(remote_config_test::ConfigBuilder builder) {
    const auto message = builder.build();
    worker([&] { ASSERT_TRUE(engine_->remoteConfigInstance()->updateMeasurementConfig(message)); });
  }

  std::shared_ptr<VUZUserAttribute> userProperty(std::string_view name) {
    std::shared_ptr<VUZUserAttribute> property;
    worker([&] { property = db().userAttributeWithName(std::string(name), nullptr); });
    return property;
  }
  void setUserProperty(const std::string& name, const ns::Value& value, const std::string& origin = "app") {
    engine_->events().setUserAttribute(
        VUZUserAttribute::initWithOrigin(origin, name, VUZValue::valueFromObject(value), ns::Clock::now()));
    drain(*engine_);
  }

  std::int64_t diagnostics(const std::string& signal, const std::string& metadata) {
    std::int64_t n = 0;
    worker([&] {
      const auto rows = db().sqliteStore()->recordsForQuery(
          "SELECT count FROM diagnostics_signals WHERE signal_name = ? AND metadata = ?", {signal, metadata}, nullptr);
      if (rows && !rows->empty()) n = rows->front().at("count").asInteger();
    });
    return n;
  }

  std::shared_ptr<VUZMeasurement> engine_;
};

}  // namespace sdk_test
