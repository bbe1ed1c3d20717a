#pragma once
// VUZEventRoad: the road of logged events from the entry class to their
// rows. The one way an event is stored:
//  1. hand: the entry class hands it over; it waits, holding its ticket,
//     and the road queues its work item on the worker queue.
//  2. storeWaitingEvents: its work item takes it, with the waiting events
//     whose items follow it, and opens a round: one transaction for them.
//  3. VUZEventRoadPipeline::logEventOnWorkerQueueWithOrigin: the event
//     pipeline (VUZMeasurementEvents) builds each event, and every event it
//     writes goes through store, the one call that writes rows: a savepoint
//     of the round (outside one, a transaction of its own or part of its
//     caller's), settled there. The pipeline answers what its event leaves
//     the round: the listeners' copy, a schedule owed.
//  4. The round ends: once it committed, the pipeline applies the
//     follow-ups; the listeners hear its events, committed or not; the
//     schedule runs once if owed.
// The road calls the pipeline it is handed directly, and reaches the engine
// and the entry class only through VUZEventRoadCalls: the listeners and the
// upload schedule. Its work items hold the engine weakly (the owner given at
// creation) and do nothing once it is gone.
//
// The road also keeps what the upload schedule reads of the stored data
// (VUZUploadScheduleSource): after its commits it knows the answers, and
// asks the tables only once a write it did not make may have changed them.
//
// Threads. Handing an event over and counting what a close leaves run on
// any thread (under the road's lock); everything else on the worker queue,
// which checks it. The build refuses a read of the waiting events without
// the lock, or of the round's state off the checked queue (TV_GUARDED_BY).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/SequenceChecker.h"
#include "dispatch/ThreadSafety.h"
#include "measurement/engine/VUZEventCall.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/engine/VUZUploadScheduleSource.h"

class VUZDatabase;
class VUZEvent;
class VUZScheduler;

// The most waiting events one commit stores: a round holds the worker queue
// (and their listeners and schedule) no longer than that many events take.
inline constexpr std::size_t VUZMaxEventsPerCommit = 512;

// What a stored event's transaction leaves to do once it has committed.
struct VUZStorageFollowUps {
  bool setUnmatchedFirstOpenWithoutIDFA = false;
  std::optional<double> firstOpenConsentedTimestamp;
  bool countFirstOpen = false;
  bool clearLastAdvertisingIDReset = false;
  bool any() const {
    return setUnmatchedFirstOpenWithoutIDFA || firstOpenConsentedTimestamp || countFirstOpen ||
           clearLastAdvertisingIDReset;
  }
};

// The raw rows an event's transaction wrote, and those of a commit.
struct VUZStoredRawEvents {
  double latest = 0;
  std::optional<std::int64_t> latestRowID;  // the row stored last with the latest time
  std::uint64_t inserted = 0;
  std::uint64_t deletedRows = 0;  // rows over the stored limit
  bool any = false;
  bool realtime = false;
  bool deleted = false;  // rows went over the stored limit
  // The rows written after these join them.
  void join(const VUZStoredRawEvents& later) {
    if (later.any && (!any || later.latest >= latest)) {
      latest = later.latest;
      latestRowID = later.latestRowID;
    }
    inserted += later.inserted;
    deletedRows += later.deletedRows;
    any = any || later.any;
    realtime = realtime || later.realtime;
    deleted = deleted || later.deleted;
  }
};

// One event's storage transaction, passed down the writes that store it:
// the new subscription ID it stores with its event (none: nothing to store),
// and what it leaves, filled in as they run: the raw rows they wrote and
// what must wait for its commit.
struct VUZEventTransaction {
  const std::string* subscriptionID = nullptr;
  VUZStoredRawEvents stored;
  VUZStorageFollowUps followUps;
};

// What a waiting event's pipeline leaves to the end of its round.
struct VUZLoggedEvent {
  // The event as it was handed in, for the listeners; none: not heard.
  std::shared_ptr<VUZEvent> heard;
  // The pipeline reached its writes: the upload schedule is owed.
  bool owesSchedule = false;
};

// What the road asks of the pipeline that logs and writes its events
// (VUZMeasurementEvents); each on the worker queue.
class VUZEventRoadPipeline {
 public:
  // One waiting event's pipeline (inside the round's transaction when one is open).
  virtual VUZLoggedEvent logEventOnWorkerQueueWithOrigin(VUZEventCall call) = 0;
  // What a stored event left to do, once its commit is made.
  virtual void applyStorageFollowUps(const VUZStorageFollowUps& followUps) = 0;

