#pragma once
// The remote measurement settings: every tunable value of the measurement SDK
// (the named accessors of VUZRemoteSettings), the endpoints, and what a
// fetched configuration says about single events, consent, data controls and
// event-editing programs.
//
// Settings travel as key and value strings. A parse keeps each string under
// its key; the first lookup of the key parses it (plain decimal text, read the
// same in every locale), converts it (times: whole milliseconds to seconds),
// checks the bounds the accessor gives, and caches the number, or the default
// when the text is no number or the number is out of bounds. A key the
// configuration does not name caches its default. Until the next parse or
// reset, every lookup of that key answers the cached number. Bounds are
// checked on the number as parsed, before it becomes an integer. The named
// accessors remember their answers besides (VUZRemoteSettings): a parse, a
// reset, cacheValue and a new copy of the experiment flags make them look
// again.
//
// maxBundlesCreatedPerIteration reads its count through the time lookup, so
// the server's number is divided by 1000 (5000 gives 5; 100 gives 0.1, below
// the minimum, so the default 100). Kept as it is: the values servers send
// for this key are set for that reading.
//
// The private set membership block of a configuration overrides the settings
// "measurement.psm_prefix_email", "measurement.psm_prefix_phone" and
// "measurement.psm_signin_delay"; its numbers are bounded like the settings'
// own (6-20, 6-18, 7-90), since their readers size hash prefixes by them.
//
// Endpoints: uploads go to TARVOLEN_ORIGIN_UPLOAD + "/a" when that variable is
// set (its scheme, host and port; no upload subdomain is put in front),
// otherwise to the built-in collection host, or to the second one when the
// app-data consent status is 3, with the configuration's upload subdomain in
// front of the host. The configuration is fetched from TARVOLEN_ORIGIN_CONFIG
// (else the first collection host) + "/config/app/<app ID>?platform=...&
// runtime_version=...&ziv_version=...", in that order. Both variables are read
// when the object is made.
//
// Experiments: given an experiments manager, the settings register with it
// as SDK "app_measurement" (version 121902, no default flags) and become its
// client's observer, on a notice queue of their own. Ten switches (the names
// in VUZRemoteConfigExperimentFlagNames) answer the flag's value while the
// copy of the flags holds one. The copy is taken at construction, after a
// successful activateNewSnapshot and when the manager has loaded the stored
// snapshots (which it does after the settings are made, so that the
// construction's copy holds only defaults after a restart): on that notice
// the settings do again what their construction did, activate what is
// pending and copy the flags.
//
// Thread-safety: every member may be called from any thread. A parse or a
// reset publishes each part whole: a reader sees the settings, the event
// rules or the consent part of one configuration, never a mix or an empty
// part in between. updateMeasurementConfig and measurementConfigFromDatabase
// belong on the measurement worker queue (they report a call on the main
// thread and carry on; beside that, the first binds the object's worker
// check, dispatch::SequenceChecker, and a debug build aborts when either
// is called on another queue).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/SequenceChecker.h"
#include "foundation/URL.h"
#include "foundation/Value.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/ANMEClient.h"
#include "measurement/storage/ANMESDKProperty.h"

class ANMEClient;
class ANMEManager;
class ANMPEventEditing;
class VUZDatabase;
class VUZPersistedConfig;

// The experiment flags that override a switch of the same purpose.
inline constexpr std::string_view VUZRemoteConfigExperimentFlagNames[] = {
    "deep_link_url_enabled",
    "passthrough_experiment_reporting_enabled",
    "psm_session_start_enabled",
    "odm2_session_start_enabled",
    "odm2_group_id_enabled",
    "odf_enabled",
    "sbt_enabled",
    "diagnostics_enabled",
    "app_config_diagnostics_enabled",
    "url_collection_enabled",
};
// The SDK name the settings register under with the experiments manager.
inline constexpr std::string_view VUZRemoteConfigExperimentSDKName = "app_measurement";

