/*
 * Drives HeartbeatController with a set clock and checks which UTC days come out of its store.
 * Most cases are tables of Steps that run() plays in order against one controller over file
 * storage, with payloads turned into day texts by daysOf() and back by payloadOf(). Logging only
 * queues work, so a test that looks at the file through storedBundle() first makes a blocking call
 * on the same queue. MemoryStorage replaces the file where writes must fail. The last part starts
 * a child process that exits right after a log, and the parent then reads the file it left.
 */
#include "VivodivuCoreInternal/HeartbeatController.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "testsupport/Process.h"
#include "testsupport/TestHome.h"

namespace {

constexpr double kDay = 86400;
constexpr double kMarch11 = 1710115200;  // 2024-03-11T00:00:00Z

// Agent → days, as the payload lists them.
using Days = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Keeps the payload's own order of agents and dates, so comparing the result checks the order as
// well as the content. The version check is an EXPECT, so a wrong version is reported and the days
// are still compared.
Days daysOf(const HeartbeatsPayload& payload) {
  EXPECT_EQ(payload.version, 2);
  Days out;
  for (auto& entry : payload.userAgentPayloads) {
    std::vector<std::string> days;
    for (auto date : entry.dates) days.push_back(HeartbeatsPayload::dateFormatter().stringFromDate(date));
    out.emplace_back(entry.agent, std::move(days));
  }
  return out;
}

// Reads the file through a FileStorage of its own, outside the storage queue. A caller must
// therefore let queued work finish first, or it sees the state before the log. An empty read gives
// no bundle; bytes that do not decode throw and fail the test.
std::optional<HeartbeatsBundle> storedBundle(const std::string& id) {
  auto bytes = FileStorage::makeStorage(id)->read();
  if (bytes.empty()) return std::nullopt;
  return HeartbeatsBundle::fromJSONData(bytes);
}

class HeartbeatControllerTest : public ::testing::Test {
 protected:
  // The set time belongs to the process and not to the fixture, so it would otherwise carry over
  // into the next test.
  void TearDown() override { ns::Clock::useSystem(); }
  testsupport::ScopedHome home_;
};

TEST_F(HeartbeatControllerTest, TheFirstLogStoresOneHeartbeatForToday) {
  // 15:30 on March 11. The stored date below is still exactly kMarch11, which shows that the time
  // of day is dropped before the heartbeat is stored.
  ns::Clock::setNow(kMarch11 + 3600 * 15.5);
  HeartbeatController controller("1:123:ios:ab");
  controller.log("agent/1");
  // A blocking call behind the log on the same queue: the log has run.
  HeartbeatStorage::getInstance("1:123:ios:ab")->readAndWriteSync([](auto b) { return b; });
  auto stored = storedBundle("1:123:ios:ab");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->capacity(), 30);
  EXPECT_EQ(stored->lastAddedHeartbeatDates(), (HeartbeatsBundle::Cache{{TimePeriod::daily, ns::Date{kMarch11}}}));
  std::vector<Heartbeat> heartbeats(stored->buffer().begin(), stored->buffer().end());
  // Compares the whole buffer, so an extra heartbeat fails the test just as a wrong one does.
  EXPECT_EQ(heartbeats, (std::vector<Heartbeat>{{"agent/1", ns::Date{kMarch11}, 0, {TimePeriod::daily}}}));
}

// The reverse of daysOf(). The parsed date is dereferenced unchecked, so each text must be a valid
// day in the payload's format, such as "2024-03-11".
HeartbeatsPayload payloadOf(const Days& days) {
  HeartbeatsPayload payload;
  for (auto& [agent, texts] : days) {
    std::vector<ns::Date> dates;
    for (auto& text : texts) dates.push_back(*HeartbeatsPayload::dateFormatter().dateFromString(text));
    payload.userAgentPayloads.push_back({agent, std::move(dates)});
  }
  return payload;
}

