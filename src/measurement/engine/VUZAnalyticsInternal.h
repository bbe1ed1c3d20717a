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

#include "dispatch/Dispatch.h"
#include "dispatch/OperationQueue.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZEventQueueBound.h"

class VUZMeasurement;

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
};

// The state, made on first use (and again after a test restart).
VUZAnalyticsState& VUZAnalyticsSharedState();
// The engine once it has been created, else none (without the warning an
// early VUZMeasurement::sharedInstance gives).
std::shared_ptr<VUZMeasurement> VUZAnalyticsEngine();
// The entry calls other than events, within the waiting bound
// (VUZEventQueueBound.h). Each takes a place of `kind` for about `bytes`
// (VUZEventQueueBound::approximateCallBytes) and carries it with its work,
// which lends it to the engine's hand-off to the worker (VUZCarriedPlace).
// Without a place the work is dropped at once, counted and reported (25070):
// the answer is false, and a caller with a completion answers it now. False
// too when the operation queue drops the call (before start, or once the
// shutdown has begun).
bool VUZAnalyticsQueueWaitingCall(VUZWaitingCall kind, std::size_t bytes, dispatch::Work work, std::string_view what);
// The same through queueOperationWithBlockThenWait.
bool VUZAnalyticsQueueWaitingCallThenWait(VUZWaitingCall kind, std::size_t bytes, dispatch::Work work,
                                          std::string_view what);
// The same for a call posted straight to the serial queue (it runs before start too).
bool VUZAnalyticsDispatchWaitingCall(VUZWaitingCall kind, std::size_t bytes, dispatch::Work work);
// Queues the "allow_personalized_ads" operation for the value, echoing the
// ad personalization decision of this generation
// (VUZConsentSettingsUtil::takeAdPersonalizationGeneration).
void VUZAnalyticsQueueAllowPersonalizedAds(const ns::Value& value, std::uint64_t generation);
