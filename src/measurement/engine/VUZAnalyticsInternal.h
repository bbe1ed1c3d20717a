#pragma once
// The process-wide state of the entry class VUZAnalytics, shared by its
// files (not for its users).

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dispatch/Dispatch.h"
#include "dispatch/OperationQueue.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/engine/VUZLatestCall.h"
#include "measurement/engine/VUZMeasurement.h"

class VUZUserAttribute;

// The entry calls whose latest call is all that counts, while their item
// waits for the serial queue (VUZLatestCall.h): a flood of one of them holds
// one item and no place of the waiting bound. The engine does the same for
// its worker items.
struct VUZAnalyticsLatestCalls {
  struct Enablement {
    bool enabled = false;
    // The latest state a call asked to persist, if one did.
    std::optional<bool> persisted;
  };
  struct AdPersonalization {
    ns::Value value;
    std::uint64_t generation = 0;
  };
  VUZLatestCall<Enablement> enablement;
  VUZLatestCall<double> sessionTimeout;
  VUZLatestCall<VUZDefaultEventParametersChange> defaultEventParameters;
  // The user ID's record; none removes it.
  VUZLatestCall<std::shared_ptr<VUZUserAttribute>> userID;
  VUZLatestCall<AdPersonalization> adPersonalization;
  VUZLatestCall<VUZLogEventInterceptor> interceptor;
  VUZLatestCall<VUZOpenURLListener> openURLListener;
};

struct VUZAnalyticsState {
  VUZAnalyticsState();

  // Fixed at creation.
  const std::shared_ptr<dispatch::OperationQueue> operationQueue;
  const std::shared_ptr<VUZUserDefaults> persistedStorage;
  const dispatch::QueuePtr serialQueue;
  // Held while an event gets its time and its place in line (the
  // "VUZAnalyticsTimestampQueue" critical section): a lock, since no work is
  // ever queued there, only waited for. It covers only the clock and the
  // push onto `timedEvents`: the operation that hands the event on is queued
  // after it, so that a caller preempted while it wakes the queue's thread
  // does not hold every other caller up.
  std::mutex timestampMutex;
  // Events that have their time, in the order of their times, waiting for
  // the operation queued after each. The operation of event N takes every
  // event up to N that is still here: an event never comes after its own
  // operation, whatever a caller preempted between push and operation does.
  struct TimedEvent {
    std::uint64_t number = 0;
    VUZEventCall call;  // its timestamp set under the lock
    VUZEventQueueTicket ticket;
  };
  std::deque<TimedEvent> timedEvents;  // guarded by timestampMutex
  std::uint64_t nextTimedEvent = 0;    // guarded by timestampMutex

  std::mutex loadTimestampMutex;
  double loadTimestamp = 0;  // guarded by loadTimestampMutex

  // Written by the start on the caller's thread, read on the serial queue.
  std::atomic<bool> isAnalyticsCollectionDeactivated{false};
  std::atomic<VUZLogEventListenerToken> nextListenerToken{1};
  // The listeners added and not yet removed, counted when the add is called
  // (before its table change is queued) and uncounted when a removal takes
  // one out: with none, a stored event queues no notification at all.
  std::atomic<std::size_t> listenerCount{0};

  // Serial queue only.
  bool isAnalyticsEnabled = false;
  VUZLogEventInterceptor logEventInterceptor;
  std::optional<std::map<VUZLogEventListenerToken, VUZLogEventListener>> eventListeners;
  VUZOpenURLListener openURLListener;

  // The one-time start, and whether it released the operation queue (after
  // which nothing is buffered for it). Lock order: startMutex, then bufferMutex.
  std::mutex startMutex;
  bool didStart = false;  // guarded by startMutex
  std::mutex bufferMutex;
  std::atomic<bool> released{false};  // written under bufferMutex
  std::atomic<bool> didCreateAppDelegateProxy{false};

  // Held by a consent call from its priority check to its persistence, and by loading.
  std::recursive_mutex consentLock;
  // The latest ad personalization decision the "allow_personalized_ads"
  // operation applied (serial queue): an earlier one arriving after it is dropped.
  std::uint64_t appliedAdPersonalizationGeneration = 0;

  // Fixed at creation; held by the items that take from it, so that an item
  // of an earlier state (a test's restart) takes what it was queued with.
  const std::shared_ptr<VUZAnalyticsLatestCalls> latestCalls = std::make_shared<VUZAnalyticsLatestCalls>();
};

