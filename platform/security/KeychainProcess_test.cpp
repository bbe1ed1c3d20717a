// The keychain file shared by several processes: what one writes another
// reads, concurrent writers lose nothing, and a writer killed mid-way leaves
// every item it had added.

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "security/SecItem.h"
#include "security/SecTestHooks.h"
#include "sqlite/SqliteTestSupport.h"
#include "testsupport/KilledWriter.h"
#include "testsupport/TestHome.h"

namespace {

ns::Data processBytes(const std::string& s) { return ns::Data(s.begin(), s.end()); }

ns::Dictionary item(const std::string& account) {
  return {{kSecClass, kSecClassGenericPassword},
          {kSecAttrService, "svc"},
          {kSecAttrAccount, account},
          {kSecValueData, processBytes("v-" + account)}};
}

ns::Dictionary lookup(const std::string& account) {
  return {{kSecClass, kSecClassGenericPassword},
          {kSecAttrService, "svc"},
          {kSecAttrAccount, account},
          {kSecReturnData, true}};
}

std::set<std::string> allAccounts() {
  ns::Value result;
  std::set<std::string> out;
  if (SecItemCopyMatching(
          {{kSecClass, kSecClassGenericPassword}, {kSecMatchLimit, kSecMatchLimitAll}, {kSecReturnAttributes, true}},
          &result) != errSecSuccess) {
    return out;
  }
  for (const auto& a : result.asArray()) out.insert(a[kSecAttrAccount].asString());
  return out;
}

using testsupport::forkChild;
using testsupport::waitForExit;

class KeychainProcesses : public ::testing::Test {
 protected:
  void SetUp() override { SecTestHooks::reset(); }
  testsupport::ScopedHome home_;
};

TEST_F(KeychainProcesses, WhatOneProcessWritesAnotherReads) {
  ASSERT_EQ(SecItemAdd(item("parent"), nullptr), errSecSuccess);
  const pid_t child = forkChild([] {
    ns::Value v;
    if (SecItemCopyMatching(lookup("parent"), &v) != errSecSuccess || v != ns::Value(processBytes("v-parent"))) return 1;
    if (SecItemAdd(item("child"), nullptr) != errSecSuccess) return 2;
    if (SecItemUpdate(lookup("parent"), {{kSecValueData, processBytes("changed")}}) != errSecSuccess) return 3;
    return 0;
  });
  ASSERT_EQ(waitForExit(child), 0);
  ns::Value v;
  ASSERT_EQ(SecItemCopyMatching(lookup("child"), &v), errSecSuccess);
  EXPECT_EQ(v, ns::Value(processBytes("v-child")));
  ASSERT_EQ(SecItemCopyMatching(lookup("parent"), &v), errSecSuccess);
  EXPECT_EQ(v, ns::Value(processBytes("changed")));
}

// A child forked while the parent had the file open keeps real locks of its
// own: when the parent then closes the file, it must not take the journal
// away from under the child.
TEST_F(KeychainProcesses, ChildWritesSurviveTheParentClosingTheFile) {
  ASSERT_EQ(SecItemAdd(item("parent"), nullptr), errSecSuccess);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = forkChild([&] {
    char c = 0;
    if (SecItemAdd(item("c1"), nullptr) != errSecSuccess) return 1;
    if (write(toParent[1], "1", 1) != 1 || read(toChild[0], &c, 1) != 1) return 2;
    if (SecItemAdd(item("c2"), nullptr) != errSecSuccess) return 3;
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(SecItemCopyMatching(lookup("c1"), nullptr), errSecSuccess);
  {
    // Another home: the parent's connection to this file closes.
    testsupport::ScopedHome elsewhere;
    ASSERT_EQ(SecItemCopyMatching(lookup("c1"), nullptr), errSecItemNotFound);
  }
  ASSERT_EQ(write(toChild[1], "2", 1), 1);
  EXPECT_EQ(waitForExit(child), 0);
  EXPECT_EQ(allAccounts(), (std::set<std::string>{"parent", "c1", "c2"}));
}

TEST_F(KeychainProcesses, ConcurrentWritersLoseNothing) {
  constexpr int kPerWriter = 60;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  auto writer = [&](const std::string& prefix) {
    return forkChild([&, prefix] {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 1) return 10;
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string account = prefix + std::to_string(i);
        if (SecItemAdd(item(account), nullptr) != errSecSuccess) return 1;
        // Every write of the other process lands between these.
        if (SecItemUpdate(lookup(account), {{kSecAttrLabel, "done"}}) != errSecSuccess) return 2;
        if (i % 10 == 0 && SecItemDelete(lookup(account)) != errSecSuccess) return 3;
      }
      return 0;
    });
  };
  const pid_t a = writer("a");
  const pid_t b = writer("b");
  close(go[0]);
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  close(go[1]);
  EXPECT_EQ(waitForExit(a), 0);
  EXPECT_EQ(waitForExit(b), 0);

  std::set<std::string> expected;
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kPerWriter; ++i) {
      if (i % 10 != 0) expected.insert(prefix + std::to_string(i));
    }
  }
  EXPECT_EQ(allAccounts(), expected);
}

// A delete that finds nothing needs no write lock: it answers at once while
// another process writes, rather than waiting for it and failing.
TEST_F(KeychainProcesses, ADeleteThatFindsNothingDoesNotWaitForAWriter) {
  ASSERT_EQ(SecItemAdd(item("present"), nullptr), errSecSuccess);
  sqlitetest::LockHolder writer(SecKeychainPath(), "BEGIN IMMEDIATE");
  ASSERT_TRUE(writer.held());
  EXPECT_EQ(SecItemDelete(lookup("absent")), errSecItemNotFound);
  EXPECT_EQ(SecItemCopyMatching(lookup("present"), nullptr), errSecSuccess);
  EXPECT_EQ(writer.finish(), 0);
  EXPECT_EQ(SecItemDelete(lookup("present")), errSecSuccess);
}

TEST_F(KeychainProcesses, KilledWriterKeepsEveryAddedItem) {
  const auto run = testsupport::killWriter(
      [](testsupport::WriterProgress& progress) {
        for (int i = 0; i < 100000; ++i) {
          if (SecItemAdd(item("k" + std::to_string(i)), nullptr) != errSecSuccess) return 1;
          progress.acknowledge(i);
        }
        return 3;
      },
      testsupport::KillPoint::afterStep(24));
  ASSERT_TRUE(run.killed()) << run.description;
  const int acknowledged = run.lastAcknowledged;

  // A fresh process reads the file the killed one left.
  const int reader = testsupport::runInChild([&] {
    const auto accounts = allAccounts();
    for (int i = 0; i <= acknowledged; ++i) {
      if (!accounts.count("k" + std::to_string(i))) return 1;
    }
    // Whatever else is there is whole, and the file takes new writes.
    for (const auto& account : accounts) {
      ns::Value v;
      if (SecItemCopyMatching(lookup(account), &v) != errSecSuccess || v != ns::Value(processBytes("v-" + account))) return 2;
    }
    return SecItemAdd(item("after"), nullptr) == errSecSuccess ? 0 : 3;
  });
  EXPECT_EQ(reader, 0);
}

}  // namespace
