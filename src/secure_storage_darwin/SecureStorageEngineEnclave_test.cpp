// The enclave key, the wrapping of value keys and the sealed-value layout,
// and what the engine's sealed reads and writes make of them.

#include <gtest/gtest.h>

#include "secure_storage_darwin/SecureStorageEngine.h"
#include "secure_storage_darwin/SecureStorageTestSupport.h"
#include "security/SecTestHooks.h"
#include "testsupport/TestHome.h"

namespace {

using namespace securestoragetest;
using Engine = SecureStorageEngine;

// Fixture for the enclave tests. Its helpers call the keychain directly, so a test can inspect or
// damage stored bytes without the engine noticing. Members are built before SetUp and destroyed
// after TearDown, so the scoped home is in place for as long as the engine lives.
class SecureStorageEnclaveTest : public ::testing::Test {
 protected:
  // The hooks are static state shared by the whole process. Resetting before and after keeps an
  // armed failure or a disabled enclave from reaching another test, even when an ASSERT ends this
  // one early.
  void SetUp() override { SecTestHooks::reset(); }
  void TearDown() override { SecTestHooks::reset(); }

  // Replaces the data of a stored item (the keychain's own update, below the engine).
  static void setData(const std::string& account, const ns::Data& data) {
    // The query names no service, so the update reaches items with this account in whatever
    // service; tests using it must keep the account unique. A failed ASSERT here leaves only this
    // helper, and the test carries on.
    ASSERT_EQ(
        SecItemUpdate({{kSecClass, kSecClassGenericPassword}, {kSecAttrAccount, account}}, {{kSecValueData, data}}),
        errSecSuccess);
  }
  // Returns the raw stored bytes, which for a sealed item means nonce, ciphertext and tag. A
  // failed search is recorded as a test failure and gives empty data, since ASSERT cannot be used
  // in a function that returns a value.
  static ns::Data dataOf(const std::string& account) {
    ns::Value v;
    EXPECT_EQ(SecItemCopyMatching(
                  {{kSecClass, kSecClassGenericPassword}, {kSecAttrAccount, account}, {kSecReturnData, true}}, &v),
              errSecSuccess);
    return v.isData() ? v.asData() : ns::Data{};
  }
  // Keeps the first `size` bytes. The size must not exceed the stored length, because resize would
  // then lengthen the data instead of cutting it.
  static void cut(const std::string& account, std::size_t size) {
    ns::Data d = dataOf(account);
    d.resize(size);
    setData(account, d);
  }

