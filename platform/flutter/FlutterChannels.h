#pragma once
// Channels over a binary messenger: basic message channels (one value each
// way), method channels (calls answered with a result, an error or "not
// implemented") and event channels (a stream of events that the Dart side
// starts with "listen" and stops with "cancel").
//
// A channel holds its messenger, its name and its codec; the handler it
// installs lives in the messenger, so a channel object may go while its
// handler stays. Handlers run on the main thread.
//
// Malformed messages from the Dart side never reach a handler as a value:
// - method and event channels answer them with the error envelope of a
//   FlutterError whose code is FlutterMalformedMessageErrorCode;
// - a basic message channel passes the decode failure to the handler's
//   failure callback when one was given (so the plugin can answer in its own
//   error form), and otherwise answers with the null reply, which the Dart
//   side sees as a channel without an answer.
// A value that a reply cannot encode (no wire form) is logged; a method
// channel then answers with an error envelope of code
// FlutterUnencodableReplyErrorCode, a basic channel with the null reply.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "flutter/FlutterBinaryMessenger.h"
#include "flutter/FlutterCodecs.h"

inline constexpr std::string_view FlutterMalformedMessageErrorCode = "malformed-message";
inline constexpr std::string_view FlutterUnencodableReplyErrorCode = "unencodable-reply";

// A reply to a basic message (null when there is none).
using FlutterReply = std::function<void(const ns::Value& reply)>;
using FlutterMessageHandler = std::function<void(const ns::Value& message, FlutterReply callback)>;
// Gets the decode failure of a malformed message and the reply callback of that message.
using FlutterMessageDecodeFailureHandler = std::function<void(const ns::Error& error, FlutterReply callback)>;

// The answer to a method call: a value (success), a FlutterError object (an
// error) or FlutterMethodNotImplemented.
using FlutterResult = std::function<void(const ns::Value& result)>;
using FlutterMethodCallHandler = std::function<void(const FlutterMethodCall& call, FlutterResult result)>;

// An event for the Dart side: a value, a FlutterError object (an error
// event) or FlutterEndOfEventStream (the end of the stream).
using FlutterEventSink = std::function<void(const ns::Value& event)>;

class FlutterBasicMessageChannel {
 public:
  static std::shared_ptr<FlutterBasicMessageChannel> messageChannelWithName(
      std::string_view name, std::shared_ptr<FlutterBinaryMessenger> messenger,
      std::shared_ptr<const FlutterMessageCodec> codec = FlutterStandardMessageCodec::sharedInstance());
  FlutterBasicMessageChannel(std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
                             std::shared_ptr<const FlutterMessageCodec> codec);

  // Sends a message to the Dart side; `callback` gets the decoded reply (null
  // when the reply is empty or malformed) on the main thread.
  void sendMessage(const ns::Value& message, FlutterReply callback = nullptr);
  // Installs the handler (a null handler removes it). See the header comment
  // for `onDecodeFailure`.
  void setMessageHandler(FlutterMessageHandler handler, FlutterMessageDecodeFailureHandler onDecodeFailure = nullptr);

  const std::string& name() const { return name_; }
  const std::shared_ptr<const FlutterMessageCodec>& codec() const { return codec_; }

 private:
  std::string name_;
  std::shared_ptr<FlutterBinaryMessenger> messenger_;
  std::shared_ptr<const FlutterMessageCodec> codec_;
};

class FlutterMethodChannel {
 public:
  static std::shared_ptr<FlutterMethodChannel> methodChannelWithName(
      std::string_view name, std::shared_ptr<FlutterBinaryMessenger> messenger,
      std::shared_ptr<const FlutterMethodCodec> codec = FlutterStandardMethodCodec::sharedInstance());
  FlutterMethodChannel(std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
                       std::shared_ptr<const FlutterMethodCodec> codec);

  // Calls a method on the Dart side; `callback` gets its result, a
  // FlutterError object or FlutterMethodNotImplemented, on the main thread.
  void invokeMethod(const std::string& method, const ns::Value& arguments, FlutterResult callback = nullptr);
  // Installs the handler (a null handler removes it). The handler answers
  // every call exactly once through `result`.
  void setMethodCallHandler(FlutterMethodCallHandler handler);

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<FlutterBinaryMessenger> messenger_;
  std::shared_ptr<const FlutterMethodCodec> codec_;
};

class FlutterStreamHandler {
 public:
  virtual ~FlutterStreamHandler() = default;
  // The Dart side started listening; events go to `events` until a cancel.
  // An error fails the Dart side's listen.
  virtual std::shared_ptr<FlutterError> onListen(const ns::Value& arguments, FlutterEventSink events) = 0;
  // The Dart side stopped listening.
  virtual std::shared_ptr<FlutterError> onCancel(const ns::Value& arguments) = 0;
};

// The Dart side listens with the method call "listen" and stops with
// "cancel" on the channel's name; events travel on the same name as success
// envelopes, error events as error envelopes, and the end of the stream as an
// empty message. A second "listen" cancels the first stream before starting
// again; a sink of a stream that was cancelled sends nothing.
class FlutterEventChannel {
 public:
  static std::shared_ptr<FlutterEventChannel> eventChannelWithName(
      std::string_view name, std::shared_ptr<FlutterBinaryMessenger> messenger,
      std::shared_ptr<const FlutterMethodCodec> codec = FlutterStandardMethodCodec::sharedInstance());
  FlutterEventChannel(std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
                      std::shared_ptr<const FlutterMethodCodec> codec);

  // Installs the stream handler (null removes it).
  void setStreamHandler(std::shared_ptr<FlutterStreamHandler> handler);

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<FlutterBinaryMessenger> messenger_;
  std::shared_ptr<const FlutterMethodCodec> codec_;
};
