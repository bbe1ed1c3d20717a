// The measurement database's data path: raw events with their shared
// metadata, the upload queue of gzip-compressed bundles, and the stale-data
// housekeeping of both.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "RarureUtilities/DUVGzip.h"
#include "foundation/Date.h"
#include "measurement/core/VUZDigest.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZRawEventData.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/MessageSchema.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZDatabaseInternal.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "foundation/NoDestroy.h"

using namespace vuz_database;

namespace {

// The largest 32-bit signed integer. The queue column counts up to it and no further, and a bundle
// read back gets at most this number, so the cast to the message's 32-bit field keeps the value.
constexpr std::int64_t kMaxRetryCount = 2147483647;

// Binds the current time first and the allowed age second, both in seconds. The distance is
// absolute, so an event stamped far in the future is stale too: with now 1000 and age 100, 899 and
// 1101 match while 900 and 1100 stay. The casts make the comparison numeric however the values
// were bound.
constexpr std::string_view kStaleRawEventCondition = "abs(timestamp - cast(? as REAL)) > cast(? as REAL)";
// The same test on the end time of a bundle. Counting and deleting share this text, so they choose
// rows by one rule; change both placeholders' order only together with the parameter lists.
constexpr std::string_view kStaleBundleCondition = "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)";

// Stands in when a caller gives no filter, so the query has a callable filter in either case.
bool acceptEveryRow(std::int32_t, const VUZRecord&) { return true; }

// Text for the log only, never part of a statement: {3, 7} gives "3,7" and an empty list gives "".
std::string joinedRowIDs(const std::vector<std::int64_t>& rowIDs) {
  std::string text;
  for (std::int64_t id : rowIDs) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

}  // namespace

// ---- Shared ---------------------------------------------------------------------

std::optional<std::int64_t> VUZDatabase::integerForQuery(const std::string& query, const ns::Array& parameters,
                                                         ns::Error* error) {
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  // None comes back both for a failure and for an SQL NULL. A caller that must tell the two apart
  // passes an error of its own and looks at its domain, as the stale count does.
  const auto value = s->numberForQuery(query, parameters, error);
  if (!value) return std::nullopt;
  return VUZInt64FromNumber(*value);
}

// Deletes rows that failed to decode and counts their events as dropped. The count is given apart
// from the row IDs because one queue row can hold many events. Failures are logged here and
// answered with false, as is an empty list; callers must then assume that the rows are still
// stored.
bool VUZDatabase::removeUnreadableRows(const std::string& tableName, const std::vector<std::int64_t>& rowIDs,
                                       std::int64_t droppedEvents, std::int64_t monitorCode,
                                       const ns::Error& reason) {
  auto& monitor = VUZMeasurementMonitor();
  VUZSqliteStore* s = store(nullptr);
  if (!s || rowIDs.empty()) return false;
  // Two errors are kept: stepError for what failed inside the block, error for the transaction
  // itself. The log prefers the step's cause when there is one.
  ns::Error error;
  ns::Error stepError;
  // A savepoint of the reading's transaction: the rows go with it or not at all.
  const bool removed = s->performTransactionWithError(&error, [&] {
    if (!deleteRowsInChunks(tableName, "rowid", 1, boundRowIDs(rowIDs), &stepError)) return false;
    // With diagnostics off the deletion alone completes the transaction. With them on, a count
    // that cannot be written returns false and so takes the deletion back.
    if (!remoteSettings()->diagnosticsEnabled()) return true;
    return incrementDiagnosticsSignalCountBy(droppedEvents, VUZDiagnosticsSignalEventDropCount,
                                             VUZDiagnosticsSignalMetadataCorrupt, &stepError);
  });
  if (!removed) {
    monitor.logWithLevel(1, 12062, "Failed to remove unreadable rows. Table, error", tableName,
                         stepError.domain.empty() ? error : stepError);
    return false;
  }
  monitor.logWithLevel(4, monitorCode, "Removed rows that cannot be read. Row IDs, error", joinedRowIDs(rowIDs),
                       reason);
  return true;
}

// Deletes rows by key, with the keys laid out flat, row after row: for two key columns, {a1, b1,
// a2, b2} names two rows. One column gives "rowid IN (?,?)", two give "(x,y) IN (VALUES
// (?,?),(?,?))". An empty key list runs no statement and succeeds.
bool VUZDatabase::deleteRowsInChunks(const std::string& tableName, const std::string& keyColumns,
                                     std::size_t keysPerRow, const ns::Array& keyValues, ns::Error* error) {
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // Zero is tested first because the remainder by zero is undefined. A partial last row would
  // otherwise leave the placeholders and the bound values out of step.
  if (keysPerRow == 0 || keyValues.size() % keysPerRow != 0) {
    VUZSetError(error, 1, "Received keys that do not make whole rows");
    return false;
  }
  // Well below SQLite's limit of bound parameters, whatever its build.
  constexpr std::size_t kParametersPerStatement = 500;
  // Whole rows only: 500 / 1 gives 500 rows, 500 / 3 gives 166 rows and 498 parameters. The
  // minimum of 1 keeps the loop below moving for a key wider than 500 columns, where the division
  // gives 0.
  const std::size_t rowsPerChunk = std::max<std::size_t>(1, kParametersPerStatement / keysPerRow);
  std::string tuple = "?";
  for (std::size_t k = 1; k < keysPerRow; ++k) tuple += ",?";
  if (keysPerRow > 1) tuple = "(" + tuple + ")";
  const std::string target = keysPerRow == 1 ? keyColumns : "(" + keyColumns + ")";
  ns::Error stepError;
  // One transaction spans all chunks, so a failure in the third also undoes the first two.
  const bool deleted = s->performTransactionWithError(error, [&] {
    // The index counts values, not rows, hence the step of rows times keys. With 1200 row IDs the
    // chunks are 0 to 499, 500 to 999 and 1000 to 1199; the minimum cuts the last one short.
    for (std::size_t first = 0; first < keyValues.size(); first += rowsPerChunk * keysPerRow) {
      const std::size_t end = std::min(keyValues.size(), first + rowsPerChunk * keysPerRow);
      std::string list;
      for (std::size_t i = first; i < end; i += keysPerRow) list += (list.empty() ? "" : ",") + tuple;
      const ns::Array chunk(keyValues.begin() + static_cast<std::ptrdiff_t>(first),
                            keyValues.begin() + static_cast<std::ptrdiff_t>(end));
      // Row values compare as one key: no OR chain, so no expression depth to run out of.
      const std::string condition =
          target + " IN (" + (keysPerRow == 1 ? list : "VALUES " + list) + ")";
      if (!s->deleteRecordsFromTableWithName(tableName, condition, chunk, &stepError)) return false;
    }
    return true;
  });
  // The failing statement's own error replaces what the transaction reported, since it names the
  // cause.
  if (!deleted && error && !stepError.domain.empty()) *error = stepError;
  return deleted;
}

// ---- Raw-event metadata ---------------------------------------------------------

bool VUZDatabase::insertIfNotExistsRawEventMetadata(const std::shared_ptr<ANMPBMeasurementBundle>& metadata,
                                                    ns::Error* error, std::int64_t* storedFingerprint) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Missing metadata, or metadata that does not encode, becomes empty bytes, which the overload
  // below refuses with an error. No second check is needed here.
  const auto encoding = metadata ? metadata->protoBuffer() : std::nullopt;
  return insertIfNotExistsRawEventMetadataEncoding(encoding.value_or(ns::Data{}), error, storedFingerprint);
}

