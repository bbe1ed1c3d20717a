#include "measurement/core/VUZAlarm.h"

#include <cmath>
#include <vector>

#include "dispatch/Shutdown.h"
#include "dispatch/ThreadSafety.h"
#include "measurement/core/VUZMonitor.h"

namespace {

// Every live alarm, so that the shutdown cancels them all.
struct LiveAlarms {
  dispatch::Mutex mutex;
  std::vector<std::weak_ptr<VUZAlarm>> alarms TV_GUARDED_BY(mutex);
};

// Never destroyed: the shutdown reads it from the exit hook.
LiveAlarms& liveAlarms() {
  static auto* made = [] {
    auto* alarms = new LiveAlarms();
    dispatch::shutdown::add(dispatch::shutdown::Stage::CancelTimers, dispatch::shutdown::rank::kTimers, "VUZAlarm",
                            [alarms](const auto&) {
                              std::vector<std::weak_ptr<VUZAlarm>> live;
                              {
                                dispatch::MutexLock lock(alarms->mutex);
                                live = alarms->alarms;
                              }
                              for (const auto& weak : live) {
                                if (const auto alarm = weak.lock()) alarm->cancel();
                              }
                              return dispatch::shutdown::StepResult{};
                            });
    return alarms;
  }();
  return *made;
}

}  // namespace

std::shared_ptr<VUZAlarm> VUZAlarm::initWithDispatchQueue(dispatch::QueuePtr queue, const std::string& name) {
  std::shared_ptr<VUZAlarm> alarm(new VUZAlarm(std::move(queue), name));
  auto& live = liveAlarms();
  dispatch::MutexLock lock(live.mutex);
  std::erase_if(live.alarms, [](const auto& weak) { return weak.expired(); });
  live.alarms.push_back(alarm);
  return alarm;
}

VUZAlarm::VUZAlarm(dispatch::QueuePtr queue, std::string name)
    : queue_(queue ? std::move(queue) : dispatch::Queue::global()), name_(name.empty() ? "Timer" : std::move(name)) {}

VUZAlarm::~VUZAlarm() {
  dispatch::MutexLock lock(mutex_);
  cancelLocked();
}

void VUZAlarm::runAfterDelay(double delay, std::function<void()> block) {
  if (!block) {
    VUZMeasurementMonitor().logWithLevel(1, 2000, name_ + " tried to schedule an empty block");
    return;
  }
  // Once the shutdown has begun nothing fires any more: the queues it
  // would run on are draining or gone.
  if (dispatch::shutdown::hasBegun()) {
    VUZMeasurementMonitor().logWithLevel(7, 2003, name_ + " canceled");
    return;
  }
  // The due date is the one asked for, also when it has passed (the timer
  // itself fires at once). A caller that keeps a pending fire due no later
  // than its own next time (the upload schedule) then keeps one already on
  // its way; a due date moved up to "now" looked later than a time already
  // past, so each such call replaced the fire, which had to queue again
  // behind the work ahead of it and could be put off for as long as that
  // work kept coming.
  const double due = ns::Clock::now() + (std::isnan(delay) ? 0 : delay);
  if (std::isnan(delay) || delay < 0) delay = 0;
  {
    dispatch::MutexLock lock(mutex_);
    cancelLocked();
    const std::uint64_t generation = ++generation_;
    scheduledTimestamp_ = ns::Date{due};
    std::weak_ptr<VUZAlarm> weak = weak_from_this();
    // The handler holds the alarm weakly and the block until the timer is
    // cancelled or has fired: a released alarm neither fires nor keeps the block.
    timer_ = dispatch::Timer::make(queue_, delay, 0, [weak, generation, block = std::move(block)] {
      if (auto self = weak.lock()) self->fire(generation, block);
    });
    // Under the lock, which the fire needs too: "scheduled" is always reported before "fired".
    VUZMeasurementMonitor().logWithLevel(7, 2002, name_ + " scheduled to fire in approx. (s)", delay);
  }
}

void VUZAlarm::fire(std::uint64_t generation, const std::function<void()>& block) {
  {
    dispatch::MutexLock lock(mutex_);
    // A fire already on its way when the alarm was rescheduled or cancelled is stale.
    if (generation != generation_ || !scheduledTimestamp_) return;
    VUZMeasurementMonitor().logWithLevel(7, 2001, name_ + " fired");
    cancelLocked();
  }
  block();
}

void VUZAlarm::cancel() {
  dispatch::MutexLock lock(mutex_);
  cancelLocked();
}

bool VUZAlarm::cancelLocked() {
  if (!scheduledTimestamp_) return false;
  VUZMonitor& monitor = VUZMeasurementMonitor();
  monitor.logWithLevel(7, 2003, name_ + " canceled");
  if (timer_ && !timer_->isCancelled()) {
    timer_->cancel();
  } else {
    monitor.logWithLevel(4, 2004, name_ + " is not active");
  }
  scheduledTimestamp_.reset();
  return true;
}

bool VUZAlarm::hasActiveTimer() const {
  dispatch::MutexLock lock(mutex_);
  return timer_ && !timer_->isCancelled();
}

std::optional<ns::Date> VUZAlarm::scheduledTimestamp() const {
  dispatch::MutexLock lock(mutex_);
  return scheduledTimestamp_;
}
