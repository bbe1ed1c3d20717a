#pragma once
// Helpers of the tests of the search-ad reporter and on-device conversion
// measurement (header only): stand-ins of the outside components with the
// message shapes of VUZOutsideComponents.h, and a started engine whose
// attribution, set-membership, configuration and upload origins are the
// local server's.
//
// A runtime class cannot be removed again, so a stand-in is registered at
// most once per process, by the test that needs it; its answers are the
// test's to change at any time. ctest runs every test in a process of its
// own, so a test that needs a component to be absent (the shipped build)
// finds none; run in one process after a test that registered it, such a
// test skips itself, or checks what depends on that component only when it
// is absent (registeredEarlier).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "RarureUtilities/DUVNetwork.h"
#include "RarureUtilities/DUVReachabilityChecker.h"
#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/reporters/ReportersTestSupport.h"
#include "measurement/reporters/VUZOutsideComponents.h"
#include "measurement/storage/ANMETaskManager.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/reporters/VUZScreenViewReporter.h"
#include "objc/Runtime.h"
#include "services/AttributionService.h"
#include "services/ConfigurationService.h"
#include "services/LocalServer.h"
#include "services/SetMembershipService.h"
#include "services/UploadCollector.h"
#include "testsupport/Environment.h"

namespace ondevice_test {

// Skips the test when an earlier test of this process registered a class it
// needs absent.
#define ONDEVICE_REQUIRE_ABSENT(name)                                                                  \
  if (objc::objc_getClass(name) != nullptr) {                                                       \
    GTEST_SKIP() << name << " was registered by an earlier test of this process; ctest runs this one alone"; \
  }

// Whether an earlier test of this process registered any of these outside
// components (their class names).
inline bool registeredEarlier(std::initializer_list<std::string> names) {
  for (const std::string& name : names) {
    if (objc::objc_getClass(name) != nullptr) return true;
  }
  return false;
}

inline objc::IMP body(std::function<ns::Value(const objc::Id&, const objc::Args&)> f) {
  return objc::imp_implementationWithBlock(std::move(f));
}

inline ns::Value errorValue(const ns::Error& error) { return ns::Value(std::make_shared<ns::ErrorObject>(error)); }

// Calls a completion block argument with these values.
inline void complete(const ns::Value& block, objc::Args values) {
  if (const auto completion = block.ifObject<objc::Block>()) completion->invoke(values);
}

// ---------------------------------------------------------------------------
// "AAAttribution": its class method hands out the token, or fails.

struct AttributionAnswers {
  dispatch::Mutex mutex;
  std::optional<std::string> token TV_GUARDED_BY(mutex) = "token-1";
  std::optional<ns::Error> error TV_GUARDED_BY(mutex);
  int calls TV_GUARDED_BY(mutex) = 0;
};
inline AttributionAnswers& attributionAnswers() {
  static auto* answers = new AttributionAnswers();
  return *answers;
}

inline void registerAttributionClass() {
  if (objc::objc_getClass(VUZAttributionClassName)) return;
  objc::Class* cls = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), VUZAttributionClassName, 0);
  objc::objc_registerClassPair(cls);
  objc::class_addMethod(objc::objc_getMetaClass(cls), "attributionTokenWithError:",
                        body([](const objc::Id&, const objc::Args& args) {
                          auto& answers = attributionAnswers();
                          dispatch::MutexLock lock(answers.mutex);
                          ++answers.calls;
                          if (answers.error) {
                            if (const auto out = args[0].ifObject<VUZErrorOut>()) out->error = answers.error;
                            return ns::Value();
                          }
                          return answers.token ? ns::Value(*answers.token) : ns::Value();
                        }),
                        "@24@0:8^@16");
}

// ---------------------------------------------------------------------------
// The set-membership client: a payload per identifier, its request URL on the
// local set-membership service, the service's body as its value.

