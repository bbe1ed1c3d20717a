#include "measurement/core/VUZAlarm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "measurement/core/MeasurementCoreTestSupport.h"

namespace {

using core_test::MeasurementCoreTest;
using core_test::MonitorReports;

constexpr double kStart = 1700000000;

// Alarms on a serial queue with the clock frozen: time moves only when the test moves it.
class VUZAlarmTest : public MeasurementCoreTest {
 protected:
  void SetUp() override {
    MeasurementCoreTest::SetUp();
    ns::Clock::setNow(kStart);
  }

  // Waits until a block has run `count` times in all (a semaphore, not a sleep: the clock decides when alarms fire).
  void waitForRuns(int count) {
    for (int i = ran_; i < count; ++i) ASSERT_TRUE(fired_.wait(10)) << "an alarm did not fire";
    ran_ = count;
  }
  // Moves the clock to `seconds` after the start and lets every fire due by then run on the queue.
  void moveTo(double seconds) {
    auto probe = VUZAlarm::initWithDispatchQueue(queue_, "Probe");
    dispatch::Semaphore probed;
    advanceTo(seconds);
    probe->runAfterDelay(0, [&] { probed.signal(); });
    ASSERT_TRUE(probed.wait(10));
    queue_->sync([] {});
  }
  // Moves the frozen clock (wall time and uptime) forward to `seconds` after the start.
  void advanceTo(double seconds) {
    ns::Clock::advance(kStart + seconds - ns::Clock::now());
  }
  std::function<void()> counting(std::atomic<int>& runs) {
    return [this, &runs] {
      ++runs;
      fired_.signal();
    };
  }

  dispatch::QueuePtr queue_ = dispatch::Queue::serial("alarm.test");
  dispatch::Semaphore fired_;
  int ran_ = 0;
};

TEST_F(VUZAlarmTest, FiresExactlyOnceWhenTheClockReachesTheDelay) {
  auto alarm = VUZAlarm::initWithDispatchQueue(queue_, "Measurement timer");
  std::atomic<int> runs{0};
  alarm->runAfterDelay(30, counting(runs));
  EXPECT_EQ(alarm->scheduledTimestamp(), ns::Date{kStart + 30});
  EXPECT_TRUE(alarm->hasActiveTimer());

  moveTo(29.9);
  EXPECT_EQ(runs.load(), 0);
  advanceTo(30);
  waitForRuns(1);
  moveTo(500);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(alarm->scheduledTimestamp(), std::nullopt);
  EXPECT_FALSE(alarm->hasActiveTimer());
}

TEST_F(VUZAlarmTest, FireReportsAndRunsIdleOnTheAlarmsQueue) {
  MonitorReports reports;
  auto alarm = VUZAlarm::initWithDispatchQueue(queue_, "");
  EXPECT_EQ(alarm->name(), "Timer");
  bool idleInside = false;
  bool onQueue = false;
  alarm->runAfterDelay(0, [&] {
    idleInside = !alarm->scheduledTimestamp().has_value();
    onQueue = dispatch::isOnQueue(queue_);
    fired_.signal();
  });
  waitForRuns(1);
  EXPECT_TRUE(idleInside);
  EXPECT_TRUE(onQueue);
  std::vector<std::string> messages;
  for (const auto& r : reports.all()) messages.push_back(std::to_string(r.code) + " " + r.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"2002 Timer scheduled to fire in approx. (s)", "2001 Timer fired",
                                                "2003 Timer canceled"}));
}

TEST_F(VUZAlarmTest, ReschedulingReplacesThePendingFire) {
  MonitorReports reports;
  auto alarm = VUZAlarm::initWithDispatchQueue(queue_, "Retry");
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  alarm->runAfterDelay(10, counting(first));
  alarm->runAfterDelay(20, counting(second));
  EXPECT_EQ(reports.withCode(2003).size(), 1u);
  moveTo(15);
  EXPECT_EQ(first.load(), 0);
  advanceTo(20);
  waitForRuns(1);
  moveTo(100);
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);
}

