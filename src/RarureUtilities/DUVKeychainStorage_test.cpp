/*
 * Drives a keychain store through its asynchronous calls and turns each completion into a plain
 * value: the object, the error and the label of the queue it ran on. The helpers get, set and
 * remove wait for that value, so tests built on them run step by step, while the tests about
 * ordering call the store directly, some with its cache queue held. Results are compared with the
 * store's own answers and with raw SecItem queries that bypass its cache, and SecTestHooks makes
 * chosen keychain calls fail. Decoding needs the test classes registered first, which the fixture
 * and the child process each do for themselves. The last tests start this program again as a child
 * to check what reaches the keychain file between processes.
 */
#include "RarureUtilities/DUVKeychainStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/KeyedArchiver.h"
#include "security/SecItem.h"
#include "security/SecTestHooks.h"
#include "testsupport/Process.h"
#include "testsupport/TestHome.h"

namespace {

// Both labels are compared with Outcome::queue, so renaming a queue in the store fails these tests
// even if the behaviour stays the same.
const std::string kKeychainQueue = "com.duv.KeychainStorage.Keychain";
const std::string kCacheQueue = "com.duv.KeychainStorage.InMemoryCache";
// The stores, items() and the child process must all use this one name, or they would look at
// different items.
const std::string kService = "com.example.tests.keychain";

// Equality goes by the fields, since a token decoded from the keychain is a different instance
// from the one written.
class TestToken : public ns::SecureCoding {
 public:
  std::int64_t status = 0;
  std::string token;
  ns::Date expirationDate;

  static std::shared_ptr<TestToken> make(std::string token) {
    auto t = std::make_shared<TestToken>();
    t->status = 1;
    t->token = std::move(token);
    // A fixed date rather than the current time, so two tokens made from the same string compare
    // equal.
    t->expirationDate = ns::Date{1800000000};
    return t;
  }
  std::string className() const override { return "TestToken"; }
  bool isEqual(const ns::Object& other) const override {
    auto o = dynamic_cast<const TestToken*>(&other);
    return o && o->status == status && o->token == token && o->expirationDate == expirationDate;
  }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override {
    coder.encodeInteger(status, "status");
    coder.encodeObject(token, "token");
    coder.encodeObject(expirationDate, "expirationDate");
  }
  // The keys must match those in encodeWithCoder. A string or date that is absent or of another
  // type leaves the field at its default instead of failing the decode.
  static std::shared_ptr<TestToken> initWithCoder(ns::KeyedUnarchiver& coder) {
    auto t = std::make_shared<TestToken>();
    t->status = coder.decodeIntegerForKey("status");
    const ns::Value token = coder.decodeObjectOfClass(ns::CodingClass::String, "token");
    if (token.isString()) t->token = token.asString();
    const ns::Value date = coder.decodeObjectOfClass(ns::CodingClass::Date, "expirationDate");
    if (date.isDate()) t->expirationDate = date.asDate();
    return t;
  }
};

// Holds a second coded object, so one archive needs two registered classes to decode.
class TestRecord : public ns::SecureCoding {
 public:
  std::string identifier;
  std::shared_ptr<TestToken> token;

