/*
 * Creates, imports, compares and uses P-256 keys, whose private half sits either in shared memory
 * or in the keychain under a random object ID. Creation and import both end in fromStoredItem, and
 * a handle without in-memory material makes decryption fetch the secret from the keychain by that
 * ID. Encryption and decryption first pass SecKeyIsAlgorithmSupported, which also rules out null
 * keys, and then hand the work to ecies. Failures fill the optional error and return an empty
 * result.
 */
#include "security/SecKey.h"

#include <openssl/crypto.h>

#include <functional>

#include "security/Ecies.h"
#include "security/KeychainInternal.h"
#include "security/SecItem.h"
#include "security/SecRandom.h"
#include "security/SecTestHooks.h"

// Holds one private scalar, shared by pointer between handles. Copying is deleted so that sharing
// never duplicates the bytes, and the wipe happens when the last owner lets go.
struct SecKeyMaterial {
  ns::Data secret;
  explicit SecKeyMaterial(ns::Data s) : secret(std::move(s)) {}
  SecKeyMaterial(const SecKeyMaterial&) = delete;
  SecKeyMaterial& operator=(const SecKeyMaterial&) = delete;
  ~SecKeyMaterial() {
    // OPENSSL_cleanse is used because a plain memset just before the buffer is freed may be
    // optimised away.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  }
};

namespace {

constexpr std::size_t kObjectIDSize = 16;

// The private scalar for the length of one operation.
struct Secret {
  ns::Data bytes;
  // Running the wipe in the destructor covers each early return in SecKeyCreateDecryptedData,
  // including a failed authentication.
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// T{} is a null SecKeyRef or an empty optional, so one helper serves both kinds of return type.
// Callers may pass a null error pointer when they don't want the details.
template <class T>
T fail(ns::Error* error, OSStatus status, const std::string& description) {
  if (error) *error = SecErrorMake(status, description);
  return T{};
}

// Accepts integers as well as booleans: 0 gives false, 1 or 2 gives true. An empty result means
// the value has another type, which lets the caller tell a malformed value from a plain false.
std::optional<bool> asBoolean(const ns::Value& v) {
  if (auto b = v.ifBool()) return *b;
  if (auto i = v.ifInteger()) return *i != 0;
  return std::nullopt;
}

bool isEcKey(const SecKey& key) { return key.keyType() == kSecAttrKeyTypeECSECPrimeRandom; }

}  // namespace

// Takes the item by value and moves its parts into the new key. It leaves material_ unset, and
// that is the sign SecKeyCreateDecryptedData uses to go to the keychain; SecKeyMemory::make sets
// it afterwards for keys held in memory.
SecKeyRef SecKeyFactory::fromStoredItem(StoredKey item) {
  SecKeyRef key(new SecKey());
  key->keyType_ = std::move(item.keyType);
  key->keyClass_ = std::move(item.keyClass);
  key->sizeInBits_ = item.sizeInBits;
  key->tokenID_ = std::move(item.tokenID);
  key->applicationTag_ = std::move(item.applicationTag);
  key->objectID_ = std::move(item.objectID);
  key->publicKey_ = std::move(item.publicKey);
  key->keyData_ = std::move(item.keyData);
  key->requiresUserAuthentication_ = item.requiresUserAuthentication;
  return key;
}

// Keys held in memory are built here too (SecKeyFactory is SecKey's friend).
struct SecKeyMemory {
  // Leaves the object ID empty, so isEqual falls back to the shared material or the public bytes.
  // Public keys pass a null material.
  static SecKeyRef make(const std::string& keyClass, ns::Data publicKey, std::shared_ptr<const SecKeyMaterial> material,
                        std::string tokenID = {}) {
    SecKeyFactory::StoredKey parts;
    parts.keyType = kSecAttrKeyTypeECSECPrimeRandom;
    parts.keyClass = keyClass;
    parts.sizeInBits = 256;
    parts.tokenID = std::move(tokenID);
    parts.publicKey = std::move(publicKey);
    SecKeyRef key = SecKeyFactory::fromStoredItem(std::move(parts));
    SecKeyFactory::setMaterial(*key, std::move(material));
    return key;
  }
};

void SecKeyFactory::setMaterial(SecKey& key, std::shared_ptr<const SecKeyMaterial> material) {
  key.material_ = std::move(material);
}
const ns::Data& SecKeyFactory::publicKey(const SecKey& key) { return key.publicKey_; }
const ns::Data& SecKeyFactory::keyData(const SecKey& key) { return key.keyData_; }
// The pointer is borrowed and lasts only while the key keeps its material. Null means that no
// secret is held in memory.
const SecKeyMaterial* SecKeyFactory::material(const SecKey& key) { return key.material_.get(); }
bool SecKeyFactory::requiresUserAuthentication(const SecKey& key) { return key.requiresUserAuthentication_; }

bool SecKey::isPrivate() const { return keyClass_ == kSecAttrKeyClassPrivate; }

std::string SecKey::description() const {
  std::string d = "<SecKey: type " + keyType_ + ", class " + (keyClass_.empty() ? "unknown" : keyClass_);
  if (sizeInBits_ > 0) d += ", " + std::to_string(sizeInBits_) + " bits";
  if (!tokenID_.empty()) d += ", token " + tokenID_;
  d += isPermanent() ? ", stored" : ", in memory";
  return d + ">";
}

bool SecKey::isEqual(const ns::Object& other) const {
  auto o = dynamic_cast<const SecKey*>(&other);
  if (!o) return false;
  if (this == o) return true;
  // The object ID decides as soon as either side has one. A stored key and an in-memory key are
  // therefore unequal even if their public bytes match.
  if (!objectID_.empty() || !o->objectID_.empty()) return objectID_ == o->objectID_;
  // In-memory private keys match only when they share one material object. Importing the same
  // bytes twice gives two unequal keys, and no secret bytes are compared here.
  if (isPrivate() || o->isPrivate()) return material_ && material_ == o->material_;
  return keyClass_ == o->keyClass_ && keyType_ == o->keyType_ && !publicKey_.empty() && publicKey_ == o->publicKey_;
}

// Must follow isEqual: stored keys hash by object ID, others by public bytes. An in-memory private
// key and its public copy get the same hash though they are unequal, which costs only a collision.
std::size_t SecKey::hash() const {
  const ns::Data& basis = !objectID_.empty() ? objectID_ : publicKey_;
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(basis.data()), basis.size()));
}