  testsupport::ScopedHome home;
  Engine engine;
};

// The row keyRows() gives for the enclave key of service "svc". Tests compare the whole list with
// it, so a second key made by mistake shows up as an additional row.
const std::string kTag = "fss.enclave.svc tv.token.enclave 1";

TEST_F(SecureStorageEnclaveTest, SealedValueLayout) {
  const CryptoKit::SymmetricKey key(CryptoKit::SymmetricKeySize::bits256);
  // An empty plaintext is valid: 12 bytes of nonce, none of ciphertext and 16 of tag make 28, the
  // shortest value that can open.
  const ns::Data empty = Engine::sealValue({}, key);
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ(Engine::openSealedValue(empty, key), ns::Data{});
  const ns::Data abc = Engine::sealValue(bytes("abc"), key);
  EXPECT_EQ(abc.size(), 12u + 3u + 16u);
  EXPECT_EQ(Engine::openSealedValue(abc, key), bytes("abc"));
  // Same plaintext and same key, yet different bytes. Repeating a nonce under one key would break
  // the protection GCM gives.
  EXPECT_NE(Engine::sealValue(bytes("abc"), key), abc) << "a fresh nonce every time";

  struct Case {
    const char* name;
    ns::Data sealed;
    OSStatus status;
  };
  // Flips one bit and keeps the length, so the parts still split correctly and only authentication
  // can reject the result.
  auto changed = [&](std::size_t at) {
    ns::Data d = abc;
    d[at] ^= 0x01;
    return d;
  };
  // Length decides the status. 12 bytes fail the size check; 13 leave one byte after the nonce and
  // 27 leave 15, both too short for a 16-byte tag, so the box is malformed. With all 31 bytes of
  // "abc" present, a change at index 0 (nonce), 13 (ciphertext) or 30 (tag) fails authentication
  // instead.
  const Case cases[] = {
      {"nothing", {}, errSecDecode},
      {"a nonce alone", ns::Data(abc.begin(), abc.begin() + 12), errSecDecode},
      {"13 bytes", ns::Data(abc.begin(), abc.begin() + 13), errSecDecode},
      {"27 bytes", ns::Data(empty.begin(), empty.begin() + 27), errSecDecode},
      {"a nonce byte changed", changed(0), errSecAuthFailed},
      {"a ciphertext byte changed", changed(13), errSecAuthFailed},
      {"the last byte changed", changed(abc.size() - 1), errSecAuthFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only OSSecError is caught, so a CryptoKitError that escaped the engine's translation would
    // also fail the test.
    try {
      Engine::openSealedValue(c.sealed, key);
      ADD_FAILURE() << "opened";
    } catch (const OSSecError& e) {
      EXPECT_EQ(e.status, c.status);
    }
  }
  try {
    Engine::openSealedValue(abc, CryptoKit::SymmetricKey(CryptoKit::SymmetricKeySize::bits256));
    ADD_FAILURE() << "opened under another key";
  } catch (const OSSecError& e) {
    EXPECT_EQ(e.status, errSecAuthFailed);
  }
}

TEST_F(SecureStorageEnclaveTest, WrapAndUnwrap) {
  const SecKeyRef key = Engine::ensureEnclavePrivateKey("svc");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->tokenID(), kSecAttrTokenIDSecureEnclave);
  // 32 bytes, the size of the 256-bit AES keys that are wrapped in practice.
  const ns::Data secret(32, 0x5a);
  const ns::Data wrapped = Engine::wrapSymmetricKey(secret, SecKeyCopyPublicKey(key));
  EXPECT_EQ(Engine::unwrapSymmetricKey(wrapped, key), secret);

  const SecKeyRef other = Engine::ensureEnclavePrivateKey("other");
  // The first two cases pass the algorithm check and fail in the decryption itself, giving the
  // authentication status. A public key cannot decrypt, so the check refuses it before any data is
  // tried.
  struct Case {
    const char* name;
    ns::Data wrapped;
    SecKeyRef key;
    OSStatus status;
  } cases[] = {
      {"another service's key", wrapped, other, errSecAuthFailed},
      {"garbage", bytes("not wrapped"), key, errSecAuthFailed},
      {"a public key", wrapped, SecKeyCopyPublicKey(key), errSecUnimplemented},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Engine::unwrapSymmetricKey(c.wrapped, c.key);
      ADD_FAILURE() << "unwrapped";
    } catch (const OSSecError& e) {
      EXPECT_EQ(e.status, c.status);
    }
  }
  try {
    Engine::wrapSymmetricKey(secret, key);  // a private key does not encrypt
    ADD_FAILURE() << "wrapped";
  } catch (const OSSecError& e) {
    EXPECT_EQ(e.status, errSecUnimplemented);
    EXPECT_EQ(e.message, std::optional<std::string>("ECIES not supported for encryption"));
  }

  // The key handle was obtained while the enclave was there. The expected status is the one for a
  // failed decryption, not the unsupported-algorithm one, so losing the enclave shows up only when
  // the key is used.
  SecTestHooks::setSecureEnclaveAvailable(false);
  try {
    Engine::unwrapSymmetricKey(wrapped, key);
    ADD_FAILURE() << "unwrapped without an enclave";
  } catch (const OSSecError& e) {
    EXPECT_EQ(e.status, errSecAuthFailed);
  }
}