// Stores metadata under a fingerprint computed from its bytes, so equal encodings share one row.
// The row is written only when it is missing or holds other bytes. The fingerprint reaches the
// caller only on success; on failure the output keeps its former value.
bool VUZDatabase::insertIfNotExistsRawEventMetadataEncoding(const ns::Data& encoding, ns::Error* error,
                                                            std::int64_t* storedFingerprint) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (encoding.empty()) {
    VUZSetError(error, 3, "Received empty measurement bundle metadata for getting dictionary representation");
    return false;
  }
  // Events stored one after another often carry the same metadata, so the last encoding and its
  // fingerprint are remembered and the digest is skipped on a match. The two members must change
  // together: a new encoding beside an old fingerprint would file events under the wrong metadata.
  if (encoding != lastMetadataEncoding_) {
    lastMetadataFingerprint_ = vuz_64LSBMD5(encoding);
    lastMetadataEncoding_ = encoding;
  }
  const std::int64_t fingerprint = lastMetadataFingerprint_;
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // Asked on every stored event: the stored bytes are compared, not decoded.
  // A row whose bytes differ (damaged) is written again.
  {
    // The lookup passes no error on purpose: if it fails, the code falls through to the write,
    // which reports its own failure. The inner block ends the statement's life before that write
    // starts.
    sqlite::Statement stored = s->statementForQuery(
        "SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint = ?", {fingerprint}, nullptr);
    // The type is tested before the bytes are read, so a stored value that is not a blob counts as
    // different and is written again.
    if (stored && stored.step(nullptr) == sqlite::Step::Row && stored.type(0) == sqlite::Type::Blob &&
        stored.blob(0) == encoding) {
      if (storedFingerprint) *storedFingerprint = fingerprint;
      return true;
    }
  }
  if (!upsertDataType({{"metadata_fingerprint", fingerprint}, {"metadata", encoding}}, "raw_events_metadata",
                      "metadata_fingerprint", fingerprint, VUZDatabaseRawEventsMetadataMaxCount, error)) {
    return false;
  }
  if (storedFingerprint) *storedFingerprint = fingerprint;
  return true;
}

std::shared_ptr<ANMPBMeasurementBundle> VUZDatabase::queryRawEventsMetadataWithFingerprint(std::int64_t fingerprint,
                                                                                           ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const auto records = dataTypesFromTableWithName(
      "raw_events_metadata", "metadata_fingerprint", fingerprint, error,
      [](const VUZRecord& row, ns::Error* rowError) -> ns::Value {
        // An absent or empty blob is reported through the row's error and gives a null value
        // instead of a bundle.
        const ns::Data* bytes = column(row, "metadata").ifData();
        if (!bytes || bytes->empty()) {
          VUZSetError(rowError, 3, "Event metadata should not be empty for getting measurement bundle");
          return ns::Value();
        }
        return ANMPBMeasurementBundle::initWithBuffer(*bytes);
      });
  // A fingerprint without a row and a failed read both give null. The caller has only the error to
  // tell them apart.
  if (!records || records->empty()) return nullptr;
  return records->front().ifObject<ANMPBMeasurementBundle>();
}

// Does not check whether events still refer to this metadata. The caller must have made sure of
// that first, as the reading of raw events by fingerprint does below.
bool VUZDatabase::deleteRawEventMetadataWithMetadataFingerprint(std::int64_t fingerprint, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  return s && s->deleteRecordsFromTableWithName("raw_events_metadata", "metadata_fingerprint == ?", {fingerprint},
                                                error);
}

// Removes metadata that no stored event refers to. With an empty raw_events table that is all of
// it, including metadata whose first event has not been inserted yet, so keep this sweep out of
// the gap between storing metadata and storing its event.
bool VUZDatabase::deleteUnusedRawEventsMetadata(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  return s && s->deleteRecordsFromTableWithName(
                  "raw_events_metadata",
                  "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)", {}, error);
}

// ---- Raw events -----------------------------------------------------------------

std::optional<VUZRecord> VUZDictionaryFromRawEvent(const std::shared_ptr<VUZRawEventData>& rawEventData,
                                                   bool isRealtime, ns::Error* error) {
  if (!rawEventData || !rawEventData->rawEvent()) {
    VUZSetError(error, 3, "Received empty raw event data for getting dictionary representation");
    return std::nullopt;
  }
  // The name has a column of its own.
  auto data = rawEventData->rawEvent()->protoEventDataWithoutName();
  if (!data) {
    VUZSetError(error, 3, "Received empty raw event data for getting dictionary representation");
    return std::nullopt;
  }
  const auto& event = *rawEventData->rawEvent();
  // The keys are the column names of raw_events. The row ID is left out; a caller that updates an
  // existing row names it separately.
  return VUZRecord{{"name", event.name()},
                   {"timestamp", event.timestamp()},
                   {"metadata_fingerprint", rawEventData->metadataFingerprint()},
                   {"data", std::move(*data)},
                   {"is_realtime", isRealtime}};
}

