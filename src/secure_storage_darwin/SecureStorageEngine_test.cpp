// The keychain engine on a real keychain file: each scenario runs its
// operations and then reads the file's rows.

#include "secure_storage_darwin/SecureStorageEngine.h"

#include <gtest/gtest.h>

#include "secure_storage_darwin/SecureStorageTestSupport.h"
#include "security/SecTestHooks.h"
#include "testsupport/TestHome.h"

namespace {

using namespace securestoragetest;

enum class Op { Write, Read, ReadAll, Contains, Delete, DeleteAll };

// One engine call with its expected outcome. The defaults let a step leave out what its operation
// does not use, and success is the expected status unless a step says otherwise.
struct Step {
  Op op;
  KeychainQueryParameters params;
  ns::Value expected;      // read: the text or null; readAll: the map; containsKey: the answer
  std::string value = {};  // write
  OSStatus status = errSecSuccess;
};

// The expected value stays null, since a write answers with a status and no value, whether it
// succeeds or fails.
Step write(KeychainQueryParameters p, std::string value, OSStatus status = errSecSuccess) {
  return {Op::Write, std::move(p), {}, std::move(value), status};
}
// A missing key is expected as a null value with a success status; an error status is kept for
// reads that really failed.
Step read(KeychainQueryParameters p, ns::Value expected, OSStatus status = errSecSuccess) {
  return {Op::Read, std::move(p), std::move(expected), {}, status};
}
// Leaves the text and status at their defaults, so a readAll step always expects success. An empty
// map stands for a service without items, which differs from null.
Step readAll(KeychainQueryParameters p, ns::Dictionary expected) {
  return {Op::ReadAll, std::move(p), std::move(expected)};
}
Step contains(KeychainQueryParameters p, bool expected) { return {Op::Contains, std::move(p), expected}; }
// Expects success by default even when the key does not exist, so deleting the same key twice is a
// valid sequence.
Step remove(KeychainQueryParameters p, OSStatus status = errSecSuccess) {
  return {Op::Delete, std::move(p), {}, {}, status};
}
Step removeAll(KeychainQueryParameters p) { return {Op::DeleteAll, std::move(p), {}}; }

// Runs one step and checks its status and value.
void run(SecureStorageEngine& engine, const Step& step, const std::string& where) {
  SCOPED_TRACE(where);
  SecureStorageResponse r;
  switch (step.op) {
    case Op::Write:
      r = engine.write(step.params, step.value);
      break;
    case Op::Read:
      r = engine.read(step.params);
      break;
    case Op::ReadAll:
      r = engine.readAll(step.params);
      break;
    case Op::Delete:
      r = engine.deleteItem(step.params);
      break;
    case Op::DeleteAll:
      r = engine.deleteAll(step.params);
      break;
    // containsKey answers with either a bool or an error instead of a response, so this case does
    // its own checks and returns before the shared ones below.
    case Op::Contains: {
      auto outcome = engine.containsKey(step.params);
      // Asserted because std::get<bool> on the next line would throw if the outcome held an error.
      // The streamed status is evaluated only when the assertion fails, when the error is the
      // alternative held.
      ASSERT_TRUE(std::holds_alternative<bool>(outcome)) << std::get<OSSecError>(outcome).status;
      EXPECT_EQ(ns::Value(std::get<bool>(outcome)), step.expected);
      return;
    }
  }
  // A response is checked for both parts, so a step that expects an error also requires the value
  // to be null.
  EXPECT_EQ(r.status, step.status) << r.message.value_or("");
  EXPECT_EQ(r.value, step.expected);
}

// Works on a copy, so one base request can serve several steps that differ in a single option.
KeychainQueryParameters engineWith(KeychainQueryParameters p, const std::function<void(KeychainQueryParameters&)>& change) {
  change(p);
  return p;
}

// A generic password added without the engine (another component's item, or an item of an older build).
void addItem(const std::string& service, const std::string& account, const std::string& value,
             const ns::Dictionary& extra = {}) {
  ns::Dictionary item{{kSecClass, kSecClassGenericPassword},
                      {kSecAttrService, service},
                      {kSecAttrAccount, account},
                      {kSecValueData, bytes(value)}};
  // Entries in extra are applied last, so they can add attributes or replace the ones set above.
  for (const auto& [k, v] : extra) item[k] = v;
  // A failed assertion leaves only this helper; the calling test goes on and is marked as failed.
  ASSERT_EQ(SecItemAdd(item, nullptr), errSecSuccess);
}

// Hooks are reset before and after each test because they are static: a failure queued but not
// used up would otherwise hit a keychain call of the next test. The home is declared before the
// engine, so it exists when the engine is built and outlives it.
class SecureStorageEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { SecTestHooks::reset(); }
  void TearDown() override { SecTestHooks::reset(); }

