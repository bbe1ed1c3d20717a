#pragma once
// Key references and public-key encryption.
//
// A key kept in the keychain is referenced by a handle (the item's object
// identity); its private half never leaves the keychain file: no call returns
// it, and the operations that need it (decryption) load it inside this layer
// for the length of one call. Private keys made in the secure-enclave token
// (kSecAttrTokenIDSecureEnclave) are kept the same way; SecTestHooks can make
// the machine have no enclave, and then such keys can be neither made nor used.
//
// The one encryption algorithm, kSecKeyAlgorithmECIESEncryptionCofactorX963SHA256AESGCM,
// works with NIST P-256 keys: an ephemeral P-256 key agreement with the
// recipient's key, the X9.63 key derivation with SHA-256, and AES-256-GCM.
// Ciphertext layout (stable):
//   offset 0        1 byte   format version, 0x01
//   offset 1       65 bytes  ephemeral public key, X9.63 uncompressed (0x04 || X || Y)
//   offset 66       n bytes  AES-GCM ciphertext of the n plaintext bytes
//   offset 66 + n  16 bytes  AES-GCM tag
// KDF input: the shared secret (32 bytes); shared info: version byte ||
// ephemeral public key || recipient public key; output: 32 bytes of AES key,
// then the 12-byte nonce. The version byte and ephemeral key are also the
// AES-GCM additional data, so every byte is authenticated.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "security/SecBase.h"

using SecKeyAlgorithm = std::string_view;
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECIESEncryptionCofactorX963SHA256AESGCM =
    "ecies-cofactor-x963-sha256-aesgcm";

enum SecKeyOperationType {
  kSecKeyOperationTypeSign = 0,
  kSecKeyOperationTypeVerify = 1,
  kSecKeyOperationTypeEncrypt = 2,
  kSecKeyOperationTypeDecrypt = 3,
  kSecKeyOperationTypeKeyExchange = 4,
};

struct SecKeyMaterial;  // private key bytes of a key held only in memory

class SecKey : public ns::Object {
 public:
  std::string className() const override { return "SecKey"; }
  // Type, class, size and tag; never key bytes.
  std::string description() const override;
  // Two references to the same stored key, or two public keys with the same bytes.
  bool isEqual(const ns::Object& other) const override;
  std::size_t hash() const override;

  const std::string& keyType() const { return keyType_; }    // kSecAttrKeyType value
  const std::string& keyClass() const { return keyClass_; }  // kSecAttrKeyClass value, or empty
  std::int64_t sizeInBits() const { return sizeInBits_; }
  const std::string& tokenID() const { return tokenID_; }  // empty: no token
  const ns::Data& applicationTag() const { return applicationTag_; }
  bool isPermanent() const { return !objectID_.empty(); }
  bool isPrivate() const;

 private:
  friend struct SecKeyFactory;
  SecKey() = default;

  std::string keyType_;
  std::string keyClass_;
  std::int64_t sizeInBits_ = 0;
  std::string tokenID_;
  ns::Data applicationTag_;
  ns::Data objectID_;   // identity of the stored item; empty for keys held in memory
  ns::Data publicKey_;  // X9.63 point of an EC key, or the stored bytes of a public key added as data
  ns::Data keyData_;    // the bytes a non-generated key item was added with
  bool requiresUserAuthentication_ = false;
  std::shared_ptr<const SecKeyMaterial> material_;  // in-memory private key
};

using SecKeyRef = std::shared_ptr<SecKey>;

// Makes a P-256 key pair and answers its private key. Parameters:
// kSecAttrKeyType (kSecAttrKeyTypeECSECPrimeRandom; RSA answers
// errSecUnimplemented), kSecAttrKeySizeInBits (256, optional),
// kSecAttrTokenID (optional, kSecAttrTokenIDSecureEnclave), kSecAttrIsPermanent,
// kSecAttrApplicationTag, kSecAttrLabel, kSecAttrAccessGroup,
// kSecAttrAccessControl (also inside kSecPrivateKeyAttrs, which wins).
// A permanent key is stored as a private-key item of class kSecClassKey;
// otherwise it lives in memory with the reference. Null and `error` on failure.
SecKeyRef SecKeyCreateRandomKey(const ns::Dictionary& parameters, ns::Error* error);

// A key held in memory from its X9.63 bytes: 65 bytes (04 || X || Y) make a
// public P-256 key, 97 bytes (04 || X || Y || K) a private one. Attributes:
// kSecAttrKeyType (EC) and kSecAttrKeyClass (public or private), both required.
SecKeyRef SecKeyCreateWithData(const ns::Data& keyData, const ns::Dictionary& attributes, ns::Error* error);

// The public half of a P-256 key (a public key answers itself); null for other keys.
SecKeyRef SecKeyCopyPublicKey(const SecKeyRef& key);

// True for the ECIES algorithm with a P-256 public key (encrypt) or private key (decrypt).
bool SecKeyIsAlgorithmSupported(const SecKeyRef& key, SecKeyOperationType operation, const SecKeyAlgorithm& algorithm);

// ECIES encryption with a public key (layout above). Null and `error`
// (errSecParam) for an unsupported key or algorithm.
std::optional<ns::Data> SecKeyCreateEncryptedData(const SecKeyRef& key, const SecKeyAlgorithm& algorithm,
                                                  const ns::Data& plaintext, ns::Error* error);

// ECIES decryption with a private key. Errors: errSecParam (key or
// algorithm), errSecDecode (malformed ciphertext), errSecAuthFailed (the data
// does not verify under this key), errSecItemNotFound (the stored key is
// gone), errSecUnimplemented (no enclave), the prompt's status for a key
// protected by user authentication.
std::optional<ns::Data> SecKeyCreateDecryptedData(const SecKeyRef& key, const SecKeyAlgorithm& algorithm,
                                                  const ns::Data& ciphertext, ns::Error* error);

// The bytes of a public key (65-byte X9.63 point for P-256, the stored bytes
// for a public key added as data). Private keys are never exported: errSecParam.
std::optional<ns::Data> SecKeyCopyExternalRepresentation(const SecKeyRef& key, ns::Error* error);
