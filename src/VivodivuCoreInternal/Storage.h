#pragma once
// Where a heartbeat bundle's bytes live: a file in Application Support (the
// one the heartbeat storage uses) or a user-defaults entry.
//
// Failures are thrown as StorageError. A missing entry is not a failure: it
// reads as zero bytes, the same as an emptied one, and both mean "no bundle".
// Any other read failure is reported, so that a caller never mistakes a
// stored bundle it could not read for an absent one.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Limits.h"
#include "foundation/Value.h"

class StorageError : public std::exception {
 public:
  enum class Kind {
    readError,     // the bytes cannot be read
    writeError,    // the bytes cannot be written
    dataTooLarge,  // the stored bytes are larger than any bundle can be
  };
  explicit StorageError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override;
  friend bool operator==(const StorageError& a, const StorageError& b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

class Storage {
 public:
  static constexpr std::size_t kMaxBytes = ns::limits::kHeartbeatStorageBytes;

  virtual ~Storage() = default;
  // The stored bytes; empty when nothing is stored. Throws StorageError.
  virtual ns::Data read() = 0;
  // Replaces the stored bytes; nullopt stores nothing (zero bytes). Throws StorageError.
  virtual void write(const std::optional<ns::Data>& data) = 0;
  // Sets the current content aside under a second name, replacing an earlier
  // copy, before content that is not a bundle is overwritten. Throws StorageError.
  virtual void keepBackup() = 0;
  // Names the place in log lines.
  virtual std::string description() const = 0;
};

// A file, written atomically (the file always holds the old or the new bytes).
class FileStorage : public Storage {
 public:
  explicit FileStorage(std::string path) : path_(std::move(path)) {}

  // <Application Support>/rarure-heartbeat-storage/heartbeats-<id>, where every
  // character of the id outside A-Z, a-z, 0-9, "-" and "." becomes "_" (so
  // "1:123:ios:ab" gives "heartbeats-1_123_ios_ab", and no id can name a path
  // outside the folder).
  static std::shared_ptr<FileStorage> makeStorage(const std::string& id);
  static std::string fileName(const std::string& id);

  const std::string& path() const { return path_; }
  std::string backupPath() const { return path_ + ".backup"; }

  ns::Data read() override;
  void write(const std::optional<ns::Data>& data) override;
  void keepBackup() override;
  std::string description() const override { return path_; }

 private:
  std::string path_;
};

// An entry of a user-defaults suite, kept as data under a key.
class UserDefaultsStorage : public Storage {
 public:
  UserDefaultsStorage(std::string suiteName, std::string key) : suiteName_(std::move(suiteName)), key_(std::move(key)) {}

  // The suite "rarure-heartbeat-storage", the key named like the file.
  static std::shared_ptr<UserDefaultsStorage> makeStorage(const std::string& id);

  const std::string& suiteName() const { return suiteName_; }
  const std::string& key() const { return key_; }

  // A suite that cannot be opened fails the read (readError) and the write (writeError).
  ns::Data read() override;
  void write(const std::optional<ns::Data>& data) override;
  // The value is copied under the key followed by ".backup".
  void keepBackup() override;
  std::string description() const override { return suiteName_ + "/" + key_; }

 private:
  std::string suiteName_;
  std::string key_;
};