// Writes one event row that refers to metadata by fingerprint. Nothing here checks that the
// metadata exists, so the caller stores it first and passes on the fingerprint it was given.
bool VUZDatabase::insertRawEvent(const std::shared_ptr<VUZEvent>& event, std::int64_t metadataFingerprint,
                                 bool isRealtime, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!event) {
    VUZSetError(error, 1, "Received empty event for inserting in the database");
    return false;
  }
  // Once per stored event: the row's values go straight to a fixed statement.
  auto data = event->protoEventDataWithoutName();
  if (!data) {
    VUZSetError(error, 3, "Received empty raw event data for getting dictionary representation");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // Never destroyed: built at first use, after the exit hook that drains the worker queue was registered, so a
  // plain static would be destroyed before that drain runs this statement.
  static const ns::NoDestroy<std::string> kInsert(
      "INSERT OR REPLACE INTO raw_events (data, is_realtime, metadata_fingerprint, name, timestamp) "
      "VALUES (?, ?, ?, ?, ?);");
  // The values must follow the column list of the statement above exactly: data, is_realtime,
  // metadata_fingerprint, name, timestamp. They are bound by position, so a swapped pair would be
  // stored in the wrong columns without an error.
  ns::Array values;
  values.reserve(5);
  values.emplace_back(std::move(*data));
  values.emplace_back(isRealtime);
  values.emplace_back(metadataFingerprint);
  values.emplace_back(event->name());
  values.emplace_back(event->timestamp());
  ns::Error cause;
  sqlite::Statement statement = s->statementForQuery(*kInsert, values, &cause);
  // A statement that could not be prepared and one that failed to run end here alike; the fallback
  // text is used only when neither left a cause.
  if (!statement || !s->executeSQLStatement(std::move(statement), &cause)) {
    passError(error, cause, 1, "Failed to insert record of unexpected type");
    return false;
  }
  return true;
}

bool VUZDatabase::updateRawEvent(const std::shared_ptr<VUZRawEventData>& rawEventData, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // The false only fills a field of the record that is not used; just the data column is taken
  // from it. This call also refuses a null argument, which is why rawEventData can be dereferenced
  // below.
  const auto row = VUZDictionaryFromRawEvent(rawEventData, false, error);
  if (!row) return false;
  // Only the event's encoding changes. The real-time column stays as the
  // storage decided it: a conversion stored as real-time carries no "_r".
  return updateDataType({{"data", column(*row, "data")}}, "raw_events", "rowid", rawEventData->rowID(), error);
}

namespace {

// A stored event's origin, parameters and previous time, through the decoded
// message; false with the error when the bytes or a parameter do not read.
bool readEventMessage(const ns::Data& data, std::optional<std::string>& origin, ns::Dictionary& parameters,
                      double& previousTimestamp, ns::Error* error) {
  const auto proto = ANMPBEvent::initWithBuffer(data);
  if (!proto) {
    VUZSetError(error, 3, "Failed to parse event from data");
    return false;
  }
  // Stored in milliseconds, used in seconds: 1500 becomes 1.5. The division is done in floating
  // point to keep the fraction.
  previousTimestamp = static_cast<double>(NANOGetInt64(proto, ANMPBEventField::previous_timestamp_millis)) / 1000.0;
  // The parameters are read where the decoded event holds them, not copied out first.
  const char* failure = nullptr;
  // The callback returns true to go on and false to stop at the first parameter that does not
  // read. It cannot return the error itself, so it leaves a text in failure, which is turned into
  // an error after the loop.
  NANOForEachArrayMessage(proto, ANMPBEventField::params, [&](NANOMessageRef param) {
    const std::string paramName = NANOGetString(param, ANMPBEventParamField::name).value_or("");
    // The parameter "_o" holds the origin, which the event takes as an argument of its own, so it
    // is kept out of the parameters. An origin that is not a string fails the whole event.
    if (paramName == "_o") {
      origin = NANOGetString(param, ANMPBEventParamField::string_value);
      if (!origin) failure = "Cannot create an event from database. Origin parameter is not a string";
      return failure == nullptr;
    }
    // The conversion gives a dictionary keyed by the parameter's name, so the value is looked up
    // under that same name. Its own error is not asked for, because one general text covers both a
    // failed conversion and a missing entry.
    auto entry = VUZParamDictionaryFromEventParam(param, false, nullptr);
    ns::Value* value = nullptr;
    if (entry) {
      const auto found = entry->find(paramName);
      if (found != entry->end()) value = &found->second;
    }
    if (!value) {
      failure = "Failed to parse event params from data";
      return false;
    }
    // When a name occurs twice, the later value wins.
    parameters.insert_or_assign(paramName, std::move(*value));
    return true;
  });
  // On failure the outputs may already be partly filled; the caller must discard them, as the one
  // below does by returning null.
  if (failure != nullptr) {
    VUZSetError(error, 2, failure);
    return false;
  }
  return true;
}

}  // namespace

// Rebuilds an event from a raw_events row. The row ID, the data and a non-empty origin inside the
// data are required, and lacking one gives null with an error. Other columns are read leniently: a
// missing name becomes an empty string and a missing timestamp 0.
std::shared_ptr<VUZRawEventData> VUZDatabase::rawEventDataFromDictionary(const VUZRecord& row, ns::Error* error) {
  if (row.empty()) {
    VUZSetError(error, 1, "Received empty dictionary for getting raw event data");
    return nullptr;
  }
  // SQLite leaves the row ID out of "SELECT *", so queries that feed this method must select it by
  // name, as "rowid AS rowid" does. Later updates and deletions address the event by it.
  const ns::Value& rowID = column(row, "rowid");
  if (!rowID.isNumber()) {
    VUZSetError(error, 1, "Unable to find row ID in the database dictionary");
    return nullptr;
  }
  const ns::Data* data = column(row, "data").ifData();
  if (!data) {
    VUZSetError(error, 1, "Unable to find event data in the database dictionary");
    return nullptr;
  }
  // A row without a fingerprint still reads; it belongs to no metadata (0).
  const std::int64_t fingerprint = VUZInt64FromNumber(column(row, "metadata_fingerprint"));
  const ns::Value& nameValue = column(row, "name");
  const std::string name = nameValue.isString() ? nameValue.asString() : std::string();
  const double timestamp = doubleFromValue(column(row, "timestamp"), 0.0);
  double previousTimestamp = 0;
  std::optional<std::string> origin;
  ns::Dictionary parameters;
  // Every bundled row comes through here: the plain form the event road
  // writes is read straight into parameters; any other through the message.
  if (auto plain = VUZReadPlainEventWireData(*data)) {
    // The same conversion to seconds as in the message reader, so an event looks alike whichever
    // of the two ways read it.
    previousTimestamp = static_cast<double>(plain->previousMillis) / 1000.0;
    origin = std::move(plain->origin);
    parameters = std::move(plain->parameters);
  } else if (!readEventMessage(*data, origin, parameters, previousTimestamp, error)) {
    return nullptr;
  }
  // Checked once for both ways of reading, since either may finish without having met an origin.
  if (!origin || origin->empty()) {
    VUZSetError(error, 2, "Cannot create an event from database. Missing origin parameter");
    return nullptr;
  }
  auto event = VUZEvent::initWithOrigin(*origin, false, name, timestamp, previousTimestamp, std::move(parameters));
  auto record = event ? VUZRawEventData::initWithRawEvent(std::move(event), VUZInt64FromNumber(rowID), fingerprint)
                      : nullptr;
  if (!record) VUZSetError(error, 2, "Failed to initialize raw event data from dictionary");
  return record;
}

