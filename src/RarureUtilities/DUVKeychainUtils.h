#pragma once
// Thin class operations over the keychain's item calls, for items addressed
// by a query (class, service, account, ...). Every failure is an error of
// kDUVKeychainErrorDomain, code 0, whose failure reason names the keychain
// function and its status, "SecItemAdd (-25299)".

#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "security/SecBase.h"

inline constexpr std::string_view kDUVKeychainErrorDomain = "com.duv.keychain.ErrorDomain";

// An error of kDUVKeychainErrorDomain, code 0, with `reason` under NSLocalizedFailureReasonErrorKey.
ns::Error DUVKeychainStorageErrorWithReason(const std::string& reason);

class DUVKeychainUtils {
 public:
  // A copy of the query that asks for the data-protection keychain.
  static ns::Dictionary multiplatformQueryWithQuery(const ns::Dictionary& query);

  // The data of the one item the query matches. No item: none, and the error
  // cleared (absence is not a failure). Any other failure: none and the
  // "SecItemCopyMatching" error.
  static std::optional<ns::Data> getItemWithQuery(const ns::Dictionary& query, ns::Error* error);

  // Updates the data of the item the query matches, or adds it (accessible
  // after first unlock, this device only: the accessibility is set only when
  // the item is created). A failing look-up, update or add answers false with
  // the error naming that function.
  static bool setItem(const ns::Data& item, const ns::Dictionary& query, ns::Error* error);

  // Deletes what the query matches; nothing to delete is success.
  static bool removeItemWithQuery(const ns::Dictionary& query, ns::Error* error);

  // "<function> (<status>)".
  static ns::Error keychainErrorWithFunction(const std::string& function, OSStatus status);
};
