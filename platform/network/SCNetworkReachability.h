#pragma once
// Network reachability of a host name, from the kernel's routing state.
//
// A reference made from a host name reports flags: a loopback name or address
// ("localhost", 127.0.0.0/8, "::1") is always reachable, locally and directly;
// any other name is reachable while the system has a default route (IPv4 or
// IPv6). No name is ever looked up: watching reachability sends nothing.
//
// Scheduled on the main run loop, a reference watches the kernel's routing
// notifications on a helper thread and calls its callback on the main thread:
// once soon after scheduling, then whenever the flags change.
//
// The process's end (dispatch::shutdown, with the timers) stops every watch and
// joins its thread, without waiting for a delivery that runs; deliveries not
// yet started are dropped. The reference stays scheduled until its owner
// unschedules it, but nothing is delivered any more. Scheduled once the end
// has begun, a reference starts no watcher and delivers nothing.
//
// Unscheduling, clearing the callback and releasing the last reference stop
// the deliveries that have not started, and wait for one that is running on
// another thread; so an owner may free the callback's info right after any of
// them, from any thread. (From inside the callback itself nothing waits.)

#include <cstdint>

#include "network/CoreFoundation.h"

using SCNetworkReachabilityFlags = std::uint32_t;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsTransientConnection = 1u << 0;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsReachable = 1u << 1;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsConnectionRequired = 1u << 2;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsConnectionOnTraffic = 1u << 3;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsInterventionRequired = 1u << 4;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsConnectionOnDemand = 1u << 5;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsIsLocalAddress = 1u << 16;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsIsDirect = 1u << 17;

struct SCNetworkReachabilityOpaque;
using SCNetworkReachabilityRef = SCNetworkReachabilityOpaque*;

using SCNetworkReachabilityCallBack = void (*)(SCNetworkReachabilityRef target, SCNetworkReachabilityFlags flags,
                                               void* info);

struct SCNetworkReachabilityContext {
  CFIndex version = 0;
  void* info = nullptr;
  // Optional: called on `info` when the callback is set and when it is replaced or the reference dies.
  const void* (*retain)(const void* info) = nullptr;
  void (*release)(const void* info) = nullptr;
  const void* (*copyDescription)(const void* info) = nullptr;  // not used
};

// A new reference (retain count 1) for the name; null for a null or empty name.
SCNetworkReachabilityRef SCNetworkReachabilityCreateWithName(CFAllocatorRef allocator, const char* nodename);
// Sets the callback and its context (copied); a null callback clears it.
bool SCNetworkReachabilitySetCallback(SCNetworkReachabilityRef target, SCNetworkReachabilityCallBack callout,
                                      SCNetworkReachabilityContext* context);
// Only the main run loop is supported; any mode schedules on it. False when
// already scheduled or on another run loop.
bool SCNetworkReachabilityScheduleWithRunLoop(SCNetworkReachabilityRef target, CFRunLoopRef runLoop,
                                              CFRunLoopMode runLoopMode);
bool SCNetworkReachabilityUnscheduleFromRunLoop(SCNetworkReachabilityRef target, CFRunLoopRef runLoop,
                                                CFRunLoopMode runLoopMode);
// The flags now, computed on the calling thread.
bool SCNetworkReachabilityGetFlags(SCNetworkReachabilityRef target, SCNetworkReachabilityFlags* flags);

// Test hook: delivers `flags` to the callback on the main thread, as a routing
// change would (the watcher's later deliveries compare against these flags).
// Nothing happens for a reference that is not scheduled, or whose watch the
// process's end has stopped.
void SCNetworkReachabilityDeliverFlagsForTesting(SCNetworkReachabilityRef target, SCNetworkReachabilityFlags flags);

namespace network_detail {
// Whether the routing tables (/proc/net/route and /proc/net/ipv6_route) hold a usable default route.
bool systemHasDefaultRoute();
// The table's default route, from the text of /proc/net/route or /proc/net/ipv6_route.
bool ipv4TableHasDefaultRoute(const char* text);
bool ipv6TableHasDefaultRoute(const char* text);
// Whether a host name or address text names this machine's loopback.
bool isLoopbackHost(const char* host);
}  // namespace network_detail
