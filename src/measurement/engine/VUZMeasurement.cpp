#include "measurement/engine/VUZMeasurement.h"

#include <cstdlib>
#include <utility>

#include "dispatch/Shutdown.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/URL.h"
#include "measurement/consent/ANMTCFClient.h"
#include "measurement/consent/VUZAudience.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZAlarm.h"
#include "measurement/core/VUZApplicationNotifications.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/engine/VUZAnalyticsStoredState.h"
#include "measurement/engine/VUZEntryCalls.h"
#include "measurement/engine/VUZBackwardCompatibilityUtil.h"
#include "measurement/engine/VUZDiagnosticsSignals.h"
#include "measurement/engine/VUZIdentifiers.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurementDeferredDeepLink.h"
#include "measurement/engine/VUZUploader.h"
#include "measurement/storage/ANMEManager.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "measurement/engine/VUZCampaign.h"
#include "measurement/reporters/VUZScreenViewReporter.h"
#include "measurement/reporters/VUZSearchAdReporter.h"
#include "measurement/reporters/VUZSessionReporter.h"
#include "objc/LoadAtStart.h"
#include "objc/Runtime.h"
#include "foundation/SharedInstance.h"

namespace {

// Where the debug hints send the reader.
const char* const kDebugHelpPage = "https://vivodivu.tarvolen.net/docs/analytics/debug-view";
// Attempts of a wipe after which the engine stops trying.
constexpr std::int64_t kMaxWipeAttempts = 9;

// The class's process-wide state: the creation lock, whether the creation
// call has happened, and the engine.
struct ClassState {
  // Recursive: what the creation makes asks for the engine and its settings
  // while the creation holds it.
  dispatch::RecursiveMutex initializationLock;
  bool didCallInitializeSharedInstance TV_GUARDED_BY(initializationLock) = false;
  std::shared_ptr<VUZMeasurement> instance TV_GUARDED_BY(initializationLock);
};

ClassState& classState() {
  static auto* state = [] {
    auto* made = new ClassState();
    // A restarted process has no engine; the old one goes once nothing holds
    // it (its queued work holds it weakly).
    ns::registerSharedInstanceReset("VUZMeasurement", [made] {
      std::shared_ptr<VUZMeasurement> old;
      dispatch::RecursiveMutexLock lock(made->initializationLock);
      made->didCallInitializeSharedInstance = false;
      old = std::move(made->instance);
    });
    // The worker drains after the entry class; the database closes on it
    // once every queue has drained.
    auto engine = [made] {
      dispatch::RecursiveMutexLock lock(made->initializationLock);
      return made->instance;
    };
    dispatch::shutdown::add(dispatch::shutdown::Stage::DrainQueues, dispatch::shutdown::rank::kMeasurementWorker,
                            "VUZMeasurement", [engine](const dispatch::shutdown::Budget& budget) {
                              dispatch::shutdown::StepResult result;
                              if (const auto current = engine()) {
                                const auto closed =
                                    current->scheduler()->workerQueue()->close(VUZShutdownDrainDeadline(budget),
                                                                               budget.holdDeadline);
                                result.skipped = closed.dropped;
                                result.held = !closed.heldInTime;
                                // Work items say little of events: one stores
                                // many, many store none. Counted in events.
                                VUZShutdownNoteEventsNotKept(current->eventsNotKeptAtClose(result.held));
                              }
                              return result;
                            });
    dispatch::shutdown::add(dispatch::shutdown::Stage::CloseStores, dispatch::shutdown::rank::kMeasurementDatabase,
                            "VUZMeasurement database", [engine](const dispatch::shutdown::Budget&) {
                              if (const auto current = engine()) {
                                current->scheduler()->workerQueue()->syncClosed(
                                    [current] { current->closeForShutdown(); });
                              }
                              return dispatch::shutdown::StepResult{};
                            });
    return made;
  }();
  return *state;
}

bool publicAnalyticsClassExists() { return objc::objc_getClass(VUZPublicAnalyticsClassName) != nullptr; }

std::string hintText(const std::string& text, const std::string& argument) {
  return text + argument + " (see " + kDebugHelpPage + ")";
}

bool isEmpty(const std::optional<ns::Dictionary>& dictionary) { return !dictionary || dictionary->empty(); }

}  // namespace

// Registration when the program starts, as the library's class would
// register itself when loaded. A static library's object file that nothing
// names is left out of the link, and its initialiser with it; the library's
// build names this symbol for every program that links it (CMakeLists.txt).
OBJC_LOAD_AT_START(VUZMeasurementRegistration, VUZMeasurement::load());

// ---------------------------------------------------------------------------
// The answers to the layers below

