#pragma once
// Internal to the security layer: what the key functions and the keychain
// file share. Not for use outside platform/security.

#include <optional>
#include <string>

#include "foundation/Value.h"
#include "security/LAContext.h"
#include "security/SecAccessControl.h"
#include "security/SecKey.h"

// Builds key references; the only way to make a SecKey.
struct SecKeyFactory {
  struct StoredKey {
    std::string keyType;
    std::string keyClass;
    std::int64_t sizeInBits = 0;
    std::string tokenID;
    ns::Data applicationTag;
    ns::Data objectID;   // set for generated keys
    ns::Data publicKey;  // set for generated keys
    ns::Data keyData;    // the bytes a key item was added with
    bool requiresUserAuthentication = false;
  };
  static SecKeyRef fromStoredItem(StoredKey item);
  static void setMaterial(SecKey& key, std::shared_ptr<const SecKeyMaterial> material);
  static const ns::Data& objectID(const SecKey& key) { return key.objectID_; }
  static const ns::Data& publicKey(const SecKey& key);
  static const ns::Data& keyData(const SecKey& key);
  static const SecKeyMaterial* material(const SecKey& key);
  static bool requiresUserAuthentication(const SecKey& key);
};

namespace keychain {

// A generated key pair to keep as a private-key item.
struct GeneratedKeyItem {
  std::optional<std::string> accessGroup;
  std::optional<std::string> label;
  SecAccessControlRef accessControl;
  ns::Data applicationTag;
  std::string tokenID;
  ns::Data objectID;
  ns::Data publicKey;
  ns::Data secret;
};

OSStatus storeGeneratedKey(const GeneratedKeyItem& item);

// The private scalar of a stored generated key (by its object identity), and
// whether its access control asks for the user.
OSStatus loadPrivateKey(const ns::Data& objectID, ns::Data* secret, bool* requiresUserAuthentication);

// Ask the simulated prompt (SecTestHooks), honouring a context's reuse window.
OSStatus authenticateUser(const std::shared_ptr<LAContext>& context);

}  // namespace keychain
