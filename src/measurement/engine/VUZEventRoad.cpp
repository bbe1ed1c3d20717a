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
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "dispatch/Shutdown.h"
#include "foundation/Date.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/engine/VUZEventRoad.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZSqliteStore.h"
#include "sqlite/Connection.h"
#include "sqlite/Error.h"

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

void VUZEventRoad::Hand::take() {
  assert(!abandoned_ && "nothing is taken once a close gave up on the item");
  ++held_;
}

bool VUZEventRoad::Hand::beginCommit(std::size_t events) {
  if (abandoned_) return false;
  committing_ += events;
  check();
  return true;
}

void VUZEventRoad::Hand::settle(std::size_t events, std::size_t committing) {
  assert(events <= held_ && committing <= committing_ && committing <= events && "settles only what the hand holds");
  held_ -= events;
  committing_ -= committing;
  check();
}

std::size_t VUZEventRoad::Hand::abandon() {
  abandoned_ = true;
  return held_ - committing_;
}

void VUZEventRoad::Hand::check() const {
  // What commits is part of what is held: a close counts the rest as not
  // kept, and never an event twice.
  assert(committing_ <= held_ && "a commit holds only events the hand took");
}

void VUZEventRoad::Refusals::refusedAt(double now) {
  delay_ = refused_ ? std::min(delay_ * 2, VUZEventRoadRetryCeiling) : VUZEventRoadFirstRetryDelay;
  refused_ = true;
  since_ = now;
}

bool VUZEventRoad::Refusals::takeLastAttempt() { return !std::exchange(lastAttemptMade_, true); }

VUZEventRoad::VUZEventRoad(std::shared_ptr<VUZScheduler> scheduler, std::weak_ptr<void> owner,
                           const std::shared_ptr<VUZDatabase>* database, VUZEventRoadCalls calls)
    : scheduler_(std::move(scheduler)),
      worker_(scheduler_->workerQueue()),
      owner_(std::move(owner)),
      database_(*database),
      calls_(std::move(calls)),
      shutdownKey_("VUZEventRoad." + std::to_string(reinterpret_cast<std::uintptr_t>(this))),
      sequence_(worker_) {
  // The retry runs on its own: the ordered end stops it with the other
  // timers, and gives what it waited for one last attempt in the drain.
  dispatch::shutdown::add(dispatch::shutdown::Stage::CancelTimers, dispatch::shutdown::rank::kTimers, shutdownKey_,
                          [this, owner = owner_](const dispatch::shutdown::Budget& budget) {
                            if (const auto alive = owner.lock()) endRetries(VUZShutdownDrainDeadline(budget));
                            return dispatch::shutdown::StepResult{};
                          });
}

VUZEventRoad::~VUZEventRoad() {
  dispatch::shutdown::remove(shutdownKey_);
  dispatch::MutexLock lock(mutex_);
  if (retry_) retry_->cancel();
}

void VUZEventRoad::hand(VUZEventCall call, VUZEventQueueTicket ticket, VUZEventRoadPipeline& pipeline) {
  WaitingEvent waiting{0, std::move(call), std::move(ticket)};
  dispatch::MutexLock lock(mutex_);
  pipeline_ = &pipeline;
  // The engine owns the road and the pipeline: both live while it does.
  waiting.item =
      scheduler_->scheduleNumberedOnWorkerQueueBlockID("VUZMeasurement:2493", [this, owner = owner_, &pipeline] {
        if (const auto alive = owner.lock()) storeWaitingEvents(pipeline);
      });
  waiting_.push_back(std::move(waiting));
}

std::optional<std::uint64_t> VUZEventRoad::claim() {
  dispatch::MutexLock lock(mutex_);
  if (itemsToSkip_ > 0) {
    --itemsToSkip_;
    return std::nullopt;
  }
  // The items still to run follow the free events, in the order of theirs.
  if (waiting_.size() <= free_) return std::nullopt;
  return waiting_[free_++].item;
}

std::optional<VUZEventRoad::WaitingEvent> VUZEventRoad::take(std::optional<std::uint64_t>& lastItem) {
  dispatch::MutexLock lock(mutex_);
  while (!waiting_.empty() && !hand_.abandoned()) {
    if (free_ > 0) {
      --free_;
    } else if (lastItem && waiting_.front().item == *lastItem + 1) {
      // Only events whose items come next, with nothing queued between: any
      // other work item (a user property set, a reset) keeps its place.
      lastItem = waiting_.front().item;
      ++itemsToSkip_;
    } else {
      break;
    }
    WaitingEvent waiting = std::move(waiting_.front());
    waiting_.pop_front();
    // Logged before a reset the worker has applied since: what that reset
    // wiped, never stored.
    if (waiting.ticket.voidedByReset()) continue;
    // Taken up: it no longer waits, but is in this item's hand until it is
    // settled (see eventsNotKeptAtClose).
    waiting.ticket.release();
    hand_.take();
    return waiting;
  }
  return std::nullopt;
}

