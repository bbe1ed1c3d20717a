#pragma once
// VUZDatabase: the measurement database, one SQLite file
// ("rarure-app-measurement.sql" under the measurement folder) holding what
// the measurement engine keeps between runs besides its persisted state: the
// single application-metadata row (bundle bookkeeping, daily event counters,
// the stored remote configuration), raw events with their shared metadata,
// per-name event aggregates, the upload queue of finished bundles, user
// properties, audience filters and results, purchase and subscription keys,
// conditional user properties, on-device measurement values and diagnostics
// counters. It sits on VUZSqliteStore, which owns the connection, schema
// upkeep, statements and transactions; this class adds the schema, the typed
// records and each table's rules.
//
// Errors. Every operation answers false, none or null on failure and fills the
// optional error out-parameter with an error of the measurement domain
// (VUZErrors.h): code 1 a bad argument, 2 a wrong state, 3 an SQLite failure
// or a record that cannot be represented; the store's own errors pass through
// unchanged. Once the database is not open (a failed reset, a schema that
// could not be made) every operation fails with code 2 "Database is not open".
//
// Rows that cannot be read. A raw event or a queued bundle whose stored bytes
// no longer read back is removed by the reading that meets it, inside the
// transaction that reading runs in (a savepoint of the caller's), reported
// (level 4, 12060 / 12061) and counted in "diagnostics_signals" as
// "event_dropped_count" / "corrupt" (one per raw event, a bundle's event
// count per bundle), so that it can never hold up bundling or the upload.
//
// Limits. Every list of keys (row IDs, filters, audience IDs) goes into the
// SQL as bound parameters, never as text; long lists are deleted in chunks
// within one savepoint. Prefix and origin matches are exact (no LIKE
// wildcards, case kept). Stored bundles are inflated to at most
// VUZDatabaseMaxBundleBytes, and a bundle whose encoding is larger is refused
// on insertion.
//
// Reads kept. Inside a transaction the reads every stored event makes (the
// daily counts, a name's aggregates, the user properties) are kept and
// handed out again, as new objects, while the connection reports their
// table unchanged (sqlite::Connection::tableGeneration: a write to it by any
// statement of this connection, through this class, the store or SQL text;
// any rollback, to a savepoint too; another connection's commit). So they
// hold from one transaction to the next, as lone events commit one by one.
// A daily counts update keeps what it wrote. Nothing is read from what was
// kept outside a transaction, nor is a read kept that reported an
// unreadable value.
//
// Thread-safety: none. The database is used from the measurement worker
// queue only; a multi-step change runs inside one performTransaction block
// (a nested call runs as a savepoint of the outer transaction). Every public
// operation checks that (dispatch::SequenceChecker): the first binds the
// database to its caller's queue, and any other queue aborts a debug build.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dispatch/SequenceChecker.h"
#include "foundation/Error.h"
#include "foundation/KeyedHash.h"
#include "foundation/Value.h"
#include "measurement/core/VUZErrorEvents.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/VUZSqliteStore.h"

class VUZAppMetadata;
class VUZConditionalUserProperty;
class VUZDailyCounts;
class VUZEvent;
class VUZEventAggregates;
class VUZEventFilter;
class VUZFilterResult;
class VUZPersistedConfig;
class VUZPropertyFilter;
class VUZRawEventData;
class VUZUserAttribute;
class VUZValue;

inline constexpr std::string_view VUZDatabaseFileName = "rarure-app-measurement.sql";

// Table limits.
inline constexpr std::int32_t VUZDatabaseRawEventsMetadataMaxCount = 100000;
inline constexpr std::int32_t VUZDatabaseRawEventsSelectLimit = 1000;
inline constexpr std::int32_t VUZDatabaseAllUserAttributeMaxCount = 1000;
inline constexpr std::int32_t VUZDatabaseUserAttributePerOriginMaxCount = 25;
inline constexpr std::int32_t VUZDatabasePurchaseTransactionsMaxCount = 1000;
inline constexpr std::int32_t VUZDatabaseConditionalUserPropertyMaxCount = 1000;
inline constexpr std::int32_t VUZDatabaseODMValuesMaxCount = 10;
// The largest bundle encoding stored or inflated back (32 MiB): a bundle of
// 1000 events within the largest batch size the settings allow is far smaller.
inline constexpr std::size_t VUZDatabaseMaxBundleBytes = 32u * 1024 * 1024;
// The largest remote configuration encoding stored or read back (1 MiB). The
// stored one is decoded and parsed at every start, at a cost of tens of times
// its size in memory, so that a configuration of a million settings would
// hold the start for seconds and a gigabyte.
inline constexpr std::size_t VUZDatabaseMaxRemoteConfigBytes = 1024u * 1024;
// The most memory a configuration, stored or fetched, may take once decoded:
// its wire size does not bound it (a program entity of 4 wire bytes becomes a
// record of about 150), and everything that loads it (the copy of its
// program, the program's conversion and its runs) must stay within the
// program runtime's heap cap.
inline constexpr std::size_t VUZRemoteConfigMaxDecodedBytes = 24u * 1024 * 1024;
// The configuration the bytes hold, decoded within
// VUZRemoteConfigMaxDecodedBytes; null when they do not decode, or when the
// decode stopped at that bound (then `*tooLarge` is true). Any thread.
std::shared_ptr<ANMPBMeasurementConfig> VUZMeasurementConfigFromBytes(std::span<const std::uint8_t> bytes,
                                                                      bool* tooLarge = nullptr);