struct MembershipClientAnswers {
  dispatch::Mutex mutex;
  // Every initialiser sent, as "selector identifier appID prefix".
  std::vector<std::string> initialisers TV_GUARDED_BY(mutex);
  std::optional<std::string> debugKey TV_GUARDED_BY(mutex);
  // An empty payload or no URL makes the client unusable.
  bool emptyPayload TV_GUARDED_BY(mutex) = false;
  bool noURL TV_GUARDED_BY(mutex) = false;
  // Retry counts the URL was asked with.
  std::vector<std::int64_t> URLRetryCounts TV_GUARDED_BY(mutex);
};
inline MembershipClientAnswers& membershipAnswers() {
  static auto* answers = new MembershipClientAnswers();
  return *answers;
}

// What an instance of the stand-in client holds.
inline const char kClientInput = 0;
inline const char kClientType = 0;

// The input type of each initialiser.
inline std::int64_t inputTypeOfInitialiser(const std::string& selector) {
  if (selector.starts_with("initWithEmailAddress")) return 1;
  if (selector.starts_with("initWithPhoneNumber")) return 2;
  if (selector.starts_with("initWithHashedEmailAddress")) return 3;
  if (selector.starts_with("initWithHashedPhoneNumber")) return 4;
  return 0;
}

// The payload the stand-in sends for a hashed input: "psm:<input>".
inline std::string payloadFor(const std::string& hashedInput) { return "psm:" + hashedInput; }

// Registers the client class `name` with the initialisers given (the
// hashed-input one included when listed) and the fixed query methods.
inline void registerMembershipClientClass(const std::string& name, const std::set<std::string>& initialisers,
                                          bool withDebugKey = true) {
  VUZRegisterOnDeviceConversionProtocols();
  if (objc::objc_getClass(name)) return;
  objc::Class* cls = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), name, 0);
  objc::class_addProtocol(cls, objc::objc_getProtocol(VUZPrivateSetMembershipClientProtocolName));
  objc::objc_registerClassPair(cls);
  for (const std::string& selector : initialisers) {
    objc::class_addMethod(cls, selector, body([selector](const objc::Id& self, const objc::Args& args) {
                            std::string record = selector;
                            for (const auto& argument : args) {
                              record += " " + (argument.isString()    ? argument.asString()
                                               : argument.isInteger() ? std::to_string(argument.asInteger())
                                                                      : argument.description());
                            }
                            {
                              dispatch::MutexLock lock(membershipAnswers().mutex);
                              membershipAnswers().initialisers.push_back(record);
                            }
                            const bool cached = selector.starts_with("initWithHashedInput");
                            // The stand-in's "hash" of an identifier is the identifier itself.
                            objc::objc_setAssociatedObject(self, &kClientInput, args[0],
                                                           objc::OBJC_ASSOCIATION_RETAIN);
                            objc::objc_setAssociatedObject(
                                self, &kClientType,
                                ns::Value(cached ? VUZInt64Answer(args[1]) : inputTypeOfInitialiser(selector)),
                                objc::OBJC_ASSOCIATION_RETAIN);
                            return ns::Value(self);
                          }),
                          "@@:");
  }
  objc::class_addMethod(cls, "hashedInput", body([](const objc::Id& self, const objc::Args&) {
                          return objc::objc_getAssociatedObject(self, &kClientInput);
                        }),
                        "@@:");
  objc::class_addMethod(cls, "inputType", body([](const objc::Id& self, const objc::Args&) {
                          return objc::objc_getAssociatedObject(self, &kClientType);
                        }),
                        "q@:");
  objc::class_addMethod(cls, "payloadWithPSMRequest", body([](const objc::Id& self, const objc::Args&) {
                          dispatch::MutexLock lock(membershipAnswers().mutex);
                          if (membershipAnswers().emptyPayload) return ns::Value(ns::Data{});
                          const ns::Value input = objc::objc_getAssociatedObject(self, &kClientInput);
                          const std::string payload = payloadFor(input.isString() ? input.asString() : "?");
                          return ns::Value(ns::Data(payload.begin(), payload.end()));
                        }),
                        "@@:");
  objc::class_addMethod(cls, "PSMRequestURLWithRetryCount:", body([](const objc::Id&, const objc::Args& args) {
                          dispatch::MutexLock lock(membershipAnswers().mutex);
                          membershipAnswers().URLRetryCounts.push_back(VUZInt64Answer(args[0]));
                          const char* origin = std::getenv("TARVOLEN_ORIGIN_SET_MEMBERSHIP");
                          if (membershipAnswers().noURL || !origin) return ns::Value();
                          return ns::Value(std::string(origin) + std::string(services::SetMembershipService::kPath) +
                                           "?retry=" + std::to_string(VUZInt64Answer(args[0])));
                        }),
                        "@@:i");
  objc::class_addMethod(cls, "parsedPSMValueFromResponse:", body([](const objc::Id&, const objc::Args& args) {
                          const ns::Data data = VUZDataAnswer(args[0]);
                          return ns::Value(std::string(data.begin(), data.end()));
                        }),
                        "@@:@");
  if (withDebugKey) {
    objc::class_addMethod(cls, "debugKey", body([](const objc::Id&, const objc::Args&) {
                            dispatch::MutexLock lock(membershipAnswers().mutex);
                            return membershipAnswers().debugKey ? ns::Value(*membershipAnswers().debugKey)
                                                                : ns::Value();
                          }),
                          "@@:");
  }
}

