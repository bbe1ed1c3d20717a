#pragma once
// Internal to the security layer: the keychain's SQLite file. One connection
// per process (reopened when the home root changes or after a fork), used
// under one lock; every call runs in one transaction.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "foundation/Value.h"
#include "security/SecBase.h"

namespace keychain {

// NULL, INTEGER, TEXT or BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, std::string, ns::Data>;

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  void bind(int index, const SqlValue& value);
  // SQLITE_ROW, SQLITE_DONE or an error code (extended).
  int step();

  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  std::string text(int column) const;
  ns::Data blob(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs `body` in one transaction on the current home's keychain file: BEGIN
// IMMEDIATE for writes (committed only when the body answers errSecSuccess),
// a plain BEGIN for reads. errSecIO when the file cannot be opened or the
// transaction cannot start or commit.
OSStatus runTransaction(bool write, const std::function<OSStatus(sqlite3*)>& body);

// The status of a failed write step: errSecDuplicateItem for a uniqueness violation, else errSecIO.
OSStatus statusForSqliteError(int rc);

}  // namespace keychain
