#pragma once
// The few Core Foundation shapes the reachability service needs: reference
// counted objects released with CFRelease, the default allocator, and the
// main run loop with its common modes. The main run loop is the main dispatch
// queue's (platform/dispatch); no other run loop exists here.

#include <atomic>
#include <cstdint>

using CFIndex = long;
using CFTypeRef = const void*;

struct CFAllocatorOpaque;
using CFAllocatorRef = const CFAllocatorOpaque*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

struct CFRunLoopOpaque;
using CFRunLoopRef = CFRunLoopOpaque*;
using CFRunLoopMode = const char*;
extern const CFRunLoopMode kCFRunLoopCommonModes;
extern const CFRunLoopMode kCFRunLoopDefaultMode;

// The main thread's run loop.
CFRunLoopRef CFRunLoopGetMain();

// Reference counting of the objects this layer hands out. Releasing the last
// reference destroys the object.
CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFIndex CFGetRetainCount(CFTypeRef object);

namespace cf_detail {
// The base of every object CFRetain and CFRelease work on. It is the first
// and only base of those objects, so their pointers are its pointers.
class RuntimeBase {
 public:
  RuntimeBase() = default;
  RuntimeBase(const RuntimeBase&) = delete;
  RuntimeBase& operator=(const RuntimeBase&) = delete;
  virtual ~RuntimeBase();
  std::atomic<CFIndex> retainCount{1};
};
}  // namespace cf_detail
