#include "VivodivuCoreInternal/HeartbeatStorage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "RarureUtilities/DUVLogger.h"
#include "foundation/AtomicWriteLeftovers.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "oslog/OSLog.h"
#include "testsupport/KilledWriter.h"
#include "testsupport/TestHome.h"

namespace {

constexpr double kStorageMarch11 = 1710115200;  // 2024-03-11T00:00:00Z

std::string contents(const std::string& path) {
  auto d = ns::FileManager::contentsAtPath(path, nullptr);
  return d ? std::string(d->begin(), d->end()) : "<missing>";
}
HeartbeatsBundle bundleWith(const std::string& agent) {
  HeartbeatsBundle bundle(30);
  bundle.append(Heartbeat{agent, ns::Date{kStorageMarch11}, 0, {TimePeriod::daily}});
  return bundle;
}

// A file whose reads, writes or backups fail on demand, the way an unreadable
// file or a full disk would (the tests run as root in CI, and permissions do
// not stop root).
class FaultyStorage : public Storage {
 public:
  explicit FaultyStorage(std::string path) : file_(std::move(path)) {}
  std::atomic<bool> readFails{false}, writeFails{false}, backupFails{false};
  std::atomic<int> writes{0};
  ns::Data read() override {
    if (readFails) throw StorageError(StorageError::Kind::readError);
    return file_.read();
  }
  void write(const std::optional<ns::Data>& data) override {
    ++writes;
    if (writeFails) throw StorageError(StorageError::Kind::writeError);
    file_.write(data);
  }
  void keepBackup() override {
    if (backupFails) throw StorageError(StorageError::Kind::writeError);
    file_.keepBackup();
  }
  std::string description() const override { return file_.description(); }
  const FileStorage& file() const { return file_; }

 private:
  FileStorage file_;
};

class HeartbeatStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oslog::setWritesToStandardError(false);
    DUVLoggerResetForTest();
    oslog::clearCaptured();
  }
  void TearDown() override { DUVLoggerResetForTest(); }
  static std::vector<std::string> logCodes() {
    DUVLoggerWaitForWritesForTest();
    std::vector<std::string> codes;
    for (auto& e : oslog::capturedEntries()) {
      auto at = e.message.find("[I-COR");
      if (e.subsystem == "com.rarure.vivodivu" && e.category == "[VivodivuCore]" && at != std::string::npos) {
        codes.push_back(e.message.substr(at + 1, 11));
      }
    }
    return codes;
  }
  // The file of an id, with its folder made.
  static std::string pathFor(const std::string& id) {
    auto path = FileStorage::makeStorage(id)->path();
    EXPECT_TRUE(ns::FileManager::createDirectoryAtPath(ns::FileManager::deletingLastPathComponent(path), true, nullptr));
    return path;
  }

  testsupport::ScopedHome home_;
};

TEST_F(HeartbeatStorageTest, OneLiveInstancePerFile) {
  auto a = HeartbeatStorage::getInstance("1:2");
  EXPECT_EQ(a->queue()->label(), "com.heartbeat.storage.1:2");
  EXPECT_EQ(HeartbeatStorage::getInstance("1:2"), a);
  // Ids naming the same file share the instance, so their changes run on one queue.
  EXPECT_EQ(HeartbeatStorage::getInstance("1_2"), a);
  EXPECT_EQ(HeartbeatStorage::getInstance("1/2"), a);
  EXPECT_NE(HeartbeatStorage::getInstance("1:3"), a);

  std::weak_ptr<HeartbeatStorage> old = a;
  a.reset();
  EXPECT_TRUE(old.expired());  // the cache does not keep it alive
  auto again = HeartbeatStorage::getInstance("1_2");
  EXPECT_EQ(again->queue()->label(), "com.heartbeat.storage.1_2");
}

TEST_F(HeartbeatStorageTest, AReleasedInstanceLeavesANewerEntryAlone) {
  // The newer instance registers while the older one is between expiring and
  // unregistering: its entry must survive, or a third instance (and a second
  // queue writing the same file) would follow.
  std::shared_ptr<HeartbeatStorage> newer;
  bool armed = true;
  HeartbeatStorage::setBeforeUnregisterHookForTest([&] {
    if (!armed) return;
    armed = false;
    newer = HeartbeatStorage::getInstance("x");
  });
  auto older = HeartbeatStorage::getInstance("x");
  std::weak_ptr<HeartbeatStorage> olderWeak = older;
  older.reset();
  HeartbeatStorage::setBeforeUnregisterHookForTest(nullptr);
  ASSERT_TRUE(newer);
  EXPECT_TRUE(olderWeak.expired());
  EXPECT_EQ(HeartbeatStorage::getInstance("x"), newer);
}

