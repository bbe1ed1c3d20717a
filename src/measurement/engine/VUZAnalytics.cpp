// The entry class: its process-wide state, queues, start-up, enablement,
// configuration notifications and suite.

#include "measurement/engine/VUZAnalytics.h"

#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "RarureUtilities/DUVAppDelegateSwizzler.h"
#include "RarureUtilities/DUVNetwork.h"
#include "dispatch/Shutdown.h"
#include "foundation/Date.h"
#include "foundation/SharedInstance.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZAppDelegateInterceptor.h"
#include "measurement/engine/VUZEntryCalls.h"
#include "measurement/engine/VUZIdentifiers.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZRarureServiceFileUtil.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "objc/LoadAtStart.h"
#include "objc/Runtime.h"
#include "storekit/StoreKit.h"

namespace {

// Hears StoreKit's payment queue for the entry class's shared instance. The
// instance holds it and it holds the instance weakly, so that neither keeps
// the other alive; the queue holds it weakly too.
class PaymentTransactionObserver : public SKPaymentTransactionObserver {
 public:
  explicit PaymentTransactionObserver(const std::shared_ptr<VUZAnalytics>& analytics) : analytics_(analytics) {}
  void paymentQueue(const std::shared_ptr<SKPaymentQueue>& queue, const SKPaymentTransactions& transactions) override {
    if (const auto analytics = analytics_.lock()) analytics->paymentQueueUpdatedTransactions(queue, transactions);
  }

 private:
  const std::weak_ptr<VUZAnalytics> analytics_;
};

// The tag under which the class observes the configuration's notification.
const char kConfigurationObserver = 0;


// An option's value, or null.
ns::Value option(const ns::Dictionary& options, std::string_view key) {
  const auto found = options.find(key);
  return found == options.end() ? ns::Value() : found->second;
}

// The truth of a number, as a platform number's boolValue reads it.
bool numberTruth(const ns::Value& number) {
  if (const bool* b = number.ifBool()) return *b;
  if (const std::int64_t* i = number.ifInteger()) return *i != 0;
  return number.numberAsDouble() != 0;
}

void engineStartOnSerialQueue(const std::string& appID, const std::string& origin, bool enabled,
                              const std::optional<std::set<std::string>>& safelist) {
  auto& state = VUZAnalyticsSharedState();
  dispatch::assertOnQueue(state.serialQueue);
  if (origin == VUZZadIvuredozuroOriginVivodivu) {
    if (const auto identity = VUZIdentity::sharedInstance(); identity && identity->appIDFromZIV() != appID) {
      identity->setAppIDFromZIV(appID);
    }
  }
  VUZIdentifiers::sharedInstance()->setOrigin(origin);
  const bool deactivated = state.isAnalyticsCollectionDeactivated.load();
  VUZMeasurement::initializeSharedInstanceWithAppID(appID, enabled, deactivated, safelist, VUZAnalytics::entryCalls());
  if (DUVAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
    if (!deactivated) dispatch::Queue::main()->async([] { VUZAnalytics::createAppDelegateProxy(); });
  } else {
    VUZMeasurementMonitor().logWithLevel(6, 25036, "App Delegate Proxy is disabled");
  }
  const auto engine = VUZAnalyticsEngine();
  state.isAnalyticsEnabled = engine && engine->wasEnabledDuringInitialization();
  VUZAnalytics::maybeEnableServerTagging();
}

// What the engine and the layers below it ask of the entry class: its own calls.
class EntryCalls final : public VUZEntryCalls {
 public:
  void logInternalEvent(const std::string& origin, const std::string& name,
                        const ns::Dictionary& parameters) override {
    VUZAnalytics::logInternalEventWithOrigin(origin, name, parameters);
  }
  void logInternalEvent(const std::string& origin, const std::string& name, double timestamp,
                        const ns::Dictionary& parameters) override {
    VUZAnalytics::logInternalEventWithOrigin(origin, name, timestamp, parameters);
  }
  void logPurchaseEvent(const std::string& origin, const std::string& name, const ns::Dictionary& parameters,
                        const std::optional<std::string>& purchaseFingerprint) override {
    VUZAnalytics::logPurchaseEventWithOrigin(origin, name, parameters, purchaseFingerprint);
  }
  void setInternalUserProperty(const ns::Value& value, const std::string& name, const std::string& origin) override {
    VUZAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
  }
  void setConsent(const ns::Dictionary& settings, const std::string& key) override {
    VUZAnalytics::setConsent(settings, key);
  }
  void notifyEventListeners(const std::shared_ptr<VUZEvent>& event) override {
    VUZAnalytics::notifyEventListeners(event);
  }
  bool queueOperation(dispatch::Work work, std::string_view what) override {
    return VUZAnalytics::queueOperationWithBlock(std::move(work), what);
  }
};

}  // namespace

