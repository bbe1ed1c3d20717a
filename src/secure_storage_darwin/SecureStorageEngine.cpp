/*
 * Keeps text values in the keychain, either plain or sealed with a fresh symmetric key that is
 * wrapped for an enclave key and stored under a companion account. The public operations check the
 * parameters, choose the plain or sealed way by useSecureEnclave where it matters, and return a
 * thrown OSSecError as part of the answer. Plain reads go through a cascade of queries, while
 * sealed reads, updates and deletes address an item by its identity. The order of the stores in a
 * sealed write is what openSealedItem relies on when it tries the committed key and then the
 * staged one.
 */
#include "secure_storage_darwin/SecureStorageEngine.h"

#include <map>
#include <set>

#include "foundation/NoDestroy.h"
#include "foundation/Unicode.h"
#include "security/SecItem.h"

namespace {

// Success counts as well as not found: callers ask whether a search or delete ended without a real
// error, and must look at the result to learn whether something was there.
bool isAbsence(OSStatus status) { return status == errSecSuccess || status == errSecItemNotFound; }

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// The UTF-8 text of stored bytes; a value that is not text is damaged, not absent.
SecureStorageResponse textResponse(const ns::Data& bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!ns::isValidUTF8(view)) return {errSecDecode, {}, "The stored value is not UTF-8 text."};
  return {errSecSuccess, std::string(view), std::nullopt};
}

SecureStorageResponse errorResponse(const OSSecError& e) { return {e.status, {}, e.message}; }

// What a write sets on an existing item: everything of the add query that is
// a descriptive attribute or protection, and the value.
ns::Dictionary attributesToUpdate(const ns::Dictionary& addQuery, const ns::Data& data) {
  // Whatever else the add query holds, such as service, account or return flags, drops out, since
  // it chooses the item or shapes the answer. An attribute the new request leaves out is not
  // reset: a label set by an earlier write stays.
  static const std::set<std::string>& kSettable = ns::neverDestroyed<std::set<std::string>>(
      {kSecAttrLabel, kSecAttrDescription, kSecAttrComment, kSecAttrIsInvisible, kSecAttrIsNegative,
       kSecAttrAccessControl, kSecAttrAccessible});
  ns::Dictionary attributes;
  for (const auto& [key, value] : addQuery) {
    if (kSettable.count(key)) attributes[key] = value;
  }
  attributes[kSecValueData] = data;
  return attributes;
}

// Reads the flag from the finished query, which is what the keychain acts on. Absent, or of
// another kind than a boolean, means false.
bool synchronizableOf(const ns::Dictionary& query) {
  auto it = query.find(kSecAttrSynchronizable);
  const bool* b = it == query.end() ? nullptr : it->second.ifBool();
  return b && *b;
}

ns::Data utf8(const std::string& s) { return ns::Data(s.begin(), s.end()); }

// A sealed value with the wrapped keys that may open it.
struct SealedItem {
  ns::Data sealed;
  std::optional<ns::Data> wrapped;  // the committed wrapped key
  std::optional<ns::Data> staged;   // the key of an interrupted write
};

// Opens a sealed value with its wrapped key, then with the staged one. A
// value with no wrapped key that the staged key does not open is plain text
// (an interrupted first sealed write over a plain value); a value whose
// wrapped key does not open it is damaged.
SecureStorageResponse openSealedItem(const SealedItem& item, const SecKeyRef& enclaveKey) {
  std::optional<OSSecError> firstFailure;
  for (const auto* wrapped : {&item.wrapped, &item.staged}) {
    if (!*wrapped) continue;
    // Only a thrown OSSecError moves on to the staged key. A key that opens the value ends the
    // search, even when the opened bytes turn out not to be UTF-8.
    try {
      const CryptoKit::SymmetricKey key(SecureStorageEngine::unwrapSymmetricKey(**wrapped, enclaveKey));
      return textResponse(SecureStorageEngine::openSealedValue(item.sealed, key));
    } catch (const OSSecError& e) {
      if (!firstFailure) firstFailure = e;
    }
  }
  // Example: plain "one" is on file and a first sealed write stopped after storing its staged key.
  // That key fails on "one", no committed key exists, and the bytes are returned as text.
  if (!item.wrapped) return textResponse(item.sealed);
  // The committed key was present and failed, so firstFailure is set, and it holds that key's
  // error rather than the staged one's.
  return errorResponse(*firstFailure);
}

}  // namespace

