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
inline const std::string kSecClass = "class";
inline const std::string kSecClassGenericPassword = "genp";
inline const std::string kSecClassKey = "keys";

// Attributes of both classes.
inline const std::string kSecAttrAccessGroup = "agrp";
inline const std::string kSecAttrAccessible = "pdmn";
inline const std::string kSecAttrAccessibleWhenUnlocked = "ak";
inline const std::string kSecAttrAccessibleAfterFirstUnlock = "ck";
inline const std::string kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly = "akpu";
inline const std::string kSecAttrAccessibleWhenUnlockedThisDeviceOnly = "aku";
inline const std::string kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly = "cku";
inline const std::string kSecAttrAccessControl = "accc";  // a SecAccessControl object
inline const std::string kSecAttrSynchronizable = "sync";
inline const std::string kSecAttrSynchronizableAny = "syna";  // query value only
inline const std::string kSecAttrLabel = "labl";

// Attributes of generic passwords.
inline const std::string kSecAttrAccount = "acct";
inline const std::string kSecAttrService = "svce";
inline const std::string kSecAttrDescription = "desc";
inline const std::string kSecAttrComment = "icmt";
inline const std::string kSecAttrIsInvisible = "invi";
inline const std::string kSecAttrIsNegative = "nega";
inline const std::string kSecAttrGeneric = "gena";  // data (a string is taken as its UTF-8 bytes)

// Attributes of keys.
inline const std::string kSecAttrApplicationTag = "atag";  // data (a string is taken as its UTF-8 bytes)
inline const std::string kSecAttrKeyType = "type";
inline const std::string kSecAttrKeyTypeECSECPrimeRandom = "73";
inline const std::string kSecAttrKeyTypeRSA = "42";
inline const std::string kSecAttrKeySizeInBits = "bsiz";
inline const std::string kSecAttrKeyClass = "kcls";
inline const std::string kSecAttrKeyClassPublic = "0";
inline const std::string kSecAttrKeyClassPrivate = "1";
inline const std::string kSecAttrKeyClassSymmetric = "2";
inline const std::string kSecAttrTokenID = "tkid";
inline const std::string kSecAttrTokenIDSecureEnclave = "tv.token.enclave";
inline const std::string kSecAttrIsPermanent = "perm";
inline const std::string kSecPrivateKeyAttrs = "private";  // SecKeyCreateRandomKey only

// Values.
inline const std::string kSecValueData = "v_Data";
inline const std::string kSecValueRef = "v_Ref";
inline const std::string kSecValuePersistentRef = "v_PersistentRef";

// What to return.
inline const std::string kSecReturnData = "r_Data";
inline const std::string kSecReturnAttributes = "r_Attributes";
inline const std::string kSecReturnRef = "r_Ref";
inline const std::string kSecReturnPersistentRef = "r_PersistentRef";

// How many: kSecMatchLimitOne, kSecMatchLimitAll or a positive integer.
inline const std::string kSecMatchLimit = "m_Limit";
inline const std::string kSecMatchLimitOne = "m_LimitOne";
inline const std::string kSecMatchLimitAll = "m_LimitAll";

// How to authenticate.
inline const std::string kSecUseAuthenticationUI = "u_AuthUI";
inline const std::string kSecUseAuthenticationUIAllow = "u_AuthUIA";
inline const std::string kSecUseAuthenticationUIFail = "u_AuthUIF";
inline const std::string kSecUseAuthenticationUISkip = "u_AuthUIS";
inline const std::string kSecUseAuthenticationContext = "u_AuthCtx";  // an LAContext object
inline const std::string kSecUseDataProtectionKeychain = "nleg";      // a boolean; one keychain serves both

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
