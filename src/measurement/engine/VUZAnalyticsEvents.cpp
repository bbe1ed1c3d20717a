// The entry class's events: the public name check, the screen-view road,
// timestamps and queue order, the hand-off to the engine, the interceptor,
// the listeners and the safelist check.

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZErrorEvents.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZParameterNormalization.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/reporters/VUZInAppPurchaseTransactionReporter.h"
#include "measurement/reporters/VUZScreenViewReporter.h"

namespace {

constexpr std::string_view kAppOrigin = "app";
constexpr std::string_view kScreenViewEventName = "screen_view";
constexpr std::string_view kAdEventIDParameter = "_aeid";


// The screen-view reporter's current parameters, unless the event carries its own.
ns::Dictionary screenParametersToAdd(const ns::Dictionary& parameters) {
  if (VUZHasScreenParameters(parameters)) return {};
  return VUZScreenViewReporter::sharedInstance()->screenParameters();
}

// The event's place among those waiting for the worker queue, or none when
// the wait is full: the event is dropped at once (counted and reported by
// the bound) and the caller goes on.
std::optional<VUZEventQueueTicket> waitingPlaceFor(const std::string& name, const ns::Dictionary& parameters) {
  return VUZEventQueueBound::shared().enter(VUZEventQueueBound::approximateBytes(name, parameters));
}

void queueEvent(VUZEventCall call, VUZEventQueueTicket ticket) {
  std::string name = call.name;
  VUZAnalytics::queueOperationWithBlock(
      [call = std::move(call), ticket = std::move(ticket)]() mutable {
        VUZAnalytics::logEventOnSerialQueueWithOrigin(std::move(call), std::move(ticket));
      },
      name);
}

// The common road of an event the screen-view reporter does not take: the
// reporter's screen unless the event carries its own, then its time and
// queue position in one critical section, so that across threads the event
// queued first never carries the later time.
void queueTimedEvent(const std::string& origin, bool isPublicEvent, const std::string& name,
                     const ns::Dictionary& parameters, const std::optional<std::string>& purchaseFingerprint) {
  auto ticket = waitingPlaceFor(name, parameters);
  if (!ticket) return;
  auto& state = VUZAnalyticsSharedState();
  // Made before the lock: the lock covers the clock and the push only.
  VUZAnalyticsState::TimedEvent event;
  event.call.origin = origin;
  event.call.isPublicEvent = isPublicEvent;
  event.call.name = name;
  event.call.parameters = parameters;
  event.call.addedScreenParameters = screenParametersToAdd(parameters);
  event.call.purchaseFingerprint = purchaseFingerprint;
  event.ticket = std::move(*ticket);
  std::uint64_t number = 0;
  {
    dispatch::MutexLock lock(state.timestampMutex);
    event.call.timestamp = ns::Clock::now();
    number = event.number = state.nextTimedEvent++;
    state.timedEvents.push_back(std::move(event));
  }
  const bool queued = VUZAnalytics::queueOperationWithBlock(
      [number] {
        auto& state = VUZAnalyticsSharedState();
        std::vector<VUZAnalyticsState::TimedEvent> taken;
        {
          dispatch::MutexLock lock(state.timestampMutex);
          while (!state.timedEvents.empty() && state.timedEvents.front().number <= number) {
            taken.push_back(std::move(state.timedEvents.front()));
            state.timedEvents.pop_front();
          }
        }
        for (auto& timed : taken) {
          VUZAnalytics::logEventOnSerialQueueWithOrigin(std::move(timed.call), std::move(timed.ticket));
        }
      },
      name);
  if (queued) return;
  // Dropped with its call, unless a later event's operation took it already.
  std::optional<VUZAnalyticsState::TimedEvent> dropped;
  dispatch::MutexLock lock(state.timestampMutex);
  const auto found = std::find_if(state.timedEvents.begin(), state.timedEvents.end(),
                                  [number](const auto& timed) { return timed.number == number; });
  if (found == state.timedEvents.end()) return;
  dropped.emplace(std::move(*found));
  state.timedEvents.erase(found);
}

// A whole number written out in full ("12", "-7", "+3", "12.", "5.00") that
// fits in 64 bits; anything else (a fraction, too many digits) is none.
std::optional<std::int64_t> wholeNumberFromString(const std::string& text) {
  if (!VUZIsValidNumericString(text)) return std::nullopt;
  std::string_view rest(text);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const std::size_t point = rest.find('.');
  std::string_view digits = rest.substr(0, point);
  if (point != std::string_view::npos) {
    for (const char c : rest.substr(point + 1)) {
      if (c != '0') return std::nullopt;
    }
  }
  if (digits.empty()) return 0;
  // Parsed with its sign, so that the most negative value fits.
  std::string signedDigits = negative ? "-" : "";
  signedDigits.append(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Logging

void VUZAnalytics::logEventWithName(const std::string& name, const ns::Dictionary& parameters) {
  logEventWithOrigin(std::string(kAppOrigin), name, parameters);
}

void VUZAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const ns::Dictionary& parameters) {
  VUZAnalyticsSharedState();  // the error event below goes through the class
  std::int64_t failureCode = 0;
  if (!VUZDataTypeValidator::isValidPublicEventName(ns::Value(name), &failureCode)) {
    VUZLogErrorEventWithParameters(failureCode == 4 ? 13 : 2, ns::Value(name), VUZDataTypeEventMaxNameLength,
                                   ns::Value(name));
    VUZAnalyticsQueueWaitingCall(
        VUZWaitingCall::DiagnosticsCount, VUZWaitingCallOverhead,
        [] {
          const auto engine = VUZAnalyticsEngine();
          if (engine) engine->incrementDiagnosticsSignal("event_dropped_count", "invalid_event_name");
        },
        "incrementDiagnosticsSignal");
    return;
  }
  logEventWithOrigin(origin, true, name, parameters);
}

void VUZAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const ns::Dictionary& parameters) {
  logEventWithOrigin(origin, false, name, parameters);
}

void VUZAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                              const ns::Dictionary& parameters) {
  auto ticket = waitingPlaceFor(name, parameters);
  if (!ticket) return;
  VUZEventCall call;
  call.origin = origin;
  call.name = name;
  call.parameters = parameters;
  call.timestamp = timestamp;
  call.addedScreenParameters = screenParametersToAdd(parameters);
  queueEvent(std::move(call), std::move(*ticket));
}

void VUZAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const ns::Dictionary& parameters) {
  VUZAnalyticsSharedState();
  if (name == kScreenViewEventName) {
    VUZScreenViewReporter::sharedInstance()->trackScreenWithParameters(parameters, ns::Clock::now());
    return;
  }
  queueTimedEvent(origin, isPublicEvent, name, parameters, std::nullopt);
}

void VUZAnalytics::logPurchaseEventWithOrigin(const std::string& origin, const std::string& name,
                                              const ns::Dictionary& parameters,
                                              const std::optional<std::string>& purchaseFingerprint) {
  VUZAnalyticsSharedState();
  queueTimedEvent(origin, false, name, parameters, purchaseFingerprint);
}

void VUZAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const ns::Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  auto ticket = waitingPlaceFor(name, parameters);
  if (!ticket) return;
  VUZEventCall call;
  call.origin = origin;
  call.isPublicEvent = isPublicEvent;
  call.name = name;
  call.parameters = parameters;
  call.timestamp = timestamp;
  call.ignoreEnabled = ignoreEnabled;
  call.ignoreInterceptor = ignoreInterceptor;
  queueEvent(std::move(call), std::move(*ticket));
}

void VUZAnalytics::logEventOnSerialQueueWithOrigin(VUZEventCall call, VUZEventQueueTicket ticket) {
  auto& state = VUZAnalyticsSharedState();
  dispatch::assertOnQueue(state.serialQueue);
  // A forwarded event brings its screen in its own parameters.
  if (call.ignoreInterceptor && call.addedScreenParameters.empty() &&
      VUZDataTypeValidator::isValidForwardedEventOrigin(ns::Value(call.origin))) {
    call.addedScreenParameters = VUZExtractScreenParameters(call.parameters);
    for (const auto& entry : call.addedScreenParameters) call.parameters.erase(entry.first);
  }
  const auto engine = VUZAnalyticsEngine();
  if (!engine) return;
  call.enabled = state.isAnalyticsEnabled;
  call.interceptor = state.logEventInterceptor;
  engine->logEventWithOrigin(std::move(call), std::move(ticket));
}