  static std::shared_ptr<TestRecord> make(std::string identifier, std::string token) {
    auto r = std::make_shared<TestRecord>();
    r->identifier = std::move(identifier);
    r->token = TestToken::make(std::move(token));
    return r;
  }
  std::string className() const override { return "TestRecord"; }
  bool isEqual(const ns::Object& other) const override {
    auto o = dynamic_cast<const TestRecord*>(&other);
    // Wrapping the pointers in ns::Value compares the tokens by content. Comparing the shared
    // pointers directly would make each decoded record unequal to its original.
    return o && o->identifier == identifier && ns::Value(o->token) == ns::Value(token);
  }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override {
    coder.encodeObject(identifier, "identifier");
    coder.encodeObject(token, "token");
  }
  static std::shared_ptr<TestRecord> initWithCoder(ns::KeyedUnarchiver& coder) {
    auto r = std::make_shared<TestRecord>();
    const ns::Value identifier = coder.decodeObjectOfClass(ns::CodingClass::String, "identifier");
    if (identifier.isString()) r->identifier = identifier.asString();
    r->token = coder.decodeObjectOfClass("TestToken", "token").ifObject<TestToken>();
    return r;
  }
};

// Archives like a record, and its decoding throws.
class BrokenRecord : public ns::SecureCoding {
 public:
  std::string className() const override { return "BrokenRecord"; }
  void encodeWithCoder(ns::KeyedArchiver&) const override {}
};

// An archive is decoded by class name, so this has to run before the first read that misses the
// cache.
void registerClasses() {
  ns::registerCodingClass<TestToken>("TestToken");
  ns::registerCodingClass<TestRecord>("TestRecord");
  // The exception's name and text come back in the error reason that
  // UndecodableItemsFailAndStayUntilReplaced expects, so both places must change together.
  ns::registerCodingClass("BrokenRecord", [](ns::KeyedUnarchiver&) -> std::shared_ptr<ns::SecureCoding> {
    throw ns::Exception(ns::NSInvalidArgumentException, "broken field");
  });
}

// What one completion delivered. For a removal the object stays null, which lets all three
// operations share one type.
struct Outcome {
  ns::Value object;
  std::optional<ns::Error> error;
  std::string queue;
};

// Gives the empty string on a thread that runs no dispatch queue. It describes the calling thread,
// so it has to be called inside the completion.
std::string currentQueueLabel() {
  auto q = dispatch::Queue::current();
  return q ? q->label() : "";
}

// Collects one completion, whichever thread calls it.
class Pending {
 public:
  // The lambda owns the shared state by value, so a completion that comes after wait() gave up and
  // the Pending was destroyed still writes to live memory.
  DUVKeychainStorage::ObjectCompletion object() {
    return [s = s_](ns::Value o, std::optional<ns::Error> e) {
      s->set({std::move(o), std::move(e), currentQueueLabel()});
    };
  }
  DUVKeychainStorage::ErrorCompletion error() {
    return [s = s_](std::optional<ns::Error> e) { s->set({ns::Value(), std::move(e), currentQueueLabel()}); };
  }
  // The predicate also covers a completion that arrived before the wait began. After 20 seconds
  // without one the test fails and gets an empty Outcome instead of hanging. A second completion
  // recorded by then fails it too.
  Outcome wait() {
    std::unique_lock lock(s_->mutex);
    EXPECT_TRUE(s_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !s_->outcomes.empty(); }))
        << "no completion";
    EXPECT_LE(s_->outcomes.size(), 1u) << "completion called more than once";
    return s_->outcomes.empty() ? Outcome{} : s_->outcomes.front();
  }

 private:
  // Outcomes are collected in a vector rather than a single slot, so that a repeated completion
  // shows up as a size of 2 instead of overwriting the first.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Outcome> outcomes;
    void set(Outcome o) {
      std::lock_guard lock(mutex);
      outcomes.push_back(std::move(o));
      cv.notify_all();
    }
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// Blocks the calling thread until the completion has come, so it must not be used inside a
// completion: that would hold a serial queue the answer may need.
Outcome get(DUVKeychainStorage& store, const ns::Value& key, const std::string& cls,
            const std::optional<std::string>& group = std::nullopt) {
  Pending p;
  store.getObjectForKey(key, cls, group, p.object());
  return p.wait();
}

// Object first, then key, as in setObject. Both are ns::Value, so swapped arguments still compile.
Outcome set(DUVKeychainStorage& store, const ns::Value& object, const ns::Value& key,
            const std::optional<std::string>& group = std::nullopt) {
  Pending p;
  store.setObject(object, key, group, p.object());
  return p.wait();
}

Outcome remove(DUVKeychainStorage& store, const ns::Value& key,
               const std::optional<std::string>& group = std::nullopt) {
  Pending p;
  store.removeObjectForKey(key, group, p.error());
  return p.wait();
}

// Gives a readable marker for a missing error and another for an error without a reason, so a
// failed comparison shows which of the two happened.
std::string reasonOf(const std::optional<ns::Error>& error) {
  if (!error) return "<no error>";
  auto it = error->userInfo.find(ns::NSLocalizedFailureReasonErrorKey);
  return it != error->userInfo.end() && it->second.isString() ? it->second.asString() : "<no reason>";
}

