/*
 * Holds the state behind prompt reuse: a window and the uptime of the last recorded prompt, each
 * read and written under the same mutex.
 */
#include "security/LAContext.h"

#include <algorithm>
#include <cmath>

double LAContext::touchIDAuthenticationAllowableReuseDuration() const {
  dispatch::MutexLock lock(mutex_);
  return reuseDuration_;
}

void LAContext::setTouchIDAuthenticationAllowableReuseDuration(double seconds) {
  dispatch::MutexLock lock(mutex_);
  reuseDuration_ =
      std::isnan(seconds) ? 0 : std::clamp(seconds, 0.0, LATouchIDAuthenticationMaximumAllowableReuseDuration);
}

bool LAContext::hasRecentAuthentication(double uptime) const {
  dispatch::MutexLock lock(mutex_);
  // With a window of 10 and a prompt at 100, 110 still counts and 110.5 does not.
  return lastAuthentication_ && uptime >= *lastAuthentication_ && uptime - *lastAuthentication_ <= reuseDuration_ &&
         reuseDuration_ > 0;
}

void LAContext::recordAuthentication(double uptime) {
  dispatch::MutexLock lock(mutex_);
  lastAuthentication_ = uptime;
}