void VUZAnalytics::logInternalEventConvertingAdEventIDWithOrigin(const std::string& origin, const std::string& name,
                                                                 const ns::Dictionary& parameters) {
  const auto found = parameters.find(kAdEventIDParameter);
  if (origin == VUZAdsLibraryOrigin && found != parameters.end() && found->second.isString()) {
    // Only a whole number that fits is converted: "1.5" or thirty digits
    // would otherwise become some other number without a word.
    if (const auto number = wholeNumberFromString(found->second.asString())) {
      ns::Dictionary converted = parameters;
      converted[std::string(kAdEventIDParameter)] = ns::Value(VUZValue::initWithInt64(*number));
      logInternalEventWithOrigin(origin, name, converted);
      return;
    }
    VUZMeasurementMonitor().logWithLevel(2, 25024, "AdEvent ID string is not a number");
  }
  logInternalEventWithOrigin(origin, name, parameters);
}

void VUZAnalytics::logTransactionWithProductID(
    const std::string& productID, const std::string& transactionID, const std::string& originalTransactionID,
    const std::optional<std::string>& webOrderLineItemID, std::int64_t productType, bool isFreeTrial,
    bool isIntroductoryOffer, std::int64_t paymentQuantity, ns::Date purchaseDate, ns::Date originalPurchaseDate,
    const std::optional<ns::Date>& subscriptionExpirationDate, const std::optional<ns::Date>& cancellationDate,
    const std::optional<std::string>& environment, bool isVerified) {
  VUZInAppPurchaseTransactionReporter::sharedInstance()->reportTransactionWithProductID(
      productID, transactionID, originalTransactionID, webOrderLineItemID, productType, isFreeTrial,
      isIntroductoryOffer, paymentQuantity, purchaseDate, originalPurchaseDate, subscriptionExpirationDate,
      cancellationDate, environment, isVerified);
}

void VUZAnalytics::setDefaultEventParameters(const std::optional<ns::Dictionary>& parameters) {
  // What every later event carries: never lost behind a flood. Past the
  // reserve of its kind, a call's parameters join the latest call waiting as
  // they would join the stored ones (a null value removes a name, none
  // clears them all); past VUZKeptCallsMaxBytes together, it is dropped.
  VUZDefaultEventParametersChange change = VUZDefaultEventParametersChange::of(parameters);
  if (change.bytes > VUZKeptCallsMaxBytes) {
    VUZEventQueueBound::shared().noteDroppedCall(VUZWaitingCall::DefaultParameters);
    return;
  }
  auto& bound = VUZEventQueueBound::shared();
  const std::uint64_t epoch = bound.resetEpoch();
  auto place = bound.enterCall(change.bytes, VUZWaitingCall::DefaultParameters);
  // Without a place it joins the call waiting: the worker's checks (and what
  // they tell) are made here, not under the kind's lock that every caller
  // of the flood takes.
  if (!place) change.check();
  VUZAnalyticsQueueLatestCall<VUZWaitingCall::DefaultParameters>(std::move(change), std::move(place), epoch,
                                                             "setDefaultEventParameters");
}

bool VUZJoinCalls(VUZDefaultEventParametersChange& waiting, VUZDefaultEventParametersChange&& later) {
  if (waiting.join(std::move(later))) return true;
  VUZEventQueueBound::shared().noteDroppedCall(VUZWaitingCall::DefaultParameters);
  return false;
}

bool VUZDefaultEventParametersCall::atSerialQueue(const VUZDefaultEventParametersChange&) { return true; }

void VUZDefaultEventParametersCall::atWorker(VUZMeasurement& engine, VUZDefaultEventParametersChange&& change) {
  engine.events().setDefaultEventParametersOnWorkerQueue(change);
}

// ---------------------------------------------------------------------------
// Interceptor and listeners

void VUZAnalytics::setLogEventInterceptor(VUZLogEventInterceptor interceptor) {
  if (isCurrentQueueSerialQueue()) {
    // Stored now: one queued earlier and still waiting must not undo it.
    VUZAnalyticsSharedState().latestCalls->lane<VUZWaitingCall::Interceptor>().discard();
    VUZAnalyticsSharedState().logEventInterceptor = std::move(interceptor);
    return;
  }
  VUZAnalyticsQueueLatestCall<VUZWaitingCall::Interceptor>(std::move(interceptor), VUZWaitingCallOverhead,
                                                  "setLogEventInterceptor");
}

bool VUZInterceptorCall::atSerialQueue(const VUZLogEventInterceptor& interceptor) {
  VUZAnalyticsSharedState().logEventInterceptor = interceptor;
  return false;
}

void VUZInterceptorCall::atWorker(VUZMeasurement&, VUZLogEventInterceptor&&) {}

