// The event road (VUZEventRoad.h): the events waiting for the worker queue,
// stored several per commit; the one way an event's rows are written; what
// a round leaves to do; and what the upload schedule asks of the database
// (is anything queued or stored, the newest times, is a real-time row
// waiting), kept between two schedules while nothing but the road writes:
// after a commit of events the road knows the answers without asking the
// tables again. The newest raw event's time, the one answer that walks every
// stored row, is kept longer: until a raw event row is written other than by
// the road.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/VUZEventRoad.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZSqliteStore.h"
#include "sqlite/Connection.h"

const VUZEventRoad::ScheduleInputs* VUZEventRoad::knownScheduleInputs(const VUZDatabase* database) const {
  if (!scheduleInputs_ || !database || !database->sqliteStore()) return nullptr;
  const sqlite::Connection* connection = database->sqliteStore()->sqliteHandle();
  if (connection == nullptr || connection != scheduleInputs_->connection) return nullptr;
  return connection->totalChanges() == scheduleInputs_->changes ? &*scheduleInputs_ : nullptr;
}

namespace {

// One question of the schedule: its answer, or none when it failed (logged
// with its level, code and text, and counted as incomplete). A time query
// that answers nothing without an error found no rows: that is an answer.
template <class Answer>
std::optional<Answer> ask(const std::function<std::optional<Answer>(ns::Error*)>& query, bool emptyIsAnswer,
                          VUZLogLevel level, std::int64_t code, const char* message, bool& read) {
  ns::Error error;
  auto answer = query(&error);
  if (!answer && !(emptyIsAnswer && error.domain.empty())) {
    VUZMeasurementMonitor().logWithLevel(level, code, message, error);
    read = false;
  }
  return answer;
}

using Flag = std::function<std::optional<bool>(ns::Error*)>;
using Time = std::function<std::optional<double>(ns::Error*)>;

// Whether anything waits: the queued bundles, and the raw events.
std::optional<bool> askQueueEmpty(VUZDatabase& db, bool& read) {
  return ask(Flag([&](ns::Error* e) { return db.isQueuedBundleTableEmpty(e); }), false, 1, 23117,
             "Failed to check if queue table is empty. Error", read);
}
std::optional<bool> askRawEventsEmpty(VUZDatabase& db, bool& read) {
  return ask(Flag([&](ns::Error* e) { return db.isRawEventsTableEmpty(e); }), false, 1, 23118,
             "Failed to check if raw events table is empty. Error", read);
}

}  // namespace

VUZEventRoad::ScheduleInputs VUZEventRoad::readScheduleInputs(VUZDatabase& db, bool* complete) {
  ScheduleInputs inputs;
  bool read = true;
  const auto queueEmpty = askQueueEmpty(db, read);
  const auto rawEmpty = askRawEventsEmpty(db, read);
  inputs.bundlesQueued = queueEmpty && !*queueEmpty;
  inputs.rawEventsStored = rawEmpty && !*rawEmpty;
  inputs.latestRawEventTime = latestRawEventTime(db, read);
  inputs.latestBundleTime = ask(Time([&](ns::Error* e) { return db.queryLatestBundleTime(e); }), true, 5, 23030,
                                "Failed to query latest bundle time. Error", read)
                                .value_or(0);
  inputs.realtimeBundles = ask(Flag([&](ns::Error* e) { return db.containsRealtimeBundlesWithError(e); }), false, 5,
                               23031, "Failed to query for real-time bundle indicator. Error", read)
                               .value_or(false);
  inputs.realtimeRawEvents = ask(Flag([&](ns::Error* e) { return db.containsRealtimeRawEventsWithError(e); }), false,
                                 5, 23032, "Failed to query for real-time raw event indicator. Error", read)
                                 .value_or(false);
  if (const auto* store = db.sqliteStore().get(); store && store->sqliteHandle()) {
    inputs.connection = store->sqliteHandle();
    inputs.changes = store->sqliteHandle()->totalChanges();
  }
  if (complete) *complete = read;
  return inputs;
}

