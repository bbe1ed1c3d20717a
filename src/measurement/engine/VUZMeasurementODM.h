#pragma once
// VUZMeasurementODM: on-device conversion measurement. Set-membership
// queries built by an outside client over the user's first-party data, their
// values and expiry, the group-ID query, and the outside conversion service
// with its fetches (the SBT value among them). The outside components are
// looked up by name (VUZOutsideComponents.h); the shipped build has none, so
// only their "absent" paths run. The code is in
// measurement/engine/VUZMeasurementODM*.cpp.
//
// The engine makes one with itself (VUZMeasurement); the engine's other
// parts and the event pipeline (VUZMeasurementEvents) call the operations
// they need directly, and it stores its user properties and its "_fx"
// events through the pipeline directly. What it keeps: the
// running set-membership context, the group-ID context, the conversion
// service once found and the SBT value. What it reads of the engine (its
// database and remote settings, which a start or a wipe makes again, its
// identity and load time) and what it asks the engine to do (diagnostics
// counts, the upload schedule) and the uploader (to take the engine's
// network and give it back) comes in as VUZMeasurementODMCalls.
//
// Threads. Everything runs on the worker queue and asserts it; completions
// of the outside components move there before they touch any state, holding
// the engine weakly (the `owner` given at construction): once it is gone
// they do nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "RarureUtilities/DUVNetwork.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "objc/Runtime.h"

class ANMPSMContext;
class VUZDatabase;
class VUZGroupContext;
class VUZIdentity;
class VUZMonitor;
class VUZPersistedConfig;
class VUZRemoteConfig;
class VUZScheduler;
class VUZMeasurementEvents;
class VUZMeasurementODM;

// What on-device measurement reads of the engine and asks it to do. Each is
// called on the worker queue while the engine lives.
struct VUZMeasurementODMCalls {
  // The engine's parts of this moment (none before the start made them).
  std::function<std::shared_ptr<VUZDatabase>()> database;
  std::function<std::shared_ptr<VUZRemoteConfig>()> remoteConfig;
  std::function<std::shared_ptr<VUZIdentity>()> identity;
  // Seconds since 1970: the engine's load time.
  std::function<double()> initTimestamp;
  // Counts a diagnostics signal (while the setting diagnosticsEnabled is on).
  std::function<void(const std::string& signal, const std::optional<std::string>& metadata)> incrementDiagnosticsSignal;
  // The engine's upload schedule.
  std::function<void()> updateSchedule;
  // The uploader's: a query takes the engine's network as it is sent, and
  // its reply gives it back (VUZUploader::takeNetwork).
  std::function<void()> takeNetwork;
  std::function<void()> releaseNetwork;
  // Queues work on the worker queue as the work item `blockID`, holding the engine weakly.
  std::function<void(const std::string& blockID, std::function<void(VUZMeasurementODM&)> work)> scheduleOnWorkerQueue;
};

class VUZMeasurementODM {
 public:
  // `owner`: the engine, held weakly by the completions of the outside
  // components; `loggerDelegate`: where the query networks' log lines go.
  VUZMeasurementODM(std::weak_ptr<void> owner, std::shared_ptr<VUZPersistedConfig> persistedConfig,
                    std::shared_ptr<VUZScheduler> scheduler, std::weak_ptr<DUVNetworkLoggerDelegate> loggerDelegate,
                    VUZMeasurementODMCalls calls);
  VUZMeasurementODM(const VUZMeasurementODM&) = delete;
  VUZMeasurementODM& operator=(const VUZMeasurementODM&) = delete;
  // Once, as the engine is made (the pipeline is made after this, with
  // this), before anything runs on the worker queue: the event pipeline that
  // stores its user properties and events, which the engine owns beside it.
  void setEvents(VUZMeasurementEvents& events) { events_ = &events; }

