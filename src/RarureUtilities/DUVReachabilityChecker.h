#pragma once
// Watches whether one host name can be reached over the network and tells a
// delegate, on the main thread, each time the coarse status changes. The
// platform's reachability calls are reached through a table of function
// pointers that tests replace as a whole to steer the flags.
//
// The checker never outlives a callback of the platform: stopping (and so
// destroying) it unschedules the platform reference first, which waits for a
// callback running on another thread, and drops the ones not yet started.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dispatch/ThreadSafety.h"
#include "network/SCNetworkReachability.h"

enum DUVReachabilityStatus : std::int32_t {
  kDUVReachabilityUnknown = 0,
  kDUVReachabilityNotReachable = 1,
  kDUVReachabilityConnected = 2,
  kDUVReachabilityConnectedCellular = 3,  // never produced here; owners treat it as connected
};

struct DUVReachabilityApi {
  SCNetworkReachabilityRef (*createWithNameFn)(CFAllocatorRef allocator, const char* host);
  bool (*setCallbackFn)(SCNetworkReachabilityRef reachability, SCNetworkReachabilityCallBack callback,
                        SCNetworkReachabilityContext* context);
  bool (*scheduleWithRunLoopFn)(SCNetworkReachabilityRef reachability, CFRunLoopRef runLoop, CFRunLoopMode mode);
  bool (*unscheduleFromRunLoopFn)(SCNetworkReachabilityRef reachability, CFRunLoopRef runLoop, CFRunLoopMode mode);
  void (*releaseFn)(CFTypeRef reference);
};

// The platform's functions.
extern const DUVReachabilityApi kDUVDefaultReachabilityApi;

class DUVReachabilityChecker;

class DUVReachabilityDelegate {
 public:
  virtual ~DUVReachabilityDelegate();
  virtual void reachability(DUVReachabilityChecker& reachability, DUVReachabilityStatus status) = 0;
};

class DUVReachabilityChecker {
 public:
  // Null for an empty host, after logging Error 902001. Does not start.
  static std::shared_ptr<DUVReachabilityChecker> initWithReachabilityDelegate(
      std::weak_ptr<DUVReachabilityDelegate> delegate, const std::string& host);
  // Clears the delegate and stops.
  ~DUVReachabilityChecker();
  DUVReachabilityChecker(const DUVReachabilityChecker&) = delete;
  DUVReachabilityChecker& operator=(const DUVReachabilityChecker&) = delete;

  // True when watching (also when already watching); false when the platform
  // reference cannot be made or registered.
  bool start();
  // Stops watching; the status goes back to unknown without telling the delegate.
  void stop();
  bool isActive() const { return reachability_ != nullptr; }

  DUVReachabilityStatus reachabilityStatus() const { return reachabilityStatus_.load(); }
  const DUVReachabilityApi* reachabilityApi() const { return reachabilityApi_; }
  // Replaced only while stopped; otherwise logs Error 902000 and keeps the table.
  void setReachabilityApi(const DUVReachabilityApi* api);
  SCNetworkReachabilityRef reachability() const { return reachability_; }
  const std::string& host() const { return host_; }
  std::shared_ptr<DUVReachabilityDelegate> reachabilityDelegate() const;
  void setReachabilityDelegate(std::weak_ptr<DUVReachabilityDelegate> delegate);

  DUVReachabilityStatus statusForFlags(SCNetworkReachabilityFlags flags) const;
  // Called by the platform callback (on the main thread).
  void reachabilityFlagsChanged(SCNetworkReachabilityFlags flags);

 private:
  explicit DUVReachabilityChecker(std::string host) : host_(std::move(host)) {}

  std::atomic<DUVReachabilityStatus> reachabilityStatus_{kDUVReachabilityUnknown};
  const DUVReachabilityApi* reachabilityApi_ = &kDUVDefaultReachabilityApi;
  SCNetworkReachabilityRef reachability_ = nullptr;
  const std::string host_;
  mutable dispatch::Mutex delegateMutex_;
  std::weak_ptr<DUVReachabilityDelegate> reachabilityDelegate_ TV_GUARDED_BY(delegateMutex_);
};

// The function registered with the platform; `info` is the checker.
void ReachabilityCallback(SCNetworkReachabilityRef reachability, SCNetworkReachabilityFlags flags, void* info);
