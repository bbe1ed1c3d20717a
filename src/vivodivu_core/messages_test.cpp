// The core plugin's records, codec and channels, driven by a scripted API.
#include "vivodivu_core/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "flutter/FlutterDartSide.h"
#include "flutter/FlutterEngine.h"

namespace {

using vivodivu_core::CoreInitializeResponse;
using vivodivu_core::CoreVivodivuOptions;
using vivodivu_core::PigeonCompletion;
using vivodivu_core::PigeonVoid;
using vivodivu_core::VivodivuCoreMessagesPigeonCodec;

// Written out instead of using kVivodivuCorePackage, so a change of that constant makes these
// tests fail.
const std::string kMessagesPrefix = "dev.flutter.pigeon.vivodivu_core_platform_interface.";
// Kept in sorted order, because a test compares the whole vector with channelsWithHandlers() and
// vector equality depends on order. A new channel must be added at its sorted place.
const std::vector<std::string> kChannels = {
    kMessagesPrefix + "VivodivuAppHostApi.delete",
    kMessagesPrefix + "VivodivuAppHostApi.setAutomaticDataCollectionEnabled",
    kMessagesPrefix + "VivodivuAppHostApi.setAutomaticResourceManagementEnabled",
    kMessagesPrefix + "VivodivuCoreHostApi.initializeApp",
    kMessagesPrefix + "VivodivuCoreHostApi.initializeCore",
    kMessagesPrefix + "VivodivuCoreHostApi.optionsFromResource",
};

// Makes a new object on each call, so a test can edit its own without changing another's. The ten
// optional fields stay empty.
std::shared_ptr<CoreVivodivuOptions> requiredOnly() {
  return std::make_shared<CoreVivodivuOptions>("key", "1:1:ios:1", "sender", "project");
}

// The switch is true unless given; pass std::nullopt for a response without one.
std::shared_ptr<CoreInitializeResponse> responseWith(ns::Value constants, std::optional<bool> enabled = true) {
  return std::make_shared<CoreInitializeResponse>("[DEFAULT]", requiredOnly(), enabled, std::move(constants));
}

ns::Data encoded(const ns::Value& value) { return VivodivuCoreMessagesPigeonCodec::shared()->encode(value); }

// A failed decode is recorded as a test failure and gives a marker text instead of reading an
// empty optional, so the test can go on to its own comparison.
ns::Value decoded(const ns::Data& bytes) {
  ns::Error error;
  auto value = VivodivuCoreMessagesPigeonCodec::shared()->decode(bytes, &error);
  EXPECT_TRUE(value) << error.description();
  return value.value_or(ns::Value("<undecodable>"));
}

std::uint64_t hashOf(const host_api::PigeonRecord& record) { return record.hash(); }

TEST(CoreMessagesTest, OptionsWithOnlyTheRequiredFieldsTravelAsFourteenEntries) {
  const auto options = requiredOnly();
  const ns::Array list = options->toList();
  // Must stop the test on another length, since the loop reads up to entry 13.
  ASSERT_EQ(list.size(), 14u);
  for (std::size_t i = 4; i < 14; ++i) EXPECT_TRUE(list[i].isNull()) << i;

  const ns::Data bytes = encoded(ns::Value(options));
  // The next three checks index these bytes, so shorter output must end the test here.
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], 129);
  EXPECT_EQ(bytes[1], 12);  // a standard list
  EXPECT_EQ(bytes[2], 14);  // of fourteen entries
  // The ten optional fields come last, and each null takes a single zero byte, so the message ends
  // in ten zeros.
  const ns::Data tenNulls(10, 0);
  EXPECT_TRUE(std::equal(tenNulls.begin(), tenNulls.end(), bytes.end() - 10));
  // The decoded record is a new object, so this holds only if the values compare by content and
  // not by pointer.
  EXPECT_EQ(decoded(bytes), ns::Value(options));
}