inline const std::set<std::string> kAllMembershipInitialisers = {
    "initWithEmailAddress:appID:prefixBitLength:",      "initWithPhoneNumber:appID:prefixBitLength:",
    "initWithHashedEmailAddress:appID:prefixBitLength:", "initWithHashedPhoneNumber:appID:prefixBitLength:",
    "initWithHashedInput:inputType:appID:prefixBitLength:"};

// ---------------------------------------------------------------------------
// The group client: completes with the group ID or error the test chose, on
// a queue of its own, and records what it was made from.

struct GroupClientAnswers {
  dispatch::Mutex mutex;
  std::vector<std::string> initialisers TV_GUARDED_BY(mutex);
  std::optional<std::string> groupID TV_GUARDED_BY(mutex) = "group-1";
  std::optional<ns::Error> error TV_GUARDED_BY(mutex);
  int fetches TV_GUARDED_BY(mutex) = 0;
  bool networkWasGiven TV_GUARDED_BY(mutex) = false;
  // While set, completions wait until it opens (for overlapping queries).
  std::shared_ptr<dispatch::Semaphore> hold TV_GUARDED_BY(mutex);
};
inline GroupClientAnswers& groupAnswers() {
  static auto* answers = new GroupClientAnswers();
  return *answers;
}

inline void registerGroupClientClass() {
  VUZRegisterOnDeviceConversionProtocols();
  if (objc::objc_getClass(ODCPrivateSetMembershipGroupClientClassName)) return;
  objc::Class* cls =
      objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), ODCPrivateSetMembershipGroupClientClassName, 0);
  objc::class_addProtocol(cls, objc::objc_getProtocol(ODCPrivateSetMembershipGroupClientProtocolName));
  objc::objc_registerClassPair(cls);
  objc::class_addMethod(cls, "initWithHashedInput:inputType:appID:prefixBitLength:",
                        body([](const objc::Id& self, const objc::Args& args) {
                          dispatch::MutexLock lock(groupAnswers().mutex);
                          groupAnswers().initialisers.push_back(
                              (args[0].isString() ? args[0].asString() : std::string("?")) + " " +
                              std::to_string(VUZInt64Answer(args[1])) + " " +
                              (args[2].isString() ? args[2].asString() : std::string("?")) + " " +
                              std::to_string(VUZInt64Answer(args[3])));
                          return ns::Value(self);
                        }),
                        "@@:@q@i");
  objc::class_addMethod(cls, "fetchGroupIDWithNetwork:completion:",
                        body([](const objc::Id&, const objc::Args& args) {
                          std::optional<std::string> groupID;
                          std::optional<ns::Error> error;
                          std::shared_ptr<dispatch::Semaphore> hold;
                          {
                            dispatch::MutexLock lock(groupAnswers().mutex);
                            ++groupAnswers().fetches;
                            groupAnswers().networkWasGiven = static_cast<bool>(args[0].ifObject<DUVNetwork>());
                            groupID = groupAnswers().groupID;
                            error = groupAnswers().error;
                            hold = groupAnswers().hold;
                          }
                          dispatch::Queue::global()->async([completion = args[1], groupID, error, hold] {
                            if (hold) hold->wait(10);
                            complete(completion, {groupID ? ns::Value(*groupID) : ns::Value(),
                                                  error ? errorValue(*error) : ns::Value()});
                          });
                          return ns::Value();
                        }),
                        "v@:@@?");
}

