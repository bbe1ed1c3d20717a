/*
 * Drives P-256 keys through their whole life: made, stored, looked up, used for ECIES and deleted.
 * A typical test makes a key, seals bytes with its public half and opens them with the private
 * reference, while `decrypt` folds the outcome into one status to compare. Checks on what the
 * store holds go past the API and read the keychain database directly. Enclave availability, the
 * prompt's answer and the prompt count are hook state shared by the tests, so the fixture resets
 * them around each one.
 */
#include "security/SecKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "security/Ecies.h"
#include "security/SecItem.h"
#include "security/SecTestHooks.h"
#include "sqlite/Connection.h"
#include "testsupport/TestHome.h"

namespace {

const SecKeyAlgorithm& kEcies = kSecKeyAlgorithmECIESEncryptionCofactorX963SHA256AESGCM;

// Takes the characters without a terminator, so "x" becomes exactly one byte.
ns::Data secKeyBytes(const std::string& s) { return ns::Data(s.begin(), s.end()); }

// Reads two digits per byte, so "0460" becomes 04 60. The bound `i + 1 < s.size()` keeps `substr`
// on whole pairs; a single digit left at the end is dropped.
ns::Data secKeyHex(const std::string& s) {
  ns::Data out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// An empty needle counts as not found, whereas `std::search` alone would report it at the start of
// the haystack. A "does not contain" check therefore passes trivially for an empty needle, and
// callers must first assert that the needle has its expected length.
bool contains(const ns::Data& haystack, const ns::Data& needle) {
  return !needle.empty() &&
         std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Type, size and token go at the top level, while permanence, tag and access control go inside
// kSecPrivateKeyAttrs, so keys made this way also exercise the nested dictionary.
ns::Dictionary enclaveKeyParameters(const std::string& tag, SecAccessControlRef ac = nullptr) {
  ns::Dictionary privateAttrs{{kSecAttrIsPermanent, true}, {kSecAttrApplicationTag, secKeyBytes(tag)}};
  // The entry is added only for a real access control; a null one leaves the key out instead of
  // storing a null value.
  if (ac) privateAttrs[kSecAttrAccessControl] = ac;
  return {{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom},
          {kSecAttrKeySizeInBits, 256},
          {kSecAttrTokenID, kSecAttrTokenIDSecureEnclave},
          {kSecPrivateKeyAttrs, privateAttrs}};
}

// Names neither token nor key class, so it matches any EC key item with this tag. It asks for the
// reference alone, and the answer is then the SecKey itself, not a dictionary.
ns::Dictionary keyQuery(const std::string& tag) {
  return {{kSecClass, kSecClassKey},
          {kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom},
          {kSecAttrApplicationTag, secKeyBytes(tag)},
          {kSecReturnRef, true}};
}

// Every private scalar kept in the keychain file, read behind the API's back.
std::vector<ns::Data> storedSecrets() {
  sqlite::Connection db;
  std::vector<ns::Data> out;
  sqlite::OpenOptions readOnly;
  readOnly.readOnly = true;
  // A file that cannot be opened gives an empty vector, the same answer as a store without
  // secrets. Tests that need a real secret assert the count first.
  if (db.open(SecKeychainPath(), readOnly, nullptr)) {
    if (sqlite::Statement s = db.prepare("SELECT secret FROM items WHERE secret IS NOT NULL", nullptr)) {
      while (s.step(nullptr) == sqlite::Step::Row) out.push_back(s.blob(0));
    }
  }
  return out;
}

// Resetting in both SetUp and TearDown keeps a switched-off enclave or a cancelled prompt from
// leaking into the next test, and lets prompt counts start from 0.
class Keys : public ::testing::Test {
 protected:
  void SetUp() override { SecTestHooks::reset(); }
  void TearDown() override { SecTestHooks::reset(); }

  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. A failure is recorded and null comes back, so a caller that dereferences the
  // key should assert it first.
  static SecKeyRef makeEnclaveKey(const std::string& tag, SecAccessControlRef ac = nullptr) {
    ns::Error error;
    SecKeyRef key = SecKeyCreateRandomKey(enclaveKeyParameters(tag, ac), &error);
    EXPECT_TRUE(key) << error.localizedDescription();
    return key;
  }

  // Answers errSecSuccess or the code the API put in its error, which lets a test compare a single
  // value. `out` is written only on success and keeps its old content otherwise.
  static OSStatus decrypt(const SecKeyRef& key, const ns::Data& ciphertext, ns::Data* out = nullptr) {
    ns::Error error;
    auto plain = SecKeyCreateDecryptedData(key, kEcies, ciphertext, &error);
    if (!plain) return static_cast<OSStatus>(error.code);
    if (out) *out = *plain;
    return errSecSuccess;
  }

  // Being a member, it is constructed before SetUp and destroyed after TearDown, so it spans the
  // whole test. Tests count on a keychain that starts empty, such as the one that expects exactly
  // one stored secret.
  testsupport::ScopedHome home_;
};

TEST_F(Keys, EnclaveKeyIsStoredAndFoundByTag) {
  SecKeyRef key = makeEnclaveKey("fss.enclave.svc");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->isPrivate());
  EXPECT_TRUE(key->isPermanent());
  EXPECT_EQ(key->tokenID(), kSecAttrTokenIDSecureEnclave);
  EXPECT_EQ(key->applicationTag(), secKeyBytes("fss.enclave.svc"));

  ns::Value found;
  ASSERT_EQ(SecItemCopyMatching(keyQuery("fss.enclave.svc"), &found), errSecSuccess);
  auto ref = found.ifObject<SecKey>();
  ASSERT_TRUE(ref);
  // Equality goes by the stored item's identity, so this holds even if the lookup builds a new
  // SecKey object.
  EXPECT_TRUE(ns::Value(ref) == ns::Value(key));
  ns::Value none;
  EXPECT_EQ(SecItemCopyMatching(keyQuery("fss.enclave.other"), &none), errSecItemNotFound);

  // A second key with the same tag is a second item; the lookup answers the first.
  SecKeyRef second = makeEnclaveKey("fss.enclave.svc");
  // The tag is not unique for generated keys: the same tag gives two items that compare unequal.
  // Adding the same RSA item twice with SecItemAdd, by contrast, is refused as a duplicate.
  EXPECT_FALSE(ns::Value(second) == ns::Value(key));
  ASSERT_EQ(SecItemCopyMatching(keyQuery("fss.enclave.svc"), &found), errSecSuccess);
  EXPECT_TRUE(found == ns::Value(key));

  // The stored attributes.
  ns::Dictionary attrsQuery = keyQuery("fss.enclave.svc");
  attrsQuery.erase(kSecReturnRef);
  attrsQuery[kSecReturnAttributes] = true;
  ns::Value attrs;
  ASSERT_EQ(SecItemCopyMatching(attrsQuery, &attrs), errSecSuccess);
  EXPECT_EQ(attrs[kSecAttrKeyClass], ns::Value(kSecAttrKeyClassPrivate));
  EXPECT_EQ(attrs[kSecAttrKeySizeInBits], ns::Value(256));
  EXPECT_EQ(attrs[kSecAttrTokenID], ns::Value(kSecAttrTokenIDSecureEnclave));
  EXPECT_EQ(attrs[kSecAttrIsPermanent], ns::Value(true));

  // Deleting by tag removes both keys, private halves included.
  EXPECT_EQ(SecItemDelete({{kSecClass, kSecClassKey},
                           {kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom},
                           {kSecAttrApplicationTag, secKeyBytes("fss.enclave.svc")}}),
            errSecSuccess);
  // Looks in the database itself, since a lookup that finds nothing would not show that the
  // scalars are gone too.
  EXPECT_TRUE(storedSecrets().empty());
  ns::Value gone;
  EXPECT_EQ(SecItemCopyMatching(keyQuery("fss.enclave.svc"), &gone), errSecItemNotFound);
  // The old reference outlives its item. Its public half can still be copied and used to encrypt,
  // but decryption has to load the private scalar from the store and finds no item.
  EXPECT_EQ(decrypt(key, *SecKeyCreateEncryptedData(SecKeyCopyPublicKey(key), kEcies, secKeyBytes("x"), nullptr)),
            errSecItemNotFound);
}

TEST_F(Keys, PrivateKeysAreNeverReturned) {
  SecKeyRef key = makeEnclaveKey("t");
  const auto secrets = storedSecrets();
  // Both size checks must come before the searches below. A P-256 scalar is 256 / 8 = 32 bytes,
  // and with an empty needle `contains` would let each of them pass.
  ASSERT_EQ(secrets.size(), 1u);
  const ns::Data& secret = secrets[0];
  ASSERT_EQ(secret.size(), 32u);

  ns::Value everything;
  // Requests every kind of result at once, with no limit on matches, so that any attribute or data
  // form that carried the scalar would show up in the loop below.
  ASSERT_EQ(SecItemCopyMatching({{kSecClass, kSecClassKey},
                                 {kSecReturnAttributes, true},
                                 {kSecReturnData, true},
                                 {kSecReturnRef, true},
                                 {kSecReturnPersistentRef, true},
                                 {kSecMatchLimit, kSecMatchLimitAll}},
                                &everything),
            errSecSuccess);
  ASSERT_EQ(everything.count(), 1u);
  const ns::Value& item = everything.asArray()[0];
  for (const auto& [name, value] : item.asDictionary()) {
    // Only values that hold bytes are searched for the scalar; the others are covered by the check
    // on their description.
    if (auto d = value.ifData()) EXPECT_FALSE(contains(*d, secret)) << name;
    EXPECT_EQ(value.description().find("secret"), std::string::npos);
  }
  EXPECT_EQ(item[kSecValueData].count(), 16u) << "a generated key's data is its opaque identity";

  ns::Error error;
  EXPECT_FALSE(SecKeyCopyExternalRepresentation(key, &error));
  EXPECT_EQ(error.code, errSecParam);
  // The reference that came out of the lookup is refused just like the one from creation. The null
  // error pointer also shows that callers may leave the error out.
  EXPECT_FALSE(SecKeyCopyExternalRepresentation(item[kSecValueRef].ifObject<SecKey>(), nullptr));
  auto publicKey = SecKeyCopyExternalRepresentation(SecKeyCopyPublicKey(key), nullptr);
  ASSERT_TRUE(publicKey);
  // One format byte 0x04 plus 32 bytes each for X and Y: 1 + 32 + 32 = 65.
  EXPECT_EQ(publicKey->size(), 65u);
  EXPECT_EQ((*publicKey)[0], 0x04);
  EXPECT_FALSE(contains(*publicKey, secret));
  EXPECT_FALSE(contains(secKeyBytes(key->description()), secret));

  // Its data cannot be replaced either.
  EXPECT_EQ(SecItemUpdate({{kSecClass, kSecClassKey}}, {{kSecValueData, secKeyBytes("x")}}), errSecParam);
}

TEST_F(Keys, EciesRoundTripWithStoredAndMemoryKeys) {
  ns::Error error;
  // Without kSecAttrIsPermanent the key is never written to the keychain and lives only as long as
  // its references.
  SecKeyRef memoryKey = SecKeyCreateRandomKey({{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}}, &error);
  ASSERT_TRUE(memoryKey);
  EXPECT_FALSE(memoryKey->isPermanent());
  // Has to run before the loop, whose list makes an enclave key and so puts a secret into the
  // store.
  EXPECT_TRUE(storedSecrets().empty());
  for (const SecKeyRef& key : {makeEnclaveKey("t"), memoryKey}) {
    SecKeyRef publicKey = SecKeyCopyPublicKey(key);
    ASSERT_TRUE(publicKey);
    EXPECT_FALSE(publicKey->isPrivate());
    EXPECT_TRUE(SecKeyIsAlgorithmSupported(publicKey, kSecKeyOperationTypeEncrypt, kEcies));
    EXPECT_TRUE(SecKeyIsAlgorithmSupported(key, kSecKeyOperationTypeDecrypt, kEcies));
    // Covers the empty plaintext, a single byte, a key-sized block and a long message. The empty
    // one still yields 1 + 65 + 0 + 16 = 82 bytes, the fixed overhead of the layout.
    for (const ns::Data& plain : {ns::Data{}, secKeyBytes("k"), ns::Data(32, 0xab), ns::Data(5000, 0x11)}) {
      auto a = SecKeyCreateEncryptedData(publicKey, kEcies, plain, &error);
      auto b = SecKeyCreateEncryptedData(publicKey, kEcies, plain, &error);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->size(), plain.size() + ecies::kOverhead);
      // The nonce is derived together with the AES key from the shared secret, so a repeated
      // ephemeral key would repeat both. Different outputs for equal plaintexts show that this
      // does not happen here.
      EXPECT_NE(*a, *b) << "a fresh ephemeral key every time";
      ns::Data opened;
      ASSERT_EQ(decrypt(key, *a, &opened), errSecSuccess);
      EXPECT_EQ(opened, plain);
    }
  }
}

TEST_F(Keys, EciesRejectsTamperedTruncatedAndForeignCiphertexts) {
  SecKeyRef key = makeEnclaveKey("t");
  SecKeyRef other = makeEnclaveKey("u");
  const ns::Data plain(32, 0x5a);
  const ns::Data sealed = *SecKeyCreateEncryptedData(SecKeyCopyPublicKey(key), kEcies, plain, nullptr);
  // Flips the top bit of each of the 1 + 65 + 32 + 16 = 114 bytes in turn. Either status is
  // accepted, because damage to the version byte or the point can be caught while parsing, and
  // damage elsewhere only when the tag is checked.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    ns::Data tampered = sealed;
    tampered[i] ^= 0x80;
    const OSStatus s = decrypt(key, tampered);
    EXPECT_TRUE(s == errSecAuthFailed || s == errSecDecode) << "byte " << i << ": " << s;
  }
  // The ciphertext is well formed, so parsing succeeds. The other key derives a different shared
  // secret, and the tag then fails to verify.
  EXPECT_EQ(decrypt(other, sealed), errSecAuthFailed);
  // All four lengths are below the 82-byte minimum (the last is 81), so there is no room for
  // version, point and tag, and the input is malformed before any key is tried.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{66}, ecies::kOverhead - 1}) {
    EXPECT_EQ(decrypt(key, ns::Data(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n))), errSecDecode)
        << n;
  }
  // At 113 bytes the input is still long enough to parse. It is read as 31 bytes of ciphertext
  // with a tag that starts one byte early, so it fails verification, not decoding.
  EXPECT_EQ(decrypt(key, ns::Data(sealed.begin(), sealed.end() - 1)), errSecAuthFailed);
  ns::Data notOnCurve = sealed;
  // Overwrites only X and Y, bytes 2 to 65. The version and the 0x04 prefix stay valid, which
  // leaves the curve check as the reason for the refusal.
  std::fill(notOnCurve.begin() + 2, notOnCurve.begin() + 66, 0x01);
  EXPECT_EQ(decrypt(key, notOnCurve), errSecDecode);
}

