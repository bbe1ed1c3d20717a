/*
 * Builds keychain queries, runs them and turns failing statuses into errors. Reads, writes and
 * deletes all pass their query through the same copy-and-flag step, so they address the same
 * keychain and leave the caller's dictionary alone. A write begins with a read: its error decides
 * whether to go on, its result chooses between update and add. The error pointer may be null, and
 * on success it is reset so that an earlier error does not linger.
 */
#include "RarureUtilities/DUVKeychainUtils.h"

#include "security/SecItem.h"

ns::Error DUVKeychainStorageErrorWithReason(const std::string& reason) {
  return ns::Error(kDUVKeychainErrorDomain, 0, ns::Dictionary{{ns::NSLocalizedFailureReasonErrorKey, reason}});
}

ns::Dictionary DUVKeychainUtils::multiplatformQueryWithQuery(const ns::Dictionary& query) {
  ns::Dictionary copy = query;
  copy[kSecUseDataProtectionKeychain] = true;
  return copy;
}

std::optional<ns::Data> DUVKeychainUtils::getItemWithQuery(const ns::Dictionary& query, ns::Error* error) {
  ns::Dictionary lookup = multiplatformQueryWithQuery(query);
  lookup[kSecReturnData] = true;
  lookup[kSecMatchLimit] = kSecMatchLimitOne;
  ns::Value result;
  const OSStatus status = SecItemCopyMatching(lookup, &result);
  if (status == errSecSuccess && result.isData()) {
    if (error) *error = ns::Error();
    return result.asData();
  }
  // Absence has to stay apart from the failures below: setItem stops on any look-up error, so
  // reporting this one would keep a first item from ever being added.
  if (status == errSecItemNotFound) {
    if (error) *error = ns::Error();
    return std::nullopt;
  }
  // A successful status whose result is not data ends here too, giving "SecItemCopyMatching (0)".
  if (error) *error = keychainErrorWithFunction("SecItemCopyMatching", status);
  return std::nullopt;
}

bool DUVKeychainUtils::setItem(const ns::Data& item, const ns::Dictionary& query, ns::Error* error) {
  const ns::Dictionary itemQuery = multiplatformQueryWithQuery(query);
  // A look-up that fails says nothing about whether the item exists: adding
  // blindly could hide that failure behind another one.
  ns::Error lookupError;
  const bool exists = getItemWithQuery(itemQuery, &lookupError).has_value();
  if (lookupError != ns::Error()) {
    if (error) *error = lookupError;
    return false;
  }
  OSStatus status;
  std::string function;
  if (exists) {
    function = "SecItemUpdate";
    status = SecItemUpdate(itemQuery, ns::Dictionary{{kSecValueData, item}});
  } else {
    function = "SecItemAdd";
    // The new item starts from the query's own attributes, so that the next look-up with the same
    // query finds it.
    ns::Dictionary attributes = itemQuery;
    attributes[kSecAttrAccessible] = kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
    attributes[kSecValueData] = item;
    status = SecItemAdd(attributes, nullptr);
  }
  if (status == errSecSuccess) {
    if (error) *error = ns::Error();
    return true;
  }
  if (error) *error = keychainErrorWithFunction(function, status);
  return false;
}

bool DUVKeychainUtils::removeItemWithQuery(const ns::Dictionary& query, ns::Error* error) {
  const OSStatus status = SecItemDelete(multiplatformQueryWithQuery(query));
  if (status == errSecSuccess || status == errSecItemNotFound) {
    if (error) *error = ns::Error();
    return true;
  }
  if (error) *error = keychainErrorWithFunction("SecItemDelete", status);
  return false;
}

ns::Error DUVKeychainUtils::keychainErrorWithFunction(const std::string& function, OSStatus status) {
  return DUVKeychainStorageErrorWithReason(function + " (" + std::to_string(status) + ")");
}
