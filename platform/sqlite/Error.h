#pragma once
// Failures of the SQLite layer. Every one is an ns::Error of domain
// kErrorDomain whose code is SQLite's extended result code (for example 2067
// for a UNIQUE constraint, 5 or 261 for a busy database) and whose description
// (NSLocalizedDescriptionKey) is SQLite's message for it. The helpers below
// tell the kinds of failure apart by the primary code (the low byte), so that
// callers never compare raw numbers.

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace sqlite {

inline constexpr std::string_view kErrorDomain = "SQLite";

// Primary result codes callers need by name.
inline constexpr std::int64_t kError = 1;
inline constexpr std::int64_t kBusy = 5;
inline constexpr std::int64_t kLocked = 6;
inline constexpr std::int64_t kReadOnly = 8;
inline constexpr std::int64_t kIOErr = 10;
inline constexpr std::int64_t kCorrupt = 11;
inline constexpr std::int64_t kFull = 13;
inline constexpr std::int64_t kCantOpen = 14;
inline constexpr std::int64_t kConstraint = 19;
inline constexpr std::int64_t kMisuse = 21;
inline constexpr std::int64_t kNotADatabase = 26;

// An error of the layer's domain with this code and message.
ns::Error makeError(std::int64_t code, const std::string& message);

// The primary result code (code & 0xff) of an error of this layer; -1 for an
// error of another domain.
std::int64_t primaryCode(const ns::Error& error);

// Another connection (of this or another process) held a lock for longer than
// the busy time-out: trying again later may succeed, and nothing is damaged.
bool isBusy(const ns::Error& error);
// The file is damaged or is not a database at all (SQLITE_CORRUPT,
// SQLITE_NOTADB, or an integrity check that found problems): the only failures
// after which replacing the file is the right answer.
bool isCorruption(const ns::Error& error);
// A UNIQUE or PRIMARY KEY constraint refused a row.
bool isUniquenessViolation(const ns::Error& error);
// The disk refused what was asked of it: it is full (kFull), the file or its
// folder may not be written (kReadOnly, or kCantOpen for a journal that
// cannot be made), or the system reported an input/output error (kIOErr, but
// not the one SQLite gives for memory running out). Nothing about the
// statement was wrong: the same may succeed once the disk takes writes again.
bool isDiskRefusal(const ns::Error& error);
// The same for a result code of this layer (extended or primary).
bool isDiskRefusalCode(std::int64_t code);

}  // namespace sqlite