// ---------------------------------------------------------------------------
// The conversion service: one shared instance whose fetches complete at once
// (on a queue of their own) with what the test chose.

struct ConversionServiceAnswers {
  dispatch::Mutex mutex;
  std::int64_t versionNumber TV_GUARDED_BY(mutex) = 10001;
  std::string versionString TV_GUARDED_BY(mutex) = "1.0.1";
  // The value and error of each fetch, by its name ("measurement0",
  // "measurement1", "odfInstallation", "odfMatching", "groupInfo", "sbt").
  std::map<std::string, ns::Value> values TV_GUARDED_BY(mutex);
  std::map<std::string, ns::Error> errors TV_GUARDED_BY(mutex);
  std::vector<std::string> calls TV_GUARDED_BY(mutex);  // in order, with setFirstLaunchTime's argument
  // Completions called so far (each has queued its handling when counted).
  int completed TV_GUARDED_BY(mutex) = 0;
};
inline ConversionServiceAnswers& conversionAnswers() {
  static auto* answers = new ConversionServiceAnswers();
  return *answers;
}

// `supported` lists which of the optional fetches exist ("odf", "group", "sbt").
inline void registerConversionServiceClass(const std::set<std::string>& supported = {"odf", "group", "sbt"},
                                           bool conforms = true) {
  VUZRegisterOnDeviceConversionProtocols();
  if (objc::objc_getClass(ODCConversionServiceClassName)) return;
  objc::Class* cls = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), ODCConversionServiceClassName, 0);
  if (conforms) objc::class_addProtocol(cls, objc::objc_getProtocol(ODCConversionServiceProtocolName));
  objc::objc_registerClassPair(cls);
  const auto record = [](const std::string& call) {
    dispatch::MutexLock lock(conversionAnswers().mutex);
    conversionAnswers().calls.push_back(call);
  };
  // Completes with (value, error) of the named fetch, or (value) only.
  const auto fetch = [record](const std::string& name, bool withError) {
    return body([record, name, withError](const objc::Id&, const objc::Args& args) {
      record(name);
      ns::Value value;
      std::optional<ns::Error> error;
      {
        dispatch::MutexLock lock(conversionAnswers().mutex);
        if (const auto found = conversionAnswers().values.find(name); found != conversionAnswers().values.end()) {
          value = found->second;
        }
        if (const auto found = conversionAnswers().errors.find(name); found != conversionAnswers().errors.end()) {
          error = found->second;
        }
      }
      const ns::Value completion = args.back();
      dispatch::Queue::global()->async([completion, value, error, withError] {
        objc::Args values{value};
        if (withError) values.push_back(error ? errorValue(*error) : ns::Value());
        complete(completion, values);
        dispatch::MutexLock lock(conversionAnswers().mutex);
        ++conversionAnswers().completed;
      });
      return ns::Value();
    });
  };
  objc::class_addMethod(cls, "resetAndWipeData", body([record](const objc::Id&, const objc::Args&) {
                          record("resetAndWipeData");
                          return ns::Value();
                        }),
                        "v@:");
  objc::class_addMethod(cls, "setFirstLaunchTime:", body([record](const objc::Id&, const objc::Args& args) {
                          record("setFirstLaunchTime:" + args[0].description());
                          return ns::Value();
                        }),
                        "v@:@");
  objc::class_addMethod(cls, "fetchMeasurementInfoForInteraction:completion:",
                        body([fetch](const objc::Id& self, const objc::Args& args) {
                          return (*fetch("measurement" + std::to_string(VUZInt64Answer(args[0])), true))(self, args);
                        }),
                        "v@:q@?");
  objc::class_addMethod(cls, "fetchAggregateConversionInfoForInteraction:completion:",
                        fetch("aggregate", true), "v@:q@?");
  objc::class_addMethod(cls, "fetchODFAppInstallationIDWithCompletion:", fetch("odfInstallation", false), "v@:@?");
  if (supported.count("odf")) {
    objc::class_addMethod(cls, "fetchODFMatchingIDWithCompletion:", fetch("odfMatching", true), "v@:@?");
  }
  if (supported.count("group")) {
    objc::class_addMethod(cls, "fetchGroupInfoWithCompletion:", fetch("groupInfo", true), "v@:@?");
  }
  if (supported.count("sbt")) objc::class_addMethod(cls, "fetchSBTWithCompletion:", fetch("sbt", true), "v@:@?");
  objc::class_addMethod(cls, "versionString", body([](const objc::Id&, const objc::Args&) {
                          dispatch::MutexLock lock(conversionAnswers().mutex);
                          return ns::Value(conversionAnswers().versionString);
                        }),
                        "@@:");
  objc::class_addMethod(cls, "versionNumber", body([](const objc::Id&, const objc::Args&) {
                          dispatch::MutexLock lock(conversionAnswers().mutex);
                          return ns::Value(conversionAnswers().versionNumber);
                        }),
                        "q@:");
  static const objc::Id shared = objc::class_createInstance(cls);
  objc::class_addMethod(objc::objc_getMetaClass(cls), "sharedInstance",
                        body([](const objc::Id&, const objc::Args&) { return ns::Value(shared); }), "@@:");
}

