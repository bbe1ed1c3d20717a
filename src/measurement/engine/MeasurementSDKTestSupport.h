#pragma once
// Helpers of the measurement SDK's tests (header only; tests and benchmarks
// include it): a fixture over a fresh home whose main bundle the test
// writes, and an engine fixture whose hooks (the parts not built yet) record
// what the engine asks of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "foundation/Value.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZAlarm.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "objc/Runtime.h"
#include "testsupport/Environment.h"

namespace sdk_test {

// A closed port on the loopback: a service no test serves.
inline constexpr const char* kClosedOrigin = "http://127.0.0.1:9";

// A restarted process over a fresh home, whose main bundle is a folder of
// the home with the Info.plist the test gives (an identifier and version
// until it gives one).
class MeasurementSDKTest : public core_test::MeasurementCoreTest {
 protected:
  using core_test::MeasurementCoreTest::MeasurementCoreTest;
  void SetUp() override {
    core_test::MeasurementCoreTest::SetUp();
    useInfo(defaultInfo());
  }
  void TearDown() override {
    ns::Bundle::resetMainBundleForTest();
    core_test::MeasurementCoreTest::TearDown();
    for (const auto& [variable, value] : replaced_) {
      if (value) {
        setenv(variable.c_str(), value->c_str(), 1);
      } else {
        unsetenv(variable.c_str());
      }
    }
  }

  // For a test that changes a variable its engine reads while the engine
  // runs (the time zone, the language): call it before the start, and the
  // variable is in the environment from then on, with what it was put back
  // once the process has ended. A change while threads run then replaces a
  // value in place, never grows or shrinks the environment under a thread
  // that reads it (which may read freed memory); glibc keeps every value
  // it was given.
  void setForThisTest(const std::string& variable, const std::string& value) {
    if (!replaced_.contains(variable)) {
      const char* before = std::getenv(variable.c_str());
      replaced_[variable] = before ? std::optional<std::string>(before) : std::nullopt;
    }
    setenv(variable.c_str(), value.c_str(), 1);
  }

  static ns::Dictionary defaultInfo() {
    return {{"CFBundleIdentifier", "net.tarvolen.vpn"},
            {"CFBundleShortVersionString", "2.4.1"},
            {"CFBundleVersion", "2.4.1"}};
  }

  // The main bundle from now on: Info.plist holding `info`.
  void useInfo(const ns::Dictionary& info) {
    const std::string path = bundlePath();
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(path, true, nullptr));
    const auto plist = ns::PropertyList::write(ns::Value(info), ns::PropertyList::Format::XML, nullptr);
    ASSERT_TRUE(plist && ns::FileManager::writeAtomically(path + "/Info.plist", *plist, nullptr));
    ns::Bundle::setMainBundleForTest(ns::Bundle::bundleWithPath(path));
  }

  // RarureService-Info.plist of the main bundle naming this Rarure app ID.
  static void useRarureAppID(const std::string& appID) {
    const auto plist = ns::PropertyList::write(ns::Value(ns::Dictionary{{"RARURE_APP_ID", appID}}),
                                               ns::PropertyList::Format::XML, nullptr);
    ASSERT_TRUE(plist && ns::FileManager::writeAtomically(bundlePath() + "/RarureService-Info.plist", *plist, nullptr));
  }

  static std::string bundlePath() { return ns::homeRoot() + "/Bundle"; }

 private:
  std::map<std::string, std::optional<std::string>> replaced_;  // by setForThisTest, and what they were
};

// What the outside identity class answers; it is registered once per
// process and answers "no identifier" until a test says otherwise.
struct PlatformAnswers {
  dispatch::Mutex mutex;
  bool hasLimitedAdTracking TV_GUARDED_BY(mutex) = false;
  bool hasConsentStatus TV_GUARDED_BY(mutex) = false;
  std::int64_t consentStatus TV_GUARDED_BY(mutex) = 0;
  ns::Value resettableDeviceID TV_GUARDED_BY(mutex);
};
inline PlatformAnswers& platformAnswers() {
  static auto* answers = new PlatformAnswers();
  return *answers;
}

