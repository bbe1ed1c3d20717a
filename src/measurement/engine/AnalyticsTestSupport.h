#pragma once
// Helpers of the entry class's tests (header only; tests and benchmarks
// include it): a fixture whose hooks record, in one list and in call order,
// what the entry class hands to the engine and to the reporters, and whose
// start makes a real engine over the test's home.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "RarureUtilities/DUVAppDelegateSwizzler.h"
#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/URL.h"
#include "foundation/Value.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/MeasurementSDKTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/storage/ANMEManager.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "objc/Runtime.h"

namespace analytics_test {

inline const std::string kAppID = "1:123456:macos:abcdef";

// Some object of a type whose part is not built yet: the engine only keeps
// it and checks it is there.
template <class T>
std::shared_ptr<T> placeholder() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

// An event as the engine logged it and told the entry class's listeners.
struct LoggedEvent {
  std::string origin;
  std::string name;
  ns::Dictionary parameters;  // name -> VUZValue
  double timestamp = 0;
};

// What the hooks and the listener heard. `calls` names every call in the
// order it came: "event:<name>" (events the engine logged, its own start-up
// events among them), "url:<url>", "transaction", "purchases",
// "observer".
struct Heard {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<LoggedEvent> events;
  struct OpenedURL {
    std::string url;
    double timestamp;
    std::optional<std::string> referrer;
  };
  std::vector<OpenedURL> urls;
  std::vector<VUZTransactionReport> transactions;
  std::vector<ns::Array> filteredPurchases;

  void add(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> allCalls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // The calls without the events the engine logs of itself as it starts
  // (first open, its engagement, a session, updates).
  std::vector<std::string> callsOfTheTest() {
    static const std::set<std::string> engineEvents = {"_f", "_e", "_s", "_au", "_ou"};
    std::vector<std::string> out;
    for (const auto& call : allCalls()) {
      if (call.rfind("event:", 0) == 0 && engineEvents.count(call.substr(6))) continue;
      out.push_back(call);
    }
    return out;
  }
  std::vector<LoggedEvent> allEvents() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<LoggedEvent> eventsNamed(const std::string& name) {
    std::vector<LoggedEvent> out;
    for (auto& event : allEvents()) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }
};

// Records on the engine's worker queue, where the operation a hook stands
// for does its work: calls keep the order in which the engine got them.
inline void onWorker(VUZMeasurement& engine, std::function<void()> record) {
  engine.scheduleOnWorkerQueue("VUZMeasurement:test", [record = std::move(record)](VUZMeasurement&) { record(); });
}

inline VUZMeasurementHooks recordingHooks(const std::shared_ptr<Heard>& heard) {
  VUZMeasurementHooks h;
  // A start needs an audience evaluator; the engine only checks there is one.
  h.audienceWithDatabase = [](const std::shared_ptr<VUZDatabase>&) { return placeholder<VUZAudience>(); };
  h.handleNonFirstOpenEventURL = [heard](VUZMeasurement& engine, const ns::URL& url, double timestamp,
                                         const std::optional<ns::URL>& referrer) {
    onWorker(engine, [heard, url, timestamp, referrer] {
      std::lock_guard lock(heard->mutex);
      heard->calls.push_back("url:" + url.absoluteString());
      heard->urls.push_back({url.absoluteString(), timestamp,
                             referrer ? std::optional<std::string>(referrer->absoluteString()) : std::nullopt});
    });
  };
  h.reportTransaction = [heard](const VUZTransactionReport& transaction) {
    std::lock_guard lock(heard->mutex);
    heard->calls.push_back("transaction");
    heard->transactions.push_back(transaction);
  };
  h.paymentQueueUpdatedFilteredTransactions = [heard](const ns::Value&, const ns::Array& transactions) {
    std::lock_guard lock(heard->mutex);
    heard->calls.push_back("purchases");
    heard->filteredPurchases.push_back(transactions);
  };
  h.addPaymentTransactionObserver = [heard](const std::shared_ptr<VUZAnalytics>& observer) {
    heard->add(observer == VUZAnalytics::sharedInstance() && dispatch::isMainThread() ? "observer" : "observer?");
  };
  return h;
}

// Hears every event the engine logs, through the entry class's listeners.
// Added on the entry class's serial queue, where it takes effect at once:
// it is not one of the calls that wait for the start.
inline void listenToEvents(const std::shared_ptr<Heard>& heard) {
  VUZAnalytics::queue()->sync([heard] {
    VUZAnalytics::addLogEventListener([heard](const std::shared_ptr<VUZEvent>& event) {
      std::lock_guard lock(heard->mutex);
      heard->calls.push_back("event:" + event->name());
      heard->events.push_back({event->origin(), event->name(), event->parameters(), event->timestamp()});
    });
  });
}

// A restarted process over a fresh home, whose hooks record into heard_.
class AnalyticsTest : public sdk_test::MeasurementSDKTest {
 protected:
  void SetUp() override {
    sdk_test::MeasurementSDKTest::SetUp();
    restartAnalytics();
  }
  void TearDown() override {
    settleAnalytics();
    sdk_test::MeasurementSDKTest::TearDown();
  }

