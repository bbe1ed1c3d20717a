/*
 * Runs plugin registration end to end through a view controller: keys, method calls, application
 * events and teardown. A small counting plugin registers itself as a host plugin would, and the
 * tests then play the Dart program through the engine's Dart side or call the application delegate
 * directly. Refusals are checked through captured log lines, so the fixture clears these before
 * each test.
 */
#include "flutter/FlutterPlugin.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dispatch/Dispatch.h"
#include "flutter/FlutterAppDelegate.h"
#include "flutter/FlutterViewController.h"
#include "oslog/OSLog.h"

namespace {

using Kind = FlutterDartSide::MethodReply::Kind;

// Matches part of a line, so tests need not repeat the whole wording of a message.
bool pluginLogged(const std::string& fragment) {
  auto lines = oslog::capturedMessages();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

// A plugin as the host's plugins are written: a static registration entry
// that makes its channel on the registrar's messenger.
class CounterPlugin : public FlutterPlugin {
 public:
  static void registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
    auto channel = FlutterMethodChannel::methodChannelWithName("test/counter", registrar->messenger());
    auto plugin = std::make_shared<CounterPlugin>();
    // The local pointer ends with this function; from here on the channel's handler keeps the
    // plugin alive.
    registrar->addMethodCallDelegate(plugin, channel);
    registrar->addApplicationDelegate(plugin);
    registrar->publish("counter published");
  }
  void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) override {
    // The count is raised before it is sent, so the first call answers 1. Other names fall through
    // to the base class, which answers "not implemented".
    if (call.method == "increment") result(++count);
    else FlutterPlugin::handleMethodCall(call, std::move(result));
  }
  void applicationProtectedDataDidBecomeAvailable(const ns::Value&) override { events.push_back("available"); }
  void applicationProtectedDataWillBecomeUnavailable(const ns::Value&) override { events.push_back("unavailable"); }
  std::int64_t count = 0;
  std::vector<std::string> events;
};

class FlutterPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { oslog::clearCaptured(); }
  void TearDown() override {
    // The application delegate is global, and queued tasks outlive a test body. Both are cleared
    // so that nothing reaches the next test.
    FlutterAppDelegate::setApplicationDelegate(nullptr);
    dispatch::runloop::drainMain();
  }
};

TEST_F(FlutterPluginTest, TheRegistryRecordsKeysInOrderAndRefusesARepeat) {
  FlutterViewController controller;
  // The keys are deliberately out of alphabetical order, which tells request order apart from the
  // sorted order of a map.
  for (const char* key : {"BPlugin", "APlugin", "CPlugin"}) EXPECT_NE(controller.registrarForPlugin(key), nullptr);
  EXPECT_EQ(controller.registrarForPlugin("APlugin"), nullptr);
  EXPECT_TRUE(pluginLogged("Duplicate plugin key: APlugin"));
  // Four entries for three plugins: the refused second APlugin is listed last.
  EXPECT_EQ(controller.engine()->requestedPluginKeys(), (std::vector<std::string>{"BPlugin", "APlugin", "CPlugin", "APlugin"}));
  EXPECT_TRUE(controller.hasPlugin("CPlugin"));
  EXPECT_FALSE(controller.hasPlugin("DPlugin"));
  EXPECT_EQ(controller.valuePublishedByPlugin("BPlugin"), ns::Value());
}

TEST_F(FlutterPluginTest, ARegisteredPluginAnswersTheDartSideAndPublishes) {
  FlutterViewController controller;
  auto registrar = controller.registrarForPlugin("CounterPlugin");
  CounterPlugin::registerWith(registrar);
  EXPECT_EQ(registrar->view(), nullptr);
  // The calls below must work without the registrar, since the engine's handler table holds all
  // that is needed to answer them.
  registrar.reset();  // the host releases its registrar after registration

  auto& dart = controller.engine()->dartSide();
  auto first = dart.invokeMethod("test/counter", "increment");
  EXPECT_EQ(first.kind, Kind::Success);
  EXPECT_EQ(first.result, ns::Value(1));
  EXPECT_EQ(dart.invokeMethod("test/counter", "increment").result, ns::Value(2));
  // Method names are case-sensitive: the capital letter misses the plugin's one method.
  EXPECT_EQ(dart.invokeMethod("test/counter", "Increment").kind, Kind::NotImplemented);
  EXPECT_EQ(controller.valuePublishedByPlugin("CounterPlugin"), ns::Value("counter published"));
  // "Not implemented" is an answer as well, so none of the three calls counts as unreplied.
  EXPECT_EQ(controller.engine()->replyFaults().neverReplied, 0u);
}

TEST_F(FlutterPluginTest, ApplicationDelegatesNeedAFlutterAppDelegate) {
  auto app = std::make_shared<FlutterAppDelegate>();
  FlutterAppDelegate::setApplicationDelegate(app);
  FlutterViewController controller;
  auto plugin = std::make_shared<CounterPlugin>();
  controller.registrarForPlugin("One")->addApplicationDelegate(plugin);
  app->applicationProtectedDataDidBecomeAvailable(ns::Value());
  app->applicationProtectedDataWillBecomeUnavailable(ns::Value());
  EXPECT_EQ(plugin->events, (std::vector<std::string>{"available", "unavailable"}));

  FlutterAppDelegate::setApplicationDelegate(nullptr);
  auto other = std::make_shared<CounterPlugin>();
  // The registration has to fail for lack of an application delegate, and the log line must name
  // the key, here Two.
  controller.registrarForPlugin("Two")->addApplicationDelegate(other);
  EXPECT_TRUE(pluginLogged("Plugin Two asked for application events"));
  // The old delegate object is still held by this test, so calling it shows that the second plugin
  // was not added to it either.
  app->applicationProtectedDataDidBecomeAvailable(ns::Value());
  EXPECT_TRUE(other->events.empty());
}

TEST_F(FlutterPluginTest, PluginsGoWithTheViewController) {
  // Declared outside the block so that it can be checked after the controller is destroyed,
  // without keeping the engine alive itself.
  std::weak_ptr<FlutterEngine> engine;
  {
    FlutterViewController controller;
    engine = controller.engine();
    CounterPlugin::registerWith(controller.registrarForPlugin("CounterPlugin"));
    // Confirms that a handler holding a plugin is really installed; without it, the expiry check
    // would say nothing about plugins.
    EXPECT_EQ(controller.engine()->channelsWithHandlers(), std::vector<std::string>{"test/counter"});
  }
  // Channels and registrars hold the engine weakly: nothing keeps it alive.
  EXPECT_TRUE(engine.expired());
}

}  // namespace
