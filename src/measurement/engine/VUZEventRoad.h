#pragma once
// VUZEventRoad: the road of logged events from the entry class to their
// rows. The one way an event is stored:
//  1. hand: the entry class hands it over; it waits, holding its ticket (its
//     place within the bound on what waits, VUZEventQueueBound), and the
//     road queues its work item on the worker queue.
//  2. storeWaitingEvents: its work item frees its event for the taking, and
//     a round opens: one transaction that takes, one at a time as it runs
//     them, the events freed before it and those whose items follow with
//     nothing queued between (take). An event gives up its ticket as it is
//     taken; one voided by a later reset is dropped then.
//  3. VUZEventRoadPipeline::logEventOnWorkerQueueWithOrigin: the event
//     pipeline (VUZMeasurementEvents) builds each event, and every event it
//     writes goes through store, the one call that writes rows: a savepoint
//     of the round (outside one, a transaction of its own or part of its
//     caller's), settled there. The pipeline answers what its event leaves
//     the round: the listeners' copy, a schedule owed.
//  4. The round ends: once it committed, the pipeline applies the
//     follow-ups; the listeners hear its events, committed or not; the
//     schedule runs once if owed.
//  5. When the disk refuses a write (full, read-only: the database's
//     connection counts its refusals), the round takes nothing more and the
//     road waits: the items that run meanwhile leave their events on the
//     road, holding their places, so that what waits stays within the
//     bound and a flood past it is dropped and told there. Its retry, a
//     timer (VUZEventRoadFirstRetryDelay, doubling up to
//     VUZEventRoadRetryCeiling), first asks the disk for a write of its own
//     (sqlite::Connection::tryWriting), then a round of one event, and only
//     then full rounds again: an attempt on a disk still refusing costs no event,
//     and one refused after the disk took a write costs one. The ordered end
//     cancels the timer and makes one last attempt as the worker queue
//     drains, storing until that drain's deadline.
// The road calls the pipeline it is handed directly, and reaches the engine
// and the entry class only through VUZEventRoadCalls: the listeners and the
// upload schedule. Its work items hold the engine weakly (the owner given at
// creation) and do nothing once it is gone.
//
// The road also keeps what the upload schedule reads of the stored data
// (VUZUploadScheduleSource): after its commits it knows the answers, and
// asks the tables only once a write it did not make may have changed them.
//
// Threads. Handing an event over, counting what a close leaves and the
// ordered end's step run on any thread (under the road's lock); everything
// else on the worker queue, which checks it. The build refuses a read of the
// waiting events without the lock, or of the round's state off the checked
// queue (TV_GUARDED_BY).

