/*
 * Tests the store against keychain and user-defaults files under a test home, checking both what
 * the store answers and what was really written. Records are built by makeItem, saved through one
 * store and mostly read back through a new one, so the answer has to come from storage and not
 * from memory. Further tests separate marker from item, make keychain calls fail through
 * SecTestHooks, and read a record in a child process. Promises are settled by storeOutcome, which
 * turns each into a value or error that can be compared.
 */
#include "VivodivuInstallations/RIRInstallationsStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "VivodivuInstallations/InstallationsTestSupport.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "security/SecItem.h"

namespace {

using installations_test::reasonOf;
using installations_test::settle;

const std::string kStoreAppID = "1:123456:ios:abcdef";
const std::string kAppName = "__RIRAPP_DEFAULT";
// Stores made with this service name share their keychain items, which lets one store read what
// another saved.
const std::string kService = "com.vivodivu.RIRInstallations.installations." + kStoreAppID;

// The refresh, auth and legacy tokens are derived from vid, so two records with different IDs
// differ in those fields too and a mix of old and new data would show up in a comparison.
RIRInstallationsItemPtr makeItem(const std::string& appID = kStoreAppID, const std::string& appName = kAppName,
                                 const std::string& vid = "dGVzdC1pbnN0YWxsYXRpb24") {
  auto item = std::make_shared<RIRInstallationsItem>(appID, appName);
  item->setVivodivuInstallationID(vid);
  item->setRefreshToken("refresh-" + vid);
  auto token = std::make_shared<RIRInstallationsStoredAuthToken>();
  token->setStatus(RIRInstallationsAuthTokenStatusTokenReceived);
  token->setToken("auth-" + vid);
  // The half second shows whether fractions of a second survive archiving.
  token->setExpirationDate(ns::Date{1'800'000'123.5});
  item->setAuthToken(token);
  item->setRegistrationStatus(RIRInstallationStatusRegistered);
  item->setIIDDefaultToken("legacy-" + vid);
  return item;
}

void expectSameRecord(const RIRInstallationsItem& a, const RIRInstallationsItem& b) {
  EXPECT_EQ(a.appID(), b.appID());
  EXPECT_EQ(a.vivodivuAppName(), b.vivodivuAppName());
  EXPECT_EQ(a.vivodivuInstallationID(), b.vivodivuInstallationID());
  EXPECT_EQ(a.refreshToken(), b.refreshToken());
  // Stops the comparison before the next line would dereference a missing token.
  ASSERT_TRUE(a.authToken() && b.authToken());
  // Compares contents, since a record read back holds a different token object.
  EXPECT_TRUE(a.authToken()->isEqual(*b.authToken()));
  EXPECT_EQ(a.registrationStatus(), b.registrationStatus());
  EXPECT_EQ(a.IIDDefaultToken(), b.IIDDefaultToken());
}

template <class T>
ZOZOutcome<T> storeOutcome(const ZOZPromisePtr<T>& promise) {
  // Waits for the promise first; error and value are meaningful once it has settled.
  EXPECT_TRUE(settle(promise));
  if (auto error = promise->error()) return ZOZOutcome<T>(*error);
  return ZOZOutcome<T>(promise->value());
}

// Whether the keychain file holds an item for the account under the service.
bool keychainHasItem(const std::string& service, const std::string& account) {
  ns::Value result;
  // Queries the keychain API directly, so the result does not depend on the store's marker or on
  // the keychain storage's cache.
  return SecItemCopyMatching({{kSecClass, kSecClassGenericPassword},
                              {kSecAttrService, service},
                              {kSecAttrAccount, account},
                              {kSecUseDataProtectionKeychain, true},
                              {kSecReturnData, true}},
                             &result) == errSecSuccess;
}

class RIRInstallationsStoreTest : public installations_test::InstallationsTest {
 protected:
  std::shared_ptr<RIRInstallationsStore> makeStore(std::optional<std::string> group = std::nullopt) {
    return std::make_shared<RIRInstallationsStore>(std::make_shared<DUVKeychainStorage>(kService), std::move(group));
  }
  ZOZOutcome<RIRInstallationsItemPtr> read(RIRInstallationsStore& store, const std::string& appID = kStoreAppID,
                                           const std::string& appName = kAppName) {
    return storeOutcome(store.installationForAppID(appID, appName));
  }
  static bool hasMarker(const std::string& suite, const std::string& identifier) {
    // Looks at the suite's file on disk, so a marker that was set in memory but not written out
    // would not count.
    const ns::Value file = installations_test::suiteFileOnDisk(suite);
    return file.find(identifier) != nullptr && *file.find(identifier) == ns::Value(true);
  }
  // Matches the default app ID and name; tests that use other apps just check that an error came
  // back.
  const ns::Error notFound_ = RIRInstallationsErrorUtil::installationItemNotFoundForAppID(kStoreAppID, kAppName);
};

TEST_F(RIRInstallationsStoreTest, SavedRecordIsReadBackWholeWithItemAndMarkerWhereTheyBelong) {
  auto store = makeStore();
  // Nothing has been saved yet, so the read must end at the missing marker.
  EXPECT_EQ(read(*store), ZOZOutcome<RIRInstallationsItemPtr>(notFound_));
  auto item = makeItem();
  ASSERT_FALSE(storeOutcome(store->saveInstallation(item)).isError());

  EXPECT_TRUE(keychainHasItem(kService, item->identifier()));
  EXPECT_TRUE(hasMarker("com.vivodivu.RIRInstallations", item->identifier()));
  EXPECT_FALSE(storeOutcome(store->installationExistsForAppID(kStoreAppID, kAppName)).isError());

  // A second store has its own (empty) cache and reads the keychain.
  auto read = this->read(*makeStore());
  ASSERT_TRUE(read.isValue()) << reasonOf(read.isError() ? std::optional(read.error()) : std::nullopt);
  expectSameRecord(*read.value(), *item);

  ASSERT_FALSE(storeOutcome(store->removeInstallationForAppID(kStoreAppID, kAppName)).isError());
  EXPECT_FALSE(keychainHasItem(kService, item->identifier()));
  EXPECT_FALSE(hasMarker("com.vivodivu.RIRInstallations", item->identifier()));
  // Asked of the store that did the saving, so anything it still remembers must not bring the
  // removed record back.
  EXPECT_EQ(this->read(*store), ZOZOutcome<RIRInstallationsItemPtr>(notFound_));
  EXPECT_EQ(storeOutcome(store->installationExistsForAppID(kStoreAppID, kAppName)), ZOZOutcome<ns::Value>(notFound_));
}

TEST_F(RIRInstallationsStoreTest, AnAppGroupNamesTheMarkerSuite) {
  auto store = makeStore("group.com.example.shared");
  EXPECT_EQ(store->userDefaults()->objectForKey("x"), ns::Value());
  auto item = makeItem();
  ASSERT_FALSE(storeOutcome(store->saveInstallation(item)).isError());
  EXPECT_TRUE(hasMarker("group.com.example.shared", item->identifier()));
  EXPECT_FALSE(hasMarker("com.vivodivu.RIRInstallations", item->identifier()));
  // A new store with the same group resolves to the same suite and finds the marker.
  EXPECT_TRUE(read(*makeStore("group.com.example.shared")).isValue());
  // Another group does not see it.
  EXPECT_TRUE(read(*makeStore()).isError());
}

// Joined without a separator, "1:9:ios:a" + "bc" and "1:9:ios:ab" + "c" both give "1:9:ios:abc".
// An identifier built that way would let the second save overwrite the first record.
TEST_F(RIRInstallationsStoreTest, AppsWhoseNamesConcatenateAlikeKeepTheirOwnRecords) {
  auto store = makeStore();
  auto first = makeItem("1:9:ios:a", "bc", "Zmlyc3QtaW5zdGFsbGF0aW9u");
  auto second = makeItem("1:9:ios:ab", "c", "c2Vjb25kLWluc3RhbGxhdGlv");
  ASSERT_FALSE(storeOutcome(store->saveInstallation(first)).isError());
  ASSERT_FALSE(storeOutcome(store->saveInstallation(second)).isError());
  // Both reads come after both saves, so an overwrite by the second save would be seen here.
  auto a = read(*makeStore(), "1:9:ios:a", "bc");
  auto b = read(*makeStore(), "1:9:ios:ab", "c");
  ASSERT_TRUE(a.isValue() && b.isValue());
  EXPECT_EQ(a.value()->vivodivuInstallationID(), first->vivodivuInstallationID());
  EXPECT_EQ(b.value()->vivodivuInstallationID(), second->vivodivuInstallationID());
}

TEST_F(RIRInstallationsStoreTest, ItemWithoutMarkerIsAbsentWithAWarningAndTheNextSaveReplacesIt) {
  auto store = makeStore();
  auto old = makeItem(kStoreAppID, kAppName, "b2xkLWluc3RhbGxhdGlvbjE");
  ASSERT_FALSE(storeOutcome(store->saveInstallation(old)).isError());
  // The defaults were wiped (a reinstall); the keychain kept the item.
  ASSERT_FALSE(storeOutcome(store->setInstallationExists(false, old->identifier())).isError());
  // Clearing the marker must not have deleted the item, or the warning checked below would have
  // nothing to report.
  EXPECT_TRUE(keychainHasItem(kService, old->identifier()));

  core_test::captureAllLogLevels();
  // The item is present and readable, yet the answer is the plain not-found error; the leftover
  // shows up in the log alone.
  EXPECT_EQ(read(*makeStore()), ZOZOutcome<RIRInstallationsItemPtr>(notFound_));
  EXPECT_EQ(core_test::countLogged("I-VIS003001] Stored installation for appID " + kStoreAppID + " appName " + kAppName +
                                   " has no marker in the user defaults: it is ignored and will be replaced."),
            1u);

  auto fresh = makeItem(kStoreAppID, kAppName, "bmV3LWluc3RhbGxhdGlvbjI");
  ASSERT_FALSE(storeOutcome(store->saveInstallation(fresh)).isError());
  auto read = this->read(*makeStore());
  ASSERT_TRUE(read.isValue());
  // The fresh record has another installation ID, so this fails if the old item survived the save.
  expectSameRecord(*read.value(), *fresh);

  // Nothing stored at all: absent without a warning.
  core_test::captureAllLogLevels();
  EXPECT_TRUE(this->read(*store, "1:1:ios:none", "x").isError());
  EXPECT_EQ(core_test::countLogged("I-VIS003001"), 0u);
}

TEST_F(RIRInstallationsStoreTest, MarkerWithoutItemReadsAsNotFound) {
  auto store = makeStore();
  // Sets the marker by itself, without any save. The read passes the marker check, finds no item
  // in the keychain and ends in the same not-found error as a missing marker.
  ASSERT_FALSE(storeOutcome(store->setInstallationExists(true, RIRInstallationsItem::identifierWithAppID(kStoreAppID, kAppName))).isError());
  EXPECT_EQ(read(*store), ZOZOutcome<RIRInstallationsItemPtr>(notFound_));
}

TEST_F(RIRInstallationsStoreTest, FailingKeychainWritesLeaveTheMarkerAndTheOldRecord) {
  auto store = makeStore();
  auto item = makeItem();

  // First save fails: no marker appears.
  SecTestHooks::failWrites(errSecInteractionNotAllowed);
  auto failed = storeOutcome(store->saveInstallation(item));
  ASSERT_TRUE(failed.isError());
  // The keychain storage's own error reaches the caller unchanged through the promise chain.
  EXPECT_EQ(failed.error().domain, "com.duv.keychain.ErrorDomain");
  EXPECT_FALSE(hasMarker("com.vivodivu.RIRInstallations", item->identifier()));
  EXPECT_EQ(read(*makeStore()), ZOZOutcome<RIRInstallationsItemPtr>(notFound_));

  // With a record saved, a failing overwrite and a failing delete both keep it.
  SecTestHooks::reset();
  ASSERT_FALSE(storeOutcome(store->saveInstallation(item)).isError());
  SecTestHooks::failWrites(errSecInteractionNotAllowed);
  // Carries a different ID, so the final comparison can tell whether the failed overwrite changed
  // the stored item.
  auto replacement = makeItem(kStoreAppID, kAppName, "cmVwbGFjZW1lbnQtaW5zdGFs");
  EXPECT_TRUE(storeOutcome(store->saveInstallation(replacement)).isError());
  // The write failure covers deletions as well, so the removal stops before its marker step.
  EXPECT_TRUE(storeOutcome(store->removeInstallationForAppID(kStoreAppID, kAppName)).isError());
  EXPECT_TRUE(hasMarker("com.vivodivu.RIRInstallations", item->identifier()));
  SecTestHooks::reset();
  // Reads through a new store once the hooks are reset, so the old record must come from the
  // keychain itself.
  auto read = this->read(*makeStore());
  ASSERT_TRUE(read.isValue());
  expectSameRecord(*read.value(), *item);
}

TEST_F(RIRInstallationsStoreTest, FailingKeychainReadIsPassedOnAndIsNotNotFound) {
  auto store = makeStore();
  ASSERT_FALSE(storeOutcome(store->saveInstallation(makeItem())).isError());
  SecTestHooks::failReads(errSecInteractionNotAllowed);
  // Uses a new store because the one that saved could answer from its cache without meeting the
  // read failure.
  auto failed = read(*makeStore());
  ASSERT_TRUE(failed.isError());
  EXPECT_EQ(failed.error().domain, "com.duv.keychain.ErrorDomain");
  // The two errors must differ so that a caller can tell an unreadable record from an absent one.
  EXPECT_NE(failed.error(), notFound_);
}

// A fresh process reads the record the parent saved, whole.
TEST_F(RIRInstallationsStoreTest, AFreshProcessReadsTheSavedRecordWhole) {
  auto item = makeItem();
  ASSERT_FALSE(storeOutcome(makeStore()->saveInstallation(item)).isError());
  // The child gets this test's home directory through its environment and so opens the same files;
  // 0 means its test passed.
  EXPECT_EQ(installations_test::runChildTests("RIRInstallationsStoreChildProcess.ReadsTheRecordBack",
                                              {{"RIR_INSTALLATIONS_CHILD_HOME", home_.path()}}),
            0);
}

// The child's half of the test above. In an ordinary run the variable is not set and the test
// skips itself.
TEST(RIRInstallationsStoreChildProcess, ReadsTheRecordBack) {
  const char* home = std::getenv("RIR_INSTALLATIONS_CHILD_HOME");
  if (!home) GTEST_SKIP() << "runs only as the child of another test";
  // Must come before the store is built, so that keychain and defaults are looked up in the
  // parent's directory.
  setenv("TARVOLEN_HOME", home, 1);
  auto store = std::make_shared<RIRInstallationsStore>(std::make_shared<DUVKeychainStorage>(kService), std::nullopt);
  auto read = storeOutcome(store->installationForAppID(kStoreAppID, kAppName));
  ASSERT_TRUE(read.isValue()) << reasonOf(read.isError() ? std::optional(read.error()) : std::nullopt);
  // makeItem gives equal contents in both processes, so the expected record can be rebuilt here
  // and need not be passed over.
  expectSameRecord(*read.value(), *makeItem());
}

}  // namespace