TEST_F(HeartbeatStorageTest, FirstWriteCreatesTheFile) {
  auto storage = HeartbeatStorage::getInstance("1:123:ios:ab");
  bool sawNoBundle = false;
  auto old = storage->getAndSet([&](std::optional<HeartbeatsBundle> b) {
    sawNoBundle = !b;
    return bundleWith("a");
  });
  EXPECT_TRUE(sawNoBundle);
  EXPECT_EQ(old, std::nullopt);
  const std::string path = ns::applicationSupportDirectory() + "/rarure-heartbeat-storage/heartbeats-1_123_ios_ab";
  auto written = bundleWith("a").jsonData();
  EXPECT_EQ(contents(path), std::string(written.begin(), written.end()));

  EXPECT_EQ(storage->getAndSet([](auto) { return std::nullopt; }), bundleWith("a"));
  EXPECT_EQ(contents(path), "");  // no bundle: an empty file
  EXPECT_EQ(storage->getAndSet([](auto b) { return b; }), std::nullopt);  // which loads as no bundle
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(path + ".backup"));
  EXPECT_TRUE(logCodes().empty());
}

TEST_F(HeartbeatStorageTest, ContentThatIsNotABundleIsReplacedKeepingACopy) {
  struct Case {
    const char* why;
    std::string stored;
  };
  const std::vector<Case> cases{
      {"empty object", "{}"},
      {"not JSON", "\x01garbage"},
      {"tail at the capacity",
       R"({"capacity":1,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[null],"tailIndex":1}})"},
      {"too large to be one", std::string(Storage::kMaxBytes + 10, ' ')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    oslog::clearCaptured();
    const std::string path = pathFor("corrupt");
    ASSERT_TRUE(ns::FileManager::writeAtomically(path, c.stored, nullptr));
    auto storage = HeartbeatStorage::getInstance("corrupt");
    bool sawNoBundle = false;
    storage->readAndWriteSync([&](std::optional<HeartbeatsBundle> b) {
      sawNoBundle = !b;
      return bundleWith("fresh");
    });
    EXPECT_TRUE(sawNoBundle);
    EXPECT_EQ(HeartbeatsBundle::fromJSONData(*ns::FileManager::contentsAtPath(path, nullptr)), bundleWith("fresh"));
    EXPECT_TRUE(contents(path + ".backup") == c.stored);
    EXPECT_EQ(logCodes(), (std::vector<std::string>{"I-COR000037"}));
  }
}

TEST_F(HeartbeatStorageTest, AnUnreadableFileIsNeverOverwritten) {
  const std::string path = pathFor("locked");
  const auto stored = bundleWith("stored").jsonData();
  ASSERT_TRUE(ns::FileManager::writeAtomically(path, stored, nullptr));
  auto faulty = std::make_shared<FaultyStorage>(path);
  faulty->readFails = true;
  auto storage = std::make_shared<HeartbeatStorage>("locked", faulty);

  bool transformRan = false;
  auto transform = [&](std::optional<HeartbeatsBundle>) -> std::optional<HeartbeatsBundle> {
    transformRan = true;
    return std::nullopt;
  };
  storage->readAndWriteSync(transform);
  try {
    storage->getAndSet(transform);
    ADD_FAILURE() << "getAndSet succeeded";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::readError);
  }
  dispatch::Semaphore done;
  std::optional<HeartbeatStorageResult> result;
  storage->getAndSetAsync(transform, [&](HeartbeatStorageResult r) {
    result = std::move(r);
    done.signal();
  });
  done.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error, StorageError(StorageError::Kind::readError));

  EXPECT_FALSE(transformRan);
  EXPECT_EQ(faulty->writes, 0);
  EXPECT_EQ(*ns::FileManager::contentsAtPath(path, nullptr), stored);
  EXPECT_EQ(logCodes(), (std::vector<std::string>(3, "I-COR000039")));

  faulty->readFails = false;  // readable again: the heartbeats are all there
  EXPECT_EQ(storage->getAndSet([](auto b) { return b; }), bundleWith("stored"));
}

