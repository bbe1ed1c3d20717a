/*
 * Checks two halves: turning JSON text into a DartScript, and playing one against a live engine
 * with a DartScriptRunner. The parsing tests compare each entry's kind and encoded bytes with what
 * the Flutter codecs give for the same value, or look for a fragment of the error text. The
 * running tests register handlers on the fixture's engine, start a runner and pump the main loop
 * until its done callback fires. They then compare the printed lines, in order, with the expected
 * JSON, so a change to the output format shows up here as a text difference.
 */
#include "appkit/DartScript.h"

#include <gtest/gtest.h>

#include "appkit/DartScriptValue.h"
#include "dispatch/Dispatch.h"
#include "flutter/FlutterChannels.h"
#include "flutter/FlutterEngine.h"

namespace {

// Always hands the parser a place for its error and copies it out only when the caller asked, so
// tests of valid scripts can leave the argument out.
std::optional<DartScript> parse(const std::string& text, std::string* error = nullptr) {
  std::string e;
  auto script = DartScript::parse(text, &e);
  if (error) *error = e;
  return script;
}

// Seven objects give six entries, because an object holding nothing but a comment yields none;
// e[0] is therefore the second object in the text. A comment beside other keys is allowed and
// changes nothing.
TEST(DartScriptTest, ParsesEveryKindOfEntry) {
  auto script = parse(R"([
    {"comment": "a tour"},
    {"channel": "a", "message": [1, {"$bytes": "AQ=="}], "comment": "x"},
    {"channel": "b", "method": "get", "arguments": {"k": 1}},
    {"channel": "b", "method": "none"},
    {"channel": "c", "base64": "AAE="},
    {"listen": "d", "arguments": 5},
    {"cancel": "d"}
  ])");
  ASSERT_TRUE(script);
  using Kind = DartScriptEntry::Kind;
  ASSERT_EQ(script->entries.size(), 6u);
  auto& e = script->entries;
  EXPECT_EQ(e[0].kind, Kind::Message);
  // "AQ==" is base64 for the single byte 1, so the tagged object must arrive as data inside the
  // array, not as a dictionary.
  EXPECT_EQ(e[0].bytes, dartscript::messageCodec()->encode(ns::Array{1, ns::Data{1}}));
  EXPECT_EQ(e[1].kind, Kind::Method);
  EXPECT_EQ(e[1].bytes, FlutterStandardMethodCodec::sharedInstance()->encodeMethodCall({"get", ns::Dictionary{{"k", 1}}}));
  // A method without an "arguments" key must encode like a call whose argument is a
  // default-constructed value.
  EXPECT_EQ(e[2].bytes, FlutterStandardMethodCodec::sharedInstance()->encodeMethodCall({"none", {}}));
  EXPECT_EQ(e[3].kind, Kind::Raw);
  EXPECT_EQ(e[3].bytes, (ns::Data{0, 1}));
  EXPECT_EQ(e[4].kind, Kind::Listen);
  // Listening is an ordinary method call named "listen" on the event channel, with the script's
  // "arguments" as its argument.
  EXPECT_EQ(e[4].bytes, FlutterStandardMethodCodec::sharedInstance()->encodeMethodCall({"listen", 5}));
  EXPECT_EQ(e[5].kind, Kind::Cancel);
  EXPECT_EQ(e[5].channel, "d");
}

