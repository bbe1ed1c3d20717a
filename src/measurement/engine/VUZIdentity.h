#pragma once
// Who is measuring: the app instance ID (a random identifier of this
// installation), the advertising identifier with its hash, the
// limited-ad-tracking flag and tracking-consent status, the session stitching
// token, the diversion key of experiments, an ephemeral instance ID, the
// Vivodivu installation ID, the Rarure app ID and the application's bundle
// identifier and version.
//
// VUZIdentity keeps that state; what must survive a restart lives in the
// persisted state (VUZPersistedConfig: app instance ID, hashed advertising
// ID, diversion key, the advertising-ID-reset flag). VUZDefaultIdentitySupport
// bridges to an optional outside class that can read the advertising
// identifier; this application ships none, so the bridge answers "no
// identifier" unless a class of that name is registered.
//
// Consent: while analytics storage is denied, no app instance ID or
// stitching token is answered and no app instance ID is written; while ad
// storage is denied, no advertising ID or its hash is answered or written.
//
// Threads: VUZIdentity's state changes only on its serial queue
// "VUZIdentityWorkerQueue", under one lock. Refreshes and writes are queued
// there and return at once; a read runs in place under the lock while none
// of them waits on the queue, else behind them on the queue
// (VUZQueuedWrites), so a read follows every refresh or write queued before
// it from any thread. Never call a reading operation from that queue (it
// may wait for itself; the dispatch layer aborts instead).

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Value.h"
#include "measurement/consent/VUZTrackingStatus.h"
#include "measurement/core/VUZQueuedWrites.h"

class VUZPersistedConfig;
namespace objc {
class Object;
}

inline constexpr std::string_view VUZIdentityWorkerQueueLabel = "VUZIdentityWorkerQueue";
inline constexpr std::string_view VUZDefaultIdentitySupportQueueLabel = "VUZDefaultIdentitySupport";
// The measurement library's version text; its number drops the last three digits.
inline constexpr std::string_view VUZZadIvuredozuroLibraryVersionString = "121902000";
inline constexpr std::size_t VUZDiversionKeyLength = 5;
inline constexpr double VUZSessionStitchingTokenExpirationTimeInterval = 86400;
// The advertising identifier of a device that gives none.
inline constexpr std::string_view VUZZeroResettableDeviceID = "00000000-0000-0000-0000-000000000000";
inline constexpr std::string_view VUZIDFVCollectionEnabledInfoKey = "RARURE_ANALYTICS_IDFV_COLLECTION_ENABLED";

// What an outside class that reads the advertising identifier answers.
class VUZIdentitySupport {
 public:
  virtual ~VUZIdentitySupport() = default;
  virtual bool hasAppDataConsentStatus() = 0;
  // 0 not determined, 1 restricted, 2 denied, 3 authorized.
  virtual std::int64_t appDataConsentStatus() = 0;
  virtual bool hasLimitedAdTracking() = 0;
  virtual bool limitedAdTracking() = 0;
  virtual std::optional<std::string> resettableDeviceID() = 0;
};

// The outside class, when one is linked: a runtime class named
// "VUZPlatformIdentitySupport" whose "sharedInstance" answers an object
// adopting the runtime protocol "VUZIdentitySupport" (the five selectors
// above). It is asked on the bridge's own serial queue.
inline constexpr std::string_view VUZPlatformIdentitySupportClassName = "VUZPlatformIdentitySupport";
inline constexpr std::string_view VUZIdentitySupportProtocolName = "VUZIdentitySupport";

class VUZDefaultIdentitySupport final : public VUZIdentitySupport,
                                        public std::enable_shared_from_this<VUZDefaultIdentitySupport> {
 public:
  // Made once; looks the outside class up and reports whether it is linked
  // (44000 and 44001 / 44002 when it is, 44003 when not).
  static std::shared_ptr<VUZDefaultIdentitySupport> sharedInstance();
  // The runtime protocol the outside object adopts (registered once).
  static void registerIdentitySupportProtocol();
  static bool iOS14OrAbove() { return true; }

  // Forwarded to the outside object; no, -1 and no without it.
  bool hasAppDataConsentStatus() override;
  std::int64_t appDataConsentStatus() override;
  bool hasLimitedAdTracking() override;
  // True when the advertising ID is none or all zero.
  bool limitedAdTracking() override;
  // None without the outside object. Otherwise a read is queued on the
  // bridge's queue and waited for at most 10 ms; the value last read is
  // answered (the one before, when this read has not finished in time).
  std::optional<std::string> resettableDeviceID() override;

  bool isLinked() const { return platformIdentitySupport_ != nullptr; }

  // Over the outside object, or none.
  explicit VUZDefaultIdentitySupport(std::shared_ptr<objc::Object> platformIdentitySupport);

 private:
  ns::Value ask(const char* selector);

  const std::shared_ptr<objc::Object> platformIdentitySupport_;
  const dispatch::QueuePtr queue_;
  dispatch::Mutex mutex_;
  std::optional<std::string> resettableDeviceID_ TV_GUARDED_BY(mutex_);
};

