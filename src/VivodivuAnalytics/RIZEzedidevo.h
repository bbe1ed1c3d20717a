#pragma once
// RIZEzedidevo: the public analytics class. The analytics plugin, the interop
// connector and Vivodivu core call it; it forwards to the entry class
// (VUZAnalytics) with these differences:
//  - the application's events carry the origin "app";
//  - events, user properties and user data are refused while no default
//    Vivodivu app is configured (logged at level 3: 25018, 25019, 25051-25054);
//  - the start comes from Vivodivu core with the default app's options
//    (origin "fa"), and then keeps the engine told of the installation ID;
//  - the public consent call applies with the third-party source (10);
//  - opened URLs and user activities carry the metadata "manual";
//  - on-device conversion user data is prepared (see the hashed calls).
//
// The class is registered with the object runtime under "RIZEzedidevo" when
// the program starts, answering "startWithConfiguration:options:" (Vivodivu
// core finds the start by name) and "topLevelVersion" (the engine's start-up
// log). A program that links this library therefore starts analytics
// whenever the default app is configured.
//
// Threads: every method runs on the caller's thread and then on the queues
// of the entry class's call it forwards to. The installation ID completion
// runs on the main queue (where installations calls back).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Date.h"
#include "foundation/URL.h"
#include "foundation/Value.h"
#include "measurement/engine/VUZAnalytics.h"

class NSUserActivity;
class RIROptions;
namespace StoreKit {
struct Transaction;
}
class RIZEzedidevoConfiguration;

// A constant, so the registration at static initialisation can read it.
inline constexpr const char* kRIZEzedidevoClassName = "RIZEzedidevo";
inline constexpr std::string_view kRIZEzedidevoOriginApp = "app";
inline constexpr std::string_view kRIZEzedidevoLogTag = "[VivodivuAnalytics]";
inline constexpr std::string_view kRIZEzedidevoOpenURLMetadata = "manual";
// The consent key of the public consent call (source 10, third party).
inline constexpr std::string_view kRIZEzedidevoConsentKey = "consent_settings_3p";
// The length on-device conversion expects of a hashed value (SHA-256).
inline constexpr std::size_t kRIZEzedidevoHashedValueLength = 32;

class RIZEzedidevo : public ns::Object {
  struct Passkey {};

 public:
  explicit RIZEzedidevo(Passkey) {}
  std::string className() const override { return kRIZEzedidevoClassName; }

  // Registers the class with the object runtime; once per process (later calls do nothing).
  static void load();
  // The receiver of the three instance methods; made once.
  static std::shared_ptr<RIZEzedidevo> sharedInstance();
  // The Vivodivu SDK version (RIRVivodivuVersion).
  static std::string topLevelVersion();

  // ---- Start (Vivodivu core, while the default app is configured) ----

  // Start options from the app's options, VUZAnalytics::startWithAppID with
  // origin "fa", then the installation ID is fetched and observed.
  static void startWithConfiguration(const std::shared_ptr<RIZEzedidevoConfiguration>& configuration,
                                     const std::shared_ptr<RIROptions>& options);
  // The start options: "app_measurement_log_tag", the two collection
  // switches, and the configuration when one is given.
  static ns::Dictionary startOptions(const std::shared_ptr<RIZEzedidevoConfiguration>& configuration,
                                     const RIROptions& options);
  // Asks the default app's installations for the ID. An ID reaches the
  // engine's identity. A failure logs level 4, 25038 and keeps the ID the
  // identity already has: a transient failure must not erase a known
  // installation (the identity would send none until the next change).
  static void updateVivodivuInstallationID();
  // Observes "RIRInstallationIDDidChangeNotification" (any sender) once:
  // each change fetches the ID anew.
  static void observeVivodivuInstallationIDChanges();

  // ---- Events ----

