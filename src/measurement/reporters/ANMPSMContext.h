#pragma once
// ANMPSMContext: the state of one run of set-membership measurement, held by
// the engine as its ODM1Context. A query moves idle -> in progress (sent) ->
// idle (completed); a send while the context's network object is busy moves
// idle -> postponed, and the engine sends it after its next upload run. A
// failed query keeps its client for the timed retry; a completed one clears
// it. The start count limits the queries of one application run.
//
// Threads: worker queue only (the engine's); the context takes no lock.

#include <cstdint>
#include <memory>

#include "objc/Runtime.h"

class DUVNetwork;
class VUZAlarm;

class ANMPSMContext {
 public:
  const objc::Id& PSMClient() const { return PSMClient_; }
  void setPSMClient(objc::Id client) { PSMClient_ = std::move(client); }
  bool isPSMRequestInProgress() const { return isPSMRequestInProgress_; }
  void setIsPSMRequestInProgress(bool inProgress) { isPSMRequestInProgress_ = inProgress; }
  bool isPSMRequestPostponed() const { return isPSMRequestPostponed_; }
  void setIsPSMRequestPostponed(bool postponed) { isPSMRequestPostponed_ = postponed; }
  std::int32_t PSMStartCount() const { return PSMStartCount_; }
  void setPSMStartCount(std::int32_t count) { PSMStartCount_ = count; }
  std::int32_t PSMRetryCount() const { return PSMRetryCount_; }
  void setPSMRetryCount(std::int32_t count) { PSMRetryCount_ = count; }
  // The retry timer, made at the first retry.
  const std::shared_ptr<VUZAlarm>& PSMRetryAlarm() const { return PSMRetryAlarm_; }
  void setPSMRetryAlarm(std::shared_ptr<VUZAlarm> alarm) { PSMRetryAlarm_ = std::move(alarm); }
  // 0 for a first-open query; the session-start time of a re-engagement query.
  double sessionStartTimestamp() const { return sessionStartTimestamp_; }
  void setSessionStartTimestamp(double timestamp) { sessionStartTimestamp_ = timestamp; }
  // The context's own network object, made at the first send.
  const std::shared_ptr<DUVNetwork>& network() const { return network_; }
  void setNetwork(std::shared_ptr<DUVNetwork> network) { network_ = std::move(network); }

 private:
  bool isPSMRequestInProgress_ = false;
  bool isPSMRequestPostponed_ = false;
  std::int32_t PSMStartCount_ = 0;
  std::int32_t PSMRetryCount_ = 0;
  objc::Id PSMClient_;
  std::shared_ptr<VUZAlarm> PSMRetryAlarm_;
  double sessionStartTimestamp_ = 0;
  std::shared_ptr<DUVNetwork> network_;
};