// ---------------------------------------------------------------------------

// A started engine whose attribution and set-membership services are the
// local server's. The components a test needs are registered in
// registerComponents(), before the start.
class OnDeviceTest : public reporters_test::ReporterTest {
 protected:
  // The engine's on-device members, which it keeps private.
  static VUZMeasurementTestPeer peer() { return VUZMeasurementTestPeer(*engine()); }
  void SetUp() override {
    // Served and named before anything of the process starts, and cleared
    // once it has ended: a thread that reads the environment while it
    // changes may read freed memory.
    server_ = std::make_unique<services::LocalServer>();
    server_->mount(std::string(services::AttributionService::kPath), attribution_.handler());
    server_->mount(std::string(services::SetMembershipService::kPath), membership_.handler());
    server_->mount(std::string(services::ConfigurationService::kPath), configuration_.handler());
    server_->mount(std::string(services::UploadCollector::kPath), collector_.handler());
    setenv("TARVOLEN_ORIGIN_ATTRIBUTION", server_->origin().c_str(), 1);
    setenv("TARVOLEN_ORIGIN_SET_MEMBERSHIP", server_->origin().c_str(), 1);
    if (usesLocalConfigurationAndCollector()) {
      setenv("TARVOLEN_ORIGIN_CONFIG", server_->origin().c_str(), 1);
      setenv("TARVOLEN_ORIGIN_UPLOAD", server_->origin().c_str(), 1);
    }
    ReporterTest::SetUp();
  }
  void beforeStart() override {
    // The entry class was loaded before the test froze the clock: as loaded now.
    VUZAnalytics::setLoadTimestamp(ns::Clock::now());
    registerComponents();
    reports_ = std::make_unique<core_test::MonitorReports>();
  }
  void TearDown() override {
    settleExperimentsFetch();
    ReporterTest::TearDown();
    reports_.reset();
    server_.reset();
    for (const char* origin : kOriginVariables) testsupport::clearVariable(origin);
  }

