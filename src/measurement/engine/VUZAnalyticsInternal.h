#pragma once
// The process-wide state of the entry class VUZAnalytics, shared by its
// files (not for its users).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "dispatch/Dispatch.h"
#include "dispatch/OperationQueue.h"
#include "dispatch/ThreadSafety.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/engine/VUZLatestCall.h"
#include "measurement/engine/VUZMeasurement.h"

class VUZUserAttribute;

// The calls of a kind whose latest call is all that counts, as they wait
// for the serial queue and the worker (VUZLatestCall.h: the one place where
// such calls are joined). What a call applies where, by kind: a part on the
// entry class's serial queue (`atSerialQueue`, answering whether the worker
// part follows), a part on the engine's worker queue (`atWorker`), or both.

// The "allow_personalized_ads" decision: the value as set (null unsets the
// choice), the ad personalization decision of its generation
// (VUZConsentSettingsUtil::takeAdPersonalizationGeneration) and whether one
// of the calls joined in it asked to unset the consent's choice.
struct VUZAdPersonalizationCall {
  ns::Value value;
  std::uint64_t generation = 0;
  bool unsets = false;
};
// A later decision replaces an earlier one (calls on two threads may come in
// the other order: the later decision is the one of the later generation);
// an unset among the calls joined is kept, as the calls one after the other
// would have cleared the consent's choice.
bool VUZJoinCalls(VUZAdPersonalizationCall& waiting, VUZAdPersonalizationCall&& later);

// A reset: the app instance ID it hands out (none while analytics storage is
// denied), the time it was called (the engine's new start time) and its
// number among the resets of the process, which tells whether it is the
// latest one. The worker applies the resets waiting together as one: each
// is folded into the newest one made after it (VUZMeasurement::oweFoldedReset),
// unless a question stands between them.
struct VUZResetCall {
  std::optional<std::string> appInstanceID;
  double loadTimestamp = 0;
  std::uint64_t number = 0;
  // The ad personalization decisions taken before the call
  // (VUZConsentSettingsUtil::adPersonalizationGenerationsTaken): the wipe
  // leaves a later one standing.
  std::uint64_t adPersonalizationDecidedBy = 0;
  // The reset epoch it raised (VUZEventQueueBound::resetEpoch): once its
  // wipe is done, what waits from before it is void.
  std::uint64_t epoch = 0;
};

// How long the worker, reaching a reset when no later one has been made,
// waits for one to fold it into (VUZLatestCall::takeFolding), in real time:
// without the wait, a worker that keeps up with the callers would wipe at
// each reset it reaches first, though the next one comes a moment later (a
// flood's resets come well under a millisecond apart, but its callers
// stall for several milliseconds now and then: with 5 ms a 5 s flood of
// eight threads still cost 2-6 wipes, with 20 ms one). At most once per
// reset, and never after the end has begun; a question asked meanwhile ends
// it. A reset made alone is wiped at most this much later.
inline constexpr std::chrono::milliseconds VUZResetFoldWait{20};

// The default event parameters of the calls joined together
// (VUZDefaultEventParametersChange::join); false, and the later call is
// dropped and told, past VUZKeptCallsMaxBytes.
bool VUZJoinCalls(VUZDefaultEventParametersChange& waiting, VUZDefaultEventParametersChange&& later);

// The parts a kind of latest call applies (VUZWaitingCallKinds: the rows
// with `parts`): its value, what it applies on the entry class's serial
// queue (answering whether the worker part follows), and what it applies on
// the engine's worker. A part the row does not name is never called. One
// specialization per such kind, defined beside the kind's entry call.
template <VUZWaitingCall Kind>
struct VUZWaitingCallParts;
#define TV_WAITING_CALL_PARTS(Kind, ValueType)                  \
  template <>                                                   \
  struct VUZWaitingCallParts<VUZWaitingCall::Kind> {            \
    using Value = ValueType;                                    \
    static bool atSerialQueue(const Value& value);              \
    static void atWorker(VUZMeasurement& engine, Value&& value); \
  }
