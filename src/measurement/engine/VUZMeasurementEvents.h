#pragma once
// VUZMeasurementEvents: the engine's event pipeline. The user properties:
// stored and removed within their limits, with the user ID's stitching token
// and "_lair", and read back for the entry class.
//
// The engine (VUZMeasurement) makes one with what it reads
// (VUZMeasurementEventsSources) and the few things it asks of the engine
// (VUZMeasurementEventsHost), and reaches the engine through nothing else.
//
// Threads. The operations under "Any thread" queue their work on the worker
// queue (holding the engine weakly, through the host: nothing once it is
// gone) and do nothing more; every other operation runs on the worker queue
// and asserts it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/Dispatch.h"
#include "foundation/Value.h"

class VUZDatabase;
class VUZIdentity;
class VUZMeasurementEvents;
class VUZPersistedConfig;
class VUZRemoteConfig;
class VUZUserAttribute;

// What the pipeline asks of the engine that made it. Each runs on the worker
// queue unless it says otherwise.
class VUZMeasurementEventsHost {
 public:
  // ---- What it reads: the components the engine's start makes (none before it) ----
  // Any thread.
  virtual std::shared_ptr<VUZRemoteConfig> remoteConfigInstance() const = 0;
  virtual std::shared_ptr<VUZIdentity> identity() const = 0;

  // ---- What it asks ----
  // Enabled, or being enabled by the start now running.
  virtual bool isEnabledOnWorkerQueue() const = 0;
  // Any thread: queues the work item `blockID`, holding the engine weakly
  // (the work does nothing once it is gone), in its entry call's place.
  virtual void scheduleOnWorkerQueue(const std::string& blockID, std::function<void(VUZMeasurementEvents&)> work) = 0;
  // The consent's ad personalization follows a "_npa" value being stored
  // (`generation`: the decision the value echoes).
  virtual void updateAdPersonalizationConsentFromNPAValue(const ns::Value& npa,
                                                          std::optional<std::uint64_t> generation) = 0;

 protected:
  ~VUZMeasurementEventsHost() = default;
};

// What the pipeline reads, given at creation: what never changes, and where
// the engine keeps what its start makes (none before it), read there each
// time on the worker queue.
struct VUZMeasurementEventsSources {
  dispatch::QueuePtr workerQueue;
  std::shared_ptr<VUZPersistedConfig> persistedConfig;
  // The engine's database (worker queue).
  const std::shared_ptr<VUZDatabase>* database = nullptr;
};

class VUZMeasurementEvents {
 public:
  VUZMeasurementEvents(VUZMeasurementEventsHost& host, VUZMeasurementEventsSources sources);
  VUZMeasurementEvents(const VUZMeasurementEvents&) = delete;
  VUZMeasurementEvents& operator=(const VUZMeasurementEvents&) = delete;

  // ==== User properties ====

  // ---- Any thread ----
  // Each queues its worker operation. `consentGeneration`: the ad
  // personalization decision a "_npa" value echoes
  // (VUZConsentSettingsUtil::takeAdPersonalizationGeneration).
  void setUserAttribute(const std::shared_ptr<VUZUserAttribute>& userAttribute,
                        std::optional<std::uint64_t> consentGeneration = std::nullopt);
  void removeUserAttribute(const std::shared_ptr<VUZUserAttribute>& userAttribute);
  // The callbacks run once, on the default-priority global queue, once the
  // worker has read (also after an error: none, or an empty dictionary), or
  // with that answer when the worker's item never runs (the end closed the
  // worker queue first, the engine is gone).
  void userAttributeWithName(const std::string& name,
                             std::function<void(const std::shared_ptr<VUZUserAttribute>&)> callback);
  void userPropertiesIncludingInternal(bool includeInternal, std::function<void(const ns::Dictionary&)> callback);
  // 25 for every non-empty origin, asynchronously on the default-priority global queue.
  void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(std::int32_t)> callback);
  // The Info.plist's "RARURE_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED"
  // when it is a number, else yes.
  bool shouldAllowAdNetworkRegistration();

  // ---- On the worker queue ----
  // Whether the property was stored (not while disabled: level 7, 23081).
  bool setUserAttributeOnWorkerQueue(const std::shared_ptr<VUZUserAttribute>& userAttribute,
                                     std::optional<std::uint64_t> consentGeneration = std::nullopt);
  // Not while disabled (level 7, 23076).
  void removeUserAttributeOnWorkerQueue(const std::shared_ptr<VUZUserAttribute>& userAttribute);
  // Whether the property was stored: the limits of its origin, the user
  // ID's stitching token and "_lair", the consent "_npa" echoes.
  bool setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<VUZUserAttribute>& userAttribute,
                                              std::optional<std::uint64_t> consentGeneration = std::nullopt);
  // Stores "_lair" once a user ID is stored; answers whether it did. Called
  // inside an event's transaction: the identity's flag is cleared by the
  // writer once that transaction commits, so a rolled-back event leaves the
  // flag for the next one.
  bool setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  bool hasUserPropertyUserIDOnWorkerQueue();
  // A stored user property, errors ignored.
  std::shared_ptr<VUZUserAttribute> storedUserAttribute(const std::string& name);

 private:
  void assertOnWorkerQueue() const;

  VUZMeasurementEventsHost& host_;
  const VUZMeasurementEventsSources sources_;
  const std::shared_ptr<VUZDatabase>& database_;
};
