/*
 * Forwards analytics calls to VUZAnalytics, adding fixed arguments and, on some calls, a check
 * that a default app is configured. At static initialisation the class is registered with the
 * object runtime, where its start selector can be reached by name. The start runs
 * VUZAnalytics::startWithAppID, then fetches the installation ID, then observes its changes; each
 * change notification repeats the fetch, and an ID that arrives goes to VUZIdentity. Apart from
 * the shared instance, the state kept here is one observer token behind a mutex, since events,
 * properties and settings are passed on rather than stored.
 */
#include "VivodivuAnalytics/RIZEzedidevo.h"

#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIROptions.h"
#include "VivodivuCore/RIRVivodivuVersion.h"
#include "VivodivuCore/RIZEzedidevoConfiguration.h"
#include "VivodivuInstallations/RIRInstallations.h"
#include "VivodivuInstallations/RIRInstallationsIDController.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/NoDestroy.h"
#include "foundation/NotificationCenter.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/reporters/VUZAppStoreReceipt.h"
#include "objc/LoadAtStart.h"
#include "objc/Runtime.h"

namespace {

VUZMonitor& monitor() { return VUZMeasurementMonitor(); }

// The guard of the calls that need a configured default app.
bool defaultAppConfigured() { return RIRApp::isDefaultAppConfigured(); }

// Gives 0 to 15 for an ASCII hex digit and -1 for any other byte, so that a bad character cannot
// be taken for the digit zero: '7' gives 7, 'b' and 'B' both give 11.
int hexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds the token of the current installation ID observer, empty until the first start. The mutex
// covers the whole exchange of old token for new, so two starts at once cannot each add an
// observer and lose track of one.
struct InstallationObservation {
  dispatch::Mutex mutex;
  std::optional<ns::NotificationCenter::ObserverToken> token TV_GUARDED_BY(mutex);
};
InstallationObservation& installationObservation() {
  // Allocated once and never freed, so that a start still running while the process exits finds
  // the mutex alive.
  static auto* observation = new InstallationObservation();
  return *observation;
}

// The hashed on-device values: length warning, hex text corrected, nil empty.
ns::Data preparedHashedValue(const std::optional<ns::Data>& hashed, std::int64_t code, const char* warning) {
  // Nil becomes empty data here, and its size 0 fails the length check below, so nil logs the
  // warning too.
  const ns::Data data = hashed.value_or(ns::Data{});
  // The size is tested before the correction: 64 bytes of hex text log the warning even though the
  // next line turns them into 32 bytes. The warning does not hold the value back.
  if (data.size() != kRIZEzedidevoHashedValueLength) monitor().logWithLevel(4, code, warning);
  return VUZCorrectedBytes(data);
}

}  // namespace

