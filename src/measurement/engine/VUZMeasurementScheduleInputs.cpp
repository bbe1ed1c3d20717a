// What the upload schedule asks of the database (is anything queued or
// stored, the newest times, is a real-time row waiting), kept between two
// schedules while nothing but the event road writes: after a commit of
// events the road knows the answers without asking the tables again. The
// newest raw event's time, the one answer that walks every stored row, is
// kept longer: until a raw event row is written other than by the road.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "measurement/core/VUZMonitor.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZSqliteStore.h"
#include "sqlite/Connection.h"

const VUZMeasurement::ScheduleInputs* VUZMeasurement::knownScheduleInputs() const {
  if (!scheduleInputs_ || !database_ || !database_->sqliteStore()) return nullptr;
  const sqlite::Connection* connection = database_->sqliteStore()->sqliteHandle();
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
    VUZMeasurement::monitor().logWithLevel(level, code, message, error);
    read = false;
  }
  return answer;
}

}  // namespace

VUZMeasurement::ScheduleInputs VUZMeasurement::readScheduleInputs(bool* complete) {
  ScheduleInputs inputs;
  bool read = true;
  VUZDatabase& db = *database_;
  using Flag = std::function<std::optional<bool>(ns::Error*)>;
  using Time = std::function<std::optional<double>(ns::Error*)>;
  const auto queueEmpty = ask(Flag([&](ns::Error* e) { return db.isQueuedBundleTableEmpty(e); }), false, 1, 23117,
                              "Failed to check if queue table is empty. Error", read);
  const auto rawEmpty = ask(Flag([&](ns::Error* e) { return db.isRawEventsTableEmpty(e); }), false, 1, 23118,
                            "Failed to check if raw events table is empty. Error", read);
  inputs.bundlesQueued = queueEmpty && !*queueEmpty;
  inputs.rawEventsStored = rawEmpty && !*rawEmpty;
  inputs.latestRawEventTime = latestRawEventTime(read);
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

double VUZMeasurement::latestRawEventTime(bool& read) {
  sqlite::Connection* connection = database_->sqliteStore() ? database_->sqliteStore()->sqliteHandle() : nullptr;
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
  using Time = std::function<std::optional<double>(ns::Error*)>;
  bool asked = true;
  const double time = ask(Time([&](ns::Error* e) { return database_->queryLatestRawEventTime(e); }), true, 5, 23029,
                          "Failed to query latest raw event time. Error", asked)
                          .value_or(0);
  if (!asked) {
    read = false;
  } else if (schemaVersion) {
    latestRawEventTime_ = KnownLatestRawEventTime{rowWrites, *schemaVersion, time, std::nullopt};
  }
  return time;
}

void VUZMeasurement::settleStoredRawEvents(bool heldBefore, bool committed) {
  const StoredRawEvents stored = std::exchange(storedRawEvents_, StoredRawEvents{});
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
      const auto time = known.holder ? database_->queryRawEventTimeWithRowID(*known.holder, nullptr) : std::nullopt;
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

