#include "measurement/storage/VUZPersistentDictionary.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <string>

#include "dispatch/Dispatch.h"
#include "foundation/AtomicWriteLeftovers.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/PropertyList.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/storage/StorageTestSupport.h"
#include "sqlite/SqliteTestSupport.h"
#include "testsupport/HostileFiles.h"
#include "testsupport/KilledWriter.h"

namespace {

// The writer a killed-writer test holds for its kill (in the child).
testsupport::WriterProgress* persistedWriterToKill = nullptr;

// An object no property list can hold.
class Opaque : public ns::Object {
 public:
  std::string className() const override { return "NSURL"; }
  std::string description() const override { return "file:///opaque"; }
};

class VUZPersistentDictionaryTest : public core_test::MeasurementCoreTest {
 protected:
  void SetUp() override {
    MeasurementCoreTest::SetUp();
    ns::Clock::setNow(1'700'000'000);
    path_ = VUZFilePathForPersistentDictionaryName("test");
  }

  // What the file holds, or null when there is no readable dictionary.
  ns::Value onDisk() const {
    const auto bytes = ns::FileManager::contentsAtPath(path_, nullptr);
    if (!bytes) return {};
    const auto value = ns::PropertyList::read(*bytes, nullptr);
    return value && value->isDictionary() ? *value : ns::Value();
  }

  // Moves the clock past the write-behind delay and waits for the armed write.
  static void letArmedWriteRun(VUZPersistentDictionary& store, std::uint64_t writes) {
    ns::Clock::advance(VUZPersistentDictionary::kPersistDelaySeconds);
    EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] { return store.fileWritesForTesting() >= writes; }));
  }

  std::string path_;
};

TEST_F(VUZPersistentDictionaryTest, TwoChangesHalfASecondApartMakeOneWriteHoldingBoth) {
  auto store = VUZPersistentDictionary::initWithFileName("test");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->filePath(), path_);
  store->setInteger(1, "a");
  ns::Clock::advance(0.5);
  store->setObject("two", "b");
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(path_)) << "nothing is written on the caller's thread";
  EXPECT_EQ(store->fileWritesForTesting(), 0u);

  ns::Clock::advance(0.5);
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return store->fileWritesForTesting() == 1; }));
  EXPECT_FALSE(store->hasPendingPersistence()) << "no second write is armed";
  EXPECT_EQ(onDisk(), ns::Value(ns::Dictionary{{"a", 1}, {"b", "two"}}));
  EXPECT_TRUE(store->synchronize());
  EXPECT_EQ(store->fileWritesForTesting(), 1u) << "nothing new to write";
}

// The shutdown writes a change whose armed write has not run yet; after it no
// write starts, and the armed write never runs.
TEST_F(VUZPersistentDictionaryTest, TheShutdownWritesWhatIsArmedAndNothingAfter) {
  auto store = VUZPersistentDictionary::initWithFileName("test");
  ASSERT_TRUE(store);
  store->setInteger(1, "a");
  EXPECT_EQ(store->fileWritesForTesting(), 0u);
  VUZShutdownMeasurement();
  EXPECT_EQ(onDisk(), ns::Value(ns::Dictionary{{"a", 1}}));
  EXPECT_EQ(store->fileWritesForTesting(), 1u);
  store->setInteger(2, "a");
  EXPECT_FALSE(store->synchronize());
  ns::Clock::advance(VUZPersistentDictionary::kPersistDelaySeconds);
  dispatch::Queue::global()->sync([] {});
  EXPECT_EQ(store->fileWritesForTesting(), 1u);
  EXPECT_EQ(onDisk(), ns::Value(ns::Dictionary{{"a", 1}}));
}

// A store made once the stores have closed (by work still going on during
// the exit) reads what is on disk but arms no write.
TEST_F(VUZPersistentDictionaryTest, AStoreMadeAfterTheShutdownArmsNoWrite) {
  auto before = VUZPersistentDictionary::initWithFileName("test");
  before->setInteger(1, "a");
  VUZShutdownMeasurement();
  auto late = VUZPersistentDictionary::initWithFileName("test");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->objectForKey("a"), ns::Value(1));
  late->setInteger(2, "a");
  EXPECT_FALSE(late->hasPendingPersistence());
  EXPECT_FALSE(late->synchronize());
  EXPECT_EQ(onDisk(), ns::Value(ns::Dictionary{{"a", 1}}));
}

