/*
 * Turns values into bytes and back over a binary messenger, for three kinds of channel. Sending
 * encodes first, then hands the messenger a closure that decodes the answer; receiving goes
 * through a closure installed as the channel's handler, which decodes the message and passes it on
 * with a callback that encodes the answer. These closures hold copies of the codec and the name
 * and do not refer to the channel object. A value that cannot be encoded is logged in replies and
 * events, but throws to the caller in outgoing messages and calls. Event channels also share a
 * stream state between handler and sinks.
 */
#include "flutter/FlutterChannels.h"

#include "dispatch/ThreadSafety.h"
#include "flutter/FlutterLog.h"

namespace {

// Encodes a reply, logging (instead of throwing into the handler's caller)
// when the value has no wire form.
template <class Encode>
std::optional<ns::Data> encodeOrLog(const std::string& channel, const char* what, Encode encode) {
  try {
    return encode();
  } catch (const std::exception& e) {
    flutterlog::error("Could not encode the " + std::string(what) + " on channel " + channel + ": " + e.what());
    // Kept apart from empty bytes, which are a valid reply of their own, so that each caller can
    // choose what to send instead.
    return std::nullopt;
  }
}

// Answers bytes for every result. A date, for example, is no error object, its success envelope
// fails to encode, and the result is an error envelope with the code "unencodable-reply".
ns::Data encodeMethodResult(const FlutterMethodCodec& codec, const std::string& channel, const ns::Value& result) {
  if (isFlutterMethodNotImplemented(result)) return {};
  if (auto error = result.ifObject<FlutterError>()) {
    if (auto bytes = encodeOrLog(channel, "error reply", [&] { return codec.encodeErrorEnvelope(*error); })) return *bytes;
  } else if (auto bytes = encodeOrLog(channel, "reply", [&] { return codec.encodeSuccessEnvelope(result); })) {
    return *bytes;
  }
  // Reached by a plain value and by an error whose details cannot be encoded. The replacement
  // error is made of text, so it does not carry the failing value along.
  return codec.encodeErrorEnvelope(
      FlutterError(FlutterUnencodableReplyErrorCode, "The reply has no wire form: " + result.description()));
}

// Serves method and event channels alike, before their handler has seen anything of the message.
ns::Data malformedEnvelope(const FlutterMethodCodec& codec, const std::string& channel, const ns::Error& error) {
  flutterlog::error("Malformed method call on channel " + channel + ": " + error.localizedDescription());
  return codec.encodeErrorEnvelope(FlutterError(FlutterMalformedMessageErrorCode, error.localizedDescription()));
}

}  // namespace

// ---------------------------------------------------------------------------
// FlutterBasicMessageChannel

std::shared_ptr<FlutterBasicMessageChannel> FlutterBasicMessageChannel::messageChannelWithName(
    std::string_view name, std::shared_ptr<FlutterBinaryMessenger> messenger, std::shared_ptr<const FlutterMessageCodec> codec) {
  return std::make_shared<FlutterBasicMessageChannel>(std::string(name), std::move(messenger), std::move(codec));
}

FlutterBasicMessageChannel::FlutterBasicMessageChannel(std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
                                                       std::shared_ptr<const FlutterMessageCodec> codec)
    : name_(std::move(name)), messenger_(std::move(messenger)), codec_(std::move(codec)) {}

void FlutterBasicMessageChannel::sendMessage(const ns::Value& message, FlutterReply callback) {
  // Not wrapped in encodeOrLog: a value without a wire form throws from here, before anything is
  // sent.
  ns::Data bytes = codec_->encode(message);
  FlutterBinaryReply reply;
  if (callback) {
    // Captures copies, because the answer may come after this channel object is gone.
    reply = [codec = codec_, name = name_, callback = std::move(callback)](const ns::Data& data) {
      ns::Error error;
      auto value = codec->decode(data, &error);
      if (!value) flutterlog::error("Malformed reply on channel " + name + ": " + error.localizedDescription());
      // Runs for a malformed reply too, with null, so the caller is not left waiting; only the log
      // tells the two cases apart.
      callback(value.value_or(ns::Value()));
    };
  }
  messenger_->sendOnChannel(name_, bytes, std::move(reply));
}

