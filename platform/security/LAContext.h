#pragma once
// The authentication context that keychain calls may carry
// (kSecUseAuthenticationContext). This machine has no authentication UI: the
// keychain asks a simulated prompt whose outcome tests set (SecTestHooks). A
// context remembers its last successful prompt and answers later prompts
// itself while no more than its reuse duration has passed since (measured on
// ns::Clock::uptime()); with the default duration of 0 every prompt is asked.

#include <optional>
#include <string>

#include "dispatch/ThreadSafety.h"
#include "foundation/Value.h"

inline constexpr double LATouchIDAuthenticationMaximumAllowableReuseDuration = 300;

class LAContext : public ns::Object {
 public:
  std::string className() const override { return "LAContext"; }

  double touchIDAuthenticationAllowableReuseDuration() const;
  // Clamped to [0, LATouchIDAuthenticationMaximumAllowableReuseDuration]; NaN counts as 0.
  void setTouchIDAuthenticationAllowableReuseDuration(double seconds);

  // Used by the keychain's simulated prompt.
  bool hasRecentAuthentication(double uptime) const;
  void recordAuthentication(double uptime);

 private:
  mutable dispatch::Mutex mutex_;
  double reuseDuration_ TV_GUARDED_BY(mutex_) = 0;
  std::optional<double> lastAuthentication_ TV_GUARDED_BY(mutex_);
};
