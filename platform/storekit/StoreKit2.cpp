/*
 * Answers history and device identifier queries from the shared scripted store, and computes the
 * digest that ties a nonce to a device.
 */
#include "storekit/StoreKit2.h"

#include <string>

#include "security/CommonDigest.h"
#include "storekit/SKScriptedStore.h"

namespace StoreKit {

namespace {
std::string asciiLowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}
}  // namespace

std::vector<VerificationResult> allTransactions() { return SKScriptedStore::shared().transactions(); }

std::optional<std::string> AppStore::deviceVerificationID() { return SKScriptedStore::shared().deviceVerificationID(); }

ns::Data deviceVerificationData(const std::string& nonce, const std::string& deviceVerificationID) {
  // Nonce "AB" and identifier "Cd" are hashed as "abcd", with no separator, so the order of the
  // two matters.
  const std::string text = asciiLowercase(nonce) + asciiLowercase(deviceVerificationID);
  // Sized beforehand because CC_SHA384 writes its 48 bytes straight into this buffer.
  ns::Data digest(CC_SHA384_DIGEST_LENGTH);
  CC_SHA384(text.data(), static_cast<CC_LONG>(text.size()), digest.data());
  return digest;
}

}  // namespace StoreKit