 protected:
  ~VUZEventRoadPipeline() = default;
};

// What the road asks of the engine that made it and of the entry class;
// each on the worker queue.
struct VUZEventRoadCalls {
  // The entry class's listeners hear a logged event.
  std::function<void(const std::shared_ptr<VUZEvent>& event)> notifyEventListeners;
  // The upload schedule owed by a pipeline that ran outside a round: at once.
  std::function<void()> updateSchedule;
  // The upload schedule owed by a round that ended.
  std::function<void()> scheduleAfterRound;
};

class VUZEventRoad final : public VUZUploadScheduleSource {
 public:
  // `owner`: the engine, which owns the road and the database it reads
  // (`database`, where the engine keeps it: none before its start).
  VUZEventRoad(std::shared_ptr<VUZScheduler> scheduler, std::weak_ptr<void> owner,
               const std::shared_ptr<VUZDatabase>* database, VUZEventRoadCalls calls);
  VUZEventRoad(const VUZEventRoad&) = delete;
  VUZEventRoad& operator=(const VUZEventRoad&) = delete;

  // ---- Any thread ----
  // Hands an event over, for `pipeline` to log and write once its work item
  // ("VUZMeasurement:2493") runs. The item and its place on the road are
  // taken together: the item, once it runs, finds its event (or a round
  // that took it) in the same order.
  void hand(VUZEventCall call, VUZEventQueueTicket ticket, VUZEventRoadPipeline& pipeline);
  // The events a close leaves unstored (VUZMeasurement::eventsNotKeptAtClose).
  std::size_t eventsNotKeptAtClose(bool itemStillRuns);

  // ---- Worker queue: the round ----
  // The work item of a waiting event: takes it, and the waiting events whose
  // items follow it with nothing between, and stores them through the
  // pipeline (no database: one by one, without a round). Events voided by a
  // later reset are dropped.
  void storeWaitingEvents(VUZEventRoadPipeline& pipeline);
  void setCommitRoundObserver(std::function<void(std::size_t events)> observer);
  // Called on the worker queue as an event sent alone (outside a round)
  // begins its pipeline.
  void setLoneEventObserverForTesting(std::function<void()> observer);

  // ---- Worker queue: inside a pipeline ----
  // Stores one event of `pipeline`: `write` writes its rows, filling
  // `transaction` with what they wrote and leave, and answers false to roll
  // them back. Inside a round, a savepoint of it: what it wrote and leaves
  // is the round's, settled and applied once the round commits (follow-ups
  // make the next event wait for that commit). Outside a round, a
  // transaction of its own (what it wrote joins what the schedule knew
  // before it, and what it leaves applies once it committed), or, inside a
  // transaction the road did not open, part of it (whether that commits is
  // not known here: the schedule's reads are asked again).
  void store(VUZDatabase& database, VUZEventTransaction& transaction, VUZEventRoadPipeline& pipeline,
             const std::function<bool()>& write);
  // For the engine's own events, made and logged inside a pipeline (a
  // session start): the listeners hear one at once between rounds, and once
  // the round's transaction has ended inside one.
  void hear(const std::shared_ptr<VUZEvent>& event);
  // Whether a schedule asked inside a pipeline waits for the open round (it
  // is then owed once).
  bool deferSchedule();

  // ---- Worker queue: what the schedule reads (VUZUploadScheduleSource) ----
  bool hasDataToUpload(VUZDatabase& database, VUZUploadScheduleInputs* inputs) override;
  VUZUploadScheduleInputs scheduleInputs(VUZDatabase& database) override;
  // Nothing kept holds (the database is wiped).
  void forgetReads() {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    scheduleInputs_.reset();
    latestRawEventTime_.reset();
  }