// Registration when the program starts, as the class's load would run.
OBJC_LOAD_AT_START(VUZAnalyticsRegistration, VUZAnalytics::load());

// ---------------------------------------------------------------------------
// State

VUZAnalyticsState::VUZAnalyticsState()
    : operationQueue(dispatch::OperationQueue::make(std::string(VUZAnalyticsOperationQueueName), true)),
      serialQueue(dispatch::Queue::serial(VUZAnalyticsQueueLabel, dispatch::QoS::Default)) {
  // The stored state takes its load time with the entry class, as it did
  // when the class held it.
  VUZAnalyticsStoredState::loadTimestamp();
}

// Never destroyed: queued work may run while the process exits.
VUZAnalyticsState& VUZAnalyticsSharedState() {
  // The serial queue's work reads namespace-level constants that the exit
  // destroys: the exit waits for the latest state's queue (asking for the
  // state there would make a new one out of what the exit destroyed).
  struct Latest {
    std::mutex mutex;
    std::weak_ptr<VUZAnalyticsState> state;
  };
  static auto* latest = new Latest();
  static auto* state = new ns::SharedInstance<VUZAnalyticsState>("VUZAnalytics", [] {
    static std::once_flag atExit;
    std::call_once(atExit, [] {
      // The entry class's calls drain first: their operations, then what
      // those put on the serial queue.
      dispatch::shutdown::add(dispatch::shutdown::Stage::DrainQueues, dispatch::shutdown::rank::kMeasurementEntry,
                              "VUZAnalytics", [](const dispatch::shutdown::Budget& budget) {
                                std::shared_ptr<VUZAnalyticsState> current;
                                {
                                  std::lock_guard lock(latest->mutex);
                                  current = latest->state.lock();
                                }
                                dispatch::shutdown::StepResult result;
                                if (!current) return result;
                                // Held back only for a moment after the start: let it through.
                                if (current->released.load()) current->operationQueue->setSuspended(false);
                                const auto deadline = VUZShutdownDrainDeadline(budget);
                                result.skipped = current->operationQueue->close(deadline, budget.holdDeadline);
                                const auto closed = current->serialQueue->close(deadline, budget.holdDeadline);
                                result.skipped += closed.dropped;
                                result.held = !closed.heldInTime;
                                return result;
                              });
      // Once the worker has closed: the latest user choices the drains left.
      dispatch::shutdown::add(dispatch::shutdown::Stage::DrainQueues,
                              dispatch::shutdown::rank::kMeasurementLatestCalls, "VUZAnalytics latest calls",
                              [](const dispatch::shutdown::Budget&) {
                                std::shared_ptr<VUZAnalyticsState> current;
                                {
                                  std::lock_guard lock(latest->mutex);
                                  current = latest->state.lock();
                                }
                                if (!current) return dispatch::shutdown::StepResult{};
                                const auto engine = VUZAnalyticsEngine();
                                const auto settle = [&] {
                                  VUZAnalyticsSettleLatestCalls(*current->latestCalls, engine.get());
                                };
                                // On the worker queue, closed, as its items run; without
                                // an engine (or with one still running past the bound) the
                                // calls that need none.
                                if (!engine || !engine->scheduler()->workerQueue()->syncClosed(settle)) {
                                  VUZAnalyticsSettleLatestCalls(*current->latestCalls, nullptr);
                                }
                                return dispatch::shutdown::StepResult{};
                              });
    });
    auto made = std::make_shared<VUZAnalyticsState>();
    std::lock_guard lock(latest->mutex);
    latest->state = made;
    return made;
  });
  return state->instance();
}

std::shared_ptr<VUZMeasurement> VUZAnalyticsEngine() {
  if (!VUZMeasurement::hasSharedInstance()) return nullptr;
  return VUZMeasurement::sharedInstance();
}

