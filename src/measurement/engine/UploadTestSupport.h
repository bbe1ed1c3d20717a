#pragma once
// Helpers of the upload's and the configuration fetch's tests (header only):
// the event road's engine talking to the local upload collector and
// configuration service, with the network state in the test's hands.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RarureUtilities/DUVNetwork.h"
#include "RarureUtilities/DUVReachabilityChecker.h"
#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "measurement/core/VUZAlarm.h"
#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "services/ConfigurationService.h"
#include "services/LocalServer.h"
#include "services/UploadCollector.h"

namespace sdk_test {

class ServicesTest : public EventRoadTest {
 protected:
  void SetUp() override {
    // Serving before the set-up names it as the origin of the upload and the configuration.
    server_ = std::make_unique<services::LocalServer>();
    server_->mount(std::string(services::UploadCollector::kPath), collector_.handler());
    server_->mount(std::string(services::ConfigurationService::kPath), configuration_.handler());
    EventRoadTest::SetUp();
  }
  std::map<std::string, std::string> serviceOrigins() const override {
    auto origins = EventRoadTest::serviceOrigins();
    origins["TARVOLEN_ORIGIN_UPLOAD"] = server_->origin();
    origins["TARVOLEN_ORIGIN_CONFIG"] = server_->origin();
    return origins;
  }
  void TearDown() override {
    EventRoadTest::TearDown();
    server_.reset();
  }

  // Starts the engine with a configuration fetched a moment ago (so that an
  // upload bundles), no events stored and the network as asked.
  void startWithFreshConfiguration(bool connected = true) {
    start();
    worker([&] { ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(ns::Clock::now(), nullptr)); });
    forgetStoredEvents();
    setConnected(connected);
    drain(*engine_);
  }

  // What a reachability change would tell the engine's network client.
  void setConnected(bool connected) {
    if (!checker_) checker_ = DUVReachabilityChecker::initWithReachabilityDelegate({}, "127.0.0.1");
    VUZMeasurementTestPeer(*engine_).network()->reachability(
        *checker_, connected ? kDUVReachabilityConnected : kDUVReachabilityNotReachable);
  }

  void upload() {
    worker([&] { VUZMeasurementTestPeer(*engine_).uploadData(); });
  }
  // Waits (at most 30 s) for a condition read on the test's thread.
  bool waitFor(const std::function<bool()>& condition) { return dispatch::runloop::pumpMainUntil(condition, 30); }
  // The same, read on the worker queue.
  bool waitOnWorkerFor(const std::function<bool()>& condition) {
    return waitFor([&] {
      bool met = false;
      worker([&] { met = condition(); });
      return met;
    });
  }
  // Waits until no exchange of the engine is in flight.
  bool waitForExchange() {
    return waitOnWorkerFor([&] { return !VUZMeasurementTestPeer(*engine_).isNetworkRequestPending(); });
  }
  // The URL session's delegate calls come on the main queue: waiting for a
  // reply pumps it.
  bool waitForUploads(std::size_t count) {
    return waitFor([&] { return collector_.uploadCount() >= count; }) && waitForExchange();
  }
  bool waitForFetches(std::size_t count) {
    return waitFor([&] { return configuration_.fetchCount() >= count; }) && waitForExchange();
  }

  VUZPersistedConfig& persisted() { return *VUZMeasurementTestPeer(*engine_).persistedConfig(); }
  // The row IDs of the upload queue, oldest first.
  std::vector<std::int64_t> queuedRowIDs() {
    std::vector<std::int64_t> out;
    worker([&] {
      const auto rows = db().sqliteStore()->recordsForQuery("SELECT rowid FROM queue ORDER BY rowid", {}, nullptr);
      for (const auto& row : rows.value_or(std::vector<VUZRecord>{})) out.push_back(row.at("rowid").asInteger());
    });
    return out;
  }

  // A batch out, its reply `status` held at the gate; then the database
  // wiped, and an event logged and bundled after it. The new file numbers
  // its rows from 1 again: the first row queued after the wipe takes the
  // number of the row in flight.
  struct BatchOutAtAWipe {
    std::shared_ptr<services::Gate> gate;
    std::vector<std::int64_t> sent;
    std::vector<std::int64_t> queuedAfterWipe;
  };
  BatchOutAtAWipe wipeWhileABatchIsOut(int status) {
    BatchOutAtAWipe out{std::make_shared<services::Gate>(), {}, {}};
    log("before_wipe");
    services::Reply held = services::Reply::text(status, "");
    held.gate = out.gate;
    collector_.scriptReplies({held});
    upload();
    worker([&] { out.sent = VUZMeasurementTestPeer(*engine_).uploadingBundleIDs().value_or(std::vector<std::int64_t>{}); });
    EXPECT_EQ(out.sent.size(), 1u);
    EXPECT_TRUE(engine_->resetAnalyticsDataWithAppInstanceID("wiped_instance"));
    log("after_wipe");
    worker([&] { EXPECT_TRUE(VUZMeasurementTestPeer(*engine_).bundleRawEvents()); });
    out.queuedAfterWipe = queuedRowIDs();
    EXPECT_FALSE(out.queuedAfterWipe.empty());
    if (!out.sent.empty() && !out.queuedAfterWipe.empty()) {
      EXPECT_EQ(out.queuedAfterWipe.front(), out.sent.front()) << "the new row takes the number of the row in flight";
    }
    return out;
  }
  // The retry count of each queued bundle, oldest first.
  std::vector<std::int64_t> retryCounts() {
    std::vector<std::int64_t> out;
    worker([&] {
      const auto rows =
          db().sqliteStore()->recordsForQuery("SELECT retry_count FROM queue ORDER BY rowid", {}, nullptr);
      for (const auto& row : rows.value_or(std::vector<VUZRecord>{})) {
        const ns::Value& value = row.at("retry_count");
        out.push_back(value.isInteger() ? value.asInteger() : 0);
      }
    });
    return out;
  }
  // The pending alarm's seconds from now; none when idle.
  std::optional<double> alarmIn() {
    const auto pending = VUZMeasurementTestPeer(*engine_).alarm()->scheduledTimestamp();
    if (!pending) return std::nullopt;
    return pending->timeIntervalSince1970 - ns::Clock::now();
  }

  std::unique_ptr<services::LocalServer> server_;
  services::UploadCollector collector_;
  services::ConfigurationService configuration_;
  std::shared_ptr<DUVReachabilityChecker> checker_;
};

}  // namespace sdk_test