  testsupport::ScopedHome home;
  SecureStorageEngine engine;
};

// The steps run in order on one engine, and the rows are the complete contents expected
// afterwards. A leftover item, for example an orphaned wrapped key, fails the scenario even if
// every step passed.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> rows;
};

// Drives the public operations in sequence and then looks at what was stored, so it catches both a
// wrong answer and a right answer that left the wrong items behind.
TEST_F(SecureStorageEngineTest, Scenarios) {
  const auto plain = [](const char* key) { return request(key); };
  const auto sealed = [](const char* key) { return sealedRequest(key); };
  // Moves a request to another service. The scenarios use it to show that readAll and deleteAll
  // stop at the service they were given.
  const auto service = [](const char* name, KeychainQueryParameters p) {
    p.service = name;
    return p;
  };
  // A row shows service and account, then attributes, then the text or its size. Sealed values
  // here are 28 bytes longer than their text: "secret" takes 34, "other" 33 and the empty string
  // 28. The wrapped key takes 114 bytes whatever the value is. After a plain write over a sealed
  // value the item keeps acfl=1 but holds readable text, and its wrapped key is gone.
  const Scenario scenarios[] = {
      {"read of a key never written", {read(plain("a"), nullptr), read(sealed("a"), nullptr)}, {}},
      {"write, then read", {write(plain("a"), "one"), read(plain("a"), "one")}, {"svc/a ak \"one\""}},
      {"a second write replaces the value in place",
       {write(plain("a"), "one"), write(plain("a"), "two"), read(plain("a"), "two")},
       {"svc/a ak \"two\""}},
      {"empty and non-ASCII values",
       {write(plain("a"), ""), read(plain("a"), ""), write(plain("b"), "Grüße ☃"), read(plain("b"), "Grüße ☃")},
       {"svc/a ak \"\"", "svc/b ak \"Grüße ☃\""}},
      {"containsKey",
       {write(plain("a"), "one"), contains(plain("a"), true), contains(plain("b"), false)},
       {"svc/a ak \"one\""}},
      {"delete, and delete of a missing key",
       {write(plain("a"), "one"), write(plain("b"), "two"), remove(plain("a")), read(plain("a"), nullptr),
        remove(plain("a"))},
       {"svc/b ak \"two\""}},
      {"readAll lists the service only",
       {write(plain("a"), "one"), write(plain("b"), "two"), write(service("other", plain("c")), "three"),
        readAll(plain(nullptr), {{"a", "one"}, {"b", "two"}}), readAll(service("empty", plain(nullptr)), {})},
       {"other/c ak \"three\"", "svc/a ak \"one\"", "svc/b ak \"two\""}},
      {"deleteAll empties the service only",
       {write(plain("a"), "one"), write(plain("b"), "two"), write(service("other", plain("c")), "three"),
        removeAll(plain(nullptr)), readAll(plain(nullptr), {})},
       {"other/c ak \"three\""}},
      {"sealed write, then read",
       {write(sealed("a"), "secret"), read(sealed("a"), "secret")},
       {"svc/a ak acfl=1 34 bytes", "svc/fss.wrapped.a ak acfl=1 114 bytes"}},
      {"a second sealed write replaces both items",
       {write(sealed("a"), "one"), write(sealed("a"), "second"), read(sealed("a"), "second")},
       {"svc/a ak acfl=1 34 bytes", "svc/fss.wrapped.a ak acfl=1 114 bytes"}},
      {"the sealed value of the empty string",
       {write(sealed("a"), ""), read(sealed("a"), "")},
       {"svc/a ak acfl=1 28 bytes", "svc/fss.wrapped.a ak acfl=1 114 bytes"}},
      {"sealed readAll opens sealed values; a plain readAll leaves them out",
       {write(sealed("a"), "secret"), write(plain("b"), "open"),
        readAll(sealed(nullptr), {{"a", "secret"}, {"b", "open"}}), readAll(plain(nullptr), {{"b", "open"}})},
       {"svc/a ak acfl=1 34 bytes", "svc/b ak \"open\"", "svc/fss.wrapped.a ak acfl=1 114 bytes"}},
      {"sealed containsKey",
       {write(sealed("a"), "secret"), contains(sealed("a"), true), contains(plain("a"), true),
        contains(sealed("b"), false)},
       {"svc/a ak acfl=1 34 bytes", "svc/fss.wrapped.a ak acfl=1 114 bytes"}},
      {"a sealed delete removes the value and its wrapped key",
       {write(sealed("a"), "secret"), write(sealed("b"), "other"), remove(sealed("a")), read(sealed("a"), nullptr)},
       {"svc/b ak acfl=1 33 bytes", "svc/fss.wrapped.b ak acfl=1 114 bytes"}},
      {"a sealed deleteAll empties the service",
       {write(sealed("a"), "secret"), write(plain("b"), "open"), removeAll(sealed(nullptr)), read(sealed("a"), nullptr),
        readAll(sealed(nullptr), {})},
       {}},
      {"a plain write over a sealed value drops the wrapped key",
       {write(sealed("a"), "secret"), write(plain("a"), "open"), read(plain("a"), "open"), read(sealed("a"), "open")},
       {"svc/a ak acfl=1 \"open\""}},
      {"a sealed write over a plain value seals it",
       {write(plain("a"), "open"), write(sealed("a"), "secret"), read(sealed("a"), "secret")},
       {"svc/a ak acfl=1 34 bytes", "svc/fss.wrapped.a ak acfl=1 114 bytes"}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // Every scenario gets an empty home and an engine of its own, which hide the fixture's.
    // Without them, rows of one scenario would show up in the next.
    testsupport::ScopedHome fresh;
    SecureStorageEngine engine;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) run(engine, scenario.steps[i], "step " + std::to_string(i));
    EXPECT_EQ(passwordRows(), scenario.rows);
  }
}

