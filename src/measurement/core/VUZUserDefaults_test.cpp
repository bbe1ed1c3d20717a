/*
 * Exercises the preference store against real files: typed reads, refused input, sharing between
 * stores, backup marking, retries and atomic changes. Durability is tested by reading back after
 * restart(), or in a new process once the writer has been killed. Refusals are checked through
 * both the stored values and the number of log lines. The retry test moves a frozen clock by hand,
 * so its waits can be compared exactly.
 */
#include "measurement/core/VUZUserDefaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AtomicWriteLeftovers.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "foundation/UserDefaults.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZFileLocations.h"
#include "testsupport/KilledWriter.h"

namespace {

using core_test::MeasurementCoreTest;

const std::string kSuite = "com.rarure.ziv.measurement.test";

// An object the preference files cannot hold.
class Opaque : public ns::Object {
 public:
  std::string className() const override { return "Opaque"; }
  std::string description() const override { return "<Opaque>"; }
};

class VUZUserDefaultsTest : public MeasurementCoreTest {};

TEST_F(VUZUserDefaultsTest, TypedGettersReadOnlyTheirOwnKinds) {
  VUZUserDefaults store(kSuite);
  store.setObject("5", "string");
  store.setInteger(42, "integer");
  store.setDouble(2.5, "double");
  store.setBool(true, "bool");
  store.setFloat(1.5f, "float");
  // Finite as a double but beyond both the integer and the float range, so one stored value tests
  // both saturations.
  store.setObject(1e300, "huge");
  store.setObject(ns::Array{1, "a"}, "array");
  store.setObject(ns::Dictionary{{"k", 1}}, "dictionary");

  EXPECT_EQ(store.integerForKey("string"), 0) << "strings are not converted";
  EXPECT_EQ(store.stringForKey("string"), "5");
  EXPECT_EQ(store.stringForKey("integer"), std::nullopt);
  EXPECT_EQ(store.integerForKey("integer"), 42);
  // The fraction of 2.5 is cut off, not rounded.
  EXPECT_EQ(store.integerForKey("double"), 2);
  EXPECT_EQ(store.integerForKey("bool"), 1);
  EXPECT_EQ(store.integerForKey("huge"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(store.floatForKey("huge"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(store.doubleForKey("double"), 2.5);
  EXPECT_EQ(store.floatForKey("float"), 1.5f);
  EXPECT_TRUE(store.boolForKey("integer"));
  // A non-empty string is still not a number, so it reads as false rather than true.
  EXPECT_FALSE(store.boolForKey("string"));
  EXPECT_FALSE(store.boolForKey("absent"));
  EXPECT_EQ(store.numberForKey("double"), ns::Value(2.5));
  EXPECT_TRUE(store.numberForKey("string").isNull());
  EXPECT_EQ(store.arrayForKey("array"), (ns::Array{1, "a"}));
  EXPECT_EQ(store.arrayForKey("dictionary"), std::nullopt);
  EXPECT_EQ(store.dictionaryForKey("dictionary"), (ns::Dictionary{{"k", 1}}));
}

TEST_F(VUZUserDefaultsTest, RefusedKeysAndValuesLeaveTheStoreAsItWas) {
  VUZUserDefaults store(kSuite);
  store.setObject("kept", "key");
  // The bare object is refused by its kind. The array on the next line has an accepted kind and
  // fails only because of its element.
  store.setObject(ns::Value(std::make_shared<Opaque>()), "key");
  store.setObject(ns::Array{ns::Value(std::make_shared<Opaque>())}, "key");
  EXPECT_EQ(store.objectForKey("key"), ns::Value("kept"));
  store.setObject("value", "");
  EXPECT_TRUE(store.objectForKey("").isNull());
  // Null is no refused value: it removes the key, so it adds nothing to the warnings counted
  // below.
  store.setObject(ns::Value(), "key");
  EXPECT_TRUE(store.objectForKey("key").isNull());

  const std::string value = "Cannot set invalid object to user defaults. Must be a string or number or an array. Value";
  EXPECT_EQ(countLogged("<ZadIvuredozuro>[I-ACS041003] " + value + " <Opaque>"), 1u);
  // Both refusals match this shorter text. The count above finds only the bare object, because the
  // array's description does not begin with "<Opaque>".
  EXPECT_EQ(countLogged("[I-ACS041003] " + value), 2u);
  EXPECT_EQ(countLogged("<ZadIvuredozuro>[I-ACS041002] Cannot set object for invalid user default key."), 1u);
  EXPECT_EQ(countLogged("<ZadIvuredozuro>[I-ACS041001] Cannot get object for invalid user default key."), 1u);
}

TEST_F(VUZUserDefaultsTest, StoresOnOneSuiteSeeEachOthersWritesAtOnce) {
  // Two separate stores over one suite, with no synchronize() between write and read, so the
  // sharing must come from the platform's defaults below them.
  VUZUserDefaults writer(kSuite);
  VUZUserDefaults reader(kSuite);
  VUZUserDefaults other("com.rarure.ziv.other");
  writer.setInteger(7, "count");
  EXPECT_EQ(reader.integerForKey("count"), 7);
  EXPECT_TRUE(other.objectForKey("count").isNull());
  reader.removeObjectForKey("count");
  EXPECT_TRUE(writer.objectForKey("count").isNull());
}

TEST_F(VUZUserDefaultsTest, WritesSurviveARestartWithoutSynchronize) {
  // The same key goes to the suite and to the own preferences with different values, so a mix-up
  // of the two files would show after the restart.
  VUZUserDefaults(kSuite).setObject("persisted", "key");
  VUZUserDefaults::sharedUserDefaults()->setObject("own", "key");
  restart();
  EXPECT_EQ(VUZUserDefaults(kSuite).objectForKey("key"), ns::Value("persisted"));
  EXPECT_EQ(VUZUserDefaults::sharedUserDefaults()->objectForKey("key"), ns::Value("own"));
}

TEST_F(VUZUserDefaultsTest, TheSharedStoreIsTheApplicationsOwnPreferences) {
  auto shared = VUZUserDefaults::sharedUserDefaults();
  EXPECT_EQ(VUZUserDefaults::sharedUserDefaults(), shared);
  EXPECT_TRUE(shared->isPreferenceFileExcluded());
  shared->setObject("a", "one");
  EXPECT_EQ(ns::UserDefaults::standardUserDefaults()->objectForKey("one"), ns::Value("a"));
  // Naming the application's domain explicitly must lead to the same preferences as giving no
  // name.
  EXPECT_EQ(VUZUserDefaults(ns::UserDefaults::applicationDomainName()).objectForKey("one"), ns::Value("a"));

  VUZUserDefaults(kSuite).setObject("b", "suite key");
  shared->clearAllData();
  EXPECT_TRUE(ns::UserDefaults::standardUserDefaults()->objectForKey("one").isNull());
  EXPECT_EQ(VUZUserDefaults(kSuite).objectForKey("suite key"), ns::Value("b")) << "other suites are left alone";
}

TEST_F(VUZUserDefaultsTest, SynchronizeExcludesTheSuiteFileOnceItExists) {
  VUZUserDefaults store(kSuite);
  // Nothing has been written yet, so there is no file to mark, and the flag must stay false for
  // the second synchronize() to do the work.
  store.synchronize();
  EXPECT_FALSE(store.isPreferenceFileExcluded()) << "no file yet";
  store.setBool(true, "key");
  const std::string path = VUZFilePathForPreferencesName(kSuite);
  ASSERT_TRUE(ns::FileManager::fileExistsAtPath(path));
  store.synchronize();
  EXPECT_TRUE(store.isPreferenceFileExcluded());
  // The prefix matches every code the store reports under, so neither synchronize() call may have
  // logged a failure.
  EXPECT_EQ(countLogged("I-ACS0410"), 0u);

  auto shared = VUZUserDefaults::sharedUserDefaults();
  shared->setBool(true, "key");
  shared->synchronize();
  const std::string ownFile = VUZFilePathForPreferencesName(ns::UserDefaults::applicationDomainName());
  ASSERT_TRUE(ns::FileManager::fileExistsAtPath(ownFile));
  EXPECT_FALSE(ns::FileManager::isExcludedFromBackup(ownFile)) << "the shared store never touches backup flags";
}

TEST_F(VUZUserDefaultsTest, ARefusedSuiteHoldsNothing) {
  // The slash makes the name unusable as a file name.
  VUZUserDefaults store("bad/suite");
  store.setObject("value", "key");
  EXPECT_TRUE(store.objectForKey("key").isNull());
  store.synchronize();
  // The write, the read and synchronize() on the refused store add no further report; the only one
  // comes from the constructor.
  EXPECT_EQ(countLogged("[I-ACS041005] Cannot open user defaults suite bad/suite"), 1u);
}

// A write the disk refused is attempted again at most a second apart,
// however long the disk refuses it (the platform's own back-off reaches
// 30 s), by the shared store as by a suite's; writes made meanwhile wait for
// those attempts. Once the disk takes writes again, the next attempt, at
// most a second later, writes the newest value.
TEST_F(VUZUserDefaultsTest, RefusedWritesAreAttemptedAtMostASecondApart) {
  ns::Clock::setNow(1700000000.0);  // frozen: the test moves it
  VUZUserDefaults store(kSuite);
  const auto shared = VUZUserDefaults::sharedUserDefaults();
  const std::string domains[] = {kSuite, ns::UserDefaults::applicationDomainName()};
  // ENOSPC is the error of a full disk. From here on, writes to the preferences directory are
  // refused, and the two writes below each leave a retry pending.
  ns::setAtomicWriteRefusalForTesting(ns::preferencesDirectory(), ENOSPC);
  store.setInteger(1, "k");
  shared->setInteger(1, "k");
  // Moves the clock to the next attempt due and waits (real time, at most
  // 30 s) until the attempts due have ended; answers the wait.
  auto nextAttempt = [&] {
    // Starts at infinity so that the earliest pending retry of either domain replaces it.
    double due = std::numeric_limits<double>::infinity();
    for (const auto& domain : domains) {
      const auto retry = ns::UserDefaults::writeRetryForTesting(domain);
      if (retry) due = std::min(due, retry->nextAttemptAt);
    }
    const double wait = due - ns::Clock::uptime();
    ns::Clock::advance(wait);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (bool running = true; running && std::chrono::steady_clock::now() < giveUp;) {
      running = false;
      for (const auto& domain : domains) {
        const auto retry = ns::UserDefaults::writeRetryForTesting(domain);
        // A retry whose time is not yet past the clock is still due or running. Once a failed
        // attempt has ended, its next time lies ahead; once one has succeeded, no retry is left.
        if (retry && retry->nextAttemptAt <= ns::Clock::uptime()) running = true;
      }
      if (running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return wait;
  };
  // Eight rounds give a growing back-off time to show. Each round writes first, which must neither
  // bring the next attempt forward nor push it back.
  for (int attempt = 0; attempt < 8; ++attempt) {
    store.setInteger(attempt, "k");
    shared->setInteger(attempt, "k");
    // Exact equality is possible because the clock moves only when the test advances it.
    EXPECT_EQ(nextAttempt(), 1.0) << "attempt " << attempt;
    for (const auto& domain : domains) EXPECT_TRUE(ns::UserDefaults::writeRetryForTesting(domain)) << domain;
  }
  // Lifts the refusal, so the next attempt due must succeed without any further write.
  ns::setAtomicWriteRefusalForTesting("", 0);
  EXPECT_LE(nextAttempt(), 1.0);
  for (const auto& domain : domains) {
    EXPECT_FALSE(ns::UserDefaults::writeRetryForTesting(domain)) << domain;
    const auto bytes = ns::FileManager::contentsAtPath(VUZFilePathForPreferencesName(domain), nullptr);
    ASSERT_TRUE(bytes) << domain;
    // The last round wrote 7 while the disk still refused, so finding 7 proves that the retry
    // saved the newest value and not the one that first failed.
    EXPECT_EQ(ns::PropertyList::read(*bytes, nullptr)->asDictionary().at("k"), ns::Value(7)) << domain;
  }
}

// Several keys as one change: set and removed together, or, when a key or
// value is refused, none of them.
TEST_F(VUZUserDefaultsTest, SetObjectsWritesAllOrNothing) {
  VUZUserDefaults store(kSuite);
  store.setObjects({{"a", 1}, {"b", "x"}});
  // Removes "a" and adds "c" in one change. "b" is not named and must stay, since setObjects
  // merges into the suite rather than replacing it.
  store.setObjects({{"a", nullptr}, {"c", ns::Array{"y"}}});
  const ns::Dictionary written{{"b", "x"}, {"c", ns::Array{"y"}}};

  // Each of these two calls pairs one bad entry with a good one; the good "d" and "e" must not be
  // written either.
  store.setObjects({{"", 1}, {"d", 2}});
  store.setObjects({{"d", ns::Value(std::make_shared<Opaque>())}, {"e", 3}});
  EXPECT_EQ(countLogged("<ZadIvuredozuro>[I-ACS041002] Cannot set object for invalid user default key."), 1u);
  EXPECT_EQ(countLogged("[I-ACS041003] Cannot set invalid object to user defaults. Must be a string or number or an "
                        "array. Value <Opaque>"),
            1u);
  restart();
  // Compares the whole domain, read past the store under test, so a stray key from a refused call
  // would fail here.
  EXPECT_EQ(ns::UserDefaults::initWithSuiteName(kSuite)->persistentDomainForName(kSuite), written);
}

// Threads writing pairs of keys at once: a pair is never torn, on disk or
// in memory, whichever call wrote it last.
TEST_F(VUZUserDefaultsTest, PairsWrittenFromManyThreadsAreNeverTorn) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  VUZUserDefaults store(kSuite);
  std::atomic<int> misread{0};  // a thread's own pair, read back after its write
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "own." + std::to_string(t);
      for (int i = 0; i < kCalls; ++i) {
        // Distinct for every call, as kCalls is below 1000: thread 3, call 5 writes 3005. Equal
        // halves of the pair therefore come from the same call.
        const std::int64_t value = t * 1000 + i;
        store.setObjects({{own + ".a", i}, {own + ".b", i}, {"pair.a", value}, {"pair.b", value}});
        // No other thread writes these two keys, so the thread must read back exactly what it has
        // just set, whatever happens to the shared pair.
        if (store.integerForKey(own + ".a") != i || store.integerForKey(own + ".b") != i) ++misread;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(misread.load(), 0);
  // Which thread wrote last is not known, so only the equality of the halves can be tested.
  EXPECT_EQ(store.objectForKey("pair.a"), store.objectForKey("pair.b"));
  restart();
  VUZUserDefaults again(kSuite);
  for (int t = 0; t < kThreads; ++t) {
    const std::string own = "own." + std::to_string(t);
    // The last call of each thread has i = 19, so an older value here means a later write was
    // lost.
    EXPECT_EQ(again.integerForKey(own + ".a"), kCalls - 1) << own;
    EXPECT_EQ(again.integerForKey(own + ".b"), kCalls - 1) << own;
  }
  // Without this, two absent keys would compare equal as nulls and pass the next line.
  EXPECT_TRUE(again.objectForKey("pair.a").isInteger());
  EXPECT_EQ(again.objectForKey("pair.a"), again.objectForKey("pair.b"));
}

// Runs `check` in a fresh child process that has read nothing yet; answers its verdict.
bool checkInFreshProcess(const std::function<bool()>& check) {
  return testsupport::runInChild([&] {
    // Drops the shared instances and the loaded defaults, so that the check has to read the file
    // rather than values held in memory.
    testsupport::resetSharedInstancesForTesting();
    ns::UserDefaults::resetForTest();
    // The verdict travels as an exit code, where 0 means success; the comparison after the call
    // turns it back into a bool.
    return check() ? 0 : 1;
  }) == 0;
}

TEST_F(VUZUserDefaultsTest, AValueWrittenWithoutSynchronizeSurvivesSIGKILL) {
  constexpr int kAcks = 40;
  const auto run = testsupport::killWriter(
      [](testsupport::WriterProgress& progress) {
        VUZUserDefaults store(kSuite);
        // Has no end of its own: the loop runs until the process is killed.
        for (int i = 0;; ++i) {
          // The keys repeat after 64 writes, so a slot holds the newest number written to it: key0
          // gets 0, then 64.
          store.setInteger(i, "key" + std::to_string(i % 64));
          store.setObject(ns::Array{"sample", i}, "last");
          // Acknowledged only after both writes have returned, so every acknowledged step must be
          // found on disk.
          progress.acknowledge(i);
        }
      },
      testsupport::KillPoint::afterStep(kAcks - 1));
  ASSERT_TRUE(run.killed()) << run.description;
  const int acknowledged = run.lastAcknowledged;
  EXPECT_TRUE(checkInFreshProcess([acknowledged] {
    VUZUserDefaults store(kSuite);
    const auto last = store.arrayForKey("last");
    // Every acknowledged write is there, and the file is whole: the last
    // record is the newest acknowledged write or the one after it.
    if (!last || last->size() != 2 || !(*last)[1].isInteger()) return false;
    const std::int64_t newest = (*last)[1].asInteger();
    // The kill may fall after the next step's write of "last" but before its acknowledgement, so
    // one step more is allowed.
    if (newest < acknowledged || newest > acknowledged + 1) return false;
    for (int i = 0; i <= acknowledged && i < 64; ++i) {
      // Tests for at least i, not for equality, because a later round may have overwritten the
      // slot with i + 64.
      if (store.integerForKey("key" + std::to_string(i)) < i) return false;
    }
    return true;
  }));
}

}  // namespace