ns::Data VUZCorrectedBytes(const ns::Data& data) {
  // Only a length of 64 is looked at as hex text. A raw 32-byte hash passes through untouched,
  // even if its bytes happen to be ASCII hex digits.
  if (data.size() != 2 * kRIZEzedidevoHashedValueLength) return data;
  ns::Data bytes;
  bytes.reserve(kRIZEzedidevoHashedValueLength);
  // The size is 64 from here on, so the last pair read is at 62 and 63 and i + 1 stays in range.
  for (std::size_t i = 0; i < data.size(); i += 2) {
    const int high = hexDigit(data[i]);
    const int low = hexDigit(data[i + 1]);
    // One bad character returns the whole input and drops the bytes decoded so far, so a
    // half-decoded value cannot leave this function.
    if (high < 0 || low < 0) return data;
    // The first character of a pair is the upper half: "a7" gives 10 * 16 + 7 = 167. The largest
    // pair, "ff", gives 255, so the cast loses nothing.
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// The class in the object runtime

// Named by the library's build for every program that links it, so that the
// registration is not left out of the link (CMakeLists.txt).
OBJC_LOAD_AT_START(RIZEzedidevoRegistration, RIZEzedidevo::load());

// The initialiser of the local static runs once, even when several threads call this together. A
// false result is kept as well, so after a name clash a later call does not try again.
void RIZEzedidevo::load() {
  static const bool registered = [] {
    objc::Class* cls = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), kRIZEzedidevoClassName, 0);
    if (!cls) return false;  // a class of that name exists already (a test's stand-in)
    // Class methods live on the metaclass. Adding them there lets a caller send the selectors to
    // the class itself, without an instance.
    objc::Class* meta = objc::objc_getMetaClass(cls);
    // The type string spells a void method with 32 bytes of arguments: self at 0, the selector at
    // 8 and two objects at 16 and 24. Those two objects are args[0] and args[1], so args does not
    // count self and the selector.
    objc::class_addMethod(meta, kRIRAnalyticsStartSelector,
                          objc::imp_implementationWithBlock([](const objc::Id&, const objc::Args& args) {
                            // A missing argument gives null. A null configuration is accepted and
                            // left out of the start options, while null options make the call do
                            // nothing.
                            const auto configuration =
                                args.size() > 0 ? args[0].ifObject<RIZEzedidevoConfiguration>() : nullptr;
                            const auto options = args.size() > 1 ? args[1].ifObject<RIROptions>() : nullptr;
                            if (options) startWithConfiguration(configuration, options);
                            return ns::Value();
                          }),
                          "v32@0:8@16@24");
    objc::class_addMethod(meta, "topLevelVersion",
                          objc::imp_implementationWithBlock(
                              [](const objc::Id&, const objc::Args&) { return ns::Value(topLevelVersion()); }),
                          "@16@0:8");
    // Registered last, so the class can be found by name only once both of its methods are in
    // place.
    objc::objc_registerClassPair(cls);
    return true;
  }();
  (void)registered;
}

std::shared_ptr<RIZEzedidevo> RIZEzedidevo::sharedInstance() {
  // Never destroyed: work still running while the process exits may ask for it.
  static const auto& instance = ns::neverDestroyed(std::make_shared<RIZEzedidevo>(Passkey{}));
  return instance;
}

std::string RIZEzedidevo::topLevelVersion() { return RIRVivodivuVersion(); }

// ---------------------------------------------------------------------------
// Start and the installation ID

ns::Dictionary RIZEzedidevo::startOptions(const std::shared_ptr<RIZEzedidevoConfiguration>& configuration,
                                          const RIROptions& options) {
  ns::Dictionary start{{std::string(VUZMonitorLogTagOptionKey), kRIZEzedidevoLogTag},
                       {std::string(VUZIsAnalyticsCollectionDeactivated), options.isAnalyticsCollectionDeactivated()},
                       {std::string(VUZIsAnalyticsCollectionEnabled), options.isAnalyticsCollectionEnabled()}};
  // Without a configuration the key is absent, rather than present with a null value.
  if (configuration) start[std::string(VUZAnalyticsConfiguration)] = ns::Value(configuration);
  return start;
}

// May run more than once: a further start fetches the ID again and replaces the observer instead
// of adding a second one.
void RIZEzedidevo::startWithConfiguration(const std::shared_ptr<RIZEzedidevoConfiguration>& configuration,
                                          const std::shared_ptr<RIROptions>& options) {
  if (!options) return;
  // A missing app ID is not refused here; it is passed on as an empty string.
  VUZAnalytics::startWithAppID(options->rarureAppID().value_or(""), std::string(VUZZadIvuredozuroOriginVivodivu),
                               startOptions(configuration, *options));
  // Each start asks for the ID itself, because the observer added next hears only of changes that
  // come later.
  updateVivodivuInstallationID();
  observeVivodivuInstallationIDChanges();
}