TEST(CoreMessagesTest, AResponseCarriesItsOptionsAsANestedRecord) {
  // Chosen to put the less common forms into one message: an absent switch, and a map whose only
  // value is an empty map.
  const auto response = responseWith(ns::Dictionary{{"c", ns::Dictionary{}}}, std::nullopt);
  const ns::Data bytes = encoded(ns::Value(response));
  // 130, list of 4, "[DEFAULT]" (string of 9), then the options record.
  const ns::Data head = {130, 12, 4, 7, 9, '[', 'D', 'E', 'F', 'A', 'U', 'L', 'T', ']', 129, 12, 14};
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_EQ(ns::Data(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  // The absent switch is a null before the constants map of one entry.
  const ns::Data tail = {0, 13, 1, 7, 1, 'c', 13, 0};
  // After the null, 13 and 1 open the constants map, 7, 1 and 'c' are its key, and 13 and 0 are
  // the empty map under it.
  EXPECT_EQ(ns::Data(bytes.end() - static_cast<std::ptrdiff_t>(tail.size()), bytes.end()), tail);
  EXPECT_EQ(decoded(bytes), ns::Value(response));
}

TEST(CoreMessagesTest, RecordListsOutsideTheContractAreRefused) {
  // Starts from a valid list and replaces one entry, so a refusal can come from that entry alone.
  auto options = [](std::size_t index, ns::Value value) {
    ns::Array list = requiredOnly()->toList();
    list[index] = std::move(value);
    return list;
  };
  auto response = [](std::size_t index, ns::Value value) {
    ns::Array list = responseWith(ns::Dictionary{})->toList();
    list[index] = std::move(value);
    return list;
  };
  // The two maps differ only in the key. Together they show that a null key is accepted and an
  // integer key is not.
  auto nullKeyed = std::make_shared<FlutterStandardMap>();
  nullKeyed->set(ns::Value(), ns::Value(1));
  auto intKeyed = std::make_shared<FlutterStandardMap>();
  intKeyed->set(ns::Value(1), ns::Value(1));
  // Thirteen and fifteen test the length from both sides of 14. The added entry is null, which an
  // optional field would allow, so only the length can be the reason for the refusal.
  ns::Array thirteen = requiredOnly()->toList();
  thirteen.pop_back();
  ns::Array fifteen = requiredOnly()->toList();
  fifteen.push_back(ns::Value());

  struct Case {
    const char* name;
    bool isOptions;
    ns::Array list;
    bool accepted;
  };
  // The flag accepted is the expected outcome for both fromList and the codec. Entries 0 to 3 of
  // the options are required and later ones optional, which is why wrong kinds are tried at 0, 3
  // and 4 and a valid string at the last index, 13.
  const std::vector<Case> cases = {
      {"options of 13 entries", true, thirteen, false},
      {"options of 15 entries", true, fifteen, false},
      {"no options at all", true, {}, false},
      {"API key null", true, options(0, ns::Value()), false},
      {"project ID a number", true, options(3, ns::Value(7)), false},
      {"auth domain a number", true, options(4, ns::Value(7)), false},
      {"app group a string", true, options(13, ns::Value("group")), true},
      {"response of 3 entries", false, ns::Array{"n", ns::Value(requiredOnly()), ns::Value()}, false},
      {"name null", false, response(0, ns::Value()), false},
      {"options a list, not a record", false, response(1, ns::Value(requiredOnly()->toList())), false},
      {"switch a string", false, response(2, ns::Value("yes")), false},
      {"switch null", false, response(2, ns::Value()), true},
      {"constants null", false, response(3, ns::Value()), false},
      {"constants a list", false, response(3, ns::Value(ns::Array{})), false},
      {"constants with a null key", false, response(3, ns::Value(nullKeyed)), true},
      {"constants with an integer key", false, response(3, ns::Value(intKeyed)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      if (c.isOptions) {
        CoreVivodivuOptions::fromList(c.list);
      } else {
        CoreInitializeResponse::fromList(c.list);
      }
      // Reached only if fromList returned, so a list that should be refused but is not fails here.
      EXPECT_TRUE(c.accepted);
    } catch (const host_api::PigeonError& e) {
      // Only PigeonError is caught; an exception of another type leaves the loop and fails the
      // test.
      EXPECT_FALSE(c.accepted) << e.what();
      EXPECT_EQ(e.code(), "invalid-arguments");
    }
    // The codec refuses the same bytes with an error, never a crash.
    ns::Data bytes = {static_cast<std::uint8_t>(c.isOptions ? 129 : 130)};
    // The plain list is encoded first and then placed behind the type byte. This also gives
    // records that no typed object could encode to: for 13 entries the bytes start 129, 12, 13.
    const ns::Data payload = VivodivuCoreMessagesPigeonCodec::shared()->encode(ns::Value(c.list));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    ns::Error error;
    // A refusal shows as an empty optional here, not as an exception as in fromList.
    EXPECT_EQ(VivodivuCoreMessagesPigeonCodec::shared()->decode(bytes, &error).has_value(), c.accepted);
  }
}

TEST(CoreMessagesTest, EqualityAndHashAreDeep) {
  // Edits a fresh copy, so the result differs from plain in just the field that the lambda sets.
  auto with = [](auto edit) {
    auto options = requiredOnly();
    edit(*options);
    return options;
  };
  const auto plain = requiredOnly();
  const auto withDomain = with([](CoreVivodivuOptions& o) { o.authDomain = "auth.example"; });
  // Differs from plain only in having an empty text where plain has none; the two must not count
  // as equal.
  const auto withEmptyDomain = with([](CoreVivodivuOptions& o) { o.authDomain = ""; });
  const auto otherKey = with([](CoreVivodivuOptions& o) { o.apiKey = "other"; });

  // Keeps the entries in the order given, which lets two maps of the same content be built in
  // different orders.
  auto map = [](std::vector<FlutterStandardMap::Entry> entries) {
    return ns::Value(std::make_shared<FlutterStandardMap>(std::move(entries)));
  };
  // With == a NaN is unequal even to itself, so the comparison needs a rule of its own for it. The
  // other side uses std::nan("7"), whose bits may differ, and must still be equal.
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::shared_ptr<host_api::PigeonRecord> a, b;
    bool equal;
  };
  // The equal rows also bind the hash: map order, the sign of zero and the NaN's bits must not
  // change it.
  const std::vector<Case> cases = {
      {"same fields", plain, requiredOnly(), true},
      {"an optional field absent on one side", plain, withDomain, false},
      {"absent against empty", plain, withEmptyDomain, false},
      {"a required field differs", plain, otherKey, false},
      {"options against a response", plain, responseWith(ns::Dictionary{}), false},
      {"constants in another order", responseWith(map({{ns::Value(), 1}, {"a", 2}})),
       responseWith(map({{"a", 2}, {ns::Value(), 1}})), true},
      {"constants of another value", responseWith(ns::Dictionary{{"a", 1}}), responseWith(ns::Dictionary{{"a", 2}}),
       false},
      {"zero of either sign", responseWith(ns::Dictionary{{"z", 0.0}}), responseWith(ns::Dictionary{{"z", -0.0}}), true},
      {"not-a-number", responseWith(ns::Dictionary{{"n", ns::Array{nan}}}),
       responseWith(ns::Dictionary{{"n", ns::Array{std::nan("7")}}}), true},
      {"switch absent against true", responseWith(ns::Dictionary{}, std::nullopt), responseWith(ns::Dictionary{}),
       false},
      {"nested options differ", responseWith(ns::Dictionary{}),
       std::make_shared<CoreInitializeResponse>("[DEFAULT]", withDomain, true, ns::Value(ns::Dictionary{})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a->isEqual(*c.b), c.equal);
    // Asked in both directions, because the left object runs the comparison and the answer must
    // not depend on which side that is.
    EXPECT_EQ(c.b->isEqual(*c.a), c.equal);
    // Unequal records may share a hash by chance, so only equal ones are checked.
    if (c.equal) EXPECT_EQ(hashOf(*c.a), hashOf(*c.b));
  }
  // The type name goes into the hash first: records of the same fields but another type hash apart.
  EXPECT_NE(hashOf(*plain), hashOf(*responseWith(ns::Dictionary{})));
}

// An API whose answers the test sets, recording what it was called with.
class ScriptedApi : public vivodivu_core::VivodivuCoreHostApi, public vivodivu_core::VivodivuAppHostApi {
 public:
  using Answer = std::function<std::exception_ptr()>;  // null: success

  // Returns the app name and a copy of the received options in the response, so a test can compare
  // what came back with what it sent.
  void initializeApp(const std::string& appName, const CoreVivodivuOptions& request,
                     PigeonCompletion<std::shared_ptr<CoreInitializeResponse>> completion) override {
    // Recorded before the outcome is chosen, so a call that fails is in the log too.
    calls.push_back("initializeApp " + appName + " " + request.apiKey);
    // An unset fail means success. If fail itself raises, the exception leaves this method before
    // the completion has run, which is how a test plays an API that raises instead of answering.
    if (auto error = fail ? fail() : nullptr) return completion(error);
    completion(std::make_shared<CoreInitializeResponse>(appName, std::make_shared<CoreVivodivuOptions>(request), true,
                                                        ns::Value(ns::Dictionary{})));
  }
  void initializeCore(PigeonCompletion<std::vector<std::shared_ptr<CoreInitializeResponse>>> completion) override {
    calls.push_back("initializeCore");
    if (auto error = fail ? fail() : nullptr) return completion(error);
    completion(std::vector<std::shared_ptr<CoreInitializeResponse>>{responseWith(ns::Dictionary{})});
  }
  // Succeeds whatever fail holds, as do the two setters below, so error cases have to go through
  // one of the other three methods.
  void optionsFromResource(PigeonCompletion<std::shared_ptr<CoreVivodivuOptions>> completion) override {
    calls.push_back("optionsFromResource");
    completion(requiredOnly());
  }
  void setAutomaticDataCollectionEnabled(const std::string& appName, bool enabled,
                                         PigeonCompletion<PigeonVoid> completion) override {
    // The flag is written into the log as a word, so a lost or inverted argument shows up in the
    // comparison.
    calls.push_back("setAutomaticDataCollectionEnabled " + appName + (enabled ? " on" : " off"));
    completion(PigeonVoid{});
  }
  void setAutomaticResourceManagementEnabled(const std::string& appName, bool enabled,
                                             PigeonCompletion<PigeonVoid> completion) override {
    calls.push_back("setAutomaticResourceManagementEnabled " + appName + (enabled ? " on" : " off"));
    completion(PigeonVoid{});
  }
  void deleteApp(const std::string& appName, PigeonCompletion<PigeonVoid> completion) override {
    calls.push_back("delete " + appName);
    if (auto error = fail ? fail() : nullptr) return completion(error);
    completion(PigeonVoid{});
  }

  // A function instead of a stored exception, so it runs anew on each call and can also raise.
  // Assigning nullptr brings back success.
  Answer fail;
  std::vector<std::string> calls;
};

// The framework makes a new fixture for each test, so bound handlers and recorded calls do not
// carry over from one to the next.
class CoreChannelsTest : public ::testing::Test {
 protected:
  // Runs before each test and binds no channel. The lower-case setUp does that and has to be
  // called by the test before it sends.
  void SetUp() override {
    engine_ = FlutterEngine::create();
    api_ = std::make_shared<ScriptedApi>();
  }
  // Both setups get the same object, so the calls of the two interfaces land in one log in the
  // order they were made.
  void setUp(const std::string& suffix = "") {
    vivodivu_core::VivodivuCoreHostApiSetup::setUp(engine_->binaryMessenger(), api_, suffix);
    vivodivu_core::VivodivuAppHostApiSetup::setUp(engine_->binaryMessenger(), api_, suffix);
  }
  // Encodes with the module's codec, so records can be passed as they are. A missing reply is
  // recorded as a failure and replaced by a marker text.
  ns::Value send(const std::string& channel, const ns::Value& message) {
    auto reply = engine_->dartSide().sendMessage(kMessagesPrefix + channel, message, *VivodivuCoreMessagesPigeonCodec::shared());
    EXPECT_TRUE(reply) << channel;
    return reply.value_or(ns::Value("<no reply>"));
  }
  // Sends the bytes untouched, for messages that the encoder would not produce. The reply is
  // decoded as usual, since even a refusal has to be a valid message.
  ns::Value sendBytes(const std::string& channel, const ns::Data& bytes) {
    auto reply = engine_->dartSide().sendAndWait(kMessagesPrefix + channel, bytes);
    EXPECT_TRUE(reply) << channel;
    return reply ? decoded(*reply) : ns::Value("<no reply>");
  }
  std::shared_ptr<FlutterEngine> engine_;
  std::shared_ptr<ScriptedApi> api_;
};

TEST_F(CoreChannelsTest, SetUpBindsSixChannelsWithOrWithoutASuffixAndWithoutAnApiRemovesThem) {
  setUp();
  // Compares the full list, so a channel too many fails as well as one missing.
  EXPECT_EQ(engine_->channelsWithHandlers(), kChannels);

  // Uses the same empty suffix as the binding above, because the suffix is part of the names to be
  // removed.
  vivodivu_core::VivodivuCoreHostApiSetup::setUp(engine_->binaryMessenger(), nullptr);
  vivodivu_core::VivodivuAppHostApiSetup::setUp(engine_->binaryMessenger(), nullptr);
  EXPECT_TRUE(engine_->channelsWithHandlers().empty());

  setUp("second");
  std::vector<std::string> suffixed;
  // Adding the same ending to these names leaves their order as it was, so the lists can be
  // compared directly.
  for (const auto& name : kChannels) suffixed.push_back(name + ".second");
  EXPECT_EQ(engine_->channelsWithHandlers(), suffixed);
  // A bound name alone does not prove that it answers, so one suffixed channel is also called.
  EXPECT_EQ(engine_->dartSide().sendMessage(kMessagesPrefix + "VivodivuCoreHostApi.optionsFromResource.second", ns::Array{},
                                            *VivodivuCoreMessagesPigeonCodec::shared()),
            ns::Value(ns::Array{ns::Value(requiredOnly())}));
}

TEST_F(CoreChannelsTest, ArgumentsReachTheApiAndResultsComeBackAsOneEntryLists) {
  setUp();
  auto request = requiredOnly();
  // Differs from the "key" of requiredOnly(), so default options cannot pass for the ones sent.
  request->apiKey = "sent-key";
  const ns::Value initialized = send("VivodivuCoreHostApi.initializeApp", ns::Array{"app", ns::Value(request)});
  // An error triple has three entries, so this stops the test before a failed call is read as a
  // result.
  ASSERT_EQ(initialized.count(), 1u);
  auto response = initialized.asArray()[0].ifObject<CoreInitializeResponse>();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->options->isEqual(*request));

  // Sends null, which is fine because this handler does not read its message. The outer list is
  // the reply and the inner one holds the responses, here a single one.
  EXPECT_EQ(send("VivodivuCoreHostApi.initializeCore", ns::Value()),
            ns::Value(ns::Array{ns::Value(ns::Array{ns::Value(responseWith(ns::Dictionary{}))})}));
  EXPECT_EQ(send("VivodivuAppHostApi.setAutomaticDataCollectionEnabled", ns::Array{"app", false}),
            ns::Value(ns::Array{ns::Value()}));
  EXPECT_EQ(send("VivodivuAppHostApi.setAutomaticResourceManagementEnabled", ns::Array{"app", true}),
            ns::Value(ns::Array{ns::Value()}));
  EXPECT_EQ(send("VivodivuAppHostApi.delete", ns::Array{"app"}), ns::Value(ns::Array{ns::Value()}));
  // Fixes the order of the calls as well as their arguments: the false sent above must arrive as
  // "off" and the true as "on".
  EXPECT_EQ(api_->calls, (std::vector<std::string>{"initializeApp app sent-key", "initializeCore",
                                                   "setAutomaticDataCollectionEnabled app off",
                                                   "setAutomaticResourceManagementEnabled app on", "delete app"}));
}

TEST_F(CoreChannelsTest, ErrorsOfTheApiBecomeTriples) {
  setUp();
  struct Case {
    const char* name;
    ScriptedApi::Answer error;
    ns::Value code, message, details;  // for any other error the stack is checked instead of the details
  };
  // Errors that carry a code keep code, message and details. Any other exception gives its text as
  // the code and its type as the message: "went wrong" and "runtime_error".
  const std::vector<Case> cases = {
      {"FlutterError without message", [] { return std::make_exception_ptr(FlutterError("delete-failed")); },
       "delete-failed", ns::Value(), ns::Value()},
      {"FlutterError with details",
       [] { return std::make_exception_ptr(FlutterError("c", std::string("m"), ns::Value(ns::Dictionary{{"k", 1}}))); },
       "c", "m", ns::Dictionary{{"k", 1}}},
      {"PigeonError", [] { return std::make_exception_ptr(host_api::PigeonError("p", std::nullopt, ns::Value(5))); },
       "p", ns::Value(), 5},
      {"any other error", [] { return std::make_exception_ptr(std::runtime_error("went wrong")); }, "went wrong",
       "runtime_error", ns::Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->fail = c.error;
    // One method returns a list and the other nothing, so both kinds of completion are tried. The
    // same message suits both, since initializeCore ignores it.
    for (const char* channel : {"VivodivuCoreHostApi.initializeCore", "VivodivuAppHostApi.delete"}) {
      const ns::Value reply = send(channel, ns::Array{"app"});
      // The entries are indexed next, so a reply of another length must stop the test.
      ASSERT_EQ(reply.count(), 3u) << reply.description();
      EXPECT_EQ(reply.asArray()[0], c.code);
      EXPECT_EQ(reply.asArray()[1], c.message);
      if (std::string(c.name) == "any other error") {
        // Searching backwards from position 0 can match only at the very start, so 0 means the
        // text begins with this prefix. The rest of the stack text is not checked.
        EXPECT_EQ(reply.asArray()[2].asString().rfind("Stacktrace: ", 0), 0u);
      } else {
        EXPECT_EQ(reply.asArray()[2], c.details);
      }
    }
  }
  // What the API raises instead of completing is answered as well, and the channel goes on.
  api_->fail = []() -> std::exception_ptr { throw std::logic_error("raised"); };
  // Here deleteApp raises before its completion runs, so the reply can come only from the catch in
  // the handler's wrapper.
  const ns::Value raised = send("VivodivuAppHostApi.delete", ns::Array{"app"});
  ASSERT_EQ(raised.count(), 3u);
  EXPECT_EQ(raised.asArray()[0], ns::Value("raised"));
  api_->fail = nullptr;
  EXPECT_EQ(send("VivodivuAppHostApi.delete", ns::Array{"app"}), ns::Value(ns::Array{ns::Value()}));
}

TEST_F(CoreChannelsTest, MessagesOutsideTheContractGetTheInvalidArgumentsTripleAndReachNoApi) {
  setUp();
  ns::Array shortOptions = requiredOnly()->toList();
  shortOptions.pop_back();
  // The bytes announce a list of two, the string "a" and a record of type 129; the list appended
  // below becomes that record's content.
  ns::Data shortRecord = {12, 2, 7, 1, 'a', 129};  // ["a", options of 13 entries]
  // The standard codec is enough here, as the list holds only strings and nulls.
  const ns::Data payload = FlutterStandardMessageCodec::sharedInstance()->encode(ns::Value(shortOptions));
  shortRecord.insert(shortRecord.end(), payload.begin(), payload.end());

  struct Case {
    const char* channel;
    ns::Value message;
  };
  // The rows cover a message that is no list, a list too short, a name of another kind, and
  // options sent as a plain list or as the other record. Neither the number 1 nor the text "true"
  // is taken for a bool.
  const std::vector<Case> cases = {
      {"VivodivuCoreHostApi.initializeApp", ns::Value()},
      {"VivodivuCoreHostApi.initializeApp", ns::Value("app")},
      {"VivodivuCoreHostApi.initializeApp", ns::Array{"app"}},
      {"VivodivuCoreHostApi.initializeApp", ns::Array{ns::Value(), ns::Value(requiredOnly())}},
      {"VivodivuCoreHostApi.initializeApp", ns::Array{1, ns::Value(requiredOnly())}},
      {"VivodivuCoreHostApi.initializeApp", ns::Array{"app", ns::Value(requiredOnly()->toList())}},
      {"VivodivuCoreHostApi.initializeApp", ns::Array{"app", ns::Value(responseWith(ns::Dictionary{}))}},
      {"VivodivuAppHostApi.setAutomaticDataCollectionEnabled", ns::Array{"app"}},
      {"VivodivuAppHostApi.setAutomaticDataCollectionEnabled", ns::Array{"app", 1}},
      {"VivodivuAppHostApi.setAutomaticResourceManagementEnabled", ns::Array{"app", "true"}},
      {"VivodivuAppHostApi.delete", ns::Array{}},
      {"VivodivuAppHostApi.delete", ns::Array{ns::Value()}},
      {"VivodivuAppHostApi.delete", ns::Dictionary{{"appName", "app"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.message.description());
    const ns::Value reply = send(c.channel, c.message);
    ASSERT_EQ(reply.count(), 3u);
    EXPECT_EQ(reply.asArray()[0], ns::Value("invalid-arguments"));
    // Only the kind of the reason is checked, so its wording may change without breaking this
    // test.
    EXPECT_TRUE(reply.asArray()[1].isString());
  }
  // Besides the short record these are a string that announces 9 bytes but has one, an unknown
  // type byte 200, and an empty message.
  const ns::Data undecodable[] = {shortRecord, {12, 1, 7, 9, 'a'}, {12, 2, 7, 1, 'a', 200, 0}, {}};
  for (const auto& bytes : undecodable) {
    const ns::Value reply = sendBytes("VivodivuCoreHostApi.initializeApp", bytes);
    // Bytes that cannot be decoded must still be answered with a triple, so the sender is not left
    // waiting.
    ASSERT_EQ(reply.count(), 3u) << reply.description();
    EXPECT_EQ(reply.asArray()[0], ns::Value("invalid-arguments"));
  }
  // Placed after both loops, so it covers the wrong arguments and the undecodable bytes alike, and
  // before the valid call below, which adds an entry to the log.
  EXPECT_TRUE(api_->calls.empty());
  // The channels still answer.
  EXPECT_EQ(send("VivodivuAppHostApi.delete", ns::Array{"app"}), ns::Value(ns::Array{ns::Value()}));
}

}  // namespace
