/*
 * Gives typed access to single keys of one persistent dictionary and flushes changes after a
 * delay. Reads pass through objectForKey and are then converted by kind. The typed setters pass
 * through store, which changes the dictionary under writeLock_ and then rearms a single timer that
 * flushes on the serial queue. The measurement enabled state goes to the shared preferences
 * instead, and the midnight offset is written and flushed directly. writeLock_ orders changes to
 * values, while lock_ guards only the timer pointer.
 */
#include "measurement/storage/VUZPersistedConfig.h"

#include <random>

#include "dispatch/Shutdown.h"
#include "dispatch/ThreadSafety.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZUserDefaults.h"
#include "foundation/SharedInstance.h"

std::shared_ptr<VUZPersistedConfig> VUZPersistedConfig::sharedInstance() {
  // The holder is never deleted, so a call made while static destructors run still finds it.
  static auto* shared = new ns::SharedInstance<VUZPersistedConfig>(
      "VUZPersistedConfig.sharedInstance", [] { return initWithSuiteName(std::string(VUZPersistedConfigName)); });
  std::shared_ptr<VUZPersistedConfig> config = shared->get();
  if (!config) VUZMeasurementMonitor().logWithLevel(1, 27001, "PersistedConfig's shared instance is nil");
  return config;
}

std::shared_ptr<VUZPersistedConfig> VUZPersistedConfig::initWithSuiteName(const std::string& suiteName) {
  if (suiteName.empty()) return nullptr;
  VUZMigrateUserDefaultsToPersistentDictionary(suiteName);
  // The object must be owned by a shared_ptr before any write, because arming a synchronize uses
  // weak_from_this. The constructor is private, which rules out make_shared.
  auto config = std::shared_ptr<VUZPersistedConfig>(new VUZPersistedConfig(suiteName));
  // An armed synchronize would fire on its own while the exit destroys what
  // it writes with: the shutdown cancels it, and the dictionary writes what
  // it holds when the stores close. (One step per suite: a config made again
  // replaces its step.)
  std::weak_ptr<VUZPersistedConfig> weak = config;
  // The step holds the config weakly, so being registered does not keep it alive; one already gone
  // by then is passed over.
  dispatch::shutdown::add(dispatch::shutdown::Stage::CancelTimers, dispatch::shutdown::rank::kTimers,
                          "VUZPersistedConfig." + suiteName, [weak](const dispatch::shutdown::Budget&) {
                            if (const auto self = weak.lock()) self->cancelScheduledSynchronize();
                            return dispatch::shutdown::StepResult{};
                          });
  return config;
}

// name_ is declared before userDefaults_ and so is initialised first; the dictionary is opened
// from the member because the parameter has been moved from.
VUZPersistedConfig::VUZPersistedConfig(std::string name)
    : name_(std::move(name)),
      userDefaults_(VUZPersistentDictionary::initWithFileName(name_)),
      serialQueue_(dispatch::Queue::serial("VUZPersistedConfig")) {}

VUZPersistedConfig::~VUZPersistedConfig() { cancelScheduledSynchronize(); }

void VUZPersistedConfig::clearValues() {
  dispatch::MutexLock writing(writeLock_);
  // The midnight offset goes too, so the next midnightOffset draws a new one.
  if (userDefaults_) userDefaults_->clearAllData();
}

// ---- Reads ----------------------------------------------------------------------

ns::Value VUZPersistedConfig::objectForKey(std::string_view key) {
  // One key, read whole under the dictionary's own mutex: no step of ours
  // leaves a key half written, so a read needs neither the write lock nor a
  // queue.
  if (!userDefaults_ || key.empty()) return {};
  return userDefaults_->objectForKey(key);
}

bool VUZPersistedConfig::boolForKey(std::string_view key) {
  const ns::Value value = objectForKey(key);
  // Any number but zero counts as true, so a stored integer 1 answers true; a string answers false
  // whatever its text.
  return value.isNumber() && value.numberAsDouble() != 0;
}

std::int64_t VUZPersistedConfig::int64ForKey(std::string_view key) { return VUZInt64FromNumber(objectForKey(key)); }

double VUZPersistedConfig::doubleForKey(std::string_view key) {
  const ns::Value value = objectForKey(key);
  return value.isNumber() ? value.numberAsDouble() : 0;
}

std::optional<std::string> VUZPersistedConfig::stringForKey(std::string_view key) {
  const ns::Value value = objectForKey(key);
  return value.isString() ? std::optional<std::string>(value.asString()) : std::nullopt;
}

std::optional<ns::Dictionary> VUZPersistedConfig::dictionaryForKey(std::string_view key) {
  const ns::Value value = objectForKey(key);
  return value.isDictionary() ? std::optional<ns::Dictionary>(value.asDictionary()) : std::nullopt;
}

// ---- Writes ---------------------------------------------------------------------

bool VUZPersistedConfig::store(const ns::Value& value, std::string_view key) {
  bool stored = false;
  {
    // The inner scope releases writeLock_ before the timer is armed, so writeLock_ and lock_ are
    // never held together. Keep it so, and no lock order has to be observed.
    dispatch::MutexLock writing(writeLock_);
    stored = userDefaults_ && userDefaults_->setObject(value, key);
  }
  scheduleSynchronizeToDisk();
  return stored;
}

void VUZPersistedConfig::setBool(bool value, std::string_view key) { store(ns::Value(value), key); }

void VUZPersistedConfig::setInt64(std::int64_t value, std::string_view key) { store(ns::Value(value), key); }

void VUZPersistedConfig::setDouble(double value, std::string_view key) { store(ns::Value(value), key); }