#include <chrono>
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
// After the disk refused a write, the wait before the road tries again,
// doubled at each refusal up to the ceiling: the SDK's other stores try at
// most a second apart too, and a try costs a write of the file's header.
inline constexpr double VUZEventRoadFirstRetryDelay = 0.25;
inline constexpr double VUZEventRoadRetryCeiling = 1.0;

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
  ~VUZEventRoad() override;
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
  // The work item of a waiting event (see the top of this file): frees its
  // event, and stores it with the events freed before it and those whose
  // items follow it with nothing between, through the pipeline (no
  // database: one by one, without a round); while the disk refuses, it
  // leaves them waiting. The road's own item (its retry, or events left
  // free when work queued ahead stopped a round) takes only free events.
  enum class WorkItem { Event, Road };
  void storeWaitingEvents(VUZEventRoadPipeline& pipeline, WorkItem item = WorkItem::Event);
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

  // Test hook: the time (Clock::uptime) of the retry after a refusal of the
  // disk, none while the road is not waiting for one. Worker queue.
  std::optional<double> retryDueForTesting();

 private:
  struct WaitingEvent {
    std::uint64_t item = 0;  // the number of its work item on the worker queue
    VUZEventCall call;
    VUZEventQueueTicket ticket;
  };
  // What the running item holds of the road, as a close counts it: the
  // events it took and has not settled, those of them whose commit has
  // begun (which a close can no longer call back), and whether a close has
  // given up on the item (it then takes and commits nothing more). Each
  // transition names what happened to its events; a debug build checks the
  // counts after each. Under the road's lock.
  class Hand {
   public:
    // An event taken up (never once a close gave up).
    void take();
    // The commit of `events` it holds begins (a round's, or a lone event's
    // own); false, with nothing begun, once a close gave up.
    bool beginCommit(std::size_t events);
    // `events` are settled: stored, refused or rolled back; `committing` of
    // them had begun their commit.
    void settle(std::size_t events, std::size_t committing);
    // A close: what the item holds and has not begun to commit is not kept
    // (answered), and it keeps nothing more.
    std::size_t abandon();
    bool abandoned() const { return abandoned_; }

   private:
    void check() const;
    std::size_t held_ = 0;
    std::size_t committing_ = 0;
    bool abandoned_ = false;
  };
  // One commit of several waiting events, open while they run.
  struct CommitRound {
    std::size_t events = 0;  // taken and logged
    std::vector<VUZStorageFollowUps> followUps;
    std::vector<std::shared_ptr<VUZEvent>> heard;
    VUZStoredRawEvents stored;
    bool scheduleDue = false;
    bool mustCommit = false;  // follow-ups wait: the next event must see them
  };
  // The disk's refusals, as the route reads them: after one, events wait
  // until the retry is due, then an attempt asks the disk first and stores
  // one event before full rounds resume.
  class Refusals {
   public:
    enum class Attempt { Rounds, TrialRound, Wait };
    bool refused() const { return refused_; }
    double dueAt() const { return since_ + delay_; }
    // The disk refused at `now`: the wait begins, or doubles.
    void refusedAt(double now);
    // A round committed after a refusal: the disk takes writes.
    void cleared() { *this = Refusals(); }
    // The ordered end has begun: one attempt is made whenever it is due
    // (answers whether this is it).
    bool takeLastAttempt();

   private:
    bool refused_ = false;
    double since_ = 0;
    double delay_ = 0;
    bool lastAttemptMade_ = false;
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
  // The item's own event joins the events free for the taking (none: a
  // round took it before, or a close emptied the road); answers its number.
  std::optional<std::uint64_t> claim() TV_EXCLUDES(mutex_);
  // The next event to store, taken up (see the top of this file): a free
  // one, else one whose item follows `lastItem` with nothing between (none:
  // no item's); none when there is neither, or a close gave up on the item.
  std::optional<WaitingEvent> take(std::optional<std::uint64_t>& lastItem) TV_EXCLUDES(mutex_);
  // Whether the route may store now: not while the disk refuses and no
  // attempt is due. An attempt asks the disk first.
  Refusals::Attempt attempt() TV_REQUIRES(sequence_);
  // A round of at most `limit` events beginning with `first`, taking the
  // rest as it runs them; an event that cannot have its round (the
  // transaction cannot begin) goes alone.
  void storeRound(VUZEventRoadPipeline& pipeline, WaitingEvent& first, std::optional<std::uint64_t>& lastItem,
                  std::size_t limit) TV_REQUIRES(sequence_);
  // One event outside a round: each of its pipeline's writes is a
  // transaction of its own (no database: nothing is written).
  void storeAlone(VUZEventRoadPipeline& pipeline, WaitingEvent& waiting) TV_REQUIRES(sequence_);
  // One waiting event's pipeline; what it leaves goes to the open round, or
  // is done at once without one.
  void logWaiting(VUZEventRoadPipeline& pipeline, WaitingEvent& waiting) TV_REQUIRES(sequence_);
  void finishRound(VUZEventRoadPipeline& pipeline, CommitRound& round, bool committed) TV_REQUIRES(sequence_);
  // What an event's transaction, a savepoint of the open round, stored and
  // (released) leaves to do: joined to the round's.
  void keepForRound(const VUZEventTransaction& transaction, bool released) TV_REQUIRES(sequence_);
  // Free events the route left, which no event's item will take: the retry
  // takes them while the disk refuses, else an item of the road's own.
  void leaveFreeEvents(VUZEventRoadPipeline& pipeline) TV_REQUIRES(sequence_);
  // Whether the route goes on past work queued ahead: only while the
  // ordered end's drain lasts and events no item will take are left.
  bool storesPastWorkAhead() TV_EXCLUDES(mutex_);
  // The disk's refusals this connection counted so far (none: 0).
  static std::uint64_t refusalsOf(const VUZDatabase* database);
  // The ordered end's step: the retry's timer stops, and events left for it
  // get their last attempt as the worker queue drains, until `drainDeadline`.
  void endRetries(std::chrono::steady_clock::time_point drainDeadline) TV_EXCLUDES(mutex_);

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
  const std::string shutdownKey_;
  // Events handed over, in the order of their work items. The first `free_`
  // are free for the taking: their items have run (or no item will take
  // them); each other one's item is still to run, in this order.
  dispatch::Mutex mutex_;
  std::deque<WaitingEvent> waiting_ TV_GUARDED_BY(mutex_);
  std::size_t free_ TV_GUARDED_BY(mutex_) = 0;
  // Work items whose event a round took before them: they do nothing.
  std::uint64_t itemsToSkip_ TV_GUARDED_BY(mutex_) = 0;
  Hand hand_ TV_GUARDED_BY(mutex_);
  // The pipeline the events were handed with (the engine's one).
  VUZEventRoadPipeline* pipeline_ TV_GUARDED_BY(mutex_) = nullptr;
  // The retry's timer while the disk refuses, an item of the road's own
  // queued for free events, and the ordered end's drain deadline once its
  // step has run (no timer is armed from then on).
  std::shared_ptr<dispatch::Timer> retry_ TV_GUARDED_BY(mutex_);
  bool ownItemQueued_ TV_GUARDED_BY(mutex_) = false;
  std::optional<std::chrono::steady_clock::time_point> endsBy_ TV_GUARDED_BY(mutex_);
  // The worker queue, and the round now open, if any.
  dispatch::SequenceChecker sequence_;
  CommitRound* round_ TV_GUARDED_BY(sequence_) = nullptr;
  Refusals refusals_ TV_GUARDED_BY(sequence_);
  // The event the running item sends alone, outside a round, and whether
  // its commit has begun (counted in the hand).
  enum class LoneEvent { None, NotCommitting, Committing };
  LoneEvent lone_ TV_GUARDED_BY(sequence_) = LoneEvent::None;
  std::function<void(std::size_t)> roundObserver_ TV_GUARDED_BY(sequence_);
  std::function<void()> loneEventObserver_ TV_GUARDED_BY(sequence_);
  std::optional<ScheduleInputs> scheduleInputs_ TV_GUARDED_BY(sequence_);
  std::optional<KnownLatestRawEventTime> latestRawEventTime_ TV_GUARDED_BY(sequence_);
};