void VUZAnalytics::load() { VUZAnalyticsStoredState::noteLoaded(); }

VUZAnalytics::~VUZAnalytics() {
  if (paymentTransactionObserver_) SKPaymentQueue::defaultQueue()->removeTransactionObserver(paymentTransactionObserver_);
}

std::shared_ptr<VUZEntryCalls> VUZAnalytics::entryCalls() {
  // Never destroyed: the engine and its work hold it while the process exits.
  static auto* calls = new std::shared_ptr<VUZEntryCalls>(std::make_shared<EntryCalls>());
  return *calls;
}

std::shared_ptr<VUZAnalytics> VUZAnalytics::sharedInstance() {
  static auto* instance = new ns::SharedInstance<VUZAnalytics>(
      "VUZAnalyticsSharedInstance", [] { return std::make_shared<VUZAnalytics>(Token{}); });
  return instance->get();
}

// ---------------------------------------------------------------------------
// Start

void VUZAnalytics::startWithAppID(const std::string& appID, const std::string& origin, const ns::Dictionary& options) {
  auto& state = VUZAnalyticsSharedState();
  if (objc::objc_getClass("VUZADatabase") != nullptr) {
    VUZMeasurementMonitor().logWithLevel(1, 25029,
                           "Detected an older version of Rarure Analytics for Vivodivu framework. Data collection will "
                           "be disabled. Please upgrade to the latest version of Rarure Analytics for Vivodivu");
    return;
  }
  const bool publicClassExists = objc::objc_getClass(VUZPublicAnalyticsClassName) != nullptr;
  if (publicClassExists && origin != VUZZadIvuredozuroOriginVivodivu) {
    VUZMeasurementMonitor().logWithLevel(3, 25026, "Deferring to Vivodivu for event data collection");
    return;
  }
  // The default app's start is this library's own: the application's service
  // file names its app ID and does not mean another library collects.
  if (!publicClassExists && origin != VUZZadIvuredozuroOriginVivodivu &&
      !VUZRarureServiceFileUtil::rarureServiceInfoPlistPath().empty()) {
    VUZMeasurementMonitor().logWithLevel(0, 25027, "Deferring to Rarure Analytics for Vivodivu for event data collection");
    return;
  }
  if (!options.empty()) {
    const ns::Value tag = option(options, VUZMonitorLogTagOptionKey);
    if (const std::string* text = tag.ifString(); text && !text->empty()) {
      VUZMeasurementMonitor().setLogTag(*text);
    } else {
      VUZMeasurementMonitor().logWithLevel(2, 25030, "Invalid monitor tag. It must be a non-empty string.");
    }
  }

  {
    std::lock_guard lock(state.startMutex);
    if (state.didStart) return;
    state.didStart = true;
  }
  if (VUZConsentSettingsUtil::consentSource() == VUZConsentSourceNone) loadPersistedConsentSettings();
  ns::NotificationCenter::defaultCenter()->postNotification(VUZAnalyticsWillStartNotification);
  state.isAnalyticsCollectionDeactivated.store(false);

  bool enabled = true;
  ns::Value configuration;
  std::optional<std::set<std::string>> safelist;
  if (!options.empty()) {
    if (const ns::Value value = option(options, VUZIsAnalyticsCollectionEnabled); value.isNumber()) {
      enabled = numberTruth(value);
    }
    if (const ns::Value value = option(options, VUZIsAnalyticsCollectionDeactivated); value.isNumber()) {
      state.isAnalyticsCollectionDeactivated.store(numberTruth(value));
    }
    configuration = option(options, VUZAnalyticsConfiguration);
    // Only a safelist that was given is checked: its absence is no mistake to report.
    if (const ns::Value given = option(options, VUZSafelistedEventsOptionKey); !given.isNull()) {
      if (VUZValidateSafelistedEvents(given)) {
        safelist.emplace();
        for (const auto& name : given.asArray()) safelist->insert(name.asString());
      }
    }
    const ns::Dictionary startConsent = VUZConsentSettingsUtil::consentSettingsFromDictionary(options);
    if (!startConsent.empty()) VUZAnalyticsStoredState::setStartUpConsentSettings(startConsent);
  }

  dispatchAsyncOnSerialQueue([appID, origin, enabled, safelist] {
    engineStartOnSerialQueue(appID, origin, enabled, safelist);
  });
  if (!configuration.isNull()) observeNotificationsForAnalyticsConfiguration(configuration);
  dispatch::Queue::main()->async([] {
    const auto instance = sharedInstance();
    if (instance->paymentTransactionObserver_) return;
    instance->paymentTransactionObserver_ = std::make_shared<PaymentTransactionObserver>(instance);
    SKPaymentQueue::defaultQueue()->addTransactionObserver(instance->paymentTransactionObserver_);
  });
  {
    std::lock_guard lock(state.bufferMutex);
    state.released.store(true);
  }
  unsuspendOperationQueue();
}

