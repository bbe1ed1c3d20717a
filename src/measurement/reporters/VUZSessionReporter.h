#pragma once
// VUZSessionReporter: decides when a session of application use starts,
// keeps the session number and the time of the last session activity in the
// engine's persisted state, and measures user engagement time. It logs the
// internal events "_s" (session start: "_sid", "_sno", and "_aib" or the
// current screen's parameters) and "_e" (user engagement: "_et" in
// milliseconds, at most 3,600 s' worth, the screen left, "_fr"), and keeps
// the internal user properties "_sid" and "_sno" (origin "auto").
//
// Sessions. A session is due when the clock time and the last activity time
// lie more than the timeout apart, in either direction. The last activity
// moves to now at every session start, every engagement accounting while
// the application is active and every extension. While the application is
// active no session counts as expired; isSessionExpired is the test for the
// inactive application and the only one that clears the stored time.
//
// Engagement. Measured on the uptime (VUZCurrentUptime) from the last "_e"
// or activation, or, with efficient engagement reporting, from the
// free-ride mark that screen views cut. Every accounting while active
// re-arms the one-shot "Engagement timer" on the main queue for
// sessionEventUserEngagementInterval seconds (an interval of zero arms
// nothing: the timer would otherwise re-arm itself at once, without end);
// when it fires it posts kVUZSessionReporterEngagementTimerDidFire, then
// accounts engagement.
// Activation re-arms the timer, resignation and disabling cancel it. An
// uptime that cannot be read (-1.0) gives no engagement time (33004) and
// moves no mark, so the next readable span is measured from the last good
// mark rather than from an unreadable one.
//
// Threads. Calls arrive on the main thread (activation, resignation, the
// timer), on the screen-view reporter's queue (screen changes, the
// free-ride cut) and on the engine's worker queue (enabling, timeout,
// session tests, the engine's own session start). The reporter's own lock
// is never held while it logs, sets a user property or touches the timer,
// so none of those can call back into it while it is held. A due session is
// tested and started (the session number raised) in one step of that lock,
// so two threads never both start one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/ThreadSafety.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/reporters/VUZScreen.h"

class VUZAlarm;
class VUZEvent;
class VUZPersistedConfig;
class VUZUserAttribute;

inline constexpr std::string_view kVUZSessionReporterEngagementTimerDidFire = "kVUZSessionReporterEngagementTimerDidFire";
inline constexpr std::string_view VUZSessionReporterEngagementTimerName = "Engagement timer";

class VUZSessionReporter : public std::enable_shared_from_this<VUZSessionReporter> {
  struct Token {};

 public:
  // Takes a timeout stored before the engine was up (and removes it), else
  // the remote default; both uptime marks at now; the timer idle; reporting off.
  // `settings`: the remote settings of its maker (none: see remoteSettings).
  static std::shared_ptr<VUZSessionReporter> initWithPersistedConfig(std::shared_ptr<VUZPersistedConfig> config,
                                                                     std::shared_ptr<VUZRemoteSettings> settings);
  VUZSessionReporter(Token, std::shared_ptr<VUZPersistedConfig> config, std::shared_ptr<VUZRemoteSettings> settings);
  // Cancels the timer.
  ~VUZSessionReporter();
  VUZSessionReporter(const VUZSessionReporter&) = delete;
  VUZSessionReporter& operator=(const VUZSessionReporter&) = delete;

  // Enabling while the application is active starts a due session and arms
  // the timer when it is idle; disabling cancels the timer.
  void setReportingEnabled(bool enabled);
  bool isReportingEnabled() const;
  // A negative (or not-a-number) timeout: warning 33001 and 0.0. The old
  // timeout is applied once (isSessionExpired) before the new one is kept.
  void setTimeoutSessionInterval(double seconds);
  double timeoutSessionInterval() const;

  bool hasReachedSessionTimeout();
  bool shouldStartNewSession();
  // No while active or before the timeout; else yes, clearing the last activity time.
  bool isSessionExpired();
  // No (and nothing changes) when expired; else the last activity is now.
  bool extendSession();
  // When a session is due: the session number raised and the last activity
  // set to now, in one step; whether it was due.
  bool startNewSessionIfDue();