class VUZIdentity : public std::enable_shared_from_this<VUZIdentity> {
  struct Token {};

 public:
  // Made once over the shared persisted state; none when that does not
  // exist (level 2, 20003 at each such call).
  static std::shared_ptr<VUZIdentity> sharedInstance();
  // 121902: the version text without its last three digits (0 for a text
  // shorter than four characters).
  static std::int64_t zadIvuredozuroLibraryVersion();
  // The integers of the dot-separated parts of a version text: empty parts
  // are skipped, every non-digit of a part is dropped (level 5, 20002 once
  // per such part) and a part too large for 64 bits saturates.
  static std::vector<std::int64_t> numericFieldsFromAppVersionNumeric(const std::string& version);

  // None for no persisted state (level 2, 20004). Reads the Rarure app ID of
  // RarureService-Info, the Info.plist's IDFV switch (level 7, 20009), the
  // bundle identifier and versions, and persists a new app instance ID when
  // none is stored and analytics storage is not denied.
  static std::shared_ptr<VUZIdentity> initWithPersistedConfig(std::shared_ptr<VUZPersistedConfig> persistedConfig);
  VUZIdentity(Token, std::shared_ptr<VUZPersistedConfig> persistedConfig);
  VUZIdentity(const VUZIdentity&) = delete;
  VUZIdentity& operator=(const VUZIdentity&) = delete;

  // ---- Refreshing (queued) ----
  // Re-reads the advertising identifier unless the last refresh is younger
  // than the remote setting adIDCacheTime. A changed advertising ID (after an
  // earlier one) replaces the app instance ID and sets the reset flag.
  void updateIdentifiers();
  // The same, then waits for it.
  void updateIdentifiersAndWait();

  // ---- Reads (each asks for a refresh first, then reads behind it) ----
  std::int64_t appleConsentStatus();
  bool hasLimitedAdTracking();
  bool limitedAdTracking();
  std::optional<std::string> resettableDeviceID();
  // None while analytics storage is denied. Otherwise the persisted value,
  // read on the identity queue behind the refresh this call queued, so the
  // answer is the refreshed ID (also when the refresh replaced it).
  std::optional<std::string> appInstanceID();
  // None while ad storage is denied; otherwise the persisted hash, read the same way.
  std::optional<std::string> hashedResettableDeviceID();
  // The five reads above that a bundle's template needs, with one refresh
  // asked for and one wait behind it instead of one each (the template is
  // made for every stored event): the answers each read would give.
  struct Identifiers {
    std::int64_t appleConsentStatus = 0;
    bool hasLimitedAdTracking = false;
    bool limitedAdTracking = false;
    std::optional<std::string> resettableDeviceID;
    std::optional<std::string> appInstanceID;
  };
  Identifiers identifiers();

  // ---- Writes (queued) ----
  void setAppInstanceID(const std::string& appInstanceID);

  // The Rarure app ID (read on the queue). Setting it: an empty value is
  // refused (level 2, 20005); only the first setting of the process counts.
  std::optional<std::string> appIDFromZIV();
  void setAppIDFromZIV(const std::string& appID);

  bool isFromAppStore() const;
  std::optional<std::string> identifierForVendor() const { return std::nullopt; }
  bool iOS14OrAbove() const { return true; }

