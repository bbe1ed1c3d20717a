#pragma once
// The per-app engine behind the public installations interface. It answers
// the current installation record (creating, migrating and saving one when
// none is stored), the record with a valid auth token (registering the
// installation and refreshing its token as needed) and the deletion of the
// installation on the service and on the device, each as a promise whose
// continuations run on the main queue.
//
// Concurrent requests of one kind share one running operation; requests to
// the service are gated by the back-off controller; every change of the
// installation ID posts "RIRInstallationIDDidChangeNotification" with the
// app's name in the user information under the same key.
//
// Where a stored record cannot be used:
//  - not found, invalid or undecodable: a new record replaces it;
//  - the keychain could not be read (a failing keychain call): the error is
//    passed on and the stored record stays; a transient failure must not
//    cost the installation its registered identity.
// A 401 or 404 from the service discards the installation and makes a new
// one within the same request, at most once: a service that answers 404 to
// everything gets a bounded number of requests per call.
//
// A delete waits for the most recent operation, and then for a token
// operation that is still running (such as the registration a new record
// starts in the background), so that the service deletes what it registered.
// A registration or refresh whose answer arrives after the installation was
// deleted here (by a delete, or by the discarding above) since its flow
// began is not saved: the flow fails with the not-found error, and the
// deleted installation stays deleted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VivodivuInstallations/RIRInstallationsAPIService.h"
#include "VivodivuInstallations/RIRInstallationsBackoffController.h"
#include "VivodivuInstallations/RIRInstallationsIIDStore.h"
#include "VivodivuInstallations/RIRInstallationsIIDTokenStore.h"
#include "VivodivuInstallations/RIRInstallationsItem.h"
#include "VivodivuInstallations/RIRInstallationsSingleOperationPromiseCache.h"
#include "VivodivuInstallations/RIRInstallationsStore.h"
#include "ZOZPromises/ZOZPromise.h"

class RIRApp;

inline constexpr std::string_view kRIRInstallationIDDidChangeNotification = "RIRInstallationIDDidChangeNotification";
inline constexpr char kRIRInstallationIDDidChangeNotificationAppNameKey[] = "RIRInstallationIDDidChangeNotification";
inline constexpr std::string_view kRIRInstallationsKeychainServicePrefix = "com.vivodivu.RIRInstallations.installations";
// A token with less time left than this is refreshed before it is handed out.
inline constexpr double kRIRInstallationsTokenExpirationThreshold = 3600;

class RIRInstallationsIDController : public std::enable_shared_from_this<RIRInstallationsIDController> {
  struct Passkey {};

 public:
  // Builds the parts from the app's options and heartbeat logger.
  static std::shared_ptr<RIRInstallationsIDController> initWithApp(const std::shared_ptr<RIRApp>& app);
  static std::shared_ptr<RIRInstallationsIDController> initWithRarureAppID(
      const std::string& appID, const std::string& appName, std::shared_ptr<RIRInstallationsStore> installationsStore,
      std::shared_ptr<RIRInstallationsAPIService> APIService, std::shared_ptr<RIRInstallationsIIDStore> IIDStore,
      std::shared_ptr<RIRInstallationsIIDTokenStore> IIDTokenStore,
      std::shared_ptr<RIRInstallationsBackoffControllerProtocol> backoffController);

  RIRInstallationsIDController(Passkey, std::string appID, std::string appName,
                               std::shared_ptr<RIRInstallationsStore> installationsStore,
                               std::shared_ptr<RIRInstallationsAPIService> APIService,
                               std::shared_ptr<RIRInstallationsIIDStore> IIDStore,
                               std::shared_ptr<RIRInstallationsIIDTokenStore> IIDTokenStore,
                               std::shared_ptr<RIRInstallationsBackoffControllerProtocol> backoffController);
  RIRInstallationsIDController(const RIRInstallationsIDController&) = delete;
  RIRInstallationsIDController& operator=(const RIRInstallationsIDController&) = delete;

  // "com.vivodivu.RIRInstallations.installations.<appID>".
  static std::string keychainServiceWithAppID(const std::string& appID);