TEST_F(SecureStorageEnclaveTest, OneEnclaveKeyPerService) {
  const SecKeyRef first = Engine::ensureEnclavePrivateKey("svc");
  // The second call has to find the stored key. The handles are compared by the key they stand
  // for, not by pointer.
  EXPECT_TRUE(first->isEqual(*Engine::ensureEnclavePrivateKey("svc")));
  EXPECT_EQ(Engine::enclaveKeyTag(std::nullopt), Engine::enclaveKeyTag("secure_storage_service"));
  // No service and the default service's name give the same tag, so these two calls make one key
  // between them, and deleting with no service removes it while the key of "svc" stays.
  Engine::ensureEnclavePrivateKey(std::nullopt);
  Engine::ensureEnclavePrivateKey("secure_storage_service");
  EXPECT_EQ(keyRows(), (std::vector<std::string>{kTag, "fss.enclave.secure_storage_service tv.token.enclave 1"}));
  Engine::deleteEnclavePrivateKey(std::nullopt);
  EXPECT_EQ(keyRows(), std::vector<std::string>{kTag});
}

// Two writers (two engines of one process, or two processes) may both look
// for the service's key before either made it, and both make one. Every
// value must still be wrapped under the key readers find: the first made.
TEST_F(SecureStorageEnclaveTest, WritersThatBothMadeAKeyWrapUnderTheOneReadersFind) {
  ASSERT_EQ(engine.write(sealedRequest("a"), "first").status, errSecSuccess);
  // The second writer looked before the first writer's key was there.
  SecTestHooks::failNext(SecItemOperation::CopyMatching, errSecItemNotFound);
  // Given the injected not-found, ensureEnclavePrivateKey makes a second key, then searches again
  // and returns the first one. Without that second search "b" would be wrapped under the later
  // key, and readers, who take the first, could not open it.
  Engine other;
  ASSERT_EQ(other.write(sealedRequest("b"), "second").status, errSecSuccess);
  for (const Engine* reader : {&engine, &other}) {
    EXPECT_EQ(reader->read(sealedRequest("a")).value, ns::Value("first"));
    EXPECT_EQ(reader->read(sealedRequest("b")).value, ns::Value("second"));
  }
}

TEST_F(SecureStorageEnclaveTest, OnlyAKeyOfTheEnclaveTokenServes) {
  // A key with the same tag outside the enclave is not the service's enclave key.
  const std::string tag = "fss.enclave.svc";
  ns::Error error;
  // No token is named in these attributes, so the key is made outside the enclave although its tag
  // is the same. The lookup below misses it because the query also asks for the enclave token.
  ASSERT_TRUE(SecKeyCreateRandomKey(
      {{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom},
       {kSecPrivateKeyAttrs, ns::Dictionary{{kSecAttrIsPermanent, true}, {kSecAttrApplicationTag, bytes(tag)}}}},
      &error));
  EXPECT_FALSE(Engine::findEnclavePrivateKey("svc"));
  ASSERT_EQ(engine.write(sealedRequest("a"), "secret").status, errSecSuccess);
  // The write made its own enclave key beside the other one and left that one in place.
  EXPECT_EQ(keyRows(), (std::vector<std::string>{tag + " no-token 1", kTag}));
  EXPECT_EQ(engine.read(sealedRequest("a")).value, ns::Value("secret"));
}

TEST_F(SecureStorageEnclaveTest, WithoutAnEnclaveASealedWriteAnswersParamAndStoresNothing) {
  SecTestHooks::setSecureEnclaveAvailable(false);
  try {
    Engine::ensureEnclavePrivateKey("svc");
    ADD_FAILURE() << "made a key";
  } catch (const OSSecError& e) {
    // Whichever step fails, the search or the creation, ensureEnclavePrivateKey reports it as
    // errSecParam with a message.
    EXPECT_EQ(e.status, errSecParam);
    EXPECT_TRUE(e.message);
  }
  EXPECT_EQ(engine.write(sealedRequest("a"), "secret").status, errSecParam);
  EXPECT_EQ(engine.write(sealedRequest(nullptr), "secret").status, errSecParam);
  // A value stored before the key was secured could never be opened, so the failed writes must
  // leave no item of any kind behind.
  EXPECT_EQ(passwordRows(), std::vector<std::string>{});
  EXPECT_EQ(keyRows(), std::vector<std::string>{});
}

