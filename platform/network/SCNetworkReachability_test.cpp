#include "network/SCNetworkReachability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/Shutdown.h"
#include "testsupport/Process.h"

namespace {

bool pump(const std::function<bool()>& condition) { return dispatch::runloop::pumpMainUntil(condition, 20); }

TEST(SCNetworkReachabilityTest, RoutingTables) {
  const char* ipv4 =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  const char* ipv4Default =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  const char* ipv4DownDefault =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0100A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n";
  EXPECT_FALSE(network_detail::ipv4TableHasDefaultRoute(ipv4));
  EXPECT_TRUE(network_detail::ipv4TableHasDefaultRoute(ipv4Default));
  EXPECT_FALSE(network_detail::ipv4TableHasDefaultRoute(ipv4DownDefault));
  EXPECT_FALSE(network_detail::ipv4TableHasDefaultRoute(""));
  EXPECT_FALSE(network_detail::ipv4TableHasDefaultRoute("garbage\nmore garbage 1 2\n"));

  const std::string zero(32, '0');
  const std::string v6Default = zero + " 00 " + zero + " 00 fe800000000000000000000000000001 00000400 00000001 "
                                "00000000 00000003     eth0\n";
  const std::string v6Loopback = zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200 lo\n";
  const std::string v6Local = "fe800000000000000000000000000000 40 " + zero + " 00 " + zero +
                              " 00000100 00000001 00000000 00000001     eth0\n";
  EXPECT_TRUE(network_detail::ipv6TableHasDefaultRoute(v6Default.c_str()));
  EXPECT_FALSE(network_detail::ipv6TableHasDefaultRoute(v6Loopback.c_str()));  // the kernel's unreachable default
  EXPECT_FALSE(network_detail::ipv6TableHasDefaultRoute(v6Local.c_str()));
}

TEST(SCNetworkReachabilityTest, LoopbackNamesAreAlwaysReachable) {
  for (const char* host : {"localhost", "LOCALHOST.", "api.localhost", "127.0.0.1", "127.9.9.9", "::1", "[::1]",
                           "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(network_detail::isLoopbackHost(host));
    SCNetworkReachabilityRef ref = SCNetworkReachabilityCreateWithName(kCFAllocatorDefault, host);
    ASSERT_TRUE(ref);
    SCNetworkReachabilityFlags flags = 0;
    EXPECT_TRUE(SCNetworkReachabilityGetFlags(ref, &flags));
    EXPECT_EQ(flags, kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsLocalAddress |
                         kSCNetworkReachabilityFlagsIsDirect);
    CFRelease(ref);
  }
  for (const char* host : {"example.invalid", "128.0.0.1", "::2", "localhost.example", ""}) {
    EXPECT_FALSE(network_detail::isLoopbackHost(host)) << host;
  }
  EXPECT_FALSE(SCNetworkReachabilityCreateWithName(kCFAllocatorDefault, ""));
  EXPECT_FALSE(SCNetworkReachabilityCreateWithName(kCFAllocatorDefault, nullptr));
}

struct Recorder {
  std::vector<SCNetworkReachabilityFlags> flags;
  bool offMain = false;
  static void callback(SCNetworkReachabilityRef, SCNetworkReachabilityFlags f, void* info) {
    auto* self = static_cast<Recorder*>(info);
    if (!dispatch::isMainThread()) self->offMain = true;
    self->flags.push_back(f);
  }
};

TEST(SCNetworkReachabilityTest, DeliversOnTheMainRunLoop) {
  SCNetworkReachabilityRef ref = SCNetworkReachabilityCreateWithName(kCFAllocatorDefault, "localhost");
  Recorder recorder;
  SCNetworkReachabilityContext context{0, &recorder, nullptr, nullptr, nullptr};
  ASSERT_TRUE(SCNetworkReachabilitySetCallback(ref, Recorder::callback, &context));
  EXPECT_FALSE(SCNetworkReachabilityScheduleWithRunLoop(ref, nullptr, kCFRunLoopCommonModes));
  ASSERT_TRUE(SCNetworkReachabilityScheduleWithRunLoop(ref, CFRunLoopGetMain(), kCFRunLoopCommonModes));
  EXPECT_FALSE(SCNetworkReachabilityScheduleWithRunLoop(ref, CFRunLoopGetMain(), kCFRunLoopCommonModes));

  // The first reading arrives by itself.
  ASSERT_TRUE(pump([&] { return !recorder.flags.empty(); }));
  EXPECT_TRUE(recorder.flags[0] & kSCNetworkReachabilityFlagsReachable);

  SCNetworkReachabilityDeliverFlagsForTesting(ref, 0);
  ASSERT_TRUE(pump([&] { return recorder.flags.size() == 2; }));
  EXPECT_EQ(recorder.flags[1], 0u);
  EXPECT_FALSE(recorder.offMain);

  // Deliveries queued before unscheduling are dropped.
  SCNetworkReachabilityDeliverFlagsForTesting(ref, kSCNetworkReachabilityFlagsReachable);
  EXPECT_TRUE(SCNetworkReachabilityUnscheduleFromRunLoop(ref, CFRunLoopGetMain(), kCFRunLoopCommonModes));
  EXPECT_FALSE(SCNetworkReachabilityUnscheduleFromRunLoop(ref, CFRunLoopGetMain(), kCFRunLoopCommonModes));
  dispatch::runloop::drainMain();
  EXPECT_EQ(recorder.flags.size(), 2u);
  SCNetworkReachabilityDeliverFlagsForTesting(ref, 0);  // not scheduled: nothing
  dispatch::runloop::drainMain();
  EXPECT_EQ(recorder.flags.size(), 2u);
  CFRelease(ref);
}

// A context whose info is counted: retained while registered.
std::atomic<int> gInfoReferences{0};
const void* retainInfo(const void* info) {
  ++gInfoReferences;
  return info;
}
void releaseInfo(const void*) { --gInfoReferences; }

TEST(SCNetworkReachabilityTest, ContextRetainAndRelease) {
  SCNetworkReachabilityRef ref = SCNetworkReachabilityCreateWithName(kCFAllocatorDefault, "localhost");
  Recorder recorder;
  SCNetworkReachabilityContext context{0, &recorder, retainInfo, releaseInfo, nullptr};
  SCNetworkReachabilitySetCallback(ref, Recorder::callback, &context);
  EXPECT_EQ(gInfoReferences.load(), 1);
  SCNetworkReachabilitySetCallback(ref, Recorder::callback, &context);  // replaced: old released, new retained
  EXPECT_EQ(gInfoReferences.load(), 1);
  CFRetain(ref);
  EXPECT_EQ(CFGetRetainCount(ref), 2);
  CFRelease(ref);
  CFRelease(ref);  // the last release lets go of the info
  EXPECT_EQ(gInfoReferences.load(), 0);
}

// The owner of the callback's info may free it right after releasing the
// reference, on any thread, while deliveries are queued or running.
TEST(SCNetworkReachabilityTest, ReleasingOnAnotherThreadWaitsForARunningCallback) {
  struct Owner {
    std::atomic<int> calls{0};
    std::vector<int> scratch = std::vector<int>(64, 0);
    static void callback(SCNetworkReachabilityRef, SCNetworkReachabilityFlags flags, void* info) {
      auto* owner = static_cast<Owner*>(info);
      for (int& v : owner->scratch) v += static_cast<int>(flags);  // touches the owner's memory
      ++owner->calls;
      std::this_thread::yield();
    }
  };
  std::atomic<int> finished{0};
  constexpr int kRounds = 20;
  std::thread worker([&] {
    for (int round = 0; round < kRounds; ++round) {
      auto* owner = new Owner();
      SCNetworkReachabilityRef ref = SCNetworkReachabilityCreateWithName(kCFAllocatorDefault, "localhost");
      SCNetworkReachabilityContext context{0, owner, nullptr, nullptr, nullptr};
      SCNetworkReachabilitySetCallback(ref, Owner::callback, &context);
      SCNetworkReachabilityScheduleWithRunLoop(ref, CFRunLoopGetMain(), kCFRunLoopCommonModes);
      for (int i = 0; i < 50; ++i) SCNetworkReachabilityDeliverFlagsForTesting(ref, static_cast<unsigned>(i));
      while (round % 2 == 0 && owner->calls.load() == 0) std::this_thread::yield();  // sometimes mid-stream
      CFRelease(ref);
      delete owner;  // no callback may run after the release returned
      ++finished;
    }
  });
  ASSERT_TRUE(pump([&] { return finished.load() == kRounds; }));
  worker.join();
  dispatch::runloop::drainMain();
}

TEST(SCNetworkReachabilityTest, UnschedulingFromInsideTheCallback) {
  struct Self {
    SCNetworkReachabilityRef ref = nullptr;
    int calls = 0;
    static void callback(SCNetworkReachabilityRef target, SCNetworkReachabilityFlags, void* info) {
      auto* self = static_cast<Self*>(info);
      ++self->calls;
      SCNetworkReachabilityUnscheduleFromRunLoop(target, CFRunLoopGetMain(), kCFRunLoopCommonModes);
      SCNetworkReachabilitySetCallback(target, nullptr, nullptr);
    }
  } self;
  self.ref = SCNetworkReachabilityCreateWithName(kCFAllocatorDefault, "localhost");
  SCNetworkReachabilityContext context{0, &self, nullptr, nullptr, nullptr};
  SCNetworkReachabilitySetCallback(self.ref, Self::callback, &context);
  SCNetworkReachabilityScheduleWithRunLoop(self.ref, CFRunLoopGetMain(), kCFRunLoopCommonModes);
  SCNetworkReachabilityDeliverFlagsForTesting(self.ref, 2);
  ASSERT_TRUE(pump([&] { return self.calls > 0; }));
  dispatch::runloop::drainMain();
  EXPECT_EQ(self.calls, 1);
  CFRelease(self.ref);
}


// ---- the process's end ----

// Watcher threads of this process, by the name they carry.
int watcherThreads() {
  int count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "reachability") ++count;
  }
  return count;
}

