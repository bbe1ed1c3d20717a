/*
 * Exercises VUZPersistedConfig against a real property list file, from single accessors up to
 * process death and shutdown. Tests change values through a config, then check three places: the
 * config's own getters, the file as parsed again by onDisk(), and, where a relaunch matters, a
 * child process. SetUp sets the clock, and a delayed write becomes due only when a test advances
 * it, so a test that wants the file earlier must call synchronizeToDisk() or rely on a path that
 * writes at once.
 */
#include "measurement/storage/VUZPersistedConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "foundation/UserDefaults.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/storage/StorageTestSupport.h"

namespace {

using core_test::MonitorReports;

class VUZPersistedConfigTest : public core_test::MeasurementCoreTest {
 protected:
  void SetUp() override {
    MeasurementCoreTest::SetUp();
    ns::Clock::setNow(1'700'000'000);
  }

  static std::string filePath() { return VUZFilePathForPersistentDictionaryName(VUZPersistedConfigName); }

  // The persisted state's file as a fresh process would read it.
  static ns::Dictionary onDisk() {
    // A missing file, unreadable bytes and a root that is not a dictionary all come back as an
    // empty dictionary. Comparing with an empty result therefore does not prove that a file
    // exists.
    const auto bytes = ns::FileManager::contentsAtPath(filePath(), nullptr);
    const auto value = bytes ? ns::PropertyList::read(*bytes, nullptr) : std::nullopt;
    return value && value->isDictionary() ? value->asDictionary() : ns::Dictionary{};
  }
};

// Each kind of key is stored under its name in the file as the kind says, and
// read back; a key holding nothing, or another kind, answers its absent value.
TEST_F(VUZPersistedConfigTest, AccessorsStoreEachKindUnderItsKey) {
  // One row per kind of accessor. `stored` is the raw value expected in the file, which can differ
  // from what the setter took: the boolean row sets true and expects the integer 1.
  struct Case {
    const char* name;
    std::string_view key;
    std::function<void(VUZPersistedConfig&)> set;
    std::function<ns::Value(VUZPersistedConfig&)> get;
    ns::Value stored;
    ns::Value absent;
    bool typed = true;  // false: the getter answers the stored value whatever its kind
  };
  // Turns an optional into a value, with an empty optional becoming null, so getters of both
  // styles can be compared with the same `absent` column.
  const auto optional = [](const auto& v) { return v ? ns::Value(*v) : ns::Value(); };
  const Case cases[] = {
      {"double", VUZPersistedConfigLastBackoffTimestamp, [](auto& c) { c.setLastBackoffTimestamp(12.5); },
       [](auto& c) { return ns::Value(c.lastBackoffTimestamp()); }, 12.5, 0.0},
      {"int64", VUZPersistedConfigSessionNumber, [](auto& c) { c.setSessionNumber(-(std::int64_t{1} << 60)); },
       [](auto& c) { return ns::Value(c.sessionNumber()); }, -(std::int64_t{1} << 60), 0},
      {"string", VUZPersistedConfigAppInstanceID, [](auto& c) { c.setAppInstanceID("id-ü"); },
       [&](auto& c) { return optional(c.appInstanceID()); }, "id-ü", ns::Value()},
      {"number", VUZPersistedConfigSessionTimeout, [](auto& c) { c.setSessionTimeoutValue(1800.5); },
       [](auto& c) { return c.sessionTimeoutValue(); }, 1800.5, ns::Value(), false},
      {"search-ad number", VUZPersistedConfigSearchAdCampaignKey, [](auto& c) { c.setSearchAdCampaignValue(true); },
       [](auto& c) { return c.searchAdCampaignValue(); }, true, ns::Value(), false},
      {"bool as integer", VUZPersistedSetLastAdvertisingIDResetUserProperty,
       [](auto& c) { c.setShouldSetLastAdvertisingIDResetUserProperty(true); },
       [](auto& c) { return ns::Value(c.shouldSetLastAdvertisingIDResetUserProperty()); }, 1, false},
      {"data", VUZPersistedConfigAdCampaignInfoBuffer, [](auto& c) { c.setAdCampaignInfoBuffer(ns::Data{0, 9}); },
       [](auto& c) { return c.adCampaignInfoBuffer(); }, ns::Data{0, 9}, ns::Value(), false},
      {"dictionary", VUZPersistedConfigDefaultEventParameters,
       [](auto& c) { c.setDefaultEventParameters(ns::Dictionary{{"p", 1}}); },
       [&](auto& c) { return optional(c.defaultEventParameters()); }, ns::Dictionary{{"p", 1}}, ns::Value()},
      {"any kind", VUZPersistedConfigPSMHashedInputData, [](auto& c) { c.setPSMHashedInputData(ns::Array{"h"}); },
       [](auto& c) { return c.PSMHashedInputData(); }, ns::Array{"h"}, ns::Value(), false},
  };
  auto config = VUZPersistedConfig::initWithSuiteName(std::string(VUZPersistedConfigName));
  ASSERT_TRUE(config);
  // The rows share one config and use different keys, so each getter must still answer its absent
  // value when its row starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.get(*config), c.absent);
    c.set(*config);
    // The setter changes memory only and the clock stands still, so without this call onDisk()
    // would not yet show the value.
    ASSERT_TRUE(config->synchronizeToDisk());
    EXPECT_EQ(onDisk()[std::string(c.key)], c.stored);
    // A date is a kind that no row stores. A typed getter such as the double one must fall back to
    // 0.0, while an untyped one hands the date back as it is.
    config->setObject(ns::Date{5}, c.key);
    EXPECT_EQ(c.get(*config), c.typed ? c.absent : ns::Value(ns::Date{5}));
    // Puts the row's own value back over the date; the checks after the loop count on finding
    // 1800.5 and true.
    c.set(*config);
  }
  // The setters that take any value keep numbers only.
  config->setSessionTimeoutValue("30");
  // In the store a null value erases its key, so this shows that the setter drops a null before it
  // can act as a removal.
  config->setSearchAdCampaignValue(ns::Value());
  EXPECT_EQ(config->sessionTimeoutValue(), ns::Value(1800.5));
  EXPECT_EQ(config->searchAdCampaignValue(), ns::Value(true));
  config->setAppInstanceID(std::nullopt);
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
}

// The first change arms the delayed write at 0 s. The one at 0.5 s finds it pending and neither
// arms another nor restarts the delay, so the single write due by 1.0 s carries both values.
TEST_F(VUZPersistedConfigTest, TwoChangesHalfASecondApartMakeOneWrite) {
  auto config = VUZPersistedConfig::initWithSuiteName(std::string(VUZPersistedConfigName));
  const auto& store = config->userDefaults();
  config->setSessionNumber(1);
  ns::Clock::advance(0.5);
  config->setLastSuccessfulUploadTimestamp(99.5);
  ns::Clock::advance(0.5);
  // The write runs on a queue rather than inside advance(), so the test has to wait for the
  // counter before it looks at the file.
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return store->fileWritesForTesting() == 1; }));
  EXPECT_EQ(onDisk(), (ns::Dictionary{{std::string(VUZPersistedConfigSessionNumber), 1},
                                      {std::string(VUZPersistedConfigLastSuccessfulUploadTimestamp), 99.5}}));
  // The debounced synchronize that follows finds nothing left to write.
  ns::Clock::advance(1);
  config->sessionNumber();
  // A synchronize that finds the current version already written returns early without touching
  // the file, which is why the count stays at 1.
  EXPECT_FALSE(store->hasPendingPersistence());
  EXPECT_EQ(store->fileWritesForTesting(), 1u);
}