bool VUZEventRoad::hasDataToUpload(VUZDatabase& database, VUZUploadScheduleInputs* inputs) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (const ScheduleInputs* known = knownScheduleInputs(&database)) {
    const bool waits = known->bundlesQueued || known->rawEventsStored;
    if (waits && inputs) {
      *inputs = {known->latestRawEventTime, known->latestBundleTime, known->realtimeBundles, known->realtimeRawEvents};
    }
    return waits;
  }
  // Not known: the queue first, and the raw events only when it is empty;
  // a failed read is taken for nothing waiting.
  bool read = true;
  const auto queueEmpty = askQueueEmpty(database, read);
  if (!queueEmpty) return false;
  if (*queueEmpty) {
    const auto rawEmpty = askRawEventsEmpty(database, read);
    if (!rawEmpty || *rawEmpty) return false;
  }
  if (inputs) *inputs = scheduleInputs(database);
  return true;
}

VUZUploadScheduleInputs VUZEventRoad::scheduleInputs(VUZDatabase& database) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  const ScheduleInputs* known = knownScheduleInputs(&database);
  ScheduleInputs read;
  if (!known) {
    bool complete = false;
    read = readScheduleInputs(database, &complete);
    if (complete) scheduleInputs_ = read;
    known = &read;
  }
  return {known->latestRawEventTime, known->latestBundleTime, known->realtimeBundles, known->realtimeRawEvents};
}

double VUZEventRoad::latestRawEventTime(VUZDatabase& database, bool& read) {
  sqlite::Connection* connection = database.sqliteStore() ? database.sqliteStore()->sqliteHandle() : nullptr;
  // A connection that begins to count moves the number: what was known
  // through another one does not hold.
  if (connection) connection->countRowWritesTo("raw_events");
  const std::uint64_t rowWrites = sqlite::Connection::countedRowWrites();
  const auto schemaVersion = connection ? connection->pragmaInteger("schema_version", nullptr) : std::nullopt;
  if (latestRawEventTime_ && schemaVersion && latestRawEventTime_->rowWrites == rowWrites &&
      latestRawEventTime_->schemaVersion == *schemaVersion) {
    return latestRawEventTime_->time;
  }
  latestRawEventTime_.reset();
  bool asked = true;
  const double time = ask(Time([&](ns::Error* e) { return database.queryLatestRawEventTime(e); }), true, 5, 23029,
                          "Failed to query latest raw event time. Error", asked)
                          .value_or(0);
  if (!asked) {
    read = false;
  } else if (schemaVersion) {
    latestRawEventTime_ = KnownLatestRawEventTime{rowWrites, *schemaVersion, time, std::nullopt};
  }
  return time;
}

void VUZEventRoad::settleStoredRawEvents(VUZDatabase& database, const VUZStoredRawEvents& stored, bool heldBefore,
                                         bool committed) {
  // The newest time holds on when the only raw rows written since it was
  // known are this commit's own: its inserts, and the oldest rows it deleted
  // over the stored limit as long as a row the road stored with that time is
  // still there (at the limit every event deletes one, and asking walks
  // every row).
  if (latestRawEventTime_) {
    KnownLatestRawEventTime& known = *latestRawEventTime_;
    const std::uint64_t rowWrites = sqlite::Connection::countedRowWrites();
    bool holds = committed && rowWrites == known.rowWrites + stored.inserted + stored.deletedRows;
    if (holds && stored.any && stored.latest >= known.time) {
      known.time = stored.latest;
      known.holder = stored.latestRowID;
    }
    if (holds && stored.deletedRows > 0) {
      const auto time = known.holder ? database.queryRawEventTimeWithRowID(*known.holder, nullptr) : std::nullopt;
      holds = time && *time == known.time;
    }
    if (holds) {
      known.rowWrites = rowWrites;
    } else {
      latestRawEventTime_.reset();
    }
  }
  if (!heldBefore || !committed || stored.deleted || !scheduleInputs_) {
    // What holds now is not known without asking: asked at the next schedule.
    scheduleInputs_.reset();
    return;
  }
  ScheduleInputs& inputs = *scheduleInputs_;
  if (stored.any) {
    inputs.rawEventsStored = true;
    inputs.latestRawEventTime = std::max(inputs.latestRawEventTime, stored.latest);
    inputs.realtimeRawEvents = inputs.realtimeRawEvents || stored.realtime;
  }
  inputs.changes = static_cast<const sqlite::Connection*>(inputs.connection)->totalChanges();
}


