#pragma once
// Symmetric keys and AES-GCM sealing: a random 12-byte nonce, a 16-byte tag,
// and the combined form nonce || ciphertext || tag. Failures are thrown as
// CryptoKit::CryptoKitError.

#include <cstddef>
#include <exception>

#include "foundation/Value.h"

namespace CryptoKit {

class CryptoKitError : public std::exception {
 public:
  enum class Code { incorrectKeySize, incorrectParameterSize, authenticationFailure, underlyingCoreCryptoError };
  explicit CryptoKitError(Code code) : code_(code) {}
  Code code() const { return code_; }
  const char* what() const noexcept override;

 private:
  Code code_;
};

struct SymmetricKeySize {
  std::size_t bitCount;
  static const SymmetricKeySize bits128;
  static const SymmetricKeySize bits192;
  static const SymmetricKeySize bits256;
};

// Key bytes are wiped when the key goes away.
class SymmetricKey {
 public:
  // A new random key of that size.
  explicit SymmetricKey(SymmetricKeySize size);
  // A key made of the given bytes (any length; AES checks the length on use).
  explicit SymmetricKey(ns::Data data);
  SymmetricKey(const SymmetricKey&) = default;
  SymmetricKey(SymmetricKey&&) noexcept = default;
  SymmetricKey& operator=(const SymmetricKey&);
  SymmetricKey& operator=(SymmetricKey&&) noexcept;
  ~SymmetricKey();

  std::size_t bitCount() const { return bytes_.size() * 8; }
  const ns::Data& data() const { return bytes_; }

 private:
  ns::Data bytes_;
};

namespace AES::GCM {

inline constexpr std::size_t kNonceByteCount = 12;
inline constexpr std::size_t kTagByteCount = 16;

class Nonce {
 public:
  // 12 random bytes.
  Nonce();
  // Exactly 12 bytes, else incorrectParameterSize.
  explicit Nonce(ns::Data data);
  const ns::Data& data() const { return bytes_; }

 private:
  ns::Data bytes_;
};

class SealedBox {
 public:
  // The tag must be 16 bytes, else incorrectParameterSize.
  SealedBox(Nonce nonce, ns::Data ciphertext, ns::Data tag);
  // nonce (12) || ciphertext || tag (16); shorter than 28 bytes is incorrectParameterSize.
  explicit SealedBox(const ns::Data& combined);

  const Nonce& nonce() const { return nonce_; }
  const ns::Data& ciphertext() const { return ciphertext_; }
  const ns::Data& tag() const { return tag_; }
  ns::Data combined() const;

 private:
  Nonce nonce_;
  ns::Data ciphertext_;
  ns::Data tag_;
};

// Keys of 128, 192 or 256 bits; any other size is incorrectKeySize.
SealedBox seal(const ns::Data& message, const SymmetricKey& key, const Nonce& nonce,
               const ns::Data& authenticating = {});
SealedBox seal(const ns::Data& message, const SymmetricKey& key);
// authenticationFailure when the tag does not verify.
ns::Data open(const SealedBox& box, const SymmetricKey& key, const ns::Data& authenticating = {});

}  // namespace AES::GCM
}  // namespace CryptoKit
