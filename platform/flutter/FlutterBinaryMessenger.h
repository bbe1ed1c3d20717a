#pragma once
// The byte-level connection between the platform and the Dart side: named
// channels carrying messages, each answered by at most one reply.

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/Value.h"

// A reply: the bytes of the answer. The empty byte string is the null reply
// (no handler on the other side, or a method that is not implemented).
using FlutterBinaryReply = std::function<void(const ns::Data& reply)>;
// A handler gets the message and the reply callback; it must call the reply
// exactly once, now or later, from any thread.
using FlutterBinaryMessageHandler = std::function<void(const ns::Data& message, FlutterBinaryReply reply)>;
// Names one installation of a handler, so that it can be removed later.
using FlutterBinaryMessengerConnection = std::int64_t;

class FlutterBinaryMessenger {
 public:
  virtual ~FlutterBinaryMessenger() = default;
  // Sends a message to the Dart side; `callback`, when given, gets the reply
  // on the main thread.
  virtual void sendOnChannel(const std::string& channel, const ns::Data& message, FlutterBinaryReply callback = nullptr) = 0;
  // Makes `handler` the channel's handler, in place of any earlier one; a
  // null handler removes it. Handlers run on the main thread. Answers the
  // connection of this installation (0 for a removal).
  virtual FlutterBinaryMessengerConnection setMessageHandlerOnChannel(const std::string& channel,
                                                                     FlutterBinaryMessageHandler handler) = 0;
  // Removes the handler installed under `connection`, when it is still installed.
  virtual void cleanUpConnection(FlutterBinaryMessengerConnection connection) = 0;
};