TV_WAITING_CALL_PARTS(Reset, VUZResetCall);
TV_WAITING_CALL_PARTS(Enablement, bool);
TV_WAITING_CALL_PARTS(AdPersonalization, VUZAdPersonalizationCall);
// The user ID's record; none removes it (and "_lair").
TV_WAITING_CALL_PARTS(UserID, std::shared_ptr<VUZUserAttribute>);
TV_WAITING_CALL_PARTS(DefaultParameters, VUZDefaultEventParametersChange);
TV_WAITING_CALL_PARTS(SessionTimeout, double);
TV_WAITING_CALL_PARTS(Interceptor, VUZLogEventInterceptor);
TV_WAITING_CALL_PARTS(OpenURLListener, VUZOpenURLListener);
#undef TV_WAITING_CALL_PARTS
using VUZResetAnalyticsDataCall = VUZWaitingCallParts<VUZWaitingCall::Reset>;
using VUZEnablementCall = VUZWaitingCallParts<VUZWaitingCall::Enablement>;
using VUZAllowPersonalizedAdsCall = VUZWaitingCallParts<VUZWaitingCall::AdPersonalization>;
using VUZUserIDCall = VUZWaitingCallParts<VUZWaitingCall::UserID>;
using VUZDefaultEventParametersCall = VUZWaitingCallParts<VUZWaitingCall::DefaultParameters>;
using VUZSessionTimeoutCall = VUZWaitingCallParts<VUZWaitingCall::SessionTimeout>;
using VUZInterceptorCall = VUZWaitingCallParts<VUZWaitingCall::Interceptor>;
using VUZOpenURLListenerCall = VUZWaitingCallParts<VUZWaitingCall::OpenURLListener>;

// The kinds whose calls are latest calls, in the order of the table.
inline constexpr std::size_t VUZLatestCallKindCount = [] {
  std::size_t count = 0;
  for (const VUZWaitingCallKind& row : VUZWaitingCallKinds) count += row.isLatestCall() ? 1 : 0;
  return count;
}();
inline constexpr std::array<VUZWaitingCall, VUZLatestCallKindCount> VUZLatestCallKinds = [] {
  std::array<VUZWaitingCall, VUZLatestCallKindCount> kinds{};
  std::size_t count = 0;
  for (const VUZWaitingCallKind& row : VUZWaitingCallKinds) {
    if (row.isLatestCall()) kinds[count++] = row.call;
  }
  return kinds;
}();
template <VUZWaitingCall Kind>
using VUZLatestCallLane = VUZLatestCall<typename VUZWaitingCallParts<Kind>::Value>;

// The lanes of the latest calls, one per kind of the table that has parts,
// each made from its row.
class VUZAnalyticsLatestCalls {
 public:
  VUZAnalyticsLatestCalls() : VUZAnalyticsLatestCalls(std::make_index_sequence<VUZLatestCallKindCount>{}) {}
  template <VUZWaitingCall Kind>
  VUZLatestCallLane<Kind>& lane() {
    return std::get<indexOf(Kind)>(lanes_);
  }

 private:
  template <std::size_t... I>
  explicit VUZAnalyticsLatestCalls(std::index_sequence<I...>)
      : lanes_(VUZWaitingCallKindOf(VUZLatestCallKinds[I])...) {}
  static constexpr std::size_t indexOf(VUZWaitingCall kind) {
    for (std::size_t i = 0; i < VUZLatestCallKindCount; ++i) {
      if (VUZLatestCallKinds[i] == kind) return i;
    }
    throw "not a kind of latest call";  // in a constant expression: a compile error
  }
  template <std::size_t... I>
  static auto lanesOf(std::index_sequence<I...>) -> std::tuple<VUZLatestCallLane<VUZLatestCallKinds[I]>...>;
  decltype(lanesOf(std::make_index_sequence<VUZLatestCallKindCount>{})) lanes_;
};

struct VUZAnalyticsState {
  VUZAnalyticsState();

