// The measurement database's counters: per-name event aggregates with their
// snapshot around consent changes, and the diagnostics signals.
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Date.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZDatabaseInternal.h"
#include "foundation/NoDestroy.h"

using namespace vuz_database;

namespace {

// Plain character arrays for the calls that take a table name. The fixed statements spell "events"
// out in their own text, so a renamed table has to change there as well.
constexpr char kEventsTable[] = "events";
constexpr char kSnapshotTable[] = "events_snapshot";
// Constant: read by the drain of the worker queue at exit, after plain statics go.
constexpr std::string_view kKeptAggregatesTable = "events";
// The one event name that restoreFromEventsSnapshotTable treats specially: its row can outlive a
// restore that would otherwise drop it.
constexpr std::string_view kFirstOpenEventName = "_f";

}  // namespace

// ---- Event aggregates -----------------------------------------------------------

namespace {

// A stored row (a record, or the values of a fixed read) as aggregates.
template <class Row>
std::shared_ptr<VUZEventAggregates> aggregatesFromRow(const Row& row) {
  // column is used for both kinds of row, so the cached read and the record reads share this one
  // mapping and its defaults.
  const ns::Value& name = column(row, "name");
  auto aggregates = VUZEventAggregates::initWithName(
      name.isString() ? name.asString() : std::string(), int32FromValue(column(row, "lifetime_count"), 0),
      int32FromValue(column(row, "current_bundle_count"), 0), int32FromValue(column(row, "current_session_count"), 0),
      doubleFromValue(column(row, "last_fire_timestamp"), 0.0));
  // A refused init comes back as null without an error; eventAggregatesWithName turns that null
  // into error 2.
  if (!aggregates) return nullptr;
  aggregates->setLastBundledTimestamp(doubleFromValue(column(row, "last_bundled_timestamp"), 0.0));
  const ns::Value& complexEventID = column(row, "last_sampled_complex_event_id");
  // Anything but a number becomes a null value, the same rule updateEventAggregates applies when
  // it writes, so an ID has one meaning in both directions.
  aggregates->setLastSampledComplexEventID(complexEventID.isNumber() ? complexEventID : ns::Value());
  // The fallback is 1 here, not 0 as for the counters: a row inserted without a sampling rate
  // reads back as 1.
  aggregates->setLastSamplingRate(int32FromValue(column(row, "last_sampling_rate"), 1));
  aggregates->setLastExemptFromSampling(int32FromValue(column(row, "last_exempt_from_sampling"), 0) != 0);
  aggregates->setLastBundledDay(int32FromValue(column(row, "last_bundled_day"), 0));
  return aggregates;
}

// The events table's columns as a fixed read takes them.
constexpr std::string_view kAggregateColumns[] = {
    "name", "lifetime_count", "current_bundle_count", "current_session_count", "last_fire_timestamp",
    "last_bundled_timestamp", "last_sampled_complex_event_id", "last_sampling_rate", "last_exempt_from_sampling",
    "last_bundled_day"};

}  // namespace

// Has the shape of a record converter but leaves its error argument alone, so a null result is the
// only sign that a row could not be turned into aggregates.
std::shared_ptr<VUZEventAggregates> VUZEventAggregatesFromDictionary(const VUZRecord& row, ns::Error*) {
  return aggregatesFromRow(row);
}