void VUZAnalytics::createAppDelegateProxy() {
  if (VUZAnalyticsSharedState().didCreateAppDelegateProxy.exchange(true)) return;
  DUVAppDelegateSwizzler::proxyOriginalDelegate();
  DUVAppDelegateSwizzler::registerAppDelegateInterceptor(VUZAppDelegateInterceptor::sharedInstance());
}

void VUZAnalytics::maybeEnableServerTagging() {
  objc::Class* manager = objc::objc_getClass("VTMManager");
  if (manager == nullptr) return;
  const objc::Method method = objc::class_getClassMethod(manager, "initializeSharedInstance");
  const objc::IMP implementation = method ? objc::method_getImplementation(method) : nullptr;
  if (!implementation) {
    VUZMeasurementMonitor().logWithLevel(2, 25016, "VTMManager class doesn't define initializeSharedInstance");
    return;
  }
  (*implementation)(objc::classObject(manager), {});
}

void VUZAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completionHandler) {
  DUVNetwork::handleEventsForBackgroundURLSessionID(identifier, std::move(completionHandler));
}

// ---------------------------------------------------------------------------
// Queues

dispatch::QueuePtr VUZAnalytics::queue() { return VUZAnalyticsSharedState().serialQueue; }

bool VUZAnalytics::isCurrentQueueSerialQueue() {
  const auto current = dispatch::Queue::current();
  return current && current->label() == VUZAnalyticsQueueLabel;
}

void VUZAnalytics::dispatchAsyncOnSerialQueue(dispatch::Work work) {
  VUZAnalyticsSharedState().serialQueue->async(std::move(work));
}

namespace {

// The kind of a column value, or VUZWaitingCall::Count when none has it.
constexpr VUZWaitingCall kindWhere(bool (*has)(const VUZWaitingCallKind&)) {
  for (const VUZWaitingCallKind& row : VUZWaitingCallKinds) {
    if (has(row)) return row.call;
  }
  return VUZWaitingCall::Count;
}
// The kind whose waiting calls are applied as one (the resets: what the
// latest of them wipes is void), and the kind whose latest call switches
// the engine (the enablement).
constexpr VUZWaitingCall kAppliedAsOne =
    kindWhere([](const VUZWaitingCallKind& row) { return row.applied == VUZCallsApplied::AsOne; });
constexpr VUZWaitingCall kSwitchesTheEngine = kindWhere(
    [](const VUZWaitingCallKind& row) { return row.atTheEnd == VUZCallAtTheEnd::AppliedSwitchingTheEngine; });
static_assert(kAppliedAsOne != VUZWaitingCall::Count && kSwitchesTheEngine != VUZWaitingCall::Count,
              "the end orders its work around the resets and the enablement");

// queueOperationWithBlock; a kept operation is not counted against the calls
// kept before start (it is bounded otherwise).
bool queueOperation(dispatch::Work work, std::string_view what, bool kept) {
  if (VUZShutdownHasBegun()) {
    VUZShutdownNoteDroppedCall(what);
    return false;
  }
  auto& state = VUZAnalyticsSharedState();
  dispatch::Work operation = [work = std::move(work)]() mutable {
    VUZAnalytics::dispatchAsyncOnSerialQueue(std::move(work));
  };
  if (!kept && !state.released.load(std::memory_order_acquire)) {
    // Before start nothing drains the queue: keep a bounded number of calls,
    // since a start that never comes (or is refused) would keep them all.
    std::lock_guard lock(state.bufferMutex);
    if (!state.released.load() && state.operationQueue->operationCount() >= VUZAnalyticsMaxBufferedCalls) {
      VUZMeasurementMonitor().logWithLevel(3, 25061, "Too many calls made before Analytics started. Call dropped", std::string(what));
      return false;
    }
  }
  state.operationQueue->addOperation(std::move(operation));
  return true;
}

// The work of an entry call with its place: lent to the engine while the
// work runs (VUZCarriedPlace), released when it is done with (or never ran).
dispatch::Work carryingPlace(VUZEventQueueTicket place, dispatch::Work work) {
  return [place = std::move(place), work = std::move(work)]() mutable {
    {
      const VUZCarriedPlace lent(place);
      work();
    }
    place.release();
  };
}

}  // namespace