// Built-in origins, and the variables that replace them.
inline constexpr std::string_view kVUZCollectionOrigin = "https://measurement.vivodivu.tarvolen.net";
inline constexpr std::string_view kVUZSecondCollectionOrigin = "https://measurement-2.vivodivu.tarvolen.net";
inline constexpr char kVUZUploadOriginVariable[] = "TARVOLEN_ORIGIN_UPLOAD";
inline constexpr char kVUZConfigOriginVariable[] = "TARVOLEN_ORIGIN_CONFIG";
// Scheme, host and port of the URL an origin variable names (a literal IPv6
// host in brackets); empty when the variable is unset or names no absolute
// URL with a host. Any thread.
std::string VUZOriginFromEnvironment(const char* variable);

// Without an event config an event's sampling rate is 1; a configured rate
// outside [2, 65535] also reads as 1.
inline constexpr std::int32_t kVUZConfigEventSamplingRate = 1;
inline constexpr std::int32_t kVUZConfigEventSamplingRateMin = 2;
inline constexpr std::int32_t kVUZConfigEventSamplingRateMax = 65535;

inline constexpr std::string_view kVUZSSTServerInfoHeader = "x-sst-server-info";
inline constexpr std::string_view kVUZSSTUploadEnabledInfoKey = "RARURE_ANALYTICS_SST_UPLOAD_ENABLED";