 private:
  struct WaitingEvent {
    std::uint64_t item = 0;  // the number of its work item on the worker queue
    VUZEventCall call;
    VUZEventQueueTicket ticket;
  };
  // One commit of several waiting events, open while they run.
  struct CommitRound {
    std::vector<VUZStorageFollowUps> followUps;
    std::vector<std::shared_ptr<VUZEvent>> heard;
    VUZStoredRawEvents stored;
    bool scheduleDue = false;
    bool mustCommit = false;  // follow-ups wait: the next event must see them
  };
  // What the upload schedule asks the database, as last read and as the
  // road has kept it since; it holds while nothing else has written through
  // the connection (its count of changed rows is where it was left).
  struct ScheduleInputs {
    const void* connection = nullptr;
    std::int64_t changes = 0;
    double latestRawEventTime = 0;
    double latestBundleTime = 0;
    bool realtimeBundles = false;
    bool realtimeRawEvents = false;
    bool bundlesQueued = false;
    bool rawEventsStored = false;
  };
  // The newest raw event's time, as last asked of the table or kept by the
  // road since, with the counted row writes (see
  // sqlite::Connection::countedRowWrites) and the schema version it holds
  // for, and the row that holds it when the road stored that row. It
  // outlives the other inputs: a write elsewhere that writes no raw event (a
  // user property, the queue) leaves it true, and asking the table walks
  // every stored row.
  struct KnownLatestRawEventTime {
    std::uint64_t rowWrites = 0;
    std::int64_t schemaVersion = 0;
    double time = 0;
    std::optional<std::int64_t> holder;
  };

  // ---- The round ----
  // Takes the waiting events of this item; empty when a round took it before.
  std::vector<WaitingEvent> take() TV_EXCLUDES(mutex_);
  // One waiting event's pipeline; what it leaves goes to the open round, or
  // is done at once without one.
  void logWaiting(VUZEventRoadPipeline& pipeline, WaitingEvent& waiting) TV_REQUIRES(sequence_);
  void finishRound(VUZEventRoadPipeline& pipeline, CommitRound& round, bool committed) TV_REQUIRES(sequence_);
  // What an event's transaction, a savepoint of the open round, stored and
  // (released) leaves to do: joined to the round's.
  void keepForRound(const VUZEventTransaction& transaction, bool released) TV_REQUIRES(sequence_);

  // ---- The kept reads of the upload schedule ----
  // The schedule's inputs when they still hold, else none.
  const ScheduleInputs* knownScheduleInputs(const VUZDatabase* database) const TV_REQUIRES(sequence_);
  // Reads them (each failed read logged as the schedule logs it); kept when every read succeeded.
  ScheduleInputs readScheduleInputs(VUZDatabase& database, bool* complete) TV_REQUIRES(sequence_);
  // After a commit of the road (a round, or an event's transaction of its
  // own): what it stored joins the inputs that held before it, or (a failed
  // commit, inputs unknown) they are read anew later.
  void settleStoredRawEvents(VUZDatabase& database, const VUZStoredRawEvents& stored, bool heldBefore, bool committed)
      TV_REQUIRES(sequence_);
  // The newest raw event's time: kept when no raw row was written since it
  // was known but by the road, else asked (a failed ask clears `read`).
  double latestRawEventTime(VUZDatabase& database, bool& read) TV_REQUIRES(sequence_);

  const std::shared_ptr<VUZScheduler> scheduler_;
  const dispatch::QueuePtr worker_;
  const std::weak_ptr<void> owner_;
  const std::shared_ptr<VUZDatabase>& database_;
  const VUZEventRoadCalls calls_;
  // Events handed over, in the order of their work items.
  dispatch::Mutex mutex_;
  std::deque<WaitingEvent> waiting_ TV_GUARDED_BY(mutex_);
  // Work items whose event a round took before them: they do nothing.
  std::uint64_t itemsToSkip_ TV_GUARDED_BY(mutex_) = 0;
  // The events the running item took and has not settled (stored, rolled
  // back or put back), and those of them whose commit has begun.
  std::size_t inHand_ TV_GUARDED_BY(mutex_) = 0;
  std::size_t committing_ TV_GUARDED_BY(mutex_) = 0;
  // A close that gave up on the running item counted its hand as not kept:
  // the item stores nothing more (the atomic copy: checked between events).
  bool abandoned_ TV_GUARDED_BY(mutex_) = false;
  std::atomic<bool> abandonedSoon_{false};
  // The worker queue, and the round now open, if any.
  dispatch::SequenceChecker sequence_;
  CommitRound* round_ TV_GUARDED_BY(sequence_) = nullptr;
  // The event the running item sends alone, outside a round, and whether
  // its commit has begun (counted in committing_).
  enum class LoneEvent { None, NotCommitting, Committing };
  LoneEvent lone_ TV_GUARDED_BY(sequence_) = LoneEvent::None;
  std::function<void(std::size_t)> roundObserver_ TV_GUARDED_BY(sequence_);
  std::function<void()> loneEventObserver_ TV_GUARDED_BY(sequence_);
  std::optional<ScheduleInputs> scheduleInputs_ TV_GUARDED_BY(sequence_);
  std::optional<KnownLatestRawEventTime> latestRawEventTime_ TV_GUARDED_BY(sequence_);
};
