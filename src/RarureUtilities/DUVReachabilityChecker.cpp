/*
 * Turns the platform's reachability flags for one host into a coarse status and passes reported
 * changes to a weakly held delegate. A start creates the platform reference, registers
 * ReachabilityCallback with the checker as its info pointer and schedules it on the main run loop;
 * from there each reading goes through statusForFlags and, if the status differs, on to the
 * delegate. Whether the reference is set decides what start, stop and a change of the function
 * table may do.
 */
#include "RarureUtilities/DUVReachabilityChecker.h"

#include "RarureUtilities/DUVLogger.h"

namespace {

const char* const kCategory = "[DUVReachability]";

// For example, 902001 gives "I-REA902001"; shorter numbers are padded with zeros to six digits.
std::string code(std::int64_t number) { return DUVStringWithFormatArgs("I-REA%06ld", number); }

}  // namespace

// The order must match the fields of DUVReachabilityApi. The schedule and unschedule functions
// have the same signature, so swapping them would still compile.
const DUVReachabilityApi kDUVDefaultReachabilityApi = {
    SCNetworkReachabilityCreateWithName,       SCNetworkReachabilitySetCallback,
    SCNetworkReachabilityScheduleWithRunLoop,  SCNetworkReachabilityUnscheduleFromRunLoop,
    CFRelease,
};

DUVReachabilityDelegate::~DUVReachabilityDelegate() = default;

void ReachabilityCallback(SCNetworkReachabilityRef, SCNetworkReachabilityFlags flags, void* info) {
  if (info) static_cast<DUVReachabilityChecker*>(info)->reachabilityFlagsChanged(flags);
}

std::shared_ptr<DUVReachabilityChecker> DUVReachabilityChecker::initWithReachabilityDelegate(
    std::weak_ptr<DUVReachabilityDelegate> delegate, const std::string& host) {
  if (host.empty()) {
    DUVOSLogError(kDUVLoggerUtilitiesSubsystem, kCategory, false, code(902001), "Invalid host specified");
    return nullptr;
  }
  // The constructor is private, so std::make_shared could not call it.
  auto checker = std::shared_ptr<DUVReachabilityChecker>(new DUVReachabilityChecker(host));
  checker->setReachabilityDelegate(std::move(delegate));
  return checker;
}

DUVReachabilityChecker::~DUVReachabilityChecker() {
  // Cleared before stopping, so a callback that still comes in between finds no delegate to call.
  setReachabilityDelegate({});
  stop();
}

bool DUVReachabilityChecker::start() {
  if (!reachability_) {
    SCNetworkReachabilityRef reference = reachabilityApi_->createWithNameFn(kCFAllocatorDefault, host_.c_str());
    if (!reference) return false;
    // No retain or release: the platform keeps no reference to the checker;
    // stop() unschedules before the checker can go.
    SCNetworkReachabilityContext context{0, this, nullptr, nullptr, nullptr};
    bool ok = reachabilityApi_->setCallbackFn(reference, ReachabilityCallback, &context);
    if (ok) ok = reachabilityApi_->scheduleWithRunLoopFn(reference, CFRunLoopGetMain(), kCFRunLoopCommonModes);
    if (!ok) {
      reachabilityApi_->releaseFn(reference);
      DUVOSLogError(kDUVLoggerUtilitiesSubsystem, kCategory, false, code(902002), "Failed to start reachability handle");
      return false;
    }
    // Stored only once both steps have succeeded; after a failure it stays null and a later start
    // begins afresh.
    reachability_ = reference;
  }
  DUVOSLogDebug(kDUVLoggerUtilitiesSubsystem, kCategory, false, code(902003), "Monitoring the network status");
  return true;
}

void DUVReachabilityChecker::stop() {
  if (!reachability_) return;
  // Unscheduling first: it waits for a callback in flight, which may still
  // write the status.
  reachabilityApi_->unscheduleFromRunLoopFn(reachability_, CFRunLoopGetMain(), kCFRunLoopCommonModes);
  reachabilityApi_->releaseFn(reachability_);
  reachability_ = nullptr;
  // With the status unknown again, the first reading after a restart counts as a change and is
  // reported, even if it equals the last one before the stop.
  reachabilityStatus_.store(kDUVReachabilityUnknown);
}

void DUVReachabilityChecker::setReachabilityApi(const DUVReachabilityApi* api) {
  // A live reference must be unscheduled and released through the same table that created it.
  if (reachability_) {
    DUVOSLogError(kDUVLoggerUtilitiesSubsystem, kCategory, false, code(902000),
                  "Cannot change reachability API while reachability is running. Call stop first.");
    return;
  }
  // Only the pointer is kept, so the table must outlive its use here.
  reachabilityApi_ = api ? api : &kDUVDefaultReachabilityApi;
}

std::shared_ptr<DUVReachabilityDelegate> DUVReachabilityChecker::reachabilityDelegate() const {
  dispatch::MutexLock lock(delegateMutex_);
  // The caller gets a strong reference and the lock ends here, so the delegate stays alive during
  // its call and may replace itself without a deadlock.
  return reachabilityDelegate_.lock();
}

void DUVReachabilityChecker::setReachabilityDelegate(std::weak_ptr<DUVReachabilityDelegate> delegate) {
  dispatch::MutexLock lock(delegateMutex_);
  reachabilityDelegate_ = std::move(delegate);
}

DUVReachabilityStatus DUVReachabilityChecker::statusForFlags(SCNetworkReachabilityFlags flags) const {
  if (!(flags & kSCNetworkReachabilityFlagsReachable)) return kDUVReachabilityNotReachable;
  if (!(flags & kSCNetworkReachabilityFlagsConnectionRequired)) return kDUVReachabilityConnected;
  // A connection that is still required counts as connected only if it comes up by itself:
  // Reachable with ConnectionRequired and ConnectionOnDemand is connected, but adding
  // InterventionRequired makes it not reachable.
  const bool automatic =
      flags & (kSCNetworkReachabilityFlagsConnectionOnTraffic | kSCNetworkReachabilityFlagsConnectionOnDemand);
  const bool intervention = flags & kSCNetworkReachabilityFlagsInterventionRequired;
  return automatic && !intervention ? kDUVReachabilityConnected : kDUVReachabilityNotReachable;
}

void DUVReachabilityChecker::reachabilityFlagsChanged(SCNetworkReachabilityFlags flags) {
  const DUVReachabilityStatus status = statusForFlags(flags);
  if (status == reachabilityStatus_.load()) return;
  const char* word = status == kDUVReachabilityUnknown        ? "Unknown"
                     : status == kDUVReachabilityNotReachable ? "Disconnected"
                                                              : "Connected";
  DUVOSLogDebug(kDUVLoggerUtilitiesSubsystem, kCategory, false, code(902004),
                "Network status has changed. Code:%@, status:%@", static_cast<std::int64_t>(status), word);
  // Stored before the delegate is told, so reading the status from inside the call gives the new
  // value.
  reachabilityStatus_.store(status);
  // The delegate may release this checker from inside the call: nothing of
  // the checker is touched afterwards.
  if (auto delegate = reachabilityDelegate()) delegate->reachability(*this, status);
}