// The layout documented in SecKey.h, checked against a ciphertext made by an
// independent implementation from the same description.
TEST_F(Keys, EciesKnownAnswer) {
  const ns::Data recipientPublic =
      secKeyHex("0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d"
          "7e9f5177a3c2"
          "94d4462299");
  const ns::Data recipientSecret = secKeyHex("c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990");
  const ns::Data ephemeralSecret = secKeyHex("0f565d3a7ee86d86f7d4f60800fa2cb486b3aa2cb39348de7b992b374813bf0a");
  const ns::Data plain = secKeyBytes("wrapped key material, 32 bytes!!");
  const ns::Data expected = secKeyHex(
      "0104e266ddfdc12668db30d4ca3e8f7749432c416044f2d2b8c10bf3d4012aeffa8abfa86404a2e9ffe67d47c587ef7a97a7f456b863b4d0"
      "2cfc69"
      "28973ab5b1cb39b266bdc490aab94e300991dfe4c6db576b6d1209077150015fa4fec1dc8d2f2053b0bf7d142d456cf4951da46451d5e8");

  ns::Data made;
  // Passing the ephemeral secret replaces the random one and makes the output reproducible. This
  // goes to the `ecies` layer directly, because SecKeyCreateEncryptedData has no parameter for it.
  ASSERT_EQ(ecies::encrypt(recipientPublic, plain, &made, &ephemeralSecret), errSecSuccess);
  EXPECT_EQ(made, expected);

  ns::Data keyData = recipientPublic;
  // Appends the 32-byte scalar K to the 65-byte point, giving the 97-byte private form 04 || X ||
  // Y || K.
  keyData.insert(keyData.end(), recipientSecret.begin(), recipientSecret.end());
  ns::Error error;
  SecKeyRef key = SecKeyCreateWithData(
      keyData, {{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}, {kSecAttrKeyClass, kSecAttrKeyClassPrivate}},
      &error);
  ASSERT_TRUE(key) << error.localizedDescription();
  ns::Data opened;
  // Checks the other direction through the public API: the expected bytes, not the ones just made,
  // must open with the imported key.
  ASSERT_EQ(decrypt(key, expected, &opened), errSecSuccess);
  EXPECT_EQ(opened, plain);

  // A private key whose halves do not belong together, or a point off the curve, is refused.
  ns::Data mismatched = keyData;
  // Changes the lowest bit of K. The length and the point remain valid, so only comparing the
  // scalar with its public point can reveal the mismatch.
  mismatched.back() ^= 1;
  EXPECT_FALSE(SecKeyCreateWithData(
      mismatched, {{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}, {kSecAttrKeyClass, kSecAttrKeyClassPrivate}},
      nullptr));
  ns::Data offCurve = recipientPublic;
  // Index 64 is the last byte of Y, so the length and the 0x04 prefix still look right.
  offCurve[64] ^= 1;
  EXPECT_FALSE(SecKeyCreateWithData(
      offCurve, {{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}, {kSecAttrKeyClass, kSecAttrKeyClassPublic}},
      nullptr));
  // The untouched point is accepted with the same attributes, which ties the refusal above to the
  // changed byte.
  EXPECT_TRUE(SecKeyCreateWithData(
      recipientPublic, {{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}, {kSecAttrKeyClass, kSecAttrKeyClassPublic}},
      nullptr));
}

