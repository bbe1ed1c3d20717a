/*
 * Encrypts to a P-256 public key and decrypts with the matching secret. Encryption takes an
 * ephemeral key pair, runs ECDH against the recipient key, expands the shared secret with the
 * X9.63 KDF into an AES-256 key and a GCM nonce, and seals the message. The output is a version
 * byte, the ephemeral public key, the ciphertext and the tag; the nonce is not sent, because both
 * sides derive it. Decryption must rebuild the same header and KDF input byte for byte. Helpers
 * signal failure with null or false, which the ecies functions turn into an OSStatus.
 */
#include "security/Ecies.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>

#include "security/CryptoKit.h"

namespace {

// Carrying the free function as a template argument leaves the deleter without state. BIGNUMs use
// BN_clear_free, so scalars are zeroed on release.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

constexpr char kGroupName[] = "prime256v1";

void wipe(ns::Data& d) {
  if (!d.empty()) OPENSSL_cleanse(d.data(), d.size());
}

// Clears its buffer on every way out of a scope, early returns included. The buffer may be filled
// after construction: ecdh resizes one that starts empty.
struct Wiped {
  ns::Data bytes;
  explicit Wiped(std::size_t n) : bytes(n) {}
  ~Wiped() { wipe(bytes); }
};

// A key from its parts: public only, or both halves.
PKey makeKey(const ns::Data* secret, const ns::Data& publicKey) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  // Declared outside the branch below because the builder keeps a pointer to the BIGNUM, which
  // must stay alive until OSSL_PARAM_BLD_to_param has run.
  Bn priv;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0)) return nullptr;
  if (!OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size())) {
    return nullptr;
  }
  if (secret) {
    priv.reset(BN_bin2bn(secret->data(), static_cast<int>(secret->size()), nullptr));
    if (!priv || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get())) return nullptr;
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, secret ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  PKey key(raw);
  // Checks that the public point is a valid one on the curve. isValidPublicKey relies on this, as
  // do encrypt and decrypt for the keys they are given.
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// Produces the raw 32-byte shared secret, the x coordinate of the common point. It is meant as KDF
// input, not as a key.
bool ecdh(EVP_PKEY* own, EVP_PKEY* peer, ns::Data* shared) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return false;
  // P-256 has cofactor 1: the cofactor variant of the agreement is the plain one.
  if (EVP_PKEY_CTX_set_ecdh_cofactor_mode(ctx.get(), 1) != 1) return false;
  // The last argument asks OpenSSL to validate the peer key as well.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 1) != 1) return false;
  std::size_t len = 0;
  // With a null buffer the call only reports the size needed; the second call writes the secret.
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len != p256::kSecretSize) return false;
  shared->assign(len, 0);
  if (EVP_PKEY_derive(ctx.get(), shared->data(), &len) != 1 || len != p256::kSecretSize) return false;
  return true;
}

// Fills `out` to its current size, so the caller must size it first; that size is also the amount
// of key material requested.
bool x963kdf(const ns::Data& secret, const ns::Data& sharedInfo, ns::Data* out) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "X963KDF", nullptr));
  if (!kdf) return false;
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  // A writable array, because the parameter constructor takes a non-const char pointer. The length
  // 0 below makes it measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(sharedInfo.data()),
                                        sharedInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out->data(), out->size(), params) == 1;
}

constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kNonceSize = CryptoKit::AES::GCM::kNonceByteCount;

// Key and nonce for one message.
bool deriveKeys(const ns::Data& shared, const ns::Data& header, const ns::Data& recipientPublicKey, ns::Data* key,
                ns::Data* nonce) {
  // The KDF info is the 66-byte header followed by the 65-byte recipient key, 131 bytes in all.
  // This ties the derived values to the version, the ephemeral key and the recipient.
  ns::Data info = header;
  info.insert(info.end(), recipientPublicKey.begin(), recipientPublicKey.end());
  Wiped material(kAesKeySize + kNonceSize);
  if (!x963kdf(shared, info, &material.bytes)) return false;
  // The 44 derived bytes are split by position: 0 to 31 are the AES key, 32 to 43 the nonce.
  // Changing the order or the sizes would make existing ciphertexts impossible to open.
  key->assign(material.bytes.begin(), material.bytes.begin() + kAesKeySize);
  nonce->assign(material.bytes.begin() + kAesKeySize, material.bytes.end());
  return true;
}

}  // namespace

