// The legacy instance-ID stores, over a seeded test home: the marker file,
// the RSA key items and the default token's keychain item.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "RarureUtilities/DUVKeychainUtils.h"
#include "VivodivuCore/CoreTestSupport.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "VivodivuInstallations/RIRInstallationsIIDStore.h"
#include "VivodivuInstallations/RIRInstallationsIIDTokenStore.h"
#include "ZOZPromises/ZOZPromiseTestSupport.h"
#include "foundation/FileManager.h"
#include "foundation/KeyedArchiver.h"
#include "foundation/PropertyList.h"
#include "security/SecItem.h"
#include "security/SecTestHooks.h"
#include "testsupport/HostileFiles.h"
#include "testsupport/TestHome.h"

namespace {

// Serves as the test bundle's identifier, as the ending of the key tags and as the default account
// of the token items. The three must agree for the stores to find what the tests add.
const std::string kIIDStoreBundleID = "com.example.legacy";

// The text's bytes without a terminating zero, the same form in which the store builds its tags.
ns::Data iidBytes(const std::string& text) { return ns::Data(text.begin(), text.end()); }

// What the legacy library archived: its token-info class with the token.
class LegacyTokenInfo : public ns::SecureCoding {
 public:
  // Takes any value rather than a string, so that a test can archive a token of the wrong type,
  // such as 42.
  explicit LegacyTokenInfo(ns::Value token) : token_(std::move(token)) {}
  std::string className() const override { return "VADUzidoruzORTokenInfo"; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override { coder.encodeObject(token_, "token"); }

 private:
  ns::Value token_;
};

// Waits for the promise to settle and hands back its value or error. A promise that does not
// settle is recorded as a failure without ending the test, because ASSERT macros cannot be used in
// a function that returns a value.
template <class T>
ZOZOutcome<T> outcome(const ZOZPromisePtr<T>& promise) {
  EXPECT_TRUE(zoztest::settle(promise));
  return zoztest::outcomeOf(promise);
}

// Gives each test its own home and bundle identifier, with helpers that put legacy items in place
// through the file manager and the keychain calls, not through the stores under test. An ASSERT
// that fails inside a helper leaves only that helper; the test itself runs on.
class LegacyStores : public zoztest::PromiseTest {
 protected:
  void SetUp() override { SecTestHooks::reset(); }
  void TearDown() override {
    // Resets the hooks here as well as in SetUp, so that a failure armed by one test is not left
    // for the next.
    SecTestHooks::reset();
    zoztest::PromiseTest::TearDown();
  }

  void writeMarker(const ns::Value& value, ns::PropertyList::Format format = ns::PropertyList::Format::XML) {
    auto data = ns::PropertyList::write(value, format, nullptr);
    ASSERT_TRUE(data);
    writeMarkerBytes(std::string(data->begin(), data->end()));
  }
  // Writes the text unchanged, which lets tests plant files that are no valid property list. The
  // folder is created first because a fresh home need not have it.
  void writeMarkerBytes(const std::string& text) {
    const std::string path = RIRInstallationsIIDStore::IIDCheckinPlistPath();
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(ns::FileManager::deletingLastPathComponent(path), true, nullptr));
    ASSERT_TRUE(ns::FileManager::writeAtomically(path, text, nullptr));
  }
  // A missing file and an empty one both come back as an empty string.
  static std::string markerBytes() {
    auto data = ns::FileManager::contentsAtPath(RIRInstallationsIIDStore::IIDCheckinPlistPath(), nullptr);
    return data ? std::string(data->begin(), data->end()) : std::string();
  }
  // Uses the class, key type and tag that the store's query asks for. The data can be arbitrary
  // bytes, since the store hashes them without parsing a key.
  static void addKey(const std::string& tag, const ns::Data& data) {
    ASSERT_EQ(SecItemAdd({{kSecClass, kSecClassKey},
                          {kSecAttrKeyType, kSecAttrKeyTypeRSA},
                          {kSecAttrApplicationTag, iidBytes(tag)},
                          {kSecValueData, data}},
                         nullptr),
              errSecSuccess);
  }
  // Asks for no result and goes by the status alone. Any status other than success counts as
  // absent, including a failed lookup.
  static bool keyExists(const std::string& tag) {
    return SecItemCopyMatching({{kSecClass, kSecClassKey}, {kSecAttrApplicationTag, iidBytes(tag)}}, nullptr) ==
           errSecSuccess;
  }
  // The defaults describe the item that a token store for sender 1234 finds under the test bundle:
  // service "1234:*" and the bundle identifier as account. Changing either argument gives an item
  // that belongs to someone else.
  static void addToken(const ns::Data& data, const std::string& senderID = "1234",
                       const std::string& account = kIIDStoreBundleID) {
    ASSERT_EQ(SecItemAdd({{kSecClass, kSecClassGenericPassword},
                          {kSecAttrGeneric, iidBytes("com.rarure.iid-tokens")},
                          {kSecAttrAccount, account},
                          {kSecAttrService, senderID + ":*"},
                          {kSecValueData, data}},
                         nullptr),
              errSecSuccess);
  }
  // If archiving fails, the expectation records it and empty data is returned, so the caller still
  // has something to store.
  static ns::Data tokenArchive(const ns::Value& token) {
    ns::Error error;
    auto data = ns::KeyedArchiver::archivedDataWithRootObject(ns::Value(std::make_shared<LegacyTokenInfo>(token)),
                                                              &error);
    EXPECT_TRUE(data) << error.description();
    return data.value_or(ns::Data{});
  }

