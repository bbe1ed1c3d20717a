#pragma once
// A named one-shot timer on a dispatch queue: the engine's upload timer
// ("Measurement timer"), the experiments fetch, the reporters and retries.
//
// Idle -> pending (runAfterDelay) -> fired (the alarm goes idle, then the
// block runs on the alarm's queue; it may schedule the alarm again) -> idle;
// pending -> idle by cancel(); scheduling while pending replaces the pending
// fire. Delays are measured on the process clock (ns::Clock), so a test that
// freezes the clock decides when an alarm fires.
//
// Reports (each message starts with the alarm's name): 2000 level 1 "tried to
// schedule an empty block" (the pending fire stays), 2001 level 7 "fired",
// 2002 level 7 "scheduled to fire in approx. (s)" with the delay, 2003 level 7
// "canceled", 2004 level 4 "is not active".
//
// Lifetime: the timer holds the alarm weakly. Destroying a pending alarm
// cancels it: its block never runs, and what the block captured is released.
//
// Shutdown: every alarm is cancelled when the measurement shutdown begins
// (measurement/core/VUZShutdown.h), and scheduling afterwards does nothing
// but report the fire "canceled".
//
// Thread-safety: every member may be called from any thread; the alarm's own
// lock serialises them. The block runs without that lock held.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"

class VUZAlarm : public std::enable_shared_from_this<VUZAlarm> {
 public:
  // A null queue fires on the default global queue. An empty name is "Timer".
  static std::shared_ptr<VUZAlarm> initWithDispatchQueue(dispatch::QueuePtr queue, const std::string& name);
  ~VUZAlarm();
  VUZAlarm(const VUZAlarm&) = delete;
  VUZAlarm& operator=(const VUZAlarm&) = delete;

  // A NaN or negative delay fires at once; an infinite one never fires but
  // stays pending. The due date is now plus the delay as given (in the past
  // for a negative one; now for NaN).
  void runAfterDelay(double delay, std::function<void()> block);
  void cancel();
  // A timer exists and has not been cancelled.
  bool hasActiveTimer() const;
  // When the pending fire is due (wall clock); none when idle.
  std::optional<ns::Date> scheduledTimestamp() const;
  const std::string& name() const { return name_; }

 private:
  VUZAlarm(dispatch::QueuePtr queue, std::string name);
  void fire(std::uint64_t generation, const std::function<void()>& block);
  // Answers whether something was pending.
  bool cancelLocked() TV_REQUIRES(mutex_);

  const dispatch::QueuePtr queue_;
  const std::string name_;
  mutable dispatch::Mutex mutex_;
  std::shared_ptr<dispatch::Timer> timer_ TV_GUARDED_BY(mutex_);
  std::optional<ns::Date> scheduledTimestamp_ TV_GUARDED_BY(mutex_);
  std::uint64_t generation_ TV_GUARDED_BY(mutex_) = 0;  // which scheduling the current timer belongs to
};
