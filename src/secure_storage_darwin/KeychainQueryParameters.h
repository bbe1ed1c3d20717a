#pragma once
// The secure storage's parsed request options, the outcome of one keychain
// operation, and the error its builders and enclave operations throw.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Date.h"
#include "foundation/Value.h"
#include "security/LAContext.h"
#include "security/SecBase.h"

// What one call asks of the keychain. A plain value, copied freely: every
// operation adjusts a copy before it builds a query from it.
struct KeychainQueryParameters {
  std::optional<std::string> key;
  std::optional<std::string> accessGroup;  // kept, read by no query
  std::optional<std::string> service;
  std::optional<bool> isSynchronizable;
  std::optional<std::string> accessibilityLevel;  // the option's word, unchanged
  bool usesDataProtectionKeychain = true;
  std::optional<bool> shouldReturnData = true;
  std::optional<std::string> itemLabel;
  std::optional<std::string> itemDescription;
  std::optional<std::string> itemComment;
  std::optional<bool> isHidden;
  std::optional<bool> isPlaceholder;
  std::optional<ns::Date> creationDate;
  std::optional<ns::Date> lastModifiedDate;
  std::optional<std::int64_t> resultLimit;
  std::optional<bool> shouldReturnPersistentReference;
  std::optional<std::string> authenticationUIBehavior;
  std::shared_ptr<LAContext> authenticationContext;
  std::optional<std::string> accessControlFlags;
  std::optional<bool> useSecureEnclave;
};

// Present and true.
inline bool isTrue(const std::optional<bool>& b) { return b.value_or(false); }
// Absent or without characters.
inline bool isNoneOrEmpty(const std::optional<std::string>& s) { return !s || s->empty(); }

// The outcome of one keychain operation: a keychain status (0 is success) and
// the value it found (a string, a map of strings, or nothing). `message`,
// when set, explains a failure better than the status's own text (a rejected
// combination of options, an access control that could not be made).
struct SecureStorageResponse {
  OSStatus status = errSecSuccess;
  ns::Value value;
  std::optional<std::string> message;
};

// A failure with a keychain status; thrown by the query builders and the
// enclave operations, and answered by containsKey.
class OSSecError : public std::exception {
 public:
  explicit OSSecError(OSStatus status, std::optional<std::string> message = std::nullopt)
      : status(status), message(std::move(message)) {}
  const char* what() const noexcept override { return message ? message->c_str() : "keychain error"; }

  OSStatus status;
  std::optional<std::string> message;
};