// Real files whose read fails for root too. An atomic write renames over the
// path itself, so a store that wrote after such a failure would replace the
// link (and lose what it leads to).
TEST_F(HeartbeatStorageTest, APathThatCannotBeReadIsNeverReplaced) {
  struct Case {
    const char* why;
    std::string target;  // of the link put in the file's place; relative to its folder
  };
  const std::string folder = ns::FileManager::deletingLastPathComponent(pathFor("link"));
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(folder + "/a-folder", true, nullptr));
  for (auto& c : std::vector<Case>{{"a link to itself", "heartbeats-link"}, {"a link to a folder", "a-folder"}}) {
    SCOPED_TRACE(c.why);
    oslog::clearCaptured();
    const std::string path = folder + "/heartbeats-link";
    ASSERT_EQ(symlink(c.target.c_str(), path.c_str()), 0);
    bool transformRan = false;
    HeartbeatStorage::getInstance("link")->readAndWriteSync([&](auto) {
      transformRan = true;
      return bundleWith("new");
    });
    EXPECT_FALSE(transformRan);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[256] = {};
    ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), c.target);
    EXPECT_FALSE(ns::FileManager::fileExistsAtPath(path + ".backup"));
    EXPECT_EQ(logCodes(), (std::vector<std::string>{"I-COR000039"}));
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

TEST_F(HeartbeatStorageTest, AFileWithoutReadPermissionIsNeverOverwritten) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root reads any file; APathThatCannotBeReadIsNeverReplaced covers this with real files";
  }
  const std::string path = pathFor("mode000");
  const auto stored = bundleWith("stored").jsonData();
  ASSERT_TRUE(ns::FileManager::writeAtomically(path, stored, nullptr));
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  HeartbeatStorage::getInstance("mode000")->readAndWriteSync([](auto) { return bundleWith("new"); });
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(*ns::FileManager::contentsAtPath(path, nullptr), stored);
}

TEST_F(HeartbeatStorageTest, WriteAndBackupFailures) {
  const std::string path = pathFor("faulty");
  auto faulty = std::make_shared<FaultyStorage>(path);
  auto storage = std::make_shared<HeartbeatStorage>("faulty", faulty);
  storage->readAndWriteSync([](auto) { return bundleWith("first"); });

  faulty->writeFails = true;
  storage->readAndWriteSync([](auto) { return bundleWith("lost"); });  // dropped
  EXPECT_THROW(storage->getAndSet([](auto) { return bundleWith("lost"); }), StorageError);
  faulty->writeFails = false;
  EXPECT_EQ(storage->getAndSet([](auto b) { return b; }), bundleWith("first"));  // the file kept its content

  // Content that is not a bundle, and no copy of it can be kept: it stays.
  ASSERT_TRUE(ns::FileManager::writeAtomically(path, std::string("{}"), nullptr));
  faulty->backupFails = true;
  EXPECT_THROW(storage->getAndSet([](auto) { return bundleWith("new"); }), StorageError);
  EXPECT_EQ(contents(path), "{}");
  EXPECT_EQ(logCodes(), (std::vector<std::string>{"I-COR000038"}));
}

TEST_F(HeartbeatStorageTest, AnUnchangedBundleIsNotRewritten) {
  auto faulty = std::make_shared<FaultyStorage>(pathFor("same"));
  auto storage = std::make_shared<HeartbeatStorage>("same", faulty);
  storage->readAndWriteSync([](auto b) { return b; });  // nothing stored yet: the empty file is written
  EXPECT_EQ(faulty->writes, 1);
  EXPECT_TRUE(ns::FileManager::fileExistsAtPath(faulty->file().path()));
  storage->readAndWriteSync([](auto) { return bundleWith("a"); });
  EXPECT_EQ(faulty->writes, 2);
  storage->readAndWriteSync([](auto b) { return b; });
  EXPECT_EQ(storage->getAndSet([](auto b) { return b; }), bundleWith("a"));
  EXPECT_EQ(faulty->writes, 2);
  storage->readAndWriteSync([](auto) { return bundleWith("b"); });
  EXPECT_EQ(faulty->writes, 3);
}

