#pragma once
// What a killed FileManager::writeAtomically leaves behind: its temporary
// file, named "." + the file's name + ".tmp-" + six letters or digits, in the
// file's folder. Only the store that writes a file knows when such a file can
// no longer belong to a write under way, so each store clears its own at
// start:
//  - a store whose writers all take one lock (a file lock shared by every
//    process) removes them under that lock, whatever their age;
//  - a store without one removes only those older than
//    kAtomicWriteLeftoverAge: another process (two over one home) or another
//    object of the same process may be writing the same file right now, and
//    its temporary file is then only as old as that write.
// Nothing else is touched: another file's temporary files, names that only
// look alike, folders and links stay.
//
// Thread-safety: free functions over the file system; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace ns {

// Seconds since its last change after which a temporary file of an atomic
// write is taken for a killed writer's: a write (the bytes, one fsync, the
// rename) takes well under that on any disk that still works. Removing one
// that was in fact still being written costs that write only: its rename
// fails, and the store reports it and writes again later.
inline constexpr double kAtomicWriteLeftoverAge = 60.0;

// Whether `entry` (a name in the folder of the file named `fileName`) is a
// temporary file of an atomic write of that file.
bool isAtomicWriteTemporaryName(std::string_view entry, std::string_view fileName);

// The temporary files of atomic writes of `path` (regular files only) whose
// last change, by the system's wall clock, is at least `minimumAge` seconds
// ago are removed; answers how many. A file changed in the future (a clock
// set back) is never old enough. 0 removes every one: only for a caller that
// holds the lock every writer of the file takes.
std::size_t removeAtomicWriteLeftovers(const std::string& path, double minimumAge);

// Whether any temporary file of an atomic write of `path` is there, of any age.
bool hasAtomicWriteLeftovers(const std::string& path);

// Test hook: sets the last change of every temporary file of an atomic write
// of `path` `seconds` back, as if that long had passed since.
void ageAtomicWriteLeftoversForTesting(const std::string& path, double seconds);

// Test hook: called by writeAtomically with the temporary file's path once it
// is written and flushed, just before it replaces the file, on the writing
// thread (a killed-writer test holds there for the kill). Null: none.
using AtomicWriteReplaceHook = void (*)(const std::string& temporaryPath);
void setBeforeAtomicReplaceHookForTesting(AtomicWriteReplaceHook hook);
void runBeforeAtomicReplaceHook(const std::string& temporaryPath);

// Test hook: every writeAtomically of a file directly in `folder` fails with
// the POSIX error `posixError` (ENOSPC: "No space left on device"; EROFS,
// EIO, ...) where writing its bytes would, as a disk that refuses them: the
// temporary file is made and removed, the file is left as it was, and the
// error is the one the disk's refusal gives. 0 (or an empty folder) ends it.
// One folder at a time; any thread.
void setAtomicWriteRefusalForTesting(const std::string& folder, int posixError);
// The error a refusal set above gives a write of `path`, or 0.
int atomicWriteRefusalFor(const std::string& path);

}  // namespace ns
