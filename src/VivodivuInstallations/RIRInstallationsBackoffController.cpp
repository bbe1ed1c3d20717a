/*
 * Keeps the last registered event with its wait, and answers whether that wait has passed.
 * registerEvent turns an outcome into a count and a fixed interval through backoffTimeInterval,
 * and isNextRequestAllowed later compares the elapsed time with it. Both hold mutex_ while they
 * call the injected functions, so those must not call back into the same controller.
 */
#include "VivodivuInstallations/RIRInstallationsBackoffController.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

RIRCurrentDateProvider RIRRealCurrentDateProvider() {
  return [] { return ns::Date::now(); };
}

namespace {

// Each thread seeds and keeps its own generator, so concurrent callers need no lock here.
std::int64_t uniformThousandths() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(0, 999)(generator);
}

}  // namespace

// An empty function for either argument falls back to the default, so later calls never invoke an
// empty std::function.
RIRInstallationsBackoffController::RIRInstallationsBackoffController(RIRCurrentDateProvider currentDateProvider,
                                                                     RandomThousandths randomThousandths)
    : currentDateProvider_(currentDateProvider ? std::move(currentDateProvider) : RIRRealCurrentDateProvider()),
      randomThousandths_(randomThousandths ? std::move(randomThousandths) : RandomThousandths(uniformThousandths)) {}

double RIRInstallationsBackoffController::backoffTimeInterval(RIRInstallationsBackoffEventType eventType,
                                                              std::int64_t eventCount, std::int64_t randomThousandths) {
  switch (eventType) {
    case RIRInstallationsBackoffEventType::UnrecoverableFailure:
      return kUnrecoverableBackoff;
    case RIRInstallationsBackoffEventType::RecoverableFailure: {
      // 2^11 already passes the cap; a long run must not overflow.
      const int exponent = static_cast<int>(std::clamp<std::int64_t>(eventCount, 0, 16));
      // The cap applies after the fraction is added: count 10 with 999 gives 1024.999, while count
      // 11 gives 2048 and is cut to 1800.
      return std::min(kMaximumRecoverableBackoff, std::ldexp(1.0, exponent) + 0.001 * static_cast<double>(randomThousandths));
    }
    case RIRInstallationsBackoffEventType::Success:
      break;
  }
  return 0;
}

bool RIRInstallationsBackoffController::isNextRequestAllowed() {
  dispatch::MutexLock lock(mutex_);
  if (!lastEventData_) return true;
  const ns::Date now = currentDateProvider_();
  const double elapsed = now.timeIntervalSinceDate(lastEventData_->lastEventDate);
  if (elapsed < 0) {
    // The clock was set back behind the event: how long ago it was is not
    // known, so the wait starts again from now rather than lasting until the
    // clock is back where it was.
    lastEventData_->lastEventDate = now;
    // A success has interval 0 and stays allowed even when the clock went back.
    return lastEventData_->backoffTimeInterval <= 0;
  }
  return elapsed >= lastEventData_->backoffTimeInterval;
}

void RIRInstallationsBackoffController::registerEvent(RIRInstallationsBackoffEventType eventType) {
  dispatch::MutexLock lock(mutex_);
  RIRInstallationsBackoffEventData event;
  event.eventType = eventType;
  event.lastEventDate = currentDateProvider_();
  // Only an unbroken run of one type counts up: a third recoverable failure in a row gets 3 and
  // waits 8 s plus the fraction, but after a success it would get 1.
  event.eventCount = lastEventData_ && lastEventData_->eventType == eventType ? lastEventData_->eventCount + 1 : 1;
  event.backoffTimeInterval = backoffTimeInterval(eventType, event.eventCount, randomThousandths_());
  lastEventData_ = event;
}

std::optional<RIRInstallationsBackoffEventData> RIRInstallationsBackoffController::lastEventData() const {
  dispatch::MutexLock lock(mutex_);
  return lastEventData_;
}