  // ---- Set-membership queries ----
  // At start: a fresh context when a client class exists (23253), else a
  // warning (23254) when earlier queries were counted.
  void checkPSMDependencyOnWorkerQueue();
  // Builds a client from the first usable identifier of the user data and
  // sends its query (23225), or refuses with the eligibility table's code.
  void initiateODM1ProtocolWithUserData(const ns::Dictionary& userData);
  // A re-engagement query from the cached inputs at a session start.
  void initiateODMSessionStartProtocolWithTimestamp(double timestamp);
  // Sends the context's query; a busy network object postpones it. One
  // query of a context is in flight at a time.
  void retrievePSMResponse(const std::shared_ptr<ANMPSMContext>& context);
  // The reply to the context's query sent with `client` (the body is outside
  // input, read by the client): counted in `countName` while the context is
  // current; 200, 204 and 304 without an error are a success, whose value
  // the client reads from the body (a non-empty one is stored as a match,
  // a session value when `isSessionValue`); anything else fails the attempt
  // (23228) and schedules its retry.
  void handlePSMResponse(const std::shared_ptr<ANMPSMContext>& context, const objc::Id& client,
                         const std::string& countName, bool isSessionValue,
                         const std::shared_ptr<ns::HTTPURLResponse>& response, const std::optional<ns::Data>& data,
                         const std::optional<ns::Error>& error);
  // Class "VUZPrivateSetMembershipClient" exists.
  static bool isVUZPrivateSetMembershipClientLinked();
  // The client class: "VUZPrivateSetMembershipClient", else
  // "ODCPrivateSetMembershipClient", else null.
  static objc::Class* PSMClientClass();
  // Ad storage not denied and the feature switch on.
  bool shouldAllowODMFeature();
  // A first-open match: the row "odm1_value", else the property "_psmvalue".
  bool ODM1ValueExists();
  // The eligibility table (each refusal logged at level 1), then the checks
  // of each kind of identifier.
  bool shouldRetrievePSMResponse();
  bool shouldRetrievePSMResponseWithEmailAddress(const std::string& emailAddress);
  bool shouldRetrievePSMResponseWithPhoneNumber(const std::string& phoneNumber);
  bool shouldRetrievePSMResponseWithHashedIdentifier(const std::string& hashedIdentifier);
  // Clients over an identifier, or over the cached inputs; null without a
  // class or an initialiser that fits.
  objc::Id PSMClientWithEmailAddress(const std::string& emailAddress);
  objc::Id PSMClientWithPhoneNumber(const std::string& phoneNumber);
  objc::Id PSMClientWithHashedEmailAddress(const std::string& hashedEmailAddress);
  objc::Id PSMClientWithHashedPhoneNumber(const std::string& hashedPhoneNumber);
  objc::Id PSMClientWithCachedInputs();
  void cachePSMInputsFromClient(const objc::Id& client);
  void clearCachedPSMInputs();
  // The client's URL with the count, app version, first-open minute, debug
  // key and session-start minute appended; none when the client gives none.
  std::optional<std::string> PSMRequestURL(const ANMPSMContext& context);
  // Sends the query held back while an upload had the network (the upload's
  // reply asks); false when none was.
  bool retrievePostponedPSMResponse();
  // Counts a failure and arms the retry, or ends the run at the limit (23231).
  void maybeSchedulePSMRetry(const std::shared_ptr<ANMPSMContext>& context);
  const std::shared_ptr<ANMPSMContext>& ODM1Context() const;
  void setODM1Context(std::shared_ptr<ANMPSMContext> context);

  // ---- Stored results and their expiry ----
  // A match: the session row, or the first-open row with "_psmvalue" and "_fx".
  void handlePSMValueOnWorkerQueue(const std::string& value, bool isSessionValue);
  // The count property + 1 (origin "auto").
  void incrementPSMCountOnWorkerQueueWithName(const std::string& name);
  // The row exists and was set at least 90 days from now, either way.
  bool isExpiredODMValueWithName(const std::string& name);
  // At start: expired set-membership rows and properties go; a match kept
  // only as a property is carried into its row.
  void maybeDeleteExpiredPSMValueOnWorkerQueue();

  // ---- The group-ID query ----
  // At most one completed query per day, over the cached hashed email.
  void initiateODMGroupIDProtocol();
  // "ODCPrivateSetMembershipGroupClient" or null.
  static objc::Class* PSMGroupClientClass();
  objc::Id PSMGroupClientWithCachedInputs();
  void handleODMGroupIDOnWorkerQueue(const std::string& groupID);
  const std::shared_ptr<VUZGroupContext>& ODM1GroupContext() const;
  void setODM1GroupContext(std::shared_ptr<VUZGroupContext> context);