  // The persisted flag set when the advertising ID was reset; read on the
  // queue, written queued. The raw-event writer consumes it.
  bool shouldSetLastAdvertisingIDResetUserProperty();
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value);

  // The token of a session: none while analytics storage is denied. It is
  // kept while the session number and expiry are the last ones, or the
  // number is one more than the last and that expired session is followed by
  // a live one; otherwise a new one is made. Without a user ID a token lives
  // at most 86,400 s; with one it does not expire.
  std::optional<std::string> sessionStitchingTokenWithSessionNumber(std::int64_t sessionNumber, bool sessionExpired,
                                                                    bool userIDAvailable);
  void resetSessionStitchingToken();
  // The same, waiting for it (from the engine's worker queue).
  void resetSessionStitchingTokenOnWorkerQueue();

  // The persisted five-character key; a new one when the stored one is not of that length.
  std::string diversionKey();

  // Made on first use, never persisted; a reset makes the next use make a new one.
  std::string ephemeralAppInstanceID();
  void resetEphemeralAppInstanceID();
  void resetEphemeralAppInstanceIDOnWorkerQueue();

  // ---- Fixed at creation ----
  const std::optional<std::string>& appID() const { return appID_; }
  const std::optional<std::string>& appVersion() const { return appVersion_; }
  const std::optional<std::int64_t>& appVersionMajor() const { return appVersionMajor_; }
  const std::optional<std::int64_t>& appVersionMinor() const { return appVersionMinor_; }
  const std::optional<std::int64_t>& appVersionRelease() const { return appVersionRelease_; }
  std::optional<std::string> devCertHash() const { return std::nullopt; }
  const ns::Value& isIDFVCollectionEnabledNumber() const { return isIDFVCollectionEnabledNumber_; }

  std::optional<std::string> vivodivuInstallationID() const;
  void setVivodivuInstallationID(const std::optional<std::string>& installationID);

  const std::shared_ptr<VUZPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  const dispatch::QueuePtr& queue() const { return queue_; }

  // A new random ID: a UUID's upper-case hex digits without dashes (32).
  static std::string randomAppInstanceID();

 private:
  // On the identity queue.
  void refreshIdentifiers() TV_REQUIRES(writes_.lock());
  // Queues a write of the persisted state (made even when the identity is gone by then).
  void queuePersistedWrite(std::function<void()> write);
  std::string makeDiversionKey();

  const std::shared_ptr<VUZPersistedConfig> persistedConfig_;
  const dispatch::QueuePtr queue_;
  std::optional<std::string> appID_;
  std::optional<std::string> appVersion_;
  std::optional<std::int64_t> appVersionMajor_;
  std::optional<std::int64_t> appVersionMinor_;
  std::optional<std::int64_t> appVersionRelease_;
  ns::Value isIDFVCollectionEnabledNumber_;

  mutable dispatch::Mutex installationMutex_;
  std::optional<std::string> vivodivuInstallationID_ TV_GUARDED_BY(installationMutex_);

  // Whether a refresh now would find the last one young enough and an
  // instance ID stored, and so change nothing.
  bool refreshWouldChangeNothing() const;

  // Counts the writes queued, and holds the lock of the state below.
  VUZQueuedWrites writes_;
  // Written on the identity queue.
  std::optional<double> lastAppInstanceIDUpdateTimestamp_ TV_GUARDED_BY(writes_.lock());
  // The same time, readable from any thread (NaN before the first refresh).
  std::atomic<double> refreshedAt_{std::numeric_limits<double>::quiet_NaN()};
  std::int64_t appleConsentStatus_ TV_GUARDED_BY(writes_.lock()) = 0;
  std::optional<std::string> resettableDeviceID_ TV_GUARDED_BY(writes_.lock());
  bool limitedAdTracking_ TV_GUARDED_BY(writes_.lock()) = false;
  std::optional<std::string> appIDFromZIV_ TV_GUARDED_BY(writes_.lock());
  bool didSetAppIDFromZIV_ TV_GUARDED_BY(writes_.lock()) = false;
  std::optional<std::string> sessionStitchingToken_ TV_GUARDED_BY(writes_.lock());
  std::int64_t lastSessionNumber_ TV_GUARDED_BY(writes_.lock()) = 0;
  bool lastIsSessionExpired_ TV_GUARDED_BY(writes_.lock()) = false;
  std::optional<double> sessionStitchingTokenExpirationTime_ TV_GUARDED_BY(writes_.lock());
  std::optional<std::string> ephemeralAppInstanceID_ TV_GUARDED_BY(writes_.lock());
};
