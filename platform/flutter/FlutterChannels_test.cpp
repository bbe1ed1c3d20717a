/*
 * Tests the channels end to end, over the messenger of a real engine object whose Dart side is
 * driven by the test. For incoming traffic the test plays the Dart side, sends values or raw bytes
 * and compares the answers; for outgoing traffic it sends through a channel and pumps the main run
 * loop until the reply is in. Captured log lines and the engine's reply counters show failures
 * that do not appear in an answer. The last test checks what stays alive when the engine goes.
 */
#include "flutter/FlutterChannels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "dispatch/Dispatch.h"
#include "flutter/FlutterEngine.h"
#include "oslog/OSLog.h"

namespace {

using Kind = FlutterDartSide::MethodReply::Kind;

// Searches everything captured since the last clear, so a test that ties a line to one step has to
// clear the capture just before that step.
bool logged(const std::string& fragment) {
  auto lines = oslog::capturedMessages();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

class FlutterChannelsTest : public ::testing::Test {
 protected:
  // Lines captured in an earlier test would otherwise satisfy logged() in this one.
  void SetUp() override { oslog::clearCaptured(); }
  void TearDown() override {
    // The engine goes first; the drain then runs what is still queued on the main thread, so that
    // it does not run in the next test.
    engine.reset();
    dispatch::runloop::drainMain();
  }
  // Must stay the first member: the messenger and the Dart side below are obtained from it, and
  // members are initialized in the order of their declaration.
  std::shared_ptr<FlutterEngine> engine = FlutterEngine::create();
  std::shared_ptr<FlutterBinaryMessenger> messenger = engine->binaryMessenger();
  FlutterDartSide& dart = engine->dartSide();
};

// ---------------------------------------------------------------------------
// Dart → platform

TEST_F(FlutterChannelsTest, BasicMessageReachesItsHandlerOnTheMainThreadAndTheReplyComesBack) {
  auto channel = FlutterBasicMessageChannel::messageChannelWithName("test/basic", messenger);
  ns::Value seen;
  bool onMain = false;
  // Captures locals by reference, which works because the Dart side's sendMessage returns after
  // the reply, while they still exist.
  channel->setMessageHandler([&](const ns::Value& message, FlutterReply reply) {
    seen = message;
    onMain = dispatch::isMainThread();
    reply(ns::Array{"ok"});
  });
  EXPECT_EQ(dart.sendMessage("test/basic", ns::Array{1, "a"}), ns::Value(ns::Array{"ok"}));
  EXPECT_EQ(seen, ns::Value(ns::Array{1, "a"}));
  EXPECT_TRUE(onMain);
  // The bytes on the wire are the standard codec's.
  EXPECT_EQ(dart.sendAndWait("test/basic", ns::Data{0}), (ns::Data{12, 1, 7, 2, 'o', 'k'}));
}

// Covers a name that never had a handler and one whose handler was removed. The same empty reply
// reads as null for a basic message and as not implemented for a method call.
TEST_F(FlutterChannelsTest, AChannelWithoutHandlerAnswersTheNullReply) {
  EXPECT_EQ(dart.sendAndWait("nobody", ns::Data{1}), ns::Data());
  EXPECT_EQ(dart.invokeMethod("nobody", "m").kind, Kind::NotImplemented);

  auto channel = FlutterBasicMessageChannel::messageChannelWithName("test/removed", messenger);
  channel->setMessageHandler([](const ns::Value&, FlutterReply reply) { reply("here"); });
  // The engine lists a name while a handler is installed on it; the removal below has to take the
  // name out again, not just silence the handler.
  EXPECT_EQ(engine->channelsWithHandlers(), std::vector<std::string>{"test/removed"});
  channel->setMessageHandler(nullptr);
  EXPECT_EQ(dart.sendMessage("test/removed", 1), ns::Value());
  EXPECT_TRUE(engine->channelsWithHandlers().empty());
}

TEST_F(FlutterChannelsTest, AMalformedBasicMessageNeverReachesTheHandlerAsAValue) {
  int handled = 0;
  auto plain = FlutterBasicMessageChannel::messageChannelWithName("test/plain", messenger);
  plain->setMessageHandler([&](const ns::Value&, FlutterReply reply) {
    ++handled;
    reply(1);
  });
  // A string whose size runs past the end: the null reply, and a log line.
  EXPECT_EQ(dart.sendAndWait("test/plain", ns::Data{7, 9, 'a'}), ns::Data());
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(logged("Malformed message on channel test/plain"));

  // With a failure handler the plugin answers in its own error form.
  auto typed = FlutterBasicMessageChannel::messageChannelWithName("test/typed", messenger);
  // This handler would not answer if it ran, so the neverReplied count of 0 at the end also shows
  // that it was left alone.
  typed->setMessageHandler([&](const ns::Value&, FlutterReply reply) { ++handled; },
                           [](const ns::Error& error, FlutterReply reply) {
                             // Answers through the ordinary reply callback, so the error form
                             // chosen here, a list of three, is encoded like any other value.
                             reply(ns::Array{"bad-message", error.localizedDescription(), ns::Value()});
                           });
  // The single byte 99 stands where a type byte is expected and matches none, which the error text
  // then names.
  auto reply = FlutterStandardMessageCodec::sharedInstance()->decode(*dart.sendAndWait("test/typed", ns::Data{99}));
  ASSERT_TRUE(reply && reply->isArray());
  EXPECT_EQ(reply->asArray().at(0), ns::Value("bad-message"));
  EXPECT_NE(reply->asArray().at(1).asString().find("unknown type byte 99"), std::string::npos);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(engine->replyFaults().neverReplied, 0u);
}

TEST_F(FlutterChannelsTest, MethodCallsAnswerSuccessErrorOrNotImplemented) {
  auto channel = FlutterMethodChannel::methodChannelWithName("test/method", messenger);
  // One branch for each kind of answer: a value, an error object, a value that cannot be encoded,
  // and not implemented.
  channel->setMethodCallHandler([](const FlutterMethodCall& call, FlutterResult result) {
    if (call.method == "echo") result(call.arguments);
    else if (call.method == "fail") result(FlutterError::errorWithCode("E1", "went wrong", ns::Dictionary{{"n", 1}}));
    else if (call.method == "date") result(ns::Value(ns::Date{5}));  // no wire form
    else result(FlutterMethodNotImplemented);
  });

  auto echo = dart.invokeMethod("test/method", "echo", ns::Dictionary{{"k", 2.5}});
  EXPECT_EQ(echo.kind, Kind::Success);
  EXPECT_EQ(echo.result, ns::Value(ns::Dictionary{{"k", 2.5}}));

  auto fail = dart.invokeMethod("test/method", "fail");
  ASSERT_EQ(fail.kind, Kind::Error);
  // Compares code, message and details together, so the dictionary in the details must survive the
  // trip as well.
  EXPECT_TRUE(fail.error->isEqual(FlutterError("E1", "went wrong", ns::Dictionary{{"n", 1}})));

  EXPECT_EQ(dart.invokeMethod("test/method", "other").kind, Kind::NotImplemented);
  // "Not implemented" is the empty reply on the wire.
  auto call = FlutterStandardMethodCodec::sharedInstance()->encodeMethodCall({"other", {}});
  EXPECT_EQ(dart.sendAndWait("test/method", call), ns::Data());

  // The handler reported success with a date, but the Dart side gets an error: encoding failed,
  // and the channel put its own error envelope in place of the value.
  auto date = dart.invokeMethod("test/method", "date");
  ASSERT_EQ(date.kind, Kind::Error);
  EXPECT_EQ(date.error->code(), FlutterUnencodableReplyErrorCode);
}

TEST_F(FlutterChannelsTest, AMalformedMethodCallGetsAnErrorEnvelope) {
  int handled = 0;
  auto channel = FlutterMethodChannel::methodChannelWithName("test/method", messenger);
  channel->setMethodCallHandler([&](const FlutterMethodCall&, FlutterResult result) {
    ++handled;
    result(ns::Value());
  });
  auto codec = FlutterStandardMethodCodec::sharedInstance();
  // Four ways to be malformed: no bytes at all; a method name that is the integer 1 instead of a
  // string; the name "m" with no arguments after it; and the name "m" followed by a list that
  // claims 200 elements and holds none.
  for (const ns::Data& bytes : {ns::Data{}, ns::Data{3, 1, 0, 0, 0, 0}, ns::Data{7, 1, 'm'}, ns::Data{7, 1, 'm', 12, 200}}) {
    auto reply = dart.sendAndWait("test/method", bytes);
    ASSERT_TRUE(reply);
    // The error envelope itself is well formed, so decoding it succeeds and gives a FlutterError
    // object as its value.
    auto envelope = codec->decodeEnvelope(*reply);
    ASSERT_TRUE(envelope && envelope->ifObject<FlutterError>());
    EXPECT_EQ(envelope->ifObject<FlutterError>()->code(), FlutterMalformedMessageErrorCode);
  }
  EXPECT_EQ(handled, 0);
}

TEST_F(FlutterChannelsTest, AReplyFromAnotherThreadArrives) {
  auto worker = dispatch::Queue::serial("test.worker");
  auto channel = FlutterMethodChannel::methodChannelWithName("test/async", messenger);
  channel->setMethodCallHandler([worker](const FlutterMethodCall& call, FlutterResult result) {
    // Copies the result callback and the arguments into the block, since the handler has returned
    // by the time the worker runs it.
    worker->async([result, args = call.arguments] { result(args); });
  });
  auto reply = dart.invokeMethod("test/async", "m", "later");
  EXPECT_EQ(reply.kind, Kind::Success);
  EXPECT_EQ(reply.result, ns::Value("later"));
}

TEST_F(FlutterChannelsTest, ASecondReplyIsIgnoredAndReported) {
  auto channel = FlutterBasicMessageChannel::messageChannelWithName("test/twice", messenger);
  channel->setMessageHandler([](const ns::Value&, FlutterReply reply) {
    reply("first");
    reply("second");
  });
  // The first reply wins. The second changes nothing on the Dart side and shows up only in the
  // engine's count.
  EXPECT_EQ(dart.sendMessage("test/twice", 1), ns::Value("first"));
  EXPECT_EQ(engine->replyFaults().repliedTwice, 1u);
  EXPECT_EQ(engine->replyFaults().neverReplied, 0u);
#ifndef NDEBUG
  // The counters are checked in every build, the log text only in builds without NDEBUG.
  EXPECT_TRUE(logged("channel test/twice was answered more than once"));
#endif
}

TEST_F(FlutterChannelsTest, AReplyNeverSentIsReportedWhenItsCallbackIsReleased) {
  FlutterResult kept;
  auto channel = FlutterMethodChannel::methodChannelWithName("test/never", messenger);
  channel->setMethodCallHandler([&](const FlutterMethodCall& call, FlutterResult result) {
    // Storing the callback keeps the reply open. For "drop" nothing is stored, so the last copy
    // goes away soon after the handler returns, and that release is what gets reported.
    if (call.method == "keep") kept = result;  // answered later, or never
  });

  // Dropped at once: the Dart side learns that no reply will come.
  auto pending = dart.send("test/never", FlutterStandardMethodCodec::sharedInstance()->encodeMethodCall({"drop", {}}));
  // The message is delivered on the main thread, which is this one, so the loop has to be pumped
  // for the handler to run.
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return pending->isDone(); }));
  EXPECT_TRUE(pending->wasDropped());
  EXPECT_EQ(engine->replyFaults().neverReplied, 1u);