// A delay already past fires at once, and the due date stays the time asked
// for: the upload schedule keeps a pending fire due no later than its own
// next time, and a past time read back as "now" made it replace a fire
// already on its way (see ScheduleTest).
TEST_F(VUZAlarmTest, ADelayAlreadyPastFiresAtOnceAndKeepsItsDueDate) {
  struct Case {
    const char* name;
    double delay;
    double due;  // seconds after the start
  };
  const Case cases[] = {
      {"past", -45, -45},
      {"now", 0, 0},
      {"not a number", std::nan(""), 0},
  };
  auto alarm = VUZAlarm::initWithDispatchQueue(queue_, "Measurement timer");
  std::atomic<int> runs{0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held, the queue cannot run the fire before the due date is read.
    queue_->sync([&] {
      alarm->runAfterDelay(c.delay, counting(runs));
      EXPECT_EQ(alarm->scheduledTimestamp(), ns::Date{kStart + c.due});
    });
    waitForRuns(ran_ + 1);
    EXPECT_EQ(alarm->scheduledTimestamp(), std::nullopt);
  }
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(VUZAlarmTest, CancelAndEmptyBlocks) {
  MonitorReports reports;
  auto alarm = VUZAlarm::initWithDispatchQueue(queue_, "Upload");
  alarm->cancel();
  EXPECT_TRUE(reports.all().empty()) << "cancelling an idle alarm says nothing";

  std::atomic<int> runs{0};
  alarm->runAfterDelay(5, counting(runs));
  alarm->runAfterDelay(1, nullptr);
  ASSERT_EQ(reports.withCode(2000).size(), 1u);
  EXPECT_EQ(reports.withCode(2000)[0].message, "Upload tried to schedule an empty block");
  EXPECT_EQ(alarm->scheduledTimestamp(), ns::Date{kStart + 5}) << "the pending fire stays";
  alarm->cancel();
  EXPECT_EQ(reports.withCode(2003).size(), 1u);
  EXPECT_EQ(alarm->scheduledTimestamp(), std::nullopt);
  EXPECT_FALSE(alarm->hasActiveTimer());
  moveTo(10);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(VUZAlarmTest, AnAlarmDestroyedWhilePendingNeverRunsItsBlock) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  std::atomic<int> runs{0};
  auto alarm = VUZAlarm::initWithDispatchQueue(queue_, "Gone");
  alarm->runAfterDelay(5, [captured, &runs] { ++runs; });
  captured.reset();
  alarm.reset();
  EXPECT_TRUE(watch.expired()) << "the block and what it captured are released with the alarm";
  moveTo(10);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(VUZAlarmTest, TheBlockMayScheduleTheAlarmAgain) {
  auto alarm = VUZAlarm::initWithDispatchQueue(queue_, "Chain");
  std::atomic<int> runs{0};
  std::function<void()> again = [&] {
    if (++runs < 3) alarm->runAfterDelay(10, again);
    fired_.signal();
  };
  alarm->runAfterDelay(10, again);
  for (int step = 1; step <= 3; ++step) {
    advanceTo(10 * step);
    waitForRuns(step);
  }
  moveTo(100);
  EXPECT_EQ(runs.load(), 3);
}

// Later users re-arm one alarm from several threads at once; it stays one alarm.
TEST_F(VUZAlarmTest, ReschedulingFromSeveralThreadsLeavesOnePendingFire) {
  auto alarm = VUZAlarm::initWithDispatchQueue(queue_, "Shared");
  std::atomic<int> runs{0};
  dispatch::Group group;
  for (int t = 0; t < 8; ++t) {
    group.async(dispatch::Queue::global(), [&] {
      for (int i = 0; i < 200; ++i) alarm->runAfterDelay(50, [&] { ++runs; });
    });
  }
  group.wait();
  moveTo(100);
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