TEST_F(SecureStorageEnclaveTest, ReadingNeverMakesAnEnclaveKey) {
  EXPECT_EQ(engine.read(sealedRequest("a")).value, ns::Value());
  EXPECT_EQ(keyRows(), std::vector<std::string>{});

  ASSERT_EQ(engine.write(sealedRequest("a"), "secret").status, errSecSuccess);
  // With the enclave key gone the sealed value is beyond recovery. Reading it answers success with
  // no value, and readAll leaves it out, rather than failing or making a new key that could not
  // unwrap it.
  Engine::deleteEnclavePrivateKey("svc");
  const SecureStorageResponse r = engine.read(sealedRequest("a"));
  EXPECT_EQ(r.status, errSecSuccess);
  EXPECT_TRUE(r.value.isNull());
  EXPECT_EQ(engine.readAll(sealedRequest(nullptr)).value, ns::Value(ns::Dictionary{}));
  EXPECT_EQ(keyRows(), std::vector<std::string>{});
}

// Only the enclave key is shared. Sealing the same text again changes both the value and its
// wrapped key, so equal stored bytes never reveal equal values here.
TEST_F(SecureStorageEnclaveTest, SealedWritesShareTheServiceKeyAndNeverRepeatTheirBytes) {
  ASSERT_EQ(engine.write(sealedRequest("a"), "same").status, errSecSuccess);
  const ns::Data sealed = dataOf("a"), wrapped = dataOf("fss.wrapped.a");
  ASSERT_EQ(engine.write(sealedRequest("a"), "same").status, errSecSuccess);
  ASSERT_EQ(engine.write(sealedRequest("b"), "same").status, errSecSuccess);
  EXPECT_NE(dataOf("a"), sealed);
  EXPECT_NE(dataOf("fss.wrapped.a"), wrapped);
  EXPECT_EQ(keyRows(), std::vector<std::string>{kTag});
}

TEST_F(SecureStorageEnclaveTest, DeleteAllTakesTheEnclaveKeyOnlyOnceTheValuesAreGone) {
  ASSERT_EQ(engine.write(sealedRequest("a"), "secret").status, errSecSuccess);
  // The first delete fails, so deleteAll must pass the status on and keep the enclave key; sealed
  // values still in the keychain would be lost without it.
  SecTestHooks::failNext(SecItemOperation::Delete, errSecInteractionNotAllowed);
  EXPECT_EQ(engine.deleteAll(sealedRequest(nullptr)).status, errSecInteractionNotAllowed);
  EXPECT_EQ(keyRows(), std::vector<std::string>{kTag});

  ASSERT_EQ(engine.deleteAll(sealedRequest(nullptr)).status, errSecSuccess);
  EXPECT_EQ(keyRows(), std::vector<std::string>{});
  EXPECT_EQ(passwordRows(), std::vector<std::string>{});
  // After a full deletion the service starts afresh: the next sealed write makes a new enclave
  // key.
  ASSERT_EQ(engine.write(sealedRequest("a"), "again").status, errSecSuccess);
  EXPECT_EQ(keyRows(), std::vector<std::string>{kTag});
  EXPECT_EQ(engine.read(sealedRequest("a")).value, ns::Value("again"));
}