#ifndef NDEBUG
  EXPECT_TRUE(logged("channel test/never was never sent"));
#endif

  // Kept and released later without an answer.
  auto keep = dart.send("test/never", FlutterStandardMethodCodec::sharedInstance()->encodeMethodCall({"keep", {}}));
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return kept != nullptr; }));
  EXPECT_FALSE(keep->isDone());
  // Still 1, from the dropped call: a reply that is merely late does not count as missing while
  // its callback is held.
  EXPECT_EQ(engine->replyFaults().neverReplied, 1u);
  // Releases the last copy. The loss is reported during this assignment, so no pumping is needed
  // before the checks.
  kept = nullptr;
  EXPECT_TRUE(keep->wasDropped());
  EXPECT_EQ(engine->replyFaults().neverReplied, 2u);
}

// ---------------------------------------------------------------------------
// Platform → Dart

TEST_F(FlutterChannelsTest, PlatformMessagesReachTheDartSideAndItsRepliesComeBackOnTheMainThread) {
  // Answers each message with a list of the received value and "seen", which proves that the reply
  // was made from the message that was sent.
  dart.setMessageHandler("test/toDart", [](const ns::Data& message) {
    auto value = FlutterStandardMessageCodec::sharedInstance()->decode(message);
    return FlutterStandardMessageCodec::sharedInstance()->encode(ns::Array{*value, "seen"});
  });
  auto channel = FlutterBasicMessageChannel::messageChannelWithName("test/toDart", messenger);
  std::optional<ns::Value> reply;
  bool onMain = false;
  // Returns before the answer exists; the optional stays empty until the callback runs, and the
  // pump below waits for that.
  channel->sendMessage(7, [&](const ns::Value& v) {
    reply = v;
    onMain = dispatch::isMainThread();
  });
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(*reply, ns::Value(ns::Array{7, "seen"}));
  EXPECT_TRUE(onMain);
  // The 7 travels as a type byte 3 followed by four bytes, the lowest first.
  EXPECT_EQ(dart.messagesOn("test/toDart"), std::vector<ns::Data>{(ns::Data{3, 7, 0, 0, 0})});

  // A method call to a Dart side without a handler: not implemented.
  auto method = FlutterMethodChannel::methodChannelWithName("test/dartMethod", messenger);
  std::optional<ns::Value> result;
  method->invokeMethod("ping", 1, [&](const ns::Value& v) { result = v; });
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return result.has_value(); }));
  // The Dart side's empty reply is decoded into the not-implemented marker, so the callback runs
  // here too and does not wait forever.
  EXPECT_TRUE(isFlutterMethodNotImplemented(*result));
  EXPECT_EQ(FlutterStandardMethodCodec::sharedInstance()->decodeMethodCall(dart.messagesOn("test/dartMethod").at(0)),
            (FlutterMethodCall{"ping", 1}));
}