void VUZEventRoad::storeWaitingEvents(VUZEventRoadPipeline& pipeline, WorkItem item) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  // An event's item frees its event for the taking (none: a round took it
  // before); the road's own item frees none, and takes only free events.
  std::optional<std::uint64_t> lastItem;
  if (item == WorkItem::Event && !(lastItem = claim())) return;
  const Refusals::Attempt attempt = this->attempt();
  // A round after the disk refused holds one event: should the disk refuse
  // it still, that one is all the attempt costs.
  std::size_t limit = attempt == Refusals::Attempt::TrialRound ? 1 : VUZMaxEventsPerCommit;
  bool stored = false;
  while (attempt != Refusals::Attempt::Wait) {
    // Work queued ahead (an upload's reply, whose rows must leave the queue
    // before a kill can send them again) goes first: the events not yet
    // taken wait for their items, or for an item of the road's own.
    if (stored && worker_->hasWorkAhead() && !storesPastWorkAhead()) break;
    std::optional<WaitingEvent> first = take(lastItem);
    if (!first) break;
    const std::uint64_t refusals = refusalsOf(database_.get());
    if (!database_ || round_) {
      storeAlone(pipeline, *first);
    } else {
      storeRound(pipeline, *first, lastItem, limit);
    }
    stored = true;
    if (refusalsOf(database_.get()) != refusals) {
      // The disk refused (the pipeline reported what it lost): what waits
      // waits for the retry.
      refusals_.refusedAt(ns::Clock::uptime());
      break;
    }
    if (refusals_.refused()) refusals_.cleared();
    limit = VUZMaxEventsPerCommit;
  }
  leaveFreeEvents(pipeline);
}

VUZEventRoad::Refusals::Attempt VUZEventRoad::attempt() {
  if (!refusals_.refused()) return Refusals::Attempt::Rounds;
  bool ending = false;
  {
    dispatch::MutexLock lock(mutex_);
    ending = endsBy_.has_value();
  }
  // Once the ordered end has begun, its last attempt is due at once.
  if (!(ending && refusals_.takeLastAttempt()) && ns::Clock::uptime() < refusals_.dueAt()) {
    return Refusals::Attempt::Wait;
  }
  // The disk is asked first, with a write of its own: while it refuses,
  // no event is taken up to be lost.
  const VUZSqliteStore* store = database_ ? database_->sqliteStore().get() : nullptr;
  sqlite::Connection* connection = store ? store->sqliteHandle() : nullptr;
  ns::Error error;
  if (connection && !connection->inTransaction() && !connection->tryWriting(&error) && sqlite::isDiskRefusal(error)) {
    refusals_.refusedAt(ns::Clock::uptime());
    return Refusals::Attempt::Wait;
  }
  return Refusals::Attempt::TrialRound;
}

void VUZEventRoad::storeRound(VUZEventRoadPipeline& pipeline, WaitingEvent& first,
                              std::optional<std::uint64_t>& lastItem, std::size_t limit) {
  // A round, even of one event, is one commit: what each event's pipeline
  // writes besides its row shares it instead of one each.
  CommitRound round;
  struct Open {
    VUZEventRoad& self;
    ~Open() { self.round_ = nullptr; }
  } open{*this};
  round_ = &round;
  VUZDatabase& database = *database_;
  sqlite::Connection* connection = database.sqliteStore() ? database.sqliteStore()->sqliteHandle() : nullptr;
  const std::uint64_t refusals = refusalsOf(&database);
  const bool heldBefore = knownScheduleInputs(&database) != nullptr;
  bool began = false;
  bool committing = false;
  const bool committed = database.performTransaction(VUZTransactionFailureReport::OnlyOnceBegun, [&] {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    began = true;
    for (WaitingEvent* next = &first; next;) {
      logWaiting(pipeline, *next);
      ++round.events;
      // Follow-ups (a first open's flag and count) must be seen by the next
      // event: they wait for this commit, so the next one waits too. Work
      // queued ahead waits for this commit only; what follows a refusal of
      // the disk waits for the retry; and after a failed release that ended
      // the transaction, what follows gets a round of its own.
      if (round.events >= limit || round.mustCommit || worker_->hasWorkAhead() ||
          refusalsOf(&database) != refusals || (connection && !connection->inTransaction())) {
        break;
      }
      std::optional<WaitingEvent> taken = take(lastItem);
      next = taken ? &(first = std::move(*taken)) : nullptr;
    }
    if (roundObserver_) roundObserver_(round.events);
    // The close counted the round as not kept: it is rolled back, not
    // stored behind the count. Otherwise, from here on, it commits.
    dispatch::MutexLock lock(mutex_);
    committing = hand_.beginCommit(round.events);
    return committing;
  });
  if (!began) {
    // The transaction could not begin (the database not open, the disk
    // refusing): the event goes alone, through a transaction of its own
    // that reports its failure once, so that the item never turns on the spot.
    round_ = nullptr;
    storeAlone(pipeline, first);
    return;
  }
  {
    dispatch::MutexLock lock(mutex_);
    hand_.settle(round.events, committing ? round.events : 0);
  }
  round_ = nullptr;
  settleStoredRawEvents(database, round.stored, heldBefore, committed);
  finishRound(pipeline, round, committed);
}