  // Both tags are spelled out instead of being built from the header's prefix constants, so a
  // change to a constant makes the tests fail rather than follow along.
  const std::string publicTag = "com.rarure.iid.keypair.public-" + kIIDStoreBundleID;
  const std::string privateTag = "com.rarure.iid.keypair.private-" + kIIDStoreBundleID;
  testsupport::ScopedHome home;
  core_test::TestBundle bundle{{{"CFBundleIdentifier", kIIDStoreBundleID}}};
};

// What validate rejects with when existingIID comes up with an empty string.
const ns::Error kValidationFailure(ZOZPromiseErrorDomain, ZOZPromiseErrorCodeValidationFailure);

// Checks the derivation by itself first, then the whole path through marker and keychain, which
// must give the same eleven characters for the same key bytes.
TEST_F(LegacyStores, IdentifierFromThePublicKey) {
  // SHA-1 of "abc" is a9993e36 4706816a ...; the first byte becomes 0x79.
  EXPECT_EQ(RIRInstallationsIIDStore::IIDWithPublicKeyData(iidBytes("abc")), "eZk-NkcGgWo");

  writeMarker(ns::Dictionary{{"|S|cre", "1600000000"}});
  addKey(publicTag, iidBytes("abc"));
  // Present as in a real legacy pair, but with different bytes: an identifier taken from this item
  // would not match the expected one.
  addKey(privateTag, iidBytes("private"));
  RIRInstallationsIIDStore store;
  EXPECT_EQ(outcome(store.existingIID()), ZOZOutcome<std::string>("eZk-NkcGgWo"));
}

// Takes away or spoils one part of the identity at a time. The outcome is the same validation
// failure throughout, because existingIID does not tell the reasons apart.
TEST_F(LegacyStores, NoIdentifierWithoutMarkerOrKey) {
  struct Case {
    const char* name;
    // None means that no file is written at all.
    std::optional<std::string> marker;  // bytes of the marker file
    bool key;
  } cases[] = {
      {"no marker file", std::nullopt, true},
      {"marker without the key", R"(<plist><dict><key>other</key><string>x</string></dict></plist>)", true},
      {"marker not a dictionary", R"(<plist><array><string>|S|cre</string></array></plist>)", true},
      {"marker not a property list", "garbage", true},
      // Far deeper than the depth cap: within the
      // size the store reads, and the larger ones beyond it.
      {"marker nested too deeply", testsupport::unclosedNestedArraysXML(145000), true},
      {"marker of 175,000 levels", testsupport::unclosedNestedArraysXML(), true},
      {"marker of ten million <dict> tags", testsupport::manyDictTagsXML(), true},
      {"no key item", R"(<plist><dict><key>|S|cre</key><string>x</string></dict></plist>)", false},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps earlier items out. With a shared keychain the repeated addKey
    // would meet a duplicate, and the last case would find a key it is meant to lack.
    testsupport::ScopedHome caseHome;
    if (c.marker) writeMarkerBytes(*c.marker);
    if (c.key) addKey(publicTag, iidBytes("abc"));
    RIRInstallationsIIDStore store;
    EXPECT_EQ(outcome(store.existingIID()), ZOZOutcome<std::string>(kValidationFailure)) << c.name;
  }
  // Without a bundle identifier there is no tag, and no item matches.
  testsupport::ScopedHome caseHome;
  // Stands in for the fixture's bundle from here on and has no identifier.
  core_test::TestBundle noIdentifier;
  writeMarker(ns::Dictionary{{"|S|cre", "x"}});
  // The tag is the bare prefix, which is what the store would look for if it treated a missing
  // identifier as empty text. The marker is valid too, so only the missing tag can cause the
  // rejection.
  addKey("com.rarure.iid.keypair.public-", iidBytes("abc"));
  EXPECT_EQ(outcome(RIRInstallationsIIDStore().existingIID()), ZOZOutcome<std::string>(kValidationFailure));
}

// Follows a complete deletion, then repeats it with only part of the identity present and finally
// with none.
TEST_F(LegacyStores, DeletionRemovesTheMarkerKeyAndBothKeys) {
  // Binary is not the format that deletion starts from, and the second key is not the library's
  // marker, so the checks below notice a file rewritten as XML or emptied.
  writeMarker(ns::Dictionary{{"|S|cre", "1600000000"}, {"other", 7}}, ns::PropertyList::Format::Binary);
  addKey(publicTag, iidBytes("abc"));
  addKey(privateTag, iidBytes("private"));
  // Shares the prefix but belongs to another bundle identifier; a deletion that matched by prefix
  // would take it as well.
  addKey("com.rarure.iid.keypair.public-com.example.other", iidBytes("other app"));
  RIRInstallationsIIDStore store;
  EXPECT_EQ(outcome(store.deleteExistingIID()), ZOZOutcome<ns::Value>(ns::Value()));

  // The file stays, in its format, with its other keys.
  ns::PropertyList::Format format{};
  auto marker = ns::PropertyList::read(markerBytes(), nullptr, &format);
  ASSERT_TRUE(marker);
  // Comparing the whole dictionary shows that only the marker's key went and that the number 7
  // kept its type and value.
  EXPECT_EQ(*marker, ns::Value(ns::Dictionary{{"other", 7}}));
  EXPECT_EQ(format, ns::PropertyList::Format::Binary);
  EXPECT_FALSE(keyExists(publicTag));
  EXPECT_FALSE(keyExists(privateTag));
  EXPECT_TRUE(keyExists("com.rarure.iid.keypair.public-com.example.other"));

  // Nothing left to delete is success; the identity does not come back even with a key.
  addKey(publicTag, iidBytes("abc"));
  // The file still exists and the key is back, so the rejection rests on the missing marker key
  // alone.
  EXPECT_EQ(outcome(store.existingIID()), ZOZOutcome<std::string>(kValidationFailure));
  // Removes the public key added again above, while the private key is already gone and its "not
  // found" status counts as success.
  EXPECT_EQ(outcome(store.deleteExistingIID()), ZOZOutcome<ns::Value>(ns::Value()));
  // In this home there is neither a marker file nor a key, so each step has nothing to do.
  testsupport::ScopedHome empty;
  EXPECT_EQ(outcome(store.deleteExistingIID()), ZOZOutcome<ns::Value>(ns::Value()));
}

// An unusable marker must not stop the deletion: the file keeps its bytes, yet the promise fulfils
// and the key is removed.
TEST_F(LegacyStores, DeletionLeavesAMarkerFileThatIsNoDictionary) {
  RIRInstallationsIIDStore store;
  // The explicit length of 22 covers twenty characters of text and the two control bytes. The last
  // file is nested too deeply to load although its size is within the limit.
  for (const std::string& text : {std::string(R"(<plist><array><string>|S|cre</string></array></plist>)"),
                                 std::string("not a property list \x01\x02", 22),
                                 testsupport::unclosedNestedArraysXML(145000)}) {
    writeMarkerBytes(text);
    // Can be added in each round under the same tag because the deletion of the round before
    // removed it.
    addKey(publicTag, iidBytes("abc"));
    EXPECT_EQ(outcome(store.deleteExistingIID()), ZOZOutcome<ns::Value>(ns::Value()));
    // Compares bytes and not parsed values, since two of the three files cannot be parsed.
    EXPECT_EQ(markerBytes(), text);
    EXPECT_FALSE(keyExists(publicTag));
  }
}

TEST_F(LegacyStores, DeletionReportsAKeychainFailure) {
  writeMarker(ns::Dictionary{{"|S|cre", "x"}});
  addKey(publicTag, iidBytes("abc"));
  // Fails the next delete call only. The marker step makes no such call, so the failure hits the
  // public key, the first of the two to be deleted.
  SecTestHooks::failNext(SecItemOperation::Delete, errSecIO);
  auto result = outcome(RIRInstallationsIIDStore().deleteExistingIID());
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error().domain, kVivodivuInstallationsErrorDomain);
  EXPECT_EQ(result.error().code, RIRInstallationsErrorCodeKeychain);
  // The reason names the keychain function and the numeric status, here -36 for errSecIO.
  EXPECT_EQ(result.error().userInfo.at(ns::NSLocalizedFailureReasonErrorKey), ns::Value("SecItemDelete (-36)"));
  EXPECT_TRUE(keyExists(publicTag));

