// The remote settings' side of the experiments client: registration, the
// copy of the flags that override switches, activation and the notices.

#include <cctype>

#include "dispatch/ThreadSafety.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/storage/ANMEManager.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

// A flag's value as a switch: a number is on when it is not zero; a string
// when it starts (after blanks and a sign) with Y, y, T, t or a digit 1 to 9.
std::optional<bool> switchValue(const ns::Value& value) {
  if (value.isNumber()) return value.numberAsDouble() != 0;
  const std::string* text = value.ifString();
  if (!text) return std::nullopt;
  std::size_t i = 0;
  while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i]))) ++i;
  if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) ++i;
  while (i < text->size() && (*text)[i] == '0') ++i;
  if (i == text->size()) return false;
  const char c = (*text)[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

void VUZRemoteConfig::attachExperimentManager(std::shared_ptr<ANMEManager> manager) {
  experimentManager_ = std::move(manager);
  experimentQueue_ = dispatch::Queue::serial("VUZRemoteConfigExperimentNotices", dispatch::QoS::Utility);
  const auto property = ANMESDKProperty::initWithName(VUZRemoteConfigExperimentSDKName);
  property->setVersion(VUZMeasurementLibraryVersion);
  property->setDelegate(shared_from_this());
  experimentClient_ = experimentManager_->registerSDKProperty(property, {});
  if (!experimentClient_) return;
  experimentClient_->setDelegate(shared_from_this());
  activateLatestSnapshotAndUpdateFlags();
}

void VUZRemoteConfig::activateLatestSnapshotAndUpdateFlags() {
  if (!experimentClient_) return;
  ns::Error error;
  if (!experimentClient_->activateLatestSnapshot(&error) && error != ns::Error()) {
    VUZMeasurementMonitor().logWithLevel(2, 29023, "Cannot activate stale snapshot. Error", error);
  }
  updateCachedExperimentFlags();
}

void VUZRemoteConfig::updateCachedExperimentFlags() {
  if (!experimentClient_) return;
  std::map<std::string, bool> flags;
  for (std::string_view name : VUZRemoteConfigExperimentFlagNames) {
    if (const auto value = switchValue(experimentClient_->objectForKeyedSubscript(ns::Value(name)))) {
      flags.emplace(name, *value);
    }
  }
  {
    dispatch::MutexLock lock(mutex_);
    experimentFlags_ = std::move(flags);
    hasExperimentFlags_.store(!experimentFlags_.empty(), std::memory_order_release);
  }
  settingsDidChange();
}

bool VUZRemoteConfig::activateNewSnapshot() {
  {
    // Taken, so that a notice arriving while this one is activated is kept.
    dispatch::MutexLock lock(snapshotMutex_);
    if (!hasNewSnapshot_) return false;
    hasNewSnapshot_ = false;
  }
  ns::Error error;
  if (!experimentClient_ || !experimentClient_->activateLatestSnapshot(&error)) {
    VUZMeasurementMonitor().logWithLevel(2, 29024, "Cannot activate snapshot. Error", error);
    dispatch::MutexLock lock(snapshotMutex_);
    hasNewSnapshot_ = true;
    return false;
  }
  updateCachedExperimentFlags();
  return true;
}

void VUZRemoteConfig::clientDidReceiveNewSnapshot(const std::shared_ptr<ANMEClient>&) {
  dispatch::MutexLock lock(snapshotMutex_);
  hasNewSnapshot_ = true;
}

void VUZRemoteConfig::clientDidReceiveFetchError(const std::shared_ptr<ANMEClient>&, const ns::Error& error) {
  VUZMeasurementMonitor().logWithLevel(2, 29025, "Cannot fetch experiment. Error", error);
}

std::optional<bool> VUZRemoteConfig::shouldFetchExperimentsForClient(const std::shared_ptr<ANMEClient>&) {
  return ANMEIsMeasurementRunning();
}

void VUZRemoteConfig::clientDidLoadStoredSnapshots(const std::shared_ptr<ANMEClient>&) {
  // What the construction did, now that there is something to find.
  activateLatestSnapshotAndUpdateFlags();
}