inline void registerPlatformIdentitySupport() {
  static const bool registered = [] {
    VUZDefaultIdentitySupport::registerIdentitySupportProtocol();
    objc::Class* cls = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"),
                                                    VUZPlatformIdentitySupportClassName, 0);
    const auto answer = [](auto read) {
      return objc::imp_implementationWithBlock([read](const objc::Id&, const objc::Args&) {
        PlatformAnswers& answers = platformAnswers();
        dispatch::MutexLock lock(answers.mutex);
        return std::invoke(read, answers);
      });
    };
    objc::class_addMethod(cls, "hasAppDataConsentStatus", answer([](PlatformAnswers& a) TV_REQUIRES(a.mutex) { return ns::Value(a.hasConsentStatus); }), "B16@0:8");
    objc::class_addMethod(cls, "appDataConsentStatus", answer([](PlatformAnswers& a) TV_REQUIRES(a.mutex) { return ns::Value(a.consentStatus); }), "Q16@0:8");
    objc::class_addMethod(cls, "hasLimitedAdTracking", answer([](PlatformAnswers& a) TV_REQUIRES(a.mutex) { return ns::Value(a.hasLimitedAdTracking); }), "B16@0:8");
    objc::class_addMethod(cls, "limitedAdTracking", answer([](PlatformAnswers&) { return ns::Value(false); }), "B16@0:8");
    objc::class_addMethod(cls, "resettableDeviceID", answer([](PlatformAnswers& a) TV_REQUIRES(a.mutex) { return a.resettableDeviceID; }), "@16@0:8");
    objc::class_addProtocol(cls, objc::objc_getProtocol(VUZIdentitySupportProtocolName));
    objc::objc_registerClassPair(cls);
    static const objc::Id shared = objc::class_createInstance(cls);
    objc::class_addMethod(objc::objc_getMetaClass(cls), "sharedInstance",
                          objc::imp_implementationWithBlock([](const objc::Id&, const objc::Args&) { return ns::Value(shared); }),
                          "@16@0:8");
    return true;
  }();
  (void)registered;
}

// What a test's platform answered goes with the test.
inline void resetPlatformAnswers() {
  dispatch::MutexLock lock(platformAnswers().mutex);
  platformAnswers().hasLimitedAdTracking = false;
  platformAnswers().hasConsentStatus = false;
  platformAnswers().consentStatus = 0;
  platformAnswers().resettableDeviceID = ns::Value();
}

inline void answerDeviceID(const ns::Value& identifier) {
  dispatch::MutexLock lock(platformAnswers().mutex);
  platformAnswers().hasLimitedAdTracking = true;
  platformAnswers().hasConsentStatus = true;
  platformAnswers().consentStatus = 3;
  platformAnswers().resettableDeviceID = identifier;
}

// Back to "no identifier", as the class answers until a test says otherwise.
inline void forgetPlatformAnswers() {
  dispatch::MutexLock lock(platformAnswers().mutex);
  platformAnswers().hasLimitedAdTracking = false;
  platformAnswers().hasConsentStatus = false;
  platformAnswers().consentStatus = 0;
  platformAnswers().resettableDeviceID = ns::Value();
}

// The bridge waits only a few milliseconds for the outside class: wait here
// until it has read the new answer, so that the refresh that follows sees it.
inline void waitForBridge(const std::optional<std::string>& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (VUZDefaultIdentitySupport::sharedInstance()->resettableDeviceID() != expected &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(VUZDefaultIdentitySupport::sharedInstance()->resettableDeviceID(), expected);
}

// What reads made right after a queued write answered, while the write still
// waited on its held queue: one on the writer's thread, one on a second
// thread told of the write. The queue is freed once both reads are under way.
struct ReadsAfterAWrite {
  bool writersThread = false;
  bool toldThread = false;
};
inline ReadsAfterAWrite readsRightAfterAQueuedWrite(const dispatch::QueuePtr& queue, const std::function<void()>& write,
                                                    const std::function<bool()>& read) {
  dispatch::Semaphore gate(0), writerReads(0), toldReads(0);
  queue->async([&] { gate.wait(); });
  ReadsAfterAWrite answered;
  std::thread writer([&] {
    write();
    writerReads.signal();
    answered.writersThread = read();
  });
  std::thread told([&] {
    writerReads.wait();
    toldReads.signal();
    answered.toldThread = read();
  });
  toldReads.wait();
  gate.signal();
  writer.join();
  told.join();
  return answered;
}

// The platform's device ID from now on, as the engine's identity reads it:
// the bridge has read it, and the identity's cached reading (kept for the
// setting adIDCacheTime, 1 s) is old enough to be read again. None: no
// identifier, and ad tracking counts as limited.
inline void useDeviceID(const std::optional<std::string>& identifier) {
  registerPlatformIdentitySupport();
  if (identifier) {
    answerDeviceID(*identifier);
  } else {
    forgetPlatformAnswers();
  }
  waitForBridge(identifier);
  ns::Clock::advance(2);
}

// Until the part that makes the object lands, a start needs some object of
// its type; the engine only keeps it and checks it is there, never uses it
// through that type.
template <class T>
std::shared_ptr<T> placeholder() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

// Calls a test notes down, and the entry class's suite.
// The entry class's preference suite, key by key (null: absent).
struct AnalyticsSuite {
  static ns::Value value(const std::string& key) { return VUZUserDefaults(VUZAnalyticsSuiteName).objectForKey(key); }
  static void set(const std::string& key, const ns::Value& value) {
    VUZUserDefaults(VUZAnalyticsSuiteName).setObject(value, key);
  }
};


// How often the upload schedule was worked out: each time ends with one of
// its reports (suspended, no data, no time, no network, kept, armed).
inline std::size_t scheduleUpdates(const core_test::MonitorReports& reports) {
  std::size_t n = 0;
  for (const auto& report : reports.all()) n += report.code >= 23023 && report.code <= 23028 ? 1 : 0;
  return n;
}

// The public analytics class, as the application always carries it; once per process.
inline void registerPublicAnalyticsClass() {
  static const bool registered = [] {
    objc::Class* cls = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), VUZPublicAnalyticsClassName, 0);
    if (cls) objc::objc_registerClassPair(cls);
    return true;
  }();
  (void)registered;
}