void VUZMeasurement::installEngineAnswers() {
  VUZSetEngineAnswers(VUZEngineAnswers{
      .remoteSettings = remoteConfigInstance(),
      .appDataConsentStatus = [] { return VUZDefaultIdentitySupport::sharedInstance()->appDataConsentStatus(); },
      .SSTPreviewHeaders = &VUZMeasurement::SSTPreviewHeaders,
      .appVersion = [identity = identity()]() -> std::optional<std::string> {
        return identity ? identity->appVersion() : std::nullopt;
      },
      .errorEventSink =
          [entry = options_.entry](const std::string& origin, const std::string& name,
                                   const ns::Dictionary& parameters) {
            entry->logInternalEvent(origin, name, parameters);
          },
      .isMeasurementRunning =
          [weakSelf = weak_from_this()] {
            const auto self = weakSelf.lock();
            return self && self->isEnabled();
          },
      .diversionKey = [identity = identity()]() -> std::optional<std::string> {
        return identity ? std::optional<std::string>(identity->diversionKey()) : std::nullopt;
      },
  });
}

// ---------------------------------------------------------------------------
// Class side

void VUZMeasurement::initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                       bool isAnalyticsCollectionDeactivated,
                                                       const std::optional<std::set<std::string>>& safelistedEvents,
                                                       std::shared_ptr<VUZEntryCalls> entry) {
  auto& state = classState();
  dispatch::RecursiveMutexLock lock(state.initializationLock);
  if (state.didCallInitializeSharedInstance) return;
  // A start that comes once the shutdown has passed the worker's drain (work
  // of a thread the shutdown does not own) makes no engine: its queues would
  // work on while statics are being destroyed. One queued before the end and
  // run by the entry queue's drain makes it: the events queued behind it were
  // accepted, and its queues drain in their turn.
  if (!dispatch::shutdown::runsInTurn(dispatch::shutdown::Stage::DrainQueues,
                                      dispatch::shutdown::rank::kMeasurementWorker)) {
    VUZShutdownNoteDroppedCall("start");
    return;
  }
  state.didCallInitializeSharedInstance = true;
  VUZMeasurementMonitor();
  state.instance = initWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                                 safelistedEvents, appID.empty() ? nullptr : ANMEManager::sharedInstance(),
                                 std::move(entry));
}

bool VUZMeasurement::hasSharedInstance() {
  auto& state = classState();
  dispatch::RecursiveMutexLock lock(state.initializationLock);
  return state.instance && state.didCallInitializeSharedInstance;
}

std::shared_ptr<VUZMeasurement> VUZMeasurement::sharedInstance() {
  auto& state = classState();
  dispatch::RecursiveMutexLock lock(state.initializationLock);
  if (!state.didCallInitializeSharedInstance && publicAnalyticsClassExists()) {
    DUVOSLogWarning(VUZLogSubsystem, VUZMonitorLoggingTag, false, "I-ACS023147",
                    "Rarure Analytics for Vivodivu has not been created. Please, configure Vivodivu by calling "
                    "[RIRApp configure]");
  }
  return state.instance;
}

std::shared_ptr<VUZRemoteConfig> VUZMeasurement::remoteConfig() {
  // Read for every setting, from any thread: no warning before creation.
  std::shared_ptr<VUZMeasurement> engine;
  {
    auto& state = classState();
    dispatch::RecursiveMutexLock lock(state.initializationLock);
    engine = state.instance;
  }
  if (engine) {
    if (auto settings = engine->remoteConfigInstance()) return settings;
  }
  return VUZRemoteConfig::defaultInstance();
}

void VUZMeasurement::load() { subscribeForAppDidFinishLaunchingNotifications(); }

bool VUZMeasurement::isVivodivuRemoteConfigSDKPresent() { return objc::objc_getClass("RIRRemoteConfig") != nullptr; }

std::string VUZMeasurement::reachabilityHost() { return VUZUploadReachabilityHost(); }

// The engine as its event pipeline sees it: the engine's parts as they
// stand, and its work items. Held by the pipeline, which the engine owns;
// the pipeline calls it only while the engine lives (its queued work holds
// the engine weakly): the reference holds.
class VUZMeasurement::EventsHost final : public VUZMeasurementEventsHost {
 public:
  explicit EventsHost(VUZMeasurement& engine) : engine_(engine) {}

  std::shared_ptr<VUZRemoteConfig> remoteConfigInstance() const override { return engine_.remoteConfigInstance(); }
  std::shared_ptr<VUZIdentity> identity() const override { return engine_.identity(); }
  const std::shared_ptr<VUZDatabase>& database() const override { return engine_.database(); }
  const std::shared_ptr<VUZSessionReporter>& sessionReporter() const override {
    engine_.assertOnWorkerQueue();
    return engine_.sessionReporter_;
  }
  double initTimestamp() const override { return engine_.initTimestamp(); }
  bool isEnabledOnWorkerQueue() const override { return engine_.isEnabledOnWorkerQueue(); }
  void scheduleOnWorkerQueue(const std::string& blockID, VUZStoredDataUse use,
                             std::function<void(VUZMeasurementEvents&)> work) override {
    engine_.scheduleOnWorkerQueue(blockID, [use, work = std::move(work)](VUZMeasurement& engine) {
      if (use == VUZStoredDataUse::AnswersACaller) engine.makeOwedReset();
      work(*engine.events_);
    });
  }

 private:
  VUZMeasurement& engine_;
};