// Reads the events of one fingerprint in the order of their row IDs and removes those that cannot
// be decoded. None means failure. An empty list is a valid answer: no event was there, or all that
// were read proved unreadable and have been deleted.
std::optional<std::vector<std::shared_ptr<VUZRawEventData>>> VUZDatabase::rawEventsWithMetadataFingerprint(
    std::int64_t fingerprint, ns::Error* error, const VUZRecordFilter& eventFilter) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  // The limit caps one call, so a fingerprint with more events keeps the rest for a later call.
  const auto rows = s->recordsForQuery(
      "SELECT rowid AS rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
      {fingerprint, VUZDatabaseRawEventsSelectLimit}, error, eventFilter ? eventFilter : acceptEveryRow);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<VUZRawEventData>> events;
  std::vector<std::int64_t> unreadable;
  ns::Error lastError;
  for (const VUZRecord& row : *rows) {
    if (auto event = rawEventDataFromDictionary(row, &lastError)) {
      events.push_back(std::move(event));
    } else if (const std::int64_t* rowID = column(row, "rowid").ifInteger()) {
      // Only rows with an integer row ID are collected, because the deletion needs one to address
      // them.
      unreadable.push_back(*rowID);
    }
  }
  bool removed = false;
  if (!unreadable.empty()) {
    // Left in place, such a row would stop every bundling of its fingerprint
    // until it went stale weeks later.
    removed = removeUnreadableRows("raw_events", unreadable, static_cast<std::int64_t>(unreadable.size()), 12060,
                                   lastError);
    // The comparison with false is deliberate: a check that failed gives none, which does not
    // equal false, so the metadata is kept. It is deleted only when no event of this fingerprint
    // remains, counting those past the limit above.
    if (removed && containsRawEventWithMetadataFingerprint(fingerprint, nullptr) == false) {
      deleteRawEventMetadataWithMetadataFingerprint(fingerprint, nullptr);
    }
  }
  // Fails only if rows were read, none decoded and none could be removed. Of three rows with one
  // readable, that one is returned even when removing the other two failed. Without this test, a
  // caller would take rows that are still stored for an empty result.
  if (!rows->empty() && events.empty() && !removed) {
    if (error) *error = lastError;
    return std::nullopt;
  }
  return events;
}

std::optional<std::vector<std::shared_ptr<VUZRawEventData>>> VUZDatabase::allRawEventsWithError(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Bounded by the configured number of stored events, and converted by the same row reader as the
  // other reads.
  const auto records = allDataTypesFromTableWithName(
      "raw_events", remoteSettings()->maxEventsStored(), error,
      [](const VUZRecord& row, ns::Error* rowError) -> ns::Value { return rawEventDataFromDictionary(row, rowError); });
  if (!records) return std::nullopt;
  std::vector<std::shared_ptr<VUZRawEventData>> events;
  for (const ns::Value& record : *records) events.push_back(record.ifObject<VUZRawEventData>());
  return events;
}

// Hands events from the given time on to the block, one page at a time, in row ID order. The block
// ends the walk by returning false, which still counts as success; false comes back only for bad
// arguments or a failed query.
bool VUZDatabase::enumerateRawEventsWithMinimumTimestamp(double minimumTimestamp, std::int32_t pageSize,
                                                         const VUZRawEventBlock& block, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!block || pageSize < 1) {
    VUZSetError(error, 1, "Received no block or an empty page size to read raw events");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // Paged by rowid (a range of the table's own b-tree), never by OFFSET,
  // which would walk every row before the page again.
  std::int64_t afterRowID = INT64_MIN;
  for (;;) {
    const auto rows = s->recordsForQuery(
        "SELECT rowid AS rowid, * FROM raw_events WHERE rowid > ? AND timestamp >= ? ORDER BY rowid ASC LIMIT ?",
        {afterRowID, minimumTimestamp, std::int64_t{pageSize}}, error);
    if (!rows) return false;
    std::vector<std::shared_ptr<VUZRawEventData>> page;
    page.reserve(rows->size());
    for (const VUZRecord& row : *rows) {
      // The position moves on before the row is decoded, so an unreadable row is stepped over.
      // Were it moved only for good events, a full page of unreadable rows would be fetched again
      // and again.
      if (const std::int64_t* rowID = column(row, "rowid").ifInteger()) afterRowID = *rowID;
      if (auto record = rawEventDataFromDictionary(row, nullptr)) page.push_back(std::move(record));
    }
    // The block runs only after the whole page has been read and decoded.
    for (const auto& record : page) {
      if (!block(record)) return true;
    }
    // Compares the rows read, not the events decoded, as skipped rows would make a full page look
    // like the last. With a page size of 100, 250 rows take pages of 100, 100 and 50; 200 rows
    // take a third, empty page to end.
    if (rows->size() < static_cast<std::size_t>(pageSize)) return true;
  }
}

std::optional<double> VUZDatabase::timestampOfFirstRawEventWithName(const std::string& name, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  const auto rows =
      s->recordsForQuery("SELECT timestamp FROM raw_events WHERE name = ? ORDER BY rowid ASC LIMIT 1", {name}, error);
  // No event of that name gives none without an error being set here. "First" means the lowest row
  // ID, not the smallest timestamp.
  if (!rows || rows->empty()) return std::nullopt;
  const ns::Value& timestamp = column(rows->front(), "timestamp");
  if (!timestamp.isNumber()) return std::nullopt;
  return timestamp.numberAsDouble();
}

std::optional<std::int64_t> VUZDatabase::nextMetadataFingerprintToProcess(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  // With a single MIN in the select list, SQLite takes the plain column from the row that holds
  // the minimum. The answer is thus the fingerprint of the event with the lowest row ID: rows 5
  // with A and 6 with B give A.
  const auto rows = s->recordsForQuery("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, error);
  if (!rows) return std::nullopt;
  // An aggregate without GROUP BY gives exactly one row, even over an empty table. There the
  // fingerprint is NULL, fails the number test below and gives none without an error: nothing is
  // left to process.
  if (rows->size() != 1) {
    VUZSetError(error, 2, "Only one event metadata should be processed");
    return std::nullopt;
  }
  const ns::Value& fingerprint = column(rows->front(), "metadata_fingerprint");
  if (!fingerprint.isNumber()) return std::nullopt;
  return VUZInt64FromNumber(fingerprint);
}

std::optional<bool> VUZDatabase::containsRawEventWithMetadataFingerprint(std::int64_t fingerprint, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const auto answer = integerForQuery(
      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)", {fingerprint}, error);
  // A failed query stays none instead of turning into false, so a caller can tell "no events" from
  // "not known". The other existence checks in this class answer in the same way.
  return answer ? std::optional<bool>(*answer != 0) : std::nullopt;
}

std::optional<bool> VUZDatabase::containsRealtimeRawEventsWithError(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const auto answer = integerForQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)", {},
                                      error);
  return answer ? std::optional<bool>(*answer != 0) : std::nullopt;
}