void VUZEventRoad::storeAlone(VUZEventRoadPipeline& pipeline, WaitingEvent& waiting) {
  {
    // Inside a round already open its commit is that round's, which cannot
    // be called back once begun: not the close's to count. Otherwise it
    // counts as committing once its own commit begins (store): a close
    // before then counts it as not kept, and it then stores nothing.
    dispatch::MutexLock lock(mutex_);
    lone_ = round_ && hand_.beginCommit(1) ? LoneEvent::Committing : LoneEvent::NotCommitting;
  }
  if (loneEventObserver_) loneEventObserver_();
  logWaiting(pipeline, waiting);
  dispatch::MutexLock lock(mutex_);
  hand_.settle(1, lone_ == LoneEvent::Committing ? 1 : 0);
  lone_ = LoneEvent::None;
}

void VUZEventRoad::leaveFreeEvents(VUZEventRoadPipeline& pipeline) {
  dispatch::MutexLock lock(mutex_);
  if (free_ == 0) return;
  if (refusals_.refused()) {
    // The retry, unless one is armed or the ordered end has begun (its
    // attempt is made by what the drain runs).
    if (retry_ || endsBy_) return;
    const double wait = std::max(refusals_.dueAt() - ns::Clock::uptime(), 0.0);
    retry_ = dispatch::Timer::make(worker_, wait, 0, [this, owner = owner_, &pipeline] {
      const auto alive = owner.lock();
      if (!alive) return;
      {
        dispatch::MutexLock lock(mutex_);
        retry_.reset();
      }
      TV_DISPATCH_CHECK_SEQUENCE(sequence_);
      storeWaitingEvents(pipeline, WorkItem::Road);
    });
    return;
  }
  if (ownItemQueued_) return;
  ownItemQueued_ = true;
  scheduler_->scheduleOnWorkerQueueBlockID("VUZEventRoad:free", [this, owner = owner_, &pipeline] {
    const auto alive = owner.lock();
    if (!alive) return;
    {
      dispatch::MutexLock lock(mutex_);
      ownItemQueued_ = false;
    }
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    storeWaitingEvents(pipeline, WorkItem::Road);
  });
}

bool VUZEventRoad::storesPastWorkAhead() {
  dispatch::MutexLock lock(mutex_);
  return endsBy_ && free_ > 0 && std::chrono::steady_clock::now() < *endsBy_;
}

std::uint64_t VUZEventRoad::refusalsOf(const VUZDatabase* database) {
  const VUZSqliteStore* store = database ? database->sqliteStore().get() : nullptr;
  const sqlite::Connection* connection = store ? store->sqliteHandle() : nullptr;
  return connection ? connection->diskRefusals() : 0;
}

void VUZEventRoad::endRetries(std::chrono::steady_clock::time_point drainDeadline) {
  std::shared_ptr<dispatch::Timer> retry;
  bool lastAttempt = false;
  {
    dispatch::MutexLock lock(mutex_);
    endsBy_ = drainDeadline;
    retry = std::move(retry_);
    lastAttempt = free_ > 0 && !ownItemQueued_ && pipeline_;
    ownItemQueued_ = ownItemQueued_ || lastAttempt;
  }
  if (retry) retry->cancel();
  if (!lastAttempt) return;
  scheduler_->scheduleOnWorkerQueueBlockID("VUZEventRoad:free", [this, owner = owner_] {
    const auto alive = owner.lock();
    if (!alive) return;
    VUZEventRoadPipeline* pipeline = nullptr;
    {
      dispatch::MutexLock lock(mutex_);
      ownItemQueued_ = false;
      pipeline = pipeline_;
    }
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    storeWaitingEvents(*pipeline, WorkItem::Road);
  });
}

std::optional<double> VUZEventRoad::retryDueForTesting() {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  return refusals_.refused() ? std::optional<double>(refusals_.dueAt()) : std::nullopt;
}

std::size_t VUZEventRoad::eventsNotKeptAtClose(bool itemStillRuns) {
  // The events left on the road: their items were dropped, or they waited
  // for a disk that refused, or the round that would take them stopped to
  // make room.
  dispatch::MutexLock lock(mutex_);
  std::size_t left = waiting_.size();
  for (WaitingEvent& waiting : waiting_) waiting.ticket.release();  // counted here, not as dropped tickets
  waiting_.clear();
  free_ = 0;
  itemsToSkip_ = 0;
  // An item still running when the close gave up on it (the exit ends the
  // process under it): what it holds and has not begun to commit is not
  // kept, and it stores none of it from now on.
  if (itemStillRuns) left += hand_.abandon();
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
      if (!hand_.beginCommit(1)) return false;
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