// A joined thread leaves /proc a moment after its join returns: waits,
// bounded, for the watcher threads to be gone.
bool watcherThreadsEnd() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (watcherThreads() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

SCNetworkReachabilityRef scheduled(const char* host, Recorder* recorder) {
  SCNetworkReachabilityRef ref = SCNetworkReachabilityCreateWithName(kCFAllocatorDefault, host);
  SCNetworkReachabilityContext context{0, recorder, nullptr, nullptr, nullptr};
  SCNetworkReachabilitySetCallback(ref, Recorder::callback, &context);
  SCNetworkReachabilityScheduleWithRunLoop(ref, CFRunLoopGetMain(), kCFRunLoopCommonModes);
  return ref;
}

// The end runs once per process, so each case runs in a fresh child; the
// wait for it is bounded only so that a deadlocked child fails the case
// instead of hanging the run.
TEST(SCNetworkReachabilityEndTest, NoWatcherOutlivesTheProcessEnd) {
  const char* const roles[] = {"scheduled-before", "scheduled-while-ending", "callback-waits-for-the-end"};
  for (const char* role : roles) {
    SCOPED_TRACE(role);
    testsupport::SpawnOptions options;
    options.environment = {{"SC_REACHABILITY_TEST_CHILD", role}};
    const auto status = testsupport::runTestProgramWithin("SCNetworkReachabilityEndChild.Run", options, 120);
    ASSERT_TRUE(status) << "the child deadlocked in its end";
    EXPECT_EQ(*status, 0);
  }
}

// Runs in the child that NoWatcherOutlivesTheProcessEnd starts; skipped otherwise.
TEST(SCNetworkReachabilityEndChild, Run) {
  const char* variable = std::getenv("SC_REACHABILITY_TEST_CHILD");
  if (!variable) GTEST_SKIP() << "runs only as the child of another test";
  const std::string role = variable;

  if (role == "scheduled-before") {
    // References their owners never unschedule, loopback and not: the end
    // stops their watchers, drops what was queued and delivers nothing more.
    Recorder local, remote, late;
    SCNetworkReachabilityRef refs[] = {scheduled("localhost", &local), scheduled("service.example", &remote)};
    EXPECT_EQ(watcherThreads(), 2);
    ASSERT_TRUE(pump([&] { return !local.flags.empty() && !remote.flags.empty(); }));
    SCNetworkReachabilityDeliverFlagsForTesting(refs[0], 0);  // queued, not yet delivered
    EXPECT_TRUE(dispatch::shutdown::run().ranNow);
    EXPECT_TRUE(watcherThreadsEnd());
    SCNetworkReachabilityDeliverFlagsForTesting(refs[1], 0);
    dispatch::runloop::drainMain();
    EXPECT_EQ(local.flags.size(), 1u);
    EXPECT_EQ(remote.flags.size(), 1u);

    // Scheduled after the end: the owner gets its reference, and no watcher.
    SCNetworkReachabilityRef after = scheduled("localhost", &late);
    EXPECT_EQ(watcherThreads(), 0);
    EXPECT_FALSE(SCNetworkReachabilityScheduleWithRunLoop(after, CFRunLoopGetMain(), kCFRunLoopCommonModes));
    dispatch::runloop::drainMain();
    EXPECT_TRUE(late.flags.empty());

    // The owners still unschedule and release as before.
    for (SCNetworkReachabilityRef ref : {refs[0], refs[1], after}) {
      EXPECT_TRUE(SCNetworkReachabilityUnscheduleFromRunLoop(ref, CFRunLoopGetMain(), kCFRunLoopCommonModes));
      CFRelease(ref);
    }
  } else if (role == "scheduled-while-ending") {
    // Schedules arrive on another thread while the end runs; whichever side
    // of it they land on, none leaves a watcher behind. (No callback: only
    // the watchers matter here.)
    std::atomic<int> made{0};
    std::atomic<bool> ended{false};
    std::vector<SCNetworkReachabilityRef> refs;
    std::thread scheduler([&] {
      auto schedule = [&] {
        refs.push_back(SCNetworkReachabilityCreateWithName(kCFAllocatorDefault, "localhost"));
        SCNetworkReachabilityScheduleWithRunLoop(refs.back(), CFRunLoopGetMain(), kCFRunLoopCommonModes);
        ++made;
      };
      for (int i = 0; i < 64; ++i) schedule();
      while (!ended.load()) std::this_thread::yield();
      for (int i = 0; i < 3; ++i) schedule();  // after the end
    });
    while (made.load() == 0) std::this_thread::yield();
    dispatch::shutdown::run();
    ended.store(true);
    scheduler.join();
    EXPECT_TRUE(watcherThreadsEnd()) << watcherThreads() << " watchers of " << refs.size() << " references run on";
    dispatch::runloop::drainMain();
    for (SCNetworkReachabilityRef ref : refs) CFRelease(ref);
  } else if (role == "callback-waits-for-the-end") {
    // The end runs on another thread while the main thread is inside a
    // callback that waits for that end (an owner that ends the process from
    // it): the end must not wait for the callback in turn.
    dispatch::Semaphore endBegun, inCallback;
    struct Waiter {
      dispatch::Semaphore* inCallback;
      bool returned = false;
      static void callback(SCNetworkReachabilityRef, SCNetworkReachabilityFlags, void* info) {
        auto* self = static_cast<Waiter*>(info);
        if (self->returned) return;
        self->inCallback->signal();
        dispatch::shutdown::run();  // waits for the run of the other thread
        self->returned = true;
      }
    } waiter{&inCallback};
    dispatch::shutdown::add(dispatch::shutdown::Stage::StopCalls, 0, "SCNetworkReachabilityEndChild",
                            [&](const dispatch::shutdown::Budget&) {
                              endBegun.signal();
                              EXPECT_TRUE(inCallback.wait(60));
                              return dispatch::shutdown::StepResult{};
                            });
    SCNetworkReachabilityRef ref = SCNetworkReachabilityCreateWithName(kCFAllocatorDefault, "localhost");
    SCNetworkReachabilityContext context{0, &waiter, nullptr, nullptr, nullptr};
    SCNetworkReachabilitySetCallback(ref, Waiter::callback, &context);
    ASSERT_TRUE(SCNetworkReachabilityScheduleWithRunLoop(ref, CFRunLoopGetMain(), kCFRunLoopCommonModes));
    std::thread ending([] { dispatch::shutdown::run(); });
    ASSERT_TRUE(endBegun.wait(60));  // the other thread's run, not the callback's, is the one that runs
    ASSERT_TRUE(pump([&] { return waiter.returned; }));
    ending.join();
    dispatch::shutdown::remove("SCNetworkReachabilityEndChild");
    EXPECT_TRUE(watcherThreadsEnd());
    CFRelease(ref);
  } else {
    FAIL() << "unknown role " << role;
  }
}

}  // namespace