// One action or check of a scenario. The kind decides which fields count: time for clock and
// lastAdded, agent for log, expected for flush, flushToday and putBack. The functions below fill
// the others with neutral values.
struct Step {
  enum Kind { clock, log, flush, flushToday, putBack, putBackFlushed, lastAdded } kind;
  double time = 0;
  std::string agent;
  Days expected;  // of a flush; what putBack puts back
};
// Takes an absolute time in seconds since 1970, not an offset from the step before.
Step at(double t) { return {Step::clock, t, "", {}}; }
Step logAs(std::string agent) { return {Step::log, 0, std::move(agent), {}}; }
Step flushGives(Days d) { return {Step::flush, 0, "", std::move(d)}; }
Step todayGives(Days d) { return {Step::flushToday, 0, "", std::move(d)}; }
Step putBack(Days d) { return {Step::putBack, 0, "", std::move(d)}; }
// Puts back what the last flush gave, as after a request that failed.
Step putBackFlushed() { return {Step::putBackFlushed, 0, "", {}}; }
// The stored day on which a heartbeat was last added.
Step lastAddedIs(double t) { return {Step::lastAdded, t, "", {}}; }

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Uses the constructor without a date provider, so the clock steps reach the controller through
// the process clock. A failed ASSERT leaves this function and thus ends the current scenario,
// while the caller's loop goes on to the next one.
void run(const Scenario& scenario, const std::string& id) {
  SCOPED_TRACE(scenario.name);
  HeartbeatController controller(id);
  HeartbeatsPayload flushed;
  for (auto& step : scenario.steps) {
    switch (step.kind) {
      case Step::clock: ns::Clock::setNow(step.time); break;
      case Step::log: controller.log(step.agent); break;
      case Step::flush:
        // Kept for a later putBackFlushed step. A flushToday step does not change it, and before
        // the first flush it is an empty payload.
        flushed = controller.flush();
        EXPECT_EQ(daysOf(flushed), step.expected);
        break;
      case Step::flushToday: EXPECT_EQ(daysOf(controller.flushHeartbeatFromToday()), step.expected); break;
      case Step::putBack: controller.putBack(payloadOf(step.expected)); break;
      case Step::putBackFlushed: controller.putBack(flushed); break;
      case Step::lastAdded: {
        // The unchanged bundle makes this a pure wait: the queue is serial, so it returns after
        // the logs queued earlier, and nothing is rewritten when the bundle stays the same.
        HeartbeatStorage::getInstance(id)->readAndWriteSync([](auto b) { return b; });  // the logs have run
        auto stored = storedBundle(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->lastAddedHeartbeatDates(), (HeartbeatsBundle::Cache{{TimePeriod::daily, ns::Date{step.time}}}));
        break;
      }
    }
  }
}

TEST_F(HeartbeatControllerTest, OneHeartbeatPerUTCDay) {
  const double march10 = kMarch11 - kDay, march12 = kMarch11 + kDay, march13 = kMarch11 + 2 * kDay;
  const double year2030 = 1893456000;  // 2030-01-01T00:00:00Z
  // The clock cases turn on the distance between today and the last-added day. With March 12
  // stored and the clock at March 11, the gap is one day, so "b" is not recorded. With March 13
  // stored the gap is two days, the date counts as stale and "b" is recorded. When the clock then
  // returns to March 13, that day already has a heartbeat, so "c" is dropped but the last-added
  // day moves to March 13; "d" is then refused too, and "e" on March 14 is the next one stored.
  const std::vector<Scenario> scenarios{
      {"same-day logs record once",
       {at(kMarch11 + 8 * 3600), logAs("a"), at(kMarch11 + 20 * 3600), logAs("b"),
        flushGives({{"a", {"2024-03-11"}}})}},
      {"23:59:59 and 00:00:01 are two days",
       {at(kMarch11 - 1), logAs("a"), at(kMarch11 + 1), logAs("a"),
        flushGives({{"a", {"2024-03-10", "2024-03-11"}}})}},
      {"a flush keeps the day taken",
       {at(kMarch11 + 60), logAs("a"), flushGives({{"a", {"2024-03-11"}}}), logAs("b"), flushGives({})}},
      {"nothing stored", {at(kMarch11), flushGives({}), todayGives({})}},
      {"today's heartbeat alone",
       {at(march10), logAs("a"), at(kMarch11 + 5), logAs("b"), todayGives({{"b", {"2024-03-11"}}}),
        flushGives({{"a", {"2024-03-10"}}}), todayGives({}), logAs("c"), flushGives({})}},
      {"yesterday's heartbeat stays",
       {at(march10), logAs("a"), at(kMarch11), todayGives({}), flushGives({{"a", {"2024-03-10"}}})}},
      {"a clock set back a day records nothing",
       {at(march12), logAs("a"), at(kMarch11), logAs("b"), at(march12 + 10), logAs("c"), at(march13), logAs("d"),
        flushGives({{"a", {"2024-03-12"}}, {"d", {"2024-03-13"}}})}},
      {"a clock that was far ahead does not stop heartbeats",
       {at(year2030), logAs("a"), at(kMarch11), logAs("b"), logAs("c"),
        flushGives({{"a", {"2030-01-01"}}, {"b", {"2024-03-11"}}})}},
      {"a last-added date more than a day ahead is stale",
       {at(march13), logAs("a"), at(kMarch11 + 7), logAs("b"),
        flushGives({{"a", {"2024-03-13"}}, {"b", {"2024-03-11"}}})}},
      {"a clock set back and forward again records no day twice",
       {at(march13), logAs("a"), at(kMarch11), logAs("b"), at(march13 + 10), logAs("c"),
        flushGives({{"a", {"2024-03-13"}}, {"b", {"2024-03-11"}}}), logAs("d"), flushGives({}), at(march13 + kDay),
        logAs("e"), flushGives({{"e", {"2024-03-14"}}})}},
      {"a local evening that is the next UTC day",
       {at(1710131400), logAs("a"), flushGives({{"a", {"2024-03-11"}}})}},  // 2024-03-10T23:30:00-05:00
  };
  // A different id for each scenario gives it a file of its own, so no last-added day carries over
  // from the scenario before.
  int n = 0;
  for (auto& scenario : scenarios) run(scenario, "1:" + std::to_string(++n) + ":ios:ab");
}

