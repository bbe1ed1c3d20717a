// The query builders: option words, the base query, and the fallback queries.

#include <gtest/gtest.h>

#include "secure_storage_darwin/SecureStorageEngine.h"
#include "secure_storage_darwin/SecureStorageTestSupport.h"
#include "security/SecItem.h"

namespace {

using securestoragetest::request;
using securestoragetest::sealedRequest;
using Engine = SecureStorageEngine;

// Takes the request by value, so the change touches only a copy and a whole request can be built
// within one expression.
KeychainQueryParameters with(KeychainQueryParameters p, const std::function<void(KeychainQueryParameters&)>& change) {
  change(p);
  return p;
}

// The access control a query carries, as "protection/flags", or "none".
std::string protectionOf(const ns::Dictionary& query) {
  auto it = query.find(kSecAttrAccessControl);
  if (it == query.end()) return "none";
  // An attribute of another type gives null here and a text of its own below, so the comparison
  // fails with a readable message instead of following a null pointer.
  auto control = it->second.ifObject<SecAccessControl>();
  return control ? control->protection() + "/" + std::to_string(control->flags()) : "not an access control";
}

// Returns null for an absent key, which lets a test tell an attribute left out from one present
// with the value false. The pointer leads into the query, so the query must still be alive when it
// is used.
const ns::Value* find(const ns::Dictionary& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? nullptr : &it->second;
}

// The first five cases pin the known words. The rest pin the fallback: a wrong case, a trailing
// blank, an empty word and no word at all each give WhenUnlocked.
TEST(SecureStorageQueries, AccessibilityWords) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"passcode", kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly},
      {"unlocked", kSecAttrAccessibleWhenUnlocked},
      {"unlocked_this_device", kSecAttrAccessibleWhenUnlockedThisDeviceOnly},
      {"first_unlock", kSecAttrAccessibleAfterFirstUnlock},
      {"first_unlock_this_device", kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly},
      {"Unlocked", kSecAttrAccessibleWhenUnlocked},
      {"first_unlock ", kSecAttrAccessibleWhenUnlocked},
      {"", kSecAttrAccessibleWhenUnlocked},
      {std::nullopt, kSecAttrAccessibleWhenUnlocked},
  };
  for (const auto& [word, value] : cases)
    EXPECT_EQ(Engine::parseAccessibleAttr(word), value) << word.value_or("<none>");
}

// The expected numbers are the ORed flag values: 16401 is 1 for userPresence, 16 for
// devicePasscode and 16384 for "or". Naming devicePasscode twice still gives 16, which would be 32
// if the parser added instead.
TEST(SecureStorageQueries, AccessControlFlagWords) {
  const std::pair<std::optional<std::string>, SecAccessControlCreateFlags> cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"[userPresence, or, devicePasscode]", 16401},
      {"userPresence,,biometryAny", 1 | 2},
      {" \tand\t ", kSecAccessControlAnd},
      {"[[biometryCurrentSet]]", 8},
      {"privateKeyUsage,applicationPassword", (1ull << 30) | (1ull << 31)},
      {"UserPresence, presence, [ userPresence", 0},  // case, unknown word, a blank inside the bracket
      {",,,", 0},
      {"devicePasscode,devicePasscode", 16},
  };
  for (const auto& [text, flags] : cases) {
    EXPECT_EQ(Engine::parseAccessControlFlags(text), flags) << text.value_or("<none>");
  }
}