// Entries are numbered from 1 and comment-only objects count, so in [{"comment": "ok"}, {}] the
// empty object is entry 2, although it would have been the first to yield anything.
TEST(DartScriptTest, RefusesMalformedScriptsNamingTheEntry) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "not valid JSON"},
      {"[", "not valid JSON"},
      {"{}", "a JSON array of entries"},
      {"[1]", "entry 1: an entry must be a JSON object"},
      {R"([{"comment": "ok"}, {}])", "entry 2: an entry needs"},
      {R"([{"comment": 5}])", "entry 1: \"comment\" must be a string"},
      {R"([{"channel": "a"}])", "exactly one of"},
      {R"([{"channel": "a", "message": 1, "base64": ""}])", "exactly one of"},
      {R"([{"channel": "", "message": 1}])", "\"channel\" must be a non-empty string"},
      {R"([{"channel": 3, "message": 1}])", "\"channel\" must be a non-empty string"},
      {R"([{"channel": "a", "message": 1, "arguments": 2}])", "unexpected key \"arguments\""},
      {R"([{"channel": "a", "method": 1}])", "\"method\" must be a string"},
      {R"([{"channel": "a", "base64": "%%"}])", "\"base64\" must be a base64 string"},
      {R"([{"channel": "a", "message": {"$bytes": 1}}])", "entry 1: \"message\": \"$bytes\" takes a base64 string"},
      {R"([{"channel": "a", "method": "m", "arguments": {"$x": 1}}])", "\"arguments\": unknown tagged value"},
      {R"([{"listen": "a", "cancel": "a"}])", "cannot both listen and cancel"},
      {R"([{"listen": "a", "message": 1}])", "unexpected key \"message\""},
      {R"([{"wait": 1, "channel": "a"}])", "entry 1: unexpected key \"channel\""},
      {R"([{"comment": "x"}, {"wait": 61}])", "entry 2: \"wait\" must be a number of seconds from 0 to 60"},
      {R"([{"wait": -0.5}])", "entry 1: \"wait\" must be a number of seconds from 0 to 60"},
      {R"([{"wait": "1"}])", "entry 1: \"wait\" must be a number of seconds from 0 to 60"},
      {R"([{"wait": true}])", "entry 1: \"wait\" must be a number of seconds from 0 to 60"},
      {R"([{"wait": null}])", "entry 1: \"wait\" must be a number of seconds from 0 to 60"},
      {std::string(300, '[') + std::string(300, ']'), "not valid JSON"},
      // Taken as a double, it would reach the channel as another value.
      {R"([{"comment": "x"}, {"channel": "a", "message": [1, 9223372036854775808]}])",
       "entry 2: \"message\": the integer 9223372036854775808 is outside the 64-bit range"},
      {R"([{"channel": "a", "method": "m", "arguments": {"n": -9223372036854775809}}])",
       "entry 1: \"arguments\": the integer -9223372036854775809 is outside the 64-bit range"},
      {R"([{"channel": "a", "message": {"$int64list": [18446744073709551616]}}])",
       "\"$int64list\" takes a list of 64-bit integers"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse(c.text, &error)) << c.text;
    // Only a fragment has to occur in the error, so the wording around it may change without
    // breaking the case. The failing text and the full error are printed, as the loop would
    // otherwise not tell which case failed.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " -> " << error;
  }
}

// Integers at the edges of 64 bits go through exactly; where a double is
// asked for, an integer of any size is one.
TEST(DartScriptTest, IntegersAtTheEdgesOf64Bits) {
  // The first two numbers are the largest and smallest signed 64-bit integers.
  // 18446744073709551616 is 2 to the power 64, which is accepted here only because "$double" asks
  // for a double, and 1e20 is a double by its notation. The list under "$float64list" takes a
  // plain integer of the same size, 100000000000000000000, as 1e20.
  auto script = parse(R"([{"channel": "a", "message": [9223372036854775807, -9223372036854775808,
                                                       {"$double": 18446744073709551616}, 1e20,
                                                       {"$float64list": [100000000000000000000]}]}])");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->entries[0].bytes,
            dartscript::messageCodec()->encode(ns::Array{
                INT64_MAX, INT64_MIN, 18446744073709551616.0, 1e20,
                ns::Value(FlutterStandardTypedData::fromElements(std::vector<double>{1e20}))}));
}

// Gives each test an engine of its own, so handlers registered by one test cannot answer in
// another.
class DartScriptRunnerTest : public ::testing::Test {
 protected:
  // Runs what is still queued on the main queue while the engine member exists; fixture members
  // are destroyed only after TearDown().
  void TearDown() override { dispatch::runloop::drainMain(); }

  // Parses and plays a script to its end and returns the printed lines. The timeout goes to the
  // runner, while the 20 below only bounds how long the test itself pumps. A script that does not
  // parse is recorded as a failure and gives no lines; EXPECT is used because ASSERT cannot leave
  // a function that returns a value.
  std::vector<std::string> run(const std::string& text, double timeout = 5) {
    std::string error;
    auto script = DartScript::parse(text, &error);
    EXPECT_TRUE(script) << error;
    if (!script) return {};
    std::vector<std::string> lines;
    bool done = false;
    // Both callbacks refer to locals of this function, so the runner has to be done with them
    // before run() returns.
    auto runner = DartScriptRunner::make(
        engine, std::move(*script), [&](const std::string& line) { lines.push_back(line); }, [&] { done = true; }, timeout);
    runner->start();
    EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] { return done; }, 20));
    EXPECT_TRUE(runner->isFinished());
    return lines;
  }

  std::shared_ptr<FlutterEngine> engine = FlutterEngine::create();
};