void RIZEzedidevo::updateVivodivuInstallationID() {
  std::shared_ptr<RIRInstallations> installations;
  try {
    installations = RIRInstallations::installations();
  } catch (const ns::Exception& e) {
    // No default app (deleted meanwhile): nothing to ask.
    monitor().logWithLevel(4, 25038, "Failed to get Installation ID.", e.reason());
    return;
  }
  if (!installations) return;
  // The callback captures nothing, so it depends on no local of this function and may run after
  // the function has returned.
  installations->installationIDWithCompletion(
      [](std::optional<std::string> identifier, std::optional<ns::Error> error) {
        // The identifier alone decides between success and failure. Without one, the error's
        // description is logged, or a null value when there is no error either.
        if (!identifier) {
          monitor().logWithLevel(4, 25038, "Failed to get Installation ID.",
                                 error ? ns::Value(error->description()) : ns::Value());
          return;  // the last good ID stays
        }
        if (const auto identity = VUZIdentity::sharedInstance()) identity->setVivodivuInstallationID(identifier);
      });
}

void RIZEzedidevo::observeVivodivuInstallationIDChanges() {
  auto& observation = installationObservation();
  dispatch::MutexLock lock(observation.mutex);
  const auto center = ns::NotificationCenter::defaultCenter();
  // The old observer is removed before the new one is added, so however many starts there have
  // been, one change causes one fetch.
  if (observation.token) center->removeObserver(*observation.token);
  observation.token = center->addObserver(kRIRInstallationIDDidChangeNotification, ns::Value(),
                                          [](const ns::Notification&) { updateVivodivuInstallationID(); });
}

// ---------------------------------------------------------------------------
// Events

void RIZEzedidevo::logEventWithName(const std::string& name, const ns::Dictionary& parameters) {
  // Goes through logEventWithOrigin, so the check for a default app applies to the application's
  // events as well.
  logEventWithOrigin(std::string(kRIZEzedidevoOriginApp), name, parameters);
}

void RIZEzedidevo::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const ns::Dictionary& parameters) {
  // Without a default app the event is dropped after the log entry; it is not kept for a later
  // start.
  if (!defaultAppConfigured()) {
    monitor().logWithLevel(3, 25018, "Event not logged. VivodivuApp not configured.",
                           VUZFormattedEventName(ns::Value(name)));
    return;
  }
  VUZAnalytics::logEventWithOrigin(origin, name, parameters);
}

void RIZEzedidevo::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const ns::Dictionary& parameters) {
  // No check for a default app is made on this path. RIZEzedidevoConnector uses it after filtering
  // by origin and event name.
  VUZAnalytics::logInternalEventWithOrigin(origin, name, parameters);
}

void RIZEzedidevo::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const ns::Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  // This overload also skips the check for a default app; the timestamp and both ignore flags
  // reach VUZAnalytics unchanged.
  VUZAnalytics::logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                                   ignoreInterceptor);
}

void RIZEzedidevo::logTransactionWithProductID(
    const std::string& productID, const std::string& transactionID, const std::string& originalTransactionID,
    const std::optional<std::string>& webOrderLineItemID, std::int64_t productType, bool isFreeTrial,
    bool isIntroductoryOffer, std::int64_t paymentQuantity, ns::Date purchaseDate, ns::Date originalPurchaseDate,
    const std::optional<ns::Date>& subscriptionExpirationDate, const std::optional<ns::Date>& cancellationDate,
    const std::optional<std::string>& environment, bool isVerified) {
  // Several neighbouring arguments share a type, so a swap of the two offer flags or of the two
  // purchase dates would compile unnoticed. Keep the order the same on both sides when adding one.
  VUZAnalytics::logTransactionWithProductID(productID, transactionID, originalTransactionID, webOrderLineItemID,
                                            productType, isFreeTrial, isIntroductoryOffer, paymentQuantity,
                                            purchaseDate, originalPurchaseDate, subscriptionExpirationDate,
                                            cancellationDate, environment, isVerified);
}

bool RIZEzedidevo::verifyTransactionWithDeviceVerification(const std::optional<ns::Data>& deviceVerification,
                                                           const std::optional<std::string>& UUID,
                                                           const std::optional<std::string>& nonce) {
  // A failure is only logged and returned as false; what happens to the transaction is left to the
  // caller.
  if (VUZIsValidTransactionDeviceVerification(deviceVerification, UUID, nonce)) return true;
  monitor().logWithLevel(4, 25058, "StoreKit 2 transaction device verification failed");
  return false;
}