  // "_sid" = t truncated, set at t; "_sno" = the session number, set now.
  // None when t cannot be a session ID (not finite, out of range).
  std::shared_ptr<VUZUserAttribute> sessionIDPropertyWithTimestamp(double timestamp);
  std::shared_ptr<VUZUserAttribute> sessionNumberProperty();

  // The reporter's own session start: not while inactive (33005), nothing
  // while disabled; else the session number raised, "_sid"/"_sno" set and "_s" logged.
  void logSessionStartEvent();
  void logUserEngagementEvent();
  // Engagement accounting: nothing while inactive (33006, 0). Logs "_e"
  // while enabled (its "_et" answered), then moves the marks and the last
  // activity and re-arms the timer.
  std::int64_t logEngagementEventAndReturnTimeWithScreen(const VUZScreen* screen, bool redundant);
  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const VUZScreen* screen);
  // Engagement for the screen left, when there was one and at least 1 s
  // passed, unless efficient reporting and redundant removal are both on.
  void handleScreenDidChangeFromScreen(const VUZScreen* from, const VUZScreen* to);
  void rescheduleUserEngagementTimer();

  double currentUptime() const;
  double currentClockTime() const;
  // Seconds since the mark in use; negative (or unreadable): 33004 and 0.0.
  double incurredEngagementTime();
  // With efficient reporting: the free-ride span in milliseconds (no cap),
  // the mark moved to now; 0 without it.
  std::int64_t cutFreerideEngagementTimeMillis();
  // Session number + 1, last activity now.
  void updatePropertiesForNewSessionStart();
  // "_sid" and "_sno" through the entry class (none removes).
  void setSessionID(std::optional<std::int64_t> sessionID, std::optional<std::int64_t> sessionNumber);

  const std::shared_ptr<VUZAlarm>& userEngagementTimer() const { return userEngagementTimer_; }
  const std::shared_ptr<VUZPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  // The remote settings the reporter reads (the default timeout, the
  // engagement interval, efficient engagement reporting): those its maker
  // handed it, else the measurement code's (VUZMeasurementRemoteConfig).
  // Any thread.
  void setRemoteSettings(std::shared_ptr<VUZRemoteSettings> settings);
  std::shared_ptr<VUZRemoteSettings> remoteSettings() const;

 private:
  bool hasReachedSessionTimeoutLocked() TV_REQUIRES(mutex_);
  bool isSessionExpiredLocked() TV_REQUIRES(mutex_);
  // 0 for a negative or unreadable time, which `negative` then says; the
  // caller reports it once the lock is released.
  double incurredEngagementTimeLocked(double uptime, bool* negative) TV_REQUIRES(mutex_);
  static void reportNegativeEngagementTime(bool negative);
  void updatePropertiesForNewSessionStartLocked() TV_REQUIRES(mutex_);
  // When reporting is on (and, if asked, a session is due): the session
  // number raised and the last activity now, in one step; the new number.
  std::optional<std::int64_t> beginSession(bool onlyWhenDue);
  // "_sid" and "_sno" set, then "_s" logged, for a session begun now.
  void logStartedSession(std::int64_t sessionNumber);

  const std::shared_ptr<VUZPersistedConfig> persistedConfig_;
  const std::shared_ptr<VUZAlarm> userEngagementTimer_;
  mutable dispatch::Mutex mutex_;
  double engagementStartUptime_ TV_GUARDED_BY(mutex_) = 0;
  double freerideEngagementStartUptime_ TV_GUARDED_BY(mutex_) = 0;
  bool reportingEnabled_ TV_GUARDED_BY(mutex_) = false;
  double timeoutSessionInterval_ TV_GUARDED_BY(mutex_) = 0;
  // Read with or without mutex_ held; its own lock is never held while taking mutex_.
  VUZHandedRemoteSettings remoteSettings_;
};

// The engine's "_s": "_sid" = the timestamp truncated, "_sno", then "_aib" =
// 1 for a start in the background, else the current screen's parameters.
std::shared_ptr<VUZEvent> VUZCreateSessionStartEvent(std::int64_t sessionNumber, bool appInBackground,
                                                     double timestamp);
