/*
 * Tests the dictionary's storing, null handling, copying, release of values and use from several
 * threads. The fixture resets the logger around each test and captures log entries, so a test can
 * check both that an ignored write leaves one line and that other paths leave none. The release
 * test uses a value whose destructor reads the dictionary, and the thread test has each thread
 * check a key of its own.
 */
#include "RarureUtilities/DUVMutableDictionary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "RarureUtilities/DUVLogger.h"
#include "oslog/OSLog.h"

namespace {

class DUVMutableDictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oslog::setWritesToStandardError(false);
    DUVLoggerResetForTest();
    oslog::clearCaptured();
  }
  void TearDown() override { DUVLoggerResetForTest(); }
  static std::vector<oslog::Entry> entries() {
    // Waits for pending log writes first; otherwise a line still on its way would be missed and a
    // check for an empty list could pass by luck.
    DUVLoggerWaitForWritesForTest();
    return oslog::capturedEntries();
  }
  DUVMutableDictionary dict_;
};

TEST_F(DUVMutableDictionaryTest, StoresReadsAndRemoves) {
  EXPECT_TRUE(dict_.objectForKey("missing").isNull());
  dict_.setObject(1, "a");
  dict_.setObject("two", "b");
  EXPECT_EQ(dict_.count(), 2u);  // read right after the writes sees them
  EXPECT_EQ(dict_.objectForKey("a"), ns::Value(1));
  EXPECT_EQ(dict_.objectForKeyedSubscript("b"), ns::Value("two"));
  dict_.setObjectForKeyedSubscript(3.5, "a");
  EXPECT_EQ(dict_.objectForKey("a"), ns::Value(3.5));
  dict_.removeObjectForKey("a");
  dict_.removeObjectForKey("never there");
  EXPECT_EQ(dict_.dictionary(), (ns::Dictionary{{"b", "two"}}));
  EXPECT_EQ(dict_.description(), "{\"b\": \"two\"}");
  dict_.removeAllObjects();
  EXPECT_EQ(dict_.count(), 0u);
  EXPECT_TRUE(entries().empty());
}

TEST_F(DUVMutableDictionaryTest, NilValueIgnoredBySetterRemovesBySubscript) {
  dict_.setObject("kept", "k");
  dict_.setObject(nullptr, "k");
  EXPECT_EQ(dict_.objectForKey("k"), ns::Value("kept"));
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].message,
            " - [DUVNetwork][I-NET903001] DUVMutableDictionary ignored -setObject:forKey: because the "
            "object is nil.");
  EXPECT_EQ(e[0].subsystem, "com.rarure.utilities.logger");
  EXPECT_EQ(e[0].category, "[DUVNetwork]");
  EXPECT_EQ(e[0].type, OS_LOG_TYPE_DEFAULT);

  // Drops the setter's warning, so the emptiness check below speaks for the subscript path alone.
  oslog::clearCaptured();
  dict_.setObjectForKeyedSubscript(nullptr, "k");
  EXPECT_TRUE(dict_.objectForKey("k").isNull());
  EXPECT_EQ(dict_.count(), 0u);
  EXPECT_TRUE(entries().empty());
}

TEST_F(DUVMutableDictionaryTest, KeyAndSnapshotAreCopies) {
  std::string key = "session";
  dict_.setObject(1, key);
  // Changing the caller's string after the store must not move the entry, which stays under
  // "session".
  key += "-changed";
  EXPECT_EQ(dict_.objectForKey("session"), ns::Value(1));
  EXPECT_TRUE(dict_.objectForKey(key).isNull());

  auto snapshot = dict_.dictionary();
  dict_.setObject(2, "later");
  dict_.removeObjectForKey("session");
  EXPECT_EQ(snapshot, (ns::Dictionary{{"session", 1}}));
}

// A value whose release uses the dictionary that held it.
class Reentrant : public ns::Object {
 public:
  explicit Reentrant(DUVMutableDictionary& d) : dict(d) {}
  // Takes the reader lock from inside a destructor, so a dictionary that released the value while
  // still holding its writer lock would block itself here. The recorded count also shows that the
  // change is already in place: 1 after a replacement, 0 after a removal.
  ~Reentrant() override { countAtRelease = static_cast<long>(dict.count()); }
  std::string className() const override { return "Reentrant"; }
  DUVMutableDictionary& dict;
  static inline std::atomic<long> countAtRelease{-1};
};

TEST_F(DUVMutableDictionaryTest, ReleasingAValueMayUseTheDictionary) {
  dict_.setObject(std::make_shared<Reentrant>(dict_), "r");
  dict_.setObject(std::make_shared<Reentrant>(dict_), "r");  // replaces: the first is released
  EXPECT_EQ(Reentrant::countAtRelease.load(), 1);
  dict_.removeObjectForKey("r");
  EXPECT_EQ(Reentrant::countAtRelease.load(), 0);
  dict_.setObject(std::make_shared<Reentrant>(dict_), "r");
  // With a second entry present, a release midway through clearing would record a count other than
  // 0.
  dict_.setObject(1, "other");
  dict_.removeAllObjects();
  EXPECT_EQ(Reentrant::countAtRelease.load(), 0);
}

// Readers and writers on many threads (run under ThreadSanitizer in CI):
// every thread reads back what it wrote last.
TEST_F(DUVMutableDictionaryTest, ManyThreadsReadTheirOwnWrites) {
  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "thread-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        dict_.setObject(i, own);
        // No other thread writes this key, so the read must give exactly i whatever else is
        // running.
        if (dict_.objectForKey(own) != ns::Value(i)) ++mismatches;
        dict_.setObjectForKeyedSubscript(ns::Array{t, i}, "shared");
        (void)dict_.objectForKey("shared");
        (void)dict_.dictionary();
        // Rounds 0, 50, 100, 150, 200 and 250 remove the shared key, mixing removals with the
        // other threads' replacements and reads.
        if (i % 50 == 0) dict_.removeObjectForKey("shared");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(dict_.objectForKey("thread-" + std::to_string(t)), ns::Value(kRounds - 1));
}

}  // namespace
