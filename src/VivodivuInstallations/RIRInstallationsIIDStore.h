#pragma once
// The identity of the legacy instance-ID library, read to carry it over into
// a first installation and deleted with the installation. The library kept an
// RSA key pair in the keychain (tagged with the bundle identifier) and a
// marker in a property-list file; the identifier is derived from the public
// key. This store only reads and deletes.
//
// The file and keychain work runs on the global utility queue; the promises
// are continued on the promise library's default queue (the main queue).

#include <optional>
#include <string>
#include <string_view>

#include "ZOZPromises/ZOZPromise.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

// Key of the legacy marker file: the identity counts only while it is there.
inline constexpr char kRIRInstallationsIIDCreationTimePlistKey[] = "|S|cre";
inline constexpr std::string_view kRIRInstallationsIIDKeyPairPublicTagPrefix = "com.rarure.iid.keypair.public-";
inline constexpr std::string_view kRIRInstallationsIIDKeyPairPrivateTagPrefix = "com.rarure.iid.keypair.private-";

class RIRInstallationsIIDStore {
 public:
  virtual ~RIRInstallationsIIDStore() = default;

  // The legacy identifier (11 characters); rejects when there is none.
  virtual ZOZPromisePtr<std::string> existingIID();
  // Removes the marker's key and both key items; fulfils with null. A marker
  // file that does not load as a dictionary is left as it is.
  virtual ZOZPromisePtr<ns::Value> deleteExistingIID();

  // <Application Support>/Rarure/VivodivuInstanceID/com.rarure.iid-keypair.plist
  static std::string IIDCheckinPlistPath();
  // The application tag of a legacy key item: the prefix directly followed by
  // the main bundle's identifier; none without an identifier.
  static std::optional<ns::Data> keychainKeyTagWithPrefix(const std::string& prefix);
  // The identifier derived from the public key's bytes (SHA-1, the first
  // byte's top nibble set to 0111, 8 bytes in URL-safe Base64 without padding).
  static std::string IIDWithPublicKeyData(const ns::Data& publicKeyData);

 private:
  static bool hasPlistIIDFlag();
  static std::optional<ns::Data> IIDPublicKeyData();
  static bool deleteIIDFlagFromPlist(ns::Error* error);
  static bool deleteKeychainKeyWithTagPrefix(const std::string& prefix, ns::Error* error);
};