// Names of the on-device measurement values.
inline constexpr std::string_view VUZDatabaseODM1Value = "odm1_value";
inline constexpr std::string_view VUZDatabaseODM1SessionValue = "odm1_session_value";
inline constexpr std::string_view VUZDatabaseODM1GroupID = "odm1_group_id";
inline constexpr std::string_view VUZDatabaseODM2Value = "odm2_value";
inline constexpr std::string_view VUZDatabaseODM2ValueCohort = "odm2_value_cohort";
inline constexpr std::string_view VUZDatabaseODM2GroupID = "odm2_group_id";
inline constexpr std::string_view VUZDatabaseODFAppInstallationID = "odf_app_installation_id";
inline constexpr std::string_view VUZDatabaseODFMatchingID = "odf_matching_id";

// Columns of "diagnostics_signals".
inline constexpr char VUZDiagnosticsSignalsTableColumnSignalName[] = "signal_name";
inline constexpr char VUZDiagnosticsSignalsTableColumnMetadata[] = "metadata";
inline constexpr char VUZDiagnosticsSignalsTableColumnCount[] = "count";

// Diagnostics signal names.
inline constexpr char VUZDiagnosticsSignalEventDropCount[] = "event_dropped_count";
inline constexpr char VUZDiagnosticsSignalAppDelegateProxy[] = "appdelegate_proxy";
inline constexpr char VUZDiagnosticsSignalAAAVersion[] = "aaa_version";
inline constexpr char VUZDiagnosticsSignalASIVersion[] = "asi_version";
inline constexpr char VUZDiagnosticsSignalATTVersion[] = "att_version";
inline constexpr char VUZDiagnosticsSignalAutoScreen[] = "auto_screen";
inline constexpr char VUZDiagnosticsSignalConversionDowngrade[] = "conversion_downgrade";
inline constexpr char VUZDiagnosticsSignalHandleOpenURL[] = "handle_open_url";
inline constexpr char VUZDiagnosticsSignalHandleUserActivity[] = "handle_user_activity";
inline constexpr char VUZDiagnosticsSignalInvalidConsentStatus[] = "invalid_consent_status";
inline constexpr char VUZDiagnosticsSignalInvalidConsentType[] = "invalid_consent_type";
inline constexpr char VUZDiagnosticsSignalODCVersion[] = "odc_version";
inline constexpr char VUZDiagnosticsSignalObjCFlag[] = "objc_flag";
inline constexpr char VUZDiagnosticsSignalParamDropCount[] = "param_dropped_count";
inline constexpr char VUZDiagnosticsSignalODM1SSCount[] = "odm1_ss_count";
// Diagnostics metadata values (the three of parameter problems are in VUZErrorEvents.h).
inline constexpr char VUZDiagnosticsSignalMetadataExpired[] = "expired";
inline constexpr char VUZDiagnosticsSignalMetadataEnabled[] = "enabled";
inline constexpr char VUZDiagnosticsSignalMetadataDisabled[] = "disabled";
inline constexpr char VUZDiagnosticsSignalMetadataBlocklisted[] = "blocklisted";
inline constexpr char VUZDiagnosticsSignalMetadataEventCardinalityExceeded[] = "event_cardinality_exceeded";
inline constexpr char VUZDiagnosticsSignalMetadataInvalidEventName[] = "invalid_event_name";
inline constexpr char VUZDiagnosticsSignalMetadataNotSafelisted[] = "not_safelisted";
inline constexpr char VUZDiagnosticsSignalMetadataQuotaExceeded[] = "quota_exceeded";
inline constexpr char VUZDiagnosticsSignalMetadataManual[] = "manual";
inline constexpr char VUZDiagnosticsSignalMetadataFail[] = "fail";
inline constexpr char VUZDiagnosticsSignalMetadataNoCache[] = "no_cache";
inline constexpr char VUZDiagnosticsSignalMetadataNoClient[] = "no_client";
inline constexpr char VUZDiagnosticsSignalMetadataNoPayload[] = "no_payload";
inline constexpr char VUZDiagnosticsSignalMetadataNoURL[] = "no_url";
inline constexpr char VUZDiagnosticsSignalMetadataPostpone[] = "postpone";
inline constexpr char VUZDiagnosticsSignalMetadataSuccess[] = "success";
inline constexpr char VUZDiagnosticsSignalMetadataUnsupported[] = "unsupported";
// Rows removed because their stored bytes no longer read back.
inline constexpr char VUZDiagnosticsSignalMetadataCorrupt[] = "corrupt";

// Turns a row (column name -> value, null for SQL NULL, "rowid" included)
// into a record, or null (with the reason in the error) when it cannot.
using VUZCreateDataTypeBlock = std::function<ns::Value(const VUZRecord& row, ns::Error* error)>;

// Offered one stored raw event; answers false to stop the reading.
using VUZRawEventBlock = std::function<bool(const std::shared_ptr<VUZRawEventData>& rawEvent)>;

// A queued bundle as the upload reads it: the decoded bundle (its retry field
// holding the failed attempts) and its row. Read for an upload, the events
// may stay encoded: then `bundle` holds none and `encodedEvents` holds them
// as whole events fields (VUZPartEncodedFields), `encodedEventCount` of them,
// to be put back into the bundle's encoding (VUZSpliceEncodedFields).
// Fields the upload leaves as they are may stay outside `bundle` too, as
// stored (`keptFields`, VUZPartKeptFields), merged back with its encoding
// by VUZMergeEncodedFields.
struct VUZBundleRowIDPair {
  std::shared_ptr<ANMPBMeasurementBundle> bundle;
  std::int64_t rowID = 0;
  ns::Data encodedEvents{};
  std::int64_t encodedEventCount = 0;
  ns::Data keptFields{};
};

