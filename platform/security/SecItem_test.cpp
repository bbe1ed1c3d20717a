/*
 * Runs the four keychain calls against a real SQLite file and checks their statuses, their result
 * shapes and the file itself. The helpers build items and queries by laying dictionaries over
 * small bases, and the fixture gives each test a home directory, and so a keychain, of its own.
 * The simulated user, the injected failures and the clock are static state that outlives a test,
 * so the fixture puts them back. Later tests go below the calls: permissions, a leftover log,
 * foreign files, several homes and several threads.
 */
#include "security/SecItem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Date.h"
#include "oslog/OSLog.h"
#include "security/SecTestHooks.h"
#include "sqlite/Connection.h"
#include "testsupport/Process.h"
#include "testsupport/TestHome.h"

namespace {

// Copies the characters without a terminating NUL, so "G1" gives two bytes and compares equal to
// the same text stored as data.
ns::Data secItemBytes(const std::string& s) { return ns::Data(s.begin(), s.end()); }

// On a key present in both, `extra` wins. The base is taken by value, so a dictionary shared by
// several cases stays unchanged.
ns::Dictionary merged(ns::Dictionary base, const ns::Dictionary& extra) {
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}

// The data is derived from the account ("a" holds "v-a"), so a returned value tells which item
// answered. An account replaced through `extra` does not change the data: it still follows the
// `account` argument. Without a service in `extra` the item is stored with none.
ns::Dictionary password(const std::string& account, const ns::Dictionary& extra = {}) {
  return merged(
      {{kSecClass, kSecClassGenericPassword}, {kSecAttrAccount, account}, {kSecValueData, secItemBytes("v-" + account)}},
      extra);
}

// With nothing added this finds the generic passwords that are not synchronizable, in whatever
// group; a test that wants the others must give kSecAttrSynchronizable.
ns::Dictionary query(const ns::Dictionary& extra = {}) {
  return merged({{kSecClass, kSecClassGenericPassword}}, extra);
}

// For valid combinations only: a null result is recorded as a failure but still returned. Rejected
// combinations call the create function directly.
SecAccessControlRef accessControl(const std::string& protection, SecAccessControlCreateFlags flags) {
  auto ac = SecAccessControlCreateWithFlags(protection, flags, nullptr);
  EXPECT_TRUE(ac);
  return ac;
}

// GoogleTest builds a new fixture object for each test, so home_ exists before SetUp runs and is
// destroyed after TearDown. The hooks are reset at both ends, so a test neither inherits a canned
// answer or prompt count nor leaves one behind.
class Keychain : public ::testing::Test {
 protected:
  void SetUp() override { SecTestHooks::reset(); }
  void TearDown() override {
    SecTestHooks::reset();
    // Undoes the fixed time set by the test of authentication reuse; otherwise later tests in the
    // process would run on a stopped clock.
    ns::Clock::useSystem();
  }

  // A fatal assertion returns from this helper only, so after a failed add the failure is recorded
  // and the calling test still goes on.
  static void add(const ns::Dictionary& item) { ASSERT_EQ(SecItemAdd(item, nullptr), errSecSuccess); }

  // The accounts of the items a query finds, in the order they were added.
  static std::vector<std::string> accounts(const ns::Dictionary& q) {
    // The limit and return key laid over `q` replace its own, so one query serves for listing
    // whatever it asked for. Only attributes are requested, so listing protected items causes no
    // prompt and leaves the prompt count alone.
    ns::Value result;
    OSStatus s =
        SecItemCopyMatching(merged(q, {{kSecMatchLimit, kSecMatchLimitAll}, {kSecReturnAttributes, true}}), &result);
    std::vector<std::string> out;
    // Finding nothing is an ordinary answer here, so callers can compare with an empty list
    // instead of checking a status.
    if (s == errSecItemNotFound) return out;
    EXPECT_EQ(s, errSecSuccess);
    // Any other failure has been recorded just above; returning early keeps asArray from being
    // called on a value that is not an array.
    if (!result.isArray()) return out;
    for (const auto& item : result.asArray()) out.push_back(item[kSecAttrAccount].asString());
    return out;
  }

  // Checks the status and hands back the value in either case. Callers expecting a failure pass
  // its status and ignore the return value.
  static ns::Value copy(const ns::Dictionary& q, OSStatus expected = errSecSuccess) {
    ns::Value result;
    EXPECT_EQ(SecItemCopyMatching(q, &result), expected);
    return result;
  }

