#pragma once
// The keychain engine of the secure storage: string values kept as
// generic-password items, one per key, optionally sealed with AES-GCM under a
// fresh key that is itself wrapped by a P-256 key of the secure enclave.
//
// Every operation is synchronous and answers a status (0 is success; a
// missing item is not an error). The plugin calls them one at a time on its
// serial queue, so the engine needs no locking of its own.
//
// Items, per key K of a service:
//   K                    the value: its UTF-8 bytes, or the sealed value
//                        (12-byte nonce, ciphertext, 16-byte tag)
//   "fss.wrapped." K     beside a sealed value: its AES key, wrapped by the
//                        service's enclave key
//   kStagedKeyPrefix K   only while a sealed write is under way (or after one
//                        was interrupted): the wrapped key of the new value
// A sealed write stores the staged key, then the value, then the wrapped key,
// then drops the staged key; a reader tries the wrapped key and then the
// staged one, so a write interrupted at any point leaves either the earlier
// or the new value readable.
//
// Writes, deletes and sealed reads address items by identity (class,
// service, account, synchronizable): descriptive attributes and protection
// are what a write sets, never what it must match, and a request without a
// service addresses the items stored without one. The other searches (plain
// read, readAll, containsKey) match as the request's attributes say, trying
// the other accessibility levels and the older forms of protection in turn;
// readAll and deleteAll need a service. A key of a request never begins with
// "fss.wrapped." (refused with -50): that namespace is the wrapped keys'.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "secure_storage_darwin/KeychainQueryParameters.h"
#include "security/CryptoKit.h"
#include "security/SecAccessControl.h"
#include "security/SecKey.h"

class SecureStorageEngine {
 public:
  // Account prefix of the wrapped-key items.
  static inline constexpr std::string_view kWrappedKeyPrefix = "fss.wrapped.";
  // Account prefix of the staged wrapped key of a sealed write in progress.
  // It lies inside the wrapped-key prefix, so listings never show it.
  static inline constexpr std::string_view kStagedKeyPrefix = "fss.wrapped.\x01staged\x01";
  // Prefix of the enclave key's application tag.
  static inline constexpr std::string_view kEnclaveKeyTagPrefix = "fss.enclave.";
  // The tag's service when the request has none.
  static inline constexpr std::string_view kDefaultEnclaveService = "secure_storage_service";

  using ContainsKeyResult = std::variant<bool, OSSecError>;

  // ---- operations -------------------------------------------------------

  // Whether an item of the key exists (synchronizable or not); an OSSecError
  // for a status other than success and not-found.
  ContainsKeyResult containsKey(const KeychainQueryParameters& params) const;
  // Status 0 and a map from every stored key of the service to its string.
  // Needs a service: without one, -50.
  SecureStorageResponse readAll(const KeychainQueryParameters& params) const;
  // Status 0 and the string, or status 0 and no value when nothing is stored.
  SecureStorageResponse read(const KeychainQueryParameters& params) const;
  SecureStorageResponse write(const KeychainQueryParameters& params, const std::string& value);
  SecureStorageResponse deleteItem(const KeychainQueryParameters& params);
  // Every item of the service (and, for a sealed request, its enclave key).
  // Needs a service: without one, -50.
  SecureStorageResponse deleteAll(const KeychainQueryParameters& params);

  // ---- queries ----------------------------------------------------------

  // The five accessibility values, in the order the other-level searches use.
  static const std::vector<std::string>& allAccessibilityLevels();
  // The accessibility value of a word; when-unlocked for none or any other word.
  static std::string parseAccessibleAttr(const std::optional<std::string>& word);
  // The flag set of a comma-separated list of flag words (brackets and blanks
  // around each word are ignored, unknown words too).
  static SecAccessControlCreateFlags parseAccessControlFlags(const std::optional<std::string>& text);
  // The access control the request asks for (flags given; the accessibility
  // word, or when-unlocked without one); null when it asks for none. Throws
  // OSSecError -50 when it cannot be made.
  static SecAccessControlRef createAccessControl(const KeychainQueryParameters& params);
  // Throws OSSecError -50 for a combination of options the keychain refuses.
  static void validateQueryParameters(const KeychainQueryParameters& params);
  // Throws OSSecError -50 for a key in the wrapped keys' namespace
  // (kWrappedKeyPrefix): reading, writing or deleting it would reach the
  // wrapped key of a sealed value, which could then never be opened.
  static void refuseReservedKey(const KeychainQueryParameters& params);
  // The query every keychain call starts from. Throws what
  // validateQueryParameters and createAccessControl throw.
  static ns::Dictionary baseQuery(const KeychainQueryParameters& params);
  // For an item stored under an access control without flags in place of an
  // accessibility attribute; none when it does not apply.
  static std::optional<ns::Dictionary> legacyQuery(const KeychainQueryParameters& params);
  // For an item stored without protection because the request named flags
  // but no accessibility word; none when it does not apply.
  static std::optional<ns::Dictionary> compatibilityQuery(const KeychainQueryParameters& params);
  // One query per accessibility level other than the requested one; empty
  // when the request asks for an access control.
  static std::vector<ns::Dictionary> crossAccessibilityQueries(const KeychainQueryParameters& params);
  // The query that names one item (or, without account, every item of the
  // service) whatever its protection and descriptive attributes.
  static ns::Dictionary identityQuery(const KeychainQueryParameters& params, const std::optional<std::string>& account,
                                      bool synchronizable);