// ---------------------------------------------------------------------------
// Event channels

class RecordingStreamHandler : public FlutterStreamHandler {
 public:
  // Writes down the call and keeps the sink, so that a test can send events later. A listenError
  // set beforehand makes the listen fail; null lets it succeed.
  std::shared_ptr<FlutterError> onListen(const ns::Value& arguments, FlutterEventSink events) override {
    calls.push_back("listen " + arguments.description());
    // Each listen replaces the stored sink, so a test that needs the earlier one has to copy it
    // before listening again.
    sink = std::move(events);
    return listenError;
  }
  std::shared_ptr<FlutterError> onCancel(const ns::Value& arguments) override {
    calls.push_back("cancel " + arguments.description());
    return nullptr;
  }
  std::vector<std::string> calls;
  FlutterEventSink sink;
  std::shared_ptr<FlutterError> listenError;
};

TEST_F(FlutterChannelsTest, EventChannelListenEventsAndCancel) {
  auto handler = std::make_shared<RecordingStreamHandler>();
  // The channel object is a temporary and is gone after this statement; the rest of the test
  // relies on the handler being kept by the messenger's side.
  FlutterEventChannel::eventChannelWithName("test/events", messenger)->setStreamHandler(handler);

  EXPECT_EQ(dart.listen("test/events", "args").kind, Kind::Success);
  ASSERT_TRUE(handler->sink);
  // Sends one event of each form: a value, an error and the end of the stream. All three must
  // arrive, in this order.
  handler->sink(true);
  handler->sink(FlutterError::errorWithCode("EV", "bad event"));
  handler->sink(FlutterEndOfEventStream);
  auto events = dart.eventsOn("test/events");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], ns::Value(true));
  ASSERT_TRUE(events[1].ifObject<FlutterError>());
  EXPECT_EQ(events[1].ifObject<FlutterError>()->code(), "EV");
  EXPECT_TRUE(isFlutterEndOfEventStream(events[2]));

  auto oldSink = handler->sink;
  // Succeeds although the stream has already sent its end, because the end does not make the
  // stream inactive.
  EXPECT_EQ(dart.cancel("test/events").kind, Kind::Success);
  oldSink(false);  // a cancelled stream's sink sends nothing
  EXPECT_EQ(dart.eventsOn("test/events").size(), 3u);

  // With no active stream the channel answers by itself, without asking the handler; the recorded
  // calls at the end show a single cancel.
  auto again = dart.cancel("test/events");
  ASSERT_EQ(again.kind, Kind::Error);
  EXPECT_EQ(again.error->code(), "error");
  EXPECT_EQ(again.error->message(), "No active stream to cancel");
  EXPECT_EQ(dart.invokeMethod("test/events", "pause").kind, Kind::NotImplemented);
  EXPECT_EQ(handler->calls, (std::vector<std::string>{"listen \"args\"", "cancel null"}));
}