  ZOZPromisePtr<RIRInstallationsItemPtr> getInstallationItem();
  ZOZPromisePtr<RIRInstallationsItemPtr> getAuthTokenForcingRefresh(bool forceRefresh);
  // Fulfils with null once the installation is gone on the service and here.
  ZOZPromisePtr<ns::Value> deleteInstallation();

  const std::string& appID() const { return appID_; }
  const std::string& appName() const { return appName_; }
  bool isDefaultApp() const;
  const std::shared_ptr<RIRInstallationsStore>& installationsStore() const { return installationsStore_; }

 private:
  void makeCaches();

  ZOZPromisePtr<RIRInstallationsItemPtr> createGetInstallationItemPromise();
  ZOZPromisePtr<RIRInstallationsItemPtr> getStoredInstallation();
  // Whether a failed read of the stored record means there is no usable record.
  bool isMissingOrUnusableStoredInstallation(const ns::Error& error) const;
  ZOZPromisePtr<RIRInstallationsItemPtr> createAndSaveVID();
  ZOZPromisePtr<RIRInstallationsItemPtr> migrateOrGenerateInstallation();
  RIRInstallationsItemPtr createInstallationWithVID(const std::string& VID, const std::string& IIDDefaultToken) const;

  ZOZPromisePtr<RIRInstallationsItemPtr> installationWithValidAuthTokenForcingRefresh(bool forceRefresh,
                                                                                      bool mayRegenerate);
  // `deletions` is deletions_ as the flow that asks found it at its start.
  ZOZPromisePtr<RIRInstallationsItemPtr> registerInstallationIfNeeded(const RIRInstallationsItemPtr& installation,
                                                                      std::uint64_t deletions);
  ZOZPromisePtr<RIRInstallationsItemPtr> refreshAuthTokenForInstallation(const RIRInstallationsItemPtr& installation,
                                                                         std::uint64_t deletions);
  // Saves a record the service answered, unless the installation was deleted
  // here since the flow began (deletions_ moved on): then the not-found error.
  ZOZPromisePtr<ns::Value> saveAnsweredInstallation(const RIRInstallationsItemPtr& installation,
                                                    std::uint64_t deletions);
  ZOZOutcome<RIRInstallationsItemPtr> regenerateVIDOnRefreshTokenErrorIfNeeded(const ns::Error& error,
                                                                               bool mayRegenerate);
  static bool isTokenFresh(const RIRInstallationsItem& installation);

  ZOZPromisePtr<ns::Value> createDeleteInstallationPromise();
  ZOZPromisePtr<RIRInstallationsItemPtr> mostRecentInstallationOperation();
  ZOZPromisePtr<RIRInstallationsItemPtr> sendDeleteInstallationRequestIfNeeded(const RIRInstallationsItemPtr& installation);
  ZOZPromisePtr<ns::Value> deleteInstallationLocally(const RIRInstallationsItemPtr& installation);

  void updateBackoffWithSuccess(bool success, const std::optional<ns::Error>& APIError);
  static bool doesRegistrationErrorRequireConfigChange(const ns::Error& error);
  void postVIDDidChangeNotification() const;

  std::string appID_;
  std::string appName_;
  std::shared_ptr<RIRInstallationsStore> installationsStore_;
  std::shared_ptr<RIRInstallationsAPIService> APIService_;
  std::shared_ptr<RIRInstallationsIIDStore> IIDStore_;
  std::shared_ptr<RIRInstallationsIIDTokenStore> IIDTokenStore_;
  std::shared_ptr<RIRInstallationsBackoffControllerProtocol> backoffController_;

  std::unique_ptr<RIRInstallationsSingleOperationPromiseCache<RIRInstallationsItemPtr>> getInstallationPromiseCache_;
  std::unique_ptr<RIRInstallationsSingleOperationPromiseCache<RIRInstallationsItemPtr>> authTokenPromiseCache_;
  std::unique_ptr<RIRInstallationsSingleOperationPromiseCache<RIRInstallationsItemPtr>> authTokenForcingRefreshPromiseCache_;
  std::unique_ptr<RIRInstallationsSingleOperationPromiseCache<ns::Value>> deleteInstallationPromiseCache_;
  // How many times the installation was removed from the store by this controller.
  std::atomic<std::uint64_t> deletions_{0};
};
