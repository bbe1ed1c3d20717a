#pragma once
// VUZSqliteStore: one SQLite connection to one database file, and the small,
// schema-free layer the measurement databases keep their tables through:
// opening with an integrity check, declarative tables whose columns evolve,
// a rebuild of a table whose column types changed, cached statements, values
// bound and read as ns::Values, and nested transactions.
//
// Opening. The file's folder is made when missing. The store takes the
// database's lock file ("<path>.lock") before it touches the database, so one
// process at a time uses it: in another process the store does not open (code
// 2, reported at level 1 with code 34023); stores of this process share the
// lock. The connection waits up to a busy time-out for another connection's
// lock. The file is then checked ("PRAGMA integrity_check"). Only a file that
// cannot be used as it stands is replaced: one that is damaged or is not a
// database (SQLite's corrupt or not-a-database answer, or a check that finds
// problems), one this SQLite cannot read (a check that fails with a plain
// error, such as "unsupported file format"), and one this process may write
// that SQLite opens read-only (its header asks for a newer SQLite to write
// it). Such a file is moved aside, with its journal and write-ahead log, to
// "<path>.corrupt" (replacing an earlier one; level 1, code 34024) and a
// fresh database is made and checked once more. Any other failure (a lock
// held past the time-out, a full disk, no permission) fails the open and
// leaves the file as it was. Journal mode and synchronous setting stay at
// SQLite's defaults.
//
// Files. The database, its journal, write-ahead log and shared memory, the
// lock file and the ".corrupt" copy are readable and writable by the user
// alone (VUZMeasurementFileMode), and the folders holding them are the
// user's alone (VUZMeasurementFolderMode), whatever the umask; files and
// folders an older version made wider are narrowed when the store opens.
//
// Errors. Every operation answers false, none or an empty handle on failure
// and fills the optional error out-parameter with an error of the measurement
// domain (VUZErrors.h): code 1 for a bad argument, 2 for a wrong state (not
// open, a table missing or unlike its description), 3 for an SQLite failure
// or a transaction that could not be begun, ended or completed. An SQLite
// failure reads "Database operation "<operation>" failed with sqlite code <n>
// and error message "<text>"" and carries the monitor context
// "<operation>,<code>,A|NA" (A: the file is writable by this process). Any
// step of a statement that gives neither a row nor the end is such a failure.
//
// Values. Written: strings (bound with their length, so text holding NUL is
// kept whole), numbers (a double as REAL, a bool or integer as INTEGER), data
// (BLOB, copied) and null. Read back: INTEGER as an integer, REAL as a double,
// TEXT as a string (none when it is not UTF-8), BLOB as data (an empty blob as
// empty data, never none), NULL as null.
//
// Names. Table names, column names and conditions go into the SQL text as
// given: they come from the databases' own descriptions, never from outside.
//
// Thread-safety: none of its own. A store is used from one serial queue, its
// owner's; statements it hands out are used on that queue and dropped before
// the next operation. Every public operation checks that
// (dispatch::SequenceChecker: bound at the first, a debug build aborts on any
// other queue).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/SequenceChecker.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "sqlite/Connection.h"

// Column descriptions as the databases hand them in: ordered [name, definition]
// pairs, the definition being what follows the name in CREATE TABLE ("TEXT NOT
// NULL", "INTEGER"). The pair named "PRIMARY KEY" is a table constraint whose
// definition is the key list, "(audience_id, filter_id)".
using VUZColumnInfo = std::vector<std::pair<std::string, std::string>>;
// Column name to a new definition, for columns whose type changed.
using VUZModifyColumnInfo = std::map<std::string, std::string>;
// Column name to the statement that adds the column, in the order they are added.
using VUZAddOnColumns = std::vector<std::pair<std::string, std::string>>;
// A row: column name to value.
using VUZRecord = ns::Dictionary;
// Asked for each row read, with its index from 0; false stops the reading and
// drops that row.
using VUZRecordFilter = std::function<bool(std::int32_t index, const VUZRecord& record)>;

inline constexpr std::string_view VUZSqliteStorePrimaryKeyColumn = "PRIMARY KEY";
// How long a statement waits for another connection's lock.
inline constexpr int VUZSqliteStoreBusyTimeoutMilliseconds = 5000;

