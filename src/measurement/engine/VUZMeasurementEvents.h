#pragma once
// VUZMeasurementEvents: the engine's event pipeline. One storage
// transaction per event (lifetime value, daily limits, the real-time
// decision, the raw row and its metadata template). The user properties:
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
#include "measurement/engine/VUZEventRoad.h"
#include "measurement/engine/VUZRawEventTemplate.h"

class VUZDailyCounts;
class VUZDatabase;
class VUZEvent;
class VUZIdentity;
class VUZMeasurementEvents;
class VUZMeasurementODM;
class VUZPersistedConfig;
class VUZRemoteConfig;
class VUZSessionReporter;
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
  // Counts a diagnostics signal (only while the setting diagnosticsEnabled is on).
  virtual void incrementOnWorkerQueueByCount(std::int64_t count, const std::string& signal,
                                             const std::optional<std::string>& metadata) = 0;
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
  // The engine's database and session reporter (worker queue).
  const std::shared_ptr<VUZDatabase>* database = nullptr;
  const std::shared_ptr<VUZSessionReporter>* sessionReporter = nullptr;
  // On-device conversion measurement: its values and links go into the
  // metadata template.
  VUZMeasurementODM* onDeviceMeasurement = nullptr;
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

  // ==== The storage of one event, on the worker queue ====
  // The block of the event's transaction; false rolls it back whole. What
  // it wrote and leaves to do goes into `transaction`.
  bool storeEventInTransaction(const std::shared_ptr<VUZEvent>& event, VUZEventTransaction& transaction);

 private:
  friend class VUZMeasurementTestPeer;

  // ---- The storage transaction ----
  bool updateLifetimeValueWithEvent(const std::shared_ptr<VUZEvent>& event);
  // A purchase event's fingerprint: whether it is stored already (a
  // duplicate, level 4, 23141; a failed lookup is no duplicate), and storing
  // it (a failure: level 1, 23140, and the event is stored all the same).
  bool isStoredPurchaseFingerprint(const std::string& fingerprint, const ns::Dictionary& parameters);
  void storePurchaseFingerprint(const std::string& fingerprint, const ns::Dictionary& parameters);
  // Counts the event into the day's counters; whether it may be stored.
  bool shouldProcessEvent(const VUZEvent& event, VUZDailyCounts& dailyCounts, bool isPublicEvent, bool isNewEventType);
  bool isRealtimeEvent(VUZEvent& event, const VUZDailyCounts& dailyCounts);
  void maybeAddDebugAndRealtimeParameters(VUZEvent& event);
  // The aggregates row of a new name, the metadata template once per
  // fingerprint, room under the stored-events limit and the raw row; false
  // on any failure. What must outlast the transaction (the first-open flag
  // and count, "_fx") waits in `transaction` for its commit.
  // `nameIsKnown`: whether the name's aggregates row exists (the
  // transaction has just read it); none reads it.
  bool writeEvent(const std::shared_ptr<VUZEvent>& event, bool isPublicEvent, bool isRealtime,
                  VUZEventTransaction& transaction, std::optional<bool> nameIsKnown = std::nullopt);
  // The metadata template: everything true of the app, device, identifiers,
  // consent, the given user properties and the on-device values now, read as
  // plain facts; the message built from those facts alone; and the last one
  // built, kept as the writer of raw rows and used again while
  // the facts are equal (VUZRawEventTemplate.h).
  VUZRawEventTemplateFacts rawEventTemplateFacts(const std::vector<std::shared_ptr<VUZUserAttribute>>& userAttributes,
                                                 VUZRawEventTemplateSources& sources);
  static std::shared_ptr<ANMPBMeasurementBundle> rawEventTemplateFromFacts(const VUZRawEventTemplateFacts& facts,
                                                                           const VUZRawEventTemplateSources& sources);
  const VUZKeptRawEventTemplate& rawEventTemplateFor(const VUZRawEventTemplateFacts& facts,
                                                     const VUZRawEventTemplateSources& sources);

  // Off: every stored event builds its metadata template anew (tests compare both ways).
  void setRawEventTemplateReuseForTesting(bool reuse);
  // The session reporter's session has expired (no reporter: not expired).
  bool isSessionExpired();
  void assertOnWorkerQueue() const;

  VUZMeasurementEventsHost& host_;
  const VUZMeasurementEventsSources sources_;
  const std::shared_ptr<VUZDatabase>& database_;
  const std::shared_ptr<VUZPersistedConfig>& persistedConfig_;
  VUZMeasurementODM& onDeviceMeasurement_;
  // What the pipeline keeps from one event to the next (worker queue only).
  struct KeptBetweenEvents {
    // The raw-event metadata template built last, kept by the writer of raw
    // rows for the next event (VUZRawEventTemplate.h).
    VUZRawEventTemplateCache rawEventTemplates;
  };
  KeptBetweenEvents keptBetweenEvents_;
};