// ---- a service is required where the call would otherwise reach every item ----

TEST_F(SecureStorageEngineTest, ReadAllAndDeleteAllNeedAServiceAndLeaveOtherServicesAlone) {
  // Stands for an item of another component in the same keychain. It has to survive everything
  // below.
  addItem("installations", "fid", "installation record");
  ASSERT_EQ(engine.write(request("a"), "one").status, errSecSuccess);
  // Without a service either call would reach the items of every service, so both are refused, for
  // plain and sealed requests alike. The last check of the test shows that the refused deletes
  // removed nothing.
  for (auto p : {request(nullptr, std::nullopt), sealedRequest(nullptr, std::nullopt)}) {
    SecureStorageResponse all = engine.readAll(p);
    EXPECT_EQ(all.status, errSecParam);
    EXPECT_TRUE(all.value.isNull());
    EXPECT_EQ(engine.deleteAll(p).status, errSecParam);
  }
  // With its service named, the same delete succeeds and removes only the engine's own item.
  EXPECT_EQ(engine.deleteAll(request(nullptr)).status, errSecSuccess);
  EXPECT_EQ(passwordRows(), (std::vector<std::string>{"installations/fid ak \"installation record\""}));
}

TEST_F(SecureStorageEngineTest, WritesAndDeletesWithoutAServiceTouchOnlyItemsStoredWithoutOne) {
  // Uses the same account as the request below, so only the service tells the two items apart.
  addItem("installations", "a", "installation record");
  const auto noService = request("a", std::nullopt);
  ASSERT_EQ(engine.write(noService, "mine").status, errSecSuccess);
  // The second write must find the item of the first one. If the query merely left the service
  // out, it could match the installation item and overwrite it.
  ASSERT_EQ(engine.write(noService, "mine again").status, errSecSuccess);
  EXPECT_EQ(passwordRows(),
            (std::vector<std::string>{"/a ak \"mine again\"", "installations/a ak \"installation record\""}));
  // The delete is held to the same rule: it takes the item stored without a service and leaves the
  // other one with the same account.
  ASSERT_EQ(engine.deleteItem(noService).status, errSecSuccess);
  EXPECT_EQ(passwordRows(), (std::vector<std::string>{"installations/a ak \"installation record\""}));
}

