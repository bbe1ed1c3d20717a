/*
 * Reads and deletes the identity an older library left behind in a property-list marker and in RSA
 * key items of the keychain. Reading needs both parts: the marker's key is checked first, then the
 * public key's bytes are fetched and hashed into the identifier. Deletion takes the marker first
 * and then the two keys, stopping at the first failure. The promise methods share no state besides
 * the file and the keychain, and do their work on the utility queue.
 */
#include "VivodivuInstallations/RIRInstallationsIIDStore.h"

#include <algorithm>

#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "VivodivuInstallations/RIRInstallationsItem.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/Limits.h"
#include "foundation/PropertyList.h"
#include "security/CommonDigest.h"
#include "security/SecItem.h"

namespace {

// Upper bound on what is read of the marker file. A larger file counts as one that did not load,
// so it yields no identity and deletion leaves it alone.
constexpr std::size_t kMaxPlistBytes = ns::limits::kLegacyIIDFileBytes;

dispatch::QueuePtr workQueue() { return dispatch::Queue::global(dispatch::QoS::Utility); }

// The marker file's dictionary and the format it was written in; none when
// the file is missing, unreadable or not a dictionary.
std::optional<ns::Dictionary> loadPlistDictionary(const std::string& path, ns::PropertyList::Format* format) {
  auto bytes = ns::FileManager::contentsAtPath(path, nullptr, kMaxPlistBytes);
  if (!bytes) return std::nullopt;
  auto value = ns::PropertyList::read(*bytes, nullptr, format);
  if (!value || !value->isDictionary()) return std::nullopt;
  return value->asDictionary();
}

// Reading and deletion build on this same query, so both address items by the whole tag and not by
// its prefix.
ns::Dictionary keyQuery(const ns::Data& tag) {
  return {{kSecClass, kSecClassKey}, {kSecAttrKeyType, kSecAttrKeyTypeRSA}, {kSecAttrApplicationTag, tag}};
}

}  // namespace

std::string RIRInstallationsIIDStore::IIDCheckinPlistPath() {
  return ns::applicationSupportDirectory() + "/Rarure/VivodivuInstanceID/com.rarure.iid-keypair.plist";
}

std::optional<ns::Data> RIRInstallationsIIDStore::keychainKeyTagWithPrefix(const std::string& prefix) {
  auto bundle = ns::Bundle::mainBundle();
  // A missing bundle and a bundle without an identifier end alike, with no tag.
  const auto bundleID = bundle ? bundle->bundleIdentifier() : std::nullopt;
  if (!bundleID) return std::nullopt;
  const std::string tag = prefix + *bundleID;
  return ns::Data(tag.begin(), tag.end());
}

std::string RIRInstallationsIIDStore::IIDWithPublicKeyData(const ns::Data& publicKeyData) {
  unsigned char digest[CC_SHA1_DIGEST_LENGTH];
  CC_SHA1(publicKeyData.data(), static_cast<CC_LONG>(publicKeyData.size()), digest);
  // Keeps the low nibble and fixes the high one, so 0xa9 becomes 0x79. The identifier's first
  // character therefore lies between c and f.
  digest[0] = static_cast<unsigned char>(0x70 | (digest[0] & 0x0f));
  // Eight bytes encode to twelve characters, the last of them one '=' of padding, so eleven remain
  // once it is erased.
  std::string text = RIRInstallationsItem::base64URLEncodedStringWithData(ns::Data(digest, digest + 8));
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

bool RIRInstallationsIIDStore::hasPlistIIDFlag() {
  const std::string path = IIDCheckinPlistPath();
  if (!ns::FileManager::fileExistsAtPath(path)) return false;
  auto dictionary = loadPlistDictionary(path, nullptr);
  // Only the key's presence counts; its value is not looked at.
  return dictionary && dictionary->contains(kRIRInstallationsIIDCreationTimePlistKey);
}

std::optional<ns::Data> RIRInstallationsIIDStore::IIDPublicKeyData() {
  auto tag = keychainKeyTagWithPrefix(std::string(kRIRInstallationsIIDKeyPairPublicTagPrefix));
  if (!tag) return std::nullopt;
  ns::Dictionary query = keyQuery(*tag);
  query[kSecReturnData] = true;
  ns::Value result;
  // Any keychain failure, not just a missing item, ends as no key, so existingIID rejects in the
  // same way for both.
  if (SecItemCopyMatching(query, &result) != errSecSuccess || !result.ifData()) return std::nullopt;
  return result.asData();
}

ZOZPromisePtr<std::string> RIRInstallationsIIDStore::existingIID() {
  // The work captures nothing of the store, so the store may be gone before the promise settles.
  // Each way of finding nothing returns an empty string, which validate turns into a rejection.
  return ZOZPromise<std::string>::do_(workQueue(),
                                      []() -> std::string {
                                        if (!hasPlistIIDFlag()) return {};
                                        auto keyData = IIDPublicKeyData();
                                        return keyData ? IIDWithPublicKeyData(*keyData) : std::string();
                                      })
      ->validate([](const std::string& IID) { return !IID.empty(); });
}

bool RIRInstallationsIIDStore::deleteIIDFlagFromPlist(ns::Error* error) {
  const std::string path = IIDCheckinPlistPath();
  if (!ns::FileManager::fileExistsAtPath(path)) return true;
  // Receives the format the file was read in, so that a binary file is written back as binary.
  ns::PropertyList::Format format = ns::PropertyList::Format::XML;
  auto dictionary = loadPlistDictionary(path, &format);
  // A file that is not the library's dictionary holds no marker: it stays as
  // it is rather than being overwritten.
  if (!dictionary || dictionary->erase(kRIRInstallationsIIDCreationTimePlistKey) == 0) return true;
  auto bytes = ns::PropertyList::write(ns::Value(std::move(*dictionary)), format, error);
  return bytes && ns::FileManager::writeAtomically(path, *bytes, error);
}

bool RIRInstallationsIIDStore::deleteKeychainKeyWithTagPrefix(const std::string& prefix, ns::Error* error) {
  // Without a tag no legacy item can match; a query without one would match every RSA key.
  auto tag = keychainKeyTagWithPrefix(prefix);
  if (!tag) return true;
  const OSStatus status = SecItemDelete(keyQuery(*tag));
  // An absent item counts as deleted, which lets a deletion that stopped halfway be repeated.
  if (status == errSecSuccess || status == errSecItemNotFound) return true;
  RIRInstallationsItemSetErrorToPointer(RIRInstallationsErrorUtil::keychainErrorWithFunction("SecItemDelete", status),
                                        error);
  return false;
}

ZOZPromisePtr<ns::Value> RIRInstallationsIIDStore::deleteExistingIID() {
  return ZOZPromise<ns::Value>::do_(workQueue(), []() -> ZOZOutcome<ns::Value> {
    ns::Error error;
    // Once the marker's key is gone, existingIID finds no identity even if a key deletion fails
    // afterwards. An error at this step leaves both keys untouched.
    if (!deleteIIDFlagFromPlist(&error)) return error;
    if (!deleteKeychainKeyWithTagPrefix(std::string(kRIRInstallationsIIDKeyPairPublicTagPrefix), &error)) return error;
    if (!deleteKeychainKeyWithTagPrefix(std::string(kRIRInstallationsIIDKeyPairPrivateTagPrefix), &error)) return error;
    return ns::Value();
  });
}