// Every item of the service, with its attributes and data.
ns::Array items() {
  // Asks the keychain directly, so the store's cache cannot influence the answer. The match limit
  // makes the result an array, and asking for attributes and data together makes each element a
  // dictionary with both. Any status but success, including that of no match, gives an empty
  // array.
  ns::Value result;
  OSStatus status = SecItemCopyMatching({{kSecClass, kSecClassGenericPassword},
                                         {kSecAttrService, kService},
                                         {kSecMatchLimit, kSecMatchLimitAll},
                                         {kSecReturnAttributes, true},
                                         {kSecReturnData, true}},
                                        &result);
  return status == errSecSuccess ? result.asArray() : ns::Array();
}

// The home is a member and the stores are locals of the test bodies, so the home exists before a
// store is made and outlives it.
class DUVKeychainStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerClasses(); }
  // The hooks are shared by the whole process. Without a reset on both sides, a failure armed but
  // not used up in one test would hit a keychain call of the next.
  void SetUp() override { SecTestHooks::reset(); }
  void TearDown() override { SecTestHooks::reset(); }

  // Holds the store's cache queue until release(): the calls made meanwhile
  // queue up behind it in order.
  void blockCacheQueue(DUVKeychainStorage& store) {
    // The item must exist, because a successful read completes on the cache queue while a read
    // that finds nothing completes on the keychain queue, and waiting there would hold the wrong
    // one.
    ASSERT_FALSE(set(store, "x", "blocker").error);
    // The completion gets its own reference to the semaphore, so it does not depend on the fixture
    // while it waits.
    auto gate = gate_;
    store.getObjectForKey("blocker", ns::CodingClass::String, std::nullopt,
                          [gate](ns::Value, std::optional<ns::Error>) { gate->wait(); });
  }
  // The semaphore starts at 0 and each signal lets one blocked completion through, so every
  // blockCacheQueue needs exactly one release. A signal that comes before the completion waits is
  // counted and not lost. Forgetting it leaves later waits on the store to time out.
  void release() { gate_->signal(); }

  testsupport::ScopedHome home_;
  std::shared_ptr<dispatch::Semaphore> gate_ = std::make_shared<dispatch::Semaphore>(0);
};

// Uses pointer identity to tell where an answer came from: the same instance means the cache, an
// equal but different instance means it was decoded from the keychain.
TEST_F(DUVKeychainStorageTest, WritesReadsAndRemovesThroughTheKeychain) {
  DUVKeychainStorage store(kService);
  auto record = TestRecord::make("vid-1", "secret-token");

  Outcome written = set(store, record, "app1");
  EXPECT_FALSE(written.error) << reasonOf(written.error);
  EXPECT_EQ(written.object.asObject(), record);
  EXPECT_EQ(written.queue, kKeychainQueue);

  Outcome cached = get(store, "app1", "TestRecord");
  EXPECT_EQ(cached.object.asObject(), record) << "answered from the cache";
  EXPECT_EQ(cached.queue, kCacheQueue);

  // Without this the next read would be another cache hit and would prove nothing about the stored
  // data.
  store.resetInMemoryCache();
  Outcome read = get(store, "app1", "TestRecord");
  EXPECT_FALSE(read.error) << reasonOf(read.error);
  ASSERT_TRUE(read.object.ifObject<TestRecord>());
  EXPECT_NE(read.object.asObject(), record) << "decoded from the keychain";
  EXPECT_EQ(read.object, ns::Value(record));
  EXPECT_EQ(read.queue, kCacheQueue);
  // Getting the very instance of the previous read shows that a read from the keychain fills the
  // cache as a write does.
  EXPECT_EQ(get(store, "app1", "TestRecord").object.asObject(), read.object.asObject())
      << "the read refilled the cache";

  ns::Array stored = items();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][kSecAttrAccount], ns::Value("app1"));
  // This is the accessibility the store gives to items it adds itself.
  // WritingTwiceUpdatesTheItemAndKeepsItsAccessibility covers an item that already has another.
  EXPECT_EQ(stored[0][kSecAttrAccessible], ns::Value(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly));
  EXPECT_EQ(ns::KeyedUnarchiver::unarchivedObjectOfClass("TestRecord", stored[0][kSecValueData].asData(), nullptr),
            ns::Value(record));

  Outcome removed = remove(store, "app1");
  EXPECT_FALSE(removed.error) << reasonOf(removed.error);
  EXPECT_EQ(removed.queue, kKeychainQueue);
  // The removal has to clear the cache as well as the keychain, otherwise this read would still
  // return the record.
  Outcome gone = get(store, "app1", "TestRecord");
  EXPECT_TRUE(gone.object.isNull());
  EXPECT_FALSE(gone.error);
  EXPECT_EQ(gone.queue, kKeychainQueue);
  EXPECT_TRUE(items().empty());
}

