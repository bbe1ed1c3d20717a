#pragma once
// Where the measurement SDK keeps its files, all below the sandbox home
// (ns::homeRoot()):
//   database file          Library/Application Support/Rarure/Measurement/<name>
//   persistent dictionary  Library/Application Support/Rarure/Measurement/<name>.plist
//                          (".plist" added unless the name already ends so)
//   preference suite file  Library/Preferences/<suite>.plist (".plist" always added)
// The path functions only compute paths: they create no folder and touch no
// file, and give the empty string, never a failure, for an empty name or a
// missing home. They may run on any thread.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "foundation/Error.h"

inline constexpr std::string_view VUZMeasurementApplicationSupportSubdirectory = "Rarure/Measurement";

std::string VUZFilePathForDatabaseName(std::string_view name);
std::string VUZFilePathForPersistentDictionaryName(std::string_view name);
std::string VUZFilePathForPreferencesName(std::string_view suiteName);

// The permission bits of the measurement SDK's files and of the folders that
// hold them: what it keeps is the user's alone, whatever the umask.
inline constexpr mode_t VUZMeasurementFileMode = 0600;
inline constexpr mode_t VUZMeasurementFolderMode = 0700;

// Makes the folder that holds `filePath`, and every folder missing above it,
// with VUZMeasurementFolderMode. An existing folder that holds it (for a file
// in the measurement folder, each folder of the measurement subdirectory)
// and lets others in is narrowed to that mode; one its owner narrowed further
// stays so. False, with the file system's error, when a folder cannot be
// made; a folder whose mode this process may not change is left as it is.
bool VUZCreateFolderForFile(const std::string& filePath, ns::Error* error);

// Marks the item (a file, or a folder with everything in it) as not to be
// backed up. False, with the platform's error, when there is nothing at the
// path or the mark could not be made.
bool VUZExcludeFilePathFromBackup(const std::string& path, ns::Error* error);

// Removes the item at the path. An empty path fails with the measurement error
// 1 "Received empty path for deleting file"; otherwise the file system's
// answer and error.
bool VUZDeleteFile(const std::string& path, ns::Error* error);

// Turns the preference suite `suiteName` into the persistent dictionary of the
// same name, once: the suite's file is moved to the dictionary's place, or
// deleted when a dictionary file already exists (which is never overwritten).
// On success the suite itself is forgotten, so no preference suite of that
// name is left behind. Answers true when no preference file is left to move
// afterwards; false (files and suite left as they were) for an empty name,
// when either path is a folder, or when the folder cannot be made or the move
// or deletion fails.
bool VUZMigrateUserDefaultsToPersistentDictionary(const std::string& suiteName);
