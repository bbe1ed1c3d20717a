/*
 * Creates and wipes symmetric keys, and seals or opens messages with AES-GCM through OpenSSL's EVP
 * interface. Key and nonce bytes come from SecRandomCopyBytes or from the caller, and the key
 * length picks the cipher at the time of use. Both directions run the same sequence on a fresh
 * context: choose the cipher, set the nonce length, load key and nonce, feed the authenticated
 * data, then the body, then settle the tag. Plaintext is returned only after the tag has verified.
 */
#include "security/CryptoKit.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "security/SecBase.h"
#include "security/SecRandom.h"

namespace CryptoKit {

const char* CryptoKitError::what() const noexcept {
  switch (code_) {
    case Code::incorrectKeySize:
      return "incorrect key size";
    case Code::incorrectParameterSize:
      return "incorrect parameter size";
    case Code::authenticationFailure:
      return "authentication failure";
    case Code::underlyingCoreCryptoError:
      return "underlying cryptography error";
  }
  // Reached only when code_ holds a value outside the enumerators.
  return "cryptography error";
}

const SymmetricKeySize SymmetricKeySize::bits128{128};
const SymmetricKeySize SymmetricKeySize::bits192{192};
const SymmetricKeySize SymmetricKeySize::bits256{256};

namespace {

ns::Data randomBytes(std::size_t count) {
  ns::Data out(count);
  if (SecRandomCopyBytes(kSecRandomDefault, count, out.data()) != errSecSuccess) {
    throw CryptoKitError(CryptoKitError::Code::underlyingCoreCryptoError);
  }
  return out;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void wipe(ns::Data& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Key construction accepts any length, so this is where a wrong one is reported: 24 bytes select
// AES-192, while 20 bytes throw incorrectKeySize.
const EVP_CIPHER* gcmCipher(const SymmetricKey& key) {
  switch (key.data().size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      throw CryptoKitError(CryptoKitError::Code::incorrectKeySize);
  }
}

// The EVP update calls take an int length, so a size above INT_MAX must be refused before the cast
// changes its value.
int checkedLength(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw CryptoKitError(CryptoKitError::Code::incorrectParameterSize);
  return static_cast<int>(n);
}

[[noreturn]] void coreFailure() { throw CryptoKitError(CryptoKitError::Code::underlyingCoreCryptoError); }

}  // namespace

// Bits become bytes here: bits256 gives 256 / 8 = 32 random bytes.
SymmetricKey::SymmetricKey(SymmetricKeySize size) : bytes_(randomBytes(size.bitCount / 8)) {}
SymmetricKey::SymmetricKey(ns::Data data) : bytes_(std::move(data)) {}
SymmetricKey& SymmetricKey::operator=(const SymmetricKey& other) {
  if (this != &other) {
    // The old key is cleared before the assignment can free or replace its buffer. Without the
    // self-assignment test, this would zero the source key too.
    wipe(bytes_);
    bytes_ = other.bytes_;
  }
  return *this;
}
SymmetricKey& SymmetricKey::operator=(SymmetricKey&& other) noexcept {
  if (this != &other) {
    wipe(bytes_);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}
SymmetricKey::~SymmetricKey() { wipe(bytes_); }

namespace AES::GCM {

Nonce::Nonce() : bytes_(randomBytes(kNonceByteCount)) {}

Nonce::Nonce(ns::Data data) : bytes_(std::move(data)) {
  // Checks the member, because the parameter has already been moved from.
  if (bytes_.size() != kNonceByteCount) throw CryptoKitError(CryptoKitError::Code::incorrectParameterSize);
}

SealedBox::SealedBox(Nonce nonce, ns::Data ciphertext, ns::Data tag)
    : nonce_(std::move(nonce)), ciphertext_(std::move(ciphertext)), tag_(std::move(tag)) {
  if (tag_.size() != kTagByteCount) throw CryptoKitError(CryptoKitError::Code::incorrectParameterSize);
}

// The nonce is the first member to be initialized, so its length check runs before the other
// iterators are formed. With 40 bytes, the nonce takes 0 to 11, the ciphertext 12 to 23 and the
// tag 24 to 39; exactly 28 bytes leave an empty ciphertext.
SealedBox::SealedBox(const ns::Data& combined)
    : nonce_(combined.size() >= kNonceByteCount + kTagByteCount
                 ? ns::Data(combined.begin(), combined.begin() + kNonceByteCount)
                 : throw CryptoKitError(CryptoKitError::Code::incorrectParameterSize)),
      ciphertext_(combined.begin() + kNonceByteCount, combined.end() - kTagByteCount),
      tag_(combined.end() - kTagByteCount, combined.end()) {}

ns::Data SealedBox::combined() const {
  ns::Data out;
  out.reserve(nonce_.data().size() + ciphertext_.size() + tag_.size());
  out.insert(out.end(), nonce_.data().begin(), nonce_.data().end());
  out.insert(out.end(), ciphertext_.begin(), ciphertext_.end());
  out.insert(out.end(), tag_.begin(), tag_.end());
  return out;
}

SealedBox seal(const ns::Data& message, const SymmetricKey& key, const Nonce& nonce, const ns::Data& authenticating) {
  const EVP_CIPHER* cipher = gcmCipher(key);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) coreFailure();
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1) coreFailure();
  // The nonce length can only be set once the cipher is known and must be in place before the
  // nonce is loaded, hence the two init calls around it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceByteCount), nullptr) != 1)
    coreFailure();
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data().data(), nonce.data().data()) != 1) coreFailure();
  int len = 0;
  // A null output pointer tells OpenSSL that these bytes are authenticated but not encrypted. They
  // must all go in before the message.
  if (!authenticating.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, authenticating.data(), checkedLength(authenticating.size())) != 1) {
    coreFailure();
  }
  ns::Data ciphertext(message.size());
  int written = 0;
  if (!message.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), ciphertext.data(), &len, message.data(), checkedLength(message.size())) != 1) {
      coreFailure();
    }
    written = len;
  }
  unsigned char tail[16];
  // GCM does not pad, so finishing must add no bytes. The call is still needed, because the tag
  // can be read only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &len) != 1 || len != 0) coreFailure();
  if (static_cast<std::size_t>(written) != message.size()) coreFailure();
  ns::Data tag(kTagByteCount);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagByteCount), tag.data()) != 1) {
    coreFailure();
  }
  return SealedBox(nonce, std::move(ciphertext), std::move(tag));
}