  // Fixed at creation. The suite and the load time are kept in the stored
  // state (VUZAnalyticsStoredState).
  const std::shared_ptr<dispatch::OperationQueue> operationQueue;
  const dispatch::QueuePtr serialQueue;
  // Held while an event gets its time and its place in line (the
  // "VUZAnalyticsTimestampQueue" critical section): a lock, since no work is
  // ever queued there, only waited for. It covers only the clock and the
  // push onto `timedEvents`: the operation that hands the event on is queued
  // after it, so that a caller preempted while it wakes the queue's thread
  // does not hold every other caller up.
  dispatch::Mutex timestampMutex;
  // Events that have their time, in the order of their times, waiting for
  // the operation queued after each. The operation of event N takes every
  // event up to N that is still here: an event never comes after its own
  // operation, whatever a caller preempted between push and operation does.
  struct TimedEvent {
    std::uint64_t number = 0;
    VUZEventCall call;  // its timestamp set under the lock
    VUZEventQueueTicket ticket;
  };
  std::deque<TimedEvent> timedEvents TV_GUARDED_BY(timestampMutex);
  std::uint64_t nextTimedEvent TV_GUARDED_BY(timestampMutex) = 0;

  // Written by the start on the caller's thread, read on the serial queue.
  std::atomic<bool> isAnalyticsCollectionDeactivated{false};
  std::atomic<VUZLogEventListenerToken> nextListenerToken{1};
  // The listeners added and not yet removed, counted when the add is called
  // (before its table change is queued) and uncounted when a removal takes
  // one out: with none, a stored event queues no notification at all.
  std::atomic<std::size_t> listenerCount{0};
  // The listeners: a removal takes effect at once, on the caller's thread,
  // so that it is never lost; an addition waits in line, as the events do.
  dispatch::Mutex listenersMutex;
  // The table, made by the first addition that reaches it.
  std::optional<std::map<VUZLogEventListenerToken, VUZLogEventListener>> eventListeners TV_GUARDED_BY(listenersMutex);
  // The tokens handed out whose addition has not reached the table yet.
  std::set<VUZLogEventListenerToken> addingListeners TV_GUARDED_BY(listenersMutex);
  // Whether a token was ever handed out (the table, to a removal).
  bool listenerTokenHandedOut TV_GUARDED_BY(listenersMutex) = false;

  // Serial queue only, and the end's settle of the latest calls
  // (VUZAnalyticsSettleLatestCalls), which applies the serial parts the
  // drains left once the serial queue has closed: an item of it that
  // outlived the end's hold bound may still run then, reading it.
  std::atomic<bool> isAnalyticsEnabled{false};
  // Serial queue only (the end lets their calls go with the process).
  VUZLogEventInterceptor logEventInterceptor;
  VUZOpenURLListener openURLListener;

  // Held while an enablement call persists its state and queues itself, so
  // that the state on disk is the one of the call queued last.
  dispatch::Mutex enablementMutex;

  // The resets: held while a reset takes its place, raises the reset epoch
  // (VUZEventQueueBound::resetEpoch) and changes the suite, and while a
  // completed reset tells the suite so. No other kind of call takes it: an
  // enablement call never waits behind a reset's write (a reset's item is
  // folded into the newest reset called after it: VUZLatestCall's
  // takeFolding).
  dispatch::Mutex resetMutex;
  // The number of the latest reset called (VUZResetCall::number): only its
  // completion clears the retry count.
  std::uint64_t latestResetNumber TV_GUARDED_BY(resetMutex) = 0;
  // The retry count was raised for a reset that has not completed yet: the
  // resets called meanwhile are one attempt more, not one each.
  bool resetRetryRaised TV_GUARDED_BY(resetMutex) = false;

  // The one-time start, and whether it released the operation queue (after
  // which nothing is buffered for it). Lock order: startMutex, then bufferMutex.
  dispatch::Mutex startMutex TV_ACQUIRED_BEFORE(bufferMutex);
  bool didStart TV_GUARDED_BY(startMutex) = false;
  dispatch::Mutex bufferMutex;
  std::atomic<bool> released{false};  // written holding bufferMutex
  std::atomic<bool> didCreateAppDelegateProxy{false};