std::optional<VUZLogEventListenerToken> VUZAnalytics::addLogEventListener(VUZLogEventListener listener) {
  if (!listener) {
    VUZMeasurementMonitor().logWithLevel(2, 25012, "Attempted addition of nil log event listener.");
    return std::nullopt;
  }
  auto& state = VUZAnalyticsSharedState();
  const VUZLogEventListenerToken token = state.nextListenerToken.fetch_add(1);
  {
    dispatch::MutexLock lock(state.listenersMutex);
    state.addingListeners.insert(token);
  }
  state.listenerCount.fetch_add(1);
  // Into the table in line with the events, unless removed meanwhile.
  dispatch::Work insert = [token, listener = std::move(listener)] {
    auto& state = VUZAnalyticsSharedState();
    dispatch::MutexLock lock(state.listenersMutex);
    if (state.addingListeners.erase(token) == 0) return;
    if (!state.eventListeners) state.eventListeners.emplace();
    (*state.eventListeners)[token] = listener;
  };
  if (isCurrentQueueSerialQueue()) {
    insert();
  } else if (!VUZAnalyticsQueueWaitingCall(VUZWaitingCall::ListenerChange, VUZWaitingCallOverhead, std::move(insert),
                                           "addLogEventListener")) {
    // Dropped (no place, or too many calls before start): no token for a
    // listener that will never be called.
    dispatch::MutexLock lock(state.listenersMutex);
    if (state.addingListeners.erase(token) > 0) state.listenerCount.fetch_sub(1);
    return std::nullopt;
  }
  {
    dispatch::MutexLock lock(state.listenersMutex);
    state.listenerTokenHandedOut = true;
  }
  return token;
}

void VUZAnalytics::removeLogEventListener(std::optional<VUZLogEventListenerToken> token) {
  if (!token) {
    VUZMeasurementMonitor().logWithLevel(2, 25013, "Attempted removal of nil log event.");
    return;
  }
  // At once, whatever waits: a removal is never dropped, holds no place and
  // costs the queues nothing (a notification already under way may still
  // reach the listener once).
  auto& state = VUZAnalyticsSharedState();
  dispatch::UniqueLock lock(state.listenersMutex);
  if (state.addingListeners.erase(*token) > 0 || (state.eventListeners && state.eventListeners->erase(*token) > 0)) {
    state.listenerCount.fetch_sub(1);
    return;
  }
  // The table stands from the first token handed out: a token removed twice
  // is an invalid one, whether or not its addition had reached the table.
  const bool hasTable = state.eventListeners.has_value() || state.listenerTokenHandedOut;
  lock.unlock();
  if (!hasTable) {
    VUZMeasurementMonitor().logWithLevel(2, 25014, "Attempted removal of nil log event listener.");
  } else {
    VUZMeasurementMonitor().logWithLevel(2, 25015, "Attempted removal of log event listener with invalid token.");
  }
}

void VUZAnalytics::notifyEventListeners(const std::shared_ptr<VUZEvent>& event) {
  // No listener, none on its way: two queue hops (and their threads'
  // wake-ups) for every stored event would buy nothing. A listener whose
  // add is called after this check would have been queued after this
  // notification anyway.
  if (VUZAnalyticsSharedState().listenerCount.load() == 0) return;
  queueOperationWithBlock([event] { notifyEventListenersOnSerialQueue(event); }, "notifyEventListeners");
}

void VUZAnalytics::notifyEventListenersOnSerialQueue(const std::shared_ptr<VUZEvent>& event) {
  auto& state = VUZAnalyticsSharedState();
  dispatch::assertOnQueue(state.serialQueue);
  // A listener may add or remove listeners: the table is not walked while
  // it changes, nor held while a listener runs.
  std::vector<VUZLogEventListener> listeners;
  {
    dispatch::MutexLock lock(state.listenersMutex);
    if (!state.eventListeners) return;
    listeners.reserve(state.eventListeners->size());
    for (const auto& entry : *state.eventListeners) listeners.push_back(entry.second);
  }
  for (const auto& listener : listeners) listener(event);
}

// ---------------------------------------------------------------------------
// Free functions

bool VUZValidateSafelistedEvents(const ns::Value& safelist) {
  const ns::Array* names = safelist.ifArray();
  if (names == nullptr) {
    VUZMeasurementMonitor().logWithLevel(0, 25034, "Invalid safelisted event parameter. Type must be an array");
    return false;
  }
  for (const auto& name : *names) {
    if (!VUZDataTypeValidator::isValidInternalEventName(name)) {
      VUZMeasurementMonitor().logWithLevel(0, 25035, "Invalid event name for safelisting. Name", name);
      return false;
    }
  }
  return true;
}