class VUZRemoteConfig final : public VUZRemoteSettings,
                              public ANMEExperimentObserverDelegate,
                              public ANMESDKPropertyProviderDelegate,
                              public std::enable_shared_from_this<VUZRemoteConfig> {
  struct Token {};

 public:
  // The process-wide instance with no app ID and no database: it answers the
  // built-in defaults and never stores, loads or takes a configuration.
  static std::shared_ptr<VUZRemoteConfig> defaultInstance();

  // The measurement engine's instance. An empty app ID (level 1, code 29000)
  // or no database (level 1, code 29001) gives null. Loads and parses the
  // configuration stored in the database, when there is one. With an
  // experiments manager, registers with it first (see the top of this file).
  static std::shared_ptr<VUZRemoteConfig> initWithAppID(const std::string& appID,
                                                        const std::shared_ptr<VUZDatabase>& database,
                                                        std::shared_ptr<VUZPersistedConfig> persistedConfig = nullptr,
                                                        std::shared_ptr<ANMEManager> experimentManager = nullptr);
  // Unchecked: with a configuration it is taken as a fetched one
  // (updateMeasurementConfig), without one the stored one is loaded.
  static std::shared_ptr<VUZRemoteConfig> initWithAppIDMeasurementConfig(
      const std::string& appID, const std::shared_ptr<VUZDatabase>& database,
      const std::shared_ptr<ANMPBMeasurementConfig>& measurementConfig,
      std::shared_ptr<VUZPersistedConfig> persistedConfig = nullptr,
      std::shared_ptr<ANMEManager> experimentManager = nullptr);

  VUZRemoteConfig(Token, std::string appID, const std::shared_ptr<VUZDatabase>& database,
                  std::shared_ptr<VUZPersistedConfig> persistedConfig);
  ~VUZRemoteConfig() override;
  VUZRemoteConfig(const VUZRemoteConfig&) = delete;
  VUZRemoteConfig& operator=(const VUZRemoteConfig&) = delete;

  bool isDefaultInstance() const { return isDefaultInstance_; }
  const std::string& appID() const { return appID_; }

  // ---- Lookups ----
  ns::Value numberFromCacheWithKey(const std::string& key, const ns::Value& defaultValue, const ns::Value& maxValue,
                                   const ns::Value& minValue, const NumberBlock& block) override;
  std::optional<bool> experimentFlagValue(const std::string& flagName) const override;
  // The number a setting string holds: an optional sign, digits and an
  // optional fraction ("60000", "-900", "0.5"); an integer when it has no
  // fraction and fits 64 bits, else a double. Null for any other text; a
  // value that is no string also reports level 2, code 29018.
  static ns::Value numberFromString(const ns::Value& object);
  // Caches the value under the key and answers it. A null value or an empty
  // key is refused (level 5, code 29019) and answers null.
  ns::Value cacheValue(const ns::Value& value, const std::string& key);

  // ---- Configuration ----
  // Stores a fetched configuration, makes it the one in force and parses it.
  // False, with the configuration in force unchanged, for the default
  // instance (level 2, code 29002), no configuration (level 5, code 29003),
  // another app's configuration (level 2, code 29004) or a failed store
  // (level 1, code 29005, with the database's error when it gave one).
  bool updateMeasurementConfig(const std::shared_ptr<ANMPBMeasurementConfig>& config);
  // The two halves of updateMeasurementConfig, for a caller that stores the
  // configuration inside a transaction of its own: the store makes the same
  // checks and writes the database only (nothing in force changes, so a
  // rollback leaves the settings as they were); once the transaction has
  // committed, the publish makes the configuration the one in force and
  // parses it (a configuration the store would refuse changes nothing). The
  // publish keeps the message itself, not a copy: its caller must not change
  // it afterwards (updateMeasurementConfig publishes a copy).
  bool storeMeasurementConfig(const std::shared_ptr<ANMPBMeasurementConfig>& config);
  void publishMeasurementConfig(const std::shared_ptr<ANMPBMeasurementConfig>& config);
  // The stored configuration; null for the default instance (level 2, code
  // 29015), a failed read (level 2, code 29016) or none stored (level 7, code 29017).
  std::shared_ptr<ANMPBMeasurementConfig> measurementConfigFromDatabase();
  // Fills the caches from a configuration, section by section: settings,
  // event configs, the event editor (when it carries programs), data
  // controls, consent and the private set membership numbers. Nothing
  // changes for a configuration without a settings list (level 2, code
  // 29012) or of another app. A configuration that carries programs gets a
  // new event editor offering the modules "internal.remoteConfig" (the
  // settings in force, as text), "internal.appMetadata" and "internal.logger"
  // (lines to the monitor, code 24005), with its first program loaded (level
  // 7, code 29027, with the number of programs); later programs are not
  // loaded. A program that fails to load drops the event editor (level 1,
  // code 29026); the sections after it are parsed all the same.
  void parseRemoteConfigFromMeasurementConfig(const std::shared_ptr<ANMPBMeasurementConfig>& config);
  // The configuration in force (a copy), or null.
  std::shared_ptr<ANMPBMeasurementConfig> measurementConfig() const;

  // ---- Per-event rules ----
  // The config cached under the event's name (its internal name when it has
  // one); null when none. An empty name reports level 5, code 29006. The
  // object is shared: read it, do not change it.
  std::shared_ptr<ANMPBEventConfig> eventConfigWithName(const std::string& eventName) const;
  // True when the event's config says so; else the blocklist switch of the
  // event's class (blocklistPublic for a public name, blocklistInternal for another).
  bool isEventBlocklisted(const std::string& eventName);
  bool isEventCustomConversion(const std::string& eventName) const;
  bool eventHasSamplingRate(const std::string& eventName) const;
  std::int32_t samplingRateForEvent(const std::string& eventName) const;

  // ---- Consent, data controls, event editing (copies) ----
  std::vector<std::string> dataControls() const;
  // Consent type name -> consent status name.
  std::map<std::string, std::string> consentDefaults() const;
  // Consent type name -> the consent type name it follows.
  std::map<std::string, std::string> consentDelegations() const;
  std::map<std::string, std::string> regionalDefaults() const;
  std::set<std::string> corePlatformServices() const;
  bool isDMARegion() const;
  // The editor of the last configuration that carried programs, when its
  // first program loaded; null otherwise. It is not thread-safe: the
  // measurement worker queue alone runs events through it.
  std::shared_ptr<ANMPEventEditing> eventEditing() const;

  // ---- Configuration facts and endpoints ----
  // Field 1 of the configuration in force; -1 without one or without the field.
  std::int64_t version() const;
  // The experiments manager's activated experiment IDs (as bundles carry
  // them, uint32), then, while passthroughExperimentReportingEnabled, the
  // configuration's that are not among them.
  std::vector<std::int64_t> experimentIDs();
  std::optional<std::string> uploadSubdomain() const;
  // An upload subdomain is used only when it is a host name's beginning
  // (letters, digits, "-" and inner dots); any other text is ignored.
  std::optional<ns::URL> uploadURL() const;
  // Null for an empty app ID (level 2, code 29021) or platform (level 2, code 29010).
  std::optional<ns::URL> remoteConfigURLWithPlatform(const std::string& platform, std::int64_t SDKVersion,
                                                     std::int64_t runtimeVersion) const;
  // Server-side tagging. Its endpoint is taken only as an https URL, or as
  // http to this machine's loopback (the local services); another one is
  // absent (level 2, code 29028), and server-side tagging is then off. The
  // header value is taken only as a valid header field value (no line break
  // or other control character); another one is absent (level 2, code 29029).
  bool SSTUploadEnabled();
  std::optional<ns::URL> SSTUploadURL() const;
  std::optional<ns::Dictionary> SSTUploadHTTPHeaders() const;
  // Seconds since 1970 of the last stored fetch; 0 when none (or for the
  // default instance, level 2, code 29008; a failed read: level 4, code 29009).
  double lastRemoteConfigUpdateTimestamp();
  // At least remoteConfigCacheTimeInterval between now and the last fetch, in
  // either direction. False for the default instance (level 2, code 29007).
  bool isExpired();

  // Empties every cache, drops the configuration in force (except on the
  // default instance) and makes the region a DMA region again. The event
  // editor stays. The experiments manager drops its snapshots.
  void reset();

  // ---- Experiments ----
  // Activates the snapshot the client was told of, then copies the flags.
  // NO without such a snapshot, or when the activation failed (level 2, code
  // 29024; a later call tries again).
  bool activateNewSnapshot();
  // Copies the ten flags from the client; a flag the client has no value for is dropped.
  void updateCachedExperimentFlags();
  const std::shared_ptr<ANMEClient>& experimentClient() const { return experimentClient_; }

  // ANMEExperimentObserverDelegate
  bool implementsClientDidReceiveNewSnapshot() const override { return true; }
  void clientDidReceiveNewSnapshot(const std::shared_ptr<ANMEClient>& client) override;
  void clientDidReceiveFetchError(const std::shared_ptr<ANMEClient>& client, const ns::Error& error) override;
  // Yes exactly when the measurement engine exists and is enabled.
  std::optional<bool> shouldFetchExperimentsForClient(const std::shared_ptr<ANMEClient>& client) override;
  void clientDidLoadStoredSnapshots(const std::shared_ptr<ANMEClient>& client) override;
  dispatch::QueuePtr queue() const override { return experimentQueue_; }

  // The rollout bucket of an app instance ID for server-side tagging uploads: 0-99.
  static std::uint64_t SSTRolloutBucket(const std::optional<std::string>& appInstanceID);

 private:
  class SettingsCache;
  struct Parsed;

  std::shared_ptr<VUZDatabase> database() const;
  std::shared_ptr<const Parsed> currentParsed() const;
  std::shared_ptr<ANMPBSstSetting> SSTSetting() const;
  // Makes the message the configuration in force; nothing here changes it.
  void adopt(std::shared_ptr<ANMPBMeasurementConfig> config);
  // Registers with the manager (construction's steps 2 to 4).
  void attachExperimentManager(std::shared_ptr<ANMEManager> manager);
  // Activates what the client holds pending and copies the flags.
  void activateLatestSnapshotAndUpdateFlags();

  const bool isDefaultInstance_;
  const std::string appID_;
  const std::weak_ptr<VUZDatabase> database_;
  const std::shared_ptr<VUZPersistedConfig> persistedConfig_;
  const std::string uploadOrigin_;  // from the environment; empty: the built-in ones
  const std::string configOrigin_;
  // Stable for the object's life: an event editor's module reads it too.
  const std::shared_ptr<SettingsCache> settings_;

  mutable dispatch::Mutex mutex_;
  std::shared_ptr<ANMPBMeasurementConfig> config_ TV_GUARDED_BY(mutex_);
  std::shared_ptr<const Parsed> parsed_ TV_GUARDED_BY(mutex_);  // replaced whole
  std::shared_ptr<ANMPEventEditing> eventEditing_ TV_GUARDED_BY(mutex_);
  std::map<std::string, bool> experimentFlags_ TV_GUARDED_BY(mutex_);
  std::atomic<bool> hasExperimentFlags_{false};  // experimentFlags_ is not empty

  // Set once, by the factory, before the object is handed out.
  std::shared_ptr<ANMEManager> experimentManager_;
  std::shared_ptr<ANMEClient> experimentClient_;
  dispatch::QueuePtr experimentQueue_;
  dispatch::Mutex snapshotMutex_;
  bool hasNewSnapshot_ TV_GUARDED_BY(snapshotMutex_) = false;
  dispatch::SequenceChecker workerSequence_;  // the database's part
};
