// The secure-storage channels driven from the Dart side with the standard
// codec's bytes, on a real keychain file.

#include "secure_storage_darwin/SecureStorageDarwinPlugin.h"

#include <gtest/gtest.h>

#include <atomic>

#include "dispatch/Dispatch.h"
#include "flutter/FlutterAppDelegate.h"
#include "flutter/FlutterEngine.h"
#include "secure_storage_darwin/SecureStorageTestSupport.h"
#include "security/SecTestHooks.h"
#include "testsupport/TestHome.h"

namespace {

using Kind = FlutterDartSide::MethodReply::Kind;
using securestoragetest::passwordRows;

// The standard codec's form of a short string (below 254 bytes).
void appendString(ns::Data& out, const std::string& s) {
  // 7 is the codec's tag for a string, and a single length byte follows it. The cast would cut a
  // size of 300 to 44, and the reader would take the remaining bytes for the next value.
  out.push_back(7);
  out.push_back(static_cast<std::uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// An error triple as text: code | message | details.
std::string triple(const FlutterError& e) {
  return e.code() + " | " + e.message().value_or("<none>") + " | " + e.details().description();
}
std::string triple(const std::string& code, const std::string& message, const ns::Value& details = {}) {
  return triple(FlutterError(code, message, details));
}

// Puts the options map beside the top-level arguments. A given map replaces the default as a
// whole, so a case with further options must name accountName again.
ns::Dictionary args(ns::Dictionary top, ns::Dictionary options = {{"accountName", "svc"}}) {
  top["options"] = std::move(options);
  return top;
}

// Registers the plugin on an engine of the test's own, so a call passes through codec, channel,
// queue and keychain. Members are destroyed in reverse order, so the home goes last, after the
// engine reference that was made inside it.
class SecureStoragePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SecTestHooks::reset();
    FlutterAppDelegate::setApplicationDelegate(app);
    SecureStorageDarwinPlugin::registerWith(engine->registrarForPlugin("SecureStorageDarwinPlugin"));
  }
  void TearDown() override {
    FlutterAppDelegate::setApplicationDelegate(nullptr);
    // Replies are scheduled on the main queue; what still waits there runs now, while the
    // fixture's members exist, and not during a later test.
    dispatch::runloop::drainMain();
    SecTestHooks::reset();
  }

  FlutterDartSide::MethodReply call(const std::string& method, const ns::Value& arguments = {}) {
    return engine->dartSide().invokeMethod(kSecureStorageMethodChannelName, method, arguments);
  }
  // For calls that must succeed. It uses EXPECT because ASSERT cannot leave a function that
  // returns a value; after a failure the caller goes on with whatever result the reply holds.
  ns::Value success(const std::string& method, const ns::Value& arguments = {}) {
    auto reply = call(method, arguments);
    EXPECT_EQ(reply.kind, Kind::Success) << method << ": " << (reply.error ? reply.error->description() : "");
    return reply.result;
  }
  std::vector<ns::Value> events() { return engine->dartSide().eventsOn(kSecureStorageEventChannelName); }

  testsupport::ScopedHome home;
  std::shared_ptr<FlutterEngine> engine = FlutterEngine::create();
  std::shared_ptr<FlutterAppDelegate> app = std::make_shared<FlutterAppDelegate>();
};

TEST_F(SecureStoragePluginTest, BytesOfTheStandardCodecInAndOut) {
  // write {"key": "k", "value": "v", "options": {"accountName": "svc"}}
  ns::Data write;
  // A method call is the method name followed by its arguments. 13 opens a map and the next byte
  // counts its entries: 3 here, 1 for the nested options.
  appendString(write, "write");
  write.insert(write.end(), {13, 3});
  appendString(write, "key");
  appendString(write, "k");
  appendString(write, "value");
  appendString(write, "v");
  appendString(write, "options");
  write.insert(write.end(), {13, 1});
  appendString(write, "accountName");
  appendString(write, "svc");
  // The first 0 opens a success envelope and the second is null, the result of a write. The read
  // below answers 0 and then the string form 7, 1, 'v'.
  EXPECT_EQ(engine->dartSide().sendAndWait(kSecureStorageMethodChannelName, write), (ns::Data{0, 0}));

  ns::Data read;
  appendString(read, "read");
  read.insert(read.end(), {13, 2});
  appendString(read, "key");
  appendString(read, "k");
  appendString(read, "options");
  read.insert(read.end(), {13, 1});
  appendString(read, "accountName");
  appendString(read, "svc");
  EXPECT_EQ(engine->dartSide().sendAndWait(kSecureStorageMethodChannelName, read), (ns::Data{0, 7, 1, 'v'}));

  // Bytes that are no method call are answered with an error envelope, and the channel goes on.
  EXPECT_EQ(
      engine->dartSide().sendAndWait(kSecureStorageMethodChannelName, ns::Data{7, 200, 'x'}).value_or(ns::Data{}).at(0),
      1);
  // The rejected bytes announced a string of 200 bytes but held one. Repeating the earlier read
  // shows that channel and stored value both came through.
  EXPECT_EQ(engine->dartSide().sendAndWait(kSecureStorageMethodChannelName, read), (ns::Data{0, 7, 1, 'v'}));
}

TEST_F(SecureStoragePluginTest, EveryMethodPlainAndSealed) {
  // Plain and sealed requests must answer alike. The second round starts on an empty keychain
  // because the first ends with the row check below.
  for (const char* sealed : {"false", "true"}) {
    SCOPED_TRACE(sealed);
    const ns::Dictionary options{{"accountName", "svc"}, {"useSecureEnclave", sealed}};
    EXPECT_EQ(success("write", args({{"key", "a"}, {"value", "one"}}, options)), ns::Value());
    EXPECT_EQ(success("write", args({{"key", "b"}, {"value", "two"}}, options)), ns::Value());
    EXPECT_EQ(success("read", args({{"key", "a"}}, options)), ns::Value("one"));
    EXPECT_EQ(success("read", args({{"key", "missing"}}, options)), ns::Value());
    EXPECT_EQ(success("containsKey", args({{"key", "a"}}, options)), ns::Value(true));
    EXPECT_EQ(success("readAll", args({}, options)), ns::Value(ns::Dictionary{{"a", "one"}, {"b", "two"}}));
    EXPECT_EQ(success("delete", args({{"key", "a"}}, options)), ns::Value());
    EXPECT_EQ(success("containsKey", args({{"key", "a"}}, options)), ns::Value(false));
    EXPECT_EQ(success("deleteAll", args({}, options)), ns::Value());
    EXPECT_EQ(success("readAll", args({}, options)), ns::Value(ns::Dictionary{}));
    // readAll leaves the wrapped keys out, so its empty map would not show whether they are gone.
    // The raw rows do: in the sealed round deleteAll must also take the companion of "b".
    EXPECT_EQ(passwordRows(), std::vector<std::string>{});
  }
}

TEST_F(SecureStoragePluginTest, MissingParameters) {
  // Each case leaves out a required part or gives it as another kind: an array in place of the
  // map, 5 or null as value, true as key, 7 as accountName, a text in place of the options.
  struct Case {
    const char* method;
    ns::Value arguments;
    const char* message;
  } cases[] = {
      {"read", args({}), "read requires key parameter"},
      {"read", ns::Value(ns::Array{"key", "a"}), "read requires key parameter"},
      {"write", args({{"key", "a"}}), "write requires key and value parameters"},
      {"write", args({{"key", "a"}, {"value", 5}}), "write requires key and value parameters"},
      {"write", args({{"key", "a"}, {"value", nullptr}}), "write requires key and value parameters"},
      {"write", args({{"value", "v"}}), "write requires key and value parameters"},
      {"delete", args({{"key", true}}), "delete requires key parameter"},
      {"containsKey", args({}), "containsKey requires key parameter"},
      {"readAll", ns::Value(), "readAll requires accountName option"},
      {"readAll", args({}, {{"accountName", 7}}), "readAll requires accountName option"},
      {"deleteAll", args({}, {}), "deleteAll requires accountName option"},
      {"deleteAll", ns::Dictionary{{"options", "accountName"}}, "deleteAll requires accountName option"},
  };
  // Another component's item, which a call without a service must not reach.
  ASSERT_EQ(SecItemAdd({{kSecClass, kSecClassGenericPassword},
                        {kSecAttrService, "installations"},
                        {kSecAttrAccount, "fid"},
                        {kSecValueData, securestoragetest::bytes("record")}},
                       nullptr),
            errSecSuccess);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.arguments.description());
    auto reply = call(c.method, c.arguments);
    ASSERT_EQ(reply.kind, Kind::Error);
    EXPECT_EQ(triple(*reply.error), triple(std::string(kSecureStorageMissingParameterCode), c.message));
  }
  // Still the one foreign row: no rejected deleteAll removed it and no rejected write added
  // another.
  EXPECT_EQ(passwordRows(), std::vector<std::string>{"installations/fid ak \"record\""});
}