// ---- plain writes ----

TEST_F(SecureStorageEngineTest, AFailedUpdateIsAnsweredAndKeepsTheValue) {
  ASSERT_EQ(engine.write(request("a"), "one").status, errSecSuccess);
  // Makes the next update fail. The key already exists, so the write below goes through an update.
  SecTestHooks::failNext(SecItemOperation::Update, errSecInteractionNotAllowed);
  EXPECT_EQ(engine.write(request("a"), "two").status, errSecInteractionNotAllowed);
  // The old value must still be readable. A write that deleted the item first and then added it
  // anew would lose the value on such a failure.
  EXPECT_EQ(engine.read(request("a")).value, ns::Value("one"));
  EXPECT_EQ(passwordRows(), (std::vector<std::string>{"svc/a ak \"one\""}));
}

TEST_F(SecureStorageEngineTest, AFailedAddOfANewKeyStoresNothing) {
  // The key is new, so here it is the add that fails. The write must pass the status on and leave
  // no partial item behind.
  SecTestHooks::failNext(SecItemOperation::Add, errSecIO);
  EXPECT_EQ(engine.write(request("a"), "one").status, errSecIO);
  EXPECT_EQ(passwordRows(), std::vector<std::string>{});
}

// An item keeps the level it was written with, so a request naming another level has to find it
// through the fallback searches. Writing under the new level then has to replace the item: a
// single row remains, now at the level of the second write.
TEST_F(SecureStorageEngineTest, AnItemOfAnotherAccessibilityLevelIsFoundAndReplaced) {
  const auto firstUnlock = engineWith(request("a"), [](auto& p) { p.accessibilityLevel = "first_unlock"; });
  const auto unlocked = engineWith(request("a"), [](auto& p) { p.accessibilityLevel = "unlocked"; });
  ASSERT_EQ(engine.write(firstUnlock, "one").status, errSecSuccess);
  EXPECT_EQ(engine.read(unlocked).value, ns::Value("one"));
  EXPECT_EQ(std::get<bool>(engine.containsKey(unlocked)), true);
  ASSERT_EQ(engine.write(unlocked, "two").status, errSecSuccess);
  EXPECT_EQ(passwordRows(), (std::vector<std::string>{"svc/a ak \"two\""}));
  // The passcode level was never used for this item, yet readAll lists it, so the search over
  // other levels holds for whole services too.
  EXPECT_EQ(engine.readAll(engineWith(request(nullptr), [](auto& p) { p.accessibilityLevel = "passcode"; })).value,
            ns::Value(ns::Dictionary{{"a", "two"}}));
}

