/*
 * Tests the checker that turns platform reachability flags into a status and reports it to a
 * delegate. The tests that start a checker use a fake platform table, except for the last one; the
 * fake counts calls, can fail a chosen step of start, and keeps the callback so that a test can
 * fire flags on its own thread. The last test runs on the real platform, with checkers freed on a
 * worker thread while the main thread delivers callbacks. The fake's state and the log capture are
 * shared across tests, so the fixture resets both before each one.
 */
#include "RarureUtilities/DUVReachabilityChecker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "RarureUtilities/DUVLogger.h"
#include "dispatch/Dispatch.h"
#include "oslog/OSLog.h"
#include "testsupport/Environment.h"

namespace {

// A platform table that tests steer: it records the calls and keeps the
// registered callback, which the test fires with the flags it wants.
struct FakePlatform {
  // All state is static because the table holds plain function pointers, which carry no object of
  // their own to keep it in. Whatever one test leaves here is still set in the next until reset
  // runs.
  static inline int creates = 0, releases = 0, schedules = 0, unschedules = 0;
  static inline bool failCreate = false, failCallback = false, failSchedule = false;
  static inline SCNetworkReachabilityCallBack callback = nullptr;
  static inline void* info = nullptr;
  static inline std::string host;
  // Only the address is used, as a handle that is not null; the fake never reads through it.
  static inline int token = 0;

  static void reset() {
    creates = releases = schedules = unschedules = 0;
    failCreate = failCallback = failSchedule = false;
    callback = nullptr;
    info = nullptr;
    host.clear();
  }
  // A refused create is not counted, so `creates` is the number of handles handed out and thus the
  // number that have to be released.
  static SCNetworkReachabilityRef create(CFAllocatorRef, const char* name) {
    if (failCreate) return nullptr;
    ++creates;
    host = name;
    return reinterpret_cast<SCNetworkReachabilityRef>(&token);
  }
  // The context's info pointer is kept because `fire` has to pass it back, as the platform would,
  // for the callback to find its checker.
  static bool setCallback(SCNetworkReachabilityRef, SCNetworkReachabilityCallBack cb,
                          SCNetworkReachabilityContext* context) {
    if (failCallback) return false;
    callback = cb;
    info = context ? context->info : nullptr;
    return true;
  }
  // The expectations come before the failure switch, so the run loop and mode are checked even
  // when scheduling is made to fail.
  static bool schedule(SCNetworkReachabilityRef, CFRunLoopRef runLoop, CFRunLoopMode mode) {
    EXPECT_EQ(runLoop, CFRunLoopGetMain());
    EXPECT_STREQ(mode, kCFRunLoopCommonModes);
    if (failSchedule) return false;
    ++schedules;
    return true;
  }
  static bool unschedule(SCNetworkReachabilityRef, CFRunLoopRef, CFRunLoopMode) {
    ++unschedules;
    return true;
  }
  static void release(CFTypeRef) { ++releases; }
  // Runs the callback synchronously on the caller's thread, so a test can check the effects on its
  // next line. Without a registered callback the assertion records a failure and leaves only this
  // function, not the calling test.
  static void fire(SCNetworkReachabilityFlags flags) {
    ASSERT_TRUE(callback);
    callback(reinterpret_cast<SCNetworkReachabilityRef>(&token), flags, info);
  }
};

// The entries are matched by position, so their order has to follow the fields of the table type.
const DUVReachabilityApi kFakeApi = {FakePlatform::create, FakePlatform::setCallback, FakePlatform::schedule,
                                     FakePlatform::unschedule, FakePlatform::release};

// Keeps the statuses in the order of arrival. It has no lock because the fake fires on the test's
// own thread.
class RecordingDelegate : public DUVReachabilityDelegate {
 public:
  std::vector<DUVReachabilityStatus> statuses;
  void reachability(DUVReachabilityChecker&, DUVReachabilityStatus status) override { statuses.push_back(status); }
};

class DUVReachabilityCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable has to be set before the reload that reads it. The debug level lets the
    // informational lines through, which the tests compare word for word.
    setenv("TARVOLEN_OS_LOG", "debug", 1);
    oslog::reloadConfiguration();
    oslog::setWritesToStandardError(false);
    DUVLoggerResetForTest();
    DUVSetLoggerLevel(DUVLoggerLevelDebug);
    oslog::clearCaptured();
    FakePlatform::reset();
  }
  void TearDown() override {
    DUVLoggerResetForTest();
    // Emptied, not removed: an empty configuration is no configuration, and a
    // removal moves the environment under the threads that read it while a
    // replacement does not.
    testsupport::clearVariable("TARVOLEN_OS_LOG");
    oslog::reloadConfiguration();
  }
  // Waits for pending log writes first; otherwise a line logged just before the call could be
  // absent from the capture. Entries of other categories are dropped, so the tests can compare the
  // complete list.
  static std::vector<std::string> messages() {
    DUVLoggerWaitForWritesForTest();
    std::vector<std::string> out;
    for (const auto& entry : oslog::capturedEntries()) {
      if (entry.category == "[DUVReachability]") out.push_back(entry.message);
    }
    return out;
  }
  // The table has to be swapped before start, since a running checker refuses the change. The
  // caller keeps its own pointer to the delegate: once that is released, the checker no longer
  // calls it.
  std::shared_ptr<DUVReachabilityChecker> fakeChecker(const std::shared_ptr<DUVReachabilityDelegate>& delegate) {
    auto checker = DUVReachabilityChecker::initWithReachabilityDelegate(delegate, "analytics.example");
    checker->setReachabilityApi(&kFakeApi);
    return checker;
  }
};