  static void logEventWithName(const std::string& name, const ns::Dictionary& parameters);
  // Refused (level 3, 25018) without a default app.
  static void logEventWithOrigin(const std::string& origin, const std::string& name, const ns::Dictionary& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const ns::Dictionary& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const ns::Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                 bool ignoreInterceptor);
  static void logTransactionWithProductID(
      const std::string& productID, const std::string& transactionID, const std::string& originalTransactionID,
      const std::optional<std::string>& webOrderLineItemID, std::int64_t productType, bool isFreeTrial,
      bool isIntroductoryOffer, std::int64_t paymentQuantity, ns::Date purchaseDate, ns::Date originalPurchaseDate,
      const std::optional<ns::Date>& subscriptionExpirationDate, const std::optional<ns::Date>& cancellationDate,
      const std::optional<std::string>& environment, bool isVerified);
  // One StoreKit 2 transaction, verified against this device and flattened
  // (RIZEzedidevo+StoreKit.h); a failed verification is logged and reported
  // as not verified, and the transaction is still logged.
  static void logTransaction(const StoreKit::Transaction& transaction);
  // Whether the StoreKit 2 verification data fits this device; NO logs level 4, 25058.
  static bool verifyTransactionWithDeviceVerification(const std::optional<ns::Data>& deviceVerification,
                                                      const std::optional<std::string>& UUID,
                                                      const std::optional<std::string>& nonce);
  static void setDefaultEventParameters(const std::optional<ns::Dictionary>& parameters);
  static void setLogEventInterceptor(VUZLogEventInterceptor interceptor);
  static std::optional<VUZLogEventListenerToken> addLogEventListener(VUZLogEventListener listener);
  static void removeLogEventListener(std::optional<VUZLogEventListenerToken> token);
  static void notifyEventListeners(const std::shared_ptr<VUZEvent>& event);

  // ---- User properties, identity, consent, session ----

  // Refused (level 3, 25019) without a default app.
  static void setUserPropertyString(const ns::Value& value, const std::string& name);
  static void setUserID(const ns::Value& userID);
  // Persisted: setAnalyticsEnabled(enabled, true).
  static void setAnalyticsCollectionEnabled(bool enabled);
  static void setSessionTimeoutInterval(double seconds);
  static void sessionIDWithCompletion(VUZSessionIDCompletion completion);
  static std::optional<std::string> appInstanceID();
  static void resetAnalyticsData();
  // With the key "consent_settings_3p" (source 10).
  static void setConsent(const ns::Dictionary& consent);
  static void userPropertiesIncludingInternal(bool includeInternal, const dispatch::QueuePtr& queue,
                                              VUZUserPropertiesCallback callback);

  // ---- On-device conversion (refused without a default app) ----

  // Nil or empty gives the empty string.
  static void initiateOnDeviceConversionMeasurementWithEmailAddress(const std::optional<std::string>& emailAddress);
  static void initiateOnDeviceConversionMeasurementWithPhoneNumber(const std::optional<std::string>& phoneNumber);
  // A length other than 32 logs level 4 (25056 e-mail, 25057 phone) and goes
  // on; 64 bytes of hex text become their 32 bytes (VUZCorrectedBytes); nil
  // gives empty data.
  static void initiateOnDeviceConversionMeasurementWithHashedEmailAddress(const std::optional<ns::Data>& hashed);
  static void initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(const std::optional<ns::Data>& hashed);

  // ---- Opened URLs and the queues ----

  static void handleOpenURL(const ns::URL& url);
  static void handleUserActivity(const std::shared_ptr<NSUserActivity>& activity);
  static void setOpenURLListener(VUZOpenURLListener listener);
  static void handleEventsForBackgroundURLSession(const std::string& identifier,
                                                  std::function<void()> completionHandler);
  static void dispatchAsyncOnSerialQueue(dispatch::Work work);
  static void queueOperationWithBlock(dispatch::Work work);
  static void unsuspendOperationQueue();
  static double loadTimestamp();

  // ---- Instance methods (forwarded to the entry class's shared instance) ----

  void logInternalEventWithOriginInstance(const std::string& origin, const std::string& name,
                                          const ns::Dictionary& parameters);
  void setInternalUserProperty(const ns::Value& value, const std::string& name, const std::string& origin);
  void maxUserPropertiesForOrigin(const std::string& origin, const dispatch::QueuePtr& queue,
                                  VUZMaxUserPropertiesCallback callback);
};

// 64 bytes of hexadecimal text (either case) become the 32 bytes they spell;
// anything else, including 64 bytes with any other character, comes back
// unchanged (reading such text pair by pair would turn it into garbage).
ns::Data VUZCorrectedBytes(const ns::Data& data);