SealedBox seal(const ns::Data& message, const SymmetricKey& key) { return seal(message, key, Nonce()); }

ns::Data open(const SealedBox& box, const SymmetricKey& key, const ns::Data& authenticating) {
  const EVP_CIPHER* cipher = gcmCipher(key);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) coreFailure();
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1) coreFailure();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceByteCount), nullptr) != 1)
    coreFailure();
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data().data(), box.nonce().data().data()) != 1) coreFailure();
  int len = 0;
  if (!authenticating.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, authenticating.data(), checkedLength(authenticating.size())) != 1) {
    coreFailure();
  }
  const ns::Data& ciphertext = box.ciphertext();
  ns::Data plaintext(ciphertext.size());
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx.get(), plaintext.data(), &len, ciphertext.data(), checkedLength(ciphertext.size())) != 1) {
    coreFailure();
  }
  // A copy, because the control call takes a non-const pointer. The expected tag must be set
  // before the final call, which does the comparison.
  ns::Data tag = box.tag();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    coreFailure();
  unsigned char tail[16];
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1) {
    // The update call has already produced plaintext that is now known not to be authentic, so it
    // is erased before the throw.
    wipe(plaintext);
    throw CryptoKitError(CryptoKitError::Code::authenticationFailure);
  }
  return plaintext;
}

}  // namespace AES::GCM
}  // namespace CryptoKit
