/*
 * Forwards an SDK's flag lookups, activation and reset to the experiments manager, with the SDK's
 * name as the key for each call. The client caches no flag values: it holds only a weak reference
 * to the manager, locked afresh in each method so that the manager stays alive until that call
 * returns. The observer is also held weakly, behind a mutex of its own, since it can be replaced
 * while another thread reads it.
 */
#include "measurement/storage/ANMEClient.h"

#include "dispatch/ThreadSafety.h"
#include "measurement/storage/ANMEManager.h"
#include "measurement/storage/ANMEMonitor.h"

ANMEExperimentObserverDelegate::~ANMEExperimentObserverDelegate() = default;
// Nothing here ties this answer to clientDidReceiveNewSnapshot: an observer that overrides the
// notice must override this as well.
bool ANMEExperimentObserverDelegate::implementsClientDidReceiveNewSnapshot() const { return false; }
void ANMEExperimentObserverDelegate::clientDidReceiveNewSnapshot(const std::shared_ptr<ANMEClient>&) {}
void ANMEExperimentObserverDelegate::clientDidReceiveFetchError(const std::shared_ptr<ANMEClient>&, const ns::Error&) {}
std::optional<bool> ANMEExperimentObserverDelegate::shouldFetchExperimentsForClient(
    const std::shared_ptr<ANMEClient>&) {
  return std::nullopt;
}
void ANMEExperimentObserverDelegate::clientDidLoadStoredSnapshots(const std::shared_ptr<ANMEClient>&) {}
dispatch::QueuePtr ANMEExperimentObserverDelegate::queue() const { return nullptr; }

std::shared_ptr<ANMEClient> ANMEClient::initWithSDKProperty(const std::shared_ptr<ANMESDKProperty>& property,
                                                            std::vector<std::shared_ptr<ANMPBFlag>> defaultFlags,
                                                            const std::weak_ptr<ANMEManager>& manager) {
  // SDKName() dereferences the property without a check, so null is refused before a client
  // exists.
  if (!property) {
    ANMESharedMonitor().logWithLevel(0, 830000, "Cannot initialize the client with nil property");
    return nullptr;
  }
  return std::make_shared<ANMEClient>(Token{}, property, std::move(defaultFlags), manager);
}

ANMEClient::ANMEClient(Token, std::shared_ptr<ANMESDKProperty> property,
                       std::vector<std::shared_ptr<ANMPBFlag>> defaultFlags, std::weak_ptr<ANMEManager> manager)
    : property_(std::move(property)), defaultFlags_(std::move(defaultFlags)), manager_(std::move(manager)) {}

ns::Value ANMEClient::valueForFlag(const std::string& flagName) const {
  if (flagName.empty()) {
    ANMESharedMonitor().logWithLevel(0, 830002, "Cannot get value for empty flag name");
    return {};
  }
  const auto manager = manager_.lock();
  // A manager that is gone gives the same null as an empty name.
  return manager ? manager->flagValueForFlagName(flagName, SDKName()) : ns::Value();
}

ns::Value ANMEClient::objectForKeyedSubscript(const ns::Value& key) const {
  if (!key.isString()) {
    ANMESharedMonitor().logWithLevel(0, 830003, "Cannot get flag value of an invalid flag name", key);
    return {};
  }
  const auto manager = manager_.lock();
  return manager ? manager->flagValueForFlagName(key.asString(), SDKName()) : ns::Value();
}

bool ANMEClient::activateLatestSnapshot(ns::Error* error) const {
  const auto manager = manager_.lock();
  // With the manager gone, the error is left untouched.
  return manager && manager->activateSnapshotOfSDK(SDKName(), error);
}

bool ANMEClient::hasStaleSnapshot() const {
  const auto manager = manager_.lock();
  // False means either not stale or no manager to ask.
  return manager && manager->activatedSnapshotStatusOfSDKName(SDKName()) == ANMESnapshotStatusStale;
}

void ANMEClient::resetToDefaults() const {
  if (const auto manager = manager_.lock()) manager->resetToDefaultsOfSDKName(SDKName());
}

std::shared_ptr<ANMEExperimentObserverDelegate> ANMEClient::delegate() const {
  dispatch::MutexLock lock(delegateMutex_);
  // The caller gets a strong reference, so it can call the observer after the mutex is released.
  return delegate_.lock();
}

void ANMEClient::setDelegate(const std::shared_ptr<ANMEExperimentObserverDelegate>& delegate) {
  dispatch::MutexLock lock(delegateMutex_);
  // Whoever sets the observer must keep it alive; null clears it.
  delegate_ = delegate;
}