  // ---- the enclave key and sealing ----------------------------------------

  // "fss.enclave." followed by the service (or kDefaultEnclaveService).
  static ns::Data enclaveKeyTag(const std::optional<std::string>& service);
  // The service's enclave private key (of several, the first made), or null
  // when there is none. Throws OSSecError with the keychain's status when the
  // search fails.
  static SecKeyRef findEnclavePrivateKey(const std::optional<std::string>& service);
  // Finds the key, or makes it. Throws OSSecError -50 when it cannot. When a
  // writer elsewhere made one at the same time, answers the first made (the
  // one findEnclavePrivateKey answers), so no value is wrapped under another.
  static SecKeyRef ensureEnclavePrivateKey(const std::optional<std::string>& service);
  static void deleteEnclavePrivateKey(const std::optional<std::string>& service);
  // ECIES with the enclave key's public half. Throws -4 (not supported) or -50.
  static ns::Data wrapSymmetricKey(const ns::Data& keyBytes, const SecKeyRef& publicKey);
  // Throws -4 (not supported) or -25293 (the data does not open under this key).
  static ns::Data unwrapSymmetricKey(const ns::Data& wrapped, const SecKeyRef& privateKey);
  // The query of a wrapped-key item: the request's attributes, not
  // synchronizable, account = `prefix` followed by `account`.
  static ns::Dictionary wrappedKeyQuery(const KeychainQueryParameters& params, const std::string& account,
                                        bool returnData, std::string_view prefix = kWrappedKeyPrefix);
  // nonce (12, random) || ciphertext || tag (16).
  static ns::Data sealValue(const ns::Data& plaintext, const CryptoKit::SymmetricKey& key);
  // The plaintext. Throws -26275 for bytes that do not form a sealed value
  // (or a key of the wrong size), -25293 when they fail authentication.
  static ns::Data openSealedValue(const ns::Data& sealed, const CryptoKit::SymmetricKey& key);

  // Test hook: called between the stores of a sealed write, with "staged",
  // "value" and "wrapped" after each has been stored.
  void setWriteStepObserverForTest(std::function<void(const std::string& step)> observer) {
    writeStepObserver_ = std::move(observer);
  }

 private:
  struct Lookup {
    OSStatus status = errSecItemNotFound;
    ns::Value result;
  };
  // Base query, then (only while nothing is found) the legacy, compatibility
  // and other-level queries; stops at the first status other than not-found.
  static Lookup lookupCascade(const KeychainQueryParameters& params);
  static SecureStorageResponse readPlain(const KeychainQueryParameters& params);
  static SecureStorageResponse readSealed(const KeychainQueryParameters& params);
  SecureStorageResponse writePlain(const KeychainQueryParameters& params, const std::string& value);
  SecureStorageResponse writeSealed(const KeychainQueryParameters& params, const std::string& value);
  // Updates the item of `identity` with `attributes` (which hold the value
  // data and the attributes a write sets); adds `addQuery` plus the data when
  // there is no such item.
  static OSStatus upsert(const ns::Dictionary& identity, const ns::Dictionary& addQuery, const ns::Data& data);
  static SecureStorageResponse performDelete(const KeychainQueryParameters& params, bool clearKey);
  void step(const char* name) const {
    if (writeStepObserver_) writeStepObserver_(name);
  }

  std::function<void(const std::string&)> writeStepObserver_;
};