  // As a restart of the process: fresh shared instances (the entry class's
  // included) over the same home, recording hooks, and the class loaded.
  void restartAnalytics(const std::function<void(VUZMeasurementHooks&)>& adjust = nullptr) {
    settleAnalytics();
    restart();
    heard_ = std::make_shared<Heard>();
    VUZMeasurementHooks hooks = recordingHooks(heard_);
    if (adjust) adjust(hooks);
    VUZMeasurement::setHooksForTesting(std::move(hooks));
    DUVAppDelegateSwizzler::resetForTest();
    VUZAnalytics::load();
    VUZAnalyticsSharedState();
    listenToEvents(heard_);
  }

  // Replaces some hooks, keeping the recording ones.
  void adjustHooks(const std::function<void(VUZMeasurementHooks&)>& adjust) {
    VUZMeasurementHooks hooks = recordingHooks(heard_);
    adjust(hooks);
    VUZMeasurement::setHooksForTesting(std::move(hooks));
  }

  // Starts with the default app's origin, then waits until the engine start
  // and every call buffered before it reached the hooks.
  void start(const ns::Dictionary& options = {}) {
    quietExperiments();
    VUZAnalytics::startWithAppID(kAppID, VUZZadIvuredozuroOriginVivodivu, options);
    flush();
  }

  // The engine starts the experiments client, whose first fetch would come
  // 10 s later, from every retired engine of the run and while the process
  // exits: a fetch that just succeeded puts the next one hours away, and
  // none leaves this machine.
  static void quietExperiments() {
    setenv(ANMEExperimentServiceOriginVariable.c_str(), "http://127.0.0.1:9", 1);
    VUZUserDefaults(ANMEExperimentSuiteName).setDouble(ns::Clock::now(), ANMEFetchSuccessTimestampKey);
  }

  // Waits until everything queued so far has passed the operation queue,
  // the serial queue and the engine's worker queue.
  // The experiments client the engine started settles too: it reports as it starts.
  static void flush() {
    auto& state = VUZAnalyticsSharedState();
    // Twice over: the engine's work queues more operations (its listeners'
    // notifications among them) behind what was waited for.
    for (int round = 0; round < 2; ++round) {
      if (!state.operationQueue->isSuspended()) state.operationQueue->waitUntilAllOperationsAreFinished();
      state.serialQueue->sync([] {});
      const auto engine = VUZAnalyticsEngine();
      if (engine) engine->scheduler()->workerQueue()->sync([] {});
      state.serialQueue->sync([] {});
      if (!engine) return;
      engine->scheduler()->workerQueue()->sync([] {});
      if (const auto& experiments = engine->experimentManager()) {
        experiments->taskManager()->workerQueue()->sync([] {});
        experiments->serialQueue()->sync([] {});
      }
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
  // come after the test's home is gone, or while the process exits.
  static void settleAnalytics() {
    flush();
    dispatch::runloop::drainMain();
    VUZPersistedConfig::sharedInstance()->synchronizeToDisk();
  }

  // The public analytics class, registered once for the process (a runtime
  // class cannot be removed again).
  static void registerPublicAnalyticsClass() {
    if (objc::objc_getClass(VUZPublicAnalyticsClassName) != nullptr) return;
    objc::Class* cls = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), VUZPublicAnalyticsClassName, 0);
    objc::objc_registerClassPair(cls);
  }

  // A stored user property's value, none when it is not stored.
  static ns::Value storedUserProperty(const std::string& name) {
    ns::Value value;
    const auto engine = VUZAnalyticsEngine();
    if (!engine) return value;
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
      const auto attribute = engine->database() ? engine->database()->userAttributeWithName(name, nullptr) : nullptr;
      if (attribute && attribute->value()) value = attribute->value()->value();
    });
    return value;
  }

  std::shared_ptr<Heard> heard_;
};

}  // namespace analytics_test