// Fixtures that switch the home between tests wait for the keychain work a
// test left queued, including work that a completion queued in turn.
TEST_F(DUVKeychainStorageTest, WaitingForQueuedWorkCoversWhatCompletionsQueue) {
  DUVKeychainStorage store(kService);
  blockCacheQueue(store);
  // Written on a store queue and read on the test's thread, hence atomic. Capturing it by
  // reference works because the wait below returns only after the completions have returned.
  std::atomic<bool> readBack{false};
  // The cache queue is held, so this write cannot start before release(). Its completion then
  // calls a read, which does not exist yet when the first work is queued and must still be waited
  // for.
  store.setObject(ns::Value("v"), ns::Value("chained"), std::nullopt, [&](ns::Value, std::optional<ns::Error>) {
    store.resetInMemoryCache();
    store.getObjectForKey("chained", ns::CodingClass::String, std::nullopt,
                          [&](ns::Value object, std::optional<ns::Error>) { readBack = object == ns::Value("v"); });
  });
  release();
  DUVKeychainStorage::waitForQueuedWorkForTesting();
  EXPECT_TRUE(readBack);
}

// Absence is an answer and not a failure: reading gives a null object without an error, and
// removing succeeds.
TEST_F(DUVKeychainStorageTest, AbsentItems) {
  DUVKeychainStorage store(kService);
  Outcome never = get(store, "never", "TestRecord");
  EXPECT_TRUE(never.object.isNull());
  EXPECT_FALSE(never.error);
  Outcome removed = remove(store, "never");
  EXPECT_FALSE(removed.error);
  // The empty string is a key like any other.
  EXPECT_FALSE(set(store, "empty-key", "").error);
  EXPECT_EQ(get(store, "", ns::CodingClass::String).object, ns::Value("empty-key"));
}

TEST_F(DUVKeychainStorageTest, InvalidArgumentsFailOnTheCacheQueue) {
  DUVKeychainStorage store(kService);
  const std::string keyError = "Key must be a non-nil string.";
  struct Case {
    const char* name;
    std::function<Outcome()> call;
    std::string reason;
  };
  // A number or boolean key is a valid ns::Value but not a string, and fails like a null one. The
  // case with a null object and key 7 fixes the order of the checks: the key's error is the one
  // reported.
  const Case cases[] = {
      {"get, nil key", [&] { return get(store, ns::Value(), "TestRecord"); }, keyError},
      {"get, number key", [&] { return get(store, 5, "TestRecord"); }, keyError},
      {"set, nil key", [&] { return set(store, "v", ns::Value()); }, keyError},
      {"set, number key", [&] { return set(store, "v", 1.5); }, keyError},
      {"set, nil object", [&] { return set(store, ns::Value(), "k"); }, "Object must not be nil."},
      {"set, both wrong: the key first", [&] { return set(store, ns::Value(), 7); }, keyError},
      {"remove, nil key", [&] { return remove(store, ns::Value()); }, keyError},
      {"remove, number key", [&] { return remove(store, true); }, keyError},
  };
  for (const auto& c : cases) {
    Outcome o = c.call();
    ASSERT_TRUE(o.error) << c.name;
    EXPECT_EQ(o.error->domain, kDUVKeychainErrorDomain) << c.name;
    EXPECT_EQ(o.error->code, 0) << c.name;
    EXPECT_EQ(reasonOf(o.error), c.reason) << c.name;
    EXPECT_TRUE(o.object.isNull()) << c.name;
    EXPECT_EQ(o.queue, kCacheQueue) << c.name;
  }
  // Arguments are refused before any keychain work, so not even the calls with a good object or a
  // good key leave an item.
  EXPECT_TRUE(items().empty());
}