// ---------------------------------------------------------------------------
// The road: events waiting for the worker queue, stored several per commit

VUZEventRoad::VUZEventRoad(std::shared_ptr<VUZScheduler> scheduler, std::weak_ptr<void> owner,
                           const std::shared_ptr<VUZDatabase>* database, VUZEventRoadCalls calls)
    : scheduler_(std::move(scheduler)),
      worker_(scheduler_->workerQueue()),
      owner_(std::move(owner)),
      database_(*database),
      calls_(std::move(calls)),
      sequence_(worker_) {}

void VUZEventRoad::hand(VUZEventCall call, VUZEventQueueTicket ticket, VUZEventRoadPipeline& pipeline) {
  WaitingEvent waiting{0, std::move(call), std::move(ticket)};
  dispatch::MutexLock lock(mutex_);
  // The engine owns the road and the pipeline: both live while it does.
  waiting.item =
      scheduler_->scheduleNumberedOnWorkerQueueBlockID("VUZMeasurement:2493", [this, owner = owner_, &pipeline] {
        if (const auto alive = owner.lock()) storeWaitingEvents(pipeline);
      });
  waiting_.push_back(std::move(waiting));
}

std::vector<VUZEventRoad::WaitingEvent> VUZEventRoad::take() {
  std::vector<WaitingEvent> taken;
  dispatch::MutexLock lock(mutex_);
  if (itemsToSkip_ > 0) {
    --itemsToSkip_;
    return taken;
  }
  if (waiting_.empty()) return taken;
  taken.push_back(std::move(waiting_.front()));
  waiting_.pop_front();
  // Only events whose items come next, with nothing queued between: any
  // other work item (a user property set, a reset) keeps its place.
  while (!waiting_.empty() && taken.size() < VUZMaxEventsPerCommit && waiting_.front().item == taken.back().item + 1) {
    taken.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    ++itemsToSkip_;
  }
  return taken;
}