  // ---- The conversion service ----
  // At start: the framework checks (a wrong combination raises on the main
  // queue, which ends the process), then the service lookup.
  void checkODM2DependencyOnWorkerQueue();
  void setupODM2ConversionService();
  // After a configuration fetch that did not fail, and at session starts.
  void updateAdsOnDeviceConversionMeasurement();
  void updateAdsOnDeviceConversionMeasurementForSession();
  void updateODFIDs();
  void updateODFAppInstallationID();
  void updateODFMatchingID();
  void updateAdsOnDeviceConversionGroupInfo();
  // The SBT value, while the setting SBTEnabled is on.
  void fetchSBT();
  // The data wipe: the service wipes its own data.
  void resetAndWipeAdsOnDeviceConversionData();
  // What each fetch's completion hands over (its work item).
  void handleAdsOnDeviceConversionValue(const std::optional<std::string>& value, const std::optional<ns::Error>& error);
  void handleAdsOnDeviceConversionSessionValue(const std::optional<std::string>& value,
                                               const std::optional<ns::Error>& error);
  void handleAdsOnDeviceConversionGroupInfoValue(const std::optional<std::string>& value,
                                                 const std::optional<ns::Error>& error);
  void handleODFAppInstallationID(const std::optional<std::string>& identifier);
  void handleODFMatchingID(const std::optional<std::string>& identifier, const std::optional<ns::Error>& error);
  void handleFetchSBTResult(std::int64_t value, const std::optional<ns::Error>& error);
  void migrateODM2Value();
  void migrateODM2ValueToCohort();
  void migrateODM2ValueFromPSMValueRADS();
  void logODFDeferredFirstOpenEventwithTimestamp(double timestamp);
  // "ODCConversionService" or null; whether it exists.
  static objc::Class* conversionServiceClass();
  static bool isAdsOnDeviceConversionLinked();
  // The class's shared instance when it adopts the service's protocol.
  static objc::Id conversionServiceFromReflection();
  // Linked, and the service's version (0 without one) is 10001 or more / below.
  bool isZudivaRedUvAzizurAdavizarazLinked();
  bool isAlphaAppAdsOnDeviceConversionLinked();
  bool areCommonConversionServiceConditionsSatisfied();
  bool isAdsOnDeviceConversionEnabled();
  bool isAdsOnDeviceConversionForSessionStartEnabled();
  bool isODFEnabled();
  static bool isODFSupported(const objc::Id& service);
  static bool isODMGroupInfoSupported(const objc::Id& service);
  static bool isSBTSupported(const objc::Id& service);
  const objc::Id& conversionService() const;
  void setConversionService(objc::Id service);

  // -1 until a value is fetched.
  std::int64_t sbtMicros() const;
  // The data wipe: a fresh set-membership and group-ID context, and no SBT value.
  void resetStateForWipe();

 private:
  void assertOnWorkerQueue() const;
  // NO in this build: requests never use a background session.
  bool shouldUseBackgroundSession() const { return false; }
  // What the engine answers and does (VUZMeasurementODMCalls), under the engine's names.
  std::shared_ptr<VUZDatabase> database() const { return calls_.database(); }
  std::shared_ptr<VUZRemoteConfig> remoteConfigInstance() const { return calls_.remoteConfig(); }
  std::shared_ptr<VUZIdentity> identity() const { return calls_.identity(); }
  double initTimestamp() const { return calls_.initTimestamp(); }
  void incrementOnWorkerQueueDiagnosticsSignal(const std::string& signal,
                                               const std::optional<std::string>& metadata) const {
    calls_.incrementDiagnosticsSignal(signal, metadata);
  }
  void updateSchedule() const { calls_.updateSchedule(); }
  void takeNetwork() const { calls_.takeNetwork(); }
  void releaseNetwork() const { calls_.releaseNetwork(); }
  void scheduleOnWorkerQueue(const std::string& blockID, std::function<void(VUZMeasurementODM&)> work) const {
    calls_.scheduleOnWorkerQueue(blockID, std::move(work));
  }
  // Sends a fetch of the conversion service whose completion hands its
  // values to `handle` on the worker queue, as the work item `blockID`; only
  // the completion's first call counts. A service that does not answer the
  // fetch is handled at once as an empty result.
  void fetchFromService(const objc::Id& service, const std::string& selector, objc::Args arguments,
                        const std::string& blockID, std::function<void(VUZMeasurementODM&, const objc::Args&)> handle);

  const std::weak_ptr<void> owner_;
  const std::shared_ptr<VUZPersistedConfig> persistedConfig_;
  const std::shared_ptr<VUZScheduler> scheduler_;
  const std::weak_ptr<DUVNetworkLoggerDelegate> loggerDelegate_;
  const VUZMeasurementODMCalls calls_;
  VUZMeasurementEvents* events_ = nullptr;

  std::shared_ptr<ANMPSMContext> ODM1Context_;
  std::shared_ptr<VUZGroupContext> ODM1GroupContext_;
  objc::Id conversionService_;
  std::int64_t sbtMicros_ = -1;
};