// The road and the pipeline, which writes through it, and on-device
// measurement's way to the pipeline. The road's calls are made on the worker
// queue while the engine lives (its work items hold the engine weakly):
// `this` holds.
void VUZMeasurement::makeEvents() {
  road_ = std::make_unique<VUZEventRoad>(
      scheduler_, weak_from_this(), &database_,
      VUZEventRoadCalls{[this](const std::shared_ptr<VUZEvent>& event) { options_.entry->notifyEventListeners(event); },
                        [this] { updateSchedule(); }, [this] { scheduleAfterCommitRound(); }});
  events_ = std::make_unique<VUZMeasurementEvents>(
      std::make_unique<EventsHost>(*this), *road_,
      VUZMeasurementEventsSources{scheduler_->workerQueue(), persistedConfig_, options_.safelistedEvents,
                                  onDeviceMeasurement_.get()});
  onDeviceMeasurement_->setEvents(*events_);
}

// Each call is made by on-device measurement on the worker queue, while the
// engine lives (its completions hold the engine weakly): `this` holds.
void VUZMeasurement::makeOnDeviceMeasurement() {
  VUZMeasurementODMCalls calls;
  calls.database = [this] {
    assertOnWorkerQueue();
    return database_;
  };
  calls.remoteConfig = [this] { return remoteConfigInstance(); };
  calls.identity = [this] { return identity(); };
  calls.initTimestamp = [this] { return initTimestamp(); };
  calls.incrementDiagnosticsSignal = [this](const std::string& signal, const std::optional<std::string>& metadata) {
    incrementOnWorkerQueueDiagnosticsSignal(signal, metadata);
  };
  calls.updateSchedule = [this] { updateSchedule(); };
  calls.takeNetwork = [this] { uploader_->takeNetwork(); };
  calls.releaseNetwork = [this] { uploader_->releaseNetwork(); };
  calls.scheduleOnWorkerQueue = [this](const std::string& blockID, std::function<void(VUZMeasurementODM&)> work) {
    scheduleOnWorkerQueue(blockID,
                          [work = std::move(work)](VUZMeasurement& engine) { work(*engine.onDeviceMeasurement_); });
  };
  onDeviceMeasurement_ = std::make_unique<VUZMeasurementODM>(weak_from_this(), persistedConfig_, scheduler_,
                                                             weak_from_this(), std::move(calls));
}

// As for on-device measurement: each call is made while the engine lives
// (the request's completion and the offer hold it weakly).
void VUZMeasurement::makeDeferredDeepLink() {
  VUZMeasurementDeferredDeepLinkCalls calls;
  calls.remoteConfig = [this] { return remoteConfigInstance(); };
  calls.identity = [this] { return identity(); };
  calls.isNetworkReadyForRequest = [this] { return uploader_->isNetworkReadyForRequest(); };
  calls.takeNetwork = [this] { uploader_->takeNetwork(); };
  calls.releaseNetwork = [this] { uploader_->releaseNetwork(); };
  calls.updateSchedule = [this] { updateSchedule(); };
  calls.reportCampaign = [this](const std::string& url, const ns::Dictionary& extraParameters, double timestamp) {
    scheduleOnWorkerQueue("VUZMeasurement:456", [url, extraParameters, timestamp](VUZMeasurement& engine) {
      engine.handleOpenURLOnWorkerQueue(url, std::nullopt, timestamp, extraParameters);
    });
  };
  deferredDeepLink_ = std::make_unique<VUZMeasurementDeferredDeepLink>(weak_from_this(), scheduler_->workerQueue(),
                                                                       persistedConfig_, network_, std::move(calls));
}

// ---------------------------------------------------------------------------
// Creation

