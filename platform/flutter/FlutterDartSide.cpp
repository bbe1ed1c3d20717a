/*
 * Carries bytes between a simulated Dart program and the engine, in both directions. An outgoing
 * message becomes a task on the main queue, where the engine runs the channel's handler; the
 * answer, or its loss, settles a shared PendingReply. The waiting calls pump that queue and then
 * decode what arrived. Incoming messages are stored per channel, answered by an installed handler
 * or with empty bytes, and can be read back later as raw data or events. One mutex guards handlers
 * and stored messages, and each PendingReply has its own.
 */
#include "flutter/FlutterDartSide.h"

#include "dispatch/Dispatch.h"
#include "flutter/FlutterEngine.h"
#include "foundation/Limits.h"

namespace {
constexpr int kDartReadsNesting = ns::limits::kDartReadDepth;
}  // namespace

// ---------------------------------------------------------------------------
// PendingReply

bool FlutterDartSide::PendingReply::isDone() const {
  dispatch::MutexLock lock(mutex_);
  return done_;
}

bool FlutterDartSide::PendingReply::wasDropped() const {
  dispatch::MutexLock lock(mutex_);
  return dropped_;
}

std::optional<ns::Data> FlutterDartSide::PendingReply::bytes() const {
  dispatch::MutexLock lock(mutex_);
  // Null covers both a reply still pending and a dropped one. A present but empty value is
  // something else: the null reply, which a channel without a handler produces.
  if (!done_ || dropped_) return std::nullopt;
  return bytes_;
}

void FlutterDartSide::PendingReply::set(const ns::Data& bytes) {
  dispatch::MutexLock lock(mutex_);
  // The first outcome stands: a second set(), or a set() after drop(), changes nothing.
  if (done_) return;
  done_ = true;
  bytes_ = bytes;
}

void FlutterDartSide::PendingReply::drop() {
  dispatch::MutexLock lock(mutex_);
  if (done_) return;
  // A drop counts as done too, which ends a wait at once instead of letting it run to the timeout.
  done_ = true;
  dropped_ = true;
}

// ---------------------------------------------------------------------------
// Dart → platform

std::shared_ptr<FlutterDartSide::PendingReply> FlutterDartSide::send(std::string_view channel, ns::Data message) {
  auto pending = std::make_shared<PendingReply>();
  // The task may run after the engine is gone, so it holds a weak reference and drops the reply in
  // that case. The channel name is copied because the caller's view need not stay valid until
  // then.
  std::weak_ptr<FlutterEngine> engine = engine_.weak_from_this();
  dispatch::Queue::main()->async([engine, channel = std::string(channel), message = std::move(message), pending] {
    auto strong = engine.lock();
    if (!strong) {
      pending->drop();
      return;
    }
    // Both callbacks share ownership of the pending reply, so an answer that comes after the
    // caller's timeout still has an object to write to.
    strong->handleMessageFromDart(
        channel, message, [pending](const ns::Data& bytes) { pending->set(bytes); }, [pending] { pending->drop(); });
  });
  return pending;
}

bool FlutterDartSide::waitFor(const PendingReply& reply, double timeoutSeconds) {
  return dispatch::runloop::pumpMainUntil([&] { return reply.isDone(); }, timeoutSeconds);
}

std::optional<ns::Data> FlutterDartSide::sendAndWait(std::string_view channel, ns::Data message, double timeoutSeconds) {
  auto pending = send(channel, std::move(message));
  // The result can be ignored: after a timeout bytes() is null, just as after a drop.
  waitFor(*pending, timeoutSeconds);
  return pending->bytes();
}

std::optional<ns::Value> FlutterDartSide::sendMessage(std::string_view channel, const ns::Value& message,
                                                      const FlutterMessageCodec& codec, double timeoutSeconds) {
  auto bytes = sendAndWait(channel, codec.encode(message), timeoutSeconds);
  if (!bytes) return std::nullopt;
  return codec.decode(*bytes, nullptr, kDartReadsNesting);
}