void FlutterBasicMessageChannel::setMessageHandler(FlutterMessageHandler handler,
                                                   FlutterMessageDecodeFailureHandler onDecodeFailure) {
  if (!handler) {
    messenger_->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  messenger_->setMessageHandlerOnChannel(
      name_, [codec = codec_, name = name_, handler = std::move(handler), onDecodeFailure = std::move(onDecodeFailure)](
                 const ns::Data& message, FlutterBinaryReply reply) {
        // Made before decoding, since the handler and the failure callback both answer through it.
        FlutterReply replyValue = [codec, name, reply = std::move(reply)](const ns::Value& value) {
          auto bytes = encodeOrLog(name, "reply", [&] { return codec->encode(value); });
          // An unencodable value still sends a reply, the empty one, which keeps the rule that
          // each message is answered.
          reply(bytes.value_or(ns::Data()));
        };
        ns::Error error;
        auto value = codec->decode(message, &error);
        if (value) {
          handler(*value, std::move(replyValue));
          return;
        }
        flutterlog::error("Malformed message on channel " + name + ": " + error.localizedDescription());
        // The reply callback is handed to exactly one taker: the handler above, the failure
        // callback, or the null answer here.
        if (onDecodeFailure) onDecodeFailure(error, std::move(replyValue));
        else replyValue(ns::Value());
      });
}

// ---------------------------------------------------------------------------
// FlutterMethodChannel

std::shared_ptr<FlutterMethodChannel> FlutterMethodChannel::methodChannelWithName(
    std::string_view name, std::shared_ptr<FlutterBinaryMessenger> messenger, std::shared_ptr<const FlutterMethodCodec> codec) {
  return std::make_shared<FlutterMethodChannel>(std::string(name), std::move(messenger), std::move(codec));
}

FlutterMethodChannel::FlutterMethodChannel(std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
                                           std::shared_ptr<const FlutterMethodCodec> codec)
    : name_(std::move(name)), messenger_(std::move(messenger)), codec_(std::move(codec)) {}

void FlutterMethodChannel::invokeMethod(const std::string& method, const ns::Value& arguments, FlutterResult callback) {
  // As in sendMessage, arguments without a wire form throw here and no call goes out.
  ns::Data bytes = codec_->encodeMethodCall(FlutterMethodCall{method, arguments});
  FlutterBinaryReply reply;
  if (callback) {
    reply = [codec = codec_, name = name_, callback = std::move(callback)](const ns::Data& data) {
      ns::Error error;
      auto value = codec->decodeEnvelope(data, &error);
      if (!value) {
        flutterlog::error("Malformed reply on channel " + name + ": " + error.localizedDescription());
        // The callback still runs once, with an error object in place of the value that could not
        // be read.
        value = ns::Value(FlutterError::errorWithCode(FlutterMalformedMessageErrorCode, error.localizedDescription()));
      }
      callback(*value);
    };
  }
  messenger_->sendOnChannel(name_, bytes, std::move(reply));
}

void FlutterMethodChannel::setMethodCallHandler(FlutterMethodCallHandler handler) {
  if (!handler) {
    messenger_->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  messenger_->setMessageHandlerOnChannel(
      name_, [codec = codec_, name = name_, handler = std::move(handler)](const ns::Data& message, FlutterBinaryReply reply) {
        ns::Error error;
        auto call = codec->decodeMethodCall(message, &error);
        if (!call) {
          reply(malformedEnvelope(*codec, name, error));
          return;
        }
        // Owns all it needs, so the handler may keep it and answer after returning, also from
        // another thread.
        handler(*call, [codec, name, reply = std::move(reply)](const ns::Value& result) {
          reply(encodeMethodResult(*codec, name, result));
        });
      });
}

// ---------------------------------------------------------------------------
// FlutterEventChannel

namespace {

// Which stream is current. A sink sends only while its stream is.
struct StreamState {
  dispatch::Mutex mutex;
  bool active TV_GUARDED_BY(mutex) = false;
  // Goes up on each listen and each accepted cancel. Listen, cancel, listen gives 1, 2, 3: the
  // first sink holds 1 and stays silent although a stream is active again.
  std::uint64_t generation TV_GUARDED_BY(mutex) = 0;

  // Reads both fields under one lock, so it cannot see half of a listen or a cancel.
  bool isCurrent(std::uint64_t g) {
    dispatch::MutexLock lock(mutex);
    return active && generation == g;
  }
};

}  // namespace

std::shared_ptr<FlutterEventChannel> FlutterEventChannel::eventChannelWithName(
    std::string_view name, std::shared_ptr<FlutterBinaryMessenger> messenger, std::shared_ptr<const FlutterMethodCodec> codec) {
  return std::make_shared<FlutterEventChannel>(std::string(name), std::move(messenger), std::move(codec));
}

FlutterEventChannel::FlutterEventChannel(std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
                                         std::shared_ptr<const FlutterMethodCodec> codec)
    : name_(std::move(name)), messenger_(std::move(messenger)), codec_(std::move(codec)) {}

void FlutterEventChannel::setStreamHandler(std::shared_ptr<FlutterStreamHandler> handler) {
  if (!handler) {
    messenger_->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  // One state for each installed handler, shared with the sinks it makes; a sink that outlives the
  // handler still finds it.
  auto state = std::make_shared<StreamState>();
  // The stream handler keeps its sink, and the sink keeps the messenger: the
  // engine's messengers hold the engine weakly, so this makes no cycle.
  messenger_->setMessageHandlerOnChannel(name_, [codec = codec_, name = name_, handler, state, messenger = messenger_](
                                                    const ns::Data& message, FlutterBinaryReply reply) {
    ns::Error error;
    auto call = codec->decodeMethodCall(message, &error);
    if (!call) {
      reply(malformedEnvelope(*codec, name, error));
      return;
    }
    if (call->method == "listen") {
      bool wasActive;
      std::uint64_t generation;
      {
        // The three steps belong together under the lock, which ends before the handler is called:
        // a sink used inside onListen takes the same mutex in isCurrent.
        dispatch::MutexLock lock(state->mutex);
        wasActive = state->active;
        state->active = true;
        generation = ++state->generation;
      }
      // The generation has already moved on, so whatever the handler sends through the old sink
      // during this onCancel is dropped. The arguments are null because the Dart side sent no
      // cancel, and an error is only logged because the pending reply belongs to the new listen.
      if (wasActive) {
        if (auto cancelError = handler->onCancel(ns::Value()))
          flutterlog::error("Failed to cancel the earlier stream on channel " + name + ": " + cancelError->description());
      }
      FlutterEventSink sink = [codec, name, state, generation, messenger](const ns::Value& event) {
        if (!state->isCurrent(generation)) return;
        if (isFlutterEndOfEventStream(event)) {
          // The state stays active after the end of the stream, so a later "cancel" from the Dart
          // side still reaches onCancel.
          messenger->sendOnChannel(name, ns::Data());
          return;
        }
        std::optional<ns::Data> bytes;
        if (auto e = event.ifObject<FlutterError>()) bytes = encodeOrLog(name, "error event", [&] { return codec->encodeErrorEnvelope(*e); });
        else bytes = encodeOrLog(name, "event", [&] { return codec->encodeSuccessEnvelope(event); });
        // An event that could not be encoded is skipped, and the stream goes on with the next one.
        if (bytes) messenger->sendOnChannel(name, *bytes);
      };
      auto listenError = handler->onListen(call->arguments, std::move(sink));
      // A null pointer from onListen means success, answered with the envelope of a null value.
      reply(listenError ? codec->encodeErrorEnvelope(*listenError) : codec->encodeSuccessEnvelope(ns::Value()));
      return;
    }
    if (call->method == "cancel") {
      {
        dispatch::MutexLock lock(state->mutex);
        if (!state->active) {
          reply(codec->encodeErrorEnvelope(FlutterError("error", "No active stream to cancel")));
          return;
        }
        // Closed before onCancel runs, so events the handler sends while it shuts down are
        // dropped.
        state->active = false;
        ++state->generation;
      }
      auto cancelError = handler->onCancel(call->arguments);
      reply(cancelError ? codec->encodeErrorEnvelope(*cancelError) : codec->encodeSuccessEnvelope(ns::Value()));
      return;
    }
    // Any other method, such as "pause", gets the empty reply, which the Dart side reads as not
    // implemented.
    reply(ns::Data());
  });
}