TEST_F(VUZPersistentDictionaryTest, OnlyRealChangesArmAWrite) {
  auto store = VUZPersistentDictionary::initWithFileName("test");
  store->setObject(ns::Array{"x", 1}, "present");
  ASSERT_TRUE(store->synchronize());
  struct Case {
    const char* name;
    std::function<void(VUZPersistentDictionary&)> change;
    bool arms;
  };
  const Case cases[] = {
      {"the same value again", [](auto& s) { s.setObject(ns::Array{"x", 1}, "present"); }, false},
      {"removing an absent key", [](auto& s) { s.removeObjectForKey("absent"); }, false},
      {"a refused value", [](auto& s) { s.setObject(ns::Value(std::make_shared<Opaque>()), "present"); }, false},
      {"another value", [](auto& s) { s.setObject(ns::Array{"x", 2}, "present"); }, true},
      {"removing a present key", [](auto& s) { s.removeObjectForKey("present"); }, true},
  };
  for (const Case& c : cases) {
    c.change(*store);
    EXPECT_EQ(store->hasPendingPersistence(), c.arms) << c.name;
    ASSERT_TRUE(store->synchronize());
  }
  store->clearAllData();
  EXPECT_FALSE(store->hasPendingPersistence()) << "clearing an empty store";
}

// Every property-list value is kept, also those the XML form cannot carry (a
// control character in a string): the file is then written in the binary
// form, and a new start reads it back as it was, in whichever form it is.
TEST_F(VUZPersistentDictionaryTest, EveryPropertyListValueIsWrittenAndReadBack) {
  const ns::Value values[] = {
      ns::Dictionary{{"text", std::string("a\0b\x1b", 4)}},
      ns::Dictionary{{"dates", ns::Array{ns::Date{1e12}, ns::Date{-3e9}}}},
      ns::Array{-0.0, std::numeric_limits<double>::infinity(), std::string("line\r\n")},
  };
  for (const ns::Value& value : values) {
    SCOPED_TRACE(::testing::PrintToString(value));
    {
      auto store = VUZPersistentDictionary::initWithFileName("test");
      ASSERT_TRUE(store->setObject(value, "key"));
      ASSERT_TRUE(store->synchronize());
    }
    EXPECT_EQ(onDisk(), ns::Value(ns::Dictionary{{"key", value}}));
    EXPECT_EQ(VUZPersistentDictionary::initWithFileName("test")->objectForKey("key"), value);
  }
  EXPECT_EQ(countLogged("[I-ACS043000]"), 0u);
}

// A value holding something no property list can hold, however deep, is
// refused: stored, it would make every later write of the file fail.
TEST_F(VUZPersistentDictionaryTest, ValuesAreCheckedAllTheWayDown) {
  auto store = VUZPersistentDictionary::initWithFileName("test");
  store->setObject("kept", "key");
  const ns::Value opaque(std::make_shared<Opaque>());
  const ns::Value refused[] = {
      opaque,
      ns::Array{1, ns::Dictionary{{"deep", opaque}}},
  };
  for (const ns::Value& value : refused) {
    EXPECT_FALSE(store->setObject(value, "key")) << value;
    EXPECT_EQ(store->objectForKey("key"), ns::Value("kept"));
  }
  EXPECT_FALSE(store->setObject("value", ""));
  EXPECT_TRUE(store->objectForKey("").isNull());
  EXPECT_TRUE(store->setObject(ns::Dictionary{{"nested", ns::Array{ns::Data{1, 2}, ns::Date{1e9}, 2.5, true}}}, "ok"));
  EXPECT_TRUE(store->synchronize()) << "the file still takes every value";
  EXPECT_EQ(onDisk().asDictionary().size(), 2u);
  EXPECT_EQ(countLogged("[I-ACS043003] Cannot set invalid object to config."), std::size(refused));
  EXPECT_EQ(countLogged("[I-ACS043003] Cannot set invalid object to config. Must be a string, number, array, "
                        "dictionary, date, or data. Value file:///opaque"),
            1u);
  EXPECT_EQ(countLogged("[I-ACS043002] Cannot set object for invalid config key."), 1u);
  EXPECT_EQ(countLogged("[I-ACS043001] Cannot get object for invalid config key."), 1u);
}