// The debounced synchronize is a timer of its own: the shutdown cancels it
// (it would fire while the exit goes on) and none is armed after its start,
// while the change it waited for still reaches the file, written when the
// stores close.
TEST_F(VUZPersistedConfigTest, TheShutdownCancelsTheArmedSynchronizeAndKeepsTheChange) {
  auto config = VUZPersistedConfig::initWithSuiteName(std::string(VUZPersistedConfigName));
  config->setSessionNumber(7);
  // Without this precondition the check after the shutdown would pass even if nothing had been
  // cancelled.
  ASSERT_TRUE(config->isSynchronizeScheduled());

  VUZShutdownMeasurement();
  EXPECT_FALSE(config->isSynchronizeScheduled());
  // Asks for the timer explicitly after the shutdown has begun; the request must leave nothing
  // armed.
  config->scheduleSynchronizeToDisk();
  EXPECT_FALSE(config->isSynchronizeScheduled());
  // The clock never moved, so no delayed write can have put the 7 there: it comes from the final
  // write made as the stores close.
  EXPECT_EQ(onDisk(), (ns::Dictionary{{std::string(VUZPersistedConfigSessionNumber), 7}}));
}

TEST_F(VUZPersistedConfigTest, AChangeSynchronizedBeforeSIGKILLSurvives) {
  SKIP_FORKS_UNDER_TSAN();
  // The writer loops until it is killed. It acknowledges a number only after synchronizeToDisk()
  // has returned true, so an acknowledged value is known to have reached the file.
  const auto run = storage_test::killWriter(
      [](storage_test::WriterProgress& progress) {
        auto config = VUZPersistedConfig::sharedInstance();
        for (int i = 0;; ++i) {
          // Every round writes a different string, so the value found afterwards tells which round
          // it came from.
          config->setAppInstanceID("instance-" + std::to_string(i));
          // On the main thread, as the application resigning active calls it.
          if (!dispatch::isMainThread() || !config->synchronizeToDisk()) return;
          progress.acknowledge(i);
        }
      },
      20);
  ASSERT_TRUE(run.killed);
  ASSERT_GE(run.lastAcknowledged, 20);
  // A new process has no values in memory and must load the file. If the last acknowledgement was
  // 25, it may read instance-25, or instance-26 when the kill fell between that write and its
  // acknowledgement.
  const std::string read = storage_test::readInChild([] {
    auto id = VUZPersistedConfig::sharedInstance()->appInstanceID();
    return id ? *id : std::string("none");
  });
  // The last acknowledged change, or the one after it that was being written.
  EXPECT_TRUE(read == "instance-" + std::to_string(run.lastAcknowledged) ||
              read == "instance-" + std::to_string(run.lastAcknowledged + 1))
      << read << " after " << run.lastAcknowledged;
}