TEST_F(DUVKeychainStorageTest, KeychainFailuresNameTheFunctionAndStatus) {
  DUVKeychainStorage store(kService);
  // With this item in place, writes to "existing" take the update path and the write to "new"
  // takes the add path, so both can be made to fail.
  ASSERT_FALSE(set(store, TestRecord::make("a", "t"), "existing").error);
  struct Case {
    SecItemOperation operation;
    OSStatus status;
    std::function<Outcome()> call;
    std::string reason;
  };
  // The cases share one store and run in order. Each failed call must leave "existing" untouched,
  // since later cases rely on it. The second case shows that a write begins with a lookup, whose
  // failure ends the write.
  const Case cases[] = {
      {SecItemOperation::CopyMatching, errSecIO,
       [&] {
         // A cached object would be returned without calling SecItemCopyMatching, and the armed
         // failure would then strike a later case instead.
         store.resetInMemoryCache();
         return get(store, "existing", "TestRecord");
       },
       "SecItemCopyMatching (-36)"},
      {SecItemOperation::CopyMatching, errSecInteractionNotAllowed,
       [&] { return set(store, TestRecord::make("b", "t"), "existing"); }, "SecItemCopyMatching (-25308)"},
      {SecItemOperation::Update, errSecIO, [&] { return set(store, TestRecord::make("b", "t"), "existing"); },
       "SecItemUpdate (-36)"},
      {SecItemOperation::Add, errSecDuplicateItem, [&] { return set(store, TestRecord::make("c", "t"), "new"); },
       "SecItemAdd (-25299)"},
      {SecItemOperation::Delete, errSecAuthFailed, [&] { return remove(store, "existing"); }, "SecItemDelete (-25293)"},
  };
  for (const auto& c : cases) {
    // Armed immediately before the call, so that the call's own use of this function is the next
    // one and takes the failure.
    SecTestHooks::failNext(c.operation, c.status);
    Outcome o = c.call();
    EXPECT_EQ(reasonOf(o.error), c.reason);
    // With no error, value_or supplies a default one and the comparison simply fails, where
    // reading an empty optional would be undefined.
    EXPECT_EQ(o.error.value_or(ns::Error()).domain, kDUVKeychainErrorDomain) << c.reason;
    EXPECT_TRUE(o.object.isNull()) << c.reason;
    EXPECT_EQ(o.queue, kKeychainQueue) << c.reason;
  }
  // Nothing of the failed calls reached the keychain.
  store.resetInMemoryCache();
  EXPECT_EQ(get(store, "existing", "TestRecord").object, ns::Value(TestRecord::make("a", "t")));
  EXPECT_TRUE(get(store, "new", "TestRecord").object.isNull());
}

TEST_F(DUVKeychainStorageTest, UndecodableItemsFailAndStayUntilReplaced) {
  DUVKeychainStorage store(kService);
  // The store's own base query plus data makes an item the store will find, while its cache knows
  // nothing of it.
  const ns::Dictionary query = store.keychainQueryWithKey("garbage", std::nullopt);
  ns::Dictionary add = query;
  add[kSecValueData] = ns::Data{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'};
  ASSERT_EQ(SecItemAdd(add, nullptr), errSecSuccess);

  Outcome o = get(store, "garbage", "TestRecord");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->domain, ns::NSCocoaErrorDomain) << "the unarchiver's error, unchanged";
  EXPECT_EQ(o.error->code, ns::NSCoderReadCorruptError);
  EXPECT_EQ(o.queue, kKeychainQueue);
  // A read that cannot decode an item leaves it in place; it does not delete it.
  EXPECT_EQ(items().size(), 1u);

  // What a decoder throws becomes the decoding error.
  ASSERT_FALSE(set(store, std::make_shared<BrokenRecord>(), "broken").error);
  // The write cached the object, and a cache hit would return it without ever running the decoder
  // that throws.
  store.resetInMemoryCache();
  o = get(store, "broken", "BrokenRecord");
  EXPECT_EQ(reasonOf(o.error), "Failed to decode keychain item: NSInvalidArgumentException: broken field");
  EXPECT_EQ(o.error.value_or(ns::Error()).code, 0);

  // A later write replaces the bad item.
  ASSERT_FALSE(set(store, TestRecord::make("ok", "t"), "garbage").error);
  store.resetInMemoryCache();
  EXPECT_EQ(get(store, "garbage", "TestRecord").object, ns::Value(TestRecord::make("ok", "t")));
}