std::optional<bool> VUZDatabase::isRawEventsTableEmpty(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // The query is negated, so 1 means that the table is empty; the limit lets it stop at the first
  // row.
  const auto answer = integerForQuery("SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
  return answer ? std::optional<bool>(*answer != 0) : std::nullopt;
}

std::optional<double> VUZDatabase::queryLatestRawEventTime(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  // MAX over an empty table is NULL, so no events gives none, just as a failure does; only the
  // failure comes with a cause.
  const auto value = s ? s->numberForQuery("SELECT MAX(timestamp) FROM raw_events", {}, error) : std::nullopt;
  return value ? std::optional<double>(value->numberAsDouble()) : std::nullopt;
}

std::optional<double> VUZDatabase::queryRawEventTimeWithRowID(std::int64_t rowID, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  const auto value =
      s ? s->numberForQuery("SELECT timestamp FROM raw_events WHERE rowid = ?", {rowID}, error) : std::nullopt;
  return value ? std::optional<double>(value->numberAsDouble()) : std::nullopt;
}

// Deletes up to and including the given row ID, whatever the fingerprint. The caller must be done
// with all of these events, not just those of one bundle. Their metadata stays until it is deleted
// by fingerprint or swept as unused.
bool VUZDatabase::deleteRawEventsWithMaxRowID(std::int64_t maxRowID, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  return s && s->deleteRecordsFromTableWithName("raw_events", "rowid <= ?", {maxRowID}, error);
}

std::optional<std::int64_t> VUZDatabase::deleteRawEventsOverAbsoluteLimit(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  // One less than the limit, which leaves room for the event about to be stored: a limit of 1000
  // keeps 999 rows.
  const std::int64_t keep = std::int64_t{remoteSettings()->maxEventsStored()} - 1;
  // Row IDs are unique, so no more than `keep` rows exist while the lowest
  // and highest lie less than `keep` apart: asked on every stored event, this
  // takes two steps into the rowid index, where the OFFSET below walks every
  // row it keeps.
  if (keep > 0) {
    // One number, not a record: the distance (NULL for an empty table; a
    // real number when it overflows, and then the delete below decides).
    ns::Error cause;
    const auto distance = s->numberForQuery(
        "SELECT (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT 1) - "
        "(SELECT rowid FROM raw_events ORDER BY rowid ASC LIMIT 1)",
        {}, &cause);
    // None has two meanings here, told apart by the error: with a cause the query failed, without
    // one the table is empty and there is nothing to delete.
    if (!distance && !cause.domain.empty()) {
      if (error) *error = cause;
      return std::nullopt;
    }
    if (!distance) return 0;
    // With keep at 999, row IDs 1 to 999 lie 998 apart, so at most 999 rows exist and nothing is
    // deleted. Row IDs 1 to 1000 lie 999 apart and go on to the delete. Gaps in the IDs can only
    // cause a needless delete, never a missed one.
    if (const std::int64_t* rows = distance->ifInteger(); rows && *rows < keep) return 0;
  }
  // Skips the newest rows to keep and deletes the rest. In SQLite a LIMIT of -1 means no limit; it
  // is there because OFFSET cannot stand without LIMIT. When keep is 0, all rows go.
  return s->deleteRecordsFromTableWithName(
      "raw_events", "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)", {keep}, error);
}

bool VUZDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // A distance is never below zero, so a negative age would match rows of any time, even the
  // present.
  if (maxAge < 0) {
    VUZSetError(error, 1, "Cannot delete stale raw events given negative time period");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  const auto deleted =
      s->deleteRecordsFromTableWithName("raw_events", std::string(kStaleRawEventCondition), {ns::Clock::now(), maxAge}, error);
  if (!deleted) return false;
  // Swept whether or not an event was stale: the stored-events limit deletes
  // events without their metadata, and a row none of them uses any more is
  // neither bundled nor ages out. Run once per deletion interval, over the
  // index of the raw events' fingerprints.
  return deleteUnusedRawEventsMetadata(error);
}

// ---- Upload queue ---------------------------------------------------------------

bool VUZDatabase::insertBundle(const std::shared_ptr<ANMPBMeasurementBundle>& bundle, bool isRealtime,
                               ns::Error* error) {
  // All events are inside the bundle, so there are no encoded ones to splice in and none to add to
  // the count.
  return insertBundle(bundle, isRealtime, {}, 0, error);
}

// Queues a bundle for upload: joins in the events that are already encoded, validates, sweeps
// stale data when due, compresses and writes one row. Validation comes before the sweep, so a
// refused bundle changes nothing in the database.
bool VUZDatabase::insertBundle(const std::shared_ptr<ANMPBMeasurementBundle>& bundle, bool isRealtime,
                               std::span<const std::uint8_t> encodedEvents, std::int64_t encodedEventCount,
                               ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  auto& monitor = VUZMeasurementMonitor();
  auto encoding = bundle ? bundle->protoBuffer() : std::nullopt;
  // The bundle object does not hold these events; their bytes are added to its encoding under the
  // tag of the events field. The size limit below is therefore checked on the joined encoding, and
  // the count has to be passed in separately.
  if (encoding && !encodedEvents.empty()) {
    encoding = VUZSpliceEncodedFields(
        *encoding, nano::kSchemaMeasurementBundle.fields[ANMPBMeasurementBundleField::events].tag, encodedEvents);
  }
  if (!encoding || encoding->empty()) {
    VUZSetError(error, 1, "Failed to insert nil bundle");
    return false;
  }
  // What could not be inflated back would only be dropped on reading.
  if (encoding->size() > VUZDatabaseMaxBundleBytes) {
    VUZSetError(error, 1, "Failed to insert bundle larger than the stored bundle limit");
    return false;
  }
  if (NANOGetString(bundle, ANMPBMeasurementBundleField::app_id).value_or("").empty()) {
    VUZSetError(error, 1, "Failed to insert bundle without App ID");
    return false;
  }
  // The end time decides when the queued row goes stale, so a bundle without a positive one is
  // refused.
  const std::int64_t endMillis = NANOGetInt64(bundle, ANMPBMeasurementBundleField::end_timestamp_millis);
  if (endMillis < 1) {
    VUZSetError(error, 1, "Failed to insert bundle without valid timestamp");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;

  // Housekeeping must never cost a bundle: it runs in a savepoint of its own,
  // undone on failure, and the bundle is stored whatever came of it.
  ns::Error staleError;
  ns::Error transactionError;
  // Success is having an answer at all: "not due yet" is false but still a value. Testing the
  // answer itself would treat each skipped sweep as a failure.
  if (!s->performTransactionWithError(&transactionError,
                                      [&] { return maybeDeleteStaleData(&staleError).has_value(); })) {
    monitor.logWithLevel(4, 12059, "Failed to delete stale data. Storing bundle anyway. Error",
                         staleError.domain.empty() ? transactionError : staleError);
  }

  const double end = static_cast<double>(endMillis) / 1000.0;
  // Only logged. The row is stored all the same, although a later sweep with the same time span
  // may delete it as stale.
  if (std::fabs(ns::Clock::now() - end) > remoteSettings()->maxQueueTime()) {
    monitor.logWithLevel(4, 12016, "Storing bundle outside of the max uploading time span");
  }
  const auto compressed = duv_dataByGzippingData(*encoding, nullptr);
  if (!compressed || compressed->empty()) {
    VUZSetError(error, 2, "Failed to compress bundle");
    return false;
  }
  monitor.logWithLevel(7, 12018, "Saving bundle. size (bytes)", std::to_string(compressed->size()));
  // Counted, not copied.
  const std::int64_t events = NANOGetArrayCount(bundle, ANMPBMeasurementBundleField::events) + encodedEventCount;
  // The number of events is stored beside the compressed data so that dropped events can be
  // counted without inflating it. It is at least 1, so a bundle without events still counts when
  // it is dropped. The retry count starts from the bundle's own field.
  const VUZRecord row{{"bundle_end_timestamp", end},
                      {"data", std::move(*compressed)},
                      {"is_realtime", isRealtime},
                      {"retry_count", NANOGetInt32(bundle, ANMPBMeasurementBundleField::retry_count)},
                      {"events_count", std::max<std::int64_t>(1, events)}};
  ns::Error cause;
  if (!s->upsertRecord(row, "queue", &cause)) {
    passError(error, cause, 1, "Failed to insert bundle");
    return false;
  }
  return true;
}

namespace {

// The bundle of an inflated encoding with its events left encoded, when
// they are plain; none otherwise (the whole decode decides). Plain events
// always decode, so the rest decodes exactly when the whole would: a rest
// that does not gives a pair without a bundle.
std::optional<VUZBundleRowIDPair> bundleWithEncodedEvents(const ns::Data& inflated, const VUZKeptBundleField& kept,
                                                          VUZBundleDecodeMemo* memo) {
  const std::uint32_t eventsTag = nano::kSchemaMeasurementBundle.fields[ANMPBMeasurementBundleField::events].tag;
  auto parted = VUZPartEncodedFields(inflated, eventsTag);
  // No events, or one that is not plain, gives none here, and the caller decodes the whole
  // encoding instead.
  if (!parted || parted->count == 0 || !VUZArePlainEncodedEvents(parted->fields)) return std::nullopt;
  VUZBundleRowIDPair pair;
  // Fields the reader leaves alone stay as stored; the retry count is set below.
  const std::uint32_t retryTag = nano::kSchemaMeasurementBundle.fields[ANMPBMeasurementBundleField::retry_count].tag;
  std::optional<VUZPartedEncoding> decoded;
  // Splits the remaining bytes once more, into fields the caller wants left encoded and fields to
  // decode. The retry count is decoded even if the caller would keep it; otherwise the stored
  // bytes would carry a second, outdated value beside the one set later.
  if (kept) {
    decoded = VUZPartKeptFields(parted->rest, nano::kSchemaMeasurementBundle,
                                [&](std::uint32_t tag) { return tag != retryTag && kept(tag); });
  }
  // If this second split gives nothing, the whole rest is decoded and no kept fields are handed
  // out, so no field appears both in the bundle and among the kept bytes.
  if (decoded) {
    pair.keptFields = std::move(decoded->fields);
    parted->rest = std::move(decoded->rest);
  }
  // Queued bundles may differ only in their events and kept fields. When the bytes left to decode
  // equal those of the last remembered row, the new bundle is made from that message and decoding
  // is skipped.
  if (memo && memo->bundle && memo->bytes == parted->rest) {
    pair.bundle = ANMPBMeasurementBundle::initWithMessageInfo(memo->bundle->messageInfo());
  } else {
    pair.bundle = ANMPBMeasurementBundle::initWithBuffer(parted->rest);
    // Remembered only after a successful decode with the kept fields taken out. The memo holds a
    // bundle object of its own rather than the pair's. The bytes are moved last, since decoding
    // has finished with them by then.
    if (memo && pair.bundle && decoded) {
      memo->bundle = ANMPBMeasurementBundle::initWithMessageInfo(pair.bundle->messageInfo());
      memo->bytes = std::move(parted->rest);
    }
  }
  pair.encodedEvents = std::move(parted->fields);
  pair.encodedEventCount = parted->count;
  return pair;
}

}  // namespace

// Turns a queue row into a bundle with its row ID: inflates the data, decodes it wholly or with
// the events left encoded, then writes the row's retry count into the bundle. Without a usable
// result it gives none, and the caller decides what becomes of the row.
std::optional<VUZBundleRowIDPair> VUZBundleRowIDSinglePair(const VUZRecord& row, ns::Error* error,
                                                           bool keepEventsEncoded, const VUZKeptBundleField& kept,
                                                           VUZBundleDecodeMemo* memo) {
  if (row.empty()) {
    VUZSetError(error, 3, "Cannot process empty rowData");
    return std::nullopt;
  }
  const ns::Data* data = column(row, "data").ifData();
  if (!data || data->empty()) {
    VUZSetError(error, 3, "Cannot decompress an empty bundle data");
    return std::nullopt;
  }
  ns::Error inflateError;
  // The output is capped by the same limit that insertion applies before compressing, so a bundle
  // accepted there fits here, and damaged data cannot inflate without bound.
  const auto inflated = duv_dataByInflatingGzippedData(*data, &inflateError, VUZDatabaseMaxBundleBytes);
  if (!inflated || inflated->empty()) {
    VUZSetError(error, 2,
                inflateError.domain.empty() ? "Bundle data inflated to nothing" : inflateError.localizedDescription());
    return std::nullopt;
  }
  std::optional<VUZBundleRowIDPair> pair;
  // No pair means that the events cannot stay encoded, and the full decode follows. A pair with a
  // null bundle means that the rest did not decode; it goes straight to the error below without a
  // second attempt.
  if (keepEventsEncoded) pair = bundleWithEncodedEvents(*inflated, kept, memo);
  if (!pair) {
    pair.emplace();
    pair->bundle = ANMPBMeasurementBundle::initWithBuffer(*inflated);
  }
  auto& bundle = pair->bundle;
  if (!bundle) {
    VUZSetError(error, 2, "Unable to parse bundle from decompressed data");
    return std::nullopt;
  }
  // The uploaded bundle carries the number of failed attempts.
  const ns::Value& retries = column(row, "retry_count");
  // The column wins over the value inside the compressed data, which is not rewritten between
  // attempts. A count of 0 leaves the bundle's own field alone. The cap is applied in 64 bits
  // before the cast: 3000000000 becomes 2147483647 instead of wrapping.
  if (retries.isNumber() && VUZInt64FromNumber(retries) > 0) {
    NANOSetInt32(bundle, ANMPBMeasurementBundleField::retry_count,
                 static_cast<std::int32_t>(std::min(VUZInt64FromNumber(retries), kMaxRetryCount)));
  }
  const ns::Value& rowID = column(row, "rowid");
  if (!rowID.isNumber()) return std::nullopt;
  pair->rowID = VUZInt64FromNumber(rowID);
  return pair;
}

// Decodes queue rows in the given order until the size limit, if there is one, is reached, and
// removes the unreadable rows it met. Rows after the stopping point are not looked at, so damaged
// ones among them wait for a later read.
std::optional<std::vector<VUZBundleRowIDPair>> VUZDatabase::bundlePairsFromRows(
    const std::vector<VUZRecord>& rows, std::optional<std::int64_t> sizeLimit, bool keepEventsEncoded,
    const VUZKeptBundleField& kept) {
  std::vector<VUZBundleRowIDPair> pairs;
  std::vector<std::int64_t> unreadable;
  std::int64_t droppedEvents = 0;
  // Lives for this one call and is passed from row to row, so equal remains are decoded once. It
  // is used only with a filter for kept fields.
  VUZBundleDecodeMemo memo;
  ns::Error lastError;
  std::int64_t total = 0;
  for (const VUZRecord& row : rows) {
    auto pair = VUZBundleRowIDSinglePair(row, &lastError, keepEventsEncoded, kept, kept ? &memo : nullptr);
    if (!pair) {
      if (const std::int64_t* rowID = column(row, "rowid").ifInteger()) {
        unreadable.push_back(*rowID);
        // A missing or zero count still stands for one event, so that each removed row shows up in
        // the diagnostics.
        droppedEvents += std::max<std::int64_t>(1, VUZInt64FromNumber(column(row, "events_count")));
      }
      continue;
    }
    if (sizeLimit) {
      // Measured, not encoded: the bundle is encoded once, in its batch.
      // Events kept encoded are put back as they are: their bytes count as such.
      const auto size = static_cast<std::int64_t>(pair->bundle->encodedLength().value_or(0) +
                                                  pair->encodedEvents.size() + pair->keptFields.size());
      // The first readable bundle is taken whatever its size, or one over the limit would block
      // the queue. With a limit of 100, sizes 60, 30 and 20 give the first two, as the third would
      // make 110. A first bundle of 150 is returned alone, through the test after the sum.
      if (!pairs.empty() && total + size > *sizeLimit) break;
      pairs.push_back(std::move(*pair));
      total += size;
      if (total > *sizeLimit) break;
    } else {
      pairs.push_back(std::move(*pair));
    }
  }
  // Left in place, such a row would be met by every upload until it went stale.
  if (!unreadable.empty()) removeUnreadableRows("queue", unreadable, droppedEvents, 12061, lastError);
  // The readable bundles are returned whether or not the removal worked.
  return pairs;
}

// Returns bundles with their events fully decoded. Use the upload variant below when the events
// only need to be passed on.
std::optional<std::vector<VUZBundleRowIDPair>> VUZDatabase::queryBundlesWithCountLimit(std::int64_t countLimit,
                                                                                       std::int64_t sizeLimit,
                                                                                       ns::Error* error) {
  return queryBundles(countLimit, sizeLimit, false, error);
}

// Leaves plain events, and the fields that the filter chooses, as encoded bytes in the pair. The
// caller must put both back when it encodes the bundle, because the bundle object lacks them.
std::optional<std::vector<VUZBundleRowIDPair>> VUZDatabase::queryBundlesForUploadWithCountLimit(
    std::int64_t countLimit, std::int64_t sizeLimit, ns::Error* error, const VUZKeptBundleField& kept) {
  return queryBundles(countLimit, sizeLimit, true, error, kept);
}

std::optional<std::vector<VUZBundleRowIDPair>> VUZDatabase::queryBundles(std::int64_t countLimit,
                                                                         std::int64_t sizeLimit,
                                                                         bool keepEventsEncoded, ns::Error* error,
                                                                         const VUZKeptBundleField& kept) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  // Lowest row ID first, so bundles leave the queue in the order they entered it. The count limit
  // applies to rows before decoding; unreadable ones use up places, and fewer bundles may come
  // back even when more are queued.
  const auto rows = s->recordsForQuery(
      "SELECT rowid AS rowid, data, retry_count, events_count FROM queue ORDER BY rowid ASC LIMIT ?", {countLimit},
      error);
  if (!rows) return std::nullopt;
  return bundlePairsFromRows(*rows, sizeLimit, keepEventsEncoded, kept);
}

std::optional<std::vector<VUZBundleRowIDPair>> VUZDatabase::queryBundlesWithRowIDs(
    const std::vector<std::int64_t>& rowIDs, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const auto condition = VUZStatementConditionWithRowIDs(rowIDs, error);
  // With no condition the store is not asked for: the error is already set, and the null pointer
  // leads to the common exit.
  VUZSqliteStore* s = condition ? store(error) : nullptr;
  if (!s) return std::nullopt;
  // There is no ORDER BY, so the result must be matched by row ID and not by position in the list.
  // No size limit applies either: the caller named the bundles it wants.
  const auto rows = s->recordsForQuery(
      "SELECT rowid AS rowid, data, retry_count, events_count FROM queue WHERE " + *condition, boundRowIDs(rowIDs),
      error);
  if (!rows) return std::nullopt;
  return bundlePairsFromRows(*rows, std::nullopt);
}

std::optional<std::string> VUZStatementConditionWithRowIDs(const std::vector<std::int64_t>& rowIDs,
                                                           ns::Error* error) {
  if (rowIDs.empty()) {
    VUZSetError(error, 3, "Received empty row IDs to process");
    return std::nullopt;
  }
  // One mark for each ID with commas between: three IDs need 2 * 3 - 1 = 5 characters, "?,?,?".
  // The string starts as all commas and the even places are overwritten. An empty list would wrap
  // the unsigned length around, hence the check above.
  std::string placeholders(2 * rowIDs.size() - 1, ',');
  for (std::size_t i = 0; i < placeholders.size(); i += 2) placeholders[i] = '?';
  return "rowid IN (" + placeholders + ")";
}

bool VUZDatabase::incrementRetryCounterForBundlesWithIDs(const std::vector<std::int64_t>& rowIDs, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (rowIDs.empty()) {
    VUZSetError(error, 1, "Failed to increment retry counter");
    return false;
  }
  const auto condition = VUZStatementConditionWithRowIDs(rowIDs, error);
  VUZSqliteStore* s = condition ? store(error) : nullptr;
  if (!s) return false;
  // Looks for a row at the maximum anywhere in the queue, not just among the given IDs, and serves
  // the log alone. A failed check gives none, which does not equal 1, and the increment goes on.
  if (integerForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)", {kMaxRetryCount},
                      nullptr) == 1) {
    VUZMeasurementMonitor().logWithLevel(1, 12054,
                                         "The number of upload retries exceeds the limit. Will remain unchanged.");
  }
  // Bound by position: the row IDs fill the marks of the IN list, and the maximum must come last
  // for the comparison appended after it. Rows already at the maximum do not match and keep their
  // count.
  ns::Array parameters = boundRowIDs(rowIDs);
  parameters.emplace_back(kMaxRetryCount);
  return s->increaseColumn("retry_count", 1, "queue", *condition + " AND retry_count < ?", parameters, error);
}