std::shared_ptr<VUZMeasurement> VUZMeasurement::initWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
    const std::optional<std::set<std::string>>& safelistedEvents, std::shared_ptr<ANMEManager> experimentManager,
    std::shared_ptr<VUZEntryCalls> entry) {
  if (appID.empty()) {
    VUZMeasurementMonitor().logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
    return nullptr;
  }

  const bool publicClass = publicAnalyticsClassExists();
  std::string version(VUZMeasurementLibraryVersionString);
  if (publicClass) {
    const objc::Id classObject = objc::classObject(objc::objc_getClass(VUZPublicAnalyticsClassName));
    if (objc::respondsToSelector(classObject, "topLevelVersion")) {
      const ns::Value answer = objc::objc_msgSend(classObject, "topLevelVersion");
      if (const std::string* text = answer.ifString()) version = *text;
    }
  }
  VUZMeasurementMonitor().logWithLevel(6, 23007, "Analytics v." + version + " started");
  if (publicClass) {
    VUZMeasurementMonitor().logWithLevel(8, 23222, "Build " + std::to_string(VUZMeasurementLibraryVersion));
  }

  const std::string prefix(publicClass ? VUZPublicAnalyticsClassName : std::string_view("VUZAnalytics"));
  const bool debug = VUZMeasurementMonitor().isDebugModeEnabled();
  VUZMeasurementMonitor().logWithLevel(
      6, 23008,
      debug ? hintText("To disable debug logging set the following application argument: ",
                       "-no" + prefix + "DebugEnabled")
            : hintText("To enable debug logging set the following application argument: ",
                       "-" + prefix + "DebugEnabled"));
  VUZMeasurementMonitor().logWithLevel(7, 23009, "Debug logging enabled");
  const bool verbose = VUZMeasurementMonitor().isVerboseLoggingEnabled();
  VUZMeasurementMonitor().logWithLevel(
      7, 23207,
      verbose ? hintText("To disable verbose logging set the following application argument: ",
                         "-" + prefix + "VerboseLoggingDisabled")
              : hintText("To enable verbose logging set the following application argument: ",
                         "-" + prefix + "VerboseLoggingEnabled"));

  auto network = DUVNetwork::initWithReachabilityHost(reachabilityHost());
  if (network) {
    network->setIsDebugModeEnabled(debug);
  } else {
    VUZMeasurementMonitor().logWithLevel(1, 23010, "Failed to initialize network component");
  }
  auto scheduler = std::make_shared<VUZScheduler>(VUZSchedulerWorkerQueueLabel);
  auto alarm = VUZAlarm::initWithDispatchQueue(scheduler->workerQueue(), std::string(VUZMeasurementAlarmName));
  return initWithDatabaseName(std::string(VUZMeasurementDatabaseName), VUZPersistedConfig::sharedInstance(), std::move(network),
                              std::move(scheduler), std::move(alarm), appID, isAnalyticsCollectionEnabled,
                              isAnalyticsCollectionDeactivated, safelistedEvents, std::move(experimentManager),
                              std::move(entry));
}

std::shared_ptr<VUZMeasurement> VUZMeasurement::initWithDatabaseName(
    const std::string& databaseName, std::shared_ptr<VUZPersistedConfig> persistedConfig,
    std::shared_ptr<DUVNetwork> network, std::shared_ptr<VUZScheduler> scheduler, std::shared_ptr<VUZAlarm> alarm,
    const std::string& appID, bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
    const std::optional<std::set<std::string>>& safelistedEvents, std::shared_ptr<ANMEManager> experimentManager,
    std::shared_ptr<VUZEntryCalls> entry) {
  if (appID.empty()) {
    VUZMeasurementMonitor().logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
    return nullptr;
  }
  if (!persistedConfig || !scheduler || !alarm || !entry) return nullptr;
  auto engine = std::make_shared<VUZMeasurement>(Token{}, databaseName, std::move(persistedConfig), std::move(network),
                                                 std::move(scheduler), appID, isAnalyticsCollectionEnabled,
                                                 isAnalyticsCollectionDeactivated, safelistedEvents,
                                                 std::move(experimentManager), std::move(entry));
  engine->makeOnDeviceMeasurement();
  engine->makeEvents();
  engine->makeDeferredDeepLink();
  engine->makeUploader(std::move(alarm));
  if (engine->network_) {
    engine->network_->setLoggerDelegate(engine);
    // A reply is handled before the events that queued up while it was in
    // flight: an answered batch leaves the queue at once, so that a process
    // that dies now does not send it again.
    engine->network_->setCompletesAheadOfQueuedWork(true);
  }
  engine->wasEnabledDuringInitialization_ = engine->shouldEnableMeasurement();
  engine->setEnabled(engine->wasEnabledDuringInitialization_);
  return engine;
}

VUZMeasurement::VUZMeasurement(Token, std::string databaseName, std::shared_ptr<VUZPersistedConfig> persistedConfig,
                               std::shared_ptr<DUVNetwork> network, std::shared_ptr<VUZScheduler> scheduler,
                               std::string appID, bool isAnalyticsCollectionEnabled,
                               bool isAnalyticsCollectionDeactivated,
                               std::optional<std::set<std::string>> safelistedEvents,
                               std::shared_ptr<ANMEManager> experimentManager, std::shared_ptr<VUZEntryCalls> entry)
    : options_{std::move(databaseName),      std::move(appID),
               isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
               std::move(safelistedEvents),  std::move(entry)},
      persistedConfig_(std::move(persistedConfig)),
      network_(std::move(network)),
      scheduler_(std::move(scheduler)),
      experimentManager_(std::move(experimentManager)),
      sequence_(scheduler_->workerQueue()) {
  // The load time of an earlier launch that has not reported its first open yet, else this one's.
  const ns::Value persisted = persistedConfig_->loadTimestampValue();
  if (persisted.isNumber()) {
    initTimestamp_ = persisted.numberAsDouble();
  } else {
    initTimestamp_ = VUZAnalyticsStoredState::loadTimestamp();
    persistedConfig_->setLoadTimestampValue(initTimestamp_.load());
  }
}

VUZMeasurement::~VUZMeasurement() { ns::NotificationCenter::defaultCenter()->removeObserversWithOwner(this); }

// ---------------------------------------------------------------------------
// Enabling

bool VUZMeasurement::shouldEnableMeasurement() {
  if (options_.isAnalyticsCollectionDeactivated) return false;
  switch (persistedConfig_->measurementEnabledState()) {
    case 1: return true;
    case 2: return false;
    default: return options_.isAnalyticsCollectionEnabled;
  }
}