TEST_F(Keys, NoEnclaveSwitch) {
  // The key and its ciphertext must exist before the enclave is switched off, since creation fails
  // afterwards.
  SecKeyRef existing = makeEnclaveKey("old");
  const ns::Data sealed = *SecKeyCreateEncryptedData(SecKeyCopyPublicKey(existing), kEcies, secKeyBytes("x"), nullptr);
  SecTestHooks::setSecureEnclaveAvailable(false);
  ns::Error error;
  EXPECT_FALSE(SecKeyCreateRandomKey(enclaveKeyParameters("new"), &error));
  EXPECT_EQ(error.code, errSecUnimplemented);
  EXPECT_FALSE(error.localizedDescription().empty());
  ns::Value none;
  // A refused creation must leave no item behind under the tag.
  EXPECT_EQ(SecItemCopyMatching(keyQuery("new"), &none), errSecItemNotFound);
  EXPECT_EQ(decrypt(existing, sealed), errSecUnimplemented);
  // Keys outside the token still work.
  EXPECT_TRUE(SecKeyCreateRandomKey({{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}, {kSecAttrIsPermanent, true}},
                                    nullptr));
  // Switching the enclave off only blocks the stored key's use. Once it is back, the same
  // reference opens the same ciphertext.
  SecTestHooks::setSecureEnclaveAvailable(true);
  EXPECT_EQ(decrypt(existing, sealed), errSecSuccess);
}

