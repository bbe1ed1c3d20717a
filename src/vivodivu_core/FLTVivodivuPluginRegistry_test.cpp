/*
 * Checks the registry with fake plugins that call back at once, later or from threads of their
 * own. The tests make their own registry objects instead of using the shared one, so nothing they
 * register outlives them.
 */
#include "vivodivu_core/FLTVivodivuPluginRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A plugin whose constants and reset the test chooses.
class TestPlugin : public FLTVivodivuPlugin {
 public:
  TestPlugin(std::string channel, std::optional<ns::Dictionary> constants)
      : channel_(std::move(channel)), constants_(std::move(constants)) {}

  // Counts the call first, then either hands the completion to the test's hook, which decides when
  // to run it, or runs it straight away.
  void didReinitializeVivodivuCore(std::function<void()> completion) override {
    ++reinitialized;
    if (onReinitialize) {
      onReinitialize(std::move(completion));
    } else {
      completion();
    }
  }
  // Ignores the app, which lets the tests ask for constants with a null one.
  std::optional<ns::Dictionary> pluginConstantsForRIRApp(const std::shared_ptr<RIRApp>&) override { return constants_; }
  std::string vivodivuLibraryName() override { return "test-library"; }
  std::string vivodivuLibraryVersion() override { return "1.0.0"; }
  std::string flutterChannelName() override { return channel_; }

  std::function<void(std::function<void()>)> onReinitialize;  // null: calls back at once
  std::atomic<int> reinitialized{0};

 private:
  std::string channel_;
  std::optional<ns::Dictionary> constants_;
};

TEST(FLTVivodivuPluginRegistryTest, ThePluginsAreKeptByChannelNameAndTheLastOfANameWins) {
  FLTVivodivuPluginRegistry registry;
  auto first = std::make_shared<TestPlugin>("channel.a", ns::Dictionary{{"from", "first"}});
  auto second = std::make_shared<TestPlugin>("channel.a", ns::Dictionary{{"from", "second"}});
  auto silent = std::make_shared<TestPlugin>("channel.b", std::nullopt);
  registry.registerVivodivuPlugin(first);
  registry.registerVivodivuPlugin(second);
  registry.registerVivodivuPlugin(silent);
  // A null plugin is skipped, so the size below stays at 2: one entry for "channel.a" and one for
  // "channel.b".
  registry.registerVivodivuPlugin(nullptr);

  const auto plugins = registry.registeredPlugins();
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins.at("channel.a"), second);
  // A plugin that answers nothing leaves no entry.
  EXPECT_EQ(registry.pluginConstantsForRIRApp(nullptr),
            (ns::Dictionary{{"channel.a", ns::Dictionary{{"from", "second"}}}}));
}

TEST(FLTVivodivuPluginRegistryTest, ReinitialisingCompletesOnceWhenEveryPluginHasCalledBack) {
  struct Case {
    const char* name;
    int plugins;
    bool callBackAtOnce;
  };
  const Case cases[] = {
      {"no plugin", 0, true},
      {"one plugin calling back at once", 1, true},
      {"three plugins calling back at once", 3, true},
      {"three plugins calling back later", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FLTVivodivuPluginRegistry registry;
    std::vector<std::function<void()>> pending;
    for (int i = 0; i < c.plugins; ++i) {
      auto plugin = std::make_shared<TestPlugin>("channel." + std::to_string(i), ns::Dictionary{});
      // Stores the callback instead of running it, so the test can release the answers one by one.
      if (!c.callBackAtOnce) plugin->onReinitialize = [&](std::function<void()> done) { pending.push_back(done); };
      registry.registerVivodivuPlugin(plugin);
    }
    int completed = 0;
    registry.didReinitializeVivodivuCore([&] { ++completed; });
    if (c.callBackAtOnce) {
      EXPECT_EQ(completed, 1);  // before the call returned
      continue;
    }
    ASSERT_EQ(pending.size(), static_cast<std::size_t>(c.plugins));
    for (std::size_t i = 0; i < pending.size(); ++i) {
      // With three plugins this is checked before the first, second and third answer; the
      // completion may run only inside the third.
      EXPECT_EQ(completed, 0) << i;
      pending[i]();
    }
    EXPECT_EQ(completed, 1);
  }
}

// Makes the answers race: several threads may raise the same counter together, and exactly one of
// them must see the final count.
TEST(FLTVivodivuPluginRegistryTest, PluginsCallingBackOnTheirOwnThreadsAtOnceCompleteExactlyOnce) {
  constexpr int kPlugins = 8;
  constexpr int kRounds = 20;
  FLTVivodivuPluginRegistry registry;
  std::vector<std::thread> threads;
  std::mutex threadsMutex;
  for (int i = 0; i < kPlugins; ++i) {
    auto plugin = std::make_shared<TestPlugin>("channel." + std::to_string(i), ns::Dictionary{});
    plugin->onReinitialize = [&](std::function<void()> done) {
      std::lock_guard<std::mutex> lock(threadsMutex);
      threads.emplace_back(std::move(done));
    };
    registry.registerVivodivuPlugin(plugin);
  }
  std::atomic<int> completed{0};
  // A round does not wait for the one before, so up to 8 x 20 = 160 threads overlap. Each round
  // has its own counter, which keeps answers of different rounds apart.
  for (int round = 0; round < kRounds; ++round) registry.didReinitializeVivodivuCore([&] { ++completed; });
  // Joined before the total is read, as the last completions may still be running and they write
  // to the local `completed`.
  for (auto& t : threads) t.join();
  EXPECT_EQ(completed.load(), kRounds);
}

TEST(FLTVivodivuPluginRegistryTest, APluginMayRegisterAnotherFromWithinItsCallbacks) {
  FLTVivodivuPluginRegistry registry;
  auto late = std::make_shared<TestPlugin>("channel.late", ns::Dictionary{});
  auto first = std::make_shared<TestPlugin>("channel.first", ns::Dictionary{});
  first->onReinitialize = [&](std::function<void()> done) {
    // Runs inside the registry's call, so it would block here if the registry held its lock while
    // calling plugins.
    registry.registerVivodivuPlugin(late);
    done();
  };
  registry.registerVivodivuPlugin(first);
  int completed = 0;
  registry.didReinitializeVivodivuCore([&] { ++completed; });
  // The first round counted one plugin when it began, so the answer of `first` completes it
  // although `late` is in the map by now.
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(late->reinitialized.load(), 0);  // it joins from the next round on
  // This round starts with two plugins and needs both answers. `first` registers `late` again,
  // which just replaces the entry with the same object.
  registry.didReinitializeVivodivuCore([&] { ++completed; });
  EXPECT_EQ(completed, 2);
  EXPECT_EQ(late->reinitialized.load(), 1);
}

}  // namespace
