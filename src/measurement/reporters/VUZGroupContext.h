#pragma once
// VUZGroupContext: the state of the aggregate first-party data query (the
// group-ID query), held by the engine as its ODM1GroupContext. A query is in
// progress from its start to its completion, or until the network's time-out
// has passed without one; a completed one clears its client.
//
// Threads: worker queue only (the engine's): the query's completion moves
// there before it touches the context.

#include <cstdint>
#include <memory>

#include "objc/Runtime.h"

class DUVNetwork;

class VUZGroupContext {
 public:
  const objc::Id& ODCGroupClient() const { return ODCGroupClient_; }
  void setODCGroupClient(objc::Id client) { ODCGroupClient_ = std::move(client); }
  bool isPSMRequestInProgress() const { return isPSMRequestInProgress_; }
  void setIsPSMRequestInProgress(bool inProgress) { isPSMRequestInProgress_ = inProgress; }
  // A query begun less than `timeout` seconds of uptime ago is still in
  // flight. An outside client that never calls back holds later queries
  // only as long as the network would have waited for it.
  bool isPSMRequestInFlight(double uptime, double timeout) const {
    return isPSMRequestInProgress_ && uptime - PSMRequestStartUptime_ < timeout;
  }
  // A new query, in progress from `uptime`; its number.
  std::uint64_t beginPSMRequest(double uptime) {
    isPSMRequestInProgress_ = true;
    PSMRequestStartUptime_ = uptime;
    return ++PSMRequestNumber_;
  }
  // The completion of query `number`: true, and no longer in progress, when
  // no later query has begun since (a late answer leaves a later query's state alone).
  bool endPSMRequest(std::uint64_t number) {
    if (number != PSMRequestNumber_) return false;
    isPSMRequestInProgress_ = false;
    return true;
  }
  // The context's own network object, handed to the client.
  const std::shared_ptr<DUVNetwork>& network() const { return network_; }
  void setNetwork(std::shared_ptr<DUVNetwork> network) { network_ = std::move(network); }

 private:
  objc::Id ODCGroupClient_;
  bool isPSMRequestInProgress_ = false;
  double PSMRequestStartUptime_ = 0;
  std::uint64_t PSMRequestNumber_ = 0;
  std::shared_ptr<DUVNetwork> network_;
};
