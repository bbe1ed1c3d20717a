#pragma once
// Internal to the security layer: the keychain's SQLite file. One connection
// per process (reopened when the home root changes or after a fork), used
// under one lock; every call runs in one transaction.

#include <functional>

#include "foundation/Error.h"
#include "security/SecBase.h"
#include "sqlite/Connection.h"

namespace keychain {

// Runs `body` in one transaction on the current home's keychain file: BEGIN
// IMMEDIATE for writes (committed only when the body answers errSecSuccess),
// a deferred BEGIN for reads. errSecIO when the file cannot be opened or the
// transaction cannot start or commit.
OSStatus runTransaction(bool write, const std::function<OSStatus(sqlite::Connection&)>& body);

// The status of a failed write step: errSecDuplicateItem for a uniqueness violation, else errSecIO.
OSStatus statusForError(const ns::Error& error);

}  // namespace keychain