// Answers for a bundle field's tag whether the reader leaves that field as it is.
using VUZKeptBundleField = std::function<bool(std::uint32_t tag)>;
// What a reading of queued rows decoded last, and from which bytes: a row
// whose fields to decode are those same bytes gets a copy instead (rows of
// one template mostly are, once the fields left as stored are apart).
struct VUZBundleDecodeMemo {
  ns::Data bytes;
  std::shared_ptr<ANMPBMeasurementBundle> bundle;
};

// Whether VUZDatabase::performTransaction reports a transaction that could
// not begin.
enum class VUZTransactionFailureReport { Always, OnlyOnceBegun };

class VUZDatabase {
 public:
  // ---- Lifecycle ----

  // Opens (making it when missing) the database file of that name in the
  // measurement folder and brings its schema up to date. Null on failure: an
  // empty name is code 1 "Received empty database name in init"; otherwise
  // the failure of the steps of initializeDatabaseResourcesWithContext.
  static std::shared_ptr<VUZDatabase> initWithDatabaseName(const std::string& name,
                                                           std::shared_ptr<VUZPersistedConfig> persistedConfig,
                                                           ns::Error* error);
  ~VUZDatabase();
  VUZDatabase(const VUZDatabase&) = delete;
  VUZDatabase& operator=(const VUZDatabase&) = delete;

  // Deletes the file (with its journal) and makes it again, empty but for a
  // fresh metadata row; also the way back for a database that failed to
  // open. A close or removal that fails is code 2 "Failed to delete database
  // data", after which the file is opened again as it is.
  bool reset(ns::Error* error);
  // The shutdown's last step: closes the file. Every later operation finds
  // the database not open (code 2) and changes nothing.
  void closeForShutdown();
  // Runs the block in one exclusive transaction (a savepoint inside another
  // one): its work is kept when it answers true. A failure is reported (level
  // 1, 12056) and answers false; nothing of the block remains. With
  // OnlyOnceBegun a transaction that could not begin (the block never ran)
  // is not reported: for a caller that tries its work again in a
  // transaction that reports it.
  bool performTransaction(const std::function<bool()>& block);
  bool performTransaction(VUZTransactionFailureReport report, const std::function<bool()>& block);

  // The steps of opening and reset. A store is opened on the path; the
  // fourteen tables are made or brought up to date, then the metadata row.
  // When the tables cannot be made (level 1, 12002) the store is closed
  // first; only a file whose tables are unlike their description (not a busy
  // lock, a full disk or another passing failure) is then moved aside with
  // its journal to "<file>.corrupt" (as the store moves a damaged file, with
  // its report; level 4, 12003 when that fails), and a fresh file is made and
  // ensured once more at once. On failure no store is kept.
  bool initializeDatabaseResourcesWithContext(const std::string& context, const std::string& databasePath,
                                              ns::Error* error);
  bool ensureAllTables();
  // The metadata row with every value 0, unless there is one.
  bool initializeAppMetadata();