bool VUZAnalytics::queueOperationWithBlock(dispatch::Work work, std::string_view what) {
  return queueOperation(std::move(work), what, false);
}

bool VUZAnalyticsQueueWaitingCall(VUZWaitingCall kind, std::optional<VUZEventQueueTicket> place, dispatch::Work work,
                                  std::string_view what) {
  const VUZWaitingCallKind& row = VUZWaitingCallKindOf(kind);
  if (place) work = carryingPlace(std::move(*place), std::move(work));
  const auto queue = [&] {
    switch (row.road) {
      case VUZCallRoad::SerialQueue:
        // Straight there only until the start releases the operation queue
        // (so that it runs before start too); from then on through it, so
        // that the call keeps its order among the others, a reset called
        // before it among them.
        if (!VUZAnalyticsSharedState().released.load(std::memory_order_acquire)) {
          VUZAnalytics::dispatchAsyncOnSerialQueue(std::move(work));
          return true;
        }
        break;
      case VUZCallRoad::OperationQueueThenWait:
        VUZAnalytics::queueOperationWithBlockThenWait(std::move(work), what);
        return true;
      case VUZCallRoad::OperationQueue:
        break;
    }
    return queueOperation(std::move(work), what, row.places == VUZCallPlaces::OwnReserve);
  };
  // A question sees what the calls before it stored: queued apart from the
  // resets, where it stands in line among them, so that no reset before it
  // is folded into one after it.
  if (row.answers == VUZCallAnswers::FromWhatIsStored) {
    return VUZAnalyticsSharedState().latestCalls->lane<kAppliedAsOne>().queueApart(queue);
  }
  return queue();
}

bool VUZAnalyticsQueueWaitingCall(VUZWaitingCall kind, std::size_t bytes, dispatch::Work work, std::string_view what) {
  auto place = VUZEventQueueBound::shared().enterCall(bytes, kind);
  if (!place) return false;
  return VUZAnalyticsQueueWaitingCall(kind, std::move(place), std::move(work), what);
}

void VUZAnalytics::queueOperationWithBlockThenWait(dispatch::Work work, std::string_view what) {
  auto& state = VUZAnalyticsSharedState();
  queueOperationWithBlock(std::move(work), what);
  if (state.operationQueue->isSuspended()) return;
  state.operationQueue->waitUntilAllOperationsAreFinished();
  state.operationQueue->setSuspended(true);
  state.serialQueue->after(0.5, [queue = state.operationQueue] { queue->setSuspended(false); });
}

void VUZAnalytics::unsuspendOperationQueue() { VUZAnalyticsSharedState().operationQueue->setSuspended(false); }

double VUZAnalytics::loadTimestamp() { return VUZAnalyticsStoredState::loadTimestamp(); }

void VUZAnalytics::setLoadTimestamp(double timestamp) { VUZAnalyticsStoredState::setLoadTimestamp(timestamp); }

// ---------------------------------------------------------------------------
// Enablement and the configuration's notification

void VUZAnalytics::setAnalyticsEnabled(bool enabled) { setAnalyticsEnabled(enabled, false); }

void VUZAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
  auto& state = VUZAnalyticsSharedState();
  // Persisted here, before the call returns, so that a choice to persist
  // survives any end of the program, also one that comes before the serial
  // queue reaches the call; the engine applies it in its turn. The write and
  // the queuing go together, so that the state on disk is the one of the
  // call queued last.
  ns::UserDefaults::PendingChange persisted;
  {
    std::lock_guard lock(state.enablementMutex);
    if (persistSetting) {
      if (const auto config = VUZPersistedConfig::sharedInstance()) {
        persisted = config->beginSetMeasurementEnabledState(enabled ? 1 : 2);
      }
    }
    // Never dropped: past the reserve of its kind, a call joins the latest one
    // waiting.
    VUZAnalyticsQueueLatestCall<VUZWaitingCall::Enablement>(enabled, VUZWaitingCallOverhead, "setAnalyticsEnabled");
  }
  // On disk before the call returns; calls coming together share the write.
  persisted.wait();
}