// ---- searches ---------------------------------------------------------------

SecureStorageEngine::Lookup SecureStorageEngine::lookupCascade(const KeychainQueryParameters& params) {
  Lookup lookup;
  // The exact query goes first, and the fallbacks are built only when it finds nothing. Any status
  // but not found ends the cascade, so an error such as a refused access is reported and not
  // hidden by a match further on.
  lookup.status = SecItemCopyMatching(baseQuery(params), &lookup.result);
  if (lookup.status != errSecItemNotFound) return lookup;
  std::vector<ns::Dictionary> fallbacks;
  if (auto legacy = legacyQuery(params)) fallbacks.push_back(std::move(*legacy));
  if (auto compatible = compatibilityQuery(params)) fallbacks.push_back(std::move(*compatible));
  for (auto& query : crossAccessibilityQueries(params)) fallbacks.push_back(std::move(query));
  for (const auto& query : fallbacks) {
    lookup.status = SecItemCopyMatching(query, &lookup.result);
    if (lookup.status != errSecItemNotFound) return lookup;
  }
  return lookup;
}

// Answers true, false or an error. With the data-protection keychain the synchronizable variant is
// probed first and then the other; either is enough. An error ends the search at once, so false
// means that every probe made found nothing.
SecureStorageEngine::ContainsKeyResult SecureStorageEngine::containsKey(const KeychainQueryParameters& params) const {
  try {
    validateQueryParameters(params);
    refuseReservedKey(params);
    auto probe = [&](bool synchronizable) {
      KeychainQueryParameters copy = params;
      copy.isSynchronizable = synchronizable;
      // Presence needs no data. The checks above ran on the unchanged parameters, so a combination
      // that is forbidden with data is refused here too.
      copy.shouldReturnData = false;
      return lookupCascade(copy).status;
    };
    if (params.usesDataProtectionKeychain) {
      const OSStatus status = probe(true);
      if (status == errSecSuccess) return true;
      if (status != errSecItemNotFound) return OSSecError(status);
    }
    const OSStatus status = probe(false);
    if (status == errSecSuccess) return true;
    if (status == errSecItemNotFound) return false;
    return OSSecError(status);
  } catch (const OSSecError& e) {
    return e;
  }
}

SecureStorageResponse SecureStorageEngine::read(const KeychainQueryParameters& params) const {
  try {
    validateQueryParameters(params);
    // Keeps the accounts of the wrapped keys out of callers' reach. It has to run before the
    // split, since neither readPlain nor readSealed repeats it.
    refuseReservedKey(params);
    return isTrue(params.useSecureEnclave) ? readSealed(params) : readPlain(params);
  } catch (const OSSecError& e) {
    return errorResponse(e);
  }
}

SecureStorageResponse SecureStorageEngine::readPlain(const KeychainQueryParameters& params) {
  const Lookup lookup = lookupCascade(params);
  if (lookup.status == errSecItemNotFound) return {};
  if (lookup.status != errSecSuccess) return {lookup.status, {}, std::nullopt};
  const ns::Data* bytes = lookup.result.ifData();
  if (!bytes) return {};
  SecureStorageResponse response = textResponse(*bytes);
  // Sealed bytes are no text: say why, when a wrapped key shows the value is sealed.
  if (response.status == errSecDecode && params.key) {
    ns::Value ignored;
    const OSStatus wrapped =
        SecItemCopyMatching(identityQuery(params, std::string(kWrappedKeyPrefix) + *params.key, false), &ignored);
    if (wrapped == errSecSuccess) {
      response.message = "The stored value is sealed: read it with the option \"useSecureEnclave\" set to \"true\".";
    }
  }
  return response;
}