SecKeyRef SecKeyCreateRandomKey(const ns::Dictionary& parameters, ns::Error* error) {
  std::optional<std::string> keyType, accessGroup, label;
  std::string tokenID;
  bool permanent = false;
  ns::Data tag;
  SecAccessControlRef accessControl;

  // Attributes of the private key; kSecPrivateKeyAttrs overrides the top level.
  auto readKeyAttribute = [&](const std::string& key, const ns::Value& value) -> bool {
    // False stands for both an unknown name and a value of the wrong type, so the callers report
    // either one as unsupported.
    if (key == kSecAttrIsPermanent) {
      auto b = asBoolean(value);
      if (!b) return false;
      permanent = *b;
    } else if (key == kSecAttrApplicationTag) {
      if (auto d = value.ifData()) {
        tag = *d;
      } else if (auto s = value.ifString()) {
        tag.assign(s->begin(), s->end());
      } else {
        return false;
      }
    } else if (key == kSecAttrLabel) {
      if (!value.ifString()) return false;
      label = *value.ifString();
    } else if (key == kSecAttrAccessGroup) {
      if (!value.ifString()) return false;
      accessGroup = *value.ifString();
    } else if (key == kSecAttrAccessControl) {
      accessControl = value.ifObject<SecAccessControl>();
      if (!accessControl) return false;
    } else {
      return false;
    }
    return true;
  };

  // The nested dictionary is only remembered in the first loop and applied after it, so its values
  // win whatever the iteration order. With kSecAttrIsPermanent true at the top level and false
  // inside, the result is false.
  const ns::Dictionary* privateAttributes = nullptr;
  for (const auto& [key, value] : parameters) {
    if (key == kSecAttrKeyType) {
      if (!value.ifString()) return fail<SecKeyRef>(error, errSecParam, "The key type is not a string.");
      keyType = *value.ifString();
    } else if (key == kSecAttrKeySizeInBits) {
      // The size may be left out, but if given it must be 256. This check runs inside the loop, so
      // an RSA request for 2048 bits fails here with errSecParam and doesn't reach the RSA branch
      // below.
      auto bits = value.ifInteger();
      if (!bits || *bits != 256) return fail<SecKeyRef>(error, errSecParam, "Only 256-bit keys can be made.");
    } else if (key == kSecAttrTokenID) {
      auto s = value.ifString();
      if (!s || *s != kSecAttrTokenIDSecureEnclave) return fail<SecKeyRef>(error, errSecParam, "Unknown token.");
      tokenID = *s;
    } else if (key == kSecPrivateKeyAttrs) {
      privateAttributes = value.ifDictionary();
      if (!privateAttributes)
        return fail<SecKeyRef>(error, errSecParam, "The private-key attributes are not a dictionary.");
    } else if (!readKeyAttribute(key, value)) {
      return fail<SecKeyRef>(error, errSecParam, "Unsupported key parameter \"" + key + "\".");
    }
  }
  if (privateAttributes) {
    for (const auto& [key, value] : *privateAttributes) {
      if (!readKeyAttribute(key, value)) {
        return fail<SecKeyRef>(error, errSecParam, "Unsupported private-key attribute \"" + key + "\".");
      }
    }
  }
  if (keyType == kSecAttrKeyTypeRSA) {
    return fail<SecKeyRef>(error, errSecUnimplemented, "RSA keys cannot be generated here.");
  }
  // A missing key type leaves the optional empty, which compares unequal to both type names and so
  // ends here.
  if (keyType != kSecAttrKeyTypeECSECPrimeRandom) {
    return fail<SecKeyRef>(error, errSecParam, "The key type must be elliptic-curve P-256.");
  }
  // Checked before generation, so a refused request creates no key pair and stores nothing.
  if (!tokenID.empty() && !SecTestHooks::secureEnclaveAvailable()) {
    return fail<SecKeyRef>(error, errSecUnimplemented, "No secure enclave is available on this machine.");
  }

  p256::KeyPair pair;
  if (!p256::generate(&pair)) return fail<SecKeyRef>(error, errSecIO, "The key pair could not be generated.");

  if (!permanent) {
    return SecKeyMemory::make(kSecAttrKeyClassPrivate, pair.publicKey,
                              std::make_shared<const SecKeyMaterial>(pair.secret), tokenID);
  }
  keychain::GeneratedKeyItem item;
  item.accessGroup = accessGroup;
  item.label = label;
  item.accessControl = accessControl;
  item.applicationTag = tag;
  item.tokenID = tokenID;
  // The ID is the only link from the returned handle to the stored secret, so it must be filled
  // before the item is stored and copied unchanged into the handle.
  item.objectID.assign(kObjectIDSize, 0);
  if (SecRandomCopyBytes(kSecRandomDefault, item.objectID.size(), item.objectID.data()) != errSecSuccess) {
    return fail<SecKeyRef>(error, errSecIO, "No random bytes.");
  }
  item.publicKey = pair.publicKey;
  item.secret = pair.secret;
  const OSStatus status = keychain::storeGeneratedKey(item);
  // Wipes the item's copy before the status is examined, so a failed store clears it too.
  OPENSSL_cleanse(item.secret.data(), item.secret.size());
  if (status != errSecSuccess) return fail<SecKeyRef>(error, status, "");

  // The handle for a permanent key carries no secret. It gets the same object ID as the stored
  // item, and decryption loads the scalar through that.
  SecKeyFactory::StoredKey stored;
  stored.keyType = kSecAttrKeyTypeECSECPrimeRandom;
  stored.keyClass = kSecAttrKeyClassPrivate;
  stored.sizeInBits = 256;
  stored.tokenID = tokenID;
  stored.applicationTag = tag;
  stored.objectID = item.objectID;
  stored.publicKey = pair.publicKey;
  // Without an access control object this is false. Decryption combines it with the flag read from
  // the keychain.
  stored.requiresUserAuthentication = accessControl && accessControl->requiresUserAuthentication();
  return SecKeyFactory::fromStoredItem(std::move(stored));
}

