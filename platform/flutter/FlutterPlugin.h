#pragma once
// What a plugin sees of the engine: the registry that hands out one registrar
// per plugin key, and the registrar with the messenger, the view and the
// hooks for method-call and application delegates.

#include <memory>
#include <string>

#include "flutter/FlutterBinaryMessenger.h"
#include "flutter/FlutterChannels.h"

// The view that shows the Dart side's frames. It belongs to the window layer;
// the embedding only passes it on (and has none until that layer sets one).
class FlutterView;

// Application events a plugin can follow (added with addApplicationDelegate).
// The argument is the notification's user info; nothing here reads it.
class FlutterAppLifecycleDelegate {
 public:
  virtual ~FlutterAppLifecycleDelegate() = default;
  virtual void applicationProtectedDataDidBecomeAvailable(const ns::Value& notification) {}
  virtual void applicationProtectedDataWillBecomeUnavailable(const ns::Value& notification) {}
};

// A plugin object. Its registration entry is a static member of the plugin's
// own class (`registerWith(registrar)`); the object answers the calls of the
// channel it was added to as method-call delegate.
class FlutterPlugin : public FlutterAppLifecycleDelegate {
 public:
  // Answers every call exactly once; by default "not implemented".
  virtual void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) { result(FlutterMethodNotImplemented); }
};

class FlutterPluginRegistrar {
 public:
  virtual ~FlutterPluginRegistrar() = default;
  // The messenger for the plugin's channels. It holds the engine weakly: once
  // the engine is gone, sends and handler changes do nothing.
  virtual std::shared_ptr<FlutterBinaryMessenger> messenger() = 0;
  // The Flutter view, or null when there is none.
  virtual std::shared_ptr<FlutterView> view() = 0;
  // Makes `delegate` answer the calls of `channel`; the channel's handler keeps it alive.
  virtual void addMethodCallDelegate(std::shared_ptr<FlutterPlugin> delegate, std::shared_ptr<FlutterMethodChannel> channel) = 0;
  // Has the application's delegate forward application events to `delegate`.
  virtual void addApplicationDelegate(std::shared_ptr<FlutterAppLifecycleDelegate> delegate) = 0;
  // Publishes a value that others can read with valuePublishedByPlugin.
  virtual void publish(const ns::Value& value) = 0;
};

class FlutterPluginRegistry {
 public:
  virtual ~FlutterPluginRegistry() = default;
  // The registrar of a plugin key. A key can be registered once: asking again
  // answers null (and logs the refusal).
  virtual std::shared_ptr<FlutterPluginRegistrar> registrarForPlugin(const std::string& pluginKey) = 0;
  virtual bool hasPlugin(const std::string& pluginKey) = 0;
  // What the plugin published; null when it published nothing or is not registered.
  virtual ns::Value valuePublishedByPlugin(const std::string& pluginKey) = 0;
};