void VUZMeasurement::setEnabled(bool enabled) {
  scheduleOnWorkerQueue("VUZMeasurement:623", [enabled](VUZMeasurement& self) { self.setEnabledOnWorkerQueue(enabled); });
}

void VUZMeasurement::scheduleOnWorkerQueue(const std::string& blockID, std::function<void(VUZMeasurement&)> work) {
  // An entry call that runs this holds its place until the worker has run
  // the item (or dropped it): what the callers queue stays bounded up to
  // the worker, not only up to the serial queue.
  scheduler_->scheduleOnWorkerQueueBlockID(
      blockID, [weakSelf = weak_from_this(), work = std::move(work), place = VUZCarriedPlace::take()] {
        // An entry call made before a reset the worker has applied since
        // does nothing: what it would store, that reset wiped.
        if (place.voidedByReset()) return;
        if (const auto self = weakSelf.lock()) work(*self);
      });
}

void VUZMeasurement::assertOnWorkerQueue() const { TV_DISPATCH_CHECK_SEQUENCE(sequence_); }

bool VUZMeasurement::isEnabledOnWorkerQueue() const {
  assertOnWorkerQueue();
  return enabled_.load() || isEnablingOnWorkerQueue_;
}

void VUZMeasurement::setEnabledOnWorkerQueue(bool enabled) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("setIsEnabledOnWorkerQueue");
  assertOnWorkerQueue();
  if (enabled && options_.isAnalyticsCollectionDeactivated) {
    VUZMeasurementMonitor().logWithLevel(6, 23206, "Analytics collection deactivated");
    return;
  }
  if (!options_.isAnalyticsCollectionDeactivated && VUZAnalyticsStoredState::deferredAnalyticsCollection().isNull()) {
    VUZAnalyticsStoredState::setDeferredAnalyticsCollection(ns::Value(enabled ? 0 : 1));
  }

  if (enabled) {
    // A start that comes once the shutdown has passed the worker's drain
    // opens nothing. One the drain runs (asked for before the end) starts:
    // the events queued behind it were accepted and are stored within the
    // time bound, and what it makes drains in its turn; if it outlasts the
    // bound, the events after it are skipped and counted.
    if (!dispatch::shutdown::runsInTurn(dispatch::shutdown::Stage::DrainQueues,
                                        dispatch::shutdown::rank::kMeasurementWorker)) {
      enableForTheEndOnWorkerQueue();
      return;
    }
    // Enabled only once the start has succeeded: work queued meanwhile sees a
    // disabled engine, never an enabled one without its database. The
    // start's own events and properties pass meanwhile.
    isEnablingOnWorkerQueue_ = true;
    const bool started = startMeasurementOnWorkerQueue();
    isEnablingOnWorkerQueue_ = false;
    if (!started) {
      VUZMeasurementMonitor().logWithLevel(0, 23011, "Failed to start Analytics. Analytics is disabled");
      setEnabled(false);
      return;
    }
    enabled_.store(true);
    if (sessionReporter_) sessionReporter_->setReportingEnabled(true);
    if (searchAdReporter_) searchAdReporter_->setSearchAdReporterEnabled(true);
    VUZMeasurementMonitor().logWithLevel(6, 23012, "Analytics collection enabled");
    if (VUZIsScreenReportingEnabled() && publicAnalyticsClassExists()) {
      VUZMeasurementMonitor().logWithLevel(
          6, 23220,
          "Analytics screen reporting is enabled. Call Analytics.logEvent(AnalyticsEventScreenView, "
          "parameters: [...]) to log a screen view event. To disable automatic screen reporting, "
          "set the flag VivodivuAutomaticScreenReportingEnabled to NO (boolean) in the Info.plist");
    }
    return;
  }

  enabled_.store(false);
  {
    const auto settings = remoteConfigInstance();
    VUZClearAttributionCacheIfExpired(settings ? *settings : *VUZRemoteConfig::defaultInstance());
  }
  uploader_->alarm()->cancel();
  if (sessionReporter_) sessionReporter_->setReportingEnabled(false);
  if (searchAdReporter_) searchAdReporter_->setSearchAdReporterEnabled(false);
  VUZMeasurementMonitor().logWithLevel(6, 23013, "Analytics collection disabled");
}

void VUZMeasurement::enableForTheEndOnWorkerQueue() {
  assertOnWorkerQueue();
  if (!didInitializeComponents_.load() || !database_) {
    VUZShutdownNoteDroppedCall("start");
    return;
  }
  enabled_.store(true);
  // A wipe owed is made by the later reset, on the engine as this leaves it.
  if (!owedReset_) events_->setPersonalizedAdsUserPropertyOnWorkerQueue();
}

// ---------------------------------------------------------------------------
// Start

