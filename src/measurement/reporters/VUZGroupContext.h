#pragma once
// VUZGroupContext: the state of the aggregate first-party data query (the
// group-ID query), held by the engine as its ODM1GroupContext. A query is in
// progress from its start to its completion; a completed one clears its
// client.
//
// Threads: worker queue only (the engine's): the query's completion moves
// there before it touches the context.

#include <memory>

#include "objc/Runtime.h"

class DUVNetwork;

class VUZGroupContext {
 public:
  const objc::Id& ODCGroupClient() const { return ODCGroupClient_; }
  void setODCGroupClient(objc::Id client) { ODCGroupClient_ = std::move(client); }
  bool isPSMRequestInProgress() const { return isPSMRequestInProgress_; }
  void setIsPSMRequestInProgress(bool inProgress) { isPSMRequestInProgress_ = inProgress; }
  // The context's own network object, handed to the client.
  const std::shared_ptr<DUVNetwork>& network() const { return network_; }
  void setNetwork(std::shared_ptr<DUVNetwork> network) { network_ = std::move(network); }

 private:
  objc::Id ODCGroupClient_;
  bool isPSMRequestInProgress_ = false;
  std::shared_ptr<DUVNetwork> network_;
};
