#pragma once
// Decides whether the next request to the installations service may be sent,
// from the outcome of the last ones: a success allows the next one at once; a
// run of recoverable failures waits 2^count seconds plus a random fraction
// (at most 1800 s); an unrecoverable failure waits a day. The state lives in
// memory only. Thread-safe.
//
// Waits are measured on the date provider's clock. A clock set back behind
// the last event restarts that event's wait from the moment it is noticed, so
// no wait outlasts one interval of the clock as it now runs.

#include <cstdint>
#include <functional>
#include <optional>

#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"

enum class RIRInstallationsBackoffEventType : std::int64_t {
  Success = 0,
  RecoverableFailure = 1,
  UnrecoverableFailure = 2,
};

using RIRCurrentDateProvider = std::function<ns::Date()>;

// Answers the process clock's current date (the settable clock of the platform).
RIRCurrentDateProvider RIRRealCurrentDateProvider();

class RIRInstallationsBackoffControllerProtocol {
 public:
  virtual ~RIRInstallationsBackoffControllerProtocol() = default;
  virtual bool isNextRequestAllowed() = 0;
  virtual void registerEvent(RIRInstallationsBackoffEventType eventType) = 0;
};

// One registered event; the interval is fixed when it is made.
struct RIRInstallationsBackoffEventData {
  RIRInstallationsBackoffEventType eventType = RIRInstallationsBackoffEventType::Success;
  ns::Date lastEventDate;
  std::int64_t eventCount = 1;
  double backoffTimeInterval = 0;
};

class RIRInstallationsBackoffController final : public RIRInstallationsBackoffControllerProtocol {
 public:
  static constexpr double kMaximumRecoverableBackoff = 1800;
  static constexpr double kUnrecoverableBackoff = 86400;

  // A random integer from 0 to 999; by default a uniform one.
  using RandomThousandths = std::function<std::int64_t()>;

  explicit RIRInstallationsBackoffController(RIRCurrentDateProvider currentDateProvider = RIRRealCurrentDateProvider(),
                                             RandomThousandths randomThousandths = nullptr);

  bool isNextRequestAllowed() override;
  void registerEvent(RIRInstallationsBackoffEventType eventType) override;

  std::optional<RIRInstallationsBackoffEventData> lastEventData() const;

  // 86400 for unrecoverable failures; min(1800, 2^count + thousandths/1000)
  // for recoverable ones; 0 for a success.
  static double backoffTimeInterval(RIRInstallationsBackoffEventType eventType, std::int64_t eventCount,
                                    std::int64_t randomThousandths);

 private:
  const RIRCurrentDateProvider currentDateProvider_;
  const RandomThousandths randomThousandths_;
  mutable dispatch::Mutex mutex_;
  std::optional<RIRInstallationsBackoffEventData> lastEventData_ TV_GUARDED_BY(mutex_);
};