SecureStorageResponse SecureStorageEngine::readSealed(const KeychainQueryParameters& params) {
  if (!params.key) return {errSecParam, {}, std::nullopt};
  // The pair is found by identity, so that neither a change of protection
  // nor of the descriptive attributes can separate a value from its key.
  auto fetch = [&](const std::string& account, std::optional<ns::Data>* out) {
    ns::Dictionary query = identityQuery(params, account, false);
    query[kSecReturnData] = true;
    ns::Value result;
    const OSStatus status = SecItemCopyMatching(query, &result);
    if (status == errSecSuccess) {
      if (const ns::Data* d = result.ifData()) *out = *d;
      return errSecSuccess;
    }
    return status;
  };
  SealedItem item;
  std::optional<ns::Data> value;
  if (OSStatus s = fetch(*params.key, &value); !isAbsence(s)) return {s, {}, std::nullopt};
  if (!value) return {};
  item.sealed = std::move(*value);
  if (OSStatus s = fetch(std::string(kWrappedKeyPrefix) + *params.key, &item.wrapped); !isAbsence(s)) return {s, {}, std::nullopt};
  if (OSStatus s = fetch(std::string(kStagedKeyPrefix) + *params.key, &item.staged); !isAbsence(s)) return {s, {}, std::nullopt};
  // With no key of either kind the value counts as plain, so a sealed read also returns what a
  // plain write stored, without looking for the enclave key.
  if (!item.wrapped && !item.staged) return textResponse(item.sealed);

  // Reading never makes an enclave key: a new one could not open anything.
  SecKeyRef enclaveKey = findEnclavePrivateKey(params.service);
  if (!enclaveKey) return {};
  return openSealedItem(item, enclaveKey);
}