bool VUZDatabase::deleteBundlesWithRowIDs(const std::vector<std::int64_t>& rowIDs, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // An empty list is refused with an error rather than taken as "nothing to do".
  const auto condition = VUZStatementConditionWithRowIDs(rowIDs, error);
  VUZSqliteStore* s = condition ? store(error) : nullptr;
  return s && s->deleteRecordsFromTableWithName("queue", *condition, boundRowIDs(rowIDs), error);
}

// ---- Stale data -----------------------------------------------------------------

std::optional<bool> VUZDatabase::maybeDeleteStaleData(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const double now = ns::Clock::now();
  // Without a persisted config the last time is 0 and the end of this method records nothing, so
  // earlier sweeps do not hold back the next one.
  const double last = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0.0;
  // False means not due yet, true that a sweep ran, none that it failed. The distance is absolute,
  // so a clock set back by more than the interval makes a sweep due instead of putting it off
  // until the old time is reached again.
  if (!(std::fabs(now - last) > remoteSettings()->databaseDeleteStaleBundlesInterval())) return false;
  const double maxAge = remoteSettings()->maxQueueTime();
  std::int64_t dropped = 0;
  if (remoteSettings()->diagnosticsEnabled()) {
    // Counted before deleting, since afterwards the rows are gone. A failed count ends the sweep
    // with nothing deleted.
    const auto count = totalStaleEventCountOlderThanMaxAge(maxAge, error);
    if (!count) return std::nullopt;
    dropped = *count;
  }
  if (!deleteStaleRawEventsDataOlderThanMaxAge(maxAge, error) || !deleteStaleBundlesOlderThanMaxAge(maxAge, error)) {
    return std::nullopt;
  }
  // Recording the dropped events is best effort: its result is ignored and the deletion stands.
  if (dropped > 0) {
    incrementDiagnosticsSignalCountBy(dropped, VUZDiagnosticsSignalEventDropCount,
                                      VUZDiagnosticsSignalMetadataExpired, nullptr);
  }
  // Reached only after both deletions succeeded. A failed sweep leaves the old time in place and
  // is due again at the next call.
  if (persistedConfig_) persistedConfig_->setLastDeleteStaleBundlesTimestamp(now);
  return true;
}