  // The store of the open file; null when the database is not open.
  const std::shared_ptr<VUZSqliteStore>& sqliteStore() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return sqliteStore_;
  }
  const std::shared_ptr<VUZPersistedConfig>& persistedConfig() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return persistedConfig_;
  }
  // While a transaction runs on the open store: the connection's generation
  // of the table (sqlite::Connection::tableGeneration), under which what was
  // read from it may be kept until it moves. None outside a transaction.
  std::optional<std::uint64_t> generationOfTableInTransaction(std::string_view tableName) const;
  // The remote settings the database reads (limits, times, the diagnostics
  // switch): those its owner handed it, else the measurement code's
  // (VUZMeasurementRemoteConfig: the built-in defaults while no engine named
  // any). Any thread.
  void setRemoteSettings(std::shared_ptr<VUZRemoteSettings> settings);
  std::shared_ptr<VUZRemoteSettings> remoteSettings() const;

  // ---- Generic record operations ----

  // Every row (limit -1) or the first `limit` rows by rowid, through the
  // block; rows it turns down are skipped.
  std::optional<ns::Array> allDataTypesFromTableWithName(const std::string& tableName, std::int64_t tableLimit,
                                                         ns::Error* error, const VUZCreateDataTypeBlock& block);
  // The rows whose column holds the value, through the block. Rows that came
  // back but none of which the block took: code 2 "Failed to initialize data
  // types from dictionaries".
  std::optional<ns::Array> dataTypesFromTableWithName(const std::string& tableName, const std::string& columnName,
                                                      const ns::Value& columnValue, ns::Error* error,
                                                      const VUZCreateDataTypeBlock& block);
  // INSERT OR REPLACE of the row.
  bool insertDataType(const VUZRecord& dataType, const std::string& tableName, ns::Error* error);
  // INSERT OR REPLACE within the table's cap: a new key is taken while the
  // table holds fewer than `tableLimit` rows (-1: no cap), an existing key is
  // always replaced; a new key at the cap is code 2 "Failed to insert data
  // type. Table is full" and nothing is evicted.
  bool upsertDataType(const VUZRecord& dataType, const std::string& tableName, const std::string& columnName,
                      const ns::Value& columnValue, std::int64_t tableLimit, ns::Error* error);
  // Sets the given columns of the rows whose key column holds the value;
  // none there is code 2 "Failed to update record. Item doesn't exist".
  bool updateDataType(const VUZRecord& dataType, const std::string& tableName, const std::string& columnName,
                      const ns::Value& columnValue, ns::Error* error);

  // ---- Application metadata ----

  std::shared_ptr<VUZAppMetadata> queryAppMetadata(ns::Error* error);
  // Writes the bundle bookkeeping only; daily counters and configuration stay.
  bool updateAppMetadata(const std::shared_ptr<VUZAppMetadata>& appMetadata, ns::Error* error);
  // The stored counters; a column not holding a number reads 0 (the day:
  // today, by the persisted midnight offset). The stored day is answered as
  // stored: moving to a new day is the record's increments' business.
  std::shared_ptr<VUZDailyCounts> dailyCounts(ns::Error* error);
  bool updateDailyCounts(const std::shared_ptr<VUZDailyCounts>& dailyCounts, ns::Error* error);
  // floor((now - midnight offset) / 86400).
  std::int32_t currentDay();

  // ---- Raw events and their metadata ----

  // Stores the metadata once under its fingerprint (the last 8 bytes of the
  // MD5 of its encoding); a known one answers true at once. A new one when
  // 100,000 are stored is code 2 "Failed to insert data type. Table is full".
  // On success `fingerprint` (when given) receives the fingerprint, so that
  // the caller need not encode the metadata again to file its event under it.
  bool insertIfNotExistsRawEventMetadata(const std::shared_ptr<ANMPBMeasurementBundle>& metadata, ns::Error* error,
                                         std::int64_t* fingerprint = nullptr);
  // The same for a template already encoded (an empty encoding is refused).
  bool insertIfNotExistsRawEventMetadataEncoding(const ns::Data& encoding, ns::Error* error,
                                                 std::int64_t* storedFingerprint = nullptr);
  // Null when missing or when the stored bytes do not decode.
  std::shared_ptr<ANMPBMeasurementBundle> queryRawEventsMetadataWithFingerprint(std::int64_t fingerprint,
                                                                                ns::Error* error);
  bool deleteRawEventMetadataWithMetadataFingerprint(std::int64_t fingerprint, ns::Error* error);
  // Removes the metadata no raw event uses.
  bool deleteUnusedRawEventsMetadata(ns::Error* error);

  // A new row: the event's name, time, fingerprint, its encoding without the
  // name (origin in "_o") and the real-time flag.
  bool insertRawEvent(const std::shared_ptr<VUZEvent>& event, std::int64_t metadataFingerprint, bool isRealtime,
                      ns::Error* error);
  // Rewrites the encoding of the row of the record's row ID (which must
  // exist); its name, time, fingerprint and real-time flag stay.
  bool updateRawEvent(const std::shared_ptr<VUZRawEventData>& rawEventData, ns::Error* error);
  // Up to 1000 rows of the fingerprint, oldest first, each offered to the
  // filter (null: take all), which ends the reading at the first row it
  // refuses. Rows that cannot be read are removed (see the top). Null when
  // the query fails, or when rows came back that could neither be read nor
  // removed (the last reason in the error).
  std::optional<std::vector<std::shared_ptr<VUZRawEventData>>> rawEventsWithMetadataFingerprint(
      std::int64_t fingerprint, ns::Error* error, const VUZRecordFilter& eventFilter);
  // Every row by rowid, up to "measurement.store.max_stored_events_per_app";
  // rows that cannot be read are left out.
  std::optional<std::vector<std::shared_ptr<VUZRawEventData>>> allRawEventsWithError(ns::Error* error);
  // The rows whose timestamp is at least minimumTimestamp, oldest row first,
  // read pageSize rows at a time so that memory stays bounded whatever the
  // table holds. Each page is read whole before the block sees its first
  // row, so the block may rewrite the row it is given (updateRawEvent). The
  // block answers false to stop. Rows that cannot be read are skipped (the
  // bundler removes them). False, with the error, when a page cannot be
  // read; the rows handed over before it stay handed over.
  bool enumerateRawEventsWithMinimumTimestamp(double minimumTimestamp, std::int32_t pageSize,
                                              const VUZRawEventBlock& block, ns::Error* error);
  // The timestamp of the oldest row (by rowid) of that name; none without an
  // error when there is none.
  std::optional<double> timestampOfFirstRawEventWithName(const std::string& name, ns::Error* error);
  // A row back into a record; null with the reason when it cannot be read.
  static std::shared_ptr<VUZRawEventData> rawEventDataFromDictionary(const VUZRecord& row, ns::Error* error);
  // The fingerprint of the oldest raw event; none without an error when
  // there are no raw events.
  std::optional<std::int64_t> nextMetadataFingerprintToProcess(ns::Error* error);
  std::optional<bool> containsRawEventWithMetadataFingerprint(std::int64_t fingerprint, ns::Error* error);
  std::optional<bool> containsRealtimeRawEventsWithError(ns::Error* error);
  std::optional<bool> isRawEventsTableEmpty(ns::Error* error);
  // None without an error when there are no raw events.
  std::optional<double> queryLatestRawEventTime(ns::Error* error);
  // None without an error when no raw event has that row ID.
  std::optional<double> queryRawEventTimeWithRowID(std::int64_t rowID, ns::Error* error);
  // Deletes every raw event up to the row ID, whatever its fingerprint: the
  // bundler passes the last row of a run of consecutive rows that starts at
  // the oldest row, so no other fingerprint's row lies below it.
  bool deleteRawEventsWithMaxRowID(std::int64_t maxRowID, ns::Error* error);
  // Keeps the newest (max stored events - 1) rows; the number deleted. Below
  // the limit it costs two lookups in the rowid index, not a walk over the
  // rows kept.
  std::optional<std::int64_t> deleteRawEventsOverAbsoluteLimit(ns::Error* error);
  // Deletes raw events further than maxAge seconds from now either way (a
  // clock set back counts), then the metadata no raw event uses.
  bool deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, ns::Error* error);

  // ---- Upload queue ----

  // Stores the bundle gzip-compressed. Needs an encoding (of at most
  // VUZDatabaseMaxBundleBytes), an app ID and an end time of at least 1 ms.
  // Stale data is deleted first when it is time to (maybeDeleteStaleData);
  // a failure there is reported (level 4, 12059) and undone, and the bundle
  // is stored all the same.
  bool insertBundle(const std::shared_ptr<ANMPBMeasurementBundle>& bundle, bool isRealtime, ns::Error* error);
  // The same, for a bundle whose events come already encoded besides those
  // it holds: `encodedEvents` are whole events fields (VUZAppendMessageField)
  // of `encodedEventCount` events, stored where the encoder writes them.
  bool insertBundle(const std::shared_ptr<ANMPBMeasurementBundle>& bundle, bool isRealtime,
                    std::span<const std::uint8_t> encodedEvents, std::int64_t encodedEventCount, ns::Error* error);
  // The oldest bundles within the limits: the first readable one always,
  // later ones while the total of their uncompressed encodings stays within
  // sizeLimit; the first that does not fit ends the walk. Rows that cannot
  // be read are removed (see the top).
  std::optional<std::vector<VUZBundleRowIDPair>> queryBundlesWithCountLimit(std::int64_t countLimit,
                                                                            std::int64_t sizeLimit, ns::Error* error);
  // The same for an upload, which sends the events as they are stored: a
  // bundle whose events all hold only what the writers write
  // (VUZArePlainEncodedEvents) keeps them encoded, and with them the other
  // fields `kept` accepts that re-encode as stored (VUZPartKeptFields); the
  // others are decoded whole, as above. Which rows are read, kept or removed
  // is the same.
  std::optional<std::vector<VUZBundleRowIDPair>> queryBundlesForUploadWithCountLimit(
      std::int64_t countLimit, std::int64_t sizeLimit, ns::Error* error, const VUZKeptBundleField& kept = {});
  std::optional<std::vector<VUZBundleRowIDPair>> queryBundlesWithRowIDs(const std::vector<std::int64_t>& rowIDs,
                                                                        ns::Error* error);
  // Adds one failed attempt to each row; a row at INT32_MAX stays there
  // (reported once per call, level 1, 12054).
  bool incrementRetryCounterForBundlesWithIDs(const std::vector<std::int64_t>& rowIDs, ns::Error* error);
  bool deleteBundlesWithRowIDs(const std::vector<std::int64_t>& rowIDs, ns::Error* error);
  // At most once per "measurement.upload.stale_data_deletion_interval":
  // deletes raw events and bundles older than "measurement.upload.max_queue_time"
  // and counts the events dropped ("event_dropped_count" / "expired") when
  // diagnostics are on. True when it ran, false when it was not yet time;
  // none when a step failed (the time of the last run is then kept).
  std::optional<bool> maybeDeleteStaleData(ns::Error* error);
  bool deleteStaleBundlesOlderThanMaxAge(double maxAge, ns::Error* error);
  // Stale raw events plus the events of stale bundles.
  std::optional<std::int64_t> totalStaleEventCountOlderThanMaxAge(double maxAge, ns::Error* error);
  std::optional<bool> isQueuedBundleTableEmpty(ns::Error* error);
  std::optional<double> queryLatestBundleTime(ns::Error* error);
  std::optional<bool> containsRealtimeBundlesWithError(ns::Error* error);

  // ---- User properties ----

  std::shared_ptr<VUZUserAttribute> userAttributeWithName(const std::string& name, ns::Error* error);
  std::optional<bool> containsUserAttributeWithName(const std::string& name, ns::Error* error);
  // Properties whose name does not start with "_".
  std::optional<std::int64_t> publicUserAttributeCount(ns::Error* error);
  std::optional<std::int64_t> userAttributeCountForOrigin(const std::string& origin, ns::Error* error);
  // Up to 1000 by rowid; without internal ones: no name starting with "_" or
  // a reserved prefix, none of the internal user-property table's names.
  std::optional<std::vector<std::shared_ptr<VUZUserAttribute>>> userAttributesIncludingInternal(bool includeInternal,
                                                                                                ns::Error* error);
  // Names starting with "_ltv_" (exactly, case kept), newest set first; null
  // when a row does not read.
  std::optional<std::vector<std::shared_ptr<VUZUserAttribute>>> allLifetimeValueUserAttributes(ns::Error* error);
  bool updateUserAttribute(const std::shared_ptr<VUZUserAttribute>& userAttribute, ns::Error* error);
  bool deleteUserAttributeWithName(const std::string& name, ns::Error* error);

  // ---- Audience filters and results ----

  std::optional<std::vector<std::shared_ptr<VUZEventFilter>>> eventFiltersForEventName(const std::string& eventName,
                                                                                       ns::Error* error);
  std::optional<std::vector<std::shared_ptr<VUZPropertyFilter>>> propertyFiltersForPropertyName(
      const std::string& propertyName, ns::Error* error);
  // The same rows as one list shared with later calls, for the evaluator,
  // which asks for the filters of every bundled event: while a name's rows
  // read back with the same columns in the same order, every call hands out
  // the same list (its rows and their kept forms included), never changed
  // once handed out; null, with `error`, on failure.
  using VUZEventFilterList = std::vector<std::shared_ptr<VUZEventFilter>>;
  using VUZPropertyFilterList = std::vector<std::shared_ptr<VUZPropertyFilter>>;
  std::shared_ptr<const VUZEventFilterList> sharedEventFiltersForEventName(const std::string& eventName,
                                                                          ns::Error* error);
  std::shared_ptr<const VUZPropertyFilterList> sharedPropertyFiltersForPropertyName(const std::string& propertyName,
                                                                                   ns::Error* error);
  // One row per filter; the first failure stops (earlier rows stay written:
  // run it inside a transaction).
  bool updateEventFilters(const std::vector<std::shared_ptr<VUZEventFilter>>& eventFilters, ns::Error* error);
  bool updatePropertyFilters(const std::vector<std::shared_ptr<VUZPropertyFilter>>& propertyFilters,
                             ns::Error* error);
  // Deletes the rows of the filters' (audience ID, filter ID) pairs, any number
  // of them, all or none.
  bool deleteEventFilters(const std::vector<std::shared_ptr<VUZEventFilter>>& eventFilters, ns::Error* error);
  bool deletePropertyFilters(const std::vector<std::shared_ptr<VUZPropertyFilter>>& propertyFilters,
                             ns::Error* error);
  bool deleteAllEventFilters(ns::Error* error);
  bool deleteAllPropertyFilters(ns::Error* error);
  // Each audience ID of either filter table once.
  std::optional<std::vector<std::int32_t>> allAudienceIDs(ns::Error* error);
  // Audience ID -> the IDs of its session-scoped filters.
  std::optional<std::map<std::int32_t, std::vector<std::int32_t>>> allSessionScopedFilters(ns::Error* error);
  std::optional<std::map<std::int32_t, std::shared_ptr<VUZFilterResult>>> allFilterResults(ns::Error* error);
  std::shared_ptr<VUZFilterResult> filterResultForAudienceID(std::int32_t audienceID, ns::Error* error);
  // The same row read into the caller's `current` and `previous` (each none
  // when the column holds no blob; a buffer they hold is reused), for the
  // evaluator, which reads the rows of every event's audiences: true for a
  // row, false (both none) for no row; none (both none), with `error`, when
  // the query fails.
  std::optional<bool> readFilterResultForAudienceID(std::int32_t audienceID, std::optional<ns::Data>& current,
                                                    std::optional<ns::Data>& previous, ns::Error* error);
  bool updateFilterResults(const std::vector<std::shared_ptr<VUZFilterResult>>& filterResults, ns::Error* error);
  // One result row from bytes the caller keeps (the evaluator encodes every
  // event's rows into one buffer it reuses); a missing or empty previous is NULL.
  bool updateFilterResult(std::int32_t audienceID, std::span<const std::uint8_t> currentResults,
                          const std::optional<ns::Data>& previousResults, ns::Error* error);
  bool deleteFilterResults(const std::vector<std::shared_ptr<VUZFilterResult>>& filterResults, ns::Error* error);

  // ---- Purchases and subscriptions ----

  // True when the key was new and is now stored (the 1000 newest are kept);
  // false for an empty or known key.
  std::optional<bool> insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint, ns::Error* error);
  // Whether the fingerprint is stored (an empty one never is).
  std::optional<bool> containsPurchaseFingerprint(const std::string& fingerprint, ns::Error* error);
  // The same without the trim: the caller trims with deleteSubscriptionsOverLimit.
  std::optional<bool> insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID, ns::Error* error);
  // Whether the ID is stored (an empty one never is).
  std::optional<bool> containsSubscriptionID(const std::string& subscriptionID, ns::Error* error);
  std::optional<std::int64_t> deleteSubscriptionsOverLimit(ns::Error* error);

  // ---- Conditional user properties ----
  // A row one of whose stored events does not decode is reported (level 1,
  // 11009, with its name and origin): the queries of several rows leave it
  // out, the read by name gives it without that event (so that clearing the
  // name removes it).

  std::shared_ptr<VUZConditionalUserProperty> conditionalUserPropertyWithName(const std::string& name,
                                                                              ns::Error* error);
  // Replaces the row of the name whole (columns the record leaves out become NULL).
  bool updateConditionalUserProperty(const std::shared_ptr<VUZConditionalUserProperty>& property, ns::Error* error);
  bool deleteConditionalUserPropertyWithName(const std::string& name, ns::Error* error);
  std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>> timedOutConditionalUserPropertiesWithError(
      ns::Error* error);
  std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>> expiredConditionalUserPropertiesWithError(
      ns::Error* error);
  std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>>
  triggeredConditionalUserPropertiesWithEventName(const std::string& eventName, ns::Error* error);
  // Rows of exactly that origin whose names start with exactly that prefix
  // (an empty one: any); both empty: every row.
  std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>> conditionalUserPropertiesWithPrefix(
      const std::string& prefix, const std::string& origin, ns::Error* error);
  // The rows the condition selects (with its parameters); null when one does not read.
  std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>> conditionalUserPropertiesWithCondition(
      const std::string& condition, const ns::Array& parameterValues, ns::Error* error);

  // ---- On-device measurement values ----

  // A copy of the row ("rowid", "name", "value", "set_timestamp"); none when missing.
  std::optional<ns::Dictionary> ODMValueWithName(const std::string& name, ns::Error* error);
  // Every row (at most VUZDatabaseODMValuesMaxCount) by name, in one read;
  // none with an error on failure.
  std::optional<std::map<std::string, ns::Dictionary>> allODMValues(ns::Error* error);
  bool updateODMValue(const std::string& value, const std::string& name, double setTimestamp, ns::Error* error);
  bool deleteODMValueWithName(const std::string& name, ns::Error* error);

  // ---- Remote configuration ----

  // Stores the encoded configuration with now as its time. An encoding
  // larger than VUZDatabaseMaxRemoteConfigBytes is refused (code 1) and the
  // stored one stays.
  bool updateRemoteConfig(const std::shared_ptr<ANMPBMeasurementConfig>& config, ns::Error* error);
  bool updateRemoteConfigSuccessfulTimestamp(double timestamp, ns::Error* error);
  // Null without an error when none is stored; stored bytes that do not
  // decode are code 2 "Remote config data is corrupted", and bytes whose
  // decode would take more than VUZRemoteConfigMaxDecodedBytes code 2
  // "Remote config data is too large once decoded". Stored bytes larger
  // than VUZDatabaseMaxRemoteConfigBytes (kept before the cap existed) are
  // not read: they are dropped with their time, so that the next fetch comes
  // at once, and answered with code 2.
  std::shared_ptr<ANMPBMeasurementConfig> queryMeasurementConfigWithError(ns::Error* error);
  std::optional<double> lastRemoteConfigUpdateTimestamp(ns::Error* error);

  // ---- Event aggregates ----

  std::shared_ptr<VUZEventAggregates> eventAggregatesWithName(const std::string& name, ns::Error* error);
  // Null without an error when there is no snapshot table.
  std::shared_ptr<VUZEventAggregates> eventAggregatesSnapshotWithName(const std::string& name, ns::Error* error);
  std::shared_ptr<VUZEventAggregates> eventAggregatesWithName(const std::string& name, const std::string& tableName,
                                                              ns::Error* error);
  std::optional<std::vector<std::shared_ptr<VUZEventAggregates>>> allEventAggregates(ns::Error* error);
  bool updateEventAggregates(const std::shared_ptr<VUZEventAggregates>& aggregates, ns::Error* error);
  // Names that do not start with "_".
  std::optional<std::int64_t> publicEventCount(ns::Error* error);
  bool clearCurrentSessionCounts(ns::Error* error);
  bool deleteAllEventAggregates(ns::Error* error);
  bool deleteAllEventAggregatesInSnapshot(ns::Error* error);
  // "events_snapshot" made afresh as a copy of "events" (level 4, 12058 when
  // it cannot be made); all or nothing.
  bool createEventsSnapshotTable(ns::Error* error);
  // "events" takes the snapshot's rows (by column name, so columns added to
  // "events" since the snapshot was taken do not matter), keeping a current
  // first-open record the snapshot lacks; the snapshot is emptied. All or
  // nothing: a failed step leaves both tables as they were.
  bool restoreFromEventsSnapshotTable(ns::Error* error);

  // ---- Diagnostics signals ----

  bool incrementDiagnosticsSignalCountWithName(const std::string& name, const std::optional<std::string>& metadata,
                                               ns::Error* error) {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return incrementDiagnosticsSignalCountBy(1, name, metadata, error);
  }
  // Adds n (at least 1) to the counter of (name, metadata); no metadata counts as "".
  bool incrementDiagnosticsSignalCountBy(std::int64_t n, const std::string& name,
                                         const std::optional<std::string>& metadata, ns::Error* error);
  // Every counter row (with its "rowid"), and the table emptied.
  std::optional<std::vector<ns::Dictionary>> consumeDiagnosticsSignalsWithError(ns::Error* error);

 private:
  // The end of an update of the row whose column holds the value: true when
  // it changed a row; else the update's error, or code 2 "Failed to update
  // record. Item doesn't exist" when the row is not there.
  static bool updatedExistingRow(VUZSqliteStore& store, bool updated, const ns::Error& updateError,
                                 const std::string& tableName, const std::string& columnName,
                                 const ns::Value& columnValue, ns::Error* error);
  explicit VUZDatabase(std::shared_ptr<VUZPersistedConfig> persistedConfig);

  enum class TablesOutcome { Ready, Failed, MovedAside };

  // The open store, or null after code 2 "Database is not open".
  VUZSqliteStore* store(ns::Error* error);
  bool ensureAllTables(ns::Error* error);
  // Opens the store and ensures the tables; keeps the store only when Ready.
  TablesOutcome openStoreWithTables(const std::string& context, ns::Error* error);
  // Deletes the rows whose `column` holds one of the values, a chunk of bound
  // parameters at a time, all in one savepoint.
  bool deleteRowsInChunks(const std::string& tableName, const std::string& keyColumns, std::size_t keysPerRow,
                          const ns::Array& keyValues, ns::Error* error);
  // Removes rows that no longer read back, counts them as dropped events and
  // reports them; false when they could not be removed.
  bool removeUnreadableRows(const std::string& tableName, const std::vector<std::int64_t>& rowIDs,
                            std::int64_t droppedEvents, std::int64_t monitorCode, const ns::Error& reason);
  std::optional<std::vector<VUZBundleRowIDPair>> bundlePairsFromRows(const std::vector<VUZRecord>& rows,
                                                                     std::optional<std::int64_t> sizeLimit,
                                                                     bool keepEventsEncoded = false,
                                                                     const VUZKeptBundleField& kept = {});
  std::optional<std::vector<VUZBundleRowIDPair>> queryBundles(std::int64_t countLimit, std::int64_t sizeLimit,
                                                              bool keepEventsEncoded, ns::Error* error,
                                                              const VUZKeptBundleField& kept = {});
  std::optional<std::int64_t> integerForQuery(const std::string& query, const ns::Array& parameters,
                                              ns::Error* error);
  template <class Filter>
  bool updateFilters(const std::vector<std::shared_ptr<Filter>>& filters, ns::Error* error);
  template <class Filter>
  bool deleteFilters(const std::vector<std::shared_ptr<Filter>>& filters, ns::Error* error);
  template <class Filter>
  std::shared_ptr<const std::vector<std::shared_ptr<Filter>>> filtersForName(const std::string& name,
                                                                            ns::Error* error);
  // The filters' IDs and the names they are listed under come from the
  // configuration the server sends: their tables hash with the per-process key.
  template <class Filter>
  using LoadedFilters = std::unordered_map<std::uint64_t, std::shared_ptr<Filter>, ns::KeyedIntegerHash>;
  template <class Filter>
  LoadedFilters<Filter>& loadedFilters();
  // A name's list as last handed out, with the columns of its rows one after
  // another (audience ID, filter ID, name size and data size, four bytes
  // each, then the name and the data), which the rows read next are compared
  // with without visiting each row's objects.
  template <class Filter>
  struct KeptFilterList {
    std::shared_ptr<const std::vector<std::shared_ptr<Filter>>> filters;
    std::vector<std::uint8_t> columns;
  };
  template <class Filter>
  using FilterLists = std::unordered_map<std::string, KeptFilterList<Filter>, ns::KeyedTextHash, std::equal_to<>>;
  template <class Filter>
  FilterLists<Filter>& filterLists();
  std::optional<bool> containsKey(const std::string& tableName, const std::string& columnName, const std::string& key,
                                  ns::Error* error);
  std::optional<bool> insertIfNotDuplicateKey(const std::string& tableName, const std::string& columnName,
                                              const std::string& key, ns::Error* error);

  std::shared_ptr<VUZSqliteStore> sqliteStore_;
  std::shared_ptr<VUZPersistedConfig> persistedConfig_;
  VUZHandedRemoteSettings remoteSettings_;
  std::string databasePath_;
  dispatch::SequenceChecker sequenceChecker_;
  // The metadata template of the last stored event and its fingerprint: event
  // after event comes with the same one, whose digest need not be taken again.
  ns::Data lastMetadataEncoding_;
  std::int64_t lastMetadataFingerprint_ = 0;
  // The filter rows as last loaded, by audience ID and filter ID: every bundled
  // event queries the filters of its name, and a row that reads back with the
  // same columns is handed out again, its filter not decoded again. Bounded by
  // the stored rows (emptied when they are all replaced, and when it grows past
  // what a configuration may hold).
  LoadedFilters<VUZEventFilter> loadedEventFilters_;
  LoadedFilters<VUZPropertyFilter> loadedPropertyFilters_;
  // The list last handed out per name (names without rows are not kept): the
  // rows of the next query of the name are compared with it in order, column
  // by column, and while they all match it is handed out again. Bounded and
  // emptied with the rows above.
  FilterLists<VUZEventFilter> eventFilterLists_;
  FilterLists<VUZPropertyFilter> propertyFilterLists_;
  // Reads kept (see the top of this file), each under the generation of its
  // table it was read or written at.
  struct KeptDailyCounts {
    std::uint64_t generation = 0;
    std::array<std::int32_t, 7> values{};  // in VUZDailyCounts::initWithDay's order
  };
  std::optional<KeptDailyCounts> keptDailyCounts_;
  void keepDailyCounts(std::uint64_t generation, const VUZDailyCounts& counts);
  // By name; null for a name without a row. At most kKeptAggregateNames.
  static constexpr std::size_t kKeptAggregateNames = 64;
  std::uint64_t keptAggregatesGeneration_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const VUZEventAggregates>> keptAggregates_;
  void keepAggregates(const std::string& name, std::shared_ptr<const VUZEventAggregates> aggregates);
  // Every row's property, internal ones included (they do not change once made).
  std::uint64_t keptUserAttributesGeneration_ = 0;
  std::optional<std::vector<std::shared_ptr<VUZUserAttribute>>> keptUserAttributes_;
};

