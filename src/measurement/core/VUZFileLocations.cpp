/*
 * Works out where measurement files belong and carries out the few operations on them: making and
 * narrowing folders, excluding from backup, deleting, and moving a preference suite into a
 * dictionary file. Paths are built step by step from the home folder, and an empty string stands
 * for failure at each step, so callers test for it before they touch the disk. The migration at
 * the end uses the path, folder and delete functions together, and the order of its steps decides
 * whether settings survive a failure.
 */
#include "measurement/core/VUZFileLocations.h"

#include <sys/stat.h>

#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/UserDefaults.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZUserDefaults.h"

namespace {

// The user's folder of that kind, without creating it; empty when there is no home.
std::string libraryDirectory() {
  // An empty home must stay empty: adding to it would give "/Library", a real folder outside the
  // user's home.
  const std::string root = ns::homeRoot();
  return root.empty() ? std::string() : root + "/Library";
}

std::string applicationSupportDirectory() {
  const std::string library = libraryDirectory();
  return library.empty() ? std::string() : library + "/Application Support";
}

std::string joined(const std::string& folder, std::string_view component) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path.append(component);
  return path;
}

// Looks at the last path component only and matches case exactly. "a.plist" has the extension,
// while "a.PLIST" has not. A bare ".plist" has its dot at position 0 and counts as a hidden name
// without extension, so it becomes ".plist.plist".
bool hasPlistExtension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  return dot != std::string_view::npos && dot > 0 && last.substr(dot + 1) == "plist";
}

std::string measurementPath(std::string_view name) {
  const std::string folder = applicationSupportDirectory();
  if (folder.empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 19001, "NSSearchPath for ApplicationSupport directory is empty");
    return {};
  }
  return joined(joined(folder, VUZMeasurementApplicationSupportSubdirectory), name);
}

}  // namespace

std::string VUZFilePathForDatabaseName(std::string_view name) {
  if (name.empty()) return {};
  return measurementPath(name);
}

std::string VUZFilePathForPersistentDictionaryName(std::string_view name) {
  if (name.empty()) return {};
  return hasPlistExtension(name) ? measurementPath(name) : measurementPath(std::string(name) + ".plist");
}

std::string VUZFilePathForPreferencesName(std::string_view suiteName) {
  if (suiteName.empty()) return {};
  std::string path = VUZUserDefaults::preferenceFilePathForSuiteName(suiteName);
  if (path.empty()) VUZMeasurementMonitor().logWithLevel(2, 19000, "NSSearchPath for Library directory is empty");
  return path;
}

bool VUZCreateFolderForFile(const std::string& filePath, ns::Error* error) {
  const std::string folder = ns::FileManager::deletingLastPathComponent(filePath);
  // A bare file name has no folder part, so there is nothing to make.
  if (folder.empty()) return true;
  if (!ns::FileManager::createDirectoryAtPath(folder, true, error, VUZMeasurementFolderMode)) return false;
  // Folders made earlier, by an older version or under another umask: the
  // one holding the file, and up to the first folder of the measurement
  // subdirectory when the file lies in it.
  const std::string subdirectory(VUZMeasurementApplicationSupportSubdirectory);
  const std::string ours = joined(applicationSupportDirectory(), subdirectory.substr(0, subdirectory.find('/')));
  for (std::string f = folder;; f = ns::FileManager::deletingLastPathComponent(f)) {
    struct stat st;
    // Tests for bits beyond the folder mode, then masks instead of setting the mode. 0755 has 0055
    // too many and becomes 0700; 0550 becomes 0500, without giving the owner back the write bit;
    // 0500 is left alone.
    if (::stat(f.c_str(), &st) == 0 && (st.st_mode & 0777 & ~VUZMeasurementFolderMode) != 0) {
      ::chmod(f.c_str(), st.st_mode & 0777 & VUZMeasurementFolderMode);
    }
    // The loop runs at least once, for the file's own folder. From "Rarure/Measurement" it climbs
    // to "Rarure" and stops there, so Application Support keeps its mode. The added slash keeps a
    // neighbour such as "Rarure2" from matching.
    if (f.size() <= ours.size() || f.compare(0, ours.size() + 1, ours + "/") != 0) break;
  }
  return true;
}

bool VUZExcludeFilePathFromBackup(const std::string& path, ns::Error* error) {
  if (path.empty() || !ns::FileManager::fileExistsAtPath(path)) {
    if (error) {
      *error = ns::Error(ns::NSCocoaErrorDomain, ns::NSFileNoSuchFileError, {{ns::NSFilePathErrorKey, path}});
    }
    return false;
  }
  return ns::FileManager::setExcludedFromBackup(path, true, error);
}

bool VUZDeleteFile(const std::string& path, ns::Error* error) {
  if (path.empty()) {
    VUZSetError(error, 1, "Received empty path for deleting file");
    return false;
  }
  return ns::FileManager::removeItemAtPath(path, error);
}

bool VUZMigrateUserDefaultsToPersistentDictionary(const std::string& suiteName) {
  if (suiteName.empty()) return false;
  const std::string preferences = VUZFilePathForPreferencesName(suiteName);
  const std::string dictionary = VUZFilePathForPersistentDictionaryName(suiteName);
  if (preferences.empty() || dictionary.empty()) return false;

  bool success = true;
  // With no preference file the answer is still true and the suite is still forgotten below, so
  // the call can be repeated.
  if (ns::FileManager::fileExistsAtPath(preferences)) {
    if (ns::FileManager::isDirectory(preferences)) return false;
    if (ns::FileManager::fileExistsAtPath(dictionary)) {
      if (ns::FileManager::isDirectory(dictionary)) return false;
      success = VUZDeleteFile(preferences, nullptr);  // an existing dictionary is never overwritten
    } else {
      // The move needs its target folder to exist already.
      if (!VUZCreateFolderForFile(dictionary, nullptr)) return false;
      success = ns::FileManager::moveItemAtPath(preferences, dictionary, nullptr);
    }
  }
  // This return must come before the suite is forgotten: after a failed move the preferences are
  // still the only copy.
  if (!success) return false;
  // The suite's content now lives in the dictionary file: forget the in-memory
  // domain too, so that no later write brings the preference file back.
  if (auto defaults = ns::UserDefaults::initWithSuiteName(suiteName)) {
    defaults->removePersistentDomainForName(suiteName, nullptr);
  }
  return true;
}