bool VUZDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // As with raw events, a negative age would match bundles of any time.
  if (maxAge < 0) {
    VUZSetError(error, 1, "Cannot delete stale bundles after negative time period");
    return false;
  }
  VUZSqliteStore* s = store(error);
  return s && s->deleteRecordsFromTableWithName("queue", std::string(kStaleBundleCondition), {ns::Clock::now(), maxAge}, error);
}

// Counts events, not rows: a stale raw event adds one and a stale bundle its events_count. Three
// raw events and bundles of 10 and 5 give 18.
std::optional<std::int64_t> VUZDatabase::totalStaleEventCountOlderThanMaxAge(double maxAge, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (maxAge < 0) {
    VUZSetError(error, 1, "Cannot query with negative time period");
    return std::nullopt;
  }
  // The clock is read once, so both queries measure against the same moment.
  const ns::Array parameters{ns::Clock::now(), maxAge};
  const auto rawEvents =
      integerForQuery("SELECT COUNT(*) FROM raw_events WHERE " + std::string(kStaleRawEventCondition), parameters, error);
  if (!rawEvents) return std::nullopt;
  // A sum over no rows is NULL, which answers none without an error.
  ns::Error sumError;
  const auto bundled =
      integerForQuery("SELECT SUM(events_count) FROM queue WHERE " + std::string(kStaleBundleCondition), parameters, &sumError);
  // Only a real failure stops here. A NULL sum, when no bundle is stale, passes on and counts as 0
  // in the total below.
  if (!bundled && !sumError.domain.empty()) {
    if (error) *error = sumError;
    return std::nullopt;
  }
  return *rawEvents + bundled.value_or(0);
}

std::optional<bool> VUZDatabase::isQueuedBundleTableEmpty(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const auto answer = integerForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
  return answer ? std::optional<bool>(*answer != 0) : std::nullopt;
}

std::optional<double> VUZDatabase::queryLatestBundleTime(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  // An empty queue gives none, as MAX is then NULL; it does not mean a time of 0.
  const auto value = s ? s->numberForQuery("SELECT MAX(bundle_end_timestamp) FROM queue", {}, error) : std::nullopt;
  return value ? std::optional<double>(value->numberAsDouble()) : std::nullopt;
}

std::optional<bool> VUZDatabase::containsRealtimeBundlesWithError(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Looks at the flag stored with the row, so no bundle has to be inflated.
  const auto answer =
      integerForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)", {}, error);
  return answer ? std::optional<bool>(*answer != 0) : std::nullopt;
}
