/*
 * Keeps the identifiers of this installation and the tokens derived from random IDs, and bridges
 * to an outside identity class that is looked up by name at run time. Reads of refreshed values
 * first ask for a refresh, which combines the bridge's answers with consent and the remote
 * settings. The refresh stores the app instance ID and a hash of the advertising ID in the
 * persisted config, and the rest in members. Changes to that state are announced with
 * writes_.queued() and made through writes_.apply() on the identity's serial queue; reads go
 * through writes_.read() with the same queue.
 */
#include "measurement/engine/VUZIdentity.h"

#include <cmath>
#include <limits>
#include <utility>

#include "dispatch/Shutdown.h"
#include "measurement/core/VUZShutdown.h"
#include "foundation/Bundle.h"
#include "foundation/Date.h"
#include "foundation/UUID.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/ANMAEU.h"
#include "measurement/core/VUZDigest.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/engine/VUZRarureServiceFileUtil.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "objc/Runtime.h"
#include "foundation/SharedInstance.h"

namespace {

// Where the linking messages send the reader for the advertising identifier's framework.
const char* const kIdentitySupportHelpLink = "https://vivodivu.tarvolen.net/docs/analytics/identity-support";
// Ten milliseconds. A refresh may wait this long twice, once for the limited-tracking answer and
// once for the ID itself, and it does so on the identity's queue.
constexpr double kResettableDeviceIDWaitSeconds = 0.010;


// An absent identifier is not an all-zero one; callers that care about absence test for it
// themselves.
bool isAllZeroDeviceID(const std::optional<std::string>& identifier) {
  return identifier && *identifier == VUZZeroResettableDeviceID;
}

// Empty text counts as digits, so a caller for whom that matters must rule it out first.
bool isDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The integer of a run of digits, saturating at the largest 64-bit value.
std::int64_t saturatedInteger(const std::string& digits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value 922337203685477580,
    // digit 7 still fits and gives exactly the maximum; digit 8 makes the limit
    // 922337203685477579, so the maximum is answered instead of overflowing.
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

// An entry that is present but not a string is treated like a missing one.
std::optional<std::string> stringInfo(const ns::Bundle& bundle, const std::string& key) {
  const ns::Value value = bundle.objectForInfoDictionaryKey(key);
  if (const std::string* text = value.ifString()) return *text;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// The bridge to an outside identity class

void VUZDefaultIdentitySupport::registerIdentitySupportProtocol() {
  static std::once_flag once;
  std::call_once(once, [] {
    objc::Protocol* protocol = objc::objc_allocateProtocol(VUZIdentitySupportProtocolName);
    if (!protocol) return;  // registered by someone else already
    for (const char* selector :
         {"hasAppDataConsentStatus", "appDataConsentStatus", "hasLimitedAdTracking", "limitedAdTracking",
          "resettableDeviceID"}) {
      objc::protocol_addMethodDescription(protocol, selector, "", true, true);
    }
    // Registration comes last because a protocol takes no more methods once it is registered.
    objc::objc_registerProtocol(protocol);
  });
}

std::shared_ptr<VUZDefaultIdentitySupport> VUZDefaultIdentitySupport::sharedInstance() {
  static auto* shared = new ns::SharedInstance<VUZDefaultIdentitySupport>("VUZDefaultIdentitySupport", [] {
    // Must come before the conformance test below, which looks the protocol up by name.
    registerIdentitySupportProtocol();
    objc::Id platform;
    if (objc::Class* cls = objc::objc_getClass(VUZPlatformIdentitySupportClassName)) {
      const objc::Id classObject = objc::classObject(cls);
      if (objc::respondsToSelector(classObject, "sharedInstance")) {
        objc::Id candidate = objc::idValue(objc::objc_msgSend(classObject, "sharedInstance"));
        // An object that does not conform is dropped. The bridge is then built without an outside
        // object, and ask answers an empty value to every question.
        if (objc::conformsToProtocol(candidate, objc::objc_getProtocol(VUZIdentitySupportProtocolName))) {
          platform = std::move(candidate);
        }
      }
    }
    auto support = std::make_shared<VUZDefaultIdentitySupport>(platform);
    if (support->isLinked()) {
      VUZMeasurementMonitor().logWithLevel(7, 44000, "DivoraRivUdevovezideIdentitySupport dependency is linked.");
      if (support->hasLimitedAdTracking()) {
        VUZMeasurementMonitor().logWithLevel(7, 44001, "The AdSupport Framework is linked.");
      } else {
        VUZMeasurementMonitor().logWithLevel(4, 44002,
                               std::string("The AdSupport Framework is not currently linked. Some features will not "
                                           "function properly. Learn more at ") +
                                   kIdentitySupportHelpLink);
      }
    } else {
      VUZMeasurementMonitor().logWithLevel(4, 44003,
                             "DivoraRivUdevovezideIdentitySupport dependency is not currently linked. IDFA will not be "
                             "accessible.");
    }
    return support;
  });
  return shared->get();
}

// The serial queue carries the advertising ID reads, so that an outside object that blocks there
// holds up this queue and costs the caller only its bounded wait.
VUZDefaultIdentitySupport::VUZDefaultIdentitySupport(std::shared_ptr<objc::Object> platformIdentitySupport)
    : platformIdentitySupport_(std::move(platformIdentitySupport)),
      queue_(dispatch::Queue::serial(VUZDefaultIdentitySupportQueueLabel, dispatch::QoS::Utility)) {}

// Puts every question to the outside object. No object, a missing method and a raised
// ns::Exception all give an empty value, so the callers need no handling of their own.
ns::Value VUZDefaultIdentitySupport::ask(const char* selector) {
  if (!platformIdentitySupport_ || !objc::respondsToSelector(platformIdentitySupport_, selector)) return {};
  try {
    return objc::objc_msgSend(platformIdentitySupport_, selector);
  } catch (const ns::Exception&) {
    // An outside object that raises answers nothing.
    return {};
  }
}

bool VUZDefaultIdentitySupport::hasAppDataConsentStatus() { return objc::boolValue(ask("hasAppDataConsentStatus")); }

// Answers -1 for no object or an answer that is not an integer; refreshIdentifiers maps that to
// the unknown status.
std::int64_t VUZDefaultIdentitySupport::appDataConsentStatus() {
  if (!platformIdentitySupport_) return -1;
  const ns::Value status = ask("appDataConsentStatus");
  return status.isInteger() ? status.asInteger() : -1;
}

bool VUZDefaultIdentitySupport::hasLimitedAdTracking() { return objc::boolValue(ask("hasLimitedAdTracking")); }

// No identifier counts as limited, just as the all-zero one does. A first read that comes too late
// therefore also answers true until the value has arrived.
bool VUZDefaultIdentitySupport::limitedAdTracking() {
  const auto identifier = resettableDeviceID();
  return !identifier || isAllZeroDeviceID(identifier);
}

std::optional<std::string> VUZDefaultIdentitySupport::resettableDeviceID() {
  if (!platformIdentitySupport_) return std::nullopt;
  // The outside object may block; a caller waits a few milliseconds at most
  // and takes the value of an earlier read when this one is late.
  auto done = std::make_shared<dispatch::Semaphore>(0);
  // The block shares ownership of the semaphore because the caller may have stopped waiting and
  // returned before the signal. It holds the bridge only weakly, so a pending read does not keep
  // it alive.
  queue_->async([weakSelf = weak_from_this(), done] {
    const auto self = weakSelf.lock();
    if (!self) return;
    // Asked before mutex_ is taken: under the lock, a slow answer would hold the caller at its own
    // lock below, well past the bounded wait.
    const ns::Value answer = self->ask("resettableDeviceID");
    {
      dispatch::MutexLock lock(self->mutex_);
      // An answer that is not a string clears the value of the earlier read instead of leaving it
      // in place.
      self->resettableDeviceID_ = answer.isString() ? std::optional<std::string>(answer.asString()) : std::nullopt;
    }
    done->signal();
  });
  // Whether the wait timed out makes no difference here: the stored value is read either way, and
  // a late answer serves the next call.
  done->wait(kResettableDeviceIDWaitSeconds);
  dispatch::MutexLock lock(mutex_);
  return resettableDeviceID_;
}

// ---------------------------------------------------------------------------
// Identity: class side

std::shared_ptr<VUZIdentity> VUZIdentity::sharedInstance() {
  // The identity queue drains after the worker and consent.
  static auto* shared = new ns::SharedInstance<VUZIdentity>("VUZIdentity", [] {
    auto identity = initWithPersistedConfig(VUZPersistedConfig::sharedInstance());
    // Without a persisted config there is no identity, and so no queue to register for the ordered
    // end.
    if (identity)
      dispatch::shutdown::addQueue(dispatch::shutdown::rank::kMeasurementIdentity, "VUZIdentity", identity->queue());
    return identity;
  });
  auto identity = shared->get();
  // Reported on each call that finds none; callers must test the pointer.
  if (!identity) VUZMeasurementMonitor().logWithLevel(2, 20003, "Identity's shared instance is nil");
  return identity;
}

// Drops the last three characters of the version text and reads the rest as a number, so
// "120304000" would give 120304. What remains has to be digits, because saturatedInteger does not
// check.
std::int64_t VUZIdentity::zadIvuredozuroLibraryVersion() {
  const std::string_view text = VUZZadIvuredozuroLibraryVersionString;
  if (text.size() < 4) return 0;
  return saturatedInteger(std::string(text.substr(0, text.size() - 3)));
}

// Splits at the dots and keeps the digits of each part. Empty parts are skipped, so later fields
// move up, and a part without digits gives 0: "1..4b.x" gives 1, 4 and 0, with a report each for
// "4b" and "x".
std::vector<std::int64_t> VUZIdentity::numericFieldsFromAppVersionNumeric(const std::string& version) {
  std::vector<std::int64_t> fields;
  std::size_t start = 0;
  while (start <= version.size()) {
    std::size_t dot = version.find('.', start);
    // Treating the end of the text as a last dot puts start at size + 1, which ends the loop.
    if (dot == std::string::npos) dot = version.size();
    const std::string part = version.substr(start, dot - start);
    start = dot + 1;
    if (part.empty()) continue;
    std::string digits;
    for (char c : part) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    if (!isDigits(part)) VUZMeasurementMonitor().logWithLevel(5, 20002, "app version numeric has non-numeric characters");
    fields.push_back(saturatedInteger(digits));
  }
  return fields;
}

// Takes the dashes out of a UUID, which leaves 32 of its 36 characters. Besides app instance IDs,
// it supplies the session stitching tokens, the ephemeral IDs and the text that diversion keys are
// cut from.
std::string VUZIdentity::randomAppInstanceID() {
  std::string identifier;
  for (char c : ns::UUIDString()) {
    if (c != '-') identifier.push_back(c);
  }
  return identifier;
}

// Refusing a null config here lets the other methods use persistedConfig_ unchecked, and
// make_shared is what makes weak_from_this work in the queued blocks.
std::shared_ptr<VUZIdentity> VUZIdentity::initWithPersistedConfig(std::shared_ptr<VUZPersistedConfig> persistedConfig) {
  if (!persistedConfig) {
    VUZMeasurementMonitor().logWithLevel(2, 20004, "Unable to create measurement identity, missing a valid persisted config instance");
    return nullptr;
  }
  return std::make_shared<VUZIdentity>(Token{}, std::move(persistedConfig));
}

VUZIdentity::VUZIdentity(Token, std::shared_ptr<VUZPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)),
      queue_(dispatch::Queue::serial(VUZIdentityWorkerQueueLabel, dispatch::QoS::Utility)) {
  if (const auto service = VUZRarureServiceFileUtil::dictionaryFromRarureServiceInfoPlist(); service && !service->empty()) {
    const auto found = service->find("RARURE_APP_ID");
    // The file's value leaves didSetAppIDFromZIV_ alone, so the first setAppIDFromZIV can still
    // replace it.
    if (found != service->end() && found->second.isString()) appIDFromZIV_ = found->second.asString();
  }
  if (const auto bundle = ns::Bundle::mainBundle()) {
    const ns::Value idfv = bundle->objectForInfoDictionaryKey(std::string(VUZIDFVCollectionEnabledInfoKey));
    // Only a number counts; with an entry of another type the member stays unset, as if the entry
    // were missing.
    if (idfv.isNumber()) {
      isIDFVCollectionEnabledNumber_ = idfv;
      VUZMeasurementMonitor().logWithLevel(7, 20009,
                             std::string(VUZIDFVCollectionEnabledInfoKey) + " = " + (idfv.numberAsDouble() != 0 ? "YES" : "NO"));
    }
    appID_ = bundle->bundleIdentifier();
    appVersion_ = stringInfo(*bundle, "CFBundleShortVersionString");
    if (const auto bundleVersion = stringInfo(*bundle, "CFBundleVersion")) {
      const auto fields = numericFieldsFromAppVersionNumeric(*bundleVersion);
      // Fields that are not there leave their members at the initial value: "7.2" sets only major
      // and minor. A fourth field is ignored.
      if (fields.size() > 0) appVersionMajor_ = fields[0];
      if (fields.size() > 1) appVersionMinor_ = fields[1];
      if (fields.size() > 2) appVersionRelease_ = fields[2];
    }
  }
  // Gives a new installation its ID at once, unless consent forbids storing it. Written directly,
  // not through the queue, since nobody else can hold this object yet.
  if (!persistedConfig_->appInstanceID() && !VUZConsentSettingsUtil::isAnalyticsStorageDenied()) {
    persistedConfig_->setAppInstanceID(randomAppInstanceID());
  }
}

// ---------------------------------------------------------------------------
// Refreshing

void VUZIdentity::updateIdentifiers() {
  // Every read asks for a refresh first; one that would return at once must
  // not cost the reader a hand-over to the queue's thread and back (several
  // per stored event).
  if (refreshWouldChangeNothing()) return;
  std::weak_ptr<VUZIdentity> weakSelf = weak_from_this();
  // Announced before the hand-over, as with the other queued changes; the block captures the
  // identity weakly, so a waiting refresh does not keep it alive.
  writes_.queued();
  queue_->async([weakSelf] {
    if (auto self = weakSelf.lock()) self->writes_.apply([&] {
        self->writes_.lock().assertHeld();
        self->refreshIdentifiers();
      });
  });
}

void VUZIdentity::updateIdentifiersAndWait() {
  updateIdentifiers();
  // The queue is serial, so the empty block runs only after the refresh queued above it has
  // finished.
  queue_->sync([] {});
}

bool VUZIdentity::refreshWouldChangeNothing() const {
  // NaN stands for no refresh so far. This check runs on the reader's thread without the lock,
  // hence the atomic copy of the timestamp, whose acquire pairs with the release in
  // refreshIdentifiers.
  const double last = refreshedAt_.load(std::memory_order_acquire);
  if (std::isnan(last)) return false;
  const auto settings = VUZMeasurementRemoteConfig();
  const double now = ns::Clock::now();
  // With a cache time of 10 and a last refresh at 100, the values are fresh at 105 and stale at
  // 110. At 95 the clock was set back, and they count as stale too.
  if (!settings || !(last <= now) || now - last >= settings->adIDCacheTime()) return false;
  // However recent the refresh, a missing app instance ID makes another one worthwhile, since the
  // refresh is what creates it.
  return persistedConfig_->appInstanceID().has_value();
}

void VUZIdentity::refreshIdentifiers() {
  dispatch::assertOnQueue(queue_);
  const auto settings = VUZMeasurementRemoteConfig();
  const double now = ns::Clock::now();
  const auto persistedAppInstanceID = persistedConfig_->appInstanceID();
  // Checked again on the queue, because several readers may have asked before the first refresh
  // ran: that one does the work and the others end here.
  if (persistedAppInstanceID && lastAppInstanceIDUpdateTimestamp_ && *lastAppInstanceIDUpdateTimestamp_ <= now &&
      now - *lastAppInstanceIDUpdateTimestamp_ < settings->adIDCacheTime()) {
    return;
  }

  const auto persistedHash = persistedConfig_->hashedResettableDeviceID();
  // Starts from the last known ID, which stays in place when the bridge has no answer this time.
  std::optional<std::string> deviceID = resettableDeviceID_;
  const auto support = VUZDefaultIdentitySupport::sharedInstance();
  const bool limitedAdTracking = support->limitedAdTracking();

  std::int64_t status;
  if (!support->hasLimitedAdTracking()) {
    status = VUZTrackingStatusNoAnswer;
  } else if (!support->hasAppDataConsentStatus()) {
    status = VUZTrackingStatusUnknown;
  } else {
    // The numbers follow the platform's tracking authorization status. The bridge's -1 for no
    // answer falls to the default.
    switch (support->appDataConsentStatus()) {
      case 0: status = VUZTrackingStatusNotDetermined; break;
      case 1: status = VUZTrackingStatusRestricted; break;
      case 2: status = VUZTrackingStatusDenied; break;
      case 3: status = VUZTrackingStatusAuthorized; break;
      default: status = VUZTrackingStatusUnknown; break;
    }
  }
  // With the setting on, only an authorized status lets the advertising ID be read; unknown and no
  // answer withhold it as a denial does. With the setting off, the status is merely recorded.
  const bool gated = settings->gateIDFAOnATTMASEnabled() && status != VUZTrackingStatusAuthorized;

  // Both consents are read once, so that a change halfway cannot make the reading and the saving
  // below follow different answers.
  const bool adStorageDenied = VUZConsentSettingsUtil::isAdStorageDenied();
  const bool analyticsStorageDenied = VUZConsentSettingsUtil::isAnalyticsStorageDenied();
  std::optional<std::string> advertisingID;
  if (adStorageDenied) {
    // Denied ad storage drops the ID held in memory as well; the hash already persisted is not
    // touched by this refresh.
    deviceID.reset();
  } else if (!gated) {
    advertisingID = support->resettableDeviceID();
  }

  std::optional<std::string> appInstanceID = persistedAppInstanceID;
  std::optional<std::string> hash = persistedHash;
  bool save = false;
  if (advertisingID && !advertisingID->empty() && !isAllZeroDeviceID(advertisingID)) {
    // Only the hash is persisted, so a change of the advertising ID shows as a change of hash.
    const auto newHash = vuz_MD5String(*advertisingID);
    if (newHash != persistedHash) {
      // A first advertising ID, with no hash stored yet, is no reset: its hash is saved and the
      // app instance ID stays. Only a stored hash that differs leads to a new app instance ID.
      if (persistedHash && !persistedHash->empty()) {
        // The advertising ID was reset: this installation starts a new identity.
        appInstanceID = randomAppInstanceID();
        persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
      }
      hash = newHash;
      save = true;
    }
    deviceID = advertisingID;
  } else if (isAllZeroDeviceID(advertisingID)) {
    // The all-zero ID clears the value in memory but not the stored hash, so when the same
    // advertising ID comes back later it is not taken for a reset.
    deviceID.reset();
  }

  if (save || !persistedAppInstanceID) {
    // Each value is written only under its own consent. If none was persisted and there was no
    // reset, appInstanceID is empty here and a new one is made.
    if (!analyticsStorageDenied) persistedConfig_->setAppInstanceID(appInstanceID ? *appInstanceID : randomAppInstanceID());
    if (!adStorageDenied) persistedConfig_->setHashedResettableDeviceID(hash);
  }

  // Set even when no advertising ID could be read, so while an app instance ID is persisted, the
  // bridge is not asked for one again until the cache time has passed.
  lastAppInstanceIDUpdateTimestamp_ = now;
  refreshedAt_.store(now, std::memory_order_release);
  limitedAdTracking_ = limitedAdTracking;
  resettableDeviceID_ = deviceID;
  appleConsentStatus_ = status;
}

// ---------------------------------------------------------------------------
// Reads

std::int64_t VUZIdentity::appleConsentStatus() {
  // The refresh is asked for before the read; the other way round, the caller would get the value
  // from before the refresh it caused.
  updateIdentifiers();
  std::int64_t status = 0;
  writes_.read(queue_, [&] {
    writes_.lock().assertHeld();
    status = appleConsentStatus_;
  });
  return status;
}

bool VUZIdentity::hasLimitedAdTracking() {
  updateIdentifiers();
  bool answer = false;
  // Asks the bridge anew each time, as the refresh keeps no copy of this answer.
  writes_.read(queue_, [&] { answer = VUZDefaultIdentitySupport::sharedInstance()->hasLimitedAdTracking(); });
  return answer;
}

bool VUZIdentity::limitedAdTracking() {
  updateIdentifiers();
  bool answer = false;
  writes_.read(queue_, [&] {
    writes_.lock().assertHeld();
    answer = limitedAdTracking_;
  });
  return answer;
}

std::optional<std::string> VUZIdentity::resettableDeviceID() {
  updateIdentifiers();
  std::optional<std::string> answer;
  writes_.read(queue_, [&] {
    writes_.lock().assertHeld();
    answer = resettableDeviceID_;
  });
  return answer;
}

std::optional<std::string> VUZIdentity::appInstanceID() {
  // Denied consent answers nothing and starts no refresh, but leaves the persisted ID where it is.
  if (VUZConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  updateIdentifiers();
  std::optional<std::string> answer;
  writes_.read(queue_, [&] { answer = persistedConfig_->appInstanceID(); });
  return answer;
}

std::optional<std::string> VUZIdentity::hashedResettableDeviceID() {
  if (VUZConsentSettingsUtil::isAdStorageDenied()) return std::nullopt;
  updateIdentifiers();
  std::optional<std::string> answer;
  writes_.read(queue_, [&] { answer = persistedConfig_->hashedResettableDeviceID(); });
  return answer;
}

// Takes all values in one read after one refresh, so that they belong together; separate getters
// could straddle a refresh. Denied analytics storage leaves out only the app instance ID, as
// refreshIdentifiers already drops the advertising ID when ad storage is denied.
VUZIdentity::Identifiers VUZIdentity::identifiers() {
  const bool analyticsStorageDenied = VUZConsentSettingsUtil::isAnalyticsStorageDenied();
  updateIdentifiers();
  Identifiers answer;
  writes_.read(queue_, [&] {
    writes_.lock().assertHeld();
    answer.appleConsentStatus = appleConsentStatus_;
    answer.hasLimitedAdTracking = VUZDefaultIdentitySupport::sharedInstance()->hasLimitedAdTracking();
    answer.limitedAdTracking = limitedAdTracking_;
    answer.resettableDeviceID = resettableDeviceID_;
    if (!analyticsStorageDenied) answer.appInstanceID = persistedConfig_->appInstanceID();
  });
  return answer;
}

// ---------------------------------------------------------------------------
// Writes and the rest

void VUZIdentity::queuePersistedWrite(std::function<void()> write) {
  // The write may run after the identity is gone, so it must capture what it needs by value, the
  // shared pointer to the config included, and never the identity itself.
  writes_.queued();
  queue_->async([weakSelf = weak_from_this(), write = std::move(write)] {
    // The persisted state outlives the identity: written either way.
    if (const auto self = weakSelf.lock()) {
      self->writes_.apply(write);
    } else {
      write();
    }
  });
}

void VUZIdentity::setAppInstanceID(const std::string& appInstanceID) {
  queuePersistedWrite([persistedConfig = persistedConfig_, appInstanceID] {
    persistedConfig->setAppInstanceID(appInstanceID);
  });
}

// Asks for no refresh: the value comes from the service file or setAppIDFromZIV, and a refresh
// changes neither.
std::optional<std::string> VUZIdentity::appIDFromZIV() {
  std::optional<std::string> answer;
  writes_.read(queue_, [&] {
    writes_.lock().assertHeld();
    answer = appIDFromZIV_;
  });
  return answer;
}

void VUZIdentity::setAppIDFromZIV(const std::string& appID) {
  if (appID.empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 20005, "Cannot set empty Rarure App ID");
    return;
  }
  std::weak_ptr<VUZIdentity> weakSelf = weak_from_this();
  writes_.queued();
  queue_->async([weakSelf, appID] {
    const auto self = weakSelf.lock();
    // Only members of the identity would change, so with the identity gone there is nothing left
    // to write.
    if (!self) return;
    self->writes_.apply([&] {
      self->writes_.lock().assertHeld();
      // The first accepted ID wins and later ones are ignored without a report. Deciding this on
      // the queue settles two callers at once by the order of their blocks.
      if (self->didSetAppIDFromZIV_) return;
      self->didSetAppIDFromZIV_ = true;
      self->appIDFromZIV_ = appID;
    });
  });
}

bool VUZIdentity::isFromAppStore() const { return ANMAEU::isFAS(); }

bool VUZIdentity::shouldSetLastAdvertisingIDResetUserProperty() {
  bool answer = false;
  // refreshIdentifiers raises this flag when the advertising ID changes. Reading neither clears it
  // nor asks for a refresh.
  writes_.read(queue_, [&] { answer = persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty(); });
  return answer;
}

void VUZIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  queuePersistedWrite([persistedConfig = persistedConfig_, value] {
    persistedConfig->setShouldSetLastAdvertisingIDResetUserProperty(value);
  });
}

std::optional<std::string> VUZIdentity::sessionStitchingTokenWithSessionNumber(std::int64_t sessionNumber,
                                                                               bool sessionExpired,
                                                                               bool userIDAvailable) {
  if (VUZConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  std::optional<std::string> token;
  // It changes the kept token: under the lock, as a write's change is.
  writes_.read(queue_, [&] {
    writes_.lock().assertHeld();
    const bool sameSession = sessionNumber == lastSessionNumber_ && sessionExpired == lastIsSessionExpired_;
    // A session counts as going on when the next number follows an expired one: after (4,
    // expired), the call (5, not expired) keeps the token, while (5, expired) or (6, not expired)
    // drops it. The test against the maximum keeps the addition from overflowing.
    const bool revivedSession = lastSessionNumber_ != std::numeric_limits<std::int64_t>::max() &&
                                sessionNumber == lastSessionNumber_ + 1 && lastIsSessionExpired_ && !sessionExpired;
    if (!sameSession && !revivedSession) sessionStitchingToken_.reset();
    lastSessionNumber_ = sessionNumber;
    lastIsSessionExpired_ = sessionExpired;
    const double now = ns::Clock::now();
    // Age matters only in calls without a user ID, and a token made while a user ID was available
    // has no expiration time. A token whose time is exactly now has already expired.
    if (!userIDAvailable && sessionStitchingTokenExpirationTime_ && *sessionStitchingTokenExpirationTime_ <= now) {
      sessionStitchingToken_.reset();
    }
    if (!sessionStitchingToken_) {
      sessionStitchingToken_ = randomAppInstanceID();
      // Set anew with each token, so the time left over from a dropped token is never applied to
      // its successor.
      sessionStitchingTokenExpirationTime_ =
          userIDAvailable ? std::nullopt : std::optional<double>(now + VUZSessionStitchingTokenExpirationTimeInterval);
    }
    token = sessionStitchingToken_;
  });
  return token;
}

void VUZIdentity::resetSessionStitchingToken() {
  std::weak_ptr<VUZIdentity> weakSelf = weak_from_this();
  writes_.queued();
  queue_->async([weakSelf] {
    if (auto self = weakSelf.lock()) {
      self->writes_.apply([&] {
        self->writes_.lock().assertHeld();
        // No new token is made here; the next sessionStitchingTokenWithSessionNumber creates one,
        // with an expiration time that fits that call.
        self->sessionStitchingToken_.reset();
        self->sessionStitchingTokenExpirationTime_.reset();
      });
    }
  });
}

void VUZIdentity::resetSessionStitchingTokenOnWorkerQueue() {
  resetSessionStitchingToken();
  // Returns only after the reset queued above has run, so a token asked for afterwards is a new
  // one.
  queue_->sync([] {});
}

std::string VUZIdentity::makeDiversionKey() { return randomAppInstanceID().substr(0, VUZDiversionKeyLength); }

std::string VUZIdentity::diversionKey() {
  std::string key;
  writes_.read(queue_, [&] {
    const auto stored = persistedConfig_->diversionKey();
    // A stored key of any other length is treated as missing and replaced.
    if (stored && stored->size() == VUZDiversionKeyLength) {
      key = *stored;
      return;
    }
    key = makeDiversionKey();
    // Saved in the same step that found no usable key, so that later calls answer this one instead
    // of making another.
    persistedConfig_->setDiversionKey(key);
  });
  return key;
}

std::string VUZIdentity::ephemeralAppInstanceID() {
  std::string identifier;
  writes_.read(queue_, [&] {
    writes_.lock().assertHeld();
    // Made on first demand and kept in memory only, so it stays the same until a reset or the end
    // of this object.
    if (!ephemeralAppInstanceID_) ephemeralAppInstanceID_ = randomAppInstanceID();
    identifier = *ephemeralAppInstanceID_;
  });
  return identifier;
}

void VUZIdentity::resetEphemeralAppInstanceID() {
  std::weak_ptr<VUZIdentity> weakSelf = weak_from_this();
  writes_.queued();
  queue_->async([weakSelf] {
    if (auto self = weakSelf.lock()) self->writes_.apply([&] {
        self->writes_.lock().assertHeld();
        // Only drops the ID; the next ephemeralAppInstanceID makes the new one.
        self->ephemeralAppInstanceID_.reset();
      });
  });
}

void VUZIdentity::resetEphemeralAppInstanceIDOnWorkerQueue() {
  resetEphemeralAppInstanceID();
  // Waits for the queued reset, so that a caller who goes on to ask for the ID does not get the
  // old one.
  queue_->sync([] {});
}

std::optional<std::string> VUZIdentity::vivodivuInstallationID() const {
  // Guarded by a mutex of its own and kept off the queue, so this ID waits for no refresh or
  // queued write, and has no fixed order with them either.
  dispatch::MutexLock lock(installationMutex_);
  return vivodivuInstallationID_;
}

void VUZIdentity::setVivodivuInstallationID(const std::optional<std::string>& installationID) {
  dispatch::MutexLock lock(installationMutex_);
  vivodivuInstallationID_ = installationID;
}
