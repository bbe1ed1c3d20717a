/*
 * Routes channel messages between platform handlers and the Dart side, and keeps the registry of
 * plugin keys and their published values. Plugins get a registrar and a messenger that reach the
 * engine through weak references, while the engine's handler table owns the handlers and whatever
 * they capture. A message from Dart looks up its handler under the mutex, runs it unlocked, and
 * hands it a callback backed by a guard that accepts one answer and notices when none came.
 * Messages from the platform go straight to the Dart side.
 */
#include "flutter/FlutterEngine.h"

#include <atomic>

#include "dispatch/Dispatch.h"
#include "flutter/FlutterAppDelegate.h"
#include "flutter/FlutterLog.h"

// Shared by the engine and each reply guard, so a reply callback that outlives the engine can
// still count its fault. The counts are atomic because they are updated without the engine's
// mutex.
struct FlutterReplyCounters {
  std::atomic<std::uint64_t> repliedTwice{0};
  std::atomic<std::uint64_t> neverReplied{0};
};

// The messenger handed to channels and registrars: it reaches the engine
// through a weak reference, so what plugins keep never keeps the engine.
class FlutterEngineMessenger : public FlutterBinaryMessenger {
 public:
  explicit FlutterEngineMessenger(std::weak_ptr<FlutterEngine> engine) : engine_(std::move(engine)) {}

  void sendOnChannel(const std::string& channel, const ns::Data& message, FlutterBinaryReply callback) override {
    // With the engine gone the callback is released uncalled, so a sender must not count on an
    // answer.
    if (auto e = engine_.lock()) e->sendOnChannel(channel, message, std::move(callback));
  }
  FlutterBinaryMessengerConnection setMessageHandlerOnChannel(const std::string& channel,
                                                              FlutterBinaryMessageHandler handler) override {
    auto e = engine_.lock();
    // Zero means no connection; real connections start at 1.
    return e ? e->setMessageHandlerOnChannel(channel, std::move(handler)) : 0;
  }
  void cleanUpConnection(FlutterBinaryMessengerConnection connection) override {
    if (auto e = engine_.lock()) e->cleanUpConnection(connection);
  }

 private:
  std::weak_ptr<FlutterEngine> engine_;
};

// The registrar of one plugin key.
class FlutterEngineRegistrar : public FlutterPluginRegistrar {
 public:
  FlutterEngineRegistrar(std::weak_ptr<FlutterEngine> engine, std::string key, std::shared_ptr<FlutterBinaryMessenger> messenger)
      : engine_(std::move(engine)), key_(std::move(key)), messenger_(std::move(messenger)) {}

  std::shared_ptr<FlutterBinaryMessenger> messenger() override { return messenger_; }
  std::shared_ptr<FlutterView> view() override {
    auto e = engine_.lock();
    return e ? e->view() : nullptr;
  }
  void addMethodCallDelegate(std::shared_ptr<FlutterPlugin> delegate, std::shared_ptr<FlutterMethodChannel> channel) override {
    if (!delegate || !channel) return;
    // The channel's handler captures the plugin strongly. This is what keeps a plugin alive once
    // its registration entry has returned, until the handler is replaced or removed.
    channel->setMethodCallHandler(
        [delegate](const FlutterMethodCall& call, FlutterResult result) { delegate->handleMethodCall(call, std::move(result)); });
  }
  void addApplicationDelegate(std::shared_ptr<FlutterAppLifecycleDelegate> delegate) override {
    if (!delegate) return;
    // The application's delegate must be set before plugins register. If there is none now, the
    // request is logged and forgotten, not retried later.
    if (auto app = FlutterAppDelegate::applicationDelegate()) {
      app->addApplicationLifecycleDelegate(std::move(delegate));
    } else {
      flutterlog::error("Plugin " + key_ + " asked for application events, but the application's delegate is not a FlutterAppDelegate");
    }
  }
  void publish(const ns::Value& value) override {
    if (auto e = engine_.lock()) e->publish(key_, value);
  }