// The keychain treats the synchronizable and the plain variant as separate items. A write that
// looked at its own variant only would leave two values for one key, and a later read could return
// the stale one.
TEST_F(SecureStorageEngineTest, AWriteReplacesTheOtherSynchronizableVariant) {
  const auto synchronizable = engineWith(request("a"), [](auto& p) { p.isSynchronizable = true; });
  ASSERT_EQ(engine.write(synchronizable, "one").status, errSecSuccess);
  EXPECT_EQ(passwordRows(), (std::vector<std::string>{"svc/a sync ak \"one\""}));
  ASSERT_EQ(engine.write(request("a"), "two").status, errSecSuccess);
  EXPECT_EQ(passwordRows(), (std::vector<std::string>{"svc/a ak \"two\""}));
}

TEST_F(SecureStorageEngineTest, ContainsKeyProbesTheSynchronizableVariantOnlyInTheDataProtectionKeychain) {
  // Added directly as synchronizable, while the requests below do not mention that option.
  addItem("svc", "a", "one", {{kSecAttrSynchronizable, true}});
  EXPECT_EQ(std::get<bool>(engine.containsKey(request("a"))), true);
  EXPECT_EQ(
      std::get<bool>(engine.containsKey(engineWith(request("a"), [](auto& p) { p.usesDataProtectionKeychain = false; }))),
      false);
  // A lookup that fails must come back as an error. Answering false would tell the caller that the
  // key does not exist when the keychain merely could not be asked.
  SecTestHooks::failNext(SecItemOperation::CopyMatching, errSecInteractionNotAllowed);
  auto failed = engine.containsKey(request("a"));
  ASSERT_TRUE(std::holds_alternative<OSSecError>(failed));
  EXPECT_EQ(std::get<OSSecError>(failed).status, errSecInteractionNotAllowed);
}

// ---- descriptive attributes are set, never matched, by writes and deletes ----

TEST_F(SecureStorageEngineTest, AKeyWhoseLabelChangedCanBeWrittenAndDeleted) {
  // Builds requests for the same key that differ only in their label.
  const auto labelled = [](const char* label) { return engineWith(request("a"), [&](auto& p) { p.itemLabel = label; }); };
  ASSERT_EQ(engine.write(labelled("first"), "one").status, errSecSuccess);
  // If the label took part in the search, this write would miss the stored item. It must instead
  // find it by identity and replace both label and value.
  ASSERT_EQ(engine.write(labelled("second"), "two").status, errSecSuccess);
  EXPECT_EQ(passwordRows(), (std::vector<std::string>{"svc/a ak labl=second \"two\""}));
  EXPECT_EQ(engine.read(labelled("second")).value, ns::Value("two"));
  // A write without a label but with a comment and the hidden option must reach the same item too.
  ASSERT_EQ(engine
                .write(engineWith(request("a"),
                            [](auto& p) {
                              p.itemComment = "note";
                              p.isHidden = true;
                            }),
                       "three")
                .status,
            errSecSuccess);
  // The item never had this label. The delete still has to remove it, because a delete matches on
  // identity alone.
  ASSERT_EQ(engine.deleteItem(labelled("third")).status, errSecSuccess);
  EXPECT_EQ(passwordRows(), std::vector<std::string>{});
}

// ---- deletes ----