// A sealed value that does not open is an error; the plain reading is only
// for a key that has no wrapped key at all.
TEST_F(SecureStorageEnclaveTest, ASealedValueThatDoesNotOpenIsAnError) {
  struct Case {
    const char* name;
    // Run after both values are stored, since the damage is worked out from their current bytes.
    std::function<void()> damage;
    OSStatus status;
  };
  // The sealed "secret" is 6 + 28 = 34 bytes. Cut to 12 or 20 it cannot hold a whole tag, hence
  // errSecDecode. The replacement text is also 34 bytes, so it splits properly and fails
  // authentication. The wrapped key of "b" does unwrap, because both share the service's enclave
  // key, but the AES key it yields does not open "a".
  const Case cases[] = {
      {"the last byte changed",
       [] {
         ns::Data d = dataOf("a");
         d.back() ^= 0x80;
         setData("a", d);
       },
       errSecAuthFailed},
      {"cut to 12 bytes", [] { cut("a", 12); }, errSecDecode},
      {"cut to 20 bytes", [] { cut("a", 20); }, errSecDecode},
      {"replaced by text", [] { setData("a", bytes("plain text that is no sealed value")); }, errSecAuthFailed},
      {"the wrapped key changed",
       [] {
         ns::Data d = dataOf("fss.wrapped.a");
         d[70] ^= 0x01;
         setData("fss.wrapped.a", d);
       },
       errSecAuthFailed},
      {"the wrapped key of another value", [] { setData("fss.wrapped.a", dataOf("fss.wrapped.b")); }, errSecAuthFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedHome fresh;
    ASSERT_EQ(engine.write(sealedRequest("a"), "secret").status, errSecSuccess);
    ASSERT_EQ(engine.write(sealedRequest("b"), "other").status, errSecSuccess);
    c.damage();
    const SecureStorageResponse r = engine.read(sealedRequest("a"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.value.isNull()) << r.value;
    // One value that does not open fails the whole listing with its status instead of being
    // dropped silently, while "b" can still be read on its own.
    EXPECT_EQ(engine.readAll(sealedRequest(nullptr)).status, c.status);
    EXPECT_EQ(engine.read(sealedRequest("b")).value, ns::Value("other"));
  }
}

TEST_F(SecureStorageEnclaveTest, WithoutAWrappedKeyASealedReadReadsThePlainValue) {
  ASSERT_EQ(engine.write(request("a"), "plain").status, errSecSuccess);
  EXPECT_EQ(engine.read(sealedRequest("a")).value, ns::Value("plain"));
  EXPECT_EQ(engine.readAll(sealedRequest(nullptr)).value, ns::Value(ns::Dictionary{{"a", "plain"}}));
  ASSERT_EQ(engine.write(sealedRequest("b"), "secret").status, errSecSuccess);
  // Removes the only key of "b", the staged one having been dropped when the write finished. The
  // read then takes the plain path and finds 34 random-looking bytes, which must give an error and
  // not garbled text.
  ASSERT_EQ(SecItemDelete({{kSecClass, kSecClassGenericPassword}, {kSecAttrAccount, "fss.wrapped.b"}}), errSecSuccess);
  EXPECT_EQ(engine.read(sealedRequest("b")).status, errSecDecode) << "the sealed bytes are no text";
}

// A plain read of a sealed value says that the value is sealed, not that its
// bytes are no text.
TEST_F(SecureStorageEnclaveTest, APlainReadOfASealedValueSaysItIsSealed) {
  ASSERT_EQ(engine.write(sealedRequest("a"), "secret").status, errSecSuccess);
  const SecureStorageResponse r = engine.read(request("a"));
  EXPECT_EQ(r.status, errSecDecode);
  EXPECT_TRUE(r.value.isNull());
  ASSERT_TRUE(r.message);
  EXPECT_NE(r.message->find("sealed"), std::string::npos) << *r.message;
  EXPECT_NE(r.message->find("\"useSecureEnclave\""), std::string::npos) << *r.message;
  // Bytes that are no text for another reason keep their own message.
  ASSERT_EQ(engine.write(request("b"), "plain").status, errSecSuccess);
  // 0xFF occurs nowhere in valid UTF-8, and "b" was written plain, so the message must not claim
  // that it is sealed.
  setData("b", ns::Data{0xFF, 0xFE});
  EXPECT_EQ(engine.read(request("b")).message, "The stored value is not UTF-8 text.");
}

// A sealed write that stops after any of its stores leaves a value that opens:
// the earlier one until the new value is stored, the new one after.
TEST_F(SecureStorageEnclaveTest, ASealedWriteThatStopsHalfWayLeavesAReadableValue) {
  struct Case {
    const char* name;
    bool earlierPlain;      // the earlier value was stored plain
    const char* failAfter;  // the step after which the next store fails
    // The keychain call the next store makes. Replacing an existing item is an Update; the wrapped
    // key over a plain value has no item yet, so it is an Add. Dropping the staged key is a
    // Delete.
    SecItemOperation failing;
    ns::Value readBack;
    std::vector<std::string> rows;
  };
  // Sizes tell which value is stored: "earlier" gives 7 + 28 = 35 bytes, "new value" 9 + 28 = 37.
  // In the second case the old wrapped key fails on the new value and the staged key opens it. In
  // the fourth only a staged key exists, which does not open the plain text, so the reader must
  // still return that text as it is.
  const Case cases[] = {
      {"the value's store fails",
       false,
       "staged",
       SecItemOperation::Update,
       "earlier",
       {"svc/a ak acfl=1 35 bytes", "svc/fss.wrapped.^staged^a ak acfl=1 114 bytes",
        "svc/fss.wrapped.a ak acfl=1 114 bytes"}},
      {"the wrapped key's store fails",
       false,
       "value",
       SecItemOperation::Update,
       "new value",
       {"svc/a ak acfl=1 37 bytes", "svc/fss.wrapped.^staged^a ak acfl=1 114 bytes",
        "svc/fss.wrapped.a ak acfl=1 114 bytes"}},
      {"the staged key stays",
       false,
       "wrapped",
       SecItemOperation::Delete,
       "new value",
       {"svc/a ak acfl=1 37 bytes", "svc/fss.wrapped.^staged^a ak acfl=1 114 bytes",
        "svc/fss.wrapped.a ak acfl=1 114 bytes"}},
      {"over a plain value, the value's store fails",
       true,
       "staged",
       SecItemOperation::Update,
       "earlier",
       {"svc/a ak \"earlier\"", "svc/fss.wrapped.^staged^a ak acfl=1 114 bytes"}},
      {"over a plain value, the wrapped key's store fails",
       true,
       "value",
       SecItemOperation::Add,
       "new value",
       {"svc/a ak acfl=1 37 bytes", "svc/fss.wrapped.^staged^a ak acfl=1 114 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedHome fresh;
    // A separate engine for each case, hiding the fixture's, so that no observer carries over from
    // the case before.
    Engine engine;
    ASSERT_EQ(engine.write(c.earlierPlain ? request("a") : sealedRequest("a"), "earlier").status, errSecSuccess);
    engine.setWriteStepObserverForTest([&](const std::string& step) {
      // Armed from inside the write, because a failure set beforehand would hit an earlier call of
      // the same kind: the Update meant for the wrapped key would strike the value's store
      // instead.
      if (step == c.failAfter) SecTestHooks::failNext(c.failing, errSecIO);
    });
    const OSStatus status = engine.write(sealedRequest("a"), "new value").status;
    // When only the staged key's removal fails, the new value and its wrapped key are already
    // stored, so the status is left unchecked.
    if (c.failing != SecItemOperation::Delete) EXPECT_EQ(status, errSecIO);
    // Clears a failure that was armed but not used up, so that it cannot disturb the reads below.
    SecTestHooks::reset();
    EXPECT_EQ(engine.read(sealedRequest("a")).value, c.readBack);
    EXPECT_EQ(engine.readAll(sealedRequest(nullptr)).value, ns::Value(ns::Dictionary{{"a", c.readBack}}));
    EXPECT_EQ(passwordRows(), c.rows);

    // An empty observer is skipped by the engine; left in place, it would make the next write fail
    // at the same step.
    engine.setWriteStepObserverForTest(nullptr);
    ASSERT_EQ(engine.write(sealedRequest("a"), "after").status, errSecSuccess);
    EXPECT_EQ(engine.read(sealedRequest("a")).value, ns::Value("after"));
    // A later complete write repairs what the interrupted one left: the staged key is gone and two
    // items remain, the value having 5 + 28 = 33 bytes.
    EXPECT_EQ(passwordRows(),
              (std::vector<std::string>{"svc/a ak acfl=1 33 bytes", "svc/fss.wrapped.a ak acfl=1 114 bytes"}));
  }
}

}  // namespace