TEST_F(VUZPersistentDictionaryTest, AnUnreadableFileIsKeptAsideAndTheStoreStartsEmpty) {
  const std::pair<const char*, std::string> cases[] = {
      {"not a property list", "\x01\x02 garbage <plist"},
      {"not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>"},
      // Far deeper than the depth cap; the second is over the size the
      // store reads as well.
      {"nested too deeply", testsupport::unclosedNestedArraysXML()},
      {"ten million <dict> tags", testsupport::manyDictTagsXML()},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(ns::FileManager::deletingLastPathComponent(path_), true, nullptr));
    ASSERT_TRUE(ns::FileManager::writeAtomically(path_, content, nullptr));
    auto store = VUZPersistentDictionary::initWithFileName("test");
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->objectForKey("anything").isNull());
    EXPECT_EQ(ns::FileManager::stringContentsAtPath(path_ + ".corrupt", nullptr), content);
    EXPECT_FALSE(ns::FileManager::fileExistsAtPath(path_));
    store->setInteger(7, "new");
    ASSERT_TRUE(store->synchronize());
    EXPECT_EQ(onDisk(), ns::Value(ns::Dictionary{{"new", 7}}));
    EXPECT_EQ(ns::FileManager::stringContentsAtPath(path_ + ".corrupt", nullptr), content) << "never overwritten";
  }
  EXPECT_EQ(countLogged("[I-ACS043005] Cannot read config plist file; it is kept aside"), 4u);
}

// Makes this process subject to file permissions even when it runs as root,
// by giving up the capabilities that pass them by.
void obeyFilePermissions() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  ::syscall(SYS_capset, &header, data);
}

// A file the process may not read may well be whole (a restore that got the
// owner or the mode wrong): it stays where it is, and the store keeps this
// launch's values in memory, rather than taking it for a damaged file and
// starting the persisted state over.
TEST_F(VUZPersistentDictionaryTest, AFileThatMayNotBeReadIsLeftInPlace) {
  SKIP_FORKS_UNDER_TSAN();
  {
    auto store = VUZPersistentDictionary::initWithFileName("test");
    store->setObject("instance-1", "id");
    ASSERT_TRUE(store->synchronize());
  }
  ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
  const std::string child = storage_test::readInChild([&]() -> std::string {
    obeyFilePermissions();
    if (ns::FileManager::contentsAtPath(path_, nullptr)) return "the file could be read";
    auto store = VUZPersistentDictionary::initWithFileName("test");
    if (!store) return "no store";
    if (!ns::FileManager::fileExistsAtPath(path_)) return "the file was moved";
    store->setObject("instance-2", "id");
    store->synchronize();
    return store->stringForKey("id").value_or("none");
  });
  EXPECT_EQ(child, "instance-2");
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  EXPECT_EQ(onDisk(), ns::Value(ns::Dictionary{{"id", "instance-1"}}));
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(path_ + ".corrupt"));
  EXPECT_EQ(VUZPersistentDictionary::initWithFileName("test")->stringForKey("id"), "instance-1");
}

// A damaged file that cannot even be moved aside (here its name leaves no
// room for the suffix) stays where it is, and says so under a code of its
// own: the line of a file that could not be read at all tells another story.
TEST_F(VUZPersistentDictionaryTest, ADamagedFileThatCannotBeMovedAsideIsLeftInPlace) {
  const std::string name(243, 'n');  // "<name>.plist" is 249 bytes; ".corrupt" makes 257
  const std::string path = VUZFilePathForPersistentDictionaryName(name);
  const std::string damaged = "\x01\x02 garbage <plist";
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(ns::FileManager::deletingLastPathComponent(path), true, nullptr));
  std::ofstream(path, std::ios::binary) << damaged;
  auto store = VUZPersistentDictionary::initWithFileName(name);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->objectForKey("anything").isNull());
  EXPECT_EQ(ns::FileManager::stringContentsAtPath(path, nullptr), damaged);
  EXPECT_EQ(countLogged("[I-ACS043007] Cannot read config plist file nor move it aside"), 1u);
  EXPECT_EQ(countLogged("[I-ACS043006]"), 0u);
}