TEST_F(Keys, KeyProtectedByUserPresenceAsksBeforeDecrypting) {
  // Private-key usage alone asks for no user authentication; adding user presence, as in the next
  // one, is what brings up the prompt.
  auto usage = SecAccessControlCreateWithFlags(kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
                                               kSecAccessControlPrivateKeyUsage, nullptr);
  auto presence =
      SecAccessControlCreateWithFlags(kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
                                      kSecAccessControlPrivateKeyUsage | kSecAccessControlUserPresence, nullptr);
  SecKeyRef plainKey = makeEnclaveKey("usage", usage);
  SecKeyRef guardedKey = makeEnclaveKey("presence", presence);
  const ns::Data a = *SecKeyCreateEncryptedData(SecKeyCopyPublicKey(plainKey), kEcies, secKeyBytes("x"), nullptr);
  const ns::Data b = *SecKeyCreateEncryptedData(SecKeyCopyPublicKey(guardedKey), kEcies, secKeyBytes("x"), nullptr);
  EXPECT_EQ(decrypt(plainKey, a), errSecSuccess);
  // Still 0 after two encryptions and one decryption: public-key work never asks, not even for the
  // guarded key.
  EXPECT_EQ(SecTestHooks::userAuthenticationPromptCount(), 0);
  EXPECT_EQ(decrypt(guardedKey, b), errSecSuccess);
  EXPECT_EQ(SecTestHooks::userAuthenticationPromptCount(), 1);
  // The prompt's own status becomes the result of the decryption, so a cancel reaches the caller
  // as errSecUserCanceled.
  SecTestHooks::setUserAuthenticationResult(errSecUserCanceled);
  EXPECT_EQ(decrypt(guardedKey, b), errSecUserCanceled);
  // The reference found by a lookup carries the same protection.
  ns::Value found;
  // The lookup succeeds although the prompt is still set to cancel: finding the key needs no
  // authentication, using it does.
  ASSERT_EQ(SecItemCopyMatching(keyQuery("presence"), &found), errSecSuccess);
  EXPECT_EQ(decrypt(found.ifObject<SecKey>(), b), errSecUserCanceled);
  ns::Value attrs;
  ASSERT_EQ(
      SecItemCopyMatching(
          {{kSecClass, kSecClassKey}, {kSecAttrApplicationTag, secKeyBytes("usage")}, {kSecReturnAttributes, true}}, &attrs),
      errSecSuccess);
  EXPECT_EQ(attrs[kSecAttrAccessControl], ns::Value(usage));
}