 private:
  std::weak_ptr<FlutterEngine> engine_;
  std::string key_;
  std::shared_ptr<FlutterBinaryMessenger> messenger_;
};

// make_shared needs a public constructor, and the private Passkey type marks it as meant for
// create(). Shared ownership is required, since messengers, registrars and the Dart side all rely
// on weak_from_this().
std::shared_ptr<FlutterEngine> FlutterEngine::create() { return std::make_shared<FlutterEngine>(Passkey{}); }

// The Dart side just stores the reference here. It asks for a weak pointer later, in send(),
// because none is available while the engine is being constructed.
FlutterEngine::FlutterEngine(Passkey) : counters_(std::make_shared<FlutterReplyCounters>()), dartSide_(*this) {}

FlutterEngine::~FlutterEngine() {
  // Handlers (and the plugins they hold) go before the rest of the engine.
  std::map<std::string, Handler> handlers;
  {
    // The table is swapped into a local, so the handlers are destroyed at the end of this body:
    // after the mutex is released, and while the other members still exist.
    dispatch::MutexLock lock(mutex_);
    handlers.swap(handlers_);
  }
}

std::shared_ptr<FlutterBinaryMessenger> FlutterEngine::binaryMessenger() {
  return std::make_shared<FlutterEngineMessenger>(weak_from_this());
}

// ---------------------------------------------------------------------------
// Channels

void FlutterEngine::sendOnChannel(const std::string& channel, const ns::Data& message, FlutterBinaryReply callback) {
  dartSide_.receive(channel, message, std::move(callback));
}

FlutterBinaryMessengerConnection FlutterEngine::setMessageHandlerOnChannel(const std::string& channel,
                                                                           FlutterBinaryMessageHandler handler) {
  // Declared before the lock so that it is destroyed after it. A plugin's destructor that runs
  // here can then call into the engine without meeting a held mutex.
  FlutterBinaryMessageHandler replaced;  // released outside the lock: it may hold plugins
  dispatch::MutexLock lock(mutex_);
  auto it = handlers_.find(channel);
  if (it != handlers_.end()) replaced = std::move(it->second.handler);
  if (!handler) {
    if (it != handlers_.end()) handlers_.erase(it);
    return 0;
  }
  // Each installation gets a fresh number, even on the same channel. If a channel's first handler
  // gets 1 and its replacement gets 2, a late cleanUpConnection(1) finds nothing and the
  // replacement stays.
  FlutterBinaryMessengerConnection connection = nextConnection_++;
  handlers_[channel] = Handler{connection, std::move(handler)};
  return connection;
}

void FlutterEngine::cleanUpConnection(FlutterBinaryMessengerConnection connection) {
  // Outlives the lock for the same reason as the replaced handler in setMessageHandlerOnChannel().
  FlutterBinaryMessageHandler removed;
  dispatch::MutexLock lock(mutex_);
  // The table is keyed by channel name, so finding a connection takes a linear search. An unknown
  // or outdated number leaves the table as it is.
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (it->second.connection == connection) {
      removed = std::move(it->second.handler);
      handlers_.erase(it);
      return;
    }
  }
}

