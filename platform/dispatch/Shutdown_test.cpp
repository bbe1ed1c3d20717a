#include "dispatch/Shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AtomicWriteLeftovers.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/UserDefaults.h"
#include "oslog/OSLog.h"

namespace {

namespace shutdown = dispatch::shutdown;
using dispatch::Queue;
using dispatch::Semaphore;

constexpr double kShutdownPatience = 30;

// Each test registers its own steps and forgets them and the run at the end,
// so that the exit of the test program runs none of them.
class ShutdownTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& key : keys_) shutdown::remove(key);
    shutdown::resetForTesting();
  }
  void add(shutdown::Stage stage, int rank, const std::string& key, shutdown::Step step) {
    keys_.push_back(key);
    shutdown::add(stage, rank, key, std::move(step));
  }
  void addQueue(int rank, const std::string& key, const dispatch::QueuePtr& queue) {
    keys_.push_back(key);
    shutdown::addQueue(rank, key, queue);
  }
  std::vector<std::string> keys_;
};

TEST_F(ShutdownTest, StepsRunOnceByStageThenRankThenRegistration) {
  std::vector<std::string> order;
  auto step = [&](std::string name) {
    return [&order, name](const shutdown::Budget&) {
      order.push_back(name);
      return shutdown::StepResult{};
    };
  };
  add(shutdown::Stage::CloseStores, 0, "test.close", step("close"));
  add(shutdown::Stage::DrainQueues, 2, "test.drain.2", step("drain 2"));
  add(shutdown::Stage::DrainQueues, 1, "test.drain.1a", step("drain 1a"));
  add(shutdown::Stage::DrainQueues, 1, "test.drain.1b", step("drain 1b"));
  add(shutdown::Stage::StopCalls, 9, "test.stop", step("stop"));
  add(shutdown::Stage::CancelTimers, 0, "test.timers", step("wrong"));
  add(shutdown::Stage::CancelTimers, 0, "test.timers", step("timers"));  // the same key replaces
  add(shutdown::Stage::CloseStores, shutdown::rank::kMeasurementStores, "test.gone", step("gone"));
  shutdown::remove("test.gone");

  EXPECT_FALSE(shutdown::hasBegun());
  const auto first = shutdown::run();
  EXPECT_TRUE(first.ranNow);
  EXPECT_TRUE(shutdown::hasBegun());
  EXPECT_FALSE(shutdown::run().ranNow);
  EXPECT_EQ(order, (std::vector<std::string>{"stop", "timers", "drain 1a", "drain 1b", "drain 2", "close"}));
  // What registers after the end ends at once, once.
  add(shutdown::Stage::StopCalls, 0, "test.late", step("late"));
  shutdown::run();
  EXPECT_EQ(order, (std::vector<std::string>{"stop", "timers", "drain 1a", "drain 1b", "drain 2", "close", "late"}));
}

// An owner made by a step (as an engine whose start was queued before the end
// and runs in the drain) registers steps while the run goes on: those at a
// place still ahead run in their turn, with the run's budget; one at a place
// already passed ends at once.
TEST_F(ShutdownTest, AStepRegisteredDuringTheRunAtAPlaceAheadRunsInItsTurn) {
  std::vector<std::string> order;
  shutdown::Budget runBudget{};
  std::vector<bool> aheadWhenAsked;
  add(shutdown::Stage::DrainQueues, 1, "test.maker", [&](const shutdown::Budget& budget) {
    order.push_back("maker");
    runBudget = budget;
    aheadWhenAsked = {shutdown::runsInTurn(shutdown::Stage::DrainQueues, 1),
                      shutdown::runsInTurn(shutdown::Stage::CloseStores, 0),
                      shutdown::runsInTurn(shutdown::Stage::DrainQueues, 0),
                      shutdown::runsInTurn(shutdown::Stage::CancelTimers, 5)};
    add(shutdown::Stage::CloseStores, 0, "test.made.close", [&](const shutdown::Budget& budget) {
      order.push_back("made close");
      EXPECT_EQ(budget.deadline, runBudget.deadline) << "the run's own budget";
      return shutdown::StepResult{};
    });
    add(shutdown::Stage::DrainQueues, 1, "test.made.drain", [&](const shutdown::Budget&) {
      order.push_back("made drain");
      return shutdown::StepResult{};
    });
    add(shutdown::Stage::CancelTimers, 0, "test.made.timers", [&](const shutdown::Budget&) {
      order.push_back("made timers, at once");
      return shutdown::StepResult{};
    });
    return shutdown::StepResult{};
  });
  add(shutdown::Stage::DrainQueues, 2, "test.drain.2", [&](const shutdown::Budget&) {
    order.push_back("drain 2");
    return shutdown::StepResult{};
  });
  EXPECT_TRUE(shutdown::runsInTurn(shutdown::Stage::StopCalls, 0)) << "before the run";
  shutdown::run();
  EXPECT_EQ(order, (std::vector<std::string>{"maker", "made timers, at once", "made drain", "drain 2", "made close"}));
  EXPECT_EQ(aheadWhenAsked, (std::vector<bool>{true, true, false, false}));
  EXPECT_FALSE(shutdown::runsInTurn(shutdown::Stage::CloseStores, shutdown::rank::kMeasurementStores))
      << "after the run";
}