void VUZEventRoad::storeWaitingEvents(VUZEventRoadPipeline& pipeline) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  const std::shared_ptr<VUZDatabase>& database = database_;
  std::vector<WaitingEvent> taken = take();
  // Logged before a reset the worker has applied since: what that reset
  // wiped, never stored.
  std::erase_if(taken, [](WaitingEvent& waiting) {
    if (!waiting.ticket.voidedByReset()) return false;
    waiting.ticket.release();
    return true;
  });
  if (taken.empty()) return;
  // Taken up: they no longer wait, but are in this item's hand until each
  // is settled (see eventsNotKeptAtClose).
  for (WaitingEvent& waiting : taken) waiting.ticket.release();
  {
    dispatch::MutexLock lock(mutex_);
    inHand_ += taken.size();
  }
  // The rest of the hand, once a close has counted it as not kept: it
  // stores nothing more.
  const auto letGo = [&](std::size_t settled) {
    dispatch::MutexLock lock(mutex_);
    inHand_ -= taken.size() - settled;
  };

  std::size_t next = 0;
  // A round whose transaction could not begin (the database not open, the
  // disk refusing) ran none of its events and says nothing of it: the next
  // one goes alone, through a transaction of its own that reports its
  // failure once, so that the item never turns on the spot.
  bool alone = false;
  while (next < taken.size()) {
    // Work queued ahead (an upload's reply, whose rows must leave the queue
    // before a kill can send them again) goes first: the events not yet
    // stored go back to the front of the road, and the items that were to
    // skip them take them up again, in order, once that work has run.
    if (next > 0 && worker_->hasWorkAhead()) {
      dispatch::MutexLock lock(mutex_);
      const std::size_t left = taken.size() - next;
      inHand_ -= left;
      if (abandoned_) return;
      for (std::size_t i = taken.size(); i > next; --i) waiting_.push_front(std::move(taken[i - 1]));
      itemsToSkip_ -= left;
      return;
    }
    // An event sent alone: without a database, inside a round already open,
    // or after a round that could not begin. Outside a round each of its
    // pipeline's writes (a session's properties removed, the conditional
    // properties, its row) is a transaction of its own.
    if (!database || round_ || alone) {
      alone = false;
      {
        dispatch::MutexLock lock(mutex_);
        if (abandoned_) {
          inHand_ -= taken.size() - next;
          return;
        }
        // Inside a round already open its commit is that round's, which
        // cannot be called back once begun: not the close's to count.
        // Otherwise it counts as committing once its own commit begins
        // (store): a close before then counts it as not kept, and it then
        // stores nothing.
        lone_ = round_ ? LoneEvent::Committing : LoneEvent::NotCommitting;
        if (round_) ++committing_;
      }
      if (loneEventObserver_) loneEventObserver_();
      logWaiting(pipeline, taken[next++]);
      dispatch::MutexLock lock(mutex_);
      if (lone_ == LoneEvent::Committing) --committing_;
      lone_ = LoneEvent::None;
      --inHand_;
      continue;
    }
    // A round, even of one event, is one commit: what each event's pipeline
    // writes besides its row shares it instead of one each.
    CommitRound round;
    struct Open {
      VUZEventRoad& self;
      ~Open() { self.round_ = nullptr; }
    } open{*this};
    round_ = &round;
    const auto connection = database->sqliteStore() ? database->sqliteStore()->sqliteHandle() : nullptr;
    const bool heldBefore = knownScheduleInputs(database.get()) != nullptr;
    const std::size_t first = next;
    bool letGoNow = false;
    bool ran = false;
    const bool committed = database->performTransaction(VUZTransactionFailureReport::OnlyOnceBegun, [&] {
      TV_DISPATCH_CHECK_SEQUENCE(sequence_);
      ran = true;
      while (next < taken.size() && !abandonedSoon_.load(std::memory_order_relaxed)) {
        logWaiting(pipeline, taken[next++]);
        // Follow-ups (a first open's flag and count) must be seen by the
        // next event: they wait for this commit, so the next one waits too.
        if (round.mustCommit) break;
        // Work queued ahead waits for this commit only.
        if (worker_->hasWorkAhead()) break;
        // A failed release that ended the transaction: what follows gets a round of its own.
        if (connection && !connection->inTransaction()) break;
      }
      if (roundObserver_) roundObserver_(next - first);
      // The close counted the round as not kept: it is rolled back, not
      // stored behind the count. Otherwise, from here on, it commits.
      dispatch::MutexLock lock(mutex_);
      if (abandoned_) {
        letGoNow = true;
        return false;
      }
      committing_ = next - first;
      return true;
    });
    {
      dispatch::MutexLock lock(mutex_);
      if (!letGoNow) inHand_ -= committing_;
      committing_ = 0;
    }
    round_ = nullptr;
    settleStoredRawEvents(*database, round.stored, heldBefore, committed);
    finishRound(pipeline, round, committed);
    alone = !ran;
    if (letGoNow) {
      letGo(first);
      return;
    }
  }
}

std::size_t VUZEventRoad::eventsNotKeptAtClose(bool itemStillRuns) {
  // The events left on the road: their items were dropped, or the round that
  // took them stopped to make room and put them back.
  dispatch::MutexLock lock(mutex_);
  std::size_t left = waiting_.size();
  for (WaitingEvent& waiting : waiting_) waiting.ticket.release();  // counted here, not as dropped tickets
  waiting_.clear();
  itemsToSkip_ = 0;
  // An item still running when the close gave up on it (the exit ends the
  // process under it): what it holds and has not begun to commit is not
  // kept, and it stores none of it from now on.
  if (itemStillRuns) {
    abandoned_ = true;
    abandonedSoon_.store(true, std::memory_order_relaxed);
    left += inHand_ - committing_;
  }
  return left;
}

void VUZEventRoad::setCommitRoundObserver(std::function<void(std::size_t events)> observer) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  roundObserver_ = std::move(observer);
}

