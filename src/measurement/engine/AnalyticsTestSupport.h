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
#include "measurement/engine/MeasurementSDKTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/storage/ANMEManager.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "objc/Runtime.h"
#include "storekit/StoreKit.h"

namespace analytics_test {

inline const std::string kAppID = "1:123456:macos:abcdef";

// An event as the engine's worker-side entry received it.
struct LoggedEvent {
  std::string origin;
  bool isPublicEvent = false;
  std::string name;
  ns::Dictionary parameters;
  double timestamp = 0;
  bool enabled = false;
  bool ignoreEnabled = false;
  bool ignoreInterceptor = false;
  VUZLogEventInterceptor interceptor;
  ns::Dictionary addedScreenParameters;
  bool engineStarted = false;  // the engine's one-time start had completed
};

// A user property the engine was asked to set or remove.
struct UserPropertyCall {
  bool remove = false;
  std::string origin;
  std::string name;
  ns::Value value;  // the VUZValue's held object
};

// What the hooks heard. `calls` names every call in the order it came:
// "event:<name>", "set:<name>", "remove:<name>", "signal:<signal>[:<metadata>]",
// "defaults", "reset", "userData", "url:<url>", "screen:<time>", "transaction",
// "purchases", "observer".
struct Heard {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<LoggedEvent> events;
  std::vector<UserPropertyCall> userProperties;
  std::vector<std::optional<ns::Dictionary>> defaults;
  std::vector<std::optional<std::string>> resetIDs;
  std::vector<ns::Dictionary> userData;
  struct OpenedURL {
    std::string url;
    double timestamp;
    std::optional<std::string> referrer;
  };
  std::vector<OpenedURL> urls;
  std::vector<std::pair<ns::Dictionary, double>> screenViews;
  std::vector<VUZTransactionReport> transactions;
  // The product identifiers of each filtered update.
  std::vector<std::vector<std::string>> filteredPurchases;

  // Answers the hooks give.
  ns::Dictionary screenParameters;
  bool resetSucceeds = true;
  ns::Value disableAdPersonalization;

  void add(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> allCalls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<LoggedEvent> allEvents() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<UserPropertyCall> allUserProperties() {
    std::lock_guard lock(mutex);
    return userProperties;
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
  h.audienceWithDatabase = [](const std::shared_ptr<VUZDatabase>&) { return sdk_test::placeholder<VUZAudience>(); };
  h.logEventOnWorkerQueue = [heard](VUZMeasurement& engine, const std::string& origin, bool isPublicEvent,
                                    const std::string& name, const std::optional<ns::Dictionary>& parameters,
                                    double timestamp, bool enabled, bool ignoreEnabled, bool ignoreInterceptor,
                                    const VUZLogEventInterceptor& interceptor, const ns::Dictionary& added) {
    std::lock_guard lock(heard->mutex);
    heard->calls.push_back("event:" + name);
    heard->events.push_back({origin, isPublicEvent, name, parameters.value_or(ns::Dictionary{}), timestamp, enabled,
                             ignoreEnabled, ignoreInterceptor, interceptor, added, engine.didInitializeComponents()});
  };
  const auto userProperty = [heard](bool remove) {
    return [heard, remove](VUZMeasurement& engine, const std::shared_ptr<VUZUserAttribute>& attribute) {
      onWorker(engine, [heard, remove, attribute] {
        std::lock_guard lock(heard->mutex);
        heard->calls.push_back((remove ? "remove:" : "set:") + attribute->name());
        heard->userProperties.push_back({remove, attribute->origin(), attribute->name(),
                                         attribute->value() ? attribute->value()->value() : ns::Value()});
      });
    };
  };
  h.setUserAttribute = userProperty(false);
  h.removeUserAttribute = userProperty(true);
  h.shouldDisableAdPersonalization = [heard](VUZMeasurement&) {
    std::lock_guard lock(heard->mutex);
    return heard->disableAdPersonalization;
  };
  h.incrementDiagnosticsSignal = [heard](VUZMeasurement& engine, const std::string& signal,
                                         const std::optional<std::string>& metadata) {
    onWorker(engine, [heard, call = "signal:" + signal + (metadata ? ":" + *metadata : std::string())] {
      heard->add(call);
    });
  };
  h.setDefaultEventParameters = [heard](VUZMeasurement& engine, const std::optional<ns::Dictionary>& parameters) {
    onWorker(engine, [heard, parameters] {
      std::lock_guard lock(heard->mutex);
      heard->calls.push_back("defaults");
      heard->defaults.push_back(parameters);
    });
  };
  h.resetAnalyticsDataWithAppInstanceID = [heard](VUZMeasurement&, const std::optional<std::string>& id) {
    std::lock_guard lock(heard->mutex);
    heard->calls.push_back("reset");
    heard->resetIDs.push_back(id);
    return heard->resetSucceeds;
  };
  h.setUserData = [heard](VUZMeasurement& engine, const ns::Dictionary& userData) {
    onWorker(engine, [heard, userData] {
      std::lock_guard lock(heard->mutex);
      heard->calls.push_back("userData");
      heard->userData.push_back(userData);
    });
  };
  h.handleNonFirstOpenEventURL = [heard](VUZMeasurement& engine, const ns::URL& url, double timestamp,
                                         const std::optional<ns::URL>& referrer) {
    onWorker(engine, [heard, url, timestamp, referrer] {
      std::lock_guard lock(heard->mutex);
      heard->calls.push_back("url:" + url.absoluteString());
      heard->urls.push_back({url.absoluteString(), timestamp,
                             referrer ? std::optional<std::string>(referrer->absoluteString()) : std::nullopt});
    });
  };
  h.screenParameters = [heard] {
    std::lock_guard lock(heard->mutex);
    return heard->screenParameters;
  };
  h.trackScreenWithParameters = [heard](const ns::Dictionary& parameters, double timestamp) {
    std::lock_guard lock(heard->mutex);
    heard->calls.push_back("screen");
    heard->screenViews.emplace_back(parameters, timestamp);
  };
  h.reportTransaction = [heard](const VUZTransactionReport& transaction) {
    std::lock_guard lock(heard->mutex);
    heard->calls.push_back("transaction");
    heard->transactions.push_back(transaction);
  };
  h.paymentQueueUpdatedFilteredTransactions = [heard](const std::shared_ptr<SKPaymentQueue>&,
                                                      const VUZPaymentTransactions& transactions) {
    std::vector<std::string> products;
    for (const auto& transaction : transactions) products.push_back(transaction->payment.productIdentifier);
    std::lock_guard lock(heard->mutex);
    heard->calls.push_back("purchases");
    heard->filteredPurchases.push_back(std::move(products));
  };
  h.addPaymentTransactionObserver = [heard](const std::shared_ptr<VUZAnalytics>& observer) {
    heard->add(observer == VUZAnalytics::sharedInstance() && dispatch::isMainThread() ? "observer" : "observer?");
  };
  return h;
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

  static void registerPublicAnalyticsClass() { sdk_test::registerPublicAnalyticsClass(); }

  // A parameter as written: the object a VUZValue holds, else the value itself.
  static ns::Value held(const ns::Value& value) {
    const auto wrapped = value.ifObject<VUZValue>();
    return wrapped ? wrapped->value() : value;
  }

  std::shared_ptr<Heard> heard_;
};

}  // namespace analytics_test