// The state, made on first use (and again after a test restart).
VUZAnalyticsState& VUZAnalyticsSharedState();
// The engine once it has been created, else none (without the warning an
// early VUZMeasurement::sharedInstance gives).
std::shared_ptr<VUZMeasurement> VUZAnalyticsEngine();
// The entry calls other than events, within the waiting bound
// (VUZEventQueueBound.h). Each takes a place of its `kind` for about
// `bytes` (VUZEventQueueBound::approximateCallBytes) and carries it with its
// work, which lends it to the engine's hand-off to the worker
// (VUZCarriedPlace). Without a place the work is dropped at once, counted
// and reported by kind (25070): the answer is false, and a caller with a
// completion answers it now. False too when the operation queue drops the
// call (before start, or once the shutdown has begun); a kind with a reserve
// of its own is bounded there and is kept before start past
// VUZAnalyticsMaxBufferedCalls.
bool VUZAnalyticsQueueWaitingCall(VUZWaitingCall kind, std::size_t bytes, dispatch::Work work, std::string_view what);
// The work of an entry call with its place: lent to the engine while the
// work runs (VUZCarriedPlace), released when it is done with (or never ran).
dispatch::Work VUZAnalyticsCarryingPlace(VUZEventQueueTicket place, dispatch::Work work);
// The same with the place the caller took already (VUZEventQueueBound::enterCall of `kind`).
bool VUZAnalyticsQueueWaitingCall(VUZWaitingCall kind, VUZEventQueueTicket place, dispatch::Work work,
                                  std::string_view what);
// The same through queueOperationWithBlockThenWait.
bool VUZAnalyticsQueueWaitingCallThenWait(VUZWaitingCall kind, std::size_t bytes, dispatch::Work work,
                                          std::string_view what);
// The same for a call posted straight to the serial queue (it runs before start too).
bool VUZAnalyticsDispatchWaitingCall(VUZWaitingCall kind, std::size_t bytes, dispatch::Work work);
// queueOperationWithBlock for a call bounded otherwise (a reserve of its
// kind): before start it is kept past VUZAnalyticsMaxBufferedCalls.
bool VUZAnalyticsQueueKeptOperation(dispatch::Work work, std::string_view what);
// A call of a kind whose latest call is all that counts in the end
// (VUZEventQueueBound::joinsWhenFull): with a place of its kind's reserve
// for about `bytes`, an item of its own applies `value` on the serial queue
// (`apply(T&&)`) and carries the place as VUZAnalyticsQueueWaitingCall does;
// without one, the value joins the latest waiting call of the kind with
// `join` (VUZLatestCall::offer), or, when none waits, an item without a
// place applies it. Through the operation queue as a kept operation, or,
// with `straightToSerialQueue`, posted there (it runs before start too).
// False when the call was dropped.
template <class T, class Join, class Apply>
bool VUZAnalyticsQueueLatestCall(VUZWaitingCall kind, VUZLatestCall<T> VUZAnalyticsLatestCalls::*latest,
                                 std::size_t bytes, T value, Join&& join, Apply apply, std::string_view what,
                                 bool straightToSerialQueue = false) {
  const std::shared_ptr<VUZAnalyticsLatestCalls>& calls = VUZAnalyticsSharedState().latestCalls;
  auto place = VUZEventQueueBound::shared().enterCall(bytes, kind);
  const bool hasPlace = place.has_value();
  return ((*calls).*latest).offer(
      std::move(value), !hasPlace, std::forward<Join>(join), [&](const typename VUZLatestCall<T>::Claim& claim) {
        dispatch::Work work = [calls = calls, latest, claim, apply] {
          if (auto taken = ((*calls).*latest).take(claim)) apply(std::move(*taken));
        };
        if (place) work = VUZAnalyticsCarryingPlace(std::move(*place), std::move(work));
        if (!straightToSerialQueue) return VUZAnalyticsQueueKeptOperation(std::move(work), what);
        VUZAnalytics::dispatchAsyncOnSerialQueue(std::move(work));
        return true;
      });
}
// Queues the "allow_personalized_ads" operation for the value, echoing the
// ad personalization decision of this generation
// (VUZConsentSettingsUtil::takeAdPersonalizationGeneration). A later
// decision replaces an earlier one that still waits.
void VUZAnalyticsQueueAllowPersonalizedAds(const ns::Value& value, std::uint64_t generation);