TEST_F(Keys, ParametersAndAlgorithmSupport) {
  // Each row is refused for one reason. RSA is a known type that cannot be generated, hence
  // errSecUnimplemented; the rest are bad parameters, including unknown names at the top level or
  // inside the private attributes.
  struct Case {
    const char* name;
    ns::Dictionary parameters;
    OSStatus expected;
  } cases[] = {
      {"no type", {{kSecAttrIsPermanent, true}}, errSecParam},
      {"RSA", {{kSecAttrKeyType, kSecAttrKeyTypeRSA}}, errSecUnimplemented},
      {"size", {{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}, {kSecAttrKeySizeInBits, 384}}, errSecParam},
      {"token", {{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}, {kSecAttrTokenID, "other"}}, errSecParam},
      {"unknown", {{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}, {"zzzz", 1}}, errSecParam},
      {"private attributes not a dictionary",
       {{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}, {kSecPrivateKeyAttrs, 1}},
       errSecParam},
      {"unknown private attribute",
       {{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}, {kSecPrivateKeyAttrs, ns::Dictionary{{"zzzz", 1}}}},
       errSecParam},
  };
  for (const auto& c : cases) {
    ns::Error error;
    EXPECT_FALSE(SecKeyCreateRandomKey(c.parameters, &error)) << c.name;
    EXPECT_EQ(error.code, c.expected) << c.name;
  }

  SecKeyRef key = SecKeyCreateRandomKey({{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom}}, nullptr);
  SecKeyRef publicKey = SecKeyCopyPublicKey(key);
  // Compares the shared pointers, so a public key must answer the very same object and not an
  // equal copy.
  EXPECT_EQ(SecKeyCopyPublicKey(publicKey), publicKey);
  // A private reference does not encrypt on its own behalf; the caller has to take its public half
  // first.
  EXPECT_FALSE(SecKeyIsAlgorithmSupported(key, kSecKeyOperationTypeEncrypt, kEcies));
  EXPECT_FALSE(SecKeyIsAlgorithmSupported(publicKey, kSecKeyOperationTypeDecrypt, kEcies));
  EXPECT_FALSE(SecKeyIsAlgorithmSupported(key, kSecKeyOperationTypeDecrypt, "rsa-oaep"));
  EXPECT_FALSE(SecKeyIsAlgorithmSupported(nullptr, kSecKeyOperationTypeDecrypt, kEcies));
  ns::Error error;
  EXPECT_FALSE(SecKeyCreateEncryptedData(key, kEcies, secKeyBytes("x"), &error));
  EXPECT_EQ(error.code, errSecParam);
  // One byte is also too short to be a ciphertext, which a private key would report as
  // errSecDecode. Getting errSecParam shows that the key is checked before the data.
  EXPECT_FALSE(SecKeyCreateDecryptedData(publicKey, kEcies, secKeyBytes("x"), &error));
  EXPECT_EQ(error.code, errSecParam);
}