TEST_F(DUVKeychainStorageTest, ObjectsThatCannotBeArchivedAreErrors) {
  DUVKeychainStorage store(kService);
  struct Case {
    const char* name;
    ns::Value object;
    std::string objectClass;
  };
  // The second object's data alone is kMaxBytes long, so the archive around it exceeds the limit.
  // Refusing it at write time avoids an item that every later read would reject.
  const Case cases[] = {
      {"not secure coding", std::make_shared<ns::ErrorObject>(ns::Error("d", 1)), "NSError"},
      // Stored, it could never be read back.
      {"larger than an archive is read", ns::Data(ns::KeyedUnarchiver::kMaxBytes), ns::CodingClass::Data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = set(store, c.object, "k");
    ASSERT_TRUE(o.error);
    // The archiver's error arrives with its own code, not as a keychain error with code 0.
    EXPECT_EQ(o.error->code, ns::NSCoderInvalidValueError);
    EXPECT_EQ(o.queue, kKeychainQueue);
    EXPECT_TRUE(items().empty());
    EXPECT_TRUE(get(store, "k", c.objectClass).object.isNull()) << "nothing cached";
  }
}

// A cached object is an answer only for the class it belongs to.
TEST_F(DUVKeychainStorageTest, CachedObjectOfAnotherClassIsAMiss) {
  DUVKeychainStorage store(kService);
  auto token = TestToken::make("t");
  ASSERT_FALSE(set(store, token, "k").error);

  // The cache holds a token under this key. Matching by key alone would hand that token to a
  // caller who asked for a record, with no error at all.
  Outcome wrong = get(store, "k", "TestRecord");
  EXPECT_TRUE(wrong.object.isNull());
  ASSERT_TRUE(wrong.error) << "decoded from the keychain as the class asked for";
  EXPECT_EQ(wrong.error->code, ns::NSCoderReadCorruptError);

  // The same instance comes back, so the failed read for the other class did not drop or replace
  // the cached token.
  EXPECT_EQ(get(store, "k", "TestToken").object.asObject(), token) << "still cached for its own class";
}

// The cache holds only what the keychain holds.
TEST_F(DUVKeychainStorageTest, FailedWriteIsNotCached) {
  DUVKeychainStorage store(kService);
  auto first = TestRecord::make("first", "t1");
  ASSERT_FALSE(set(store, first, "k").error);

  // The key already has an item, so the write goes through SecItemUpdate; the second half uses a
  // new key and therefore SecItemAdd.
  SecTestHooks::failNext(SecItemOperation::Update, errSecIO);
  ASSERT_TRUE(set(store, TestRecord::make("second", "t2"), "k").error);
  // The failed write had already taken the first object out of the cache, so this answer is
  // decoded from the keychain and is compared by content.
  EXPECT_EQ(get(store, "k", "TestRecord").object, ns::Value(first));

  SecTestHooks::failNext(SecItemOperation::Add, errSecIO);
  ASSERT_TRUE(set(store, TestRecord::make("never", "t"), "other").error);
  Outcome o = get(store, "other", "TestRecord");
  EXPECT_TRUE(o.object.isNull());
  EXPECT_FALSE(o.error);
}

// A read called after a write answers the written object, never the one the
// cache held before.
TEST_F(DUVKeychainStorageTest, ReadAfterWriteSeesTheNewObject) {
  DUVKeychainStorage store(kService);
  ASSERT_FALSE(set(store, TestRecord::make("old", "t"), "k").error);
  auto fresh = TestRecord::make("new", "t");
  // Both calls are made before either is waited for. The write drops the old cached object first,
  // so the read misses the cache and queues behind the write on the keychain queue.
  Pending write, read;
  store.setObject(fresh, "k", std::nullopt, write.object());
  store.getObjectForKey("k", "TestRecord", std::nullopt, read.object());
  EXPECT_FALSE(write.wait().error);
  EXPECT_EQ(read.wait().object, ns::Value(fresh));
}

// A read that misses the cache and finishes after a later write or removal
// of the same key must not put the older object back into the cache.
TEST_F(DUVKeychainStorageTest, ReadRacingALaterChangeDoesNotRefillTheCache) {
  auto newer = TestRecord::make("newer", "t2");
  struct Case {
    const char* name;
    bool removes;
    ns::Value expected;
  };
  const Case cases[] = {{"remove", true, ns::Value()}, {"write", false, ns::Value(newer)}};
  for (const auto& c : cases) {
    // A new store for each case starts with an empty cache and an unblocked queue, although both
    // cases use the same service and key.
    DUVKeychainStorage store(kService);
    ASSERT_FALSE(set(store, TestRecord::make("older", "t1"), "k").error);
    store.resetInMemoryCache();

    // With the queue held, the read and the change are both called before either starts. The
    // change is therefore already known as the later call when the read's result comes back.
    blockCacheQueue(store);
    Pending read, change;
    store.getObjectForKey("k", "TestRecord", std::nullopt, read.object());
    if (c.removes) {
      store.removeObjectForKey("k", std::nullopt, change.error());
    } else {
      store.setObject(newer, "k", std::nullopt, change.object());
    }
    release();
    // The read was called first, so it rightly answers the older object. Only putting that object
    // into the cache would be wrong.
    EXPECT_EQ(read.wait().object, ns::Value(TestRecord::make("older", "t1"))) << c.name;
    EXPECT_FALSE(change.wait().error) << c.name;

    // If the older object had been cached again, it would be returned here instead of nothing
    // after the removal, or instead of the newer record after the write.
    Outcome after = get(store, "k", "TestRecord");
    EXPECT_EQ(after.object, c.expected) << c.name;
    EXPECT_FALSE(after.error) << c.name;
  }
}

TEST_F(DUVKeychainStorageTest, WritingTwiceUpdatesTheItemAndKeepsItsAccessibility) {
  DUVKeychainStorage store(kService);
  // An item made elsewhere with another accessibility.
  ns::Dictionary add = store.keychainQueryWithKey("k", std::nullopt);
  // Differs from the value the store gives to new items, so finding it unchanged at the end shows
  // that an update does not rewrite the attribute.
  add[kSecAttrAccessible] = kSecAttrAccessibleWhenUnlocked;
  add[kSecValueData] = *ns::KeyedArchiver::archivedDataWithRootObject(TestRecord::make("a", "t"), nullptr);
  ASSERT_EQ(SecItemAdd(add, nullptr), errSecSuccess);

  ASSERT_FALSE(set(store, TestRecord::make("b", "t"), "k").error);
  ASSERT_FALSE(set(store, TestRecord::make("c", "t"), "k").error);
  ns::Array stored = items();
  // Both writes must have updated the existing item; a delete followed by an add would also leave
  // one item, but with the store's own accessibility.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][kSecAttrAccessible], ns::Value(kSecAttrAccessibleWhenUnlocked));
  store.resetInMemoryCache();
  EXPECT_EQ(get(store, "k", "TestRecord").object, ns::Value(TestRecord::make("c", "t")));
}

TEST_F(DUVKeychainStorageTest, CacheHoldsAtMostItsLimit) {
  // The cache is passed in so that the test can look into the same one the store uses.
  auto cache = std::make_shared<DUVKeychainStorageCache>(DUVKeychainStorage::kDefaultCacheCountLimit);
  DUVKeychainStorage store(kService, cache);
  // Six keys, "0" to "5", go into a cache of five, so storing "5" pushes out "0", the one unused
  // for longest.
  for (int i = 0; i < 6; ++i)
    ASSERT_FALSE(set(store, TestRecord::make(std::to_string(i), "t"), std::to_string(i)).error);
  // The last fill runs on the cache queue after the completion; a read queued there follows it.
  get(store, "5", "TestRecord");
  EXPECT_EQ(cache->count(), 5u);
  EXPECT_TRUE(cache->objectForKey("0").isNull()) << "the least recently used went first";
  // Eviction must not lose data. The cache holds 5, 4, 3, 2, 1 at this point, so reading "0"
  // misses and evicts "1", reading "1" then evicts "2", and so on: all six answers come from the
  // keychain.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(get(store, std::to_string(i), "TestRecord").object, ns::Value(TestRecord::make(std::to_string(i), "t")));
  }
  EXPECT_LE(cache->count(), 5u);
}