void RIZEzedidevo::setDefaultEventParameters(const std::optional<ns::Dictionary>& parameters) {
  VUZAnalytics::setDefaultEventParameters(parameters);
}
void RIZEzedidevo::setLogEventInterceptor(VUZLogEventInterceptor interceptor) {
  VUZAnalytics::setLogEventInterceptor(std::move(interceptor));
}
// Keep the returned token, since removeLogEventListener needs it. RIZEzedidevoConnector, for
// example, holds it for as long as it has listeners registered.
std::optional<VUZLogEventListenerToken> RIZEzedidevo::addLogEventListener(VUZLogEventListener listener) {
  return VUZAnalytics::addLogEventListener(std::move(listener));
}
void RIZEzedidevo::removeLogEventListener(std::optional<VUZLogEventListenerToken> token) {
  VUZAnalytics::removeLogEventListener(token);
}
void RIZEzedidevo::notifyEventListeners(const std::shared_ptr<VUZEvent>& event) {
  VUZAnalytics::notifyEventListeners(event);
}

// ---------------------------------------------------------------------------
// User properties, identity, consent, session

void RIZEzedidevo::setUserPropertyString(const ns::Value& value, const std::string& name) {
  // The check guards this setter; setInternalUserProperty below forwards without it.
  if (!defaultAppConfigured()) {
    monitor().logWithLevel(3, 25019, "User property not set. VivodivuApp not configured.",
                           VUZFormattedUserPropertyName(ns::Value(name)));
    return;
  }
  VUZAnalytics::setUserPropertyString(value, name);
}

void RIZEzedidevo::setUserID(const ns::Value& userID) { VUZAnalytics::setUserID(userID); }
void RIZEzedidevo::setAnalyticsCollectionEnabled(bool enabled) { VUZAnalytics::setAnalyticsEnabled(enabled, true); }
void RIZEzedidevo::setSessionTimeoutInterval(double seconds) { VUZAnalytics::setSessionTimeoutInterval(seconds); }
void RIZEzedidevo::sessionIDWithCompletion(VUZSessionIDCompletion completion) {
  VUZAnalytics::sessionIDWithCompletion(std::move(completion));
}
std::optional<std::string> RIZEzedidevo::appInstanceID() { return VUZAnalytics::appInstanceID(); }
void RIZEzedidevo::resetAnalyticsData() { VUZAnalytics::resetAnalyticsData(); }
void RIZEzedidevo::setConsent(const ns::Dictionary& consent) {
  VUZAnalytics::setConsent(consent, std::string(kRIZEzedidevoConsentKey));
}
void RIZEzedidevo::userPropertiesIncludingInternal(bool includeInternal, const dispatch::QueuePtr& queue,
                                                   VUZUserPropertiesCallback callback) {
  VUZAnalytics::userPropertiesIncludingInternal(includeInternal, queue, std::move(callback));
}

// ---------------------------------------------------------------------------
// On-device conversion

void RIZEzedidevo::initiateOnDeviceConversionMeasurementWithEmailAddress(
    const std::optional<std::string>& emailAddress) {
  if (!defaultAppConfigured()) {
    monitor().logWithLevel(3, 25051, "Email address not set. VivodivuApp not configured.");
    return;
  }
  // Nil and the empty string cannot be told apart from here on. Both still make the call and set
  // the key to an empty value, so nil is not the same as not calling.
  VUZAnalytics::setUserData({{"email_address", emailAddress.value_or("")}});
}

void RIZEzedidevo::initiateOnDeviceConversionMeasurementWithPhoneNumber(const std::optional<std::string>& phoneNumber) {
  if (!defaultAppConfigured()) {
    monitor().logWithLevel(3, 25052, "Phone number not set. VivodivuApp not configured.");
    return;
  }
  VUZAnalytics::setUserData({{"phone_number", phoneNumber.value_or("")}});
}