TEST_F(HeartbeatStorageTest, ChangesApplyInSubmissionOrder) {
  auto storage = HeartbeatStorage::getInstance("order");
  for (int i = 0; i < 20; ++i) {
    storage->readAndWriteAsync([i](std::optional<HeartbeatsBundle> b) {
      HeartbeatsBundle bundle = b ? std::move(*b) : HeartbeatsBundle(30);
      bundle.append(Heartbeat{std::to_string(i), ns::Date{kStorageMarch11 + i * 86400.0}, 0, {}});
      return bundle;
    });
  }
  auto old = storage->getAndSet([](auto) { return std::nullopt; });
  ASSERT_TRUE(old);
  std::vector<std::string> agents;
  for (auto& h : old->buffer()) agents.push_back(h.agent);
  ASSERT_EQ(agents.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(agents[static_cast<std::size_t>(i)], std::to_string(i));
}

// The writer a killed-writer test holds for its kill (in the child).
testsupport::WriterProgress* heartbeatWriterToKill = nullptr;

// A process killed inside a write leaves its temporary file beside the file.
// The storage made for the file leaves one young enough to be another
// process's write under way, and removes it once no write can be using it.
TEST_F(HeartbeatStorageTest, TemporaryFilesOfKilledWritesAreRemovedOnceOldEnough) {
  const std::string id = "1:123:ios:temporary";
  const std::string path = FileStorage::makeStorage(id)->path();
  const auto run = testsupport::killWriter(
      [&](testsupport::WriterProgress& progress) {
        heartbeatWriterToKill = &progress;
        ns::setBeforeAtomicReplaceHookForTesting([](const std::string&) { heartbeatWriterToKill->holdForKill(); });
        HeartbeatStorage storage(id, FileStorage::makeStorage(id));
        storage.readAndWriteSync([](std::optional<HeartbeatsBundle>) { return HeartbeatsBundle(30); });
        return 1;  // the write was not held
      },
      testsupport::KillPoint::whenHeld());
  ASSERT_TRUE(run.killed()) << run.description;
  ASSERT_TRUE(ns::hasAtomicWriteLeftovers(path));

  HeartbeatStorage::getInstance(id).reset();
  EXPECT_TRUE(ns::hasAtomicWriteLeftovers(path)) << "as young as another process's write under way";
  ns::ageAtomicWriteLeftoversForTesting(path, ns::kAtomicWriteLeftoverAge + 1);
  const auto storage = HeartbeatStorage::getInstance(id);
  EXPECT_FALSE(ns::hasAtomicWriteLeftovers(path));
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(path)) << "the killed write never replaced it";
}

// A process killed while it writes leaves a file that holds a bundle or nothing.
TEST_F(HeartbeatStorageTest, AKilledWriterLeavesABundleOrAnEmptyFile) {
  const std::string path = pathFor("killed");
  for (int round = 0; round < 3; ++round) {
    const auto run = testsupport::killWriter(
        [&](testsupport::WriterProgress& progress) {
          // A fresh instance: its queue is idle, so every blocking change runs on
          // this thread (the parent's worker threads do not exist here).
          HeartbeatStorage storage("killed", std::make_shared<FileStorage>(path));
          for (int i = 0;; ++i) {
            storage.readAndWriteSync([i](std::optional<HeartbeatsBundle> b) -> std::optional<HeartbeatsBundle> {
              if (i % 9 == 8) return std::nullopt;
              HeartbeatsBundle bundle = b ? std::move(*b) : HeartbeatsBundle(30);
              bundle.append(Heartbeat{std::string(static_cast<std::size_t>(50 + i % 400), 'a'),
                                      ns::Date{kStorageMarch11 + i * 86400.0}, 0, {TimePeriod::daily}});
              return bundle;
            });
            progress.acknowledge(i);
          }
        },
        testsupport::KillPoint::randomlyAfter(12, std::chrono::milliseconds(6)));
    ASSERT_TRUE(run.killed()) << run.description;

    auto stored = ns::FileManager::contentsAtPath(path, nullptr);
    ASSERT_TRUE(stored);
    if (!stored->empty()) EXPECT_NO_THROW(HeartbeatsBundle::fromJSONData(*stored)) << "round " << round;
  }
}

}  // namespace
