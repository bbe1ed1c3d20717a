#pragma once
// The Dart end of the engine's channels: sends messages exactly as the Dart
// program would (bytes on a named channel, one reply back) and records what
// the platform sends to it (events, calls). Tests and the host's scripted
// mode drive the plugins through it.
//
// Replies, events and calls from the platform are read as the Dart end reads
// them: as deep as the platform's writer writes (FlutterStandardWriter::
// kMaxNestingDepth), past the cap of what the platform itself reads.
//
// send() only queues the message on the main queue; the reply arrives when the
// main thread runs the handler and the handler answers. The *AndWait helpers
// pump the main queue (dispatch::runloop::pumpMainUntil) until the reply is
// in, the platform dropped it, or the timeout passed, so they belong on the
// main thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "flutter/FlutterBinaryMessenger.h"
#include "flutter/FlutterCodecs.h"

class FlutterEngine;

class FlutterDartSide {
 public:
  static constexpr double kDefaultTimeout = 10;

  // The answer to one message sent from the Dart side.
  class PendingReply {
   public:
    // Replied, or dropped.
    bool isDone() const;
    // The platform released the reply callback without answering (or the engine went first).
    bool wasDropped() const;
    // The reply bytes once replied (empty: the null reply).
    std::optional<ns::Data> bytes() const;

   private:
    friend class FlutterDartSide;
    void set(const ns::Data& bytes);
    void drop();
    mutable dispatch::Mutex mutex_;
    bool done_ TV_GUARDED_BY(mutex_) = false;
    bool dropped_ TV_GUARDED_BY(mutex_) = false;
    ns::Data bytes_ TV_GUARDED_BY(mutex_);
  };

  // What came back for a method call.
  struct MethodReply {
    enum class Kind {
      Success,         // `result` holds the result
      Error,           // `error` holds the error
      NotImplemented,  // the empty reply: no handler, or the handler did not know the method
      Malformed,       // the reply was not an envelope
      NoReply          // dropped, or no answer before the timeout
    };
    Kind kind = Kind::NoReply;
    ns::Value result;
    std::shared_ptr<FlutterError> error;
  };

  explicit FlutterDartSide(FlutterEngine& engine) : engine_(engine) {}
  FlutterDartSide(const FlutterDartSide&) = delete;
  FlutterDartSide& operator=(const FlutterDartSide&) = delete;

  // Dart → platform -------------------------------------------------------

  // Queues a message for the channel's handler; the answer fills the returned reply.
  std::shared_ptr<PendingReply> send(std::string_view channel, ns::Data message);
  // Sends and pumps the main queue until the answer: its bytes, or null when
  // the reply was dropped or did not come within the timeout.
  std::optional<ns::Data> sendAndWait(std::string_view channel, ns::Data message, double timeoutSeconds = kDefaultTimeout);
  // A basic message through `codec`: the decoded reply, or null when none came or it was malformed.
  std::optional<ns::Value> sendMessage(std::string_view channel, const ns::Value& message,
                                       const FlutterMessageCodec& codec = *FlutterStandardMessageCodec::sharedInstance(),
                                       double timeoutSeconds = kDefaultTimeout);
  // A method call through `codec`.
  MethodReply invokeMethod(std::string_view channel, const std::string& method, const ns::Value& arguments = {},
                           const FlutterMethodCodec& codec = *FlutterStandardMethodCodec::sharedInstance(),
                           double timeoutSeconds = kDefaultTimeout);
  // Starts and stops listening on an event channel ("listen" and "cancel" calls).
  MethodReply listen(std::string_view channel, const ns::Value& arguments = {},
                     const FlutterMethodCodec& codec = *FlutterStandardMethodCodec::sharedInstance());
  MethodReply cancel(std::string_view channel, const ns::Value& arguments = {},
                     const FlutterMethodCodec& codec = *FlutterStandardMethodCodec::sharedInstance());

  // Platform → Dart -------------------------------------------------------

  // Answers the platform's messages on a channel (null removes it). Without
  // a handler the platform gets the null reply.
  using Handler = std::function<ns::Data(const ns::Data& message)>;
  void setMessageHandler(const std::string& channel, Handler handler);
  // The messages the platform sent on a channel, oldest first.
  std::vector<ns::Data> messagesOn(std::string_view channel) const;
  // Those messages read as event envelopes: a value, a FlutterError object
  // for an error event, FlutterEndOfEventStream for the end of the stream,
  // and an ns::ErrorObject for a message that is no envelope.
  std::vector<ns::Value> eventsOn(std::string_view channel,
                                  const FlutterMethodCodec& codec = *FlutterStandardMethodCodec::sharedInstance()) const;
  void clearMessages();

 private:
  friend class FlutterEngine;
  // The engine hands over what the platform sends.
  void receive(const std::string& channel, const ns::Data& message, FlutterBinaryReply callback);
  static bool waitFor(const PendingReply& reply, double timeoutSeconds);

  FlutterEngine& engine_;
  mutable dispatch::Mutex mutex_;
  std::map<std::string, Handler> handlers_ TV_GUARDED_BY(mutex_);
  std::map<std::string, std::vector<ns::Data>> received_ TV_GUARDED_BY(mutex_);
};