TEST_F(HeartbeatControllerTest, PutBackHeartbeatsAreFlushedAgain) {
  const double march9 = kMarch11 - 2 * kDay, march10 = kMarch11 - kDay, march12 = kMarch11 + kDay;
  auto day = [](double t) { return HeartbeatsPayload::dateFormatter().stringFromDate(ns::Date{t}); };

  // Thirty days flushed by a request that fails while five more are logged:
  // the newest thirty stay, in date order, so the next log overwrites the oldest.
  const double start = kMarch11 - 40 * kDay;
  // Half open: days(0, 30) lists days 0 to 29 counted from start, thirty texts.
  auto days = [&](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(day(start + i * kDay));
    return out;
  };
  std::vector<Step> overflow;
  // Days 0 to 29 are flushed together at i == 29, so days 30 to 34 are what the store holds when
  // the loop ends.
  for (int i = 0; i < 35; ++i) {
    overflow.push_back(at(start + i * kDay));
    overflow.push_back(logAs("a"));
    if (i == 29) overflow.push_back(flushGives({{"a", days(0, 30)}}));
  }
  // Thirty days return to a store that holds five. Of these 35, days 0 to 4 are dropped and days 5
  // to 34 fill the capacity of 30.
  overflow.push_back(putBackFlushed());
  // Still day 34, the last one logged: putting older days back must not move the date, or day 34
  // could be recorded again.
  overflow.push_back(lastAddedIs(start + 34 * kDay));
  overflow.push_back(at(start + 35 * kDay));
  // The buffer is full, so day 35 takes the slot of day 5. That leaves days 6 to 35, which is why
  // the expected list is day 35 followed by days(6, 35).
  overflow.push_back(logAs("a"));
  // The payload lists slot order: the new day sits in the slot of the oldest.
  std::vector<std::string> kept = days(35, 36);
  for (auto& d : days(6, 35)) kept.push_back(d);
  overflow.push_back(flushGives({{"a", kept}}));

  // In the first case the store has no bundle, so March 11, the newest day put back, becomes the
  // last-added day and the log of "b" on that day is refused. In the second, "a" already holds
  // March 11 and gets it once, while "b" may hold the same day because duplicates are judged per
  // agent; putting back March 9 for "b" a second time adds nothing.
  const std::vector<Scenario> scenarios{
      {"into an empty store: the days put back are taken",
       {at(kMarch11 + 3600), putBack({{"a", {"2024-03-10", "2024-03-11"}}}), lastAddedIs(kMarch11), logAs("b"),
        flushGives({{"a", {"2024-03-10", "2024-03-11"}}}), at(march12), logAs("b"),
        flushGives({{"b", {"2024-03-12"}}})}},
      {"into a store with the same day: no day of an agent twice",
       {at(march10), logAs("a"), at(kMarch11), logAs("a"),
        putBack({{"a", {"2024-03-11"}}, {"b", {"2024-03-09", "2024-03-11"}}}),
        putBack({{"b", {"2024-03-09"}}}), lastAddedIs(kMarch11),
        flushGives({{"a", {"2024-03-10", "2024-03-11"}}, {"b", {"2024-03-09", "2024-03-11"}}})}},
      {"after a flush: the day stays taken",
       {at(march10), logAs("a"), at(kMarch11), logAs("a"), flushGives({{"a", {"2024-03-10", "2024-03-11"}}}),
        putBackFlushed(), logAs("b"), lastAddedIs(kMarch11), flushGives({{"a", {"2024-03-10", "2024-03-11"}}}),
        flushGives({}), at(march12), logAs("c"), flushGives({{"c", {"2024-03-12"}}})}},
      {"older than what was logged since",
       {at(march9), logAs("a"), flushGives({{"a", {"2024-03-09"}}}), at(kMarch11), logAs("b"), putBackFlushed(),
        todayGives({{"b", {"2024-03-11"}}}), flushGives({{"a", {"2024-03-09"}}})}},
      {"beyond the capacity the newest stay", overflow},
      {"nothing to put back", {at(kMarch11), putBack({}), flushGives({}), logAs("a"), flushGives({{"a", {"2024-03-11"}}})}},
  };
  int n = 0;
  for (auto& scenario : scenarios) run(scenario, "put-back-" + std::to_string(++n));
}

