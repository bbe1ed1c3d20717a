/*
 * Decides when a session starts and how much engagement time is reported, using internal events of
 * origin "auto": "_s" for a session start and "_e" for engagement. A session is a persisted number
 * plus the clock time of the last activity, and a new one is due once the clock is further from
 * that time than the timeout. Engagement is measured on uptime from two marks; which one counts
 * depends on the efficient-reporting setting. The mutex guards the marks, the timeout and the
 * enabled flag, and events and user properties are sent only after it is released.
 */
#include "measurement/reporters/VUZSessionReporter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "foundation/NotificationCenter.h"
#include "measurement/consent/VUZEngineCalls.h"
#include "measurement/core/VUZAlarm.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/reporters/VUZReporterSupport.h"
#include "measurement/reporters/VUZScreenViewReporter.h"
#include "measurement/storage/VUZPersistedConfig.h"

namespace {

constexpr std::string_view kOriginAuto = "auto";
// The longest engagement one "_e" reports, seconds.
constexpr double kMaxEngagementSeconds = 3600;

// Exactly -1.0 stands for an uptime that could not be read; callers then leave their marks where
// they are.
bool isUnreadable(double uptime) { return uptime == -1.0; }

// A time as a session ID: truncated, when it is one.
std::optional<std::int64_t> sessionIDFromTime(double seconds) {
  // 2^63 is exact as a double while the largest int64 is not, so the upper bound is excluded and
  // -2^63 itself is accepted. Casting anything outside would be undefined. 1700000000.9 gives
  // 1700000000.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!std::isfinite(seconds) || seconds < -kTwoTo63 || seconds >= kTwoTo63) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

// Only the config is checked; the settings are dereferenced unchecked, in the constructor when no
// timeout is pending and in the engagement methods.
std::shared_ptr<VUZSessionReporter> VUZSessionReporter::initWithPersistedConfig(
    std::shared_ptr<VUZPersistedConfig> config, std::shared_ptr<VUZRemoteSettings> settings) {
  if (!config) return nullptr;
  return std::make_shared<VUZSessionReporter>(Token{}, std::move(config), std::move(settings));
}

VUZSessionReporter::VUZSessionReporter(Token, std::shared_ptr<VUZPersistedConfig> config,
                                       std::shared_ptr<VUZRemoteSettings> settings)
    : persistedConfig_(std::move(config)),
      userEngagementTimer_(VUZAlarm::initWithDispatchQueue(dispatch::Queue::main(),
                                                           std::string(VUZSessionReporterEngagementTimerName))) {
  remoteSettings_.set(std::move(settings));
  // A pending timeout is used once: it is adopted and cleared, so the next reporter takes the
  // settings' default unless another has been stored.
  const ns::Value pending = persistedConfig_->sessionTimeoutValue();
  if (pending.isNumber()) {
    timeoutSessionInterval_ = pending.numberAsDouble();
    persistedConfig_->setSessionTimeoutValue(ns::Value());
  } else {
    timeoutSessionInterval_ = remoteSettings()->sessionDefaultTimeoutInterval();
  }
  engagementStartUptime_ = currentUptime();
  freerideEngagementStartUptime_ = engagementStartUptime_;
}

VUZSessionReporter::~VUZSessionReporter() { userEngagementTimer_->cancel(); }

void VUZSessionReporter::setRemoteSettings(std::shared_ptr<VUZRemoteSettings> settings) {
  remoteSettings_.set(std::move(settings));
}

std::shared_ptr<VUZRemoteSettings> VUZSessionReporter::remoteSettings() const { return remoteSettings_.get(); }

// ---------------------------------------------------------------------------
// Switches

void VUZSessionReporter::setReportingEnabled(bool enabled) {
  {
    // The lock ends with this block because beginSession below takes the same mutex.
    dispatch::MutexLock lock(mutex_);
    reportingEnabled_ = enabled;
  }
  if (!enabled) {
    userEngagementTimer_->cancel();
    return;
  }
  // For an inactive application nothing starts here; handleAppDidBecomeActive makes the same check
  // later.
  if (!VUZIsAppActive()) return;
  if (const auto sessionNumber = beginSession(true)) logStartedSession(*sessionNumber);
  // An armed timer is left alone, so enabling repeatedly does not push the next "_e" back.
  if (!userEngagementTimer_->scheduledTimestamp()) rescheduleUserEngagementTimer();
}

bool VUZSessionReporter::isReportingEnabled() const {
  dispatch::MutexLock lock(mutex_);
  return reportingEnabled_;
}

void VUZSessionReporter::setTimeoutSessionInterval(double seconds) {
  // Written as a negation so that NaN is also replaced by 0.
  if (!(seconds >= 0)) {
    VUZMeasurementMonitor().logWithLevel(3, 33001,
                                         "Received negative timeout session duration. Setting to 0.0 instead.");
    seconds = 0.0;
  }
  dispatch::MutexLock lock(mutex_);
  // Expiry is settled under the old timeout first, as a longer one could otherwise revive a
  // finished session. In the background, 2400 s idle with a timeout of 1800 clears the activity
  // time here, so a new timeout of 3600 does not bring the session back.
  isSessionExpiredLocked();
  timeoutSessionInterval_ = seconds;
}

double VUZSessionReporter::timeoutSessionInterval() const {
  dispatch::MutexLock lock(mutex_);
  return timeoutSessionInterval_;
}

// ---------------------------------------------------------------------------
// Session tests

bool VUZSessionReporter::hasReachedSessionTimeoutLocked() {
  // The absolute difference also ends a session when the clock was set back. With a timeout of
  // 1800 and last activity at 10000, 11800 is still within the session, while 11801 and 8199 are
  // not.
  return std::abs(currentClockTime() - persistedConfig_->lastSessionActivityClockTime()) > timeoutSessionInterval_;
}

bool VUZSessionReporter::hasReachedSessionTimeout() {
  dispatch::MutexLock lock(mutex_);
  return hasReachedSessionTimeoutLocked();
}

bool VUZSessionReporter::shouldStartNewSession() { return hasReachedSessionTimeout(); }

// While the application is active a session never counts as expired, however long it was idle.
// Otherwise expiry is made lasting by setting the activity time to 0.
bool VUZSessionReporter::isSessionExpiredLocked() {
  if (VUZIsAppActive() || !hasReachedSessionTimeoutLocked()) return false;
  if (persistedConfig_->lastSessionActivityClockTime() > 0.0) persistedConfig_->setLastSessionActivityClockTime(0.0);
  return true;
}

bool VUZSessionReporter::isSessionExpired() {
  dispatch::MutexLock lock(mutex_);
  return isSessionExpiredLocked();
}

// An expired session is not extended; the caller gets false and the activity time is not moved to
// now.
bool VUZSessionReporter::extendSession() {
  dispatch::MutexLock lock(mutex_);
  if (isSessionExpiredLocked()) return false;
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return true;
}

// Test and update share one lock, so of two concurrent callers only one starts the session.
// Nothing is logged and the enabled flag is not consulted.
bool VUZSessionReporter::startNewSessionIfDue() {
  dispatch::MutexLock lock(mutex_);
  if (!hasReachedSessionTimeoutLocked()) return false;
  updatePropertiesForNewSessionStartLocked();
  return true;
}

void VUZSessionReporter::updatePropertiesForNewSessionStartLocked() {
  const std::int64_t number = persistedConfig_->sessionNumber();
  // The number stays at the int64 maximum, since adding one there would overflow.
  persistedConfig_->setSessionNumber(number == std::numeric_limits<std::int64_t>::max() ? number : number + 1);
  // Setting the activity to now also makes the timeout test fail for whoever asks next, so the
  // same gap does not start two sessions.
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

void VUZSessionReporter::updatePropertiesForNewSessionStart() {
  dispatch::MutexLock lock(mutex_);
  updatePropertiesForNewSessionStartLocked();
}

// Null when the timestamp is not finite or does not fit an int64.
std::shared_ptr<VUZUserAttribute> VUZSessionReporter::sessionIDPropertyWithTimestamp(double timestamp) {
  const auto sessionID = sessionIDFromTime(timestamp);
  if (!sessionID) return nullptr;
  return VUZUserAttribute::initWithOrigin(std::string(kOriginAuto), "_sid", VUZValue::initWithInt64(*sessionID), timestamp);
}

std::shared_ptr<VUZUserAttribute> VUZSessionReporter::sessionNumberProperty() {
  return VUZUserAttribute::initWithOrigin(std::string(kOriginAuto), "_sno", VUZValue::initWithInt64(persistedConfig_->sessionNumber()),
                                          currentClockTime());
}

void VUZSessionReporter::setSessionID(std::optional<std::int64_t> sessionID,
                                      std::optional<std::int64_t> sessionNumber) {
  // An absent value is passed on as a null value, not skipped, so both properties are written on
  // each call.
  VUZEngineCalls::setInternalUserProperty(sessionID ? ns::Value(*sessionID) : ns::Value(), "_sid", std::string(kOriginAuto));
  VUZEngineCalls::setInternalUserProperty(sessionNumber ? ns::Value(*sessionNumber) : ns::Value(), "_sno", std::string(kOriginAuto));
}

// ---------------------------------------------------------------------------
// Session start

void VUZSessionReporter::logSessionStartEvent() {
  if (!VUZIsAppActive()) {
    VUZMeasurementMonitor().logWithLevel(7, 33005, "Session start event not logged. Application is not active");
    return;
  }
  // Passing false starts a session even if the timeout has not passed; reporting must still be
  // enabled.
  if (const auto sessionNumber = beginSession(false)) logStartedSession(*sessionNumber);
}

// Checks, increments and reads the number under one lock, so the result is the session this caller
// started. The caller logs it with logStartedSession once the lock is free; none means there is
// nothing to log.
std::optional<std::int64_t> VUZSessionReporter::beginSession(bool onlyWhenDue) {
  dispatch::MutexLock lock(mutex_);
  if (!reportingEnabled_ || (onlyWhenDue && !hasReachedSessionTimeoutLocked())) return std::nullopt;
  updatePropertiesForNewSessionStartLocked();
  return persistedConfig_->sessionNumber();
}

void VUZSessionReporter::logStartedSession(std::int64_t sessionNumber) {
  const auto sessionID = sessionIDFromTime(currentClockTime());
  ns::Dictionary parameters{{"_sno", sessionNumber}};
  if (sessionID) parameters["_sid"] = *sessionID;
  // The user properties are set before "_s" is logged, so they already carry the new session at
  // that point.
  setSessionID(sessionID, sessionNumber);
  VUZEngineCalls::logInternalEventWithOrigin(std::string(kOriginAuto), "_s", parameters);
}

// ---------------------------------------------------------------------------
// Engagement

double VUZSessionReporter::currentUptime() const { return VUZCurrentUptime(); }

double VUZSessionReporter::currentClockTime() const { return ns::Clock::now(); }

// Needs the mutex held. An unreadable uptime or one before the mark gives 0 and sets the flag,
// which callers report after unlocking. With a mark of 100, uptime 130 gives 30 and uptime 90
// gives 0.
double VUZSessionReporter::incurredEngagementTimeLocked(double uptime, bool* negative) {
  const bool efficient = remoteSettings()->efficientEngagementReportingEnabled();
  const double mark = efficient ? freerideEngagementStartUptime_ : engagementStartUptime_;
  const double incurred = isUnreadable(uptime) ? -1.0 : uptime - mark;
  *negative = !(incurred >= 0);
  return *negative ? 0.0 : incurred;
}

void VUZSessionReporter::reportNegativeEngagementTime(bool negative) {
  if (!negative) return;
  VUZMeasurementMonitor().logWithLevel(4, 33004, "Incurred engagement time is negative. Setting to 0.0 instead");
}

// Only measures; neither mark moves.
double VUZSessionReporter::incurredEngagementTime() {
  bool negative = false;
  double incurred = 0;
  {
    dispatch::MutexLock lock(mutex_);
    incurred = incurredEngagementTimeLocked(currentUptime(), &negative);
  }
  reportNegativeEngagementTime(negative);
  return incurred;
}

// Takes the time since the freeride mark and moves that mark to now, so the next measurement does
// not count it again. From a mark of 100, a cut at 130.5 takes 30.5 s. The other mark stays, and
// no one-hour cap applies.
std::int64_t VUZSessionReporter::cutFreerideEngagementTimeMillis() {
  if (!remoteSettings()->efficientEngagementReportingEnabled()) return 0;
  bool negative = false;
  double incurred = 0;
  {
    dispatch::MutexLock lock(mutex_);
    const double uptime = currentUptime();
    incurred = incurredEngagementTimeLocked(uptime, &negative);
    if (!isUnreadable(uptime)) freerideEngagementStartUptime_ = uptime;
  }
  reportNegativeEngagementTime(negative);
  return VUZElapsedMilliseconds(incurred);
}

void VUZSessionReporter::logUserEngagementEvent() { logEngagementEventAndReturnTimeWithScreen(nullptr, false); }

// Returns the milliseconds reported, 0 when inactive or disabled. When disabled, no "_e" is
// logged, yet the marks, the activity time and the timer are still renewed.
std::int64_t VUZSessionReporter::logEngagementEventAndReturnTimeWithScreen(const VUZScreen* screen, bool redundant) {
  if (!VUZIsAppActive()) {
    VUZMeasurementMonitor().logWithLevel(7, 33006, "User engagement event not logged. Application is not active");
    return 0;
  }
  const bool efficient = remoteSettings()->efficientEngagementReportingEnabled();
  std::optional<std::int64_t> engagementMillis;
  bool negative = false;
  {
    dispatch::MutexLock lock(mutex_);
    const double uptime = currentUptime();
    if (reportingEnabled_) {
      const double incurred = incurredEngagementTimeLocked(uptime, &negative);
      // Time above the cap is dropped, not carried over, because the mark moves to now: 4000 s
      // reports 3600.
      engagementMillis = VUZElapsedMilliseconds(std::min(incurred, kMaxEngagementSeconds));
    }
    if (!isUnreadable(uptime)) {
      engagementStartUptime_ = uptime;
      // A redundant "_e" keeps the freeride mark, so the same time is still counted by the next
      // ordinary one.
      if (!redundant && efficient) freerideEngagementStartUptime_ = engagementStartUptime_;
    }
    persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  }
  reportNegativeEngagementTime(negative);
  if (engagementMillis) {
    ns::Dictionary parameters{{"_et", *engagementMillis}};
    if (screen) {
      for (auto& [key, value] : VUZScreenParameters(*screen)) parameters.insert_or_assign(key, std::move(value));
    }
    // Set after the screen's parameters so that none of them can replace it.
    if (redundant && efficient) parameters.insert_or_assign("_fr", std::int64_t{1});
    VUZEngineCalls::logInternalEventWithOrigin(std::string(kOriginAuto), "_e", parameters);
  }
  // This re-arming is what makes the one-shot delay periodic.
  rescheduleUserEngagementTimer();
  return engagementMillis.value_or(0);
}

void VUZSessionReporter::handleAppDidBecomeActive() {
  {
    dispatch::MutexLock lock(mutex_);
    const double uptime = currentUptime();
    // Both marks restart at activation, which keeps time spent in the background out of
    // engagement.
    if (!isUnreadable(uptime)) {
      engagementStartUptime_ = uptime;
      freerideEngagementStartUptime_ = uptime;
    }
  }
  rescheduleUserEngagementTimer();
  if (!VUZIsAppActive()) return;
  if (const auto sessionNumber = beginSession(true)) {
    // The old session's properties are reset first, then logStartedSession writes the new ones.
    setSessionID(std::nullopt, std::nullopt);
    logStartedSession(*sessionNumber);
  }
}

void VUZSessionReporter::handleAppWillResignActiveWithScreen(const VUZScreen* screen) {
  logEngagementEventAndReturnTimeWithScreen(screen, false);
  // Must follow the "_e", since logging it arms the timer again. The "_e" itself is logged only if
  // the application still counts as active here.
  userEngagementTimer_->cancel();
}

void VUZSessionReporter::handleScreenDidChangeFromScreen(const VUZScreen* from, const VUZScreen* /*to*/) {
  // Under a second nothing is logged and no mark moves, so 0.4 s on a screen goes into the next
  // "_e".
  if (!from || incurredEngagementTime() < 1.0) return;
  const auto settings = remoteSettings();
  const bool efficient = settings->efficientEngagementReportingEnabled();
  // With efficient reporting the "_e" for a screen change is redundant: it is omitted if removal
  // is on, else marked "_fr". Without efficient reporting it is an ordinary "_e".
  if (efficient && settings->redundantEngagementRemovalEnabled()) return;
  logEngagementEventAndReturnTimeWithScreen(from, efficient);
}

void VUZSessionReporter::rescheduleUserEngagementTimer() {
  const double interval = remoteSettings()->sessionEventUserEngagementInterval();
  // The settings allow an interval of zero. A timer armed for it would fire
  // at once and re-arm itself from its own "_e", logging one "_e" after
  // another for as long as the application stays active; without the timer,
  // engagement is still reported at resignation and at screen changes.
  if (!(interval > 0)) {
    userEngagementTimer_->cancel();
    return;
  }
  // The weak pointer lets the reporter be destroyed while the timer is armed.
  userEngagementTimer_->runAfterDelay(interval, [weakSelf = weak_from_this()] {
    ns::NotificationCenter::defaultCenter()->postNotification(kVUZSessionReporterEngagementTimerDidFire);
    if (const auto self = weakSelf.lock()) self->logUserEngagementEvent();
  });
}

// ---------------------------------------------------------------------------

std::shared_ptr<VUZEvent> VUZCreateSessionStartEvent(std::int64_t sessionNumber, bool appInBackground,
                                                     double timestamp) {
  // Builds the event from the given number and timestamp, without touching the persisted session
  // or logging anything.
  ns::Dictionary parameters{{"_sno", sessionNumber}};
  if (const auto sessionID = sessionIDFromTime(timestamp)) parameters["_sid"] = *sessionID;
  if (appInBackground) {
    parameters["_aib"] = std::int64_t{1};
  } else {
    // Screen parameters are added only in the foreground, and one with the same name replaces a
    // value set above.
    for (auto& [key, value] : VUZScreenViewReporter::sharedInstance()->screenParameters()) {
      parameters.insert_or_assign(key, std::move(value));
    }
  }
  return VUZEvent::initWithOrigin(std::string(kOriginAuto), false, "_s", timestamp, 0, parameters);
}