// Read and written for every stored event: fixed statements, no records.
std::shared_ptr<VUZEventAggregates> VUZDatabase::eventAggregatesWithName(const std::string& name, ns::Error* error) {
  // The kept map and its generation are used without a lock, so this method and the ones that
  // write the table must stay on one sequence.
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return nullptr;
  // Never destroyed: built at first use, after the exit hook that drains the worker queue was registered, so a
  // plain static would be destroyed before that drain runs this statement.
  static const ns::NoDestroy<std::string> kQuery(
      "SELECT name, lifetime_count, current_bundle_count, current_session_count, last_fire_timestamp, "
      "last_bundled_timestamp, last_sampled_complex_event_id, last_sampling_rate, last_exempt_from_sampling, "
      "last_bundled_day FROM events WHERE name = ?");
  // The write methods here do not touch keptAggregates_; a kept row goes stale only by the table's
  // generation moving on. Without a generation the map is neither read nor filled, and the call
  // goes straight to the query.
  const auto generation = generationOfTableInTransaction(kKeptAggregatesTable);
  if (generation && *generation != keptAggregatesGeneration_) {
    // One generation covers the whole map, so a change to the table drops the rows of other names
    // too. The lookup is skipped on this path because the map has just been emptied.
    keptAggregates_.clear();
    keptAggregatesGeneration_ = *generation;
  } else if (generation) {
    if (const auto kept = keptAggregates_.find(name); kept != keptAggregates_.end()) {
      // A kept null means the name was looked up and had no row, which spares a query for absent
      // events. A hit is handed out as a copy, so a caller that changes counts before storing them
      // does not alter the kept row.
      return kept->second ? std::make_shared<VUZEventAggregates>(*kept->second) : nullptr;
    }
  }
  VUZRowValues row;
  // kAggregateColumns lists the columns in the order of the SELECT above; a column added to one
  // belongs at the same place in the other.
  const auto found = readFirstRow(*s, *kQuery, {name}, kAggregateColumns, row, error);
  if (found != true) {
    // Only a plain "no row" is remembered. A read that failed is also not true, but keeping it as
    // absent would hide a stored event until the table next changed.
    if (found == false && generation) keepAggregates(name, nullptr);
    return nullptr;
  }
  auto aggregates = aggregatesFromRow(row);
  if (!aggregates) VUZSetError(error, 2, "Failed to initialize data types from dictionaries");
  // A value that did not read is read (and reported) again next time.
  if (aggregates && generation && row.readWhole()) {
    // The map gets its own copy, since the caller goes on to own and change the returned object.
    keepAggregates(name, std::make_shared<const VUZEventAggregates>(*aggregates));
  }
  return aggregates;
}

// Bounds the map by emptying it, with no order of use to maintain. With a limit of 3, the fourth
// name would clear the map and be left as its single entry. The check comes before the insert, so
// the size does not pass the limit.
void VUZDatabase::keepAggregates(const std::string& name, std::shared_ptr<const VUZEventAggregates> aggregates) {
  if (keptAggregates_.size() >= kKeptAggregateNames) keptAggregates_.clear();
  keptAggregates_.insert_or_assign(name, std::move(aggregates));
}

std::shared_ptr<VUZEventAggregates> VUZDatabase::eventAggregatesSnapshotWithName(const std::string& name,
                                                                                 ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  // A missing table and a failed check both end in null; a caller tells them apart by the error,
  // which stays empty when there is simply no snapshot.
  if (!s || s->tableExists(kSnapshotTable, error) != true) return nullptr;
  return eventAggregatesWithName(name, kSnapshotTable, error);
}

// Reads one row of the named table through records, past the kept map. That suits the snapshot,
// which the map does not cover, and the restore, which reads "events" in the middle of its own
// transaction.
std::shared_ptr<VUZEventAggregates> VUZDatabase::eventAggregatesWithName(const std::string& name,
                                                                         const std::string& tableName,
                                                                         ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const auto records = dataTypesFromTableWithName(
      tableName, "name", name, error,
      [](const VUZRecord& row, ns::Error* e) { return ns::Value(VUZEventAggregatesFromDictionary(row, e)); });
  // Null stands for three cases: the read failed, no row has the name, or the row did not convert.
  return records && !records->empty() ? records->front().ifObject<VUZEventAggregates>() : nullptr;
}

std::optional<std::vector<std::shared_ptr<VUZEventAggregates>>> VUZDatabase::allEventAggregates(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const auto records = allDataTypesFromTableWithName(
      kEventsTable, -1, error,
      [](const VUZRecord& row, ns::Error* e) { return ns::Value(VUZEventAggregatesFromDictionary(row, e)); });
  // A failed read gives no value, while an empty table gives an empty vector.
  if (!records) return std::nullopt;
  std::vector<std::shared_ptr<VUZEventAggregates>> all;
  for (const ns::Value& record : *records) all.push_back(record.ifObject<VUZEventAggregates>());
  return all;
}