  static constexpr const char* kOriginVariables[] = {"TARVOLEN_ORIGIN_ATTRIBUTION", "TARVOLEN_ORIGIN_SET_MEMBERSHIP",
                                                     "TARVOLEN_ORIGIN_CONFIG", "TARVOLEN_ORIGIN_UPLOAD"};

  virtual void registerComponents() {}
  // Whether the engine fetches its configuration from the local service and
  // uploads to the local collector. Not by default: an upload empties the
  // diagnostics counters that many tests read.
  virtual bool usesLocalConfigurationAndCollector() const { return false; }

  // A clock jump makes the experiments client's fetch due; its request must
  // be over before the process exits, or its transfer thread would still be
  // reading what the exit destroys. Done when the fetch at this time has
  // ended (it stamps success or failure with the frozen time), or when none
  // is due.
  static void settleExperimentsFetch() {
    VUZUserDefaults suite(ANMEExperimentSuiteName);
    eventually([&] {
      const double now = ns::Clock::now();
      const double success = suite.doubleForKey(ANMEFetchSuccessTimestampKey);
      const double failure = suite.doubleForKey(ANMEFetchFailureTimestampKey);
      // Nothing stored: the first fetch is still ahead (a wipe forgets the times).
      if ((success == 0 && failure == 0) || success == now || failure == now) return true;
      const double due = ANMEFetchTimeFromLastSuccessfulTimestamp(success, failure, now, false, 0);
      return due == 0 || due > now;
    });
  }

  // A restart of the process over the same home, and the start of analytics.
  void relaunch() {
    restartAnalytics();
    reports_ = std::make_unique<core_test::MonitorReports>();
    VUZScreenViewReporter::sharedInstance();
    start();
  }

