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
#include <string_view>

#include "foundation/Value.h"
#include "security/LAContext.h"
#include "security/SecAccessControl.h"
#include "security/SecBase.h"

// Item classes.
inline constexpr char kSecClass[] = "class";
inline constexpr char kSecClassGenericPassword[] = "genp";
inline constexpr char kSecClassKey[] = "keys";

// Attributes of both classes.
inline constexpr char kSecAttrAccessGroup[] = "agrp";
inline constexpr char kSecAttrAccessible[] = "pdmn";
inline constexpr char kSecAttrAccessibleWhenUnlocked[] = "ak";
inline constexpr char kSecAttrAccessibleAfterFirstUnlock[] = "ck";
inline constexpr char kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly[] = "akpu";
inline constexpr char kSecAttrAccessibleWhenUnlockedThisDeviceOnly[] = "aku";
inline constexpr char kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly[] = "cku";
inline constexpr char kSecAttrAccessControl[] = "accc";  // a SecAccessControl object
inline constexpr char kSecAttrSynchronizable[] = "sync";
inline constexpr char kSecAttrSynchronizableAny[] = "syna";  // query value only
inline constexpr char kSecAttrLabel[] = "labl";

// Attributes of generic passwords.
inline constexpr char kSecAttrAccount[] = "acct";
inline constexpr char kSecAttrService[] = "svce";
inline constexpr char kSecAttrDescription[] = "desc";
inline constexpr char kSecAttrComment[] = "icmt";
inline constexpr char kSecAttrIsInvisible[] = "invi";
inline constexpr char kSecAttrIsNegative[] = "nega";
inline constexpr char kSecAttrGeneric[] = "gena";  // data (a string is taken as its UTF-8 bytes)

// Attributes of keys.
inline constexpr char kSecAttrApplicationTag[] = "atag";  // data (a string is taken as its UTF-8 bytes)
inline constexpr char kSecAttrKeyType[] = "type";
inline constexpr char kSecAttrKeyTypeECSECPrimeRandom[] = "73";
inline constexpr char kSecAttrKeyTypeRSA[] = "42";
inline constexpr char kSecAttrKeySizeInBits[] = "bsiz";
inline constexpr char kSecAttrKeyClass[] = "kcls";
inline constexpr char kSecAttrKeyClassPublic[] = "0";
inline constexpr char kSecAttrKeyClassPrivate[] = "1";
inline constexpr char kSecAttrKeyClassSymmetric[] = "2";
inline constexpr char kSecAttrTokenID[] = "tkid";
inline constexpr char kSecAttrTokenIDSecureEnclave[] = "tv.token.enclave";
inline constexpr char kSecAttrIsPermanent[] = "perm";
inline constexpr char kSecPrivateKeyAttrs[] = "private";  // SecKeyCreateRandomKey only

// Values.
inline constexpr char kSecValueData[] = "v_Data";
inline constexpr char kSecValueRef[] = "v_Ref";
inline constexpr char kSecValuePersistentRef[] = "v_PersistentRef";

// What to return.
inline constexpr char kSecReturnData[] = "r_Data";
inline constexpr char kSecReturnAttributes[] = "r_Attributes";
inline constexpr char kSecReturnRef[] = "r_Ref";
inline constexpr char kSecReturnPersistentRef[] = "r_PersistentRef";

// How many: kSecMatchLimitOne, kSecMatchLimitAll or a positive integer.
inline constexpr char kSecMatchLimit[] = "m_Limit";
inline constexpr char kSecMatchLimitOne[] = "m_LimitOne";
inline constexpr char kSecMatchLimitAll[] = "m_LimitAll";

// How to authenticate.
inline constexpr char kSecUseAuthenticationUI[] = "u_AuthUI";
inline constexpr char kSecUseAuthenticationUIAllow[] = "u_AuthUIA";
inline constexpr char kSecUseAuthenticationUIFail[] = "u_AuthUIF";
inline constexpr char kSecUseAuthenticationUISkip[] = "u_AuthUIS";
inline constexpr char kSecUseAuthenticationContext[] = "u_AuthCtx";  // an LAContext object
inline constexpr char kSecUseDataProtectionKeychain[] = "nleg";      // a boolean; one keychain serves both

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
