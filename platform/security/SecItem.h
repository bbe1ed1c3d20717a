#pragma once
// The keychain: generic-password and key items in one SQLite file,
// <home>/Library/Keychains/keychain.db (mode 0600), shared by every process
// of the application. Each call is one transaction; writers from several
// processes wait for each other (busy timeout of 5 seconds) and lose nothing.
//
// Queries and attribute sets are dictionaries keyed by the constants below.
// Matching: every attribute given filters (equality); an absent
// kSecAttrSynchronizable matches only items that are not synchronizable,
// kSecAttrSynchronizableAny matches both; an absent access group matches every
// group. kSecValueData, the return keys, kSecMatchLimit,
// kSecUseAuthenticationUI, kSecUseAuthenticationContext and
// kSecUseDataProtectionKeychain are not attributes and never filter. An
// unknown key, a value of the wrong kind, an attribute of the other class or
// an unknown authentication-UI value answers errSecParam. Update and delete
// match by the same rules and act on every matching item; update changes only
// the attributes given.
//
// Uniqueness: (class, access group, service, account, synchronizable) for
// generic passwords; (class, access group, key class, application tag, key
// type, key size, synchronizable, key identity) for keys, where the identity
// is a digest of the public key (or of the key data given). A collision is
// errSecDuplicateItem.
//
// Results (only when a return key is true):
//  - limit one (the default): one value; limit all (or a count): an array;
//  - one return key alone: the data, the key reference or the persistent
//    reference itself; several, or kSecReturnAttributes: a dictionary of the
//    item's attributes plus kSecValueData / kSecValueRef / kSecValuePersistentRef.
//  Items are returned in the order in which they were added.
//
// User authentication: items (and private keys) whose access control holds a
// user-authentication flag ask a simulated prompt before their data is
// returned or changed (or before the key decrypts); the prompt answers
// SecTestHooks' result, errSecSuccess by default, since this machine has no
// authentication UI. kSecUseAuthenticationUIFail answers
// errSecInteractionNotAllowed instead of prompting, kSecUseAuthenticationUISkip
// leaves such items out. One prompt at most per call.

#include <string>

#include "foundation/Value.h"
#include "security/LAContext.h"
#include "security/SecAccessControl.h"
#include "security/SecBase.h"

// Item classes.
inline const std::string& kSecClass = *new std::string("class");
inline const std::string& kSecClassGenericPassword = *new std::string("genp");
inline const std::string& kSecClassKey = *new std::string("keys");

// Attributes of both classes.
inline const std::string& kSecAttrAccessGroup = *new std::string("agrp");
inline const std::string& kSecAttrAccessible = *new std::string("pdmn");
inline const std::string& kSecAttrAccessibleWhenUnlocked = *new std::string("ak");
inline const std::string& kSecAttrAccessibleAfterFirstUnlock = *new std::string("ck");
inline const std::string& kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly = *new std::string("akpu");
inline const std::string& kSecAttrAccessibleWhenUnlockedThisDeviceOnly = *new std::string("aku");
inline const std::string& kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly = *new std::string("cku");
inline const std::string& kSecAttrAccessControl = *new std::string("accc");  // a SecAccessControl object
inline const std::string& kSecAttrSynchronizable = *new std::string("sync");
inline const std::string& kSecAttrSynchronizableAny = *new std::string("syna");  // query value only
inline const std::string& kSecAttrLabel = *new std::string("labl");

// Attributes of generic passwords.
inline const std::string& kSecAttrAccount = *new std::string("acct");
inline const std::string& kSecAttrService = *new std::string("svce");
inline const std::string& kSecAttrDescription = *new std::string("desc");
inline const std::string& kSecAttrComment = *new std::string("icmt");
inline const std::string& kSecAttrIsInvisible = *new std::string("invi");
inline const std::string& kSecAttrIsNegative = *new std::string("nega");
inline const std::string& kSecAttrGeneric = *new std::string("gena");  // data (a string is taken as its UTF-8 bytes)

// Attributes of keys.
inline const std::string& kSecAttrApplicationTag = *new std::string("atag");  // data (a string is taken as its UTF-8 bytes)
inline const std::string& kSecAttrKeyType = *new std::string("type");
inline const std::string& kSecAttrKeyTypeECSECPrimeRandom = *new std::string("73");
inline const std::string& kSecAttrKeyTypeRSA = *new std::string("42");
inline const std::string& kSecAttrKeySizeInBits = *new std::string("bsiz");
inline const std::string& kSecAttrKeyClass = *new std::string("kcls");
inline const std::string& kSecAttrKeyClassPublic = *new std::string("0");
inline const std::string& kSecAttrKeyClassPrivate = *new std::string("1");
inline const std::string& kSecAttrKeyClassSymmetric = *new std::string("2");
inline const std::string& kSecAttrTokenID = *new std::string("tkid");
inline const std::string& kSecAttrTokenIDSecureEnclave = *new std::string("tv.token.enclave");
inline const std::string& kSecAttrIsPermanent = *new std::string("perm");
inline const std::string& kSecPrivateKeyAttrs = *new std::string("private");  // SecKeyCreateRandomKey only

// Values.
inline const std::string& kSecValueData = *new std::string("v_Data");
inline const std::string& kSecValueRef = *new std::string("v_Ref");
inline const std::string& kSecValuePersistentRef = *new std::string("v_PersistentRef");

// What to return.
inline const std::string& kSecReturnData = *new std::string("r_Data");
inline const std::string& kSecReturnAttributes = *new std::string("r_Attributes");
inline const std::string& kSecReturnRef = *new std::string("r_Ref");
inline const std::string& kSecReturnPersistentRef = *new std::string("r_PersistentRef");

// How many: kSecMatchLimitOne, kSecMatchLimitAll or a positive integer.
inline const std::string& kSecMatchLimit = *new std::string("m_Limit");
inline const std::string& kSecMatchLimitOne = *new std::string("m_LimitOne");
inline const std::string& kSecMatchLimitAll = *new std::string("m_LimitAll");

// How to authenticate.
inline const std::string& kSecUseAuthenticationUI = *new std::string("u_AuthUI");
inline const std::string& kSecUseAuthenticationUIAllow = *new std::string("u_AuthUIA");
inline const std::string& kSecUseAuthenticationUIFail = *new std::string("u_AuthUIF");
inline const std::string& kSecUseAuthenticationUISkip = *new std::string("u_AuthUIS");
inline const std::string& kSecUseAuthenticationContext = *new std::string("u_AuthCtx");  // an LAContext object
inline const std::string& kSecUseDataProtectionKeychain = *new std::string("nleg");      // a boolean; one keychain serves both

// Adds one item. Without kSecAttrAccessible or kSecAttrAccessControl the item
// is accessible when unlocked; without an access group it goes to the default
// group. Key items need kSecAttrKeyType and kSecValueData (key items made in a
// token come from SecKeyCreateRandomKey only). `result` (may be null) receives
// what the return keys ask for, as for SecItemCopyMatching.
OSStatus SecItemAdd(const ns::Dictionary& attributes, ns::Value* result);

// Finds items; errSecItemNotFound when none matches. `result` may be null.
OSStatus SecItemCopyMatching(const ns::Dictionary& query, ns::Value* result);

// Changes the given attributes of every matching item.
OSStatus SecItemUpdate(const ns::Dictionary& query, const ns::Dictionary& attributesToUpdate);

// Deletes every matching item; errSecItemNotFound when none matches.
OSStatus SecItemDelete(const ns::Dictionary& query);

// The keychain file of the current home root.
std::string SecKeychainPath();
