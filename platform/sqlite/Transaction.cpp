#include "sqlite/Transaction.h"

#include <string>

namespace sqlite {

namespace {

void setError(ns::Error* out, ns::Error error) {
  if (out) *out = std::move(error);
}

}  // namespace

Transaction::~Transaction() {
  if (active_) rollback(nullptr);
}

bool Transaction::begin(Kind kind, ns::Error* error) {
  if (active_) {
    setError(error, makeError(kMisuse, "transaction already begun"));
    return false;
  }
  static const char* const kBegin[] = {"BEGIN DEFERRED", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"};
  if (!connection_.execCached(kBegin[static_cast<int>(kind)], error)) return false;
  active_ = true;
  return true;
}

bool Transaction::commit(ns::Error* error) {
  if (!active_) {
    setError(error, makeError(kMisuse, "no transaction to commit"));
    return false;
  }
  active_ = false;
  if (connection_.execCached("COMMIT", error)) return true;
  // SQLite keeps the transaction open after some refused commits (a busy
  // reader, a deferred foreign key): the caller has been told it failed, so
  // the work goes rather than being committed by whatever runs next.
  connection_.leaveTransaction();
  return false;
}

bool Transaction::rollback(ns::Error* error) {
  if (!active_) return true;
  active_ = false;
  if (!connection_.inTransaction()) return true;  // SQLite already rolled it back
  if (connection_.execCached("ROLLBACK", error)) return true;
  connection_.leaveTransaction();
  return false;
}

Savepoint::~Savepoint() {
  if (active_) rollback(nullptr);
}

bool Savepoint::begin(ns::Error* error) {
  if (active_) {
    setError(error, makeError(kMisuse, "savepoint already begun"));
    return false;
  }
  if (!connection_.isOpen()) {
    setError(error, connection_.lastError());
    return false;
  }
  outermost_ = !connection_.inTransaction();
  // Savepoints of a transaction that has ended have ended with it.
  if (outermost_) connection_.endSavepoints(nullptr);
  name_ = "tv_savepoint_" + std::to_string(connection_.openSavepoints_.size() + 1);
  if (!connection_.execCached("SAVEPOINT " + name_, error)) return false;
  connection_.openSavepoints_.push_back(this);
  active_ = true;
  return true;
}

bool Savepoint::release(ns::Error* error) {
  if (!active_) {
    setError(error, makeError(kMisuse, "no savepoint to release"));
    return false;
  }
  // Those opened inside it end with it.
  connection_.endSavepoints(this);
  if (connection_.execCached("RELEASE " + name_, error)) return true;
  // The release of an outermost savepoint is its commit: handled as one.
  if (outermost_) connection_.leaveTransaction();
  return false;
}

bool Savepoint::rollback(ns::Error* error) {
  if (!active_) return true;
  connection_.endSavepoints(this);
  if (!connection_.inTransaction()) return true;  // everything is undone already
  if (connection_.execCached("ROLLBACK TO " + name_, error) && connection_.execCached("RELEASE " + name_, error)) {
    return true;
  }
  // Work the caller asked to undo must not stay: undo the whole transaction.
  connection_.leaveTransaction();
  return false;
}

}  // namespace sqlite