bool VUZEnablementCall::atSerialQueue(const bool& enabled) {
  auto& state = VUZAnalyticsSharedState();
  if (enabled && state.isAnalyticsCollectionDeactivated.load()) return false;
  state.isAnalyticsEnabled = enabled;
  return true;
}

void VUZEnablementCall::atWorker(VUZMeasurement& engine, bool&& enabled) { engine.setEnabledOnWorkerQueue(enabled); }

namespace {

// What the end found unapplied of one kind of latest call, in the order of
// the calls (none for a kind its row lets go with the process).
template <VUZWaitingCall Kind>
struct Unapplied {
  static constexpr VUZWaitingCallKind kRow = VUZWaitingCallKindOf(Kind);
  using Parts = VUZWaitingCallParts<Kind>;
  std::vector<typename VUZLatestCallLane<Kind>::Leftover> calls;

  explicit Unapplied(VUZAnalyticsLatestCalls& lanes) {
    if constexpr (kRow.atTheEnd != VUZCallAtTheEnd::LetGo) calls = lanes.lane<Kind>().takeLeftovers();
  }

  // The calls made between `after` and `before` (their order numbers), from
  // `fromEpoch` on (after the reset the end applied), as one: joined in
  // order, then the serial part when one of them had not reached the serial
  // queue, then the worker part.
  void apply(VUZMeasurement* engine, std::uint64_t after, std::uint64_t before,
             std::optional<std::uint64_t> fromEpoch) {
    std::optional<typename Parts::Value> joined;
    bool serialPartLeft = false;
    for (auto& left : calls) {
      if (left.seq <= after || left.seq >= before) continue;
      if ((fromEpoch && left.epoch < *fromEpoch) || VUZEventQueueBound::shared().isVoid(Kind, left.epoch)) continue;
      if (!joined) {
        joined.emplace(std::move(left.value));
      } else if (!VUZJoinCalls(*joined, std::move(left.value))) {
        continue;
      }
      serialPartLeft = serialPartLeft || !left.pastSerialQueue;
    }
    if (!joined) return;
    if constexpr (kRow.hasSerialPart()) {
      if (serialPartLeft && !Parts::atSerialQueue(*joined)) return;
    }
    if constexpr (kRow.hasWorkerPart()) {
      if (engine) Parts::atWorker(*engine, std::move(*joined));
    }
  }
};

template <class Lanes>
struct UnappliedOfEveryKind;
template <std::size_t... I>
struct UnappliedOfEveryKind<std::index_sequence<I...>> {
  std::tuple<Unapplied<VUZLatestCallKinds[I]>...> kinds;
  explicit UnappliedOfEveryKind(VUZAnalyticsLatestCalls& lanes) : kinds(Unapplied<VUZLatestCallKinds[I]>(lanes)...) {}
  template <VUZWaitingCall Kind>
  Unapplied<Kind>& of() {
    return std::get<Unapplied<Kind>>(kinds);
  }
  // The kinds applied at the end in the order of their calls (neither the
  // one applied as one nor the one that switches the engine), each as one.
  void applyTheOthers(VUZMeasurement* engine, std::uint64_t after, std::uint64_t before,
                      std::optional<std::uint64_t> fromEpoch) {
    (
        [&](auto& kind) {
          constexpr VUZWaitingCallKind row = std::remove_reference_t<decltype(kind)>::kRow;
          if constexpr (row.atTheEnd == VUZCallAtTheEnd::Applied && row.applied == VUZCallsApplied::EachInTurn) {
            kind.apply(engine, after, before, fromEpoch);
          }
        }(std::get<I>(kinds)),
        ...);
  }
};

}  // namespace