// Tells three message forms apart: "Code: n, Message: text" for a status with a text, "Unknown
// security result code: n" for one without, and the bare text from containsKey. The first three
// cases inject a failure into a keychain operation; the last three arrange nothing, because their
// combination of options is itself refused.
TEST_F(SecureStoragePluginTest, SecurityErrorsCarryTheStatusAndItsText) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* method;
    ns::Dictionary options;
    std::string message;
    std::int64_t status;
  } cases[] = {
      {"a keychain status",
       [] { SecTestHooks::failNext(SecItemOperation::CopyMatching, errSecInteractionNotAllowed); },
       "read",
       {{"accountName", "svc"}},
       "Code: -25308, Message: User interaction is not allowed.",
       -25308},
      {"a status without a text",
       [] { SecTestHooks::failNext(SecItemOperation::Update, -61); },
       "write",
       {{"accountName", "svc"}},
       "Unknown security result code: -61",
       -61},
      {"containsKey answers the bare text",
       [] { SecTestHooks::failNext(SecItemOperation::CopyMatching, errSecInteractionNotAllowed); },
       "containsKey",
       {{"accountName", "svc"}},
       "User interaction is not allowed.",
       -25308},
      {"a persistent reference with data",
       [] {},
       "read",
       {{"accountName", "svc"}, {"persistentReference", "true"}},
       "Code: -50, Message: Cannot use kSecReturnPersistentRef and kSecReturnData together.",
       -50},
      {"the same through containsKey",
       [] {},
       "containsKey",
       {{"accountName", "svc"}, {"persistentReference", "true"}},
       "Cannot use kSecReturnPersistentRef and kSecReturnData together.",
       -50},
      {"a hidden placeholder",
       [] {},
       "delete",
       {{"accountName", "svc"}, {"isHidden", "true"}, {"isPlaceholder", "true"}},
       "Code: -50, Message: Cannot use both kSecAttrIsInvisible and kSecAttrIsNegative together.",
       -50},
  };
  ASSERT_EQ(success("write", args({{"key", "a"}, {"value", "one"}})), ns::Value());
  // containsKey probes without asking for data, yet it refuses the persistent reference too: the
  // engine validates the parameters as they arrived, before its probes turn data off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto reply = call(c.method, args({{"key", "a"}, {"value", "two"}}, c.options));
    // Disarms a failure the call did not use up, so that it cannot strike in the next case.
    SecTestHooks::reset();
    ASSERT_EQ(reply.kind, Kind::Error);
    EXPECT_EQ(triple(*reply.error), triple(std::string(kSecureStorageSecurityErrorCode), c.message, c.status));
  }
  // The failed write carried "two" and the refused delete named this key, so "one" shows that
  // neither changed the item.
  EXPECT_EQ(success("read", args({{"key", "a"}})), ns::Value("one"));
}

