#pragma once
// Transactions and savepoints on a sqlite::Connection. Each is begun
// explicitly, ended by commit()/release() or rollback(), and rolled back when
// the object goes while still open (an early return, an exception). A COMMIT,
// RELEASE or ROLLBACK that SQLite refuses is reported and never leaves the
// connection inside a transaction: the work is rolled back instead (and if
// even that is refused, the connection is closed, which rolls back).

#include "foundation/Error.h"
#include "sqlite/Connection.h"

namespace sqlite {

// Thread-safety: belongs to its connection; used on the connection's thread.
class Transaction {
 public:
  // Deferred takes locks as statements need them; Immediate takes the write
  // lock at once (waiting up to the busy time-out); Exclusive also keeps
  // readers of a rollback-journal file out.
  enum class Kind { Deferred, Immediate, Exclusive };

  explicit Transaction(Connection& connection) : connection_(connection) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Fails inside another transaction (SQLite refuses to nest BEGIN; use a
  // Savepoint) and with kBusy when the lock was not had in time.
  bool begin(Kind kind, ns::Error* error);
  // Makes the work durable. On failure (a deferred constraint, a busy reader
  // of a rollback-journal file, a full disk) the work is rolled back and the
  // connection is outside any transaction. Committing a transaction that is
  // not active fails with kMisuse.
  bool commit(ns::Error* error);
  // Undoes the work. A transaction SQLite already rolled back by itself (after
  // some errors it does) counts as rolled back. Not active: success.
  bool rollback(ns::Error* error);
  bool active() const { return active_; }

 private:
  Connection& connection_;
  bool active_ = false;
};

// A named point inside a transaction that can be rolled back to without
// losing the work before it; savepoints nest. Begun outside a transaction, the
// outermost savepoint is itself a deferred transaction and its release commits.
// Thread-safety: belongs to its connection; used on the connection's thread.
class Savepoint {
 public:
  explicit Savepoint(Connection& connection) : connection_(connection) {}
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  bool begin(ns::Error* error);
  // Keeps the work since begin() as part of the enclosing transaction (or
  // commits it, for an outermost savepoint, with commit()'s failure handling).
  // Savepoints nested inside this one and still open are released with it.
  bool release(ns::Error* error);
  // Undoes the work since begin() and ends the savepoint; the enclosing
  // transaction goes on. When SQLite refuses, the whole transaction is rolled
  // back and the error reported.
  bool rollback(ns::Error* error);
  bool active() const { return active_; }

 private:
  friend class Connection;  // ends it when an enclosing savepoint or the transaction ends
  Connection& connection_;
  std::string name_;
  bool outermost_ = false;
  bool active_ = false;
};

}  // namespace sqlite
