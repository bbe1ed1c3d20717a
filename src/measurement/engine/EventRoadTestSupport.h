#pragma once
// Helpers of the event road's tests (header only): an enabled engine over a
// fresh home whose own events come back into it as the entry class would
// send them, and readers of what it stored, all run on its worker queue.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Date.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZRawEventData.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/MeasurementSDKTestSupport.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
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

class EventRoadTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    useHooks({});
  }
  void TearDown() override {
    engine_.reset();
    forgetPlatformAnswers();
    EngineTest::TearDown();
  }

  // The recording hooks, changed as the test says; the internal events of
  // the engine and the layers below come back into it through the entry
  // class (error events among them). A restart of the process forgets the
  // hooks: call again after one.
  void useHooks(const std::function<void(VUZMeasurementHooks&)>& change) {
    VUZMeasurementHooks h = recordingHooks(record_);
    if (change) change(h);
    VUZMeasurement::setHooksForTesting(std::move(h));
  }

  // Starts the engine (see startEngine) and keeps it.
  const std::shared_ptr<VUZMeasurement>& start(const std::optional<std::set<std::string>>& safelistedEvents = {}) {
    engine_ = startEngine(kEngineAppID, true, false, safelistedEvents);
    EXPECT_TRUE(engine_ && engine_->isEnabled());
    return engine_;
  }

  // Logs as the entry class does (stamped now, enabled, no interceptor) and
  // waits for the worker. Names starting with "_" are logged as internal events.
  void log(const std::string& name, const ns::Dictionary& parameters = {}, const std::string& origin = "app") {
    const bool isPublic = !name.starts_with("_") && origin == "app";
    engine_->logEventWithOrigin(origin, isPublic, name, parameters, ns::Clock::now(), true, false, false, nullptr, {});
    drain(*engine_);
  }

  // From now on the error events of the engine and the layers below are kept
  // here, by code, instead of going back into the engine through the entry
  // class (where they would be stored and counted themselves).
  struct ErrorEvents {
    std::mutex mutex;
    std::vector<std::int64_t> codes;
    std::vector<std::int64_t> all() {
      std::lock_guard lock(mutex);
      return codes;
    }
    void clear() {
      std::lock_guard lock(mutex);
      codes.clear();
    }
  };
  static std::shared_ptr<ErrorEvents> captureErrorEvents() {
    auto captured = std::make_shared<ErrorEvents>();
    VUZEngineAnswers answers = VUZCurrentEngineAnswers();
    answers.errorEventSink = [captured](const std::string&, const std::string& name, const ns::Dictionary& parameters) {
      std::lock_guard lock(captured->mutex);
      if (name == "_err") captured->codes.push_back(parameters.at("_err").asInteger());
    };
    VUZSetEngineAnswers(std::move(answers));
    return captured;
  }

  // The names of the events the entry class's listeners hear from now on.
  struct HeardNames {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::string> all() {
      std::lock_guard lock(mutex);
      return names;
    }
    void clear() {
      std::lock_guard lock(mutex);
      names.clear();
    }
  };
  static std::shared_ptr<HeardNames> listen() {
    auto heard = std::make_shared<HeardNames>();
    VUZAnalytics::queue()->sync([heard] {
      VUZAnalytics::addLogEventListener([heard](const std::shared_ptr<VUZEvent>& event) {
        std::lock_guard lock(heard->mutex);
        heard->names.push_back(event->name());
      });
    });
    return heard;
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

  std::vector<StoredEvent> stored() {
    std::vector<StoredEvent> out;
    worker([&] {
      const auto rows =
          db().sqliteStore()->recordsForQuery("SELECT rowid AS rowid, * FROM raw_events ORDER BY rowid", {}, nullptr);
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

  std::shared_ptr<VUZUserAttribute> userProperty(const std::string& name) {
    std::shared_ptr<VUZUserAttribute> property;
    worker([&] { property = db().userAttributeWithName(name, nullptr); });
    return property;
  }
  void setUserProperty(const std::string& name, const ns::Value& value, const std::string& origin = "app") {
    engine_->setUserAttribute(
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