// The wrapped key of a sealed value "k" is kept under the account
// "fss.wrapped.k": a key of the Dart side in that namespace would read,
// overwrite or delete it, and the sealed value could never be opened again.
TEST_F(SecureStoragePluginTest, KeysInTheWrappedKeyNamespaceAreRefused) {
  const ns::Dictionary sealed{{"accountName", "svc"}, {"useSecureEnclave", "true"}};
  ASSERT_EQ(success("write", args({{"key", "token"}, {"value", "secret"}}, sealed)), ns::Value());
  const std::string reserved =
      "Keys beginning with \"fss.wrapped.\" are reserved for the wrapped keys of sealed values.";
  // The committed companion of "token", the bare prefix, and the account of a staged key. With two
  // option maps and four methods that makes 24 calls, each refused with -50 whether or not the
  // request is sealed.
  for (const char* key : {"fss.wrapped.token", "fss.wrapped.", "fss.wrapped.\x01staged\x01token"}) {
    for (const auto& options : {ns::Dictionary{{"accountName", "svc"}}, sealed}) {
      for (const char* method : {"write", "read", "delete", "containsKey"}) {
        SCOPED_TRACE(std::string(method) + " " + key + " " + ns::Value(options).description());
        auto reply = call(method, args({{"key", key}, {"value", "forged"}}, options));
        ASSERT_EQ(reply.kind, Kind::Error);
        const std::string message = std::string(method) == "containsKey" ? reserved : "Code: -50, Message: " + reserved;
        EXPECT_EQ(triple(*reply.error), triple(std::string(kSecureStorageSecurityErrorCode), message, -50));
      }
    }
  }
  // The value still opens, so its wrapped key was neither replaced nor removed, and the listing
  // below names "token" without its companion.
  EXPECT_EQ(success("read", args({{"key", "token"}}, sealed)), ns::Value("secret"));
  EXPECT_EQ(success("readAll", args({}, sealed)), ns::Value(ns::Dictionary{{"token", "secret"}}));
}

