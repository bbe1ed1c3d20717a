/*
 * Stores a heartbeat bundle's bytes either in a file or in a user-defaults entry, turning failures
 * of the platform layer into StorageError. Both kinds derive their name from the id through
 * FileStorage::fileName(), so ids that share a file also share a defaults key. A missing entry
 * reads as zero bytes, while other read failures throw.
 */
#include "VivodivuCoreInternal/Storage.h"

#include <cerrno>
#include <cstdio>

#include "foundation/Error.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/UserDefaults.h"

namespace {
constexpr std::string_view kDirectoryName = "rarure-heartbeat-storage";

bool isSafeFileNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
}  // namespace

const char* StorageError::what() const noexcept {
  switch (kind_) {
    case Kind::readError: return "the stored heartbeats cannot be read";
    case Kind::writeError: return "the heartbeats cannot be stored";
    case Kind::dataTooLarge: return "the stored heartbeats are too large";
  }
  // Reached only when kind_ holds a value outside the enum; every named kind returns above.
  return "heartbeat storage error";
}

// Works byte by byte, so a two-byte UTF-8 character becomes two underscores. The mapping is not
// reversible: "1:2" and "1_2" both give "heartbeats-1_2".
std::string FileStorage::fileName(const std::string& id) {
  std::string name = "heartbeats-";
  name.reserve(name.size() + id.size());
  for (char c : id) name += isSafeFileNameCharacter(c) ? c : '_';
  return name;
}

std::shared_ptr<FileStorage> FileStorage::makeStorage(const std::string& id) {
  return std::make_shared<FileStorage>(ns::applicationSupportDirectory() + "/" + std::string(kDirectoryName) + "/" + fileName(id));
}

ns::Data FileStorage::read() {
  ns::Error error;
  auto bytes = ns::FileManager::contentsAtPath(path_, &error, kMaxBytes);
  if (bytes) return std::move(*bytes);
  // Only this code means that nothing is stored. The other errors must throw, or the caller would
  // take an unreadable bundle for an absent one.
  if (error.code == ns::NSFileReadNoSuchFileError) return {};
  if (error.code == ns::NSFileReadTooLargeError) throw StorageError(StorageError::Kind::dataTooLarge);
  throw StorageError(StorageError::Kind::readError);
}

void FileStorage::write(const std::optional<ns::Data>& data) {
  ns::Error error;
  // The folder is created first, since it may not exist before the first write; if that fails, the
  // file is not attempted.
  if (!ns::FileManager::createDirectoryAtPath(ns::FileManager::deletingLastPathComponent(path_), true, &error) ||
      !ns::FileManager::writeAtomically(path_, data ? *data : ns::Data(), &error)) {
    throw StorageError(StorageError::Kind::writeError);
  }
}

// Moves the file, so nothing remains at path_ until the next write. ENOENT means there was nothing
// to move, and an earlier backup stays.
void FileStorage::keepBackup() {
  // rename() replaces an earlier copy in one step, so one copy always exists.
  if (std::rename(path_.c_str(), backupPath().c_str()) != 0 && errno != ENOENT) {
    throw StorageError(StorageError::Kind::writeError);
  }
}

std::shared_ptr<UserDefaultsStorage> UserDefaultsStorage::makeStorage(const std::string& id) {
  return std::make_shared<UserDefaultsStorage>(std::string(kDirectoryName), FileStorage::fileName(id));
}

ns::Data UserDefaultsStorage::read() {
  auto defaults = ns::UserDefaults::initWithSuiteName(suiteName_);
  if (!defaults) throw StorageError(StorageError::Kind::readError);
  // Nothing, or a value of another kind, is no bundle.
  auto data = defaults->dataForKey(key_);
  if (!data) return {};
  // The size is checked after loading, whereas the file reader is given the limit. Exactly
  // kMaxBytes is still accepted.
  if (data->size() > kMaxBytes) throw StorageError(StorageError::Kind::dataTooLarge);
  return std::move(*data);
}

void UserDefaultsStorage::write(const std::optional<ns::Data>& data) {
  auto defaults = ns::UserDefaults::initWithSuiteName(suiteName_);
  if (!defaults) throw StorageError(StorageError::Kind::writeError);
  // nullopt removes the entry here, while FileStorage leaves an empty file; both read back as zero
  // bytes.
  bool ok = data ? defaults->setObject(ns::Value(*data), key_) : defaults->removeObjectForKey(key_);
  if (!ok) throw StorageError(StorageError::Kind::writeError);
}

// Copies rather than moves: the value also stays under its own key until it is overwritten.
void UserDefaultsStorage::keepBackup() {
  auto defaults = ns::UserDefaults::initWithSuiteName(suiteName_);
  if (!defaults || !defaults->setObject(defaults->objectForKey(key_), key_ + ".backup")) {
    throw StorageError(StorageError::Kind::writeError);
  }
}