void VUZPersistedConfig::setString(const std::optional<std::string>& value, std::string_view key) {
  store(value ? ns::Value(*value) : ns::Value(), key);
}

void VUZPersistedConfig::setDictionary(const std::optional<ns::Dictionary>& value, std::string_view key) {
  // store also answers false when there is no dictionary. That case and the empty key are ruled
  // out here, so the message is logged only for a value the dictionary refused.
  if (!store(value ? ns::Value(*value) : ns::Value(), key) && userDefaults_ && !key.empty()) {
    VUZMeasurementMonitor().logWithLevel(1, 27002, "Unsupported value passed in dictionary");
  }
}

void VUZPersistedConfig::setNumber(const ns::Value& value, std::string_view key) {
  // The kind is checked before store, so an ignored value arms no synchronize either. Null is let
  // through because it removes the key.
  if (value.isNumber() || value.isNull()) store(value, key);
}

void VUZPersistedConfig::setObject(const ns::Value& value, std::string_view key) { store(value, key); }

// ---- Keys with their own rules --------------------------------------------------

std::int64_t VUZPersistedConfig::measurementEnabledState() {
  dispatch::MutexLock writing(writeLock_);  // not between a setter's write and its flush
  // The overload with a store reads from the preferences passed to it, not from the dictionary.
  return int64ForKey(VUZPersistedConfigMeasurementEnabledStateKey, *VUZUserDefaults::sharedUserDefaults());
}

void VUZPersistedConfig::setMeasurementEnabledState(std::int64_t v) {
  dispatch::MutexLock writing(writeLock_);
  const auto preferences = VUZUserDefaults::sharedUserDefaults();
  preferences->setInteger(v, VUZPersistedConfigMeasurementEnabledStateKey);
  preferences->synchronize();
}

ns::UserDefaults::PendingChange VUZPersistedConfig::beginSetMeasurementEnabledState(std::int64_t v) {
  dispatch::MutexLock writing(writeLock_);
  // The lock covers setting the state but not the wait for the disk, so measurementEnabledState
  // can answer v before the file holds it.
  return VUZUserDefaults::sharedUserDefaults()->beginSetObjects(
      ns::Dictionary{{std::string(VUZPersistedConfigMeasurementEnabledStateKey), ns::Value(v)}});
}

double VUZPersistedConfig::midnightOffset() {
  if (!userDefaults_) return 0;
  // Once drawn it never changes but by clearing: read it as any key.
  const ns::Value drawn = userDefaults_->objectForKey(VUZPersistedConfigMidnightOffset);
  if (drawn.isNumber()) return drawn.numberAsDouble();
  // Only a missing offset leads to the lock. A caller that waited here while another drew finds
  // that number on the second look and returns it.
  dispatch::MutexLock writing(writeLock_);
  const ns::Value stored = userDefaults_->objectForKey(VUZPersistedConfigMidnightOffset);
  if (stored.isNumber()) return stored.numberAsDouble();
  // Read, drawn and stored in one step: two first readers cannot draw two
  // offsets, and the file holds it before anyone has used it.
  std::random_device device;
  // Drawn in whole milliseconds with both bounds included, then turned into seconds: 0 gives 0.0,
  // 43200000 gives 43200.0, and 86399999 gives 86399.999, just short of a full day.
  const double offset =
      static_cast<double>(std::uniform_int_distribution<std::int64_t>(0, 86399999)(device)) / 1000.0;
  // Goes straight to the dictionary, since setDouble would take writeLock_ again through store.
  userDefaults_->setDouble(offset, VUZPersistedConfigMidnightOffset);
  userDefaults_->synchronize();
  return offset;
}

// ---- Synchronising --------------------------------------------------------------

void VUZPersistedConfig::scheduleSynchronizeToDisk() {
  // Nothing is armed once the shutdown has begun (see initWithSuiteName).
  if (dispatch::shutdown::hasBegun()) return;
  std::weak_ptr<VUZPersistedConfig> weak = weak_from_this();
  // Each call starts the delay over: writes at 0, 0.4 and 0.9 seconds leave one live timer, due at
  // 1.9 seconds. The callback holds the config weakly, so a waiting timer does not keep it alive.
  auto timer = dispatch::Timer::make(serialQueue_, kSynchronizeDelaySeconds, 0, [weak] {
    if (auto self = weak.lock()) self->synchronizeToDisk();
  });
  std::shared_ptr<dispatch::Timer> previous;
  {
    dispatch::MutexLock guard(lock_);
    // The exchange hands each replaced timer to exactly one caller, which cancels it after lock_
    // is released. When two threads arm at once, the timer stored last is the one left running.
    previous = std::exchange(synchronizeBlock_, std::move(timer));
  }
  if (previous) previous->cancel();
}

void VUZPersistedConfig::cancelScheduledSynchronize() {
  std::shared_ptr<dispatch::Timer> armed;
  {
    dispatch::MutexLock guard(lock_);
    // Moving the pointer out empties the slot, so a second cancel finds nothing to do and
    // isSynchronizeScheduled answers false at once.
    armed = std::move(synchronizeBlock_);
  }
  if (armed) armed->cancel();
}

bool VUZPersistedConfig::isSynchronizeScheduled() {
  dispatch::MutexLock guard(lock_);
  return synchronizeBlock_ && !synchronizeBlock_->isCancelled();
}

// Takes neither lock of this class, so it can run beside a write; without a dictionary it answers
// false.
bool VUZPersistedConfig::synchronizeToDisk() { return userDefaults_ && userDefaults_->synchronize(); }
