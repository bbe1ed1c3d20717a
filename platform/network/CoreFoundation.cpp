/*
 * Implements reference counting for Core Foundation style objects and supplies the main run loop
 * handle. Retain and release turn the untyped pointer back into its RuntimeBase and change the
 * atomic count there; the release that drops the last reference deletes the object through its
 * virtual destructor. Both abort on null, while reading the count of null gives 0.
 */
#include "network/CoreFoundation.h"

#include <cstdlib>

#include "oslog/OSLog.h"

const CFRunLoopMode kCFRunLoopCommonModes = "kCFRunLoopCommonModes";
const CFRunLoopMode kCFRunLoopDefaultMode = "kCFRunLoopDefaultMode";

namespace cf_detail {
RuntimeBase::~RuntimeBase() = default;
}  // namespace cf_detail

namespace {
// Only the address of the one instance is used: it makes a unique, non-null handle to compare
// against.
struct MainRunLoop {};
MainRunLoop gMainRunLoop;

cf_detail::RuntimeBase* base(CFTypeRef object) {
  return static_cast<cf_detail::RuntimeBase*>(const_cast<void*>(object));
}

// What the runtime reports before it aborts.
os_log_t coreFoundationLog() {
  static os_log_t log = os_log_create("com.tarvolen.network", "core-foundation");
  return log;
}
}  // namespace

CFRunLoopRef CFRunLoopGetMain() { return reinterpret_cast<CFRunLoopRef>(&gMainRunLoop); }

CFTypeRef CFRetain(CFTypeRef object) {
  if (!object) {
    os_log_fault(coreFoundationLog(), "CFRetain: NULL argument");
    std::abort();
  }
  base(object)->retainCount.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void CFRelease(CFTypeRef object) {
  if (!object) {
    os_log_fault(coreFoundationLog(), "CFRelease: NULL argument");
    std::abort();
  }
  auto* b = base(object);
  // fetch_sub returns the count before the subtraction, so 1 means this call dropped the last
  // reference. The acquire-release order makes other threads' earlier writes visible before the
  // destructor runs.
  if (b->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
}

CFIndex CFGetRetainCount(CFTypeRef object) {
  return object ? base(object)->retainCount.load(std::memory_order_relaxed) : 0;
}