SecureStorageResponse SecureStorageEngine::readAll(const KeychainQueryParameters& params) const {
  try {
    validateQueryParameters(params);
    if (!params.service) {
      return {errSecParam, {}, "readAll needs a service: without one it would reach every item of the application."};
    }
    const bool sealedRequest = isTrue(params.useSecureEnclave);
    auto listQuery = [](ns::Dictionary query) {
      query[kSecMatchLimit] = kSecMatchLimitAll;
      query[kSecReturnAttributes] = true;
      query[kSecReturnData] = true;
      return query;
    };

    // Accounts in the order found; the first occurrence wins.
    std::vector<std::pair<std::string, ns::Data>> found;
    std::set<std::string> seen;
    auto collect = [&](const ns::Value& result) {
      const ns::Array* items = result.ifArray();
      if (!items) return;
      for (const auto& item : *items) {
        const ns::Value* account = item.find(kSecAttrAccount);
        if (!account || !account->isString()) continue;
        const std::string& name = account->asString();
        // The prefix test must drop staged keys too, which works because their prefix begins with
        // the wrapped one. seen makes the earlier query win: when the exact query gave "a" as
        // "one", an "a" from a fallback is passed over.
        if (startsWith(name, kWrappedKeyPrefix) || seen.count(name)) continue;
        const ns::Value* data = item.find(kSecValueData);
        seen.insert(name);
        found.emplace_back(name, data && data->isData() ? data->asData() : ns::Data{});
      }
    };

    ns::Value result;
    const OSStatus first = SecItemCopyMatching(listQuery(baseQuery(params)), &result);
    if (first == errSecSuccess) {
      collect(result);
    } else if (first != errSecItemNotFound) {
      return {first, {}, std::nullopt};
    }
    std::vector<ns::Dictionary> more;
    if (auto legacy = legacyQuery(params)) more.push_back(std::move(*legacy));
    if (auto compatible = compatibilityQuery(params)) more.push_back(std::move(*compatible));
    for (auto& query : crossAccessibilityQueries(params)) more.push_back(std::move(query));
    for (const auto& query : more) {
      if (SecItemCopyMatching(listQuery(query), &result) == errSecSuccess) collect(result);
    }
    if (found.empty()) return {errSecSuccess, ns::Dictionary{}, std::nullopt};

    // The wrapped keys of the service, to tell sealed values from plain ones.
    std::map<std::string, ns::Data> companions;
    ns::Dictionary companionQuery = identityQuery(params, std::nullopt, false);
    companionQuery[kSecMatchLimit] = kSecMatchLimitAll;
    companionQuery[kSecReturnAttributes] = true;
    // A plain request needs to know only that a wrapped key exists, so the key bytes are fetched
    // for a sealed one alone. In the plain case the map holds empty data, and presence is what
    // counts.
    if (sealedRequest) companionQuery[kSecReturnData] = true;
    const OSStatus companionStatus = SecItemCopyMatching(companionQuery, &result);
    if (!isAbsence(companionStatus)) return {companionStatus, {}, std::nullopt};
    // result may still hold the items of an earlier search, so it is read only after a success.
    if (const ns::Array* items = companionStatus == errSecSuccess ? result.ifArray() : nullptr) {
      for (const auto& item : *items) {
        const ns::Value* account = item.find(kSecAttrAccount);
        if (!account || !account->isString() || !startsWith(account->asString(), kWrappedKeyPrefix)) continue;
        const ns::Value* data = item.find(kSecValueData);
        companions[account->asString()] = data && data->isData() ? data->asData() : ns::Data{};
      }
    }
    auto companion = [&](const std::string& account) -> std::optional<ns::Data> {
      auto it = companions.find(account);
      if (it == companions.end()) return std::nullopt;
      return it->second;
    };

    SecKeyRef enclaveKey;
    // The key is looked up at most once, and only when a sealed value turns up. The flag is needed
    // because a null enclaveKey would not tell "not found" from "not yet looked".
    bool enclaveKeyLooked = false;
    ns::Dictionary values;
    for (auto& [account, data] : found) {
      SealedItem item{std::move(data), companion(std::string(kWrappedKeyPrefix) + account), companion(std::string(kStagedKeyPrefix) + account)};
      SecureStorageResponse entry;
      if (!item.wrapped && !item.staged) {
        entry = textResponse(item.sealed);
      } else if (!sealedRequest) {
        // A plain request never hands out a sealed value's bytes.
        if (item.wrapped) continue;
        // A staged key alone leaves open whether the value was replaced before the write stopped.
        // Bytes that read as text are taken for the old plain value; others are left out.
        entry = textResponse(item.sealed);
        if (entry.status != errSecSuccess) continue;
      } else {
        if (!enclaveKeyLooked) {
          enclaveKey = findEnclavePrivateKey(params.service);
          enclaveKeyLooked = true;
        }
        if (!enclaveKey) continue;
        entry = openSealedItem(item, enclaveKey);
      }
      // One value that cannot be decoded or opened ends the listing with its error; no partial map
      // is returned.
      if (entry.status != errSecSuccess) return entry;
      values[account] = entry.value;
    }
    return {errSecSuccess, std::move(values), std::nullopt};
  } catch (const OSSecError& e) {
    return errorResponse(e);
  }
}

// ---- writes -------------------------------------------------------------------

OSStatus SecureStorageEngine::upsert(const ns::Dictionary& identity, const ns::Dictionary& addQuery,
                                     const ns::Data& data) {
  // Updates first and adds only on not found, so a failing store leaves an existing item's value
  // in place. identity chooses the item; addQuery is used whole only for a new one.
  const OSStatus status = SecItemUpdate(identity, attributesToUpdate(addQuery, data));
  if (status != errSecItemNotFound) return status;
  ns::Dictionary add = addQuery;
  add[kSecValueData] = data;
  return SecItemAdd(add, nullptr);
}