  // Runs on the worker queue and waits for it.
  template <class F>
  static auto onWorker(F&& f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", std::forward<F>(f));
    } else {
      std::optional<R> result;
      engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] { result = f(); });
      return *result;
    }
  }

  // Waits (in real time, at most 10 s) until the condition holds, read
  // each time the engine's queues have settled. The main queue runs
  // meanwhile: the network client's requests complete through it.
  static bool eventually(const std::function<bool()>& condition) {
    return dispatch::runloop::pumpMainUntil(
        [&] {
          flush();
          return condition();
        },
        10);
  }

  std::vector<std::int64_t> codesAmong(const std::set<std::int64_t>& wanted) const {
    std::vector<std::int64_t> out;
    for (const std::int64_t code : reports_->codes()) {
      if (wanted.count(code)) out.push_back(code);
    }
    return out;
  }
  std::size_t countOf(std::int64_t code) const { return reports_->withCode(code).size(); }

  static std::shared_ptr<VUZPersistedConfig> persisted() { return VUZMeasurementTestPeer(*engine()).persistedConfig(); }
  static std::shared_ptr<VUZDatabase> database() { return engine()->database(); }
  static void setSetting(const std::string& key, const ns::Value& value) {
    engine()->remoteConfigInstance()->cacheValue(value, key);
  }
  // The stored value of an on-device row, none when there is no row.
  static std::optional<std::string> row(std::string_view name) {
    return onWorker([&]() -> std::optional<std::string> {
      const auto stored = database()->ODMValueWithName(std::string(name), nullptr);
      if (!stored) return std::nullopt;
      const auto value = stored->find("value");
      return value != stored->end() && value->second.isString() ? std::optional(value->second.asString())
                                                                : std::nullopt;
    });
  }
  static ns::Value userProperty(std::string_view name) {
    return onWorker([&] {
      const auto attribute = database()->userAttributeWithName(std::string(name), nullptr);
      return attribute && attribute->value() ? attribute->value()->value() : ns::Value();
    });
  }

  // A stored configuration (not expired from now on) with these settings.
  static void configure(remote_config_test::ConfigBuilder builder) {
    const auto message = builder.build();
    onWorker([&] { ASSERT_TRUE(engine()->remoteConfigInstance()->updateMeasurementConfig(message)); });
  }
  static remote_config_test::ConfigBuilder config() { return remote_config_test::ConfigBuilder(analytics_test::kAppID); }

  static std::int64_t diagnostics(const std::string& signal, const std::string& metadata) {
    return onWorker([&] {
      const auto rows = database()->sqliteStore()->recordsForQuery(
          "SELECT count FROM diagnostics_signals WHERE signal_name = ? AND metadata = ?", {signal, metadata}, nullptr);
      return rows && !rows->empty() ? rows->front().at("count").asInteger() : std::int64_t{0};
    });
  }

  // A user property as the engine stores it, set at `lastSet`.
  static void storeUserProperty(std::string_view name, const ns::Value& value, double lastSet) {
    onWorker([&] {
      ASSERT_TRUE(database()->updateUserAttribute(
          VUZUserAttribute::initWithOrigin("auto", std::string(name), VUZValue::valueFromObject(value), lastSet),
          nullptr));
    });
  }
  static void storeRow(std::string_view name, const std::string& value, double setTimestamp) {
    onWorker([&] { ASSERT_TRUE(database()->updateODMValue(value, std::string(name), setTimestamp, nullptr)); });
  }

  // The local service's configuration from now on (no validators).
  void serveConfiguration(remote_config_test::ConfigBuilder builder) {
    const auto bytes = builder.build()->protoBuffer();
    configuration_.setConfiguration(analytics_test::kAppID, std::string(bytes->begin(), bytes->end()), "", "");
  }
  // The engine's configuration fetch, over once its reply was handled.
  void fetchConfiguration() {
    const std::size_t before = configuration_.fetchCount();
    onWorker([] { peer().fetchRemoteConfig(); });
    ASSERT_TRUE(eventually([&] {
      return configuration_.fetchCount() > before &&
             !onWorker([] { return VUZMeasurementTestPeer(*engine()).isNetworkRequestPending(); });
    }));
  }
  // What a reachability change would tell the engine's network client.
  void setConnected(bool connected) {
    if (!checker_) checker_ = DUVReachabilityChecker::initWithReachabilityDelegate({}, "127.0.0.1");
    VUZMeasurementTestPeer(*engine()).network()->reachability(
        *checker_, connected ? kDUVReachabilityConnected : kDUVReachabilityNotReachable);
  }
  // An upload run, over once its reply was handled.
  void uploadNow() {
    const std::size_t before = collector_.uploadCount();
    onWorker([] { VUZMeasurementTestPeer(*engine()).uploadData(); });
    ASSERT_TRUE(eventually([&] {
      return collector_.uploadCount() > before &&
             !onWorker([] { return VUZMeasurementTestPeer(*engine()).isNetworkRequestPending(); });
    }));
  }

  // A new session an hour after the last one: its ID and number stored and
  // its "_s" event on the event road.
  static void startSession() {
    ns::Clock::advance(3600);
    onWorker([] {
      VUZMeasurementTestPeer(*engine()).reportSessionStartOnWorkerQueueWithTimestamp(ns::Clock::now(), false);
    });
    flush();
  }

  std::unique_ptr<services::LocalServer> server_;
  services::AttributionService attribution_;
  services::SetMembershipService membership_;
  services::ConfigurationService configuration_;
  services::UploadCollector collector_;
  std::shared_ptr<DUVReachabilityChecker> checker_;
  std::unique_ptr<core_test::MonitorReports> reports_;
};

}  // namespace ondevice_test