TEST_F(SecureStorageEngineTest, ADeleteThatFailsIsNotAnsweredAsSuccess) {
  struct Case {
    const char* name;
    bool usesDataProtectionKeychain;
    // In the data-protection keychain a delete takes two passes, one for each synchronizable
    // variant, and outside it just one. A failure in either pass must be reported even when the
    // other succeeds.
    int failingPass;  // 0: the synchronizable pass, 1: the other
  } cases[] = {{"first of two passes", true, 0}, {"second of two passes", true, 1}, {"the only pass", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedHome fresh;
    const auto p = engineWith(request("a"), [&](auto& q) { q.usesDataProtectionKeychain = c.usesDataProtectionKeychain; });
    ASSERT_EQ(engine.write(p, "one").status, errSecSuccess);
    // Hook results are used up in the order they were queued, so a success queued first moves the
    // failure to the second pass.
    if (c.failingPass == 1) SecTestHooks::failNext(SecItemOperation::Delete, errSecSuccess);
    SecTestHooks::failNext(SecItemOperation::Delete, errSecInteractionNotAllowed);
    EXPECT_EQ(engine.deleteItem(p).status, errSecInteractionNotAllowed);
    // Clears whatever is still queued before the deleteAll, so that the failure cannot carry over
    // into it or into the next case.
    SecTestHooks::reset();
    EXPECT_EQ(engine.deleteAll(p).status, errSecSuccess);
  }
}

// ---- protection ----

TEST_F(SecureStorageEngineTest, FlagsWithoutAnAccessibilityWordProtectTheItemAtTheDefaultLevel) {
  // Item "a" names flags but no level and is stored at the default level with flags 1. Item "b"
  // names both and keeps its own level with flags 16. In neither case may the flags be dropped.
  ASSERT_EQ(engine.write(engineWith(request("a"), [](auto& p) { p.accessControlFlags = "userPresence"; }), "one").status,
            errSecSuccess);
  ASSERT_EQ(engine
                .write(engineWith(request("b"),
                            [](auto& p) {
                              p.accessControlFlags = "devicePasscode";
                              p.accessibilityLevel = "first_unlock";
                            }),
                       "two")
                .status,
            errSecSuccess);
  EXPECT_EQ(passwordRows(), (std::vector<std::string>{"svc/a ak acfl=1 \"one\"", "svc/b ck acfl=16 \"two\""}));
  EXPECT_EQ(engine.read(engineWith(request("a"), [](auto& p) { p.accessControlFlags = "userPresence"; })).value,
            ns::Value("one"));
}

TEST_F(SecureStorageEngineTest, AnAccessControlThatCannotBeMadeFailsEveryOperation) {
  // "or" and "and" cannot be combined in one access control, so creating it fails for this text.
  const auto p = engineWith(request("a"), [](auto& q) { q.accessControlFlags = "userPresence, or, and"; });
  SecureStorageResponse w = engine.write(p, "one");
  EXPECT_EQ(w.status, errSecParam);
  ASSERT_TRUE(w.message);
  // rfind with position 0 is a prefix test. The text after the prefix comes from the platform
  // error and is left open.
  EXPECT_EQ(w.message->rfind("Error creating access control: ", 0), 0u) << *w.message;
  EXPECT_EQ(engine.read(p).status, errSecParam);
  EXPECT_EQ(engine.readAll(p).status, errSecParam);
  EXPECT_TRUE(std::holds_alternative<OSSecError>(engine.containsKey(p)));
  // The write must not fall back to storing the value without the protection it asked for.
  EXPECT_EQ(passwordRows(), std::vector<std::string>{});
}

TEST_F(SecureStorageEngineTest, ItemsOfEarlierBuildsStoredWithoutTheirAccessControlStayReadable) {
  // Flags without an accessibility word used to store the item unprotected.
  addItem("svc", "a", "one");
  // Flags without an accessibility word are the condition under which compatibilityQuery provides
  // a search for such unprotected items.
  const auto p = engineWith(request("a"), [](auto& q) { q.accessControlFlags = "userPresence"; });
  EXPECT_EQ(engine.read(p).value, ns::Value("one"));
  EXPECT_EQ(std::get<bool>(engine.containsKey(p)), true);
  // The key is cleared so that readAll covers the service; the old item must turn up there as
  // well.
  EXPECT_EQ(engine.readAll(engineWith(p, [](auto& q) { q.key.reset(); })).value, ns::Value(ns::Dictionary{{"a", "one"}}));
  // Writing the key again brings the old item under protection: its row gains acfl=1, and no
  // unprotected copy stays behind.
  ASSERT_EQ(engine.write(p, "two").status, errSecSuccess);
  EXPECT_EQ(passwordRows(), (std::vector<std::string>{"svc/a ak acfl=1 \"two\""}));
}

// The conflicts are found while a query is being built, so every operation has to turn the
// exception into an errSecParam answer with the exact message, for plain and sealed requests
// alike.
TEST_F(SecureStorageEngineTest, RejectedCombinationsOfOptionsFailEveryOperationWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(KeychainQueryParameters&)> change;
    const char* message;
  } cases[] = {
      {"persistent reference with data", [](auto& p) { p.shouldReturnPersistentReference = true; },
       "Cannot use kSecReturnPersistentRef and kSecReturnData together."},
      {"hidden placeholder", [](auto& p) { p.isHidden = p.isPlaceholder = true; },
       "Cannot use both kSecAttrIsInvisible and kSecAttrIsNegative together."},
  };
  ASSERT_EQ(engine.write(request("a"), "one").status, errSecSuccess);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable hides the helper function of the same name, which is why the sealed option
    // is set by hand below.
    for (bool sealedRequest : {false, true}) {
      auto p = engineWith(request("a"), c.change);
      p.useSecureEnclave = sealedRequest;
      // All five calls run while the list is being built, before the first check. The responses
      // are therefore independent of each other's expectations.
      for (const auto& r :
           {engine.write(p, "two"), engine.read(p), engine.readAll(p), engine.deleteItem(p), engine.deleteAll(p)}) {
        EXPECT_EQ(r.status, errSecParam);
        EXPECT_EQ(r.message, std::optional<std::string>(c.message));
      }
      auto contained = engine.containsKey(p);
      ASSERT_TRUE(std::holds_alternative<OSSecError>(contained));
      EXPECT_EQ(std::get<OSSecError>(contained).message, std::optional<std::string>(c.message));
    }
  }
  // The item written at the start is unchanged, so none of the refused writes and deletes reached
  // the keychain.
  EXPECT_EQ(passwordRows(), (std::vector<std::string>{"svc/a ak \"one\""}));
}

