// The measurement database file is whatever the disk holds after crashes,
// full disks and other writers. Whatever its bytes, the store either opens on
// it (a sound file as it is; a damaged one, or one that is no database, moved
// aside as found and replaced with a fresh database), and then a table can be
// ensured, written and read back; or it refuses to open for a reason that is
// not damage, and then the file is left exactly as it was.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/FileManager.h"
#include "measurement/storage/VUZSqliteStore.h"
#include "oslog/OSLog.h"
#include "sqlite/DatabaseFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Removed when the run exits, as the other targets' homes are.
  static const std::string folder = [] {
    oslog::setWritesToStandardError(false);
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvolen-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  static const bool removedAtExit = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    return true;
  }();
  (void)removedAtExit;
  const std::string path = folder + "/measurement.sql";
  sqlite::removeDatabaseFiles(path, nullptr);
  sqlite::removeDatabaseFiles(path + ".corrupt", nullptr);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!(std::ofstream(path, std::ios::binary) << bytes)) std::abort();

  ns::Error error;
  auto store = VUZSqliteStore::initWithDatabasePath(path, &error);
  if (!store) {
    const ns::Value* cause = error.userInfo.count(ns::NSUnderlyingErrorKey) ? &error.userInfo.at(ns::NSUnderlyingErrorKey)
                                                                            : nullptr;
    const auto causeError = cause ? cause->ifObject<ns::ErrorObject>() : nullptr;
    if (!causeError || sqlite::isCorruption(causeError->error)) std::abort();
    if (ns::FileManager::fileExistsAtPath(path + ".corrupt") ||
        ns::FileManager::stringContentsAtPath(path, nullptr) != bytes) {
      std::abort();
    }
    return 0;
  }
  if (ns::FileManager::fileExistsAtPath(path + ".corrupt") &&
      ns::FileManager::stringContentsAtPath(path + ".corrupt", nullptr) != bytes) {
    std::abort();
  }
  if (!store->ensureTableWithName("fuzz_probe", {{"id", "INTEGER NOT NULL PRIMARY KEY"}, {"v", "BLOB"}}, {},
                                  &error) ||
      !store->upsertRecord({{"id", 1}, {"v", ns::Data{1, 2, 3}}}, "fuzz_probe", &error)) {
    // A sound file may hold its own table of that name; anything else is a store that cannot be used.
    if (store->tableExists("fuzz_probe", nullptr) != true) std::abort();
    return 0;
  }
  const auto rows = store->recordsForQuery("SELECT v FROM fuzz_probe WHERE id = ?", {1}, &error);
  if (!rows || rows->size() != 1 || rows->front().at("v") != ns::Value(ns::Data{1, 2, 3})) std::abort();
  return 0;
}