  // The latest ad personalization decision the "allow_personalized_ads"
  // operation applied (serial queue, and the end's settle, as
  // isAnalyticsEnabled): an earlier one arriving after it is dropped.
  std::atomic<std::uint64_t> appliedAdPersonalizationGeneration{0};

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
// (VUZEventQueueBound.h). The one way they are queued: the work goes the
// road of its kind (VUZWaitingCallKinds) carrying `place`, which it lends to
// the engine's hand-off to the worker (VUZCarriedPlace) and releases when it
// is done with (or never ran). A kind whose places are among the events' is
// buffered before start up to VUZAnalyticsMaxBufferedCalls; one with a
// reserve of its own is bounded there. False when the call was dropped (no
// place, too many calls before start, or the shutdown has begun): a caller
// with a completion answers it now.
bool VUZAnalyticsQueueWaitingCall(VUZWaitingCall kind, std::optional<VUZEventQueueTicket> place,
                                  dispatch::Work work, std::string_view what);
// The same, taking a place of `kind` for about `bytes`
// (VUZEventQueueBound::approximateCallBytes) first: without one the call is
// dropped at once, counted and reported by kind (25070).
bool VUZAnalyticsQueueWaitingCall(VUZWaitingCall kind, std::size_t bytes, dispatch::Work work, std::string_view what);

// A call of a kind whose latest call is all that counts (a kind of the
// table with parts), made in the current reset epoch: with a place of its
// kind's reserve for about `bytes` it queues an item of its own; without one
// it joins the newest waiting item of its kind (VUZLatestCall::offer), or,
// when none may be joined, queues an item without a place. The item applies
// the kind's serial part on the serial queue and hands its worker part to
// the engine's worker queue (VUZAnalyticsReachSerialQueue). False when the
// call was dropped.
template <VUZWaitingCall Kind>
bool VUZAnalyticsQueueLatestCall(typename VUZWaitingCallParts<Kind>::Value value, std::size_t bytes,
                                 std::string_view what);
// The same with the place (or none) and the epoch decided by the caller (a
// reset); without a place the call may join the newest waiting item.
template <VUZWaitingCall Kind>
bool VUZAnalyticsQueueLatestCall(typename VUZWaitingCallParts<Kind>::Value value,
                                 std::optional<VUZEventQueueTicket> place, std::uint64_t epoch, std::string_view what);
// What the end does with the calls it found unapplied once the queues have
// closed (on the worker queue, closed, when the engine exists), for every
// kind its row says the end applies: the latest reset first (on the engine
// the enablement calls before it left, each in its turn), then each
// enablement call made after it in its turn, the calls of each other kind
// made before it first and those made after the last one on the engine it
// leaves (see VUZWaitingCallKinds).
void VUZAnalyticsSettleLatestCalls(VUZAnalyticsLatestCalls& calls, VUZMeasurement* engine);

// The item of a latest call at the serial queue: its serial part, then its
// worker part handed to the engine (or joined to an older item of its kind
// on its way there), as its row says.
template <VUZWaitingCall Kind>
void VUZAnalyticsReachSerialQueue(const std::shared_ptr<VUZAnalyticsLatestCalls>& calls,
                                  const typename VUZLatestCallLane<Kind>::Claim& claim, bool hadPlace) {
  using Parts = VUZWaitingCallParts<Kind>;
  constexpr VUZWaitingCallKind row = VUZWaitingCallKindOf(Kind);
  auto& lane = calls->template lane<Kind>();
  if constexpr (!row.hasWorkerPart()) {
    if (auto value = lane.take(claim)) Parts::atSerialQueue(*value);
  } else {
    std::optional<typename Parts::Value> value;
    if (!lane.reachSerialQueue(claim, row.hasSerialPart() ? &value : nullptr)) return;
    const auto engine = !row.hasSerialPart() || Parts::atSerialQueue(*value) ? VUZAnalyticsEngine() : nullptr;
    if (!engine) {
      lane.take(claim);
      return;
    }
    if (!lane.forward(claim, !hadPlace)) return;
    engine->scheduleOnWorkerQueue(std::string(row.workerBlockID), [calls, claim](VUZMeasurement& self) {
      auto& lane = calls->template lane<Kind>();
      // Made before a reset the worker has applied since: what it sets, that reset wiped.
      if (VUZEventQueueBound::shared().isVoid(Kind, lane.epochOf(claim))) {
        lane.take(claim);
        return;
      }
      if constexpr (VUZWaitingCallKindOf(Kind).applied == VUZCallsApplied::AsOne) {
        // Folded into the newest call of its kind made after it (waiting a
        // moment for one when none has been made yet), unless a question
        // stands between them: what that one will wipe is void from now on,
        // as once a call applied as one is done (should it fail, the next
        // start wipes it all the same), and this one is owed until then,
        // made by whatever first answers or sends what it wipes
        // (VUZMeasurement::oweFoldedReset). A call between them that the
        // later one does not wipe (an enablement call) applies in its turn,
        // on the engine that owes the wipe, and the later one runs on the
        // engine it leaves. So a flood of resets costs one wipe, however
        // fast the worker keeps up with it.
        std::uint64_t laterEpoch = 0;
        if (auto value = lane.takeFolding(claim, VUZResetFoldWait, &laterEpoch)) {
          if (laterEpoch == 0) {
            Parts::atWorker(self, std::move(*value));
          } else {
            VUZEventQueueBound::shared().voidBefore(laterEpoch);
            self.oweFoldedReset([value = std::move(*value)](VUZMeasurement& engine) mutable {
              Parts::atWorker(engine, std::move(value));
            });
          }
        }
      } else if (auto taken = lane.take(claim)) {
        Parts::atWorker(self, std::move(*taken));
      }
    });
  }
}

template <VUZWaitingCall Kind>
bool VUZAnalyticsQueueLatestCall(typename VUZWaitingCallParts<Kind>::Value value,
                                 std::optional<VUZEventQueueTicket> place, std::uint64_t epoch, std::string_view what) {
  // Refused once the end has begun, as every entry call: without a place it
  // would otherwise join a call that waits, which the end applies.
  if (VUZShutdownHasBegun()) {
    VUZShutdownNoteDroppedCall(what);
    return false;
  }
  const std::shared_ptr<VUZAnalyticsLatestCalls>& calls = VUZAnalyticsSharedState().latestCalls;
  const bool mayJoin = !place.has_value();
  return calls->template lane<Kind>().offer(
      std::move(value), mayJoin, epoch,
      [&](const typename VUZLatestCallLane<Kind>::Claim& claim) {
        const bool hadPlace = place.has_value();
        return VUZAnalyticsQueueWaitingCall(
            Kind, std::move(place),
            [calls = calls, claim, hadPlace] { VUZAnalyticsReachSerialQueue<Kind>(calls, claim, hadPlace); }, what);
      });
}

template <VUZWaitingCall Kind>
bool VUZAnalyticsQueueLatestCall(typename VUZWaitingCallParts<Kind>::Value value, std::size_t bytes,
                                 std::string_view what) {
  auto& bound = VUZEventQueueBound::shared();
  // The epoch first: a place taken after a reset raised it is of that epoch.
  const std::uint64_t epoch = bound.resetEpoch();
  auto place = bound.enterCall(bytes, Kind);
  return VUZAnalyticsQueueLatestCall<Kind>(std::move(value), std::move(place), epoch, what);
}

// Queues the "allow_personalized_ads" operation for the value, echoing the
// ad personalization decision of this generation
// (VUZConsentSettingsUtil::takeAdPersonalizationGeneration). A later
// decision replaces an earlier one that still waits.
void VUZAnalyticsQueueAllowPersonalizedAds(const ns::Value& value, std::uint64_t generation);