// Needs neither start nor the fake table, as the mapping depends on the flags alone.
TEST_F(DUVReachabilityCheckerTest, StatusForFlags) {
  auto checker = DUVReachabilityChecker::initWithReachabilityDelegate({}, "host");
  const SCNetworkReachabilityFlags reachable = kSCNetworkReachabilityFlagsReachable;
  const SCNetworkReachabilityFlags required = kSCNetworkReachabilityFlagsConnectionRequired;
  struct Case {
    SCNetworkReachabilityFlags flags;
    DUVReachabilityStatus status;
  };
  // Reachable alone means connected. ConnectionRequired cancels that, unless the connection comes
  // up on demand or on traffic, and InterventionRequired cancels it again. Without Reachable the
  // other flags do not help: required plus on demand is still not reachable.
  const Case cases[] = {
      {0, kDUVReachabilityNotReachable},
      {reachable, kDUVReachabilityConnected},
      {reachable | required, kDUVReachabilityNotReachable},
      {reachable | required | kSCNetworkReachabilityFlagsConnectionOnDemand, kDUVReachabilityConnected},
      {reachable | required | kSCNetworkReachabilityFlagsConnectionOnTraffic, kDUVReachabilityConnected},
      {reachable | required | kSCNetworkReachabilityFlagsConnectionOnDemand |
           kSCNetworkReachabilityFlagsInterventionRequired,
       kDUVReachabilityNotReachable},
      {required | kSCNetworkReachabilityFlagsConnectionOnDemand, kDUVReachabilityNotReachable},
      {reachable | kSCNetworkReachabilityFlagsIsLocalAddress | kSCNetworkReachabilityFlagsIsDirect,
       kDUVReachabilityConnected},
  };
  // The flags are printed on failure to tell which row went wrong.
  for (const auto& c : cases) EXPECT_EQ(checker->statusForFlags(c.flags), c.status) << c.flags;
}

// The factory answers a null pointer for an empty host, so callers have to check the result before
// using it.
TEST_F(DUVReachabilityCheckerTest, AnEmptyHostIsRefused) {
  EXPECT_FALSE(DUVReachabilityChecker::initWithReachabilityDelegate({}, ""));
  EXPECT_EQ(messages(), std::vector<std::string>{" - [DUVReachability][I-REA902001] Invalid host specified"});
}

TEST_F(DUVReachabilityCheckerTest, StartTwiceMakesOneReference) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto checker = fakeChecker(delegate);
  EXPECT_FALSE(checker->isActive());
  EXPECT_TRUE(checker->start());
  // The second start succeeds and logs its line again, but creates and schedules nothing, which
  // the counts of one below show.
  EXPECT_TRUE(checker->start());
  EXPECT_EQ(FakePlatform::creates, 1);
  EXPECT_EQ(FakePlatform::schedules, 1);
  EXPECT_EQ(FakePlatform::host, "analytics.example");
  // The callback's info is the checker's own address, not a separate object.
  EXPECT_EQ(FakePlatform::info, checker.get());
  EXPECT_TRUE(checker->isActive());
  const std::string monitoring = " - [DUVReachability][I-REA902003] Monitoring the network status";
  EXPECT_EQ(messages(), (std::vector<std::string>{monitoring, monitoring}));

  // The table stays while watching.
  oslog::clearCaptured();
  // Swapping tables now would hand a handle made by one table to the release function of another,
  // so the checker keeps the old table and logs an error.
  checker->setReachabilityApi(&kDUVDefaultReachabilityApi);
  EXPECT_EQ(checker->reachabilityApi(), &kFakeApi);
  EXPECT_EQ(messages(), std::vector<std::string>{" - [DUVReachability][I-REA902000] Cannot change reachability API "
                                                 "while reachability is running. Call stop first."});

  FakePlatform::fire(kSCNetworkReachabilityFlagsReachable);
  EXPECT_EQ(checker->reachabilityStatus(), kDUVReachabilityConnected);
  // Stopping unschedules and releases the handle once and puts the status back to unknown. The
  // second stop further down finds nothing to release, so the count stays at one.
  checker->stop();
  EXPECT_FALSE(checker->isActive());
  EXPECT_EQ(checker->reachabilityStatus(), kDUVReachabilityUnknown);
  EXPECT_EQ(FakePlatform::unschedules, 1);
  EXPECT_EQ(FakePlatform::releases, 1);
  EXPECT_EQ(delegate->statuses, std::vector<DUVReachabilityStatus>{kDUVReachabilityConnected});  // not told of the reset
  checker->stop();
  EXPECT_EQ(FakePlatform::releases, 1);
}