TEST_F(SecureStoragePluginTest, OptionsOfAnotherKindCountAsAbsent) {
  // "synchronizable" as a boolean is absent; "usesDataProtectionKeychain" is false only for exactly "false".
  EXPECT_EQ(success("write", args({{"key", "a"}, {"value", "one"}},
                                  {{"accountName", "svc"}, {"synchronizable", true}, {"label", 3}})),
            ns::Value());
  EXPECT_EQ(passwordRows(), std::vector<std::string>{"svc/a ak \"one\""});
  // "False" is not "false", so the data-protection keychain stays in use and delete makes two
  // passes, the synchronizable variant first. The injected failure hits that pass; the second
  // still runs and removes the row, and the reply reports the earlier failure.
  SecTestHooks::failNext(SecItemOperation::Delete, errSecInteractionNotAllowed);
  auto reply = call("delete", args({{"key", "a"}}, {{"accountName", "svc"}, {"usesDataProtectionKeychain", "False"}}));
  ASSERT_EQ(reply.kind, Kind::Error) << "two delete passes, the first failing";
  EXPECT_EQ(passwordRows(), std::vector<std::string>{});
  // Called directly because a reply would not show these fields. "yes" leaves isHidden false, and
  // without accountName the service stays empty. The first call gets an authentication context;
  // the second, whose options hold accountName alone, gets none.
  const auto [params, value] = SecureStorageDarwinPlugin::parseCall(FlutterMethodCall{
      "write", args({{"key", "k"}, {"value", "v"}},
                    {{"usesDataProtectionKeychain", "false"}, {"useSecureEnclave", "true"}, {"isHidden", "yes"}})});
  EXPECT_FALSE(params.usesDataProtectionKeychain);
  EXPECT_TRUE(isTrue(params.useSecureEnclave));
  EXPECT_FALSE(params.isHidden);
  EXPECT_FALSE(params.service);
  ASSERT_TRUE(params.authenticationContext);
  EXPECT_EQ(params.authenticationContext->touchIDAuthenticationAllowableReuseDuration(), 30);
  EXPECT_EQ(value, std::optional<std::string>("v"));
  EXPECT_FALSE(SecureStorageDarwinPlugin::parseCall(FlutterMethodCall{"read", args({{"key", "k"}})})
                   .first.authenticationContext);
}

// Method names are matched with their case, so "READ" is as unknown as an invented name. The
// availability query works without arguments.
TEST_F(SecureStoragePluginTest, UnknownMethodsAreNotImplemented) {
  EXPECT_EQ(call("readEverything", args({})).kind, Kind::NotImplemented);
  EXPECT_EQ(call("READ", args({{"key", "a"}})).kind, Kind::NotImplemented);
  EXPECT_EQ(success("isProtectedDataAvailable"), ns::Value(true));
}