// Writes the whole row, so a caller changes a count by reading the aggregates, setting the new
// value and passing the full object back. Fields it did not mean to change must still hold what
// was read.
bool VUZDatabase::updateEventAggregates(const std::shared_ptr<VUZEventAggregates>& aggregates, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!aggregates) {
    VUZSetError(error, 3, "Received empty event aggregates object for getting dictionary representation");
    return false;
  }
  // The name is the conflict key of the upsert, so rows without one would all fall together on a
  // single row.
  if (aggregates->name().empty()) {
    VUZSetError(error, 1, "Received event aggregates object with empty name for getting dictionary representation");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // The row as INSERT OR REPLACE would leave it (every column written, a
  // complex event ID that is no number as NULL), changed in place when the
  // name is there: the name's index entry is not rewritten, so the commit
  // writes one page less.
  // Never destroyed: built at first use, after the exit hook that drains the worker queue was registered, so a
  // plain static would be destroyed before that drain runs this statement.
  static const ns::NoDestroy<std::string> kUpsert(
      "INSERT INTO events (name, lifetime_count, current_bundle_count, current_session_count, last_fire_timestamp, "
      "last_bundled_timestamp, last_sampling_rate, last_exempt_from_sampling, last_bundled_day, "
      "last_sampled_complex_event_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (name) DO UPDATE SET "
      "lifetime_count = excluded.lifetime_count, current_bundle_count = excluded.current_bundle_count, "
      "current_session_count = excluded.current_session_count, last_fire_timestamp = excluded.last_fire_timestamp, "
      "last_bundled_timestamp = excluded.last_bundled_timestamp, last_sampling_rate = excluded.last_sampling_rate, "
      "last_exempt_from_sampling = excluded.last_exempt_from_sampling, last_bundled_day = excluded.last_bundled_day, "
      "last_sampled_complex_event_id = excluded.last_sampled_complex_event_id");
  const ns::Value& complexEventID = aggregates->lastSampledComplexEventID();
  // The values follow the column list of the INSERT, where the complex event ID comes last, unlike
  // in the SELECT of the read. Two swapped counters would still bind and be stored under the wrong
  // columns.
  const ns::Array values{aggregates->name(),
                         aggregates->lifetimeCount(),
                         aggregates->currentBundleCount(),
                         aggregates->currentSessionCount(),
                         aggregates->lastFireTimestamp(),
                         aggregates->lastBundledTimestamp(),
                         aggregates->lastSamplingRate(),
                         aggregates->lastExemptFromSampling(),
                         aggregates->lastBundledDay(),
                         complexEventID.isNumber() ? complexEventID : ns::Value()};
  // Gathers the cause in a local error because the caller's pointer may be null; preparing and
  // executing both report into it.
  ns::Error cause;
  sqlite::Statement statement = s->statementForQuery(*kUpsert, values, &cause);
  // The statement is moved into the call only once it is known to have been prepared.
  if (!statement || !s->executeSQLStatement(std::move(statement), &cause)) {
    passError(error, cause, 1, "Failed to insert record of unexpected type");
    return false;
  }
  return true;
}

// Counts rows, that is distinct event names, and not how often they fired. Names with a leading
// underscore are left out: with "purchase" and "_s" stored the result is 1.
std::optional<std::int64_t> VUZDatabase::publicEventCount(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return integerForQuery("SELECT count(1) FROM events WHERE substr(name, 1, 1) != '_'", {}, error);
}

bool VUZDatabase::clearCurrentSessionCounts(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  // Touches a single column, so lifetime and bundle counts carry on across sessions.
  return s && s->updateAllRecordsInTableWithName(kEventsTable, "current_session_count", ns::Value(0), error);
}

bool VUZDatabase::deleteAllEventAggregates(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  return s && s->deleteAllRecordsFromTableWithName(kEventsTable, error);
}

// Deletes the rows and not the table. A restore finds zero rows afterwards and leaves "events" as
// it is.
bool VUZDatabase::deleteAllEventAggregatesInSnapshot(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  return s && s->deleteAllRecordsFromTableWithName(kSnapshotTable, error);
}

bool VUZDatabase::createEventsSnapshotTable(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // Two errors, because the transaction can fail by itself, with no step having reported anything.
  ns::Error stepError;
  ns::Error transactionError;
  // In a savepoint: an old snapshot is only dropped when the new one is made.
  const bool created = s->performTransactionWithError(&transactionError, [&] {
    const auto exists = s->tableExists(kSnapshotTable, &stepError);
    // A failed existence check stops here too, before anything is dropped.
    if (!exists || (*exists && !s->dropTableWithName(kSnapshotTable, &stepError))) return false;
    // The new table takes its layout from "events" as it is now, so columns added since the last
    // snapshot are included.
    if (!s->createEmptyTable(kSnapshotTable, kEventsTable, &stepError)) {
      VUZMeasurementMonitor().logWithLevel(4, 12058, "Failed to ensure event snapshot table");
      return false;
    }
    return s->copyContentsFromTable(kEventsTable, kSnapshotTable, &stepError);
  });
  // The failing step's error says more than the transaction's, so it wins whenever its domain is
  // set.
  if (!created && error) *error = stepError.domain.empty() ? transactionError : stepError;
  return created;
}