// An event source for the listen entries: it sends two events and an error, then ends.
class Counter : public FlutterStreamHandler {
 public:
  // All the events go out before this returns, yet the test expects the listen entry's own result
  // line ahead of them. Returning null means the listen succeeded, which prints as "result":null.
  std::shared_ptr<FlutterError> onListen(const ns::Value& arguments, FlutterEventSink events) override {
    events(arguments);
    events(ns::Array{1.5, ns::Data{7}});
    events(FlutterError::errorWithCode("oops", std::nullopt, 3));
    events(FlutterEndOfEventStream);
    return nullptr;
  }
  // Returning an error makes the cancel entry print an "error" object. It also shows that the
  // handler is still asked to cancel after it has ended the stream itself.
  std::shared_ptr<FlutterError> onCancel(const ns::Value&) override { return FlutterError::errorWithCode("no-stream", "none"); }
};

// Covers the reply forms a channel can give: a value, null, an error, not implemented, a late
// answer, raw bytes and bytes that do not decode.
TEST_F(DartScriptRunnerTest, PrintsEveryReplyInTheTaggedForm) {
  auto messenger = engine->binaryMessenger();
  FlutterBasicMessageChannel::messageChannelWithName("echo", messenger, dartscript::messageCodec())
      ->setMessageHandler([](const ns::Value& m, FlutterReply reply) { reply(ns::Array{m}); });
  FlutterMethodChannel::methodChannelWithName("calls", messenger)->setMethodCallHandler([](const FlutterMethodCall& call, FlutterResult result) {
    // Names are compared exactly, so the script's "Ok" misses "ok" and ends as not implemented.
    // "later" answers from a global queue after a short delay, which the runner must await before
    // sending the next entry.
    if (call.method == "ok") result(call.arguments);
    else if (call.method == "fail") result(FlutterError::errorWithCode("bad", "it failed", ns::Array{1}));
    else if (call.method == "later") dispatch::Queue::global()->after(0.01, [result] { result("late"); });
    else result(FlutterMethodNotImplemented);
  });
  // Reverses the bytes to show that they pass through without a codec: "AQID" is 1, 2, 3 and comes
  // back as 3, 2, 1, which is "AwIB".
  messenger->setMessageHandlerOnChannel("raw", [](const ns::Data& m, FlutterBinaryReply reply) {
    ns::Data out(m.rbegin(), m.rend());
    reply(out);
  });
  // A lone byte 15 is expected to decode neither as a message nor as a method reply, so both lines
  // show it as base64, "Dw==".
  messenger->setMessageHandlerOnChannel("garbage", [](const ns::Data&, FlutterBinaryReply reply) { reply(ns::Data{15}); });
  FlutterEventChannel::eventChannelWithName("events", messenger)->setStreamHandler(std::make_shared<Counter>());

  auto lines = run(R"([
    {"channel": "echo", "message": {"$custom": 129, "value": [{"$double": 2}, {"$int32list": [7]}]}},
    {"channel": "nobody", "message": "hi"},
    {"channel": "calls", "method": "ok", "arguments": {"$map": [[1, 2]]}},
    {"channel": "calls", "method": "fail"},
    {"channel": "calls", "method": "Ok"},
    {"channel": "calls", "method": "later"},
    {"channel": "raw", "base64": "AQID"},
    {"channel": "garbage", "message": 1},
    {"channel": "garbage", "method": "m"},
    {"listen": "events", "arguments": "go"},
    {"cancel": "events"}
  ])");
  // Eleven entries give eleven lines, and the four events add theirs between the listen and the
  // cancel, fifteen in all. A double keeps its point, so {"$double": 2} prints as 2.0 and cannot
  // be mistaken for an integer.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"channel":"echo","reply":[{"$custom":129,"value":[2.0,{"$int32list":[7]}]}]})",
                       R"({"channel":"nobody","reply":null})",
                       R"({"channel":"calls","method":"ok","result":{"$map":[[1,2]]}})",
                       R"({"channel":"calls","method":"fail","error":{"code":"bad","message":"it failed","details":[1]}})",
                       R"({"channel":"calls","method":"Ok","notImplemented":true})",
                       R"({"channel":"calls","method":"later","result":"late"})",
                       R"({"channel":"raw","base64":"AwIB"})",
                       R"({"channel":"garbage","malformedReply":"Dw=="})",
                       R"({"channel":"garbage","method":"m","malformedReply":"Dw=="})",
                       R"({"listen":"events","result":null})",
                       R"({"channel":"events","event":"go"})",
                       R"({"channel":"events","event":[1.5,{"$bytes":"Bw=="}]})",
                       R"({"channel":"events","eventError":{"code":"oops","message":null,"details":3}})",
                       R"({"channel":"events","endOfStream":true})",
                       R"({"cancel":"events","error":{"code":"no-stream","message":"none","details":null}})",
                   }));
}