TEST_F(VUZPersistedConfigTest, TheMidnightOffsetIsDrawnOnceForEveryReaderAndLaunch) {
  auto config = VUZPersistedConfig::initWithSuiteName(std::string(VUZPersistedConfigName));
  std::vector<double> seen(8);
  std::vector<std::thread> readers;
  // Eight threads race for the first read, when no offset is stored yet. Each writes its own
  // element of `seen`, so the vector needs no lock, and it is read only after the joins.
  for (std::size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = config->midnightOffset(); });
  for (auto& t : readers) t.join();
  const double offset = seen[0];
  EXPECT_EQ(std::set<double>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_GE(offset, 0);
  EXPECT_LT(offset, 86400);
  // An offset such as 12345.678 becomes 12345678 when scaled and rounded, and divides back to the
  // same double; a finer fraction would not come back equal.
  EXPECT_EQ(std::round(offset * 1000) / 1000, offset) << "millisecond steps";
  // On disk at once: no clock has moved, and a new launch reads the same.
  EXPECT_EQ(onDisk()[std::string(VUZPersistedConfigMidnightOffset)], ns::Value(offset));
  // Stands after the threaded checks, so that those still run where the forking part is skipped.
  SKIP_FORKS_UNDER_TSAN();
  EXPECT_EQ(storage_test::readInChild([] {
              return std::to_string(VUZPersistedConfig::sharedInstance()->midnightOffset());
            }),
            std::to_string(offset));
}

// Reads wait for no queue: while one thread writes, readers on others see
// each value whole, never an older one after a newer, and the last write
// once the writer is done.
TEST_F(VUZPersistedConfigTest, ReadersOnOtherThreadsSeeEachWriteWholeAndInOrder) {
  auto config = VUZPersistedConfig::initWithSuiteName(std::string(VUZPersistedConfigName));
  constexpr int kWrites = 2'000;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 1; i <= kWrites; ++i) {
      config->setAppVersion("version-" + std::to_string(i));
      config->setSessionNumber(i);
    }
    writing = false;
  });
  // One slot per reader, written by that thread alone and examined after the joins. An empty
  // string means that no fault was seen.
  std::vector<std::string> faults(4);
  std::vector<std::thread> readers;
  for (auto& fault : faults) {
    readers.emplace_back([&] {
      std::int64_t lastVersion = 0, lastNumber = 0;
      while (writing && fault.empty()) {
        // The number is written after the version: read in the other order,
        // the version is never behind it.
        const std::int64_t number = config->sessionNumber();
        const auto version = config->appVersion();
        // "version-17" gives 17, and a version not yet written counts as 0, which matches the
        // number's absent value.
        const std::int64_t read = version ? std::stoll(version->substr(std::string("version-").size())) : 0;
        if (version && *version != "version-" + std::to_string(read)) fault = "torn " + *version;
        if (read < lastVersion || number < lastNumber) fault = "went back";
        // If the number reads 5, version-5 was stored before it, so the version read next is 5 or
        // later. Reading the version first could give 5 and then number 6, a false alarm.
        if (read < number) fault = "version " + std::to_string(read) + " behind number " + std::to_string(number);
        lastVersion = read;
        lastNumber = number;
      }
    });
  }
  // The writer clears `writing` after its last write, which lets the readers leave their loops;
  // the final values are compared once nobody writes any more.
  writer.join();
  for (auto& t : readers) t.join();
  for (const auto& fault : faults) EXPECT_EQ(fault, "");
  EXPECT_EQ(config->appVersion(), "version-" + std::to_string(kWrites));
  EXPECT_EQ(config->sessionNumber(), kWrites);
}