bool VUZDatabase::restoreFromEventsSnapshotTable(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  ns::Error stepError;
  ns::Error transactionError;
  // In a savepoint, so that a failed copy never leaves "events" emptied
  // (lifetime counts and the first open gone); copied by column name, so a
  // column added to "events" after the snapshot was taken does not stop it.
  const bool restored = s->performTransactionWithError(&transactionError, [&] {
    const auto exists = s->tableExists(kSnapshotTable, &stepError);
    if (!exists) return false;
    // No snapshot table counts as success: there is nothing to go back to.
    if (!*exists) return true;
    const auto rows = s->rowCountForTableWithName(kSnapshotTable, &stepError);
    if (!rows) return false;
    // Without this stop the steps below would empty "events" and copy nothing back. It also makes
    // a second restore harmless, as the first leaves the snapshot empty.
    if (*rows == 0) return true;
    // Has to be read before the delete below, which removes the row from "events".
    const auto firstOpen = eventAggregatesWithName(std::string(kFirstOpenEventName), kEventsTable, nullptr);
    // Emptying comes first so that events first seen after the snapshot do not survive the
    // restore.
    if (!s->deleteAllRecordsFromTableWithName(kEventsTable, &stepError) ||
        !s->copyContentsFromTable(kSnapshotTable, kEventsTable, &stepError)) {
      return false;
    }
    if (firstOpen) {
      const auto snapshotFirstOpen = eventAggregatesWithName(std::string(kFirstOpenEventName), kSnapshotTable, nullptr);
      // Say "_f" was first counted after the snapshot: the copy brings no "_f" row, and the saved
      // one with count 1 is written back. If the snapshot has "_f" with a count of 1 or more, that
      // row stands.
      if ((!snapshotFirstOpen || snapshotFirstOpen->lifetimeCount() == 0) &&
          !updateEventAggregates(firstOpen, &stepError)) {
        return false;
      }
    }
    // Part of the same transaction, so the snapshot is used up only if the restore holds.
    return s->deleteAllRecordsFromTableWithName(kSnapshotTable, &stepError);
  });
  if (!restored && error) *error = stepError.domain.empty() ? transactionError : stepError;
  return restored;
}

// ---- Diagnostics signals --------------------------------------------------------

bool VUZDatabase::incrementDiagnosticsSignalCountBy(std::int64_t n, const std::string& name,
                                                    const std::optional<std::string>& metadata, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Refusing zero and negative steps keeps counters from falling, and means the addition below can
  // only overflow upwards.
  if (n < 1) {
    VUZSetError(error, 1, "Received invalid increment for diagnostics signal");
    return false;
  }
  if (name.empty()) {
    VUZSetError(error, 1, "Received empty signal name for incrementing diagnostic signal");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // Missing metadata is stored as an empty string, since in SQL a comparison with NULL matches no
  // row and the counter would start again each time. No metadata and empty metadata therefore
  // share one counter.
  const std::string meta = metadata.value_or("");
  const auto rows = s->recordsForQuery(
      "SELECT count FROM diagnostics_signals WHERE signal_name = ? AND metadata = ?", {name, meta}, error);
  if (!rows) return false;
  std::int64_t count = n;
  // The stored count is added to n: 3 on the row and an n of 2 give 5. Without a row, n itself is
  // the first count.
  if (!rows->empty()) {
    // A counter at the top of the range stays there.
    if (__builtin_add_overflow(VUZInt64FromNumber(column(rows->front(), "count")), n, &count)) count = INT64_MAX;
  }
  // Writes the new total, not the step, and moves the timestamp to the latest increment.
  return s->upsertRecord({{VUZDiagnosticsSignalsTableColumnSignalName, name},
                          {VUZDiagnosticsSignalsTableColumnMetadata, meta},
                          {VUZDiagnosticsSignalsTableColumnCount, count},
                          {"last_increment_timestamp", ns::Clock::now()}},
                         "diagnostics_signals", error);
}

// Hands the signals out and removes them. Reading and deleting are separate statements, so it
// counts on the sequence to keep an increment from landing between them and being deleted unread.
std::optional<std::vector<ns::Dictionary>> VUZDatabase::consumeDiagnosticsSignalsWithError(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  // The star does not bring SQLite's implicit rowid along, so it is selected by name.
  auto rows = s->recordsForQuery("SELECT rowid AS rowid, * FROM diagnostics_signals", {}, error);
  if (!rows) return std::nullopt;
  if (rows->empty()) return rows;
  // If the delete fails the rows are withheld; they are still stored, and a later call would
  // otherwise report them twice.
  if (!s->deleteAllRecordsFromTableWithName("diagnostics_signals", error)) return std::nullopt;
  return rows;
}
