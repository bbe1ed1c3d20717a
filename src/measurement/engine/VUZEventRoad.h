#pragma once
// VUZEventRoad: the road of logged events from the entry class to their
// rows. It owns what waits (the events handed over, in the order of their
// work items on the worker queue), the commit round that stores several of
// them in one transaction (each event a savepoint of it), what the round
// leaves to do once it has committed (follow-ups, the listeners, one
// schedule) and the kept reads of the upload schedule, which it hands the
// uploader as its VUZUploadScheduleSource.
//
// The engine makes one with itself (as VUZBundler is made, built from what
// it is handed): the database comes in with each call that reads or writes
// it, and what the road asks of the engine (run one event's pipeline, apply
// a stored event's follow-ups, work out the schedule once a round ended)
// comes in as VUZEventRoadCalls. Inside the pipeline the engine asks the
// road by name (hear, deferSchedule, keepForRound) instead of reading the
// open round; what one event's transaction stores and leaves travels down
// the pipeline with it (VUZEventTransaction).
//
// Threads. Handing an event over and counting what a close leaves run on
// any thread (under the road's lock); everything else on the worker queue.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "measurement/engine/VUZEventCall.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/engine/VUZUploadScheduleSource.h"

class VUZDatabase;
class VUZEvent;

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

// One event's storage transaction, passed down the pipeline that stores it:
// the new subscription ID it stores with its event (none: nothing to store),
// and what it leaves, filled in as it runs: the raw rows it wrote and what
// must wait for its commit.
struct VUZEventTransaction {
  const std::string* subscriptionID = nullptr;
  VUZStoredRawEvents stored;
  VUZStorageFollowUps followUps;
};

// What the road asks of the engine that made it; each on the worker queue.
struct VUZEventRoadCalls {
  // One waiting event's pipeline (inside the round's transaction when one is open).
  std::function<void(VUZEventCall call)> logEvent;
  // What a stored event left to do, once its commit is made.
  std::function<void(const VUZStorageFollowUps& followUps)> applyFollowUps;
  // The upload schedule, owed by a round that ended.
  std::function<void()> scheduleAfterRound;
};

class VUZEventRoad final : public VUZUploadScheduleSource {
 public:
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


  VUZEventRoad(dispatch::QueuePtr worker, VUZEventRoadCalls calls);
  VUZEventRoad(const VUZEventRoad&) = delete;
  VUZEventRoad& operator=(const VUZEventRoad&) = delete;

  // ---- Any thread ----
  // Hands an event over; `scheduleItem` queues its work item and answers its
  // number. The item and its place on the road are taken together: the
  // item, once it runs, finds its event (or a round that took it) in the
  // same order.
  template <class ScheduleItem>
  void hand(VUZEventCall call, VUZEventQueueTicket ticket, ScheduleItem&& scheduleItem) {
    WaitingEvent waiting{0, std::move(call), std::move(ticket)};
    std::lock_guard lock(mutex_);
    waiting.item = scheduleItem();
    waiting_.push_back(std::move(waiting));
  }
  // The events a close leaves unstored (VUZMeasurement::eventsNotKeptAtClose).
  std::size_t eventsNotKeptAtClose(bool itemStillRuns);

  // ---- Worker queue ----
  // The work item of a waiting event: takes it, and the waiting events whose
  // items follow it with nothing between, and stores them (no database: one
  // by one, without a round).
  void storeWaitingEvents(const std::shared_ptr<VUZDatabase>& database);
  void setCommitRoundObserver(std::function<void(std::size_t events)> observer);

  // Inside the pipeline. The listeners hear the event: at once between
  // rounds, once the round's transaction has ended inside one.
  void hear(const std::shared_ptr<VUZEvent>& event);
  // Whether the schedule waits for the open round (it is then owed once).
  bool deferSchedule();
  // Whether a round is open (an event's transaction is then its savepoint).
  bool isRoundOpen() const { return round_ != nullptr; }
  // What an event's transaction, a savepoint of the open round, stored and
  // (released) leaves to do: joined to the round's, settled once the round
  // commits; follow-ups make the next event wait for that commit.
  void keepForRound(const VUZEventTransaction& transaction, bool released);

  // ---- The kept reads of the upload schedule ----
  // What the schedule reads (VUZUploadScheduleSource).
  bool hasDataToUpload(VUZDatabase& database, VUZUploadScheduleInputs* inputs) override;
  VUZUploadScheduleInputs scheduleInputs(VUZDatabase& database) override;
  // The schedule's inputs when they still hold, else none.
  const ScheduleInputs* knownScheduleInputs(const VUZDatabase* database) const;
  // Reads them (each failed read logged as the schedule logs it); kept when every read succeeded.
  ScheduleInputs readScheduleInputs(VUZDatabase& database, bool* complete);
  void keepScheduleInputs(const ScheduleInputs& inputs) { scheduleInputs_ = inputs; }
  // Nothing kept holds (a wipe, a transaction the road did not open).
  void forgetScheduleInputs() { scheduleInputs_.reset(); }
  void forgetReads() {
    scheduleInputs_.reset();
    latestRawEventTime_.reset();
  }
  // After a commit of the road (a round, or an event's transaction of its
  // own): what it stored joins the inputs that held before it, or (a failed
  // commit, inputs unknown) they are read anew later.
  void settleStoredRawEvents(VUZDatabase& database, const VUZStoredRawEvents& stored, bool heldBefore,
                             bool committed);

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
  // Takes the waiting events of this item; empty when a round took it before.
  std::vector<WaitingEvent> take();
  void logWaiting(WaitingEvent& waiting);
  void finishRound(CommitRound& round, bool committed);
  // The newest raw event's time: kept when no raw row was written since it
  // was known but by the road, else asked (a failed ask clears `read`).
  double latestRawEventTime(VUZDatabase& database, bool& read);

  const dispatch::QueuePtr worker_;
  const VUZEventRoadCalls calls_;
  // Events handed over, in the order of their work items.
  std::mutex mutex_;
  std::deque<WaitingEvent> waiting_;  // guarded by mutex_
  // Work items whose event a round took before them: they do nothing.
  std::uint64_t itemsToSkip_ = 0;  // guarded by mutex_
  // Events of the round whose commit is open (0 between rounds); read by the
  // shutdown from another thread.
  std::atomic<std::size_t> eventsInOpenCommit_{0};
  // The round now open, if any (worker queue only).
  CommitRound* round_ = nullptr;
  std::function<void(std::size_t)> roundObserver_;
  std::optional<ScheduleInputs> scheduleInputs_;
  std::optional<KnownLatestRawEventTime> latestRawEventTime_;
};