TEST_F(FlutterChannelsTest, ASecondListenCancelsTheFirstStream) {
  auto handler = std::make_shared<RecordingStreamHandler>();
  FlutterEventChannel::eventChannelWithName("test/events", messenger)->setStreamHandler(handler);
  dart.listen("test/events", 1);
  auto first = handler->sink;
  dart.listen("test/events", 2);
  // The first sink holds generation 1 while the second listen made 2 current, so "stale" is
  // dropped and "fresh" is the one event that arrives.
  first("stale");
  handler->sink("fresh");
  EXPECT_EQ(dart.eventsOn("test/events"), std::vector<ns::Value>{"fresh"});
  // The order matters: the first stream is cancelled, with null arguments, before the second one
  // starts.
  EXPECT_EQ(handler->calls, (std::vector<std::string>{"listen 1", "cancel null", "listen 2"}));

  // An error returned by onListen must reach the Dart side as the answer to its listen, with the
  // handler's own code.
  handler->listenError = FlutterError::errorWithCode("NOPE");
  auto failed = dart.listen("test/events");
  ASSERT_EQ(failed.kind, Kind::Error);
  EXPECT_EQ(failed.error->code(), "NOPE");
}

// Lists nested one level past the writer's cap have no wire form, as a date
// has none: every caller of the writer gets what it gets for such a value,
// and nothing malformed reaches the Dart side, which reads the deepest value
// the writer writes.
TEST_F(FlutterChannelsTest, AValueNestedPastTheWritersCapHasNoWireForm) {
  // Wraps the number 1 in as many lists as asked: nested(2) is [[1]]. The cap therefore gives the
  // deepest value that still fits, and one more gives the first that does not.
  auto nested = [](int depth) {
    ns::Value v(1);
    for (int i = 0; i < depth; ++i) v = ns::Value(ns::Array{v});
    return v;
  };
  const ns::Value deepest = nested(FlutterStandardWriter::kMaxNestingDepth);
  const ns::Value tooDeep = nested(FlutterStandardWriter::kMaxNestingDepth + 1);
  // Built from the constant, so the expected text follows when the cap changes.
  const std::string refusal = "nested more than " + std::to_string(FlutterStandardWriter::kMaxNestingDepth) + " deep";

  // A method's reply, or the details of its error: an error envelope.
  auto channel = FlutterMethodChannel::methodChannelWithName("test/method", messenger);
  channel->setMethodCallHandler([&](const FlutterMethodCall& call, FlutterResult result) {
    // Any method other than the first two, here "details", puts the deep value into an error's
    // details, which makes the error envelope fail instead of the success envelope.
    if (call.method == "deepest") result(deepest);
    else if (call.method == "tooDeep") result(tooDeep);
    else result(FlutterError::errorWithCode("E", "deep details", tooDeep));
  });
  auto fits = dart.invokeMethod("test/method", "deepest");
  ASSERT_EQ(fits.kind, Kind::Success);
  EXPECT_EQ(fits.result, deepest);
  for (const char* method : {"tooDeep", "details"}) {
    SCOPED_TRACE(method);
    // Cleared in every round, so the refusal found below must come from this call and not from the
    // one before.
    oslog::clearCaptured();
    auto refused = dart.invokeMethod("test/method", method);
    ASSERT_EQ(refused.kind, Kind::Error);
    EXPECT_EQ(refused.error->code(), FlutterUnencodableReplyErrorCode);
    EXPECT_TRUE(logged(refusal));
  }

  // A basic message's reply: the null reply.
  auto basic = FlutterBasicMessageChannel::messageChannelWithName("test/basic", messenger);
  basic->setMessageHandler([&](const ns::Value&, FlutterReply reply) { reply(tooDeep); });
  EXPECT_EQ(dart.sendAndWait("test/basic", ns::Data{0}), ns::Data());

  // An event: logged, and not sent.
  auto handler = std::make_shared<RecordingStreamHandler>();
  FlutterEventChannel::eventChannelWithName("test/events", messenger)->setStreamHandler(handler);
  ASSERT_EQ(dart.listen("test/events").kind, Kind::Success);
  // The method and basic channel steps above logged the same refusal, which would otherwise
  // satisfy the last check.
  oslog::clearCaptured();
  // The refused event goes first, so the arrival of the second shows that the stream carries on
  // after a failure.
  handler->sink(tooDeep);
  handler->sink(deepest);
  EXPECT_EQ(dart.eventsOn("test/events"), std::vector<ns::Value>{deepest});
  EXPECT_TRUE(logged("Could not encode the event on channel test/events"));
  EXPECT_TRUE(logged(refusal));

  // A message or a call to the Dart side: the exception of a value without a wire form.
  auto toDart = FlutterMethodChannel::methodChannelWithName("test/dartMethod", messenger);
  // The exception comes from encoding, which precedes the send; that is why the Dart side has
  // recorded no message on either name.
  EXPECT_THROW(toDart->invokeMethod("ping", tooDeep), ns::Exception);
  EXPECT_THROW(FlutterBasicMessageChannel::messageChannelWithName("test/toDart", messenger)->sendMessage(tooDeep),
               ns::Exception);
  EXPECT_TRUE(dart.messagesOn("test/dartMethod").empty());
  EXPECT_TRUE(dart.messagesOn("test/toDart").empty());
}