TEST_F(DUVKeychainStorageTest, AccessGroupsSeparateItems) {
  DUVKeychainStorage store(kService);
  ASSERT_FALSE(set(store, "in g1", "k", std::string("g1")).error);
  // Emptied before each read so that the answer comes from the keychain, where the access group is
  // part of the query.
  store.resetInMemoryCache();
  EXPECT_TRUE(get(store, "k", ns::CodingClass::String, std::string("g2")).object.isNull());
  store.resetInMemoryCache();
  EXPECT_EQ(get(store, "k", ns::CodingClass::String, std::string("g1")).object, ns::Value("in g1"));
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0][kSecAttrAccessGroup], ns::Value("g1"));
}

// ---- another process ----

// Runs in a child process started by AnotherProcessSharesTheKeychainFile;
// skipped otherwise.
TEST(DUVKeychainStorageChildProcess, Run) {
  const char* role = std::getenv("DUV_KEYCHAIN_TEST_CHILD_ROLE");
  const char* home = std::getenv("DUV_KEYCHAIN_TEST_CHILD_HOME");
  if (!role || !home) GTEST_SKIP() << "runs only as the child of another test";
  // Has to come before the store is used, so that the child works on the parent's keychain file
  // and not on its own.
  setenv("TARVOLEN_HOME", home, 1);
  // This test has no fixture, so SetUpTestSuite does not register the classes here.
  registerClasses();
  DUVKeychainStorage store(kService);
  const std::string r = role;
  if (r == "write") {
    Outcome o = set(store, TestRecord::make("from-child", "child-token"), "shared");
    EXPECT_FALSE(o.error) << reasonOf(o.error);
  } else if (r == "write-many-and-exit") {
    // Called, not waited for: the process ends right after, as an app that
    // saves and quits.
    for (int i = 0; i < 40; ++i) {
      store.setObject(TestRecord::make("saved " + std::to_string(i), "t"), std::to_string(i), std::nullopt,
                      [](ns::Value, std::optional<ns::Error>) {});
    }
    // std::exit does not destroy local objects, so the store's destructor plays no part: the
    // writes are kept only by the wait in the process's ordered end. The status is 0 whatever
    // became of them, which is why the parent reads the items back.
    std::exit(0);
  } else if (r == "expect-absent") {
    Outcome o = get(store, "shared", "TestRecord");
    EXPECT_TRUE(o.object.isNull());
    EXPECT_FALSE(o.error) << reasonOf(o.error);
  } else {
    // A misspelled role fails the child, and with it the parent's check of the exit status,
    // instead of passing without testing anything.
    FAIL() << "unknown role " << r;
  }
}