void VUZAnalyticsSettleLatestCalls(VUZAnalyticsLatestCalls& calls, VUZMeasurement* engine) {
  constexpr std::uint64_t kNone = 0;
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  // Every kind the table says the end applies; the others (the interceptor,
  // the open-URL listener) end with the process.
  UnappliedOfEveryKind<std::make_index_sequence<VUZLatestCallKindCount>> left(calls);
  auto& switches = left.template of<kSwitchesTheEngine>();

  // A reset the end left is the latest one (the resets before it were
  // applied, or are what it wipes): it goes first, on the engine as the
  // enablement calls made before it left it, each applied in its turn. What
  // else was called before it is what it wipes. Its own retry at the next
  // start stays should it fail.
  std::uint64_t after = kNone;
  std::optional<std::uint64_t> fromEpoch;
  const auto switchInTurn = [&](std::uint64_t seq) { switches.apply(engine, seq - 1, seq + 1, std::nullopt); };
  std::vector<std::uint64_t> switchCalls;
  for (const auto& call : switches.calls) switchCalls.push_back(call.seq);
  if (auto& resets = left.template of<kAppliedAsOne>().calls; !resets.empty()) {
    auto& latest = resets.back();
    for (const std::uint64_t seq : switchCalls) {
      if (seq < latest.seq) switchInTurn(seq);
    }
    after = latest.seq;
    fromEpoch = latest.epoch;
    using Parts = VUZWaitingCallParts<kAppliedAsOne>;
    if ((latest.pastSerialQueue || Parts::atSerialQueue(latest.value)) && engine) {
      Parts::atWorker(*engine, std::move(latest.value));
    }
  }
  // Then each enablement call made after it, in its turn: each kind's calls
  // made before it apply first, on the engine as the calls before them left
  // it, and the calls made after the last one on the engine it leaves (a
  // user property set after an opt-out is then not stored, as it would not
  // have been in its turn, even when an opt-in and another opt-out wait
  // behind it).
  for (const std::uint64_t seq : switchCalls) {
    if (seq <= after) continue;
    left.applyTheOthers(engine, after, seq, fromEpoch);
    switchInTurn(seq);
    after = seq;
  }
  left.applyTheOthers(engine, after, kAll, fromEpoch);
}

bool VUZAnalytics::isAnalyticsEnabled() {
  auto& state = VUZAnalyticsSharedState();
  dispatch::assertOnQueue(state.serialQueue);
  return state.isAnalyticsEnabled;
}

bool VUZAnalytics::isAnalyticsCollectionDeactivated() {
  return VUZAnalyticsSharedState().isAnalyticsCollectionDeactivated.load();
}

void VUZAnalytics::observeNotificationsForAnalyticsConfiguration(const ns::Value& configuration) {
  const auto center = ns::NotificationCenter::defaultCenter();
  center->removeObserversWithOwner(&kConfigurationObserver);
  if (configuration.isNull()) return;
  center->addObserver(VUZAnalyticsConfigurationSetEnabledNotification, configuration, &handleSetEnabled,
                      &kConfigurationObserver);
}

void VUZAnalytics::handleSetEnabled(const ns::Notification& notification) {
  const auto found = notification.userInfo.find(VUZAnalyticsConfigurationSetEnabledNotification);
  const ns::Value value = found == notification.userInfo.end() ? ns::Value() : found->second;
  if (!value.isNumber()) {
    VUZMeasurementMonitor().logWithLevel(4, 25000, "Received setEnabled notification without NSNumber", value);
    return;
  }
  setAnalyticsEnabled(numberTruth(value), false);
}

// ---------------------------------------------------------------------------
// The suite: kept in the stored state (VUZAnalyticsStoredState), which the
// engine reads and writes too.

std::int64_t VUZAnalytics::resetRetryCount() { return VUZAnalyticsStoredState::resetRetryCount(); }
bool VUZAnalytics::needFirstOpenAfterReset() { return VUZAnalyticsStoredState::needFirstOpenAfterReset(); }
std::optional<std::string> VUZAnalytics::appInstanceIDAfterReset() {
  return VUZAnalyticsStoredState::appInstanceIDAfterReset();
}
void VUZAnalytics::setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) {
  VUZAnalyticsStoredState::setAppInstanceIDAfterReset(appInstanceID);
}
std::optional<ns::Dictionary> VUZAnalytics::consentSettingsTCF() { return VUZAnalyticsStoredState::consentSettingsTCF(); }
std::optional<ns::Dictionary> VUZAnalytics::consentSettings3P() { return VUZAnalyticsStoredState::consentSettings3P(); }
std::optional<ns::Dictionary> VUZAnalytics::consentSettings1P() { return VUZAnalyticsStoredState::consentSettings1P(); }