// Covers the three outcomes of createAccessControl: null when there are no flags, a control, or an
// exception. The case with only unknown words shows that non-empty text yields a control even when
// its flags come to 0.
TEST(SecureStorageQueries, AccessControl) {
  struct Case {
    const char* name;
    std::optional<std::string> flags, accessibility;
    std::string expected;  // "protection/flags", "none" or "error"
  } cases[] = {
      {"no flags", std::nullopt, "first_unlock", "none"},
      {"empty flags", "", "first_unlock", "none"},
      {"flags and a word", "devicePasscode", "first_unlock", std::string(kSecAttrAccessibleAfterFirstUnlock) + "/16"},
      {"flags without a word take the default level", "userPresence", std::nullopt,
       std::string(kSecAttrAccessibleWhenUnlocked) + "/1"},
      {"only unknown words", "nothing", "passcode", std::string(kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly) + "/0"},
      {"or together with and", "userPresence,or,and", "unlocked", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = request("a");
    p.accessControlFlags = c.flags;
    p.accessibilityLevel = c.accessibility;
    try {
      auto control = Engine::createAccessControl(p);
      // A case that expects "error" also fails here if nothing is thrown, because neither "none"
      // nor a protection text equals it.
      EXPECT_EQ(control ? control->protection() + "/" + std::to_string(control->flags()) : "none", c.expected);
    } catch (const OSSecError& e) {
      // Reached for any OSSecError, so the comparison fails a case that expected a control or none
      // but threw.
      EXPECT_EQ("error", c.expected);
      EXPECT_EQ(e.status, errSecParam);
    }
  }
}

TEST(SecureStorageQueries, BaseQuery) {
  {
    SCOPED_TRACE("every attribute");
    // Hidden is true and placeholder false because validation refuses both as true. The false also
    // shows that a present option is written whatever its value.
    auto p = with(request("k"), [](auto& q) {
      q.itemLabel = "label";
      q.itemDescription = "description";
      q.itemComment = "comment";
      q.isHidden = true;
      q.isPlaceholder = false;
      q.authenticationUIBehavior = kSecUseAuthenticationUIFail;
      q.accessibilityLevel = "first_unlock";
      q.isSynchronizable = false;
      q.accessGroup = "group";
    });
    const ns::Dictionary expected{{kSecClass, kSecClassGenericPassword},
                                  {kSecAttrAccount, "k"},
                                  {kSecAttrService, "svc"},
                                  {kSecReturnData, true},
                                  {kSecAttrLabel, "label"},
                                  {kSecAttrDescription, "description"},
                                  {kSecAttrComment, "comment"},
                                  {kSecAttrIsInvisible, true},
                                  {kSecAttrIsNegative, false},
                                  {kSecUseAuthenticationUI, kSecUseAuthenticationUIFail},
                                  {kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlock},
                                  {kSecAttrSynchronizable, false},
                                  {kSecUseDataProtectionKeychain, true}};
    // Comparing whole dictionaries also pins what is left out: an attribute that baseQuery added
    // for the access group would fail here.
    EXPECT_EQ(Engine::baseQuery(p), expected);
  }
  {
    SCOPED_TRACE("nothing but the key, outside the data-protection keychain");
    // With the data-protection option off, its attribute is absent rather than false, and the
    // missing service leaves no entry either.
    auto p = with(request("k", std::nullopt), [](auto& q) { q.usesDataProtectionKeychain = false; });
    const ns::Dictionary expected{
        {kSecClass, kSecClassGenericPassword}, {kSecAttrAccount, "k"}, {kSecReturnData, true}};
    EXPECT_EQ(Engine::baseQuery(p), expected);
  }
  {
    SCOPED_TRACE("sealed without flags: user presence, never synchronizable");
    // The request names no flags, so the 1 in the expected protection is the userPresence that
    // baseQuery fills in for sealed requests. The level still comes from the accessibility word.
    auto p = with(sealedRequest("k"), [](auto& q) {
      q.accessibilityLevel = "unlocked_this_device";
      q.isSynchronizable = true;
    });
    const ns::Dictionary query = Engine::baseQuery(p);
    EXPECT_EQ(protectionOf(query), std::string(kSecAttrAccessibleWhenUnlockedThisDeviceOnly) + "/1");
    EXPECT_FALSE(find(query, kSecAttrSynchronizable));
    EXPECT_FALSE(find(query, kSecAttrAccessible));
    // Asserted, not just expected, because the next line dereferences the pointer.
    ASSERT_TRUE(find(query, kSecUseAuthenticationContext));
    EXPECT_EQ(find(query, kSecUseAuthenticationContext)->ifObject<LAContext>(), p.authenticationContext);
  }
  {
    SCOPED_TRACE("flags replace the accessibility attribute and synchronizable");
    // An unsealed request with flags follows the same branch: biometryAny is 2, and the passcode
    // level moves into the access control.
    auto p = with(request("k"), [](auto& q) {
      q.accessControlFlags = "biometryAny";
      q.accessibilityLevel = "passcode";
      q.isSynchronizable = true;
    });
    const ns::Dictionary query = Engine::baseQuery(p);
    EXPECT_EQ(protectionOf(query), std::string(kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly) + "/2");
    EXPECT_FALSE(find(query, kSecAttrSynchronizable));
    EXPECT_FALSE(find(query, kSecAttrAccessible));
  }
  {
    SCOPED_TRACE("a rejected combination never becomes a query");
    // The request asks for data, so a limit of 2 is refused. The same request then passes with a
    // limit of 1, which shows that the limit alone was at fault.
    auto p = with(request("k"), [](auto& q) { q.resultLimit = 2; });
    EXPECT_THROW(Engine::baseQuery(p), OSSecError);
    p.resultLimit = 1;
    EXPECT_EQ(Engine::baseQuery(p).at(kSecMatchLimit), ns::Value(kSecMatchLimitOne));
  }
}

// Checks for each kind of request which of the three fallback builders answer. Flags or sealing
// switch off the legacy and other-level queries; a compatibility query needs protection and no
// accessibility word, so it never appears together with a legacy one.
TEST(SecureStorageQueries, FallbackQueries) {
  struct Case {
    const char* name;
    std::function<void(KeychainQueryParameters&)> change;
    std::string legacy;                    // protection of the legacy query, or "-" when there is none
    bool compatibility;                    // a compatibility query exists
    // Compared as a vector, so the entries must follow the order of allAccessibilityLevels with
    // the request's own level missing.
    std::vector<std::string> otherLevels;  // the accessibility values of the other-level queries
  };
  const std::string ak = kSecAttrAccessibleWhenUnlocked, aku = kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
                    ck = kSecAttrAccessibleAfterFirstUnlock, cku = kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly,
                    akpu = kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly;
  const Case cases[] = {
      {"no options", [](auto&) {}, "-", false, {aku, ck, cku, akpu}},
      {"an accessibility word",
       [](auto& p) { p.accessibilityLevel = "first_unlock"; },
       ck + "/0",
       false,
       {ak, aku, cku, akpu}},
      {"empty flags count as none",
       [](auto& p) {
         p.accessibilityLevel = "first_unlock";
         p.accessControlFlags = "";
       },
       ck + "/0",
       false,
       {ak, aku, cku, akpu}},
      {"unknown flag words",
       [](auto& p) {
         // The words are unknown, but the text is not empty, so the request counts as protected
         // and gets neither legacy nor other-level queries. The accessibility word rules out the
         // compatibility query too.
         p.accessibilityLevel = "first_unlock";
         p.accessControlFlags = "nothing";
       },
       "-",
       false,
       {}},
      {"flags without a word", [](auto& p) { p.accessControlFlags = "userPresence"; }, "-", true, {}},
      {"sealed with a word",
       [](auto& p) {
         // Sealing stands in for flags here, so a sealed request with a word has no fallback query
         // at all, while the last case, without a word, has the compatibility query.
         p.useSecureEnclave = true;
         p.accessibilityLevel = "unlocked";
       },
       "-",
       false,
       {}},
      {"sealed without a word", [](auto& p) { p.useSecureEnclave = true; }, "-", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = with(request("k"), c.change);
    auto legacy = Engine::legacyQuery(p);
    // The "/0" in the expected texts is the point of the legacy query: an access control that
    // holds a level and no flags.
    EXPECT_EQ(legacy ? protectionOf(*legacy) : "-", c.legacy);
    if (legacy) {
      EXPECT_FALSE(find(*legacy, kSecAttrAccessible));
      EXPECT_FALSE(find(*legacy, kSecAttrSynchronizable));
    }
    auto compatibility = Engine::compatibilityQuery(p);
    EXPECT_EQ(compatibility.has_value(), c.compatibility);
    if (compatibility) {
      // The compatibility query looks for items stored without protection, so it must carry
      // neither an access control nor a level.
      EXPECT_EQ(protectionOf(*compatibility), "none");
      EXPECT_FALSE(find(*compatibility, kSecAttrAccessible));
    }
    std::vector<std::string> levels;
    for (const auto& query : Engine::crossAccessibilityQueries(p)) {
      EXPECT_EQ(protectionOf(query), "none");
      // The at() call also requires every one of these queries to name a level explicitly.
      levels.push_back(query.at(kSecAttrAccessible).asString());
    }
    EXPECT_EQ(levels, c.otherLevels);
  }
}

// The request carries a label, a level and flags, and none of them may appear in the result. If
// one did, an item stored with other attributes would no longer be found. The synchronizable value
// comes from the argument, since the request sets none.
TEST(SecureStorageQueries, IdentityNamesTheItemWhateverItsAttributes) {
  auto p = with(request("k", std::nullopt), [](auto& q) {
    q.itemLabel = "label";
    q.accessibilityLevel = "passcode";
    q.accessControlFlags = "userPresence";
  });
  const ns::Dictionary expected{{kSecClass, kSecClassGenericPassword},
                                {kSecAttrService, ""},
                                {kSecAttrAccount, "k"},
                                {kSecAttrSynchronizable, true},
                                {kSecUseDataProtectionKeychain, true}};
  EXPECT_EQ(Engine::identityQuery(p, p.key, true), expected);
}

}  // namespace