TEST_F(DUVReachabilityCheckerTest, TheDelegateHearsChangesOnly) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto checker = fakeChecker(delegate);
  ASSERT_TRUE(checker->start());
  // The line logged by start may still be on its way. Clearing without waiting could let it land
  // afterwards and spoil the exact comparison below.
  DUVLoggerWaitForWritesForTest();
  oslog::clearCaptured();
  // The four firings map to connected, connected, not reachable, not reachable. Only the first and
  // third differ from the status before them, so the delegate and the log each get two entries.
  FakePlatform::fire(kSCNetworkReachabilityFlagsReachable);
  FakePlatform::fire(kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsDirect);  // same status
  FakePlatform::fire(0);
  FakePlatform::fire(kSCNetworkReachabilityFlagsConnectionRequired);  // still disconnected
  EXPECT_EQ(delegate->statuses,
            (std::vector<DUVReachabilityStatus>{kDUVReachabilityConnected, kDUVReachabilityNotReachable}));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            " - [DUVReachability][I-REA902004] Network status has changed. Code:2, status:Connected",
                            " - [DUVReachability][I-REA902004] Network status has changed. Code:1, status:Disconnected",
                        }));
  // A released delegate is simply not called.
  delegate.reset();
  // The status is still updated when nobody is left to be told.
  FakePlatform::fire(kSCNetworkReachabilityFlagsReachable);
  EXPECT_EQ(checker->reachabilityStatus(), kDUVReachabilityConnected);
}

TEST_F(DUVReachabilityCheckerTest, StartFailures) {
  // The first three fields choose the step that fails; the other two are the expected number of
  // releases and whether the failure is logged.
  struct Case {
    bool create, callback, schedule;
    int releases;
    bool logged;
  };
  // A failed create leaves no handle, so nothing is released and this log line is absent. When the
  // callback or the schedule fails, the handle already exists and has to be released exactly once.
  const Case cases[] = {{true, false, false, 0, false}, {false, true, false, 1, true}, {false, false, true, 1, true}};
  for (const auto& c : cases) {
    // Clears the previous row's counts and switches, so it has to come before the switches of this
    // row are set.
    FakePlatform::reset();
    DUVLoggerWaitForWritesForTest();
    oslog::clearCaptured();
    FakePlatform::failCreate = c.create;
    FakePlatform::failCallback = c.callback;
    FakePlatform::failSchedule = c.schedule;
    auto checker = fakeChecker(nullptr);
    EXPECT_FALSE(checker->start());
    EXPECT_FALSE(checker->isActive());
    EXPECT_EQ(FakePlatform::releases, c.releases);
    const auto lines = messages();
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) EXPECT_EQ(lines[0], " - [DUVReachability][I-REA902002] Failed to start reachability handle");
  }
}

// With the real platform: a checker freed on a worker thread while its
// callbacks fire on the main thread must never be used after it is gone.
TEST_F(DUVReachabilityCheckerTest, FreeingWhileCallbacksFire) {
  DUVSetLoggerLevel(DUVLoggerLevelNotice);  // keep the log quiet
  struct CountingDelegate : DUVReachabilityDelegate {
    // Atomic because the main thread counts while the worker reads.
    std::atomic<int> calls{0};
    void reachability(DUVReachabilityChecker& checker, DUVReachabilityStatus) override {
      ++calls;
      (void)checker.host().size();  // touches the checker
    }
  };
  auto delegate = std::make_shared<CountingDelegate>();
  constexpr int kRounds = 20;
  std::atomic<int> finished{0};
  std::thread worker([&] {
    for (int round = 0; round < kRounds; ++round) {
      auto checker = DUVReachabilityChecker::initWithReachabilityDelegate(delegate, "localhost");
      ASSERT_TRUE(checker->start());
      // Read before the deliveries are queued, so that the wait below can notice the first call of
      // this round.
      const int before = delegate->calls.load();
      // Even steps deliver no flags and odd ones Reachable, so neighbouring deliveries map to
      // different statuses and are not swallowed as repeats.
      for (int i = 0; i < 40; ++i) {
        SCNetworkReachabilityDeliverFlagsForTesting(checker->reachability(),
                                                    i % 2 ? kSCNetworkReachabilityFlagsReachable : 0);
      }
      while (round % 2 == 0 && delegate->calls.load() == before) std::this_thread::yield();  // mid-stream
      // Even rounds get here after at least one call, with deliveries possibly still queued; odd
      // rounds free the checker without waiting for any.
      checker.reset();
      ++finished;
    }
  });
  // Callbacks run on the main thread, so it has to be pumped while the worker runs. Joining first
  // would hang, because even rounds wait for a call that only the pump can deliver.
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return finished.load() == kRounds; }, 30));
  worker.join();
  // Runs what is still queued after the last checker is gone; a delivery that still used its
  // checker would do so here.
  dispatch::runloop::drainMain();
  EXPECT_GT(delegate->calls.load(), 0);
}

}  // namespace