// The legacy store keeps RSA key items by application tag: stored, read back
// as data, and deleted.
TEST_F(Keys, RsaKeyItemsByApplicationTag) {
  // Plain text stands in for a key because the store keeps these bytes as given, without parsing
  // them as RSA.
  const ns::Data publicBytes = secKeyBytes("rsa public key bytes");
  const ns::Dictionary item{{kSecClass, kSecClassKey},
                            {kSecAttrKeyType, kSecAttrKeyTypeRSA},
                            {kSecAttrKeyClass, kSecAttrKeyClassPublic},
                            {kSecAttrApplicationTag, secKeyBytes("com.example.public-app")},
                            {kSecValueData, publicBytes}};
  ASSERT_EQ(SecItemAdd(item, nullptr), errSecSuccess);
  EXPECT_EQ(SecItemAdd(item, nullptr), errSecDuplicateItem);
  // Leaves out kSecAttrKeyClass, which is optional for an item added as data.
  ASSERT_EQ(SecItemAdd({{kSecClass, kSecClassKey},
                        {kSecAttrKeyType, kSecAttrKeyTypeRSA},
                        {kSecAttrApplicationTag, secKeyBytes("com.example.private-app")},
                        {kSecValueData, secKeyBytes("rsa private")}},
                       nullptr),
            errSecSuccess);

  const ns::Dictionary lookup{{kSecClass, kSecClassKey},
                              {kSecAttrKeyType, kSecAttrKeyTypeRSA},
                              {kSecAttrApplicationTag, secKeyBytes("com.example.public-app")},
                              {kSecReturnData, true}};
  ns::Value data;
  ASSERT_EQ(SecItemCopyMatching(lookup, &data), errSecSuccess);
  EXPECT_EQ(data, ns::Value(publicBytes));
  // Swaps the requested result from data to reference, so the same item comes back as a SecKey.
  ns::Dictionary refLookup = lookup;
  refLookup[kSecReturnRef] = true;
  refLookup.erase(kSecReturnData);
  ns::Value ref;
  ASSERT_EQ(SecItemCopyMatching(refLookup, &ref), errSecSuccess);
  // A public key added as data exports exactly the bytes it was added with, not an X9.63 point.
  EXPECT_EQ(SecKeyCopyExternalRepresentation(ref.ifObject<SecKey>(), nullptr), publicBytes);
  // The tag given as text matches too; another key type does not.
  EXPECT_EQ(
      SecItemCopyMatching({{kSecClass, kSecClassKey}, {kSecAttrApplicationTag, "com.example.public-app"}}, nullptr),
      errSecSuccess);
  // With a null result pointer the call only tells whether a match exists.
  EXPECT_EQ(SecItemCopyMatching({{kSecClass, kSecClassKey},
                                 {kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom},
                                 {kSecAttrApplicationTag, secKeyBytes("com.example.public-app")}},
                                nullptr),
            errSecItemNotFound);

  for (const char* tag : {"com.example.public-app", "com.example.private-app"}) {
    EXPECT_EQ(
        SecItemDelete(
            {{kSecClass, kSecClassKey}, {kSecAttrKeyType, kSecAttrKeyTypeRSA}, {kSecAttrApplicationTag, secKeyBytes(tag)}}),
        errSecSuccess);
  }
  // Without a tag the query covers every RSA key item, so errSecItemNotFound proves that both
  // deletions above left none.
  EXPECT_EQ(SecItemDelete({{kSecClass, kSecClassKey}, {kSecAttrKeyType, kSecAttrKeyTypeRSA}}), errSecItemNotFound);
}

}  // namespace