TEST_F(HeartbeatControllerTest, FlushLeavesAnEmptyFileWhenNothingIsStored) {
  HeartbeatController controller("empty");
  // With nothing stored there is no loaded bundle to compare with, so the storage does not take
  // its shortcut for unchanged bundles and writes even though there is no bundle to save. The
  // result is a file of zero bytes, which a later load treats as nothing stored.
  EXPECT_EQ(controller.flush(), HeartbeatsPayload::emptyPayload());
  auto path = FileStorage::makeStorage("empty")->path();
  auto attributes = ns::FileManager::attributesOfItemAtPath(path, nullptr);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->size, 0u);
}

// Both texts are well-formed JSON whose content does not fit together. With capacity 1 the one
// valid slot is 0, so a tail of 1 points past the end; the other case has no last-added date for
// the daily period.
TEST_F(HeartbeatControllerTest, DamagedStoredBundlesDoNotStopHeartbeats) {
  ns::Clock::setNow(kMarch11);
  struct Case {
    const char* why;
    std::string stored;
  };
  for (auto& c : std::vector<Case>{
           {"tail at the capacity",
            R"({"capacity":1,"lastAddedHeartbeatDates":[1,0],"buffer":{"circularQueue":[null],"tailIndex":1}})"},
           {"no entry for the day", R"({"capacity":1,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[null],"tailIndex":0}})"}}) {
    SCOPED_TRACE(c.why);
    // The description serves as the id too, which gives each case a separate file. The damaged
    // text must be in place before the log, because the first load happens when that log runs.
    auto storage = FileStorage::makeStorage(c.why);
    storage->write(ns::Data(c.stored.begin(), c.stored.end()));
    HeartbeatController controller(c.why);
    controller.log("a");
    // flush() waits behind the log on the same queue, so no extra blocking call is needed here.
    EXPECT_EQ(daysOf(controller.flush()), (Days{{"a", {"2024-03-11"}}}));
  }
}

// An in-memory store whose writes fail on demand.
class MemoryStorage : public HeartbeatStorageProtocol {
 public:
  bool writeFails = false;
  std::optional<HeartbeatsBundle> stored;

  void readAndWriteSync(HeartbeatsBundleTransform transform) override {
    try {
      run(transform);
    } catch (const StorageError&) {
    }
  }
  // Runs the transform before returning, unlike the file storage. A log is therefore complete when
  // it returns, and the test needs no waiting.
  void readAndWriteAsync(HeartbeatsBundleTransform transform) override { readAndWriteSync(std::move(transform)); }
  std::optional<HeartbeatsBundle> getAndSet(HeartbeatsBundleTransform transform) override { return run(transform); }
  void getAndSetAsync(HeartbeatsBundleTransform transform,
                      std::function<void(HeartbeatStorageResult)> completion) override {
    HeartbeatStorageResult result;
    try {
      result.bundle = run(transform);
    } catch (const StorageError& e) {
      result.error = e;
    }
    // Called after run() has released the mutex, so a completion may use the store again.
    completion(std::move(result));
  }

 private:
  // Mirrors a load, transform and save. The transform runs before the failure is raised, and
  // stored is assigned after it, so a failed write leaves the old bundle in place although the
  // transform has already seen it. The lock is held during the transform, which must not call back
  // into the store.
  std::optional<HeartbeatsBundle> run(const HeartbeatsBundleTransform& transform) {
    std::lock_guard lock(mutex_);
    auto old = stored;
    auto next = transform(old);
    if (writeFails) throw StorageError(StorageError::Kind::writeError);
    stored = std::move(next);
    return old;
  }
  std::mutex mutex_;
};