void VUZEventRoad::setLoneEventObserverForTesting(std::function<void()> observer) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  loneEventObserver_ = std::move(observer);
}

void VUZEventRoad::logWaiting(VUZEventRoadPipeline& pipeline, WaitingEvent& waiting) {
  // Moved out: its memory goes with this event, not with the whole round.
  VUZLoggedEvent logged = pipeline.logEventOnWorkerQueueWithOrigin(std::move(waiting.call));
  if (round_) {
    // Heard once the round's transaction has ended, committed or not, in
    // the round's order: never while a commit that may yet store it is open.
    if (logged.heard) round_->heard.push_back(std::move(logged.heard));
    if (logged.owesSchedule) round_->scheduleDue = true;
    return;
  }
  // No round (no database): as its pipeline ends.
  if (logged.owesSchedule) calls_.updateSchedule();
  if (logged.heard) calls_.notifyEventListeners(logged.heard);
}

void VUZEventRoad::finishRound(VUZEventRoadPipeline& pipeline, CommitRound& round, bool committed) {
  if (committed) {
    for (const VUZStorageFollowUps& followUps : round.followUps) pipeline.applyStorageFollowUps(followUps);
  }
  // A refused commit stored nothing (the database has reported the failure),
  // but its events were logged: the listeners hear them all the same.
  for (const auto& heard : round.heard) calls_.notifyEventListeners(heard);
  if (round.scheduleDue) calls_.scheduleAfterRound();
}

void VUZEventRoad::hear(const std::shared_ptr<VUZEvent>& event) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (round_) {
    round_->heard.push_back(event);
  } else {
    calls_.notifyEventListeners(event);
  }
}

bool VUZEventRoad::deferSchedule() {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!round_) return false;
  round_->scheduleDue = true;
  return true;
}

// ---------------------------------------------------------------------------
// The one way an event's rows are written

void VUZEventRoad::store(VUZDatabase& database, VUZEventTransaction& transaction, VUZEventRoadPipeline& pipeline,
                         const std::function<bool()>& write) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (round_) {
    keepForRound(transaction, database.performTransaction(write));
    return;
  }
  const auto& sqliteStore = database.sqliteStore();
  const sqlite::Connection* connection = sqliteStore ? sqliteStore->sqliteHandle() : nullptr;
  // A transaction of its own, not a savepoint of another transaction.
  const bool ownTransaction = connection && !connection->inTransaction();
  const bool heldBefore = ownTransaction && knownScheduleInputs(&database) != nullptr;
  bool committed = false;
  if (lone_ == LoneEvent::NotCommitting) {
    // The road's lone event: it counts as committing from the moment its
    // commit begins, unless a close counted it as not kept before then, in
    // which case nothing of it is kept. Inside a transaction the road did
    // not open, that commit is not the road's to hold back: it counts at
    // once.
    const auto begin = [&] {
      TV_DISPATCH_CHECK_SEQUENCE(sequence_);
      dispatch::MutexLock lock(mutex_);
      if (abandoned_) return false;
      ++committing_;
      lone_ = LoneEvent::Committing;
      return true;
    };
    if (!ownTransaction) {
      if (begin()) committed = database.performTransaction(write);
    } else {
      committed = database.performTransaction([&] { return write() && begin(); });
    }
  } else {
    committed = database.performTransaction(write);
  }
  if (ownTransaction) {
    settleStoredRawEvents(database, transaction.stored, heldBefore, committed);
  } else {
    scheduleInputs_.reset();
  }
  // What must outlast the transaction waited for its commit.
  if (committed && transaction.followUps.any()) pipeline.applyStorageFollowUps(transaction.followUps);
}

void VUZEventRoad::keepForRound(const VUZEventTransaction& transaction, bool released) {
  // A savepoint rolled back wrote rows all the same: the counted writes
  // include them, and the round's settling counts them too.
  round_->stored.join(transaction.stored);
  if (!released || !transaction.followUps.any()) return;
  round_->followUps.push_back(transaction.followUps);
  round_->mustCommit = true;
}