// Starts this test program again as a child that plays `role` on the keychain
// file of `home`; answers its exit status.
int runChild(const std::string& role, const std::string& home) {
  // The name given below must stay equal to the suite and test name of the child test above.
  testsupport::SpawnOptions options;
  options.environment = {{"DUV_KEYCHAIN_TEST_CHILD_ROLE", role}, {"DUV_KEYCHAIN_TEST_CHILD_HOME", home}};
  return testsupport::runTestProgram("DUVKeychainStorageChildProcess.Run", {}, options);
}

// Items saved just before the process ends are in the keychain file: the
// end waits for the writes called before it.
TEST_F(DUVKeychainStorageTest, ItemsSavedJustBeforeTheProcessEndsAreKept) {
  ASSERT_EQ(runChild("write-many-and-exit", home_.path()), 0);
  DUVKeychainStorage store(kService);
  // The count and the "saved" texts must match the child's loop. This store is created after the
  // child has ended, so its cache is empty and the answers come from the file.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(get(store, std::to_string(i), "TestRecord").object,
              ns::Value(TestRecord::make("saved " + std::to_string(i), "t")))
        << "item " << i << " was lost";
  }
}

TEST_F(DUVKeychainStorageTest, AnotherProcessSharesTheKeychainFile) {
  DUVKeychainStorage store(kService);
  // The store here is made before the child writes, so the read that follows shows that it sees
  // changes another process made to the file later.
  ASSERT_EQ(runChild("write", home_.path()), 0);
  Outcome o = get(store, "shared", "TestRecord");
  EXPECT_EQ(o.object, ns::Value(TestRecord::make("from-child", "child-token"))) << reasonOf(o.error);

  ASSERT_FALSE(remove(store, "shared").error);
  EXPECT_TRUE(get(store, "shared", "TestRecord").object.isNull());
  // The child starts with an empty cache of its own, so finding nothing means that the parent's
  // removal reached the shared file.
  EXPECT_EQ(runChild("expect-absent", home_.path()), 0);
}

}  // namespace
