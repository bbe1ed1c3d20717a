#include "network/SCNetworkReachability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"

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

}  // namespace