  // A marker that cannot be written back rejects with the write's error before any key goes.
  const std::string folder = ns::FileManager::deletingLastPathComponent(RIRInstallationsIIDStore::IIDCheckinPlistPath());
  ASSERT_TRUE(ns::FileManager::setPermissions(folder, 0500, nullptr));
  if (::access(folder.c_str(), W_OK) != 0) {  // root may write anyway
    auto failed = outcome(RIRInstallationsIIDStore().deleteExistingIID());
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error().domain, ns::NSCocoaErrorDomain);
    EXPECT_TRUE(keyExists(publicTag));
  }
  ASSERT_TRUE(ns::FileManager::setPermissions(folder, 0700, nullptr));
}

// Covers the token store: a readable token, items that yield none, items of other owners and a
// keychain that fails.
TEST_F(LegacyStores, DefaultToken) {
  addToken(tokenArchive("legacy-token"));
  EXPECT_EQ(outcome(RIRInstallationsIIDTokenStore("1234").existingIIDDefaultToken()),
            ZOZOutcome<std::string>("legacy-token"));

  // The one error expected for a missing item, an empty token and a token that is no string.
  const ns::Error corrupted = RIRInstallationsErrorUtil::corruptedIIDTokenData();
  struct Case {
    const char* name;
    std::optional<ns::Data> item;
    ns::Error expected;
  } cases[] = {
      {"no item", std::nullopt, corrupted},
      {"empty token", tokenArchive(""), corrupted},
      {"token not a string", tokenArchive(42), corrupted},
      {"not an archive", iidBytes("junk"), ns::Error(ns::NSCocoaErrorDomain, ns::NSCoderReadCorruptError)},
  };
  for (const auto& c : cases) {
    testsupport::ScopedHome caseHome;
    if (c.item) addToken(*c.item);
    // The sender matches the default of addToken, so the item's content decides the outcome, or
    // its absence in the first case.
    auto result = outcome(RIRInstallationsIIDTokenStore("1234").existingIIDDefaultToken());
    ASSERT_TRUE(result.isError()) << c.name;
    EXPECT_EQ(result.error().domain, c.expected.domain) << c.name;
    EXPECT_EQ(result.error().code, c.expected.code) << c.name;
    // The library's own error is compared as a whole. For the unarchiving error only domain and
    // code are checked above, as it may carry further details.
    if (c.expected.domain == kVivodivuInstallationsErrorDomain) EXPECT_EQ(result.error(), c.expected) << c.name;
  }

  // Another sender's or another app's token is not this one.
  testsupport::ScopedHome other;
  // Right account but service "999:*"; the next item has the right service but another account.
  // Each differs in one attribute, so a query that left out either one would find a token here.
  addToken(tokenArchive("t"), "999");
  addToken(tokenArchive("t"), "1234", "com.example.other");
  EXPECT_EQ(outcome(RIRInstallationsIIDTokenStore("1234").existingIIDDefaultToken()), ZOZOutcome<std::string>(corrupted));

  // A failing read passes the keychain's error on.
  SecTestHooks::failNext(SecItemOperation::CopyMatching, errSecInteractionNotAllowed);
  auto failed = outcome(RIRInstallationsIIDTokenStore("1234").existingIIDDefaultToken());
  ASSERT_TRUE(failed.isError());
  EXPECT_EQ(failed.error().domain, kDUVKeychainErrorDomain);
}

}  // namespace
