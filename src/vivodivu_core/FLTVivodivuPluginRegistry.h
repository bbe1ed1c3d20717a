#pragma once
// The process's Vivodivu plugins, by channel name: the core plugin gathers
// their constants for every initialisation reply and tells them when the Dart
// side initialises again.
//
// Thread-safe: the plugins are kept under a lock, and the registry calls them
// outside it, on a snapshot, so a plugin may register from within its own
// callbacks (it then takes part from the next call on).

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "dispatch/ThreadSafety.h"
#include "foundation/Value.h"
#include "vivodivu_core/FLTVivodivuPlugin.h"

class FLTVivodivuPluginRegistry {
 public:
  // The one registry of the process, made on first use and never released.
  static std::shared_ptr<FLTVivodivuPluginRegistry> sharedInstance();

  // Keeps the plugin under its flutterChannelName(), replacing a plugin of the same name.
  void registerVivodivuPlugin(const std::shared_ptr<FLTVivodivuPlugin>& plugin);
  // Each plugin's channel name mapped to its constants for the app; a plugin
  // that answers nothing has no entry.
  ns::Dictionary pluginConstantsForRIRApp(const std::shared_ptr<RIRApp>& app);
  // Tells every plugin; `completion` runs once, when the last of them has
  // called back, on that call's thread - at once when no plugin is registered.
  void didReinitializeVivodivuCore(std::function<void()> completion);

  // A copy of the plugins, by channel name.
  std::map<std::string, std::shared_ptr<FLTVivodivuPlugin>> registeredPlugins() const;

 private:
  mutable dispatch::Mutex mutex_;
  std::map<std::string, std::shared_ptr<FLTVivodivuPlugin>> registeredPlugins_ TV_GUARDED_BY(mutex_);
};