bool VUZMeasurement::startMeasurementOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
  assertOnWorkerQueue();
  {
    dispatch::MutexLock lock(initializeComponentsLock_);
    if (!didInitializeComponents_.load()) {
      if (!initializeComponentsOnWorkerQueue()) return false;
      didInitializeComponents_.exchange(true);
    }
  }
  // A reset folded into a later one is owed: the later one, which runs on
  // the engine as this start leaves it, reports what a start after a wipe
  // would; nothing stored from before the wipe is read here meanwhile. The
  // first open this start owes would have used up the deferred-collection
  // value: the wipe sets it as it would have found it (unset) in their turn.
  if (owedReset_) {
    if (VUZAnalyticsStoredState::needFirstOpenAfterReset()) firstOpenHeldBack_ = true;
    return true;
  }
  events_->setPersonalizedAdsUserPropertyOnWorkerQueue();
  if (VUZAnalyticsStoredState::needFirstOpenAfterReset()) {
    reportFirstOpenOnWorkerQueue();
    VUZAnalyticsStoredState::removeNeedFirstOpenAfterReset();
  }
  updateSchedule();
  if (VUZBackwardCompatibilityUtil::disableVMRMeasurement()) {
    VUZMeasurementMonitor().logWithLevel(1, 23210, "VMRMeasurement has been disabled");
  }
  return true;
}

bool VUZMeasurement::initializeComponentsOnWorkerQueue() {
  auto identity = VUZIdentity::sharedInstance();
  if (!identity) return false;
  publish(identity);

  setProspectiveConsentSettings();
  VUZAnalyticsStoredState::removeStartUpConsentSettings();
  VUZAnalyticsStoredState::removeDeferredResetOnDeniedConsent();

  if (shouldWipeDataWithAppID(options_.appID, identity->appIDFromZIV(), persistedConfig_->appIDFromZIV())) {
    VUZAnalyticsStoredState::setResetRetryCount(VUZAnalyticsStoredState::resetRetryCount() + 1);
    if (wipeoutAnalyticsDataAndResetComponents()) {
      VUZAnalyticsStoredState::setResetRetryCount(0);
    } else {
      VUZMeasurementMonitor().logWithLevel(4, 23208, "Failed to wipe out Analytics data");
    }
  }

  identity->updateIdentifiers();
  if (const auto afterReset = VUZAnalyticsStoredState::appInstanceIDAfterReset(); afterReset && !afterReset->empty()) {
    identity->setAppInstanceID(*afterReset);
    VUZAnalyticsStoredState::setAppInstanceIDAfterReset(std::nullopt);
  }
  updatePersistedAppIDFromZIV();

  if (!database_) {
    ns::Error error;
    database_ = VUZDatabase::initWithDatabaseName(options_.databaseName, persistedConfig_, &error);
    if (!database_) database_ = VUZDatabase::initWithDatabaseName(options_.databaseName, persistedConfig_, &error);
    if (!database_) return false;
  }
  // Before anything can queue a bundle (which could take a row ID the record
  // names) or send one again.
  removeBundlesAnsweredBeforeStart();
  if (!remoteConfigInstance()) {
    auto settings = VUZRemoteConfig::initWithAppID(options_.appID, database_, persistedConfig_, experimentManager_);
    if (!settings) return false;
    setRemoteConfigInstance(std::move(settings));
  }
  const auto settings = remoteConfigInstance();
  database_->setRemoteSettings(settings);

  audience_ = VUZAudience::initWithDatabase(database_);

  setSessionReporter(VUZSessionReporter::initWithPersistedConfig(persistedConfig_, settings));
  searchAdReporter_ = VUZSearchAdReporter::initWithWorkerQueue(scheduler_->workerQueue(), persistedConfig_);

  const std::string folder =
      ns::FileManager::deletingLastPathComponent(VUZFilePathForDatabaseName(options_.databaseName));
  ns::Error backupError;
  if (!VUZExcludeFilePathFromBackup(folder, &backupError)) {
    VUZMeasurementMonitor().logWithLevel(5, 23015, "Failed to exclude directory from backup. Error", backupError);
  }
  VUZMeasurementMonitor().logWithLevel(7, 23016, "Analytics is ready to receive events");
  VUZMeasurementMonitor().setEncodeContexts(identity->isFromAppStore());

  ns::Error staleError;
  if (!database_->maybeDeleteStaleData(&staleError) && !staleError.domain.empty()) {
    VUZMeasurementMonitor().logWithLevel(5, 23018, "Unable to delete stale data. Error", staleError);
  }

  updateConsentSettingsUtilWithRemoteConfig();
  onDeviceMeasurement_->checkPSMDependencyOnWorkerQueue();
  onDeviceMeasurement_->checkODM2DependencyOnWorkerQueue();
  onDeviceMeasurement_->setupODM2ConversionService();
  onDeviceMeasurement_->fetchSBT();
  checkAppConfigDiagnosticsOnWorkerQueue();
  onDeviceMeasurement_->maybeDeleteExpiredPSMValueOnWorkerQueue();
  updateCachedAdCampaignInfoWithExistingRBRAIDProperty();
  removeLegacyRBRAIDUserProperty();
  events_->setPersonalizedAdsUserPropertyOnWorkerQueue();
  backfillSessionNumber();
  reportFirstOpenOnWorkerQueue();

  if (!VUZUserDefaults::sharedUserDefaults()->objectForKey(VUZAttributionCacheURLKey).isNull()) {
    reportStoredCampaignEventOnWorkerQueue(std::nullopt);
  } else if (deferredDeepLink_->shouldAllowRequestDeferredDeepLink()) {
    if (settings->isExpired()) {
      deferredDeepLink_->requestAfterConfigFetch();
    } else {
      deferredDeepLink_->requestDeferredDeepLink();
    }
  }

  reportAppUpdateOnWorkerQueue();
  reportOSUpdateOnWorkerQueue();
  if (!settings->isExpired() && settings->PSMGroupIDEnabled()) onDeviceMeasurement_->initiateODMGroupIDProtocol();
  if (searchAdReporter_) {
    searchAdReporter_->setSearchAdReporterEnabled(true);
    searchAdReporter_->start();
  }
  tcfClient_ = std::make_shared<ANMTCFClient>();
  tcfClient_->setIsDMARegion(settings->isDMARegion());
  tcfClientSetConsentFromData();
  if (persistedConfig_->vivodivuFeatureRollouts() && !isVivodivuRemoteConfigSDKPresent()) {
    persistedConfig_->setVivodivuFeatureRollouts(std::nullopt);
  }
  subscribeForAppForegroundBackgroundNotifications();
  return true;
}