// ---- values that cannot be read are errors, not absences ----

TEST_F(SecureStorageEngineTest, APlainValueThatIsNotTextIsAnError) {
  // These two bytes are not valid UTF-8. The explicit length fixes the value at exactly two bytes.
  addItem("svc", "a", std::string("\xff\xfe", 2));
  for (const auto& p : {request("a"), sealedRequest("a")}) {
    SecureStorageResponse r = engine.read(p);
    // Answering null with success would look like a missing key, and the caller might then
    // overwrite a value that does exist.
    EXPECT_EQ(r.status, errSecDecode);
    EXPECT_TRUE(r.value.isNull());
    // One unreadable value fails the whole listing instead of silently dropping out of it.
    EXPECT_EQ(engine.readAll(engineWith(p, [](auto& q) { q.key.reset(); })).status, errSecDecode);
  }
}

TEST_F(SecureStorageEngineTest, ReadAllListsEachAccountOnceAndNeverAWrappedKey) {
  // Found by the base query and again by the legacy query.
  addItem("svc", "a", "one",
          {{kSecAttrAccessControl, SecAccessControlCreateWithFlags(kSecAttrAccessibleWhenUnlocked, 0, nullptr)}});
  // Stored at a level other than the one requested below, so it takes one of the other-level
  // searches to find it.
  addItem("svc", "b", "two", {{kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlock}});
  // Its account has the prefix of wrapped keys, so it must stay out of the listing even though it
  // belongs to the service.
  addItem("svc", "fss.wrapped.c", "not a value");
  // The accessibility word is needed here: without one legacyQuery returns nothing, and item "a"
  // would not be found twice.
  const auto unlocked = engineWith(request(nullptr), [](auto& p) { p.accessibilityLevel = "unlocked"; });
  EXPECT_EQ(engine.readAll(unlocked).value, ns::Value(ns::Dictionary{{"a", "one"}, {"b", "two"}}));
}

}  // namespace
