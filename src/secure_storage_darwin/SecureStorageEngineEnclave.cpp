// The enclave key of a service, the wrapping of value keys under it, and the
// sealed-value layout.

#include "secure_storage_darwin/SecureStorageEngine.h"
#include "security/SecItem.h"

namespace GCM = CryptoKit::AES::GCM;

namespace {

// The description of a platform error, or none without one.
std::optional<std::string> describe(const ns::Error& error) {
  if (error.domain.empty() && error.code == 0) return std::nullopt;
  return error.localizedDescription();
}

ns::Dictionary enclaveKeyQuery(const std::optional<std::string>& service) {
  // Only a key of the enclave token will do: a key of the same tag held
  // anywhere else is not the one that wrapped the values.
  return {{kSecClass, kSecClassKey},
          {kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom},
          {kSecAttrApplicationTag, SecureStorageEngine::enclaveKeyTag(service)},
          {kSecAttrTokenID, kSecAttrTokenIDSecureEnclave}};
}

}  // namespace

ns::Data SecureStorageEngine::enclaveKeyTag(const std::optional<std::string>& service) {
  const std::string tag = std::string(kEnclaveKeyTagPrefix) + service.value_or(std::string(kDefaultEnclaveService));
  return ns::Data(tag.begin(), tag.end());
}

SecKeyRef SecureStorageEngine::findEnclavePrivateKey(const std::optional<std::string>& service) {
  ns::Dictionary query = enclaveKeyQuery(service);
  query[kSecAttrKeyClass] = kSecAttrKeyClassPrivate;
  query[kSecReturnRef] = true;
  ns::Value result;
  const OSStatus status = SecItemCopyMatching(query, &result);
  if (status == errSecItemNotFound) return nullptr;
  if (status != errSecSuccess) throw OSSecError(status);
  auto key = result.ifObject<SecKey>();
  if (!key) throw OSSecError(errSecDecode, "The enclave key item holds no key.");
  return key;
}

SecKeyRef SecureStorageEngine::ensureEnclavePrivateKey(const std::optional<std::string>& service) {
  // A failed search must not make a second key: the values wrapped under
  // the first would then be opened with the wrong one.
  try {
    if (auto key = findEnclavePrivateKey(service)) return key;
  } catch (const OSSecError& e) {
    throw OSSecError(errSecParam, e.message ? e.message : SecCopyErrorMessageString(e.status));
  }
  ns::Dictionary privateAttributes{{kSecAttrIsPermanent, true}, {kSecAttrApplicationTag, enclaveKeyTag(service)}};
  if (auto control = SecAccessControlCreateWithFlags(kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
                                                     kSecAccessControlPrivateKeyUsage, nullptr)) {
    privateAttributes[kSecAttrAccessControl] = control;
  }
  const ns::Dictionary attributes{{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom},
                                  {kSecAttrKeySizeInBits, 256},
                                  {kSecAttrTokenID, kSecAttrTokenIDSecureEnclave},
                                  {kSecPrivateKeyAttrs, privateAttributes}};
  ns::Error error;
  auto key = SecKeyCreateRandomKey(attributes, &error);
  if (!key) throw OSSecError(errSecParam, describe(error));
  // Another writer (another engine, another process) may have looked and
  // made a key at the same time. Readers take the first key made: values
  // wrapped under a later one would never open again, so every writer wraps
  // under that one too, and a later key stays unused.
  try {
    if (auto first = findEnclavePrivateKey(service)) return first;
  } catch (const OSSecError&) {
  }
  return key;
}

void SecureStorageEngine::deleteEnclavePrivateKey(const std::optional<std::string>& service) {
  SecItemDelete(enclaveKeyQuery(service));
}

ns::Data SecureStorageEngine::wrapSymmetricKey(const ns::Data& keyBytes, const SecKeyRef& publicKey) {
  const auto& algorithm = kSecKeyAlgorithmECIESEncryptionCofactorX963SHA256AESGCM;
  if (!publicKey || !SecKeyIsAlgorithmSupported(publicKey, kSecKeyOperationTypeEncrypt, algorithm)) {
    throw OSSecError(errSecUnimplemented, "ECIES not supported for encryption");
  }
  ns::Error error;
  auto wrapped = SecKeyCreateEncryptedData(publicKey, algorithm, keyBytes, &error);
  if (!wrapped) throw OSSecError(errSecParam, describe(error));
  return *wrapped;
}

ns::Data SecureStorageEngine::unwrapSymmetricKey(const ns::Data& wrapped, const SecKeyRef& privateKey) {
  const auto& algorithm = kSecKeyAlgorithmECIESEncryptionCofactorX963SHA256AESGCM;
  if (!privateKey || !SecKeyIsAlgorithmSupported(privateKey, kSecKeyOperationTypeDecrypt, algorithm)) {
    throw OSSecError(errSecUnimplemented, "ECIES not supported for decryption");
  }
  ns::Error error;
  auto keyBytes = SecKeyCreateDecryptedData(privateKey, algorithm, wrapped, &error);
  if (!keyBytes) throw OSSecError(errSecAuthFailed, describe(error));
  return *keyBytes;
}

ns::Dictionary SecureStorageEngine::wrappedKeyQuery(const KeychainQueryParameters& params, const std::string& account,
                                                    bool returnData, std::string_view prefix) {
  KeychainQueryParameters copy = params;
  copy.shouldReturnData = returnData;
  copy.isSynchronizable = false;
  ns::Dictionary query = baseQuery(copy);
  query[kSecAttrAccount] = std::string(prefix) + account;
  return query;
}

ns::Data SecureStorageEngine::sealValue(const ns::Data& plaintext, const CryptoKit::SymmetricKey& key) {
  const GCM::SealedBox box = GCM::seal(plaintext, key, GCM::Nonce());
  return box.combined();
}

ns::Data SecureStorageEngine::openSealedValue(const ns::Data& sealed, const CryptoKit::SymmetricKey& key) {
  if (sealed.size() <= GCM::kNonceByteCount) throw OSSecError(errSecDecode, "The sealed value is too short.");
  try {
    const auto split = sealed.begin() + static_cast<std::ptrdiff_t>(GCM::kNonceByteCount);
    const ns::Data rest(split, sealed.end());
    const std::size_t tagStart = rest.size() > GCM::kTagByteCount ? rest.size() - GCM::kTagByteCount : 0;
    const auto tagBegin = rest.begin() + static_cast<std::ptrdiff_t>(tagStart);
    const GCM::SealedBox box(GCM::Nonce(ns::Data(sealed.begin(), split)), ns::Data(rest.begin(), tagBegin),
                             ns::Data(tagBegin, rest.end()));
    return GCM::open(box, key);
  } catch (const CryptoKit::CryptoKitError& e) {
    if (e.code() == CryptoKit::CryptoKitError::Code::authenticationFailure) {
      throw OSSecError(errSecAuthFailed, "The sealed value does not open under its key.");
    }
    throw OSSecError(errSecDecode, "The sealed value is malformed.");
  }
}