FlutterDartSide::MethodReply FlutterDartSide::invokeMethod(std::string_view channel, const std::string& method,
                                                           const ns::Value& arguments, const FlutterMethodCodec& codec,
                                                           double timeoutSeconds) {
  MethodReply out;
  auto bytes = sendAndWait(channel, codec.encodeMethodCall(FlutterMethodCall{method, arguments}), timeoutSeconds);
  // The kind is still NoReply here, its default.
  if (!bytes) return out;
  auto envelope = codec.decodeEnvelope(*bytes, nullptr, kDartReadsNesting);
  // The not-implemented marker and a FlutterError come out of the decoder as values too, so both
  // are ruled out before the value is taken as a result.
  if (!envelope) {
    out.kind = MethodReply::Kind::Malformed;
  } else if (isFlutterMethodNotImplemented(*envelope)) {
    out.kind = MethodReply::Kind::NotImplemented;
  } else if (auto error = envelope->ifObject<FlutterError>()) {
    out.kind = MethodReply::Kind::Error;
    out.error = error;
  } else {
    out.kind = MethodReply::Kind::Success;
    out.result = *envelope;
  }
  return out;
}

FlutterDartSide::MethodReply FlutterDartSide::listen(std::string_view channel, const ns::Value& arguments,
                                                     const FlutterMethodCodec& codec) {
  return invokeMethod(channel, "listen", arguments, codec);
}

FlutterDartSide::MethodReply FlutterDartSide::cancel(std::string_view channel, const ns::Value& arguments,
                                                     const FlutterMethodCodec& codec) {
  return invokeMethod(channel, "cancel", arguments, codec);
}

// ---------------------------------------------------------------------------
// Platform → Dart

void FlutterDartSide::setMessageHandler(const std::string& channel, Handler handler) {
  dispatch::MutexLock lock(mutex_);
  if (handler) handlers_[channel] = std::move(handler);
  else handlers_.erase(channel);
}

std::vector<ns::Data> FlutterDartSide::messagesOn(std::string_view channel) const {
  dispatch::MutexLock lock(mutex_);
  auto it = received_.find(std::string(channel));
  return it == received_.end() ? std::vector<ns::Data>{} : it->second;
}

std::vector<ns::Value> FlutterDartSide::eventsOn(std::string_view channel, const FlutterMethodCodec& codec) const {
  std::vector<ns::Value> events;
  for (const auto& message : messagesOn(channel)) {
    // Empty bytes mark the end of the stream, so they are caught before the decoder sees them.
    if (message.empty()) {
      events.push_back(FlutterEndOfEventStream);
      continue;
    }
    ns::Error error;
    auto event = codec.decodeEnvelope(message, &error, kDartReadsNesting);
    // An unreadable message becomes an error object instead of being skipped, so event i still
    // belongs to message i of messagesOn().
    events.push_back(event ? *event : ns::Value(std::make_shared<ns::ErrorObject>(error)));
  }
  return events;
}

void FlutterDartSide::clearMessages() {
  dispatch::MutexLock lock(mutex_);
  received_.clear();
}

void FlutterDartSide::receive(const std::string& channel, const ns::Data& message, FlutterBinaryReply callback) {
  // The handler is copied under the lock and run after it is released, so it can itself call
  // setMessageHandler() or messagesOn() on this object.
  Handler handler;
  {
    dispatch::MutexLock lock(mutex_);
    received_[channel].push_back(message);
    if (auto it = handlers_.find(channel); it != handlers_.end()) handler = it->second;
  }
  ns::Data reply = handler ? handler(message) : ns::Data();
  // The reply goes out as a separate main-queue task, so the callback does not run inside the
  // platform's own send call.
  if (callback) dispatch::Queue::main()->async([callback = std::move(callback), reply = std::move(reply)] { callback(reply); });
}