SecKeyRef SecKeyCreateWithData(const ns::Data& keyData, const ns::Dictionary& attributes, ns::Error* error) {
  std::string keyType, keyClass;
  for (const auto& [key, value] : attributes) {
    const std::string* s = value.ifString();
    // A known name with a value of the wrong type fails its condition and falls through to the
    // final branch, where it is reported as unsupported.
    if (key == kSecAttrKeyType && s) {
      keyType = *s;
    } else if (key == kSecAttrKeyClass && s) {
      keyClass = *s;
    } else if (key == kSecAttrKeySizeInBits && value.ifInteger() && *value.ifInteger() == 256) {
      continue;
    } else {
      return fail<SecKeyRef>(error, errSecParam, "Unsupported key attribute \"" + key + "\".");
    }
  }
  if (keyType != kSecAttrKeyTypeECSECPrimeRandom) {
    return fail<SecKeyRef>(error, errSecParam, "Only P-256 keys can be made from data.");
  }
  if (keyClass == kSecAttrKeyClassPublic) {
    if (!p256::isValidPublicKey(keyData)) return fail<SecKeyRef>(error, errSecDecode, "Not a P-256 public key.");
    return SecKeyMemory::make(kSecAttrKeyClassPublic, keyData, nullptr);
  }
  if (keyClass == kSecAttrKeyClassPrivate) {
    // The private form is the public key followed directly by the scalar. The exact length has to
    // be checked first, because the slices below use fixed offsets.
    constexpr std::size_t size = p256::kPublicKeySize + p256::kSecretSize;
    if (keyData.size() != size) return fail<SecKeyRef>(error, errSecDecode, "Not a P-256 private key.");
    ns::Data publicKey(keyData.begin(), keyData.begin() + p256::kPublicKeySize);
    // The scalar goes straight into SecKeyMaterial, so it is wiped even when the check below
    // rejects the pair.
    auto material =
        std::make_shared<const SecKeyMaterial>(ns::Data(keyData.begin() + p256::kPublicKeySize, keyData.end()));
    ns::Data derived;
    // Deriving the public key again rejects data whose two halves don't belong together.
    // Decryption later passes both halves to ecies and relies on this match.
    if (!p256::publicKeyFromSecret(material->secret, &derived) || derived != publicKey) {
      return fail<SecKeyRef>(error, errSecDecode, "Not a P-256 private key.");
    }
    return SecKeyMemory::make(kSecAttrKeyClassPrivate, std::move(publicKey), std::move(material));
  }
  return fail<SecKeyRef>(error, errSecParam, "The key class must be public or private.");
}

