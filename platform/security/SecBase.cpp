/*
 * Turns status codes into English text and into errors that carry the code. SecErrorMake falls
 * back on the text lookup when its caller gives no description, so the two stay in step.
 */
#include "security/SecBase.h"

std::optional<std::string> SecCopyErrorMessageString(OSStatus status) {
  switch (status) {
    case errSecSuccess:
      return "No error.";
    case errSecUnimplemented:
      return "The function or operation is not implemented.";
    case errSecIO:
      return "An input/output error occurred while using the keychain.";
    case errSecParam:
      return "One or more parameters passed to the function are not valid.";
    case errSecUserCanceled:
      return "The user canceled the operation.";
    case errSecAuthFailed:
      return "Authentication failed or the data could not be verified.";
    case errSecDuplicateItem:
      return "The item already exists in the keychain.";
    case errSecItemNotFound:
      return "The item could not be found in the keychain.";
    case errSecInteractionNotAllowed:
      return "User interaction is not allowed.";
    case errSecDecode:
      return "The data could not be decoded.";
    default:
      // No text rather than a generic one, so that a caller can tell an unknown status apart and
      // word it itself.
      return std::nullopt;
  }
}

ns::Error SecErrorMake(OSStatus status, const std::string& description) {
  std::string text = description;
  if (text.empty()) {
    auto message = SecCopyErrorMessageString(status);
    // A status without a text, such as -1, becomes "Security error -1."
    text = message ? *message : "Security error " + std::to_string(status) + ".";
  }
  return ns::Error(kSecOSStatusErrorDomain, status, ns::Dictionary{{ns::NSLocalizedDescriptionKey, text}});
}
