/*
 * Keeps plugins in a locked map and calls them from a copy of it. One call gathers their
 * constants; the other passes them a shared callback that counts answers and runs the completion
 * at the last one.
 */
#include "vivodivu_core/FLTVivodivuPluginRegistry.h"

#include <atomic>
#include <cstdint>

#include "foundation/NoDestroy.h"

std::shared_ptr<FLTVivodivuPluginRegistry> FLTVivodivuPluginRegistry::sharedInstance() {
  // Never destroyed: plugins may ask for it while the process exits.
  static const ns::NoDestroy<std::shared_ptr<FLTVivodivuPluginRegistry>> registry(
      std::make_shared<FLTVivodivuPluginRegistry>());
  return *registry;
}

void FLTVivodivuPluginRegistry::registerVivodivuPlugin(const std::shared_ptr<FLTVivodivuPlugin>& plugin) {
  if (!plugin) return;
  // Asked before taking the lock, so no plugin code runs while it is held.
  const std::string name = plugin->flutterChannelName();
  dispatch::MutexLock lock(mutex_);
  registeredPlugins_[name] = plugin;
}

std::map<std::string, std::shared_ptr<FLTVivodivuPlugin>> FLTVivodivuPluginRegistry::registeredPlugins() const {
  dispatch::MutexLock lock(mutex_);
  return registeredPlugins_;
}

ns::Dictionary FLTVivodivuPluginRegistry::pluginConstantsForRIRApp(const std::shared_ptr<RIRApp>& app) {
  ns::Dictionary constants;
  for (const auto& [name, plugin] : registeredPlugins()) {
    if (auto answer = plugin->pluginConstantsForRIRApp(app)) constants[name] = ns::Value(std::move(*answer));
  }
  return constants;
}

void FLTVivodivuPluginRegistry::didReinitializeVivodivuCore(std::function<void()> completion) {
  const auto plugins = registeredPlugins();
  if (plugins.empty()) {
    // Nobody would ever call back.
    if (completion) completion();
    return;
  }
  // Fixed from the snapshot, so a plugin registered during the round is not waited for.
  const auto expected = static_cast<std::int32_t>(plugins.size());
  // Plugins may call back on other threads, at the same time.
  auto counter = std::make_shared<std::atomic<std::int32_t>>(0);
  std::function<void()> callback = [counter, expected, completion = std::move(completion)] {
    // fetch_add returns the old count: with three plugins the calls see 0, 1 and 2, and just the
    // last makes 3. A plugin that calls back twice would complete the round early.
    if (counter->fetch_add(1) + 1 == expected && completion) completion();
  };
  for (const auto& [name, plugin] : plugins) plugin->didReinitializeVivodivuCore(callback);
}