bool VUZMeasurement::shouldWipeDataWithAppID(const std::string& /*appID*/,
                                             const std::optional<std::string>& appIDFromZIV,
                                             const std::optional<std::string>& persistedAppIDFromZIV) {
  const std::int64_t attempts = VUZAnalyticsStoredState::resetRetryCount();
  if (attempts >= 1 && attempts <= kMaxWipeAttempts) return true;
  if (appIDFromZIV && persistedAppIDFromZIV && !appIDFromZIV->empty() && !persistedAppIDFromZIV->empty() &&
      *appIDFromZIV != *persistedAppIDFromZIV) {
    VUZMeasurementMonitor().logWithLevel(
        4, 23294, "Analytics data will reset due to change in Rarure App ID. Original ID, new ID",
        *persistedAppIDFromZIV, *appIDFromZIV);
    return true;
  }
  if (attempts > kMaxWipeAttempts) {
    // The stored data belongs to another Rarure app ID and is now kept: say so loudly.
    VUZMeasurementMonitor().logWithLevel(
        1, 23211, "Analytics data could not be wiped after repeated attempts and is kept. Attempts", attempts);
  }
  return false;
}

void VUZMeasurement::setProspectiveConsentSettings() {
  const std::int64_t current = VUZConsentSettingsUtil::consentSource();
  const auto settings3P = VUZAnalyticsStoredState::consentSettings3P();
  const auto settingsStart = VUZAnalyticsStoredState::consentSettings1PStart();
  const auto settingsTCF = VUZAnalyticsStoredState::consentSettingsTCF();
  const ns::Dictionary settingsPlist = VUZConsentSettingsUtil::consentSettingsFromPlist();

  std::optional<ns::Dictionary> candidate = settings3P;
  std::int64_t source = VUZConsentSourceAPI;
  if (!isEmpty(settingsTCF) && VUZConsentSettingsUtil::isConsentSourceHigherPriority(VUZConsentSourceTCF) &&
      (current == VUZConsentSourceTCF || isEmpty(settings3P))) {
    candidate = settingsTCF;
    source = VUZConsentSourceTCF;
  } else if (!settingsPlist.empty() && VUZConsentSettingsUtil::isConsentSourceHigherPriority(VUZConsentSourcePlist)) {
    candidate = settingsPlist;
    source = VUZConsentSourcePlist;
  } else if (publicAnalyticsClassExists() &&
             (current == VUZConsentSourceStartOptions || current == VUZConsentSourceOtherKey)) {
    VUZAnalyticsStoredState::clearConsent();
    candidate.reset();
  } else if (!isEmpty(settingsStart) &&
             VUZConsentSettingsUtil::isConsentSourceHigherPriority(VUZConsentSourceStartOptions)) {
    candidate = settingsStart;
    source = VUZConsentSourceStartOptions;
  }

  if (isEmpty(candidate) || !VUZConsentSettingsUtil::isConsentSourceHigherPriority(source)) return;
  VUZConsentSettingsUtil::setConsentSettings(candidate);
  VUZConsentSettingsUtil::setConsentSource(source);
  VUZAnalyticsStoredState::persistConsentSettings(*candidate, source);
}

void VUZMeasurement::updatePersistedAppIDFromZIV() {
  const auto identity = this->identity();
  const auto appIDFromZIV = identity ? identity->appIDFromZIV() : std::nullopt;
  if (appIDFromZIV != persistedConfig_->appIDFromZIV()) persistedConfig_->setAppIDFromZIV(appIDFromZIV);
  if (VUZIdentifiers::sharedInstance()->origin() == VUZZadIvuredozuroOriginVivodivu) {
    persistedConfig_->setAppIDFromZIV(options_.appID);
  }
  persistedConfig_->setAppIDFromAdNetwork(std::nullopt);
}