namespace p256 {

KeyPair::~KeyPair() { wipe(secret); }

bool publicKeyFromSecret(const ns::Data& secret, ns::Data* publicKey) {
  if (secret.size() != kSecretSize) return false;
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtx bnctx(BN_CTX_new());
  Bn k(BN_bin2bn(secret.data(), static_cast<int>(secret.size()), nullptr));
  if (!group || !bnctx || !k) return false;
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // Zero would give the point at infinity, and a value of n or more would repeat a smaller scalar,
  // so both are refused.
  if (BN_is_zero(k.get()) || BN_cmp(k.get(), order) >= 0) return false;
  Point point(EC_POINT_new(group.get()));
  // Only the generator is multiplied here; the two null arguments leave out the optional second
  // point.
  if (!point || EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, bnctx.get()) != 1) return false;
  publicKey->assign(kPublicKeySize, 0);
  // The uncompressed form is 0x04, then x and y at 32 bytes each: 1 + 32 + 32 = 65. Any other
  // written length counts as failure.
  return EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, publicKey->data(),
                            publicKey->size(), bnctx.get()) == kPublicKeySize;
}

bool generate(KeyPair* out) {
  ns::Data secret(kSecretSize);
  // Draw scalars until one is in range (all but a vanishing fraction are).
  for (int attempt = 0; attempt < 16; ++attempt) {
    PKey key(EVP_EC_gen("P-256"));
    if (!key) return false;
    // Starting from null makes OpenSSL allocate the number, which `priv` then owns and clears.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return false;
    Bn priv(raw);
    // Pads with leading zeros to 32 bytes; a scalar with a zero top byte would otherwise come out
    // shorter and shift its place in the buffer.
    if (BN_bn2binpad(priv.get(), secret.data(), static_cast<int>(secret.size())) != static_cast<int>(kSecretSize)) {
      continue;
    }
    ns::Data pub;
    // The public key is computed from the exported bytes, so the stored halves match and the
    // scalar passes the same range check as one supplied by a caller.
    if (!publicKeyFromSecret(secret, &pub)) continue;
    out->secret = secret;
    out->publicKey = std::move(pub);
    wipe(secret);
    return true;
  }
  wipe(secret);
  return false;
}

bool isValidPublicKey(const ns::Data& publicKey) {
  // The length test comes first, so an empty input is never indexed.
  return publicKey.size() == kPublicKeySize && publicKey[0] == 0x04 && makeKey(nullptr, publicKey) != nullptr;
}

}  // namespace p256