// The pairs in order, each pair whose name the modify map holds replaced by
// [name, new definition].
VUZColumnInfo VUZCorrectedColumnInfo(const VUZColumnInfo& columns, const VUZModifyColumnInfo& modify);

class VUZSqliteStore {
 public:
  // Opens and checks the database (see the top of this file); null on
  // failure: an empty path is code 1 "Received empty database path on init";
  // otherwise the error of the last attempt.
  static std::shared_ptr<VUZSqliteStore> initWithDatabasePath(const std::string& path, ns::Error* error);
  ~VUZSqliteStore();
  VUZSqliteStore(const VUZSqliteStore&) = delete;
  VUZSqliteStore& operator=(const VUZSqliteStore&) = delete;

  // The connection, null once closed.
  sqlite::Connection* sqliteHandle() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return connection_.get();
  }
  const std::string& databasePath() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return databasePath_;
  }
  // The label of the queue the store was made on; empty off any queue.
  const std::string& queueLabel() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return queueLabel_;
  }

  // Finalises every statement, closes the connection and lets go of the lock.
  // A close SQLite refuses is reported (level 1, code 34018) and answers false;
  // the connection is dropped either way. Every operation needing the
  // connection then fails with its code-2 error.
  bool closeDatabase();
  // Closes, then moves the file with its journal and write-ahead log aside to
  // "<path>.corrupt" (replacing an earlier copy), reported as a damaged file
  // is (level 1, code 34024). False (level 1, code 34018 or 34019) when the
  // close or the move failed. A new store is needed to use the path again.
  bool closeAndMoveDatabaseAside();
  // What became of the file when its owner could not make or check its tables.
  enum class FailedTablesOutcome { Kept, MovedAside, NotMoved };
  // Closes the store after its owner's tables failed with `tablesError`.
  // Tables unlike their description (code 2 of the measurement domain) make
  // the file useless: it is moved aside (closeAndMoveDatabaseAside; a damaged
  // schema text looks the same as a schema change, and the copy keeps the
  // rows). Any other failure (a busy lock, a full disk) keeps the file.
  FailedTablesOutcome closeAfterFailedTables(const ns::Error& tablesError);
  // Closes, then removes the file with its journal and write-ahead log. False
  // (level 1, code 34019) when the close or a removal failed: nothing is
  // removed from under a connection that is still open. True when the files
  // are gone (or never existed). A new store is needed to use the path again.
  bool closeAndDeleteDatabase();

  // ---- Tables ----

  // Creates the table from the pairs when missing, adds missing add-on columns
  // (in list order) and checks it against the description: every elementary
  // column must exist ("Table is missing required columns"), and a column the
  // description does not know must be nullable ("Table contains unknown
  // non-optional columns").
  bool ensureTableWithName(const std::string& tableName, const VUZColumnInfo& elementaryColumnInfo,
                           const VUZColumnInfo& addOnColumnInfo, ns::Error* error);
  // As above, then, when the modify map is not empty, applies it: a table whose
  // declared column types differ from the corrected description is rebuilt in
  // one transaction (renamed "<name>_old", created afresh, the rows copied by
  // the column names both tables share, the old one dropped). A failed rebuild
  // leaves the table as it was.
  bool ensureTableWithName(const std::string& tableName, const VUZColumnInfo& elementaryColumnInfo,
                           const VUZColumnInfo& addOnColumnInfo, const VUZModifyColumnInfo& modifyColumnInfo,
                           ns::Error* error);
  // The rebuild step of the above, with already corrected lists. A table whose
  // declared types (the first word of each definition) match is left alone.
  bool ensureSchemaOfTableWithName(const std::string& tableName, const VUZColumnInfo& elementaryColumnInfo,
                                   const VUZColumnInfo& addOnColumnInfo, ns::Error* error);
  // Creates the table with `createSQL` when missing, then validates it.
  bool ensureTableWithName(const std::string& tableName, const std::string& createSQL,
                           const std::vector<std::string>& requiredColumnNames, const VUZAddOnColumns& addOnColumns,
                           ns::Error* error);
  // Yes or no; none for a bad argument, a closed connection, or a missing table.
  std::optional<bool> validateTableWithName(const std::string& tableName,
                                            const std::vector<std::string>& requiredColumnNames,
                                            const VUZAddOnColumns& addOnColumns, ns::Error* error);

  bool dropTableWithName(const std::string& tableName, ns::Error* error);
  bool renameTable(const std::string& oldName, const std::string& newName, ns::Error* error);
  // Copies every row of `source` into `destination`, by the column names the
  // two tables share (code 2 when they share none).
  bool copyContentsFromTable(const std::string& source, const std::string& destination, ns::Error* error);
  // An empty table with the source's column names and no constraints.
  bool createEmptyTable(const std::string& newTableName, const std::string& source, ns::Error* error);

  std::optional<bool> tableExists(const std::string& tableName, ns::Error* error);
  // The table's column names in table order; empty for a missing table.
  std::optional<std::vector<std::string>> columnsForTableWithName(const std::string& tableName, ns::Error* error);
  // Column name to declared type; a column declared without a type is absent.
  std::optional<std::map<std::string, std::string>> columnInfoForTableWithName(const std::string& tableName,
                                                                               ns::Error* error);

  // ---- Rows ----

  std::optional<std::int64_t> rowCountForTableWithName(const std::string& tableName, ns::Error* error);
  // Rows whose column holds the value; all rows when the column name is empty
  // or no value is given.
  std::optional<std::int64_t> rowCountForTableWithName(const std::string& tableName, const std::string& columnName,
                                                       const std::optional<ns::Value>& columnValue, ns::Error* error);

  // INSERT OR REPLACE of the record. A value of another kind than string,
  // number, data or null writes nothing, is reported (level 4, code 34020) and
  // answers false with the error left untouched.
  bool upsertRecord(const VUZRecord& record, const std::string& tableName, ns::Error* error);
  // Sets the record's columns in the rows whose key column holds the key value.
  bool updateRecord(const VUZRecord& record, const std::string& tableName, const std::string& columnName,
                    const std::optional<ns::Value>& columnValue, ns::Error* error);
  bool updateAllRecordsInTableWithName(const std::string& tableName, const std::string& columnName,
                                       const std::optional<ns::Value>& columnValue, ns::Error* error);
  // Adds `value` to an INTEGER column in the rows the condition selects.
  bool increaseColumn(const std::string& columnName, std::int64_t value, const std::string& tableName,
                      const std::string& condition, const ns::Array& parameterValues, ns::Error* error);
  bool deleteRecordFromTableWithName(const std::string& tableName, const std::string& columnName,
                                     const std::optional<ns::Value>& columnValue, ns::Error* error);
  // The number of rows deleted (0 included).
  std::optional<std::int64_t> deleteRecordsFromTableWithName(const std::string& tableName,
                                                             const std::string& condition,
                                                             const ns::Array& parameterValues, ns::Error* error);
  bool deleteAllRecordsFromTableWithName(const std::string& tableName, ns::Error* error);

  // The rows of a SELECT (the text must begin with "select" in any case), in
  // order. A column without a name (code 34003) or without a readable value
  // (code 34004, with the column's name) is left out of its record. With a
  // filter, reading stops at the first row it refuses; when that is the first
  // row, code 34005 is reported.
  std::optional<std::vector<VUZRecord>> recordsForQuery(const std::string& query, const ns::Array& parameterValues,
                                                        ns::Error* error);
  std::optional<std::vector<VUZRecord>> recordsForQuery(const std::string& query, const ns::Array& parameterValues,
                                                        ns::Error* error, const VUZRecordFilter& filter);
  // The first column of the first row as a number. A NULL answers none
  // without an error; no row is code 3; anything but a number is code 1.
  std::optional<ns::Value> numberForQuery(const std::string& query, const ns::Array& parameterValues,
                                          ns::Error* error);

  // ---- Transactions ----

  // Runs the block inside an exclusive transaction, or, when one is already
  // running on this connection, inside a savepoint of it. The block's work is
  // kept when it answers true and the commit (or release) succeeds; when it
  // answers false ("Transaction failed"), throws, or the end fails ("Failed to
  // end transaction"), none of it is kept, and the connection is left outside
  // the transaction (or back where the savepoint began). A rollback that SQLite
  // refuses is reported (level 1, codes 34009 after an exception, 34011 after
  // false); an exception then goes on to the caller.
  bool performTransactionWithError(ns::Error* error, const std::function<bool()>& block);

  // ---- Statements ----

  // A prepared statement, bound to the values when some are given. Texts with
  // "?" placeholders, and texts without a WHERE clause, are prepared once and
  // kept; a text with placeholders needs values ("Received empty
  // parameters"). Dropping the handle ends its use: a kept statement is
  // reset with its bindings cleared, another one is finalised.
  sqlite::Statement statementForQuery(const std::string& query, const ns::Array& parameterValues, ns::Error* error);
  // A statement of its own (never kept). Text holding more than one statement
  // is code 1 "Query contained more than one SQL statement.".
  sqlite::Statement prepareSQL(const std::string& sql, ns::Error* error);
  bool executeSQL(const std::string& sql, ns::Error* error);
  // Steps the statement once; it must run to its end. The statement is used up.
  bool executeSQLStatement(sqlite::Statement statement, ns::Error* error);
  // Clears the bindings, then binds values[i] at i + 1. Every value is tried; a
  // value of another kind or a bind SQLite refuses makes the answer false with
  // code 3 "bind values".
  bool bindValues(const ns::Array& values, sqlite::Statement& statement, ns::Error* error);
  // The column of the current row by the reading rules; none when unreadable.
  static std::optional<ns::Value> valueAtColumn(int column, const sqlite::Statement& statement);

  // ---- Errors ----

  // The connection's last error text; none (level 1, code 34022) when closed.
  std::optional<std::string> lastErrorMessage() const;
  // The code-3 description for the failure `cause` (the connection's last
  // error when none is given); empty when the connection is closed.
  std::string errorDescriptionForDatabaseOperation(const std::string& operation,
                                                   const ns::Error* cause = nullptr) const;
  std::string monitorContextForDatabaseOperation(const std::string& operation, const ns::Error* cause = nullptr) const;
  void setDatabaseError(ns::Error* error, const std::string& operation, const ns::Error* cause = nullptr) const;

  // Test-only: the busy time-out of stores opened from now on (null: the default).
  static void setBusyTimeoutMillisecondsForTesting(std::optional<int> milliseconds);

 private:
  class ProcessLock;

  explicit VUZSqliteStore(std::string path);
  bool close();  // closeDatabase, unchecked: also the destructor's
  // `damaged` tells a file that cannot be used as it stands from a passing failure.
  bool openAndValidateDatabase(ns::Error* error, bool* damaged);
  bool validateDatabaseWithError(ns::Error* error, bool* damaged);
  // Closes, moves the files to "<path>.corrupt" and reports it; keeps the lock.
  bool moveDatabaseAside(ns::Error* error);
  bool isOpen() const { return connection_ != nullptr; }
  // Steps the statement once; anything but its end is an SQLite failure of `operation`.
  bool runToEnd(sqlite::Statement& statement, const char* operation, ns::Error* error);
  // The statement of the text, kept (when it has placeholders or no WHERE
  // clause) or prepared for this use; nothing bound.
  sqlite::Statement preparedForQuery(const std::string& query, bool placeholders, ns::Error* error);
  // Binds the values to a statement as it is handed out (reset, nothing bound).
  bool bindFresh(const ns::Array& values, sqlite::Statement& statement, ns::Error* error);
  // Binds the record's values in its order, then the key when given, to a
  // statement as it is handed out.
  bool bindRecord(const VUZRecord& record, const ns::Value* key, sqlite::Statement& statement, ns::Error* error);
  std::optional<std::vector<sqlite::Column>> tableColumns(const std::string& tableName, ns::Error* error);
  template <class Scope>
  bool runTransactionScope(Scope& scope, ns::Error* error, const std::function<bool()>& block);

  const std::string databasePath_;
  std::string queueLabel_;
  // Shared with a running transaction, which outlives a close made inside its block.
  std::shared_ptr<sqlite::Connection> connection_;
  std::shared_ptr<ProcessLock> lock_;
  dispatch::SequenceChecker sequenceChecker_;
};