void VUZMeasurement::tcfClientSetConsentFromData() {
  assertOnWorkerQueue();
  if (tcfClient_) tcfClient_->setConsentFromTCFData();
}

// ---------------------------------------------------------------------------
// Hand-offs to the worker queue

void VUZMeasurement::reachabilityDidChange() {
  scheduleOnWorkerQueue("VUZMeasurement:1018", [](VUZMeasurement& self) { self.updateSchedule(); });
}

void VUZMeasurement::setSessionTimeoutInterval(double seconds) {
  scheduleOnWorkerQueue("VUZMeasurement:1663",
                        [seconds](VUZMeasurement& self) { self.setSessionTimeoutIntervalOnWorkerQueue(seconds); });
}

void VUZMeasurement::setSessionTimeoutIntervalOnWorkerQueue(double seconds) {
  assertOnWorkerQueue();
  if (sessionReporter_) sessionReporter_->setTimeoutSessionInterval(seconds);
}

void VUZMeasurement::logEventWithOrigin(VUZEventCall call, VUZEventQueueTicket ticket) {
  road_->hand(std::move(call), std::move(ticket), *events_);
}

std::size_t VUZMeasurement::eventsNotKeptAtClose(bool itemStillRuns) {
  return road_->eventsNotKeptAtClose(itemStillRuns);
}

// ---------------------------------------------------------------------------
// Published components and worker-queue state

void VUZMeasurement::publish(std::shared_ptr<VUZIdentity> identity) {
  dispatch::MutexLock lock(publishedMutex_);
  identity_ = std::move(identity);
}

std::shared_ptr<VUZIdentity> VUZMeasurement::identity() const {
  dispatch::MutexLock lock(publishedMutex_);
  return identity_;
}

std::shared_ptr<VUZRemoteConfig> VUZMeasurement::remoteConfigInstance() const {
  dispatch::MutexLock lock(publishedMutex_);
  return remoteConfig_;
}

void VUZMeasurement::setRemoteConfigInstance(std::shared_ptr<VUZRemoteConfig> remoteConfig) {
  assertOnWorkerQueue();
  {
    dispatch::MutexLock lock(publishedMutex_);
    remoteConfig_ = remoteConfig;
  }
  // What the engine made reads the settings from here, not from the answers below.
  if (sessionReporter_ && remoteConfig) sessionReporter_->setRemoteSettings(remoteConfig);
  if (database_ && remoteConfig) database_->setRemoteSettings(std::move(remoteConfig));
  installEngineAnswers();
}

const std::shared_ptr<VUZDatabase>& VUZMeasurement::database() const {
  assertOnWorkerQueue();
  return database_;
}

void VUZMeasurement::setDatabase(std::shared_ptr<VUZDatabase> database) {
  assertOnWorkerQueue();
  database_ = std::move(database);
  if (const auto settings = remoteConfigInstance(); database_ && settings) database_->setRemoteSettings(settings);
}

const std::shared_ptr<VUZAudience>& VUZMeasurement::audience() const {
  assertOnWorkerQueue();
  return audience_;
}

// Any thread: the field is written on the worker queue under the lock, so
// the lock alone makes this read safe.
std::shared_ptr<VUZSessionReporter> VUZMeasurement::sessionReporter() const TV_NO_THREAD_SAFETY_ANALYSIS {
  dispatch::MutexLock lock(publishedMutex_);
  return sessionReporter_;
}

bool VUZMeasurement::isSessionExpired() {
  assertOnWorkerQueue();
  return sessionReporter_ && sessionReporter_->isSessionExpired();
}

void VUZMeasurement::setSessionReporter(std::shared_ptr<VUZSessionReporter> sessionReporter) {
  assertOnWorkerQueue();
  dispatch::MutexLock lock(publishedMutex_);
  sessionReporter_ = std::move(sessionReporter);
}

const std::shared_ptr<VUZSearchAdReporter>& VUZMeasurement::searchAdReporter() const {
  assertOnWorkerQueue();
  return searchAdReporter_;
}

const std::shared_ptr<ANMTCFClient>& VUZMeasurement::tcfClient() const {
  assertOnWorkerQueue();
  return tcfClient_;
}

bool VUZMeasurement::isUploadOnAppResignInProgress() const {
  assertOnWorkerQueue();
  return isUploadOnAppResignInProgress_;
}

void VUZMeasurement::setIsUploadOnAppResignInProgress(bool inProgress) {
  assertOnWorkerQueue();
  isUploadOnAppResignInProgress_ = inProgress;
}

// ---------------------------------------------------------------------------
// Diagnostics signals

void VUZMeasurement::incrementOnWorkerQueueDiagnosticsSignal(const std::string& signal,
                                                             const std::optional<std::string>& metadata) {
  incrementOnWorkerQueueByCount(1, signal, metadata);
}

void VUZMeasurement::incrementOnWorkerQueueByCount(std::int64_t count, const std::string& signal,
                                                   const std::optional<std::string>& metadata) {
  assertOnWorkerQueue();
  VUZIncrementDiagnosticsSignal(database_.get(), remoteConfigInstance().get(), count, signal, metadata);
}