// A process killed inside a write leaves its temporary file beside the file.
// A new store leaves one young enough to be another process's write under
// way, and removes it once no write can be using it; the file reads as the
// last whole write all along.
TEST_F(VUZPersistentDictionaryTest, TemporaryFilesOfKilledWritesAreRemovedOnceOldEnough) {
  SKIP_FORKS_UNDER_TSAN();
  {
    auto store = VUZPersistentDictionary::initWithFileName("test");
    store->setObject("before", "id");
    ASSERT_TRUE(store->synchronize());
  }
  const auto run = testsupport::killWriter(
      [&](testsupport::WriterProgress& progress) {
        storage_test::freshProcessState();
        persistedWriterToKill = &progress;
        ns::setBeforeAtomicReplaceHookForTesting([](const std::string&) { persistedWriterToKill->holdForKill(); });
        auto store = VUZPersistentDictionary::initWithFileName("test");
        store->setObject("killed", "id");
        store->synchronize();
        return 1;  // the write was not held
      },
      testsupport::KillPoint::whenHeld());
  ASSERT_TRUE(run.killed()) << run.description;
  ASSERT_TRUE(ns::hasAtomicWriteLeftovers(path_));

  EXPECT_EQ(VUZPersistentDictionary::initWithFileName("test")->stringForKey("id"), "before");
  EXPECT_TRUE(ns::hasAtomicWriteLeftovers(path_)) << "as young as another process's write under way";
  ns::ageAtomicWriteLeftoversForTesting(path_, ns::kAtomicWriteLeftoverAge + 1);
  EXPECT_EQ(VUZPersistentDictionary::initWithFileName("test")->stringForKey("id"), "before");
  EXPECT_FALSE(ns::hasAtomicWriteLeftovers(path_));
}

TEST_F(VUZPersistentDictionaryTest, AFailedWriteKeepsTheChangesForTheNextOne) {
  auto store = VUZPersistentDictionary::initWithFileName("test");
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(path_ + "/in-the-way", true, nullptr));
  store->setInteger(1, "first");
  EXPECT_FALSE(store->synchronize());
  EXPECT_EQ(countLogged("[I-ACS043000] Cannot persist configs to disk"), 1u);
  EXPECT_EQ(store->integerForKey("first"), 1);

  ASSERT_TRUE(ns::FileManager::removeItemAtPath(path_, nullptr));
  store->setInteger(2, "second");
  letArmedWriteRun(*store, 1);
  EXPECT_EQ(onDisk(), ns::Value(ns::Dictionary{{"first", 1}, {"second", 2}}));
}

TEST_F(VUZPersistentDictionaryTest, AStoreReleasedWithUnwrittenChangesWritesThemAtOnce) {
  auto store = VUZPersistentDictionary::initWithFileName("test.plist");
  EXPECT_EQ(store->filePath(), path_) << "the extension is not doubled";
  store->setDouble(2.5, "d");
  store.reset();
  EXPECT_EQ(onDisk(), ns::Value(ns::Dictionary{{"d", 2.5}}));

  store = VUZPersistentDictionary::initWithFileName("test");
  EXPECT_EQ(store->doubleForKey("d"), 2.5);
  EXPECT_EQ(store->integerForKey("d"), 2);
  EXPECT_TRUE(store->boolForKey("d"));
  EXPECT_EQ(store->stringForKey("d"), std::nullopt);
  EXPECT_EQ(store->numberForKey("d"), ns::Value(2.5));
}

TEST_F(VUZPersistentDictionaryTest, TheFileAndItsFoldersAreTheUsersAloneWhateverTheUmask) {
  const sqlitetest::ScopedUmask openToAll(0);
  const std::string folder = ns::FileManager::deletingLastPathComponent(path_);
  const std::string parent = ns::FileManager::deletingLastPathComponent(folder);
  auto store = VUZPersistentDictionary::initWithFileName("test");
  ASSERT_TRUE(store);
  store->setInteger(1, "a");
  ASSERT_TRUE(store->synchronize());
  EXPECT_EQ(sqlitetest::modeOf(path_), 0600);
  EXPECT_EQ(sqlitetest::modeOf(folder), 0700);
  EXPECT_EQ(sqlitetest::modeOf(parent), 0700);
}

TEST_F(VUZPersistentDictionaryTest, NoStoreWithoutAFolder) {
  EXPECT_FALSE(VUZPersistentDictionary::initWithFileName(""));
  const std::string folder = ns::FileManager::deletingLastPathComponent(path_);
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(ns::FileManager::deletingLastPathComponent(folder), true, nullptr));
  ASSERT_TRUE(ns::FileManager::writeAtomically(folder, std::string("a file where the folder goes"), nullptr));
  EXPECT_FALSE(VUZPersistentDictionary::initWithFileName("test"));
  EXPECT_EQ(countLogged("[I-ACS043004] Cannot create subdirectories for config plist files."), 1u);
}

}  // namespace