// A queue made during the exit (after the run) is closed as it registers: the
// work its owner queues next never runs while statics are being destroyed.
TEST_F(ShutdownTest, AQueueRegisteredAfterTheEndTakesNoWork) {
  shutdown::run();
  auto late = Queue::serial("test.shutdown.late");
  addQueue(0, "test.late.queue", late);
  std::atomic<bool> ran{false};
  late->async([&] { ran = true; });
  late->sync([] {});
  EXPECT_FALSE(ran.load());
}

// The time bound covers the whole run: a queue whose work outlasts it leaves
// its queued items and every later queue's skipped and counted, and the
// items that wait behind the slow one never run.
TEST_F(ShutdownTest, OneTimeBoundForEveryQueueAfterWhichTheRestIsSkippedAndCounted) {
  auto slow = Queue::serial("test.shutdown.slow");
  auto later = Queue::serial("test.shutdown.later");
  Semaphore started;
  Semaphore release;       // the slow queue's item
  Semaphore releaseLater;  // the later queue's
  std::atomic<int> ran{0};
  slow->async([&] {
    started.signal();
    release.wait(kShutdownPatience);
    ++ran;
  });
  for (int i = 0; i < 3; ++i) slow->async([&] { ++ran; });
  // The later queue's first item waits for the slow one's, so it too is
  // still running when the bound has passed.
  later->async([&] {
    ++ran;
    started.signal();
    releaseLater.wait(kShutdownPatience);
  });
  later->async([&] { ++ran; });
  ASSERT_TRUE(started.wait(kShutdownPatience));
  ASSERT_TRUE(started.wait(kShutdownPatience));
  addQueue(1, "test.shutdown.slow", slow);
  addQueue(2, "test.shutdown.later", later);
  // Each blocked item ends once its queue is closed, which is after the bound.
  std::thread releaser;
  add(shutdown::Stage::StopCalls, 0, "test.release", [&](const shutdown::Budget&) {
    releaser = std::thread([&] {
      while (!slow->isClosed()) std::this_thread::yield();
      release.signal();
      while (!later->isClosed()) std::this_thread::yield();
      releaseLater.signal();
    });
    return shutdown::StepResult{};
  });

  const auto report = shutdown::run(0.0);
  releaser.join();
  EXPECT_TRUE(report.ranNow);
  EXPECT_TRUE(report.heldPast.empty());
  // slow: three items; later: one (the closes' own markers are no one's work)
  EXPECT_EQ(report.skipped, 4u);
  EXPECT_EQ(ran.load(), 2);
  slow->async([&] { ++ran; });
  later->async([&] { ++ran; });
  Queue::global()->sync([] {});
  EXPECT_EQ(ran.load(), 2);
}

// A preference write the disk refused, whose next attempt the frozen clock
// never makes due: the end makes its last attempt, after the stores above
// it have written, so the change is on disk when the run returns.
TEST_F(ShutdownTest, TheEndWritesAPreferenceTheDiskRefusedBefore) {
  ns::Clock::setNow(1700000000.0);
  oslog::setWritesToStandardError(false);
  const std::string file = ns::preferencesDirectory() + "/refused.plist";
  ns::FileManager::removeItemAtPath(file, nullptr);  // a repeated run starts afresh
  ns::UserDefaults::resetForTest();
  const auto defaults = ns::UserDefaults::initWithSuiteName("refused");
  ns::setAtomicWriteRefusalForTesting(ns::preferencesDirectory(), ENOSPC);
  EXPECT_FALSE(defaults->setInteger(1, "k"));
  bool storesWrote = false;
  add(shutdown::Stage::CloseStores, shutdown::rank::kMeasurementStores, "test.store", [&](const shutdown::Budget&) {
    ns::setAtomicWriteRefusalForTesting("", 0);
    storesWrote = true;
    return shutdown::StepResult{};
  });
  const auto report = shutdown::run();
  EXPECT_TRUE(storesWrote);
  EXPECT_EQ(report.skipped, 0u);
  EXPECT_TRUE(report.heldPast.empty());
  EXPECT_TRUE(ns::FileManager::fileExistsAtPath(file));
  EXPECT_FALSE(ns::UserDefaults::writeRetryForTesting("refused"));
  ns::setAtomicWriteRefusalForTesting("", 0);
  ns::UserDefaults::resetForTest();
  oslog::setWritesToStandardError(true);
  ns::Clock::useSystem();
}

// Work still running when the hold bound has passed (a hung item, or one on
// a machine too loaded to end it in time) may read any static: the exit then
// ends the process with its own status and destroys none. Runs in a process
// of its own, made fresh for the case (the exit is the thing tested).
TEST(ShutdownExitDeathTest, WorkThatOutlivesTheHoldBoundSeesNoStaticDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Made before the exit hook is registered, so destroyed after it has
        // run: its destructor runs only if the exit went on under the work.
        struct Witness {
          ~Witness() { std::_Exit(42); }
        };
        static Witness witness;
        auto hung = Queue::serial("test.shutdown.hung");
        auto started = std::make_shared<Semaphore>();
        auto never = std::make_shared<Semaphore>();
        hung->async([started, never] {
          started->signal();
          never->wait();
        });
        if (!started->wait(kShutdownPatience)) std::_Exit(1);
        shutdown::addQueue(0, "test.shutdown.hung", hung);
        const auto report = shutdown::run(0.0, 0.0);
        if (report.heldPast != std::vector<std::string>{"test.shutdown.hung"}) std::_Exit(2);
        std::exit(3);
      },
      testing::ExitedWithCode(3), "outlived the hold bound; the exit goes on without destroying statics");
}

}  // namespace
