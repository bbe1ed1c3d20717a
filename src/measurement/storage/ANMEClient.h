#pragma once
// An SDK's handle on the experiments manager: it reads flag values, activates
// the latest fetched snapshot, tells whether the active flags are stale and
// resets to the defaults. Every call goes to the manager, which may be gone:
// then a lookup answers null and an activation false.
//
// Reports (experiments monitor, level 0): 830000 "Cannot initialize the
// client with nil property", 830002 "Cannot get value for empty flag name",
// 830003 "Cannot get flag value of an invalid flag name".
//
// Thread-safety: any thread, except that the calls that wait for the
// manager's serial queue must not be made from a block running on it (the
// observer's notices never run there).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/ANMESDKProperty.h"

class ANMEClient;
class ANMEManager;

// What an SDK hears from the experiments client. Every notice is delivered
// asynchronously on the observer's queue (the main queue when it has none),
// never on the manager's serial queue, so an observer may look up flags and
// activate from a notice.
class ANMEExperimentObserverDelegate {
 public:
  virtual ~ANMEExperimentObserverDelegate();
  // Whether the observer takes clientDidReceiveNewSnapshot: its SDK then
  // activates snapshots itself, and fetched ones are stored marked so.
  virtual bool implementsClientDidReceiveNewSnapshot() const;
  // A new snapshot is pending for the client's SDK.
  virtual void clientDidReceiveNewSnapshot(const std::shared_ptr<ANMEClient>& client);
  // The service reported an error for the client's SDK.
  virtual void clientDidReceiveFetchError(const std::shared_ptr<ANMEClient>& client, const ns::Error& error);
  // Whether to fetch now; none (the default) counts as yes.
  virtual std::optional<bool> shouldFetchExperimentsForClient(const std::shared_ptr<ANMEClient>& client);
  // The stored snapshots were loaded at start: flag values read before may
  // have been the defaults.
  virtual void clientDidLoadStoredSnapshots(const std::shared_ptr<ANMEClient>& client);
  // The queue notices are delivered on; null: the main queue.
  virtual dispatch::QueuePtr queue() const;
};

class ANMEClient : public std::enable_shared_from_this<ANMEClient> {
  struct Token {};

 public:
  // Null for a null property (830000).
  static std::shared_ptr<ANMEClient> initWithSDKProperty(const std::shared_ptr<ANMESDKProperty>& property,
                                                         std::vector<std::shared_ptr<ANMPBFlag>> defaultFlags,
                                                         const std::weak_ptr<ANMEManager>& manager);
  ANMEClient(Token, std::shared_ptr<ANMESDKProperty> property, std::vector<std::shared_ptr<ANMPBFlag>> defaultFlags,
             std::weak_ptr<ANMEManager> manager);

  // The activated, else launched, else default value; null when none.
  ns::Value valueForFlag(const std::string& flagName) const;
  // The same for a key that must be a string (830003 otherwise).
  ns::Value objectForKeyedSubscript(const ns::Value& key) const;
  // The manager's activateSnapshotOfSDK for this SDK.
  bool activateLatestSnapshot(ns::Error* error) const;
  bool hasStaleSnapshot() const;
  void resetToDefaults() const;

  std::string SDKName() const { return property_->name(); }
  const std::vector<std::shared_ptr<ANMPBFlag>>& defaultFlags() const { return defaultFlags_; }
  const std::shared_ptr<ANMESDKProperty>& SDKProperty() const { return property_; }
  std::shared_ptr<ANMEExperimentObserverDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<ANMEExperimentObserverDelegate>& delegate);

 private:
  const std::shared_ptr<ANMESDKProperty> property_;
  const std::vector<std::shared_ptr<ANMPBFlag>> defaultFlags_;
  const std::weak_ptr<ANMEManager> manager_;
  mutable dispatch::Mutex delegateMutex_;
  std::weak_ptr<ANMEExperimentObserverDelegate> delegate_ TV_GUARDED_BY(delegateMutex_);
};