TEST_F(SecureStoragePluginTest, RepliesArriveInCallOrder) {
  std::vector<std::shared_ptr<FlutterDartSide::PendingReply>> pending;
  const auto codec = FlutterStandardMethodCodec::sharedInstance();
  for (int i = 0; i < 40; ++i) {
    // Forty calls go out without waiting, in turn a write, an availability query, a read and an
    // unknown method, so that calls with no keychain work get the chance to overtake the others.
    // For i = 6 the call is a read of "k1".
    const std::string key = "k" + std::to_string(i % 5);
    const FlutterMethodCall calls[] = {{"write", args({{"key", key}, {"value", "v" + std::to_string(i)}})},
                                       {"isProtectedDataAvailable", {}},
                                       {"read", args({{"key", key}})},
                                       {"nothing", {}}};
    const auto& c = calls[i % 4];
    pending.push_back(engine->dartSide().send(kSecureStorageMethodChannelName, codec->encodeMethodCall(c)));
  }
  // Whenever the main queue has run, the replies that are in are the first ones.
  bool inOrder = true;
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] {
    // done counts the finished replies from the front. A finished one behind that point has
    // overtaken an earlier call and clears inOrder for good: with replies 0, 1 and 3 in, done is 2
    // and reply 3 fails the check.
    std::size_t done = 0;
    while (done < pending.size() && pending[done]->isDone()) ++done;
    for (std::size_t i = done; i < pending.size(); ++i) inOrder = inOrder && !pending[i]->isDone();
    return done == pending.size();
  }));
  EXPECT_TRUE(inOrder);
  for (std::size_t i = 0; i < pending.size(); ++i) EXPECT_FALSE(pending[i]->wasDropped()) << i;
}

TEST_F(SecureStoragePluginTest, EveryReplyComesOnTheMainThreadInCallOrder) {
  // Calls the plugin without channel or codec, so that the callback itself can record its thread.
  // The calls mix successes, a read without a key and an unknown method, to cover different ways
  // to a reply.
  auto plugin = std::make_shared<SecureStorageDarwinPlugin>();
  std::vector<int> order;
  std::atomic<int> offMain{0};
  const FlutterMethodCall calls[] = {{"write", args({{"key", "a"}, {"value", "1"}})},
                                     {"readAll", args({})},
                                     {"isProtectedDataAvailable", {}},
                                     {"read", args({})},
                                     {"containsKey", args({{"key", "a"}})},
                                     {"unknown", {}},
                                     {"delete", args({{"key", "a"}})},
                                     {"deleteAll", args({})}};
  const int count = static_cast<int>(std::size(calls));
  for (int i = 0; i < count; ++i) {
    // i is captured by value because the callback runs after the loop has moved on. offMain is
    // atomic because it counts callbacks that would run on another thread.
    plugin->handleMethodCall(calls[i], [&, i](const ns::Value&) {
      if (!dispatch::isMainThread()) ++offMain;
      order.push_back(i);
    });
  }
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return static_cast<int>(order.size()) == count; }));
  EXPECT_EQ(offMain.load(), 0);
  std::vector<int> expected(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
}

TEST_F(SecureStoragePluginTest, ProtectedDataEvents) {
  // The state is kept without a listener: this change shows in isProtectedDataAvailable but is not
  // sent later, so the events below begin with the first change after listen.
  app->applicationProtectedDataWillBecomeUnavailable({});  // nobody listens yet
  EXPECT_EQ(success("isProtectedDataAvailable"), ns::Value(false));
  ASSERT_EQ(engine->dartSide().listen(kSecureStorageEventChannelName).kind, Kind::Success);
  app->applicationProtectedDataDidBecomeAvailable({});
  app->applicationProtectedDataWillBecomeUnavailable({});
  EXPECT_EQ(success("isProtectedDataAvailable"), ns::Value(false));
  // A second listener takes the place of the first.
  ASSERT_EQ(engine->dartSide().listen(kSecureStorageEventChannelName).kind, Kind::Success);
  app->applicationProtectedDataDidBecomeAvailable({});
  // Three events although the listener changed after the second: each change arrives once, and
  // listening again repeats none.
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return events().size() >= 3; }));
  EXPECT_EQ(events(), (std::vector<ns::Value>{true, false, true}));
  EXPECT_EQ(success("isProtectedDataAvailable"), ns::Value(true));

  ASSERT_EQ(engine->dartSide().cancel(kSecureStorageEventChannelName).kind, Kind::Success);
  app->applicationProtectedDataWillBecomeUnavailable({});
  app->applicationProtectedDataDidBecomeAvailable({});
  // Runs whatever the two changes may have scheduled; otherwise an event still on its way would
  // escape the count.
  dispatch::runloop::drainMain();
  EXPECT_EQ(events().size(), 3u);
}

}  // namespace