TEST_F(HeartbeatControllerTest, FailedWritesKeepTheHeartbeatsForLater) {
  auto storage = std::make_shared<MemoryStorage>();
  double now = kMarch11;
  // Captures now by reference, so changing the variable below moves the controller's date without
  // touching the process clock.
  HeartbeatController controller(storage, [&] { return ns::Date{now}; });

  storage->writeFails = true;
  controller.log("lost");  // nothing of it is kept, the day included
  storage->writeFails = false;
  // Succeeds on the same day as the failed log: the last-added date is part of the bundle that was
  // not saved, so the day is still free.
  controller.log("a");
  EXPECT_EQ(daysOf(controller.flushHeartbeatFromToday()), (Days{{"a", {"2024-03-11"}}}));
  controller.log("b");  // the day is taken even though its heartbeat was handed out

  now += kDay;
  controller.log("c");
  storage->writeFails = true;
  // The answer can be given because the transform has run by the time the write throws. The
  // heartbeat of "c" stays stored and is handed out again below.
  EXPECT_EQ(daysOf(controller.flushHeartbeatFromToday()), (Days{{"c", {"2024-03-12"}}}));  // answered, not removed
  // Unlike the call above, a flush whose write fails answers nothing. Otherwise the same
  // heartbeats would be handed out now and once more by a later flush.
  EXPECT_EQ(controller.flush(), HeartbeatsPayload::emptyPayload());
  int calls = 0;
  controller.flushAsync([&](HeartbeatsPayload p) {
    ++calls;
    EXPECT_EQ(p, HeartbeatsPayload::emptyPayload());
  });
  // Checked straight after the call, which works because MemoryStorage completes before
  // flushAsync() returns. The count shows that a failure still runs the completion, and runs it
  // once.
  EXPECT_EQ(calls, 1);

  storage->writeFails = false;
  controller.flushAsync([&](HeartbeatsPayload p) {
    ++calls;
    EXPECT_EQ(daysOf(p), (Days{{"c", {"2024-03-12"}}}));
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(controller.flush(), HeartbeatsPayload::emptyPayload());
}

// The process ends right after a heartbeat was logged: the write queued for
// it still happens, in the process's ordered end, before statics go.
TEST_F(HeartbeatControllerTest, AHeartbeatLoggedJustBeforeTheProcessEndsIsStored) {
  // Repeated because the outcome depends on timing between the queue and the exit. The run number
  // in the id gives each child a new file, so the one heartbeat found at the end comes from that
  // child.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const std::string id = "1:" + std::to_string(run) + ":ios:exit";
    testsupport::SpawnOptions options;
    // The child has to write under this test's home, or the parent would look for the file in the
    // wrong place.
    options.environment["HEARTBEAT_CHILD_HOME"] = home_.path();
    options.environment["HEARTBEAT_CHILD_ID"] = id;
    // Exit status 0 alone proves little, since a skipped test also ends with 0. The stored bundle
    // checked next shows that the child did log.
    ASSERT_EQ(testsupport::runTestProgram("HeartbeatControllerChildProcess.LogsAndExits", {}, options), 0);
    auto stored = storedBundle(id);
    ASSERT_TRUE(stored) << "the heartbeat was lost";
    EXPECT_EQ(std::distance(stored->buffer().begin(), stored->buffer().end()), 1);
  }
}

// A plain TEST without the fixture, because the home comes from the parent. In an ordinary run of
// the whole program the variables are not set and it skips itself.
TEST(HeartbeatControllerChildProcess, LogsAndExits) {
  const char* home = std::getenv("HEARTBEAT_CHILD_HOME");
  const char* id = std::getenv("HEARTBEAT_CHILD_ID");
  if (!home || !id) GTEST_SKIP() << "runs only as the child of another test";
  // Must come before the controller is made, since making it already works out the path of the
  // stored file.
  setenv("TARVOLEN_HOME", home, 1);
  HeartbeatController controller(id);
  controller.log("agent/1");
  // Ends the process while the write may still be queued. There must be no blocking call before
  // it, as that would wait for the write and hide a loss. std::exit does not destroy local
  // objects, so the controller's destructor plays no part in saving the heartbeat.
  std::exit(0);
}

TEST_F(HeartbeatControllerTest, StandardizedDateIsTheUTCMidnight) {
  EXPECT_EQ(HeartbeatController::standardizedDate(ns::Date{kMarch11 + 86399.9}), ns::Date{kMarch11});
  EXPECT_EQ(HeartbeatController::standardizedDate(ns::Date{kMarch11}), ns::Date{kMarch11});
  // Times before 1970 round down as well: half a second before the epoch belongs to the day that
  // starts at -86400. Cutting off toward zero would give 0, the following day.
  EXPECT_EQ(HeartbeatController::standardizedDate(ns::Date{-0.5}), ns::Date{-kDay});
}

}  // namespace