// ---- Converters ----

// The metadata row's bookkeeping columns, keyed by "rowid" "1".
std::optional<VUZRecord> VUZDictionaryFromAppMetadata(const std::shared_ptr<VUZAppMetadata>& appMetadata,
                                                      ns::Error* error);
// A raw event's row (no "rowid": inserting makes a new row).
std::optional<VUZRecord> VUZDictionaryFromRawEvent(const std::shared_ptr<VUZRawEventData>& rawEventData,
                                                   bool isRealtime, ns::Error* error);
// A string value's text, a double value's double, any other value's integer.
ns::Value VUZObjectFromValue(const std::shared_ptr<VUZValue>& value);
// An encoded Event message back into an event.
std::shared_ptr<VUZEvent> VUZEventFromNSData(const ns::Value& data, ns::Error* error);
// The encoding of the event's wire form; none when it cannot be encoded.
std::optional<ns::Data> ANMNSDataFromEvent(const std::shared_ptr<VUZEvent>& event);
// "rowid IN (?,?,...)", one placeholder per row ID (at least one).
std::optional<std::string> VUZStatementConditionWithRowIDs(const std::vector<std::int64_t>& rowIDs,
                                                           ns::Error* error);
// A queue row ("rowid", "data", "retry_count") as a pair; none with the
// reason when its data does not inflate (within VUZDatabaseMaxBundleBytes) or decode.
// With `keepEventsEncoded`, plain events stay encoded, and with them the
// fields `kept` accepts (see VUZBundleRowIDPair), decoded through `memo`
// when given.
std::optional<VUZBundleRowIDPair> VUZBundleRowIDSinglePair(const VUZRecord& row, ns::Error* error,
                                                           bool keepEventsEncoded = false,
                                                           const VUZKeptBundleField& kept = {},
                                                           VUZBundleDecodeMemo* memo = nullptr);
std::shared_ptr<VUZUserAttribute> VUZUserAttributeFromDictionary(const VUZRecord& row, ns::Error* error);
std::shared_ptr<VUZFilterResult> VUZFilterResultFromDictionary(const VUZRecord& row, ns::Error* error);
// A row as a property; none with the error when one of its stored events does
// not decode, or, when `keepUndecodableEvents`, without that event (the error
// still set).
std::shared_ptr<VUZConditionalUserProperty> VUZConditionalUserPropertyFromDictionary(
    const VUZRecord& row, ns::Error* error, bool keepUndecodableEvents = false);
std::shared_ptr<VUZEventAggregates> VUZEventAggregatesFromDictionary(const VUZRecord& row, ns::Error* error);