SecureStorageResponse SecureStorageEngine::write(const KeychainQueryParameters& params, const std::string& value) {
  try {
    validateQueryParameters(params);
    refuseReservedKey(params);
    // This check is what lets writePlain and writeSealed dereference params.key without asking.
    if (!params.key) return {errSecParam, {}, std::nullopt};
    return isTrue(params.useSecureEnclave) ? writeSealed(params, value) : writePlain(params, value);
  } catch (const OSSecError& e) {
    return errorResponse(e);
  }
}

SecureStorageResponse SecureStorageEngine::writePlain(const KeychainQueryParameters& params, const std::string& value) {
  const ns::Dictionary query = baseQuery(params);
  const bool synchronizable = synchronizableOf(query);
  const ns::Dictionary identity = identityQuery(params, params.key, synchronizable);
  // Updated in place when the item exists; only an item that is not there is
  // added, so a failing store never costs the earlier value.
  OSStatus status = SecItemUpdate(identity, attributesToUpdate(query, utf8(value)));
  if (status == errSecItemNotFound) {
    ns::Dictionary add = query;
    add[kSecValueData] = utf8(value);
    status = SecItemAdd(add, nullptr);
    if (status != errSecSuccess) return {status, {}, std::nullopt};
    // The value now lives in one variant; the other one goes, as a delete would take it.
    if (synchronizable || params.usesDataProtectionKeychain) {
      // After adding a non-synchronizable item with the data-protection keychain on, this deletes
      // the synchronizable twin; after adding a synchronizable one, the other. It waits until the
      // add has succeeded, so a failed store does not cost the old copy.
      const OSStatus s = SecItemDelete(identityQuery(params, params.key, !synchronizable));
      if (!isAbsence(s)) return {s, {}, std::nullopt};
    }
  } else if (status != errSecSuccess) {
    return {status, {}, std::nullopt};
  }
  // A wrapped key left from a sealed value would make the plain value
  // unreadable to a sealed read.
  for (std::string_view prefix : {kWrappedKeyPrefix, kStagedKeyPrefix}) {
    const OSStatus s = SecItemDelete(identityQuery(params, std::string(prefix) + *params.key, false));
    if (!isAbsence(s)) return {s, {}, std::nullopt};
  }
  return {};
}

SecureStorageResponse SecureStorageEngine::writeSealed(const KeychainQueryParameters& params,
                                                       const std::string& value) {
  const std::string& key = *params.key;
  KeychainQueryParameters storeParams = params;
  storeParams.shouldReturnData = false;
  const ns::Dictionary valueQuery = baseQuery(storeParams);

  ns::Data sealed, wrapped;
  // Sealing is finished before the first store of value or wrapped key, so a failure here leaves
  // the value on file as it was. Each write draws a new 256-bit key, of which only the wrapped
  // form is kept. Whatever status was thrown, the reply carries errSecParam with the original
  // text.
  try {
    SecKeyRef enclaveKey = ensureEnclavePrivateKey(params.service);
    SecKeyRef publicKey = SecKeyCopyPublicKey(enclaveKey);
    if (!publicKey) return {errSecParam, {}, std::nullopt};
    const CryptoKit::SymmetricKey valueKey(CryptoKit::SymmetricKeySize::bits256);
    sealed = sealValue(utf8(value), valueKey);
    wrapped = wrapSymmetricKey(valueKey.data(), publicKey);
  } catch (const OSSecError& e) {
    return {errSecParam, {}, e.message};
  } catch (const CryptoKit::CryptoKitError& e) {
    return {errSecParam, {}, std::string(e.what())};
  }

  // Staged key, value, wrapped key: at every point in between, one of the
  // two keys on file opens the value on file.
  auto store = [&](const std::string& account, const ns::Dictionary& addQuery, const ns::Data& data) {
    return upsert(identityQuery(params, account, false), addQuery, data);
  };
  // Starting from a committed pair, a stop after this store leaves the old value with its old
  // wrapped key. A stop after the next one leaves the new value, which the old wrapped key fails
  // to open and the staged key opens. Storing the value first would leave it with no key on file.
  if (OSStatus s = store(std::string(kStagedKeyPrefix) + key, wrappedKeyQuery(storeParams, key, false, std::string(kStagedKeyPrefix)), wrapped);
      s != errSecSuccess) {
    return {s, {}, std::nullopt};
  }
  step("staged");
  if (OSStatus s = store(key, valueQuery, sealed); s != errSecSuccess) return {s, {}, std::nullopt};
  step("value");
  if (OSStatus s = store(std::string(kWrappedKeyPrefix) + key, wrappedKeyQuery(storeParams, key, false), wrapped);
      s != errSecSuccess) {
    return {s, {}, std::nullopt};
  }
  step("wrapped");
  // A staged key left behind is harmless: the wrapped key is tried first and
  // the next write replaces it.
  SecItemDelete(identityQuery(params, std::string(kStagedKeyPrefix) + key, false));
  // A plain variant stored as synchronizable would otherwise stay beside the sealed one.
  if (params.usesDataProtectionKeychain) {
    const OSStatus s = SecItemDelete(identityQuery(params, key, true));
    if (!isAbsence(s)) return {s, {}, std::nullopt};
  }
  return {};
}

