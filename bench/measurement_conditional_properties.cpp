// The conditional user properties' share of every written event: one
// transaction that looks for timed-out, expired and triggered properties,
// with none stored and with 1,000 stored (half pending on names that are
// never logged, half active, none due), so that the event changes nothing.
// It runs on the worker queue of a started engine, as the event road calls it.
//
// Beside it, the physical limit: the same three queries in one transaction
// through the same SQLite layer on the same file, without the controller.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "BenchHome.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "measurement/consent/VUZConditionalUserPropertyController.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/storage/VUZConditionalUserProperty.h"
#include "measurement/storage/VUZDatabase.h"
#include "oslog/OSLog.h"

namespace {

constexpr double kNow = 1700000000.0;

// A started engine over a home of its own, its services a closed port.
VUZMeasurement& engine() {
  static bench::TempHome home;
  static const std::shared_ptr<VUZMeasurement> started = [] {
    oslog::setWritesToStandardError(false);
    ns::Clock::setNow(kNow);
    for (const char* service : {"TARVOLEN_ORIGIN_UPLOAD", "TARVOLEN_ORIGIN_CONFIG", "TARVOLEN_ORIGIN_EXPERIMENTS"}) {
      setenv(service, "http://127.0.0.1:9", 1);
    }
    const std::string bundle = ns::homeRoot() + "/Bundle";
    const auto info = ns::PropertyList::write(
        ns::Value(ns::Dictionary{{"CFBundleIdentifier", "net.tarvolen.vpn"}, {"CFBundleShortVersionString", "2.4.1"}}),
        ns::PropertyList::Format::XML, nullptr);
    if (!info || !ns::FileManager::createDirectoryAtPath(bundle, true, nullptr) ||
        !ns::FileManager::writeAtomically(bundle + "/Info.plist", *info, nullptr)) {
      std::abort();
    }
    setenv("TARVOLEN_BUNDLE", bundle.c_str(), 1);
    VUZMeasurement::initializeSharedInstanceWithAppID("1:42:macos:feed", true, false, {}, VUZAnalytics::entryCalls());
    auto engine = VUZMeasurement::sharedInstance();
    if (!engine) std::abort();
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [] {});
    if (!engine->isEnabled()) std::abort();
    return engine;
  }();
  return *started;
}

// Runs on the worker queue's own thread and waits: a sync would run the work
// on this, the main thread, where the engine's background checks complain.
void onWorker(const std::function<void()>& work) {
  std::promise<void> done;
  engine().scheduler()->scheduleOnWorkerQueueBlockID("bench", [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// Exactly `count` properties stored, none of them due.
void storeProperties(int count) {
  onWorker([count] {
    VUZDatabase& db = *engine().database();
    if (!db.sqliteStore()->deleteAllRecordsFromTableWithName("conditional_properties", nullptr)) std::abort();
    const bool stored = db.performTransaction([&] {
      for (int i = 0; i < count; ++i) {
        auto p = std::make_shared<VUZConditionalUserProperty>();
        p->setName("property_" + std::to_string(i));
        p->setOrigin("app");
        p->setValue(VUZValue::initWithString(std::string("value")));
        p->setTriggerTimeout(VUZConditionalUserPropertyMaxTriggerTimeout);
        p->setTimeToLive(VUZConditionalUserPropertyMaxTimeToLive);
        p->setCreationTimestamp(kNow);
        p->setTriggeredEvent(VUZEvent::initWithOrigin("app", false, "_on", kNow, 0, {{"n", i}}));
        if (i % 2 == 0) {
          p->setTriggerEventName("never_" + std::to_string(i));
        } else {
          p->setActive(true);
          p->setTriggeredTimestamp(kNow);
        }
        if (!db.updateConditionalUserProperty(p, nullptr)) return false;
      }
      return true;
    });
    if (!stored) std::abort();
  });
}

void BM_ProcessEventOnWorkerQueue(benchmark::State& state) {
  storeProperties(static_cast<int>(state.range(0)));
  const auto event = VUZEvent::initWithOrigin("app", true, "level_up", kNow, 0, {{"level", 3}});
  const auto controller = VUZConditionalUserPropertyController::sharedInstance();
  onWorker([&] {
    for (auto _ : state) {
      auto triggered = controller->processEventOnWorkerQueue(event);
      if (!triggered || !triggered->empty()) state.SkipWithError("the event changed something");
      benchmark::DoNotOptimize(triggered);
    }
  });
  state.SetLabel(std::to_string(state.range(0)) + " stored");
}
BENCHMARK(BM_ProcessEventOnWorkerQueue)->Arg(0)->Arg(1000)->UseRealTime();

// The floor: the controller's three queries in one transaction.
void BM_ThreeQueriesInOneTransaction(benchmark::State& state) {
  storeProperties(static_cast<int>(state.range(0)));
  onWorker([&] {
    VUZSqliteStore& store = *engine().database()->sqliteStore();
    const std::string select = "SELECT rowid AS rowid, * FROM conditional_properties WHERE ";
    for (auto _ : state) {
      const bool ok = store.performTransactionWithError(nullptr, [&] {
        const double now = ns::Clock::now();
        const auto timedOut = store.recordsForQuery(
            select + "active=0 and abs(? - creation_timestamp) > trigger_timeout", {now}, nullptr);
        const auto expired = store.recordsForQuery(
            select + "active=1 and abs(? - triggered_timestamp) > time_to_live", {now}, nullptr);
        const auto triggered = store.recordsForQuery(
            select + "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
            {"level_up", now}, nullptr);
        return timedOut && timedOut->empty() && expired && expired->empty() && triggered && triggered->empty();
      });
      if (!ok) state.SkipWithError("a query failed or found rows");
    }
  });
  state.SetLabel(std::to_string(state.range(0)) + " stored");
}
BENCHMARK(BM_ThreeQueriesInOneTransaction)->Arg(0)->Arg(1000)->UseRealTime();

}  // namespace
