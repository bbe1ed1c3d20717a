#pragma once
// The engine: the platform end of every channel, the plugin registry, and
// the Dart side that stands in for the Dart program.
//
// Messages from the Dart side are delivered on the main queue: the handler
// installed for the channel runs on the main thread and gets a reply callback
// that passes its answer back to the Dart side. A channel without a handler
// gets the null reply at once. A reply callback answers once: a second call is
// ignored, and a callback released without ever being called leaves the
// Dart side without an answer. Both are counted (replyFaults()) and, in debug
// builds, logged with the channel's name.
//
// Messages from the platform (sendOnChannel) go to the Dart side, which
// records them (events, calls the platform makes) and answers through the
// handler a test installed there, or with the null reply.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "flutter/FlutterBinaryMessenger.h"
#include "flutter/FlutterDartSide.h"
#include "flutter/FlutterPlugin.h"

struct FlutterReplyCounters;

class FlutterEngine : public FlutterPluginRegistry, public std::enable_shared_from_this<FlutterEngine> {
  struct Passkey {};

 public:
  static std::shared_ptr<FlutterEngine> create();
  explicit FlutterEngine(Passkey);
  ~FlutterEngine() override;
  FlutterEngine(const FlutterEngine&) = delete;
  FlutterEngine& operator=(const FlutterEngine&) = delete;

  // A messenger onto this engine. It holds the engine weakly, so channels and
  // the plugins that keep them never keep the engine alive.
  std::shared_ptr<FlutterBinaryMessenger> binaryMessenger();

  // The stand-in of the Dart program: tests and the scripted mode talk through it.
  FlutterDartSide& dartSide() { return dartSide_; }

  // FlutterPluginRegistry
  std::shared_ptr<FlutterPluginRegistrar> registrarForPlugin(const std::string& pluginKey) override;
  bool hasPlugin(const std::string& pluginKey) override;
  ns::Value valuePublishedByPlugin(const std::string& pluginKey) override;
  // Every key asked for with registrarForPlugin, in order, refused repeats included.
  std::vector<std::string> requestedPluginKeys() const;

  // The names of the channels that have a handler now, sorted.
  std::vector<std::string> channelsWithHandlers() const;

  std::shared_ptr<FlutterView> view() const;
  void setView(std::shared_ptr<FlutterView> view);

  struct ReplyFaults {
    std::uint64_t repliedTwice = 0;  // reply callbacks called again after their first answer
    std::uint64_t neverReplied = 0;  // reply callbacks released without an answer
  };
  ReplyFaults replyFaults() const;

 private:
  friend class FlutterDartSide;
  friend class FlutterEngineMessenger;
  friend class FlutterEngineRegistrar;

  // Platform → Dart.
  void sendOnChannel(const std::string& channel, const ns::Data& message, FlutterBinaryReply callback);
  FlutterBinaryMessengerConnection setMessageHandlerOnChannel(const std::string& channel, FlutterBinaryMessageHandler handler);
  void cleanUpConnection(FlutterBinaryMessengerConnection connection);
  // Dart → platform, on the main thread: runs the channel's handler.
  // `deliver` gets the reply bytes; `dropped` runs when the reply will never come.
  void handleMessageFromDart(const std::string& channel, const ns::Data& message,
                             std::function<void(const ns::Data&)> deliver, std::function<void()> dropped);
  void publish(const std::string& pluginKey, const ns::Value& value);

  struct Handler {
    FlutterBinaryMessengerConnection connection;
    FlutterBinaryMessageHandler handler;
  };

  mutable dispatch::Mutex mutex_;
  std::map<std::string, Handler> handlers_ TV_GUARDED_BY(mutex_);
  FlutterBinaryMessengerConnection nextConnection_ TV_GUARDED_BY(mutex_) = 1;
  std::vector<std::string> requestedKeys_ TV_GUARDED_BY(mutex_);
  std::map<std::string, ns::Value> plugins_ TV_GUARDED_BY(mutex_);  // registered key -> published value
  std::shared_ptr<FlutterView> view_ TV_GUARDED_BY(mutex_);
  std::shared_ptr<FlutterReplyCounters> counters_;
  FlutterDartSide dartSide_;
};
