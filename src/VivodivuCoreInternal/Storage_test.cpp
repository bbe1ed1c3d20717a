/*
 * Checks both storage kinds against real files and defaults entries. Results are often read back
 * through the file manager or the defaults suite directly, so a write and a read that were wrong
 * in the same way would not hide each other. The failure tests provoke each kind of StorageError
 * by changing what lies at the storage's path.
 */
#include "VivodivuCoreInternal/Storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/UserDefaults.h"
#include "testsupport/TestHome.h"

namespace {

ns::Data storageBytes(std::string_view s) { return ns::Data(s.begin(), s.end()); }
// The marker text keeps a missing file distinct from an empty one, which would give "".
std::string storageContents(const std::string& path) {
  auto d = ns::FileManager::contentsAtPath(path, nullptr);
  return d ? std::string(d->begin(), d->end()) : "<missing>";
}
// When nothing is thrown, the recorded failure fails the test even if the caller expected
// readError, the value returned as a filler. Exceptions of other types pass through.
StorageError::Kind thrownKind(const std::function<void()>& f) {
  try {
    f();
  } catch (const StorageError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no StorageError";
  return StorageError::Kind::readError;
}

class FileStorageTest : public ::testing::Test {
 protected:
  testsupport::ScopedHome home_;
};

TEST_F(FileStorageTest, FileNamesStayInsideTheFolder) {
  struct Case {
    std::string id;
    std::string name;
  };
  // The first two rows show two ids sharing one name. "../../x" keeps its dots but loses its
  // slashes, so it stays a single path component. The accented letter is two bytes and gives two
  // underscores, and the explicit length 3 keeps the zero byte that would otherwise end the
  // string.
  for (auto& c : std::vector<Case>{{"1:123:ios:ab", "heartbeats-1_123_ios_ab"},
                                   {"1_123_ios_ab", "heartbeats-1_123_ios_ab"},
                                   {"AZaz09-.", "heartbeats-AZaz09-."},
                                   {"../../x", "heartbeats-.._.._x"},
                                   {"a/b\\c d", "heartbeats-a_b_c_d"},
                                   {"\xc3\xa9", "heartbeats-__"},
                                   {std::string("a\0b", 3), "heartbeats-a_b"},
                                   {"", "heartbeats-"}}) {
    EXPECT_EQ(FileStorage::fileName(c.id), c.name) << c.id;
  }
  EXPECT_EQ(FileStorage::makeStorage("1:2")->path(),
            ns::applicationSupportDirectory() + "/rarure-heartbeat-storage/heartbeats-1_2");
}

TEST_F(FileStorageTest, ReadsWritesAndKeepsABackup) {
  auto storage = FileStorage::makeStorage("x");
  EXPECT_TRUE(storage->read().empty());  // missing: nothing stored, not an error
  storage->write(storageBytes("one"));          // creates the folder
  EXPECT_EQ(storageContents(storage->path()), "one");
  EXPECT_EQ(storage->read(), storageBytes("one"));
  storage->write(std::nullopt);  // no bundle: an empty file, not a removed one
  EXPECT_TRUE(ns::FileManager::fileExistsAtPath(storage->path()));
  EXPECT_TRUE(storage->read().empty());

  storage->write(storageBytes("first"));
  storage->keepBackup();
  // The backup is made by renaming, so the original path is vacant afterwards.
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(storage->path()));
  EXPECT_EQ(storageContents(storage->backupPath()), "first");
  storage->write(storageBytes("second"));
  storage->keepBackup();  // one copy: the newer replaces the older
  EXPECT_EQ(storageContents(storage->backupPath()), "second");
  // The file was moved away by the previous call, so the rename finds no source; this must neither
  // throw nor disturb the copy.
  storage->keepBackup();  // nothing to set aside
  EXPECT_EQ(storageContents(storage->backupPath()), "second");
}

TEST_F(FileStorageTest, Failures) {
  auto storage = FileStorage::makeStorage("x");
  // The folder blocks both directions: it cannot be read as a file, and the atomic write cannot
  // replace it.
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(storage->path(), true, nullptr));  // a folder in the file's place
  EXPECT_EQ(thrownKind([&] { storage->read(); }), StorageError::Kind::readError);
  EXPECT_EQ(thrownKind([&] { storage->write(storageBytes("x")); }), StorageError::Kind::writeError);
  // The folder has to go before a file can be written at the same path.
  ASSERT_TRUE(ns::FileManager::removeItemAtPath(storage->path(), nullptr));

  // One byte over the limit, written past the storage class, which leaves only the read to fail.
  ASSERT_TRUE(ns::FileManager::writeAtomically(storage->path(), std::string(Storage::kMaxBytes + 1, ' '), nullptr));
  EXPECT_EQ(thrownKind([&] { storage->read(); }), StorageError::Kind::dataTooLarge);

  if (geteuid() != 0) {  // permissions do not stop root
    // Replaces the oversized file, so the next read fails because of the permissions and not the
    // size.
    storage->write(storageBytes("kept"));
    ASSERT_EQ(chmod(storage->path().c_str(), 0), 0);
    EXPECT_EQ(thrownKind([&] { storage->read(); }), StorageError::Kind::readError);
  }
}

// Runs the same cycle on a defaults entry: missing, written, backed up, then cleared.
TEST_F(FileStorageTest, UserDefaultsStorage) {
  auto storage = UserDefaultsStorage::makeStorage("1:2");
  EXPECT_EQ(storage->suiteName(), "rarure-heartbeat-storage");
  EXPECT_EQ(storage->key(), "heartbeats-1_2");
  EXPECT_TRUE(storage->read().empty());
  storage->write(storageBytes("one"));
  EXPECT_EQ(storage->read(), storageBytes("one"));
  storage->keepBackup();
  EXPECT_EQ(ns::UserDefaults::initWithSuiteName("rarure-heartbeat-storage")->dataForKey("heartbeats-1_2.backup"),
            storageBytes("one"));
  storage->write(std::nullopt);
  EXPECT_TRUE(storage->read().empty());
  // The entry itself is gone, not merely empty, because writing nullopt removes the key.
  EXPECT_TRUE(ns::UserDefaults::initWithSuiteName("rarure-heartbeat-storage")->objectForKey("heartbeats-1_2").isNull());
}

}  // namespace