// A public key returns itself, keeping any object ID. Other keys yield a new in-memory handle on
// each call, and two such copies still compare equal by their bytes. Null comes back for a non-EC
// key or one without public bytes.
SecKeyRef SecKeyCopyPublicKey(const SecKeyRef& key) {
  if (!key) return nullptr;
  if (key->keyClass() == kSecAttrKeyClassPublic) return key;
  if (!isEcKey(*key) || SecKeyFactory::publicKey(*key).empty()) return nullptr;
  return SecKeyMemory::make(kSecAttrKeyClassPublic, SecKeyFactory::publicKey(*key), nullptr);
}

bool SecKeyIsAlgorithmSupported(const SecKeyRef& key, SecKeyOperationType operation, const SecKeyAlgorithm& algorithm) {
  if (!key || algorithm != kSecKeyAlgorithmECIESEncryptionCofactorX963SHA256AESGCM || !isEcKey(*key)) return false;
  // Both directions need the public bytes: encryption as the recipient, decryption beside the
  // scalar. A key that has only keyData is refused.
  if (SecKeyFactory::publicKey(*key).empty()) return false;
  if (operation == kSecKeyOperationTypeEncrypt) return key->keyClass() == kSecAttrKeyClassPublic;
  if (operation == kSecKeyOperationTypeDecrypt) return key->isPrivate();
  return false;
}

