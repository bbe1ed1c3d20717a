#pragma once
// A database on disk is more than one file: SQLite keeps a rollback journal
// ("-journal") or a write-ahead log and its index ("-wal", "-shm") beside the
// main file. They belong together: a journal left behind when the main file
// goes is taken for the journal of the next database created at that path and
// rolled into it, which damages it. These operations move or remove the set.
// Failures are ns::Errors of NSPOSIXErrorDomain (the errno) with the path
// under NSFilePathErrorKey.
// Thread-safety: safe to call from any thread; close every connection to the
// files first.

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/Error.h"

namespace sqlite {

// The main file first, then its companions.
std::vector<std::string> databaseFiles(const std::string& path);

// Removes the main file and its companions; missing files are no failure.
// Companions go first, so an interruption never leaves a journal without its
// database. Stops at the first removal that fails.
bool removeDatabaseFiles(const std::string& path, ns::Error* error);

// Renames the main file and its companions to `destination` (with the same
// suffixes), after removing whatever set was at `destination`, so that the
// moved file never meets a stale log of an earlier one. Companions move first.
// A missing main file is no failure. Stops at the first step that fails.
bool moveDatabaseFiles(const std::string& path, const std::string& destination, ns::Error* error);

// Narrows the permission bits of the main file and of its companions, those
// that exist, to `mode`: bits beyond it are taken away, bits its owner took
// away (a file made read-only) stay away. What is no regular file is left
// alone. Stops at the first change that fails.
bool narrowDatabaseFileModes(const std::string& path, mode_t mode, ns::Error* error);

}  // namespace sqlite