// Leaves the engine idle: no upload armed (a clock moved by the test would
// fire it later, after the test or as the process ends), nothing queued, no
// exchange in flight. Call it after the last drain of the main queue: what
// the main thread delivers (the first reachability answer) makes the engine
// schedule an upload, which would then run while the process exits.
inline void settleEngineTransfers() {
  if (!VUZMeasurement::hasSharedInstance()) return;
  const auto engine = VUZMeasurement::sharedInstance();
  if (!engine) return;
  const auto onWorker = [&](const std::function<void()>& work) {
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", work);
  };
  const auto drain = [&] {
    for (int i = 0; i < 3; ++i) onWorker([] {});
  };
  drain();
  // An exchange that ends schedules again, and so may what the pumped main
  // queue hands the engine: the alarm is cancelled in the same pass of the
  // worker that finds nothing in flight, which also makes a fire already on
  // its way to the worker stale.
  dispatch::runloop::pumpMainUntil(
      [&] {
        bool pending = false;
        onWorker([&] {
          pending = VUZMeasurementTestPeer(*engine).isNetworkRequestPending();
          if (!pending) VUZMeasurementTestPeer(*engine).alarm()->cancel();
        });
        return !pending;
      },
      30);
}

// A process whose services are the local ones (a closed port on the
// loopback), with the public analytics class and recording hooks. restart()
// is a restart of the process over the same home.
class EngineTest : public MeasurementSDKTest {
 protected:
  using MeasurementSDKTest::MeasurementSDKTest;
  void SetUp() override {
    // Before anything of the process starts, and cleared once it has ended: a
    // thread that reads the environment while it changes may read freed memory.
    origins_ = serviceOrigins();
    for (const auto& [variable, origin] : origins_) setenv(variable.c_str(), origin.c_str(), 1);
    registerPublicAnalyticsClass();
    resetPlatformAnswers();
    MeasurementSDKTest::SetUp();
    ns::Clock::setNow(1700000000.0);
    resetProcessState();
  }
  void TearDown() override {
    settleEngine();
    // What the engine wrote into the persisted state goes to disk now: no
    // delayed write outlives the test and its home.
    if (const auto persisted = VUZPersistedConfig::sharedInstance()) {
      persisted->synchronizeToDisk();
      persisted->cancelScheduledSynchronize();
    }
    MeasurementSDKTest::TearDown();
    for (const auto& [variable, origin] : origins_) testsupport::clearVariable(variable);
  }

  // The origin variables of the services and where they point.
  virtual std::map<std::string, std::string> serviceOrigins() const {
    std::map<std::string, std::string> origins;
    for (const char* service : {"TARVOLEN_ORIGIN_UPLOAD", "TARVOLEN_ORIGIN_CONFIG", "TARVOLEN_ORIGIN_EXPERIMENTS"}) {
      origins[service] = kClosedOrigin;
    }
    return origins;
  }

  // As a restart of the process over the same home: what the old one had
  // written is on disk, its engine is gone.
  // `betweenLaunches` runs once the process has ended and before the next
  // starts: the place to change the environment, which its threads read.
  void restartProcess(const std::function<void()>& betweenLaunches = nullptr) {
    settleEngine();
    if (const auto persisted = VUZPersistedConfig::sharedInstance()) persisted->synchronizeToDisk();
    restart();
    if (betweenLaunches) betweenLaunches();
    ns::Clock::setNow(1700000000.0);
    resetProcessState();
  }

  // Each process here starts with an empty entry-class suite (a test carries
  // over what it means to) and the entry class loaded at a known time.
  void resetProcessState() {
    VUZUserDefaults(VUZAnalyticsSuiteName).clearAllData();
    VUZAnalytics::setLoadTimestamp(1600000000.0);
  }

  // Creates the engine as the entry class does and waits for its first enabling.
  std::shared_ptr<VUZMeasurement> startEngine(const std::string& appID = "1:42:macos:feed", bool enabled = true,
                                              bool deactivated = false,
                                              const std::optional<std::set<std::string>>& safelistedEvents = {}) {
    VUZMeasurement::initializeSharedInstanceWithAppID(appID, enabled, deactivated, safelistedEvents,
                                                      VUZAnalytics::entryCalls());
    auto engine = VUZMeasurement::sharedInstance();
    if (engine) drain(*engine);
    return engine;
  }

  // Runs `work` on the engine's worker queue and waits for it.
  static void onWorker(VUZMeasurement& engine, const std::function<void()>& work) {
    engine.scheduler()->dispatchSyncOnWorkerQueueBlockID("test", work);
  }
  // Waits for what is queued on the worker queue now, and for what that queues there in turn.
  static void drain(VUZMeasurement& engine) {
    for (int i = 0; i < 3; ++i) onWorker(engine, [] {});
  }

  static void settleEngine() { settleEngineTransfers(); }

 private:
  std::map<std::string, std::string> origins_;  // as set for this test
};

}  // namespace sdk_test
