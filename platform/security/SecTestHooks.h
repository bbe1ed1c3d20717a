#pragma once
// Switches for tests of code above the keychain: injected failures of the item
// calls, a machine without a secure enclave, and the outcome of the simulated
// user-authentication prompt. Process-wide; a forked child inherits them.

#include "security/SecBase.h"

enum class SecItemOperation { Add, CopyMatching, Update, Delete };

class SecTestHooks {
 public:
  // The next call of `operation` answers `status` without touching the keychain.
  // Calls queue up: two failNext calls fail the next two calls.
  static void failNext(SecItemOperation operation, OSStatus status);
  // Every call of `operation` answers `status` until cleared with errSecSuccess.
  static void setFailure(SecItemOperation operation, OSStatus status);
  // setFailure for SecItemAdd, SecItemUpdate and SecItemDelete.
  static void failWrites(OSStatus status);
  // setFailure for SecItemCopyMatching.
  static void failReads(OSStatus status);

  // With false, keys cannot be made in the secure-enclave token and its
  // private keys cannot be used. Default true.
  static void setSecureEnclaveAvailable(bool available);
  static bool secureEnclaveAvailable();

  // The answer of every simulated prompt for an item or key protected by
  // user-authentication flags: errSecSuccess (the default: the user approves),
  // errSecUserCanceled, errSecAuthFailed, ...
  static void setUserAuthenticationResult(OSStatus status);
  // How many prompts were asked since the last reset.
  static int userAuthenticationPromptCount();

  // Every switch back to its default, the prompt count to 0.
  static void reset();

  // Used by the item calls: the injected failure for this call, if any.
  static OSStatus takeInjectedFailure(SecItemOperation operation);
  // Used by the keychain: asks the simulated prompt and returns its answer.
  static OSStatus askUserAuthentication();
};