// ---------------------------------------------------------------------------
// Lifetimes

class Holder : public FlutterStreamHandler {
 public:
  std::shared_ptr<FlutterError> onListen(const ns::Value&, FlutterEventSink events) override {
    // Keeping the sink gives the handler a path to the messenger, which is the chain of ownership
    // this test examines.
    sink = std::move(events);
    return nullptr;
  }
  std::shared_ptr<FlutterError> onCancel(const ns::Value&) override { return nullptr; }
  FlutterEventSink sink;
};

TEST_F(FlutterChannelsTest, HandlersGoWithTheEngineAndLateSendsDoNothing) {
  auto holder = std::make_shared<Holder>();
  auto channel = FlutterEventChannel::eventChannelWithName("test/events", messenger);
  channel->setStreamHandler(holder);
  dart.listen("test/events");
  FlutterEventSink sink = holder->sink;  // the sink holds the messenger, which holds the engine weakly
  std::weak_ptr<Holder> weak = holder;
  holder.reset();
  // The test has let go of its pointer, so what keeps the handler alive now is its installation on
  // the channel.
  EXPECT_FALSE(weak.expired());
  engine.reset();
  // The handler goes with the engine although the test still holds a sink: a sink refers to the
  // stream state and the messenger, not to the handler.
  EXPECT_TRUE(weak.expired());
  sink(1);  // no engine: nothing happens
  // Removing a handler through a messenger that has outlived its engine must also pass without
  // effect.
  channel->setStreamHandler(nullptr);
  messenger->sendOnChannel("x", ns::Data{0}, [](const ns::Data&) { FAIL() << "no engine, no reply"; });
  // Runs anything the send may have queued, so that a callback called by mistake would fail the
  // test here.
  dispatch::runloop::drainMain();
}

}  // namespace
