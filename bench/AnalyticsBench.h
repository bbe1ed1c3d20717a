#pragma once
// Analytics started once for a benchmark program over a temporary home, and
// a wait for every call made so far.

#include <cstdlib>

#include "BenchHome.h"
#include "dispatch/Dispatch.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZMeasurement.h"

namespace bench {

// Waits until every call made so far has passed the operation queue, the
// serial queue and the engine's worker queue.
inline void drainAnalytics() {
  dispatch::Semaphore done;
  VUZAnalytics::queueOperationWithBlock([&done] {
    const auto engine = VUZMeasurement::sharedInstance();
    if (!engine) {
      done.signal();
      return;
    }
    engine->scheduler()->workerQueue()->async([&done] { done.signal(); });
  });
  done.wait();
}

// One started analytics for the program, over a temporary home, with the
// engine's start finished before anything is timed.
inline void startAnalyticsOnce() {
  static TempHome* home = [] {
    auto* made = new TempHome();
    // The experiments client the engine starts must not reach the network.
    setenv("TARVOLEN_ORIGIN_EXPERIMENTS", "http://127.0.0.1:9", 1);
    VUZAnalytics::startWithAppID("1:123456:macos:abcdef", std::string(VUZZadIvuredozuroOriginVivodivu),
                                 {{std::string(VUZMonitorLogTagOptionKey), "[bench]"}});
    drainAnalytics();
    return made;
  }();
  (void)home;
}

}  // namespace bench