namespace ecies {

OSStatus encrypt(const ns::Data& recipientPublicKey, const ns::Data& plaintext, ns::Data* out,
                 const ns::Data* ephemeralSecret) {
  // Only the uncompressed form is accepted. The same 65 bytes later enter the KDF, so both sides
  // must use one encoding.
  if (recipientPublicKey.size() != p256::kPublicKeySize || recipientPublicKey[0] != 0x04) return errSecParam;
  PKey recipient = makeKey(nullptr, recipientPublicKey);
  if (!recipient) return errSecParam;

  p256::KeyPair ephemeral;
  // The same ephemeral secret and recipient always give the same key and nonce, and GCM must not
  // use such a pair for two different messages.
  if (ephemeralSecret) {
    ephemeral.secret = *ephemeralSecret;
    if (!p256::publicKeyFromSecret(ephemeral.secret, &ephemeral.publicKey)) return errSecParam;
  } else if (!p256::generate(&ephemeral)) {
    return errSecIO;
  }
  PKey own = makeKey(&ephemeral.secret, ephemeral.publicKey);
  if (!own) return errSecIO;

  Wiped shared(0);
  if (!ecdh(own.get(), recipient.get(), &shared.bytes)) return errSecParam;

  ns::Data header;
  header.reserve(kHeaderSize);
  // The header is complete before derivation because it serves three times: as KDF info, as
  // authenticated data and as the start of the output.
  header.push_back(kVersion);
  header.insert(header.end(), ephemeral.publicKey.begin(), ephemeral.publicKey.end());

  ns::Data keyBytes, nonceBytes;
  if (!deriveKeys(shared.bytes, header, recipientPublicKey, &keyBytes, &nonceBytes)) return errSecIO;
  try {
    CryptoKit::SymmetricKey key(std::move(keyBytes));
    auto box = CryptoKit::AES::GCM::seal(plaintext, key, CryptoKit::AES::GCM::Nonce(std::move(nonceBytes)), header);
    // Moving the header is possible only now that seal has finished reading it. `out` is assigned
    // last, so a failure leaves it untouched.
    ns::Data result = std::move(header);
    // The overhead is 66 + 16 = 82 bytes, so a 10-byte message gives 92.
    result.reserve(kOverhead + plaintext.size());
    result.insert(result.end(), box.ciphertext().begin(), box.ciphertext().end());
    result.insert(result.end(), box.tag().begin(), box.tag().end());
    *out = std::move(result);
    return errSecSuccess;
  } catch (const CryptoKit::CryptoKitError&) {
    return errSecIO;
  }
}

OSStatus decrypt(const ns::Data& recipientSecret, const ns::Data& recipientPublicKey, const ns::Data& ciphertext,
                 ns::Data* out) {
  // This bound makes the slices below valid. Exactly 82 bytes is allowed and stands for an empty
  // message.
  if (ciphertext.size() < kOverhead || ciphertext[0] != kVersion) return errSecDecode;
  ns::Data header(ciphertext.begin(), ciphertext.begin() + kHeaderSize);
  // Skips the version byte, leaving the 65-byte point.
  ns::Data ephemeralPublic(header.begin() + 1, header.end());
  if (ephemeralPublic[0] != 0x04) return errSecDecode;
  PKey peer = makeKey(nullptr, ephemeralPublic);
  if (!peer) return errSecDecode;
  // A bad key of the recipient's own is a parameter error, unlike a bad point inside the
  // ciphertext, which is a decoding error.
  PKey own = makeKey(&recipientSecret, recipientPublicKey);
  if (!own) return errSecParam;

  Wiped shared(0);
  if (!ecdh(own.get(), peer.get(), &shared.bytes)) return errSecDecode;
  ns::Data keyBytes, nonceBytes;
  if (!deriveKeys(shared.bytes, header, recipientPublicKey, &keyBytes, &nonceBytes)) return errSecIO;
  try {
    CryptoKit::SymmetricKey key(std::move(keyBytes));
    // For 92 bytes, bodyEnd is 76: the encrypted body is bytes 66 to 75 and the tag bytes 76 to
    // 91.
    const std::size_t bodyEnd = ciphertext.size() - CryptoKit::AES::GCM::kTagByteCount;
    CryptoKit::AES::GCM::SealedBox box(CryptoKit::AES::GCM::Nonce(std::move(nonceBytes)),
                                       ns::Data(ciphertext.begin() + kHeaderSize, ciphertext.begin() + bodyEnd),
                                       ns::Data(ciphertext.begin() + bodyEnd, ciphertext.end()));
    *out = CryptoKit::AES::GCM::open(box, key, header);
    return errSecSuccess;
  } catch (const CryptoKit::CryptoKitError& e) {
    // Only a tag mismatch is reported as errSecAuthFailed. It covers a changed header too, since
    // the header is passed to open as authenticated data.
    return e.code() == CryptoKit::CryptoKitError::Code::authenticationFailure ? errSecAuthFailed : errSecIO;
  }
}

}  // namespace ecies