void RIZEzedidevo::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(const std::optional<ns::Data>& hashed) {
  // Checked before the value is prepared, so without a default app 25053 is logged alone and not
  // together with 25056.
  if (!defaultAppConfigured()) {
    monitor().logWithLevel(3, 25053, "Hashed email address not set. VivodivuApp not configured.");
    return;
  }
  // A value of 20 bytes, for example, logs 25056 and is still passed on as the same 20 bytes.
  VUZAnalytics::setUserData(
      {{"hashed_email_address", preparedHashedValue(hashed, 25056, "Hashed email address should be 32 bytes (256 bits)")}});
}

void RIZEzedidevo::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(const std::optional<ns::Data>& hashed) {
  if (!defaultAppConfigured()) {
    monitor().logWithLevel(3, 25054, "Hashed phone number not set. VivodivuApp not configured.");
    return;
  }
  // The value is prepared as for the hashed e-mail address, with its own code for the length.
  // Upper-case and lower-case hex spellings of one hash end up as the same 32 bytes.
  VUZAnalytics::setUserData(
      {{"hashed_phone_number", preparedHashedValue(hashed, 25057, "Hashed phone number should be 32 bytes (256 bits)")}});
}

// ---------------------------------------------------------------------------
// Opened URLs and the queues

void RIZEzedidevo::handleOpenURL(const ns::URL& url) { VUZAnalytics::handleOpenURL(url, std::string(kRIZEzedidevoOpenURLMetadata)); }
void RIZEzedidevo::handleUserActivity(const std::shared_ptr<NSUserActivity>& activity) {
  VUZAnalytics::handleUserActivity(activity, std::string(kRIZEzedidevoOpenURLMetadata));
}
void RIZEzedidevo::setOpenURLListener(VUZOpenURLListener listener) {
  VUZAnalytics::setOpenURLListener(std::move(listener));
}
void RIZEzedidevo::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completionHandler) {
  // The completion handler is moved into the call and not run here.
  VUZAnalytics::handleEventsForBackgroundURLSession(identifier, std::move(completionHandler));
}
void RIZEzedidevo::dispatchAsyncOnSerialQueue(dispatch::Work work) {
  VUZAnalytics::dispatchAsyncOnSerialQueue(std::move(work));
}
void RIZEzedidevo::queueOperationWithBlock(dispatch::Work work) { VUZAnalytics::queueOperationWithBlock(std::move(work)); }
void RIZEzedidevo::unsuspendOperationQueue() { VUZAnalytics::unsuspendOperationQueue(); }
double RIZEzedidevo::loadTimestamp() { return VUZAnalytics::loadTimestamp(); }

// ---------------------------------------------------------------------------
// Instance methods

void RIZEzedidevo::logInternalEventWithOriginInstance(const std::string& origin, const std::string& name,
                                                      const ns::Dictionary& parameters) {
  // Uses another entry method than the static logInternalEventWithOrigin, and needs the shared
  // instance of VUZAnalytics, so the two are not interchangeable.
  VUZAnalytics::sharedInstance()->logInternalEventConvertingAdEventIDWithOrigin(origin, name, parameters);
}

void RIZEzedidevo::setInternalUserProperty(const ns::Value& value, const std::string& name, const std::string& origin) {
  // Neither the name nor the origin is filtered at this point; RIZEzedidevoConnector does that
  // before it calls.
  VUZAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}

void RIZEzedidevo::maxUserPropertiesForOrigin(const std::string& origin, const dispatch::QueuePtr& queue,
                                              VUZMaxUserPropertiesCallback callback) {
  // The answer comes through the callback. RIZEzedidevoConnector::maxUserProperties builds a
  // blocking call with a timeout on top of this one.
  VUZAnalytics::sharedInstance()->maxUserPropertiesForOrigin(origin, queue, std::move(callback));
}