TEST_F(DartScriptRunnerTest, AMessageWithoutAnswerIsReportedAndTheScriptGoesOn) {
  std::vector<FlutterBinaryReply> held;
  auto messenger = engine->binaryMessenger();
  // One handler keeps its reply callback without calling it, one lets it go.
  messenger->setMessageHandlerOnChannel("silent", [&](const ns::Data&, FlutterBinaryReply reply) { held.push_back(reply); });
  // Letting the reply go uncalled must be reported just like holding on to it.
  messenger->setMessageHandlerOnChannel("drops", [](const ns::Data&, FlutterBinaryReply) {});
  // The short timeout keeps the test quick, since unanswered entries may each use it up. The last
  // entry proves that the script goes on after them.
  auto lines = run(R"([{"channel": "silent", "message": 1}, {"channel": "drops", "method": "m"},
                       {"channel": "silent", "base64": ""}, {"channel": "nobody", "method": "m"}])",
                   0.05);
  // A method on a channel without a handler is "notImplemented", not "noReply": the engine did
  // answer, there was just nobody to take the call.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"channel":"silent","noReply":true})",
                       R"({"channel":"drops","method":"m","noReply":true})",
                       R"({"channel":"silent","noReply":true})",
                       R"({"channel":"nobody","method":"m","notImplemented":true})",
                   }));
  // Lets go of the two callbacks kept by "silent" once the script is over and before the engine
  // goes.
  held.clear();
}

// The done callback has to fire even with nothing to send, or the pump in run() would give up and
// fail.
TEST_F(DartScriptRunnerTest, AnEmptyScriptFinishesAtOnce) { EXPECT_TRUE(run("[]").empty()); }

// A wait lets work the main loop runs later (here 20 s after the first
// message) finish before the next entry is sent; it prints nothing.
TEST_F(DartScriptRunnerTest, AWaitRunsTheMainLoopBeforeTheNextEntry) {
  // The clock stands at this time until advance(), so the 20 and 30 second delays cost no real
  // time.
  ns::Clock::setNow(1.7e9);
  auto messenger = engine->binaryMessenger();
  // Shared with the handlers and the delayed block, each of which keeps the flag alive for itself.
  auto finished = std::make_shared<bool>(false);
  messenger->setMessageHandlerOnChannel("start", [finished](const ns::Data&, FlutterBinaryReply reply) {
    dispatch::Queue::main()->after(20, [finished] { *finished = true; });
    reply(dartscript::messageCodec()->encode(ns::Value("started")));
  });
  // Answers with the flag as it stands on arrival, so a "check" sent too early would print false.
  messenger->setMessageHandlerOnChannel("check", [finished](const ns::Data&, FlutterBinaryReply reply) {
    reply(dartscript::messageCodec()->encode(ns::Value(*finished)));
  });
  std::string error;
  auto script = DartScript::parse(R"([{"channel": "start", "message": null}, {"wait": 0},
                                      {"wait": 30, "comment": "the background work"},
                                      {"channel": "check", "message": null}])",
                                  &error);
  ASSERT_TRUE(script) << error;
  // Waits are entries too, even {"wait": 0}, and a comment beside "wait" does not make the object
  // a mere comment.
  ASSERT_EQ(script->entries.size(), 4u);
  EXPECT_EQ(script->entries[2].kind, DartScriptEntry::Kind::Wait);
  EXPECT_EQ(script->entries[2].seconds, 30);
  std::vector<std::string> lines;
  bool done = false;
  // Made by hand instead of through run(), which pumps to the end in one go and leaves no moment
  // to move the clock.
  auto runner = DartScriptRunner::make(
      engine, std::move(*script), [&](const std::string& line) { lines.push_back(line); }, [&] { done = true; });
  runner->start();
  EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] { return lines.size() == 1; }, 20));
  // Still waiting while the clock stands.
  EXPECT_FALSE(dispatch::runloop::pumpMainUntil([&] { return done; }, 0.2));
  // Passes both deadlines at once: the work due after 20 seconds and the wait ending after 30. The
  // work must still run first, which the final "reply":true shows.
  ns::Clock::advance(30);
  EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] { return done; }, 20));
  // Puts the real clock back, as the setting is shared by the whole process and would reach later
  // tests.
  ns::Clock::useSystem();
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"channel":"start","reply":"started"})",
                                             R"({"channel":"check","reply":true})"}));
}

}  // namespace