std::vector<std::string> FlutterEngine::channelsWithHandlers() const {
  dispatch::MutexLock lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

namespace {

// Holds the one reply a handler owes. Every copy of the reply callback shares
// it; when the last copy goes unanswered, the fault is reported.
class ReplyGuard {
 public:
  ReplyGuard(std::string channel, std::function<void(const ns::Data&)> deliver, std::function<void()> dropped,
             std::shared_ptr<FlutterReplyCounters> counters)
      : channel_(std::move(channel)), deliver_(std::move(deliver)), dropped_(std::move(dropped)), counters_(std::move(counters)) {}
  ~ReplyGuard() {
    // Runs when the last copy of the callback is gone. An answered guard has nothing to report;
    // otherwise the fault is counted and the sender is told, so that it stops waiting.
    if (replied_.load()) return;
    ++counters_->neverReplied;
#ifndef NDEBUG
    flutterlog::error("The reply to a message on channel " + channel_ +
                      " was never sent: its reply callback was released without being called");
#endif
    if (dropped_) dropped_();
  }
  void reply(const ns::Data& bytes) {
    // The exchange lets exactly one caller see false, so even two threads answering at the same
    // moment deliver a single reply.
    if (replied_.exchange(true)) {
      ++counters_->repliedTwice;
#ifndef NDEBUG
      flutterlog::error("A message on channel " + channel_ + " was answered more than once; the extra reply is ignored");
#endif
      return;
    }
    deliver_(bytes);
  }

 private:
  std::string channel_;
  std::function<void(const ns::Data&)> deliver_;
  std::function<void()> dropped_;
  std::shared_ptr<FlutterReplyCounters> counters_;
  std::atomic<bool> replied_{false};
};

}  // namespace

void FlutterEngine::handleMessageFromDart(const std::string& channel, const ns::Data& message,
                                          std::function<void(const ns::Data&)> deliver, std::function<void()> dropped) {
  FlutterBinaryMessageHandler handler;
  {
    dispatch::MutexLock lock(mutex_);
    // Copying the handler keeps it alive through its own call, even if it replaces or removes
    // itself, and lets it run without the mutex.
    if (auto it = handlers_.find(channel); it != handlers_.end()) handler = it->second.handler;
  }
  if (!handler) {
    deliver(ns::Data());
    return;
  }
  // This local also holds the guard, so a handler that discards its callback at once is reported
  // when this function returns, not in the middle of the handler.
  auto guard = std::make_shared<ReplyGuard>(channel, std::move(deliver), std::move(dropped), counters_);
  handler(message, [guard](const ns::Data& bytes) { guard->reply(bytes); });
}

FlutterEngine::ReplyFaults FlutterEngine::replyFaults() const {
  return ReplyFaults{counters_->repliedTwice.load(), counters_->neverReplied.load()};
}

// ---------------------------------------------------------------------------
// Plugin registry

std::shared_ptr<FlutterPluginRegistrar> FlutterEngine::registrarForPlugin(const std::string& pluginKey) {
  {
    dispatch::MutexLock lock(mutex_);
    // Recorded before the duplicate check, so refused requests show up in requestedPluginKeys() as
    // well.
    requestedKeys_.push_back(pluginKey);
    // emplace leaves an existing entry untouched, so a refused repeat does not wipe the value
    // published under that key.
    if (!plugins_.emplace(pluginKey, ns::Value()).second) {
      flutterlog::error("Duplicate plugin key: " + pluginKey + "; the plugin is already registered");
      return nullptr;
    }
  }
  return std::make_shared<FlutterEngineRegistrar>(weak_from_this(), pluginKey, binaryMessenger());
}

bool FlutterEngine::hasPlugin(const std::string& pluginKey) {
  dispatch::MutexLock lock(mutex_);
  return plugins_.count(pluginKey) != 0;
}

ns::Value FlutterEngine::valuePublishedByPlugin(const std::string& pluginKey) {
  dispatch::MutexLock lock(mutex_);
  auto it = plugins_.find(pluginKey);
  // An unregistered key and a plugin that published nothing look the same here; hasPlugin() tells
  // them apart.
  return it == plugins_.end() ? ns::Value() : it->second;
}

std::vector<std::string> FlutterEngine::requestedPluginKeys() const {
  dispatch::MutexLock lock(mutex_);
  return requestedKeys_;
}

void FlutterEngine::publish(const std::string& pluginKey, const ns::Value& value) {
  dispatch::MutexLock lock(mutex_);
  plugins_[pluginKey] = value;
}

std::shared_ptr<FlutterView> FlutterEngine::view() const {
  dispatch::MutexLock lock(mutex_);
  return view_;
}

void FlutterEngine::setView(std::shared_ptr<FlutterView> view) {
  dispatch::MutexLock lock(mutex_);
  view_ = std::move(view);
}