  // Held as a member so that the home stays in force for the whole test, including TearDown.
  testsupport::ScopedHome home_;
};

using Accounts = std::vector<std::string>;

TEST_F(Keychain, StatusTexts) {
  for (OSStatus s :
       {errSecSuccess, errSecItemNotFound, errSecDuplicateItem, errSecParam, errSecDecode, errSecAuthFailed,
        errSecUnimplemented, errSecUserCanceled, errSecInteractionNotAllowed, errSecIO}) {
    auto text = SecCopyErrorMessageString(s);
    // Stops the test before the empty optional would be dereferenced on the next line.
    ASSERT_TRUE(text) << s;
    EXPECT_FALSE(text->empty());
  }
  // Codes outside the known set give no text at all, not a generic message; -25301 shows that this
  // also holds for a number that looks like a keychain status.
  EXPECT_EQ(SecCopyErrorMessageString(-1), std::nullopt);
  EXPECT_EQ(SecCopyErrorMessageString(-25301), std::nullopt);
  ns::Error e = SecErrorMake(errSecItemNotFound);
  EXPECT_EQ(e.domain, kSecOSStatusErrorDomain);
  EXPECT_EQ(e.code, errSecItemNotFound);
  EXPECT_EQ(e.localizedDescription(), *SecCopyErrorMessageString(errSecItemNotFound));
  // A message given by the caller takes the place of the standard text for the code.
  EXPECT_EQ(SecErrorMake(errSecParam, "why").localizedDescription(), "why");
}

// The five items overlap on purpose, so that each filter picks a different subset and a filter
// that was ignored would show up as extra accounts.
TEST_F(Keychain, EveryGivenAttributeFilters) {
  add(password("a1", {{kSecAttrService, "s1"},
                      {kSecAttrAccessGroup, "g1"},
                      {kSecAttrAccessible, kSecAttrAccessibleWhenUnlocked},
                      {kSecAttrLabel, "L1"},
                      {kSecAttrDescription, "D"},
                      {kSecAttrComment, "C"},
                      {kSecAttrIsInvisible, true},
                      {kSecAttrGeneric, secItemBytes("G1")}}));
  add(password("a2", {{kSecAttrService, "s1"},
                      {kSecAttrAccessGroup, "g2"},
                      {kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly},
                      {kSecAttrIsNegative, true}}));
  // Shares its label with a1 and its service with a5, but is the only synchronizable item. Label
  // "L1" alone therefore finds a1, and finds a1 and a3 once any synchronizability is allowed.
  add(password("a3", {{kSecAttrService, "s2"}, {kSecAttrSynchronizable, true}, {kSecAttrLabel, "L1"}}));
  // Has no service, so it is the one item found by an empty service. Its accessibility comes from
  // the access control instead of an attribute of its own.
  add(password("a4", {{kSecAttrAccessControl,
                       accessControl(kSecAttrAccessibleWhenUnlockedThisDeviceOnly, kSecAccessControlUserPresence)}}));
  // An access control with no flags says no more than its protection, so this item and a1 match
  // the same accessibility and access-control queries.
  add(password("a5",
               {{kSecAttrService, "s2"}, {kSecAttrAccessControl, accessControl(kSecAttrAccessibleWhenUnlocked, 0)}}));

  // `q` is laid over the password class, and `expected` is in the order of adding. In the last
  // case a4 stays in the list although it is protected and the query says to skip: only attributes
  // are asked for, so no authentication is needed and there is nothing to skip.
  struct Case {
    const char* name;
    ns::Dictionary q;
    Accounts expected;
  } cases[] = {
      {"nothing given: every item that is not synchronizable", {}, {"a1", "a2", "a4", "a5"}},
      {"service", {{kSecAttrService, "s1"}}, {"a1", "a2"}},
      {"empty service: items stored without one", {{kSecAttrService, ""}}, {"a4"}},
      {"access group", {{kSecAttrAccessGroup, "g2"}}, {"a2"}},
      {"account", {{kSecAttrAccount, "a2"}}, {"a2"}},
      {"accessibility, set directly or through access control",
       {{kSecAttrAccessible, kSecAttrAccessibleWhenUnlocked}},
       {"a1", "a5"}},
      {"label", {{kSecAttrLabel, "L1"}}, {"a1"}},
      {"label with any synchronizability",
       {{kSecAttrLabel, "L1"}, {kSecAttrSynchronizable, kSecAttrSynchronizableAny}},
       {"a1", "a3"}},
      {"synchronizable only", {{kSecAttrSynchronizable, true}}, {"a3"}},
      {"not synchronizable", {{kSecAttrSynchronizable, false}}, {"a1", "a2", "a4", "a5"}},
      {"synchronizable as a number", {{kSecAttrSynchronizable, 1}}, {"a3"}},
      {"description", {{kSecAttrDescription, "D"}}, {"a1"}},
      {"comment", {{kSecAttrComment, "C"}}, {"a1"}},
      {"invisible", {{kSecAttrIsInvisible, true}}, {"a1"}},
      {"not invisible includes items without the attribute", {{kSecAttrIsInvisible, false}}, {"a2", "a4", "a5"}},
      {"negative", {{kSecAttrIsNegative, true}}, {"a2"}},
      {"generic as data", {{kSecAttrGeneric, secItemBytes("G1")}}, {"a1"}},
      {"generic as text", {{kSecAttrGeneric, "G1"}}, {"a1"}},
      {"access control: protection and flags",
       {{kSecAttrAccessControl,
         accessControl(kSecAttrAccessibleWhenUnlockedThisDeviceOnly, kSecAccessControlUserPresence)}},
       {"a4"}},
      {"access control without flags matches plain items of that protection",
       {{kSecAttrAccessControl, accessControl(kSecAttrAccessibleWhenUnlocked, 0)}},
       {"a1", "a5"}},
      {"two attributes", {{kSecAttrService, "s2"}, {kSecAttrAccessible, kSecAttrAccessibleWhenUnlocked}}, {"a5"}},
      {"no match", {{kSecAttrService, "s1"}, {kSecAttrAccessGroup, "g3"}}, {}},
      {"value data is not a criterion", {{kSecValueData, secItemBytes("other")}, {kSecAttrAccount, "a1"}}, {"a1"}},
      {"control keys are not criteria",
       {{kSecUseDataProtectionKeychain, true},
        {kSecUseAuthenticationUI, kSecUseAuthenticationUISkip},
        {kSecUseAuthenticationContext, std::make_shared<LAContext>()}},
       {"a1", "a2", "a4", "a5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accounts(query(c.q)), c.expected) << c.name;
  }
}

// Each case changes one thing about a stored item. Attributes outside the identity (label,
// accessibility, value) still collide; the account, service, group and synchronizability make a
// new item.
TEST_F(Keychain, UniquenessByServiceAccountGroupAndSynchronizability) {
  const ns::Dictionary base = password("a", {{kSecAttrService, "s"}});
  add(base);
  struct Case {
    const char* name;
    ns::Dictionary extra;
    bool distinct;
  } cases[] = {
      {"same", {}, false},
      {"another label", {{kSecAttrLabel, "x"}}, false},
      {"another accessibility", {{kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlock}}, false},
      {"another value", {{kSecValueData, secItemBytes("other")}}, false},
      {"explicit default group", {{kSecAttrAccessGroup, "default"}}, false},
      {"another account", {{kSecAttrAccount, "b"}}, true},
      {"another service", {{kSecAttrService, "t"}}, true},
      {"another group", {{kSecAttrAccessGroup, "g"}}, true},
      {"synchronizable", {{kSecAttrSynchronizable, true}}, true},
  };
  // A distinct item is added twice: the first add must succeed and the second must collide, which
  // proves it was stored under its own identity. A case that is not distinct goes straight to the
  // collision with `base`.
  for (const auto& c : cases) {
    const ns::Dictionary item = merged(base, c.extra);
    if (c.distinct) {
      EXPECT_EQ(SecItemAdd(item, nullptr), errSecSuccess) << c.name;
    }
    EXPECT_EQ(SecItemAdd(item, nullptr), errSecDuplicateItem) << c.name;
  }
  // The rejected adds left the stored data alone: one of them offered "other" for this identity.
  // The item in group "g" matches this query too, but the default limit of one returns the item
  // added first.
  EXPECT_EQ(copy(query({{kSecAttrAccount, "a"}, {kSecAttrService, "s"}, {kSecReturnData, true}})),
            ns::Value(secItemBytes("v-a")));
}

TEST_F(Keychain, UpdateChangesOnlyTheGivenAttributes) {
  add(password("a", {{kSecAttrService, "s"}, {kSecAttrLabel, "L"}, {kSecAttrDescription, "D"}}));
  add(password("b", {{kSecAttrService, "s"}, {kSecAttrLabel, "L"}}));
  // The query may carry return keys and value data: neither filters.
  ASSERT_EQ(SecItemUpdate(query({{kSecAttrAccount, "a"}, {kSecReturnData, true}, {kSecValueData, secItemBytes("stale")}}),
                          {{kSecValueData, secItemBytes("new")}}),
            errSecSuccess);
  // Reads back the data and the untouched attributes together, since an update that rewrote the
  // whole item would lose the label, description or service.
  ns::Value a = copy(query({{kSecAttrAccount, "a"}, {kSecReturnAttributes, true}, {kSecReturnData, true}}));
  EXPECT_EQ(a[kSecValueData], ns::Value(secItemBytes("new")));
  EXPECT_EQ(a[kSecAttrLabel], ns::Value("L"));
  EXPECT_EQ(a[kSecAttrDescription], ns::Value("D"));
  EXPECT_EQ(a[kSecAttrService], ns::Value("s"));
  EXPECT_EQ(copy(query({{kSecAttrAccount, "b"}, {kSecReturnData, true}})), ns::Value(secItemBytes("v-b")));

  // Every matching item changes.
  ASSERT_EQ(SecItemUpdate(query({{kSecAttrService, "s"}}), {{kSecAttrLabel, "M"}}), errSecSuccess);
  EXPECT_EQ(accounts(query({{kSecAttrLabel, "M"}})), (Accounts{"a", "b"}));

  // A change that would make two items collide changes nothing at all.
  EXPECT_EQ(SecItemUpdate(query({{kSecAttrService, "s"}}), {{kSecAttrAccount, "z"}, {kSecAttrLabel, "N"}}),
            errSecDuplicateItem);
  // Both items would have become account "z" in service "s". Had the first one kept its change
  // when the second collided, it would be missing from this list, as the new account and the label
  // "N" go together.
  EXPECT_EQ(accounts(query({{kSecAttrLabel, "M"}})), (Accounts{"a", "b"}));

  // Synchronizability and access control change too; the latter sets the accessibility.
  ASSERT_EQ(SecItemUpdate(query({{kSecAttrAccount, "b"}}),
                          {{kSecAttrSynchronizable, true},
                           {kSecAttrAccessControl,
                            accessControl(kSecAttrAccessibleAfterFirstUnlock, kSecAccessControlDevicePasscode)}}),
            errSecSuccess);
  // The item is now synchronizable, so a query must say so to find it. The accessibility it
  // matches was never given by itself: it came with the access control.
  EXPECT_EQ(accounts(query({{kSecAttrSynchronizable, true}, {kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlock}})),
            Accounts{"b"});
  // An accessibility alone replaces the access control: the item no longer asks for the user.
  ASSERT_EQ(SecItemUpdate(query({{kSecAttrAccount, "b"}, {kSecAttrSynchronizable, true}}),
                          {{kSecAttrAccessible, kSecAttrAccessibleWhenUnlocked}}),
            errSecSuccess);
  ns::Value b = copy(query({{kSecAttrAccount, "b"}, {kSecAttrSynchronizable, true}, {kSecReturnAttributes, true}}));
  EXPECT_EQ(b[kSecAttrAccessible], ns::Value(kSecAttrAccessibleWhenUnlocked));
  // An attribute the item no longer has is absent from the dictionary, so find gives a null
  // pointer instead of an empty value.
  EXPECT_FALSE(b.find(kSecAttrAccessControl)) << b;

  // `q` gets the password class added, while `change` is passed as it stands. Item "a" still
  // exists, so each errSecParam comes from the change and not from an empty match.
  struct Case {
    const char* name;
    ns::Dictionary q, change;
    OSStatus expected;
  } cases[] = {
      {"nothing matches", {{kSecAttrAccount, "none"}}, {{kSecAttrLabel, "x"}}, errSecItemNotFound},
      {"nothing to change", {{kSecAttrAccount, "a"}}, {}, errSecParam},
      {"class in the change", {{kSecAttrAccount, "a"}}, {{kSecClass, kSecClassKey}}, errSecParam},
      {"return key in the change", {{kSecAttrAccount, "a"}}, {{kSecReturnData, true}}, errSecParam},
      {"any-synchronizable in the change",
       {{kSecAttrAccount, "a"}},
       {{kSecAttrSynchronizable, kSecAttrSynchronizableAny}},
       errSecParam},
      {"key attribute on a password", {{kSecAttrAccount, "a"}}, {{kSecAttrApplicationTag, "t"}}, errSecParam},
      {"accessibility and access control together",
       {{kSecAttrAccount, "a"}},
       {{kSecAttrAccessible, kSecAttrAccessibleWhenUnlocked},
        {kSecAttrAccessControl, accessControl(kSecAttrAccessibleWhenUnlocked, 0)}},
       errSecParam},
  };
  for (const auto& c : cases) EXPECT_EQ(SecItemUpdate(query(c.q), c.change), c.expected) << c.name;
}

TEST_F(Keychain, ResultShapes) {
  add(password("a", {{kSecAttrService, "s"}}));
  add(password("b", {{kSecAttrService, "s"}}));
  add(password("c", {{kSecAttrService, "s"}}));
  const ns::Dictionary s = query({{kSecAttrService, "s"}});

  // Three items match; without a limit the first one added answers, as bare data and not inside an
  // array or dictionary.
  EXPECT_EQ(copy(merged(s, {{kSecReturnData, true}})), ns::Value(secItemBytes("v-a")));
  ns::Value attrs = copy(merged(s, {{kSecReturnAttributes, true}}));
  ASSERT_TRUE(attrs.isDictionary());
  EXPECT_EQ(attrs[kSecAttrAccount], ns::Value("a"));
  EXPECT_EQ(attrs[kSecClass], ns::Value(kSecClassGenericPassword));
  EXPECT_EQ(attrs[kSecAttrAccessible], ns::Value(kSecAttrAccessibleWhenUnlocked));
  EXPECT_EQ(attrs[kSecAttrSynchronizable], ns::Value(false));
  // Data is included only when its own return key is set; asking for attributes does not bring it
  // along.
  EXPECT_EQ(attrs.find(kSecValueData), nullptr);

  ns::Value both = copy(merged(s, {{kSecReturnAttributes, true}, {kSecReturnData, true}}));
  EXPECT_EQ(both[kSecValueData], ns::Value(secItemBytes("v-a")));

  ns::Value all =
      copy(merged(s, {{kSecReturnAttributes, true}, {kSecReturnData, true}, {kSecMatchLimit, kSecMatchLimitAll}}));
  ASSERT_TRUE(all.isArray());
  ASSERT_EQ(all.count(), 3u);
  EXPECT_EQ(all.asArray()[2][kSecAttrAccount], ns::Value("c"));
  EXPECT_EQ(all.asArray()[2][kSecValueData], ns::Value(secItemBytes("v-c")));

  ns::Value data = copy(merged(s, {{kSecReturnData, true}, {kSecMatchLimit, kSecMatchLimitAll}}));
  // A single return key keeps its plain shape under limit all: an array of data values, not of
  // dictionaries.
  EXPECT_EQ(data, ns::Value(ns::Array{secItemBytes("v-a"), secItemBytes("v-b"), secItemBytes("v-c")}));
  // A number caps the array: 2 of the 3 matching items.
  EXPECT_EQ(copy(merged(s, {{kSecReturnData, true}, {kSecMatchLimit, 2}})).count(), 2u);

  ns::Value refs = copy(merged(s, {{kSecReturnPersistentRef, true}, {kSecMatchLimit, kSecMatchLimitAll}}));
  ASSERT_EQ(refs.count(), 3u);
  EXPECT_TRUE(refs.asArray()[0].isData());
  // Persistent references must tell items apart, even items of the same service and group.
  EXPECT_NE(refs.asArray()[0], refs.asArray()[1]);

  // No return key: only the status.
  ns::Value nothing = "untouched";
  EXPECT_EQ(SecItemCopyMatching(s, &nothing), errSecSuccess);
  // The old content is replaced with null even on success, so a caller that set no return key
  // cannot mistake a leftover value for an answer.
  EXPECT_TRUE(nothing.isNull());
  EXPECT_EQ(SecItemCopyMatching(s, nullptr), errSecSuccess);
  ns::Value missing = "untouched";
  EXPECT_EQ(SecItemCopyMatching(query({{kSecAttrAccount, "zz"}, {kSecReturnData, true}}), &missing),
            errSecItemNotFound);
  EXPECT_TRUE(missing.isNull());

  // An added item answers in the same shapes.
  ns::Value added;
  // The return key travels inside the item dictionary; it shapes the answer and is not taken for
  // an attribute.
  ASSERT_EQ(SecItemAdd(password("d", {{kSecReturnAttributes, true}}), &added), errSecSuccess);
  EXPECT_EQ(added[kSecAttrAccount], ns::Value("d"));
  // An item added without data answers empty data.
  add(query({{kSecAttrAccount, "e"}}));
  // The answer is data of length zero, which differs from the null value of a call that returned
  // nothing.
  EXPECT_EQ(copy(query({{kSecAttrAccount, "e"}, {kSecReturnData, true}})), ns::Value(ns::Data{}));
}

// One valid item is stored first, so that a bad query which was wrongly let through would have
// something to find or delete.
TEST_F(Keychain, BadParametersAnswerErrSecParam) {
  add(password("a"));
  // `q` is the complete query and is not passed through query(), since the class itself is missing
  // or wrong in some cases.
  struct Case {
    const char* name;
    ns::Dictionary q;
    OSStatus expected;
  } cases[] = {
      {"no class", {{kSecAttrAccount, "a"}}, errSecParam},
      {"unknown class", {{kSecClass, "inet"}}, errSecParam},
      {"class not text", {{kSecClass, 5}}, errSecParam},
      {"unknown key", {{kSecClass, kSecClassGenericPassword}, {"zzzz", 1}}, errSecParam},
      {"account not text", {{kSecClass, kSecClassGenericPassword}, {kSecAttrAccount, 5}}, errSecParam},
      {"unknown authentication UI",
       {{kSecClass, kSecClassGenericPassword}, {kSecUseAuthenticationUI, "u_AuthUIX"}},
       errSecParam},
      {"authentication UI not text",
       {{kSecClass, kSecClassGenericPassword}, {kSecUseAuthenticationUI, true}},
       errSecParam},
      {"context not a context",
       {{kSecClass, kSecClassGenericPassword}, {kSecUseAuthenticationContext, "ctx"}},
       errSecParam},
      {"unknown limit", {{kSecClass, kSecClassGenericPassword}, {kSecMatchLimit, "m_LimitSome"}}, errSecParam},
      {"zero limit", {{kSecClass, kSecClassGenericPassword}, {kSecMatchLimit, 0}}, errSecParam},
      {"return key not boolean", {{kSecClass, kSecClassGenericPassword}, {kSecReturnData, "yes"}}, errSecParam},
      {"data-protection key not boolean",
       {{kSecClass, kSecClassGenericPassword}, {kSecUseDataProtectionKeychain, "yes"}},
       errSecParam},
      {"unknown accessibility", {{kSecClass, kSecClassGenericPassword}, {kSecAttrAccessible, "always"}}, errSecParam},
      {"access control not an access control",
       {{kSecClass, kSecClassGenericPassword}, {kSecAttrAccessControl, "accc"}},
       errSecParam},
      {"key attribute on a password",
       {{kSecClass, kSecClassGenericPassword}, {kSecAttrApplicationTag, "t"}},
       errSecParam},
      {"password attribute on a key", {{kSecClass, kSecClassKey}, {kSecAttrAccount, "a"}}, errSecParam},
      {"reference of a password", {{kSecClass, kSecClassGenericPassword}, {kSecReturnRef, true}}, errSecParam},
      {"query by reference",
       {{kSecClass, kSecClassGenericPassword}, {kSecValuePersistentRef, ns::Data{1}}},
       errSecUnimplemented},
  };
  for (const auto& c : cases) {
    // Starts from a non-null value so that the check below proves the failed call cleared it.
    ns::Value result = "untouched";
    EXPECT_EQ(SecItemCopyMatching(c.q, &result), c.expected) << c.name;
    EXPECT_TRUE(result.isNull()) << c.name;
    // Delete must refuse the same queries with the same status; a bad key that was merely ignored
    // would widen the match and remove items.
    EXPECT_EQ(SecItemDelete(c.q), c.expected) << c.name;
  }
  // Dictionaries that fail only as items to add: some lack what a key needs, and
  // kSecAttrSynchronizableAny is valid in a query but is not something an item can be.
  struct AddCase {
    const char* name;
    ns::Dictionary item;
  } adds[] = {
      {"accessibility and access control",
       password("x", {{kSecAttrAccessible, kSecAttrAccessibleWhenUnlocked},
                      {kSecAttrAccessControl, accessControl(kSecAttrAccessibleWhenUnlocked, 0)}})},
      {"any-synchronizable", password("x", {{kSecAttrSynchronizable, kSecAttrSynchronizableAny}})},
      {"value data as text", password("x", {{kSecValueData, "text"}})},
      {"key without type", {{kSecClass, kSecClassKey}, {kSecValueData, secItemBytes("k")}}},
      {"key without data", {{kSecClass, kSecClassKey}, {kSecAttrKeyType, kSecAttrKeyTypeRSA}}},
      {"key imported into the token",
       {{kSecClass, kSecClassKey},
        {kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom},
        {kSecValueData, secItemBytes("k")},
        {kSecAttrTokenID, kSecAttrTokenIDSecureEnclave}}},
  };
  for (const auto& c : adds) EXPECT_EQ(SecItemAdd(c.item, nullptr), errSecParam) << c.name;
  // Neither the refused deletes nor the refused password adds changed anything.
  EXPECT_EQ(accounts(query()), Accounts{"a"});
}

TEST_F(Keychain, DeleteRemovesEveryMatchingItem) {
  add(password("a", {{kSecAttrService, "s"}}));
  add(password("b", {{kSecAttrService, "s"}}));
  add(password("c", {{kSecAttrService, "s"}, {kSecAttrSynchronizable, true}}));
  add(password("d", {{kSecAttrService, "t"}}));
  // The query may carry return keys: they do not filter.
  EXPECT_EQ(SecItemDelete(query({{kSecAttrService, "s"}, {kSecReturnData, true}})), errSecSuccess);
  // "c" shares service "s" but survived, because the delete did not mention synchronizability and
  // so covered only items that are not synchronizable.
  EXPECT_EQ(accounts(query({{kSecAttrSynchronizable, kSecAttrSynchronizableAny}})), (Accounts{"c", "d"}));
  // The same query now finds nothing, although "c" is still stored under that service.
  EXPECT_EQ(SecItemDelete(query({{kSecAttrService, "s"}})), errSecItemNotFound);
  EXPECT_EQ(SecItemDelete(query({{kSecAttrService, "s"}, {kSecAttrSynchronizable, true}})), errSecSuccess);
  EXPECT_EQ(accounts(query({{kSecAttrSynchronizable, kSecAttrSynchronizableAny}})), Accounts{"d"});
}

TEST_F(Keychain, AccessControlObjects) {
  ns::Error error;
  auto ac = SecAccessControlCreateWithFlags(
      kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
      kSecAccessControlUserPresence | kSecAccessControlOr | kSecAccessControlDevicePasscode, &error);
  ASSERT_TRUE(ac);
  // 16401 is 1 + 16 + 16384, one bit for each of the three flags given, so the set is kept exactly
  // as passed.
  EXPECT_EQ(ac->flags(), 16401u);
  EXPECT_TRUE(ac->requiresUserAuthentication());
  // Flags do not by themselves mean a prompt: permission to use a private key asks nothing of the
  // user.
  EXPECT_FALSE(
      accessControl(kSecAttrAccessibleWhenUnlocked, kSecAccessControlPrivateKeyUsage)->requiresUserAuthentication());
  EXPECT_TRUE(SecAccessControlCreateWithFlags(kSecAttrAccessibleAfterFirstUnlock, 0, nullptr));
  // Two separately created objects are equal when protection and flags are equal. Filtering by
  // access control and the comparison of returned attributes below both depend on this.
  EXPECT_TRUE(ns::Value(ac) == ns::Value(accessControl(kSecAttrAccessibleWhenUnlockedThisDeviceOnly, 16401)));

  // An unknown protection, a bit that belongs to no flag, and two ways of combining that exclude
  // each other.
  struct Case {
    std::string protection;
    SecAccessControlCreateFlags flags;
  } bad[] = {{"always", 0},
             {kSecAttrAccessibleWhenUnlocked, 1ull << 2},
             {kSecAttrAccessibleWhenUnlocked, kSecAccessControlOr | kSecAccessControlAnd}};
  for (const auto& c : bad) {
    ns::Error e;
    EXPECT_FALSE(SecAccessControlCreateWithFlags(c.protection, c.flags, &e));
    EXPECT_EQ(e.code, errSecParam);
    EXPECT_FALSE(e.localizedDescription().empty());
    // The error pointer is optional, so the refusal must work without one too.
    EXPECT_FALSE(SecAccessControlCreateWithFlags(c.protection, c.flags, nullptr));
  }

  // Stored with the item and answered among its attributes.
  add(password("a", {{kSecAttrAccessControl, ac}}));
  ns::Value attrs = copy(query({{kSecReturnAttributes, true}}));
  EXPECT_EQ(attrs[kSecAttrAccessControl], ns::Value(ac));
  EXPECT_EQ(attrs[kSecAttrAccessible], ns::Value(kSecAttrAccessibleWhenUnlockedThisDeviceOnly));
}

TEST_F(Keychain, UserAuthenticationForProtectedItems) {
  add(password("open"));
  add(password("guarded", {{kSecAttrAccessControl,
                            accessControl(kSecAttrAccessibleWhenUnlocked, kSecAccessControlUserPresence)}}));
  // Asks for the data, which is what requires the user; the item's attributes alone do not.
  const ns::Dictionary guarded = query({{kSecAttrAccount, "guarded"}, {kSecReturnData, true}});

  // Attributes and plain items need nobody.
  EXPECT_EQ(accounts(query()), (Accounts{"open", "guarded"}));
  copy(query({{kSecAttrAccount, "open"}, {kSecReturnData, true}}));
  // Still zero, although the listing above included the guarded item.
  EXPECT_EQ(SecTestHooks::userAuthenticationPromptCount(), 0);

  // The simulated user approves by default: one prompt per call.
  EXPECT_EQ(copy(guarded), ns::Value(secItemBytes("v-guarded")));
  EXPECT_EQ(SecTestHooks::userAuthenticationPromptCount(), 1);
  // Two items are returned and one of them is guarded, so the count rises by one, from 1 to 2.
  EXPECT_EQ(copy(query({{kSecReturnData, true}, {kSecMatchLimit, kSecMatchLimitAll}})).count(), 2u);
  EXPECT_EQ(SecTestHooks::userAuthenticationPromptCount(), 2);

  SecTestHooks::setUserAuthenticationResult(errSecUserCanceled);
  copy(guarded, errSecUserCanceled);
  // Changing a guarded item asks as reading its data does, and the refusal becomes the status of
  // the update.
  EXPECT_EQ(SecItemUpdate(query({{kSecAttrAccount, "guarded"}}), {{kSecValueData, secItemBytes("x")}}), errSecUserCanceled);
  // Succeeds while the simulated user still refuses, because this item has no access control and
  // nobody is asked. It also sets the data to "x", which the listing below expects.
  EXPECT_EQ(SecItemUpdate(query({{kSecAttrAccount, "open"}}), {{kSecValueData, secItemBytes("x")}}), errSecSuccess);
  copy(merged(guarded, {{kSecUseAuthenticationUI, kSecUseAuthenticationUIFail}}), errSecInteractionNotAllowed);
  // Skipping removes the only match, so the call reports that nothing was found, not that
  // authentication was refused.
  copy(merged(guarded, {{kSecUseAuthenticationUI, kSecUseAuthenticationUISkip}}), errSecItemNotFound);
  // The open item is still returned: skipping drops guarded items one by one and does not fail the
  // whole call.
  EXPECT_EQ(copy(query({{kSecReturnData, true},
                        {kSecMatchLimit, kSecMatchLimitAll},
                        {kSecUseAuthenticationUI, kSecUseAuthenticationUISkip}})),
            ns::Value(ns::Array{secItemBytes("x")}));
  // Deleting needs nobody.
  const int prompts = SecTestHooks::userAuthenticationPromptCount();
  // The simulated user is still set to cancel, so success here also shows that its answer was not
  // consulted.
  EXPECT_EQ(SecItemDelete(query({{kSecAttrAccount, "guarded"}})), errSecSuccess);
  EXPECT_EQ(SecTestHooks::userAuthenticationPromptCount(), prompts);
}

TEST_F(Keychain, ContextReusesAnAuthenticationForItsDuration) {
  add(password("guarded",
               {{kSecAttrAccessControl, accessControl(kSecAttrAccessibleWhenUnlocked, kSecAccessControlBiometryAny)}}));
  // The clock is fixed and moved by hand, so the window of 30 seconds is tested exactly and
  // without waiting.
  ns::Clock::setNow(1'700'000'000);
  auto context = std::make_shared<LAContext>();
  context->setTouchIDAuthenticationAllowableReuseDuration(30);
  EXPECT_EQ(context->touchIDAuthenticationAllowableReuseDuration(), 30);
  // The query holds a shared pointer, so every call made with it uses the same context and finds
  // the authentication remembered from the call before.
  const ns::Dictionary q = query({{kSecReturnData, true}, {kSecUseAuthenticationContext, context}});

  copy(q);
  // 29 seconds after the prompt is inside the window of 30, so the second read adds no prompt.
  ns::Clock::advance(29);
  copy(q);
  EXPECT_EQ(SecTestHooks::userAuthenticationPromptCount(), 1);
  // Now 31 seconds after the prompt. The read at 29 seconds did not renew the window; if it had,
  // only 2 seconds would have passed and the count would stay at 1.
  ns::Clock::advance(2);
  copy(q);
  EXPECT_EQ(SecTestHooks::userAuthenticationPromptCount(), 2);

  // Without a reuse duration every call asks.
  auto plain = std::make_shared<LAContext>();
  copy(query({{kSecReturnData, true}, {kSecUseAuthenticationContext, plain}}));
  copy(query({{kSecReturnData, true}, {kSecUseAuthenticationContext, plain}}));
  // Two prompts from before plus one for each of the two reads: 4.
  EXPECT_EQ(SecTestHooks::userAuthenticationPromptCount(), 4);

  // Durations are clamped, not refused: too large a value becomes the maximum and a negative one
  // becomes 0, which means no reuse.
  context->setTouchIDAuthenticationAllowableReuseDuration(1e9);
  EXPECT_EQ(context->touchIDAuthenticationAllowableReuseDuration(),
            LATouchIDAuthenticationMaximumAllowableReuseDuration);
  context->setTouchIDAuthenticationAllowableReuseDuration(-5);
  EXPECT_EQ(context->touchIDAuthenticationAllowableReuseDuration(), 0);
}

TEST_F(Keychain, InjectedFailures) {
  // Failures queue up per operation and are used up one per call, in order. The third add below
  // therefore runs for real, and its success shows that the failed ones stored nothing.
  SecTestHooks::failNext(SecItemOperation::Add, errSecIO);
  SecTestHooks::failNext(SecItemOperation::Add, errSecInteractionNotAllowed);
  EXPECT_EQ(SecItemAdd(password("a"), nullptr), errSecIO);
  EXPECT_EQ(SecItemAdd(password("a"), nullptr), errSecInteractionNotAllowed);
  EXPECT_EQ(SecItemAdd(password("a"), nullptr), errSecSuccess);

  // Unlike failNext this stays in force until reset, and covers add, update and delete. Reads
  // still work, which the listing below relies on.
  SecTestHooks::failWrites(errSecInteractionNotAllowed);
  EXPECT_EQ(SecItemAdd(password("b"), nullptr), errSecInteractionNotAllowed);
  EXPECT_EQ(SecItemUpdate(query(), {{kSecAttrLabel, "x"}}), errSecInteractionNotAllowed);
  EXPECT_EQ(SecItemDelete(query()), errSecInteractionNotAllowed);
  EXPECT_EQ(accounts(query()), Accounts{"a"});

  SecTestHooks::failReads(errSecDecode);
  copy(query({{kSecReturnData, true}}), errSecDecode);
  // Clears the standing read and write failures together; without it the delete at the end would
  // fail as well.
  SecTestHooks::reset();
  EXPECT_EQ(copy(query({{kSecReturnData, true}})), ns::Value(secItemBytes("v-a")));
  EXPECT_EQ(SecItemDelete(query()), errSecSuccess);
}

TEST_F(Keychain, FileUnderTheHomeRootReadableByTheOwnerOnly) {
  add(password("a"));
  const std::string path = SecKeychainPath();
  EXPECT_EQ(path, home_.path() + "/Library/Keychains/keychain.db");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask keeps only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home_.path() + "/Library/Keychains").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // SQLite keeps these side files only while they are needed, so they are checked if present. They
  // can hold item data, so neither group nor others may have any access.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (stat((path + suffix).c_str(), &st) == 0) EXPECT_EQ(st.st_mode & 0077, 0u) << suffix;
  }
}

// A folder on the way to the file that others may write into would let them
// move the keychain away and put their own file in its place.
TEST_F(Keychain, FoldersOnTheWayAreTheUsersAloneWhateverTheUmask) {
  // With a umask of 0 the system removes no permission bits, so the modes found below are the ones
  // the keychain itself asked for. The umask belongs to the whole process and is restored before
  // the first assertion, which could otherwise leave the test with it still at 0.
  const mode_t previous = umask(0);
  const OSStatus status = SecItemAdd(password("a"), nullptr);
  umask(previous);
  ASSERT_EQ(status, errSecSuccess);
  for (const std::string& folder : {home_.path() + "/Library", home_.path() + "/Library/Keychains"}) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  const std::string path = SecKeychainPath();
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    // With no help from the umask, the side files must have exactly the mode of the main file.
    if (stat(file.c_str(), &st) == 0) EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

// A process that died with the keychain open leaves its write-ahead log,
// which holds the latest items; one left readable by others (a restore, a
// copy) is narrowed before anything more is written to it.
TEST_F(Keychain, ALeftoverWriteAheadLogIsNarrowedBeforeItIsUsed) {
  const std::string wal = SecKeychainPath() + "-wal";
  // SQLite normally checkpoints and deletes the log when the last connection closes, so the add
  // runs in a child process that ends without closing. The child's exit code of 0 says that the
  // add succeeded.
  ASSERT_EQ(testsupport::runInChild([] {
              // Ends without closing the file: the log stays, items in it.
              return SecItemAdd(password("a"), nullptr) == errSecSuccess ? 0 : 1;
            }),
            0);
  struct stat st {};
  ASSERT_EQ(stat(wal.c_str(), &st), 0);
  // An empty log would hold no items, and the rest of the test would prove nothing.
  ASSERT_GT(st.st_size, 0);
  ASSERT_EQ(chmod(wal.c_str(), 0644), 0);
  add(password("b"));
  // "a" is still there, so tightening the mode did not cost the items that the dead process left
  // in the log.
  EXPECT_EQ(accounts(query()), (Accounts{"a", "b"}));
  if (stat(wal.c_str(), &st) == 0) EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Keychain, EachHomeHasItsOwnKeychain) {
  add(password("a"));
  {
    // While `other` lives it is the current home; when the block ends, the fixture's home is
    // current again.
    testsupport::ScopedHome other;
    // The keychain is chosen by the home at the time of the call, so a file already in use for the
    // first home must not answer here.
    EXPECT_EQ(accounts(query()), Accounts{});
    add(password("b"));
  }
  EXPECT_EQ(accounts(query()), Accounts{"a"});
}

// The errors the keychain logged, as their messages.
std::vector<std::string> keychainErrorsLogged() {
  std::vector<std::string> out;
  for (const auto& e : oslog::capturedEntries()) {
    // Filters by level and subsystem, so errors logged by other parts of the program do not upset
    // the count.
    if (e.type == OS_LOG_TYPE_ERROR && e.subsystem == "com.tarvolen.security") out.push_back(e.message);
  }
  return out;
}

// A file that is not a keychain is left as it is, for the user or a later
// version to look at, and said once in the log, not at every call.
TEST_F(Keychain, UnreadableFileIsAnIOError) {
  const std::string path = SecKeychainPath();
  // No keychain call has run yet in this home, so the folders must be made by hand.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string garbage(4096, 'x');
  std::ofstream(path) << garbage;
  // Starts the count here, so that only errors caused by the calls below are seen.
  oslog::clearCaptured();
  EXPECT_EQ(SecItemAdd(password("a"), nullptr), errSecIO);
  EXPECT_EQ(SecItemCopyMatching(query(), nullptr), errSecIO);
  EXPECT_EQ(SecItemDelete(query()), errSecIO);
  // Compared byte for byte: none of the three failed calls repaired, replaced or emptied the file.
  EXPECT_EQ(testsupport::slurp(path), garbage);
  const auto errors = keychainErrorsLogged();
  // Three failing calls, one log entry; it must name the path so that the user can find the file.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];

  // Once the user took the file away, a fresh keychain is made.
  ASSERT_TRUE(std::filesystem::remove(path));
  // Works in the same process that has just failed, so the earlier failure must not be remembered
  // once the file is gone.
  add(password("a"));
  EXPECT_EQ(accounts(query()), Accounts{"a"});
}

TEST_F(Keychain, FileOfANewerFormatIsLeftAlone) {
  const std::string path = SecKeychainPath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The block closes this connection before the keychain opens the file. Unlike the garbage
    // above, this is a valid database, so only its format version of 99 can cause the refusal.
    sqlite::Connection db;
    ASSERT_TRUE(db.open(path, {}, nullptr));
    ASSERT_TRUE(db.exec("CREATE TABLE future (x); PRAGMA user_version = 99;", nullptr));
  }
  EXPECT_EQ(SecItemAdd(password("a"), nullptr), errSecIO);
  EXPECT_EQ(SecItemCopyMatching(query(), nullptr), errSecIO);
  sqlite::Connection db;
  ASSERT_TRUE(db.open(path, {}, nullptr));
  ns::Error error;
  // Had either call set up its own tables, this would succeed. The plain SQL error below is what
  // SQLite gives for a missing table.
  EXPECT_FALSE(db.exec("SELECT * FROM items", &error));
  EXPECT_EQ(error.code, sqlite::kError);
}

TEST_F(Keychain, ThreadsOfOneProcessShareTheFile) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  // One counter per thread, so the threads never write to the same element and need no lock. The
  // counters are read only after all threads are joined.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and index make the name unique ("t2-7"), so a duplicate-item status could not
        // come from the test data.
        const std::string account = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (SecItemAdd(password(account), nullptr) != errSecSuccess) ++failures[t];
        ns::Value v;
        // Reads back at once, so an add that reported success must be visible even while the other
        // threads are writing.
        if (SecItemCopyMatching(query({{kSecAttrAccount, account}, {kSecReturnData, true}}), &v) != errSecSuccess)
          ++failures[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // 4 threads with 25 items each must leave 100; a smaller number would mean that a write reported
  // as done was lost.
  EXPECT_EQ(accounts(query()).size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