// ---- deletes ------------------------------------------------------------------

SecureStorageResponse SecureStorageEngine::performDelete(const KeychainQueryParameters& params, bool clearKey) {
  // One pass per variant: the synchronizable one is included only with the data-protection
  // keychain. Passes go on after a failure, so the other variant is still removed, and the first
  // failure is reported. clearKey leaves the account out of the query, which then covers the whole
  // service.
  std::vector<bool> passes;
  if (params.usesDataProtectionKeychain) passes.push_back(true);
  passes.push_back(false);
  OSStatus failure = errSecSuccess;
  for (bool synchronizable : passes) {
    const OSStatus s = SecItemDelete(identityQuery(params, clearKey ? std::nullopt : params.key, synchronizable));
    if (!isAbsence(s) && failure == errSecSuccess) failure = s;
  }
  return {failure, {}, std::nullopt};
}

SecureStorageResponse SecureStorageEngine::deleteItem(const KeychainQueryParameters& params) {
  try {
    validateQueryParameters(params);
    refuseReservedKey(params);
    if (!params.key) return {errSecParam, {}, std::nullopt};
    // The value goes before its keys: if this delete fails, the keys stay, and a value still on
    // file can be opened.
    SecureStorageResponse response = performDelete(params, false);
    if (response.status != errSecSuccess || !isTrue(params.useSecureEnclave)) return response;
    for (std::string_view prefix : {kWrappedKeyPrefix, kStagedKeyPrefix}) {
      KeychainQueryParameters companion = params;
      // Built after refuseReservedKey, which would turn this name away; performDelete makes no
      // such check.
      companion.key = std::string(prefix) + *params.key;
      response = performDelete(companion, false);
      if (response.status != errSecSuccess) return response;
    }
    return {};
  } catch (const OSSecError& e) {
    return errorResponse(e);
  }
}

SecureStorageResponse SecureStorageEngine::deleteAll(const KeychainQueryParameters& params) {
  try {
    validateQueryParameters(params);
    if (!params.service) {
      return {errSecParam, {}, "deleteAll needs a service: without one it would reach every item of the application."};
    }
    // Without an account the delete takes values, wrapped keys and staged keys of the service
    // together, whatever useSecureEnclave says.
    SecureStorageResponse response = performDelete(params, true);
    // The enclave key goes only once nothing it sealed is left.
    if (response.status == errSecSuccess && isTrue(params.useSecureEnclave)) deleteEnclavePrivateKey(params.service);
    return response;
  } catch (const OSSecError& e) {
    return errorResponse(e);
  }
}