TEST_F(VUZPersistedConfigTest, TheEnabledStateLivesInTheApplicationPreferencesAndSurvivesClearing) {
  auto config = VUZPersistedConfig::initWithSuiteName(std::string(VUZPersistedConfigName));
  EXPECT_EQ(config->measurementEnabledState(), 0);
  config->setMeasurementEnabledState(2);
  config->setAppVersion("1.0");
  EXPECT_EQ(config->measurementEnabledState(), 2);
  // Neither a synchronize nor a clock advance comes before this read, so the state cannot have
  // waited for the delayed write that the app version goes through.
  const auto preferences = ns::FileManager::contentsAtPath(
      ns::homeRoot() + "/Library/Preferences/" + ns::UserDefaults::applicationDomainName() + ".plist", nullptr);
  ASSERT_TRUE(preferences) << "written at once";
  EXPECT_EQ(ns::PropertyList::read(*preferences, nullptr)->asDictionary().at(std::string(VUZPersistedConfigMeasurementEnabledStateKey)),
            ns::Value(2));

  config->clearValues();
  ASSERT_TRUE(config->synchronizeToDisk());
  // The enabled state is absent here as well, which is why clearing the config's values cannot
  // take it along.
  EXPECT_EQ(onDisk(), ns::Dictionary{});
  EXPECT_EQ(config->appVersion(), std::nullopt);
  EXPECT_EQ(config->measurementEnabledState(), 2);
}

TEST_F(VUZPersistedConfigTest, ANestedValueOfAnotherKindIsRefusedAndReported) {
  class Opaque : public ns::Object {
   public:
    std::string className() const override { return "Opaque"; }
  };
  auto config = VUZPersistedConfig::initWithSuiteName(std::string(VUZPersistedConfigName));
  config->setDefaultEventParameters(ns::Dictionary{{"kept", 1}});
  // Created after the valid set and just before the refused one, so the count below belongs to the
  // refusal.
  MonitorReports reports;
  // The unsupported object sits inside an array inside the dictionary, so a check of the top level
  // alone would let it through.
  config->setDefaultEventParameters(ns::Dictionary{{"bad", ns::Array{ns::Value(std::make_shared<Opaque>())}}});
  EXPECT_EQ(reports.withCode(27002).size(), 1u);
  EXPECT_EQ(config->defaultEventParameters(), (ns::Dictionary{{"kept", 1}}));
  // Had the object been stored, it would make this write and every later one fail; refusing it
  // keeps the file writable.
  EXPECT_TRUE(config->synchronizeToDisk());
}

TEST_F(VUZPersistedConfigTest, WithoutItsFolderTheSharedInstanceAnswersAbsentValues) {
  const std::string folder = ns::FileManager::deletingLastPathComponent(filePath());
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(ns::FileManager::deletingLastPathComponent(folder), true, nullptr));
  // A regular file now occupies the folder's path, so the folder cannot be created and the config
  // is left without a store. The parent has to exist first for this write to succeed.
  ASSERT_TRUE(ns::FileManager::writeAtomically(folder, std::string("in the way"), nullptr));
  auto config = VUZPersistedConfig::sharedInstance();
  ASSERT_TRUE(config);
  EXPECT_EQ(config, VUZPersistedConfig::sharedInstance());
  EXPECT_FALSE(config->userDefaults());
  // With no store behind it the setter has no effect, and the getter answers 0 rather than 4.
  config->setSessionNumber(4);
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_FALSE(config->synchronizeToDisk());
  // An empty suite name yields no object at all, unlike the shared instance, which exists even
  // without a store.
  EXPECT_EQ(VUZPersistedConfig::initWithSuiteName(""), nullptr);
}

}  // namespace