std::optional<ns::Data> SecKeyCreateEncryptedData(const SecKeyRef& key, const SecKeyAlgorithm& algorithm,
                                                  const ns::Data& plaintext, ns::Error* error) {
  using R = std::optional<ns::Data>;
  if (!SecKeyIsAlgorithmSupported(key, kSecKeyOperationTypeEncrypt, algorithm)) {
    return fail<R>(error, errSecParam, "The algorithm is not supported for encryption with this key.");
  }
  ns::Data out;
  if (OSStatus s = ecies::encrypt(SecKeyFactory::publicKey(*key), plaintext, &out); s != errSecSuccess) {
    return fail<R>(error, s, "Encryption failed.");
  }
  return out;
}

std::optional<ns::Data> SecKeyCreateDecryptedData(const SecKeyRef& key, const SecKeyAlgorithm& algorithm,
                                                  const ns::Data& ciphertext, ns::Error* error) {
  using R = std::optional<ns::Data>;
  if (!SecKeyIsAlgorithmSupported(key, kSecKeyOperationTypeDecrypt, algorithm)) {
    return fail<R>(error, errSecParam, "The algorithm is not supported for decryption with this key.");
  }
  // Asked again at use, since a handle may reach this point without having gone through
  // SecKeyCreateRandomKey in this process.
  if (!key->tokenID().empty() && !SecTestHooks::secureEnclaveAvailable()) {
    return fail<R>(error, errSecUnimplemented, "No secure enclave is available on this machine.");
  }
  Secret secret;
  bool requiresUser = SecKeyFactory::requiresUserAuthentication(*key);
  // In-memory material takes precedence and the keychain isn't consulted. The scalar is copied
  // because the shared one is const and must outlive this operation, while the copy is wiped on
  // return.
  if (const SecKeyMaterial* material = SecKeyFactory::material(*key)) {
    secret.bytes = material->secret;
  } else {
    bool stored = false;
    if (OSStatus s = keychain::loadPrivateKey(SecKeyFactory::objectID(*key), &secret.bytes, &stored);
        s != errSecSuccess) {
      return fail<R>(error, s, s == errSecItemNotFound ? "The key is no longer in the keychain." : "");
    }
    // Either source can demand authentication and neither can cancel it: false in the handle and
    // true from the keychain gives true.
    requiresUser = requiresUser || stored;
  }
  // Authentication comes after the secret is loaded, because the keychain's flag arrives with it,
  // but before any decryption.
  if (requiresUser) {
    if (OSStatus s = keychain::authenticateUser(nullptr); s != errSecSuccess) return fail<R>(error, s, "");
  }
  ns::Data out;
  const OSStatus s = ecies::decrypt(secret.bytes, SecKeyFactory::publicKey(*key), ciphertext, &out);
  // Malformed input and failed verification keep separate messages, and the original status is
  // passed on in each case.
  if (s == errSecDecode) return fail<R>(error, s, "The ciphertext is malformed.");
  if (s == errSecAuthFailed) return fail<R>(error, s, "The ciphertext does not verify under this key.");
  if (s != errSecSuccess) return fail<R>(error, s, "Decryption failed.");
  return out;
}

std::optional<ns::Data> SecKeyCopyExternalRepresentation(const SecKeyRef& key, ns::Error* error) {
  using R = std::optional<ns::Data>;
  if (!key) return fail<R>(error, errSecParam, "No key.");
  if (key->keyClass() != kSecAttrKeyClassPublic) {
    return fail<R>(error, errSecParam, "Only public keys can be exported.");
  }
  const ns::Data& publicKey = SecKeyFactory::publicKey(*key);
  // Falls back to the raw key data when no public bytes were recorded. If both are empty, the
  // caller gets an empty buffer, not an empty optional.
  return publicKey.empty() ? SecKeyFactory::keyData(*key) : publicKey;
}
