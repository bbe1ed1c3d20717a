/*
 * Keeps one app's installation record: finds or creates it, registers it with the service, keeps
 * its auth token fresh and deletes it. The public requests go through single-operation caches, so
 * overlapping callers share one promise. A token request takes the record from
 * getInstallationItem, registers it if needed, then refreshes the token if needed. The back-off
 * controller gates registering and refreshing, and `deletions_` keeps an answer to an earlier
 * request from bringing back a deleted record. The caches must exist before the first request,
 * which the factory functions see to.
 */
#include "VivodivuInstallations/RIRInstallationsIDController.h"

#include <utility>
#include <vector>

#include "RarureUtilities/DUVKeychainStorage.h"
#include "RarureUtilities/DUVKeychainUtils.h"
#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIRLogger.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "VivodivuInstallations/RIRInstallationsHTTPError.h"
#include "foundation/NotificationCenter.h"

namespace {

using ItemPromise = ZOZPromisePtr<RIRInstallationsItemPtr>;
using ItemOutcome = ZOZOutcome<RIRInstallationsItemPtr>;

// What an operation answers when its controller went away before it started.
ns::Error controllerGoneError() {
  return RIRInstallationsErrorUtil::installationsErrorWithCode(RIRInstallationsErrorCodeUnknown,
                                                               "The installations controller was released.", std::nullopt);
}

// Lets a branch with nothing to do return the same promise type as one that sends a request.
ItemPromise resolvedItem(RIRInstallationsItemPtr item) { return ZOZPromise<RIRInstallationsItemPtr>::resolvedWith(std::move(item)); }

std::string failureReasonOf(const ns::Error& error) {
  // A missing reason, or one that is no string, gives an empty string, so callers can test its
  // start without a further check.
  auto it = error.userInfo.find(ns::NSLocalizedFailureReasonErrorKey);
  return it != error.userInfo.end() && it->second.isString() ? it->second.asString() : std::string();
}

// The keychain holds the record's item, but its bytes are no record: the
// unarchiver's own error (the coder codes, 4864 to 4991), or the keychain
// store's when decoding threw.
bool isUndecodableRecordError(const ns::Error& error) {
  // Both ends count: 4864 and 4991 are undecodable, 4992 is not.
  if (error.domain == ns::NSCocoaErrorDomain) return error.code >= 4864 && error.code <= 4991;
  // The domain alone cannot separate a decoding failure from a failed keychain call, so the start
  // of the reason decides. This text has to stay the same as the one the keychain store writes.
  return error.domain == kDUVKeychainErrorDomain &&
         failureReasonOf(error).rfind("Failed to decode keychain item", 0) == 0;
}

// The failure reason as a log line may show it: the body of a failed reply as
// debug lines show bodies, without its secrets.
std::string failureReasonForLog(const ns::Error& error) {
  if (auto HTTPError = RIRInstallationsHTTPError::fromError(error)) {
    return HTTPError->failureReasonWithBodyText(RIRInstallationsAPIService::bodyForLog(HTTPError->data()));
  }
  return failureReasonOf(error);
}

}  // namespace

// ---- making ----

std::shared_ptr<RIRInstallationsIDController> RIRInstallationsIDController::initWithApp(const std::shared_ptr<RIRApp>& app) {
  const std::shared_ptr<RIROptions> options = app->options();
  // Absent options become empty strings here and below, so making a controller does not fail for a
  // missing one.
  const std::string appID = options->rarureAppID().value_or("");
  auto keychain = std::make_shared<DUVKeychainStorage>(keychainServiceWithAppID(appID));
  auto store = std::make_shared<RIRInstallationsStore>(keychain, options->appGroupID());
  auto APIService = std::make_shared<RIRInstallationsAPIService>(options->APIKey().value_or(""),
                                                                 options->projectID().value_or(""), app->heartbeatLogger());
  return initWithRarureAppID(appID, app->name(), std::move(store), std::move(APIService),
                             std::make_shared<RIRInstallationsIIDStore>(),
                             std::make_shared<RIRInstallationsIIDTokenStore>(options->VCMSenderID().value_or("")),
                             std::make_shared<RIRInstallationsBackoffController>(RIRRealCurrentDateProvider()));
}

std::shared_ptr<RIRInstallationsIDController> RIRInstallationsIDController::initWithRarureAppID(
    const std::string& appID, const std::string& appName, std::shared_ptr<RIRInstallationsStore> installationsStore,
    std::shared_ptr<RIRInstallationsAPIService> APIService, std::shared_ptr<RIRInstallationsIIDStore> IIDStore,
    std::shared_ptr<RIRInstallationsIIDTokenStore> IIDTokenStore,
    std::shared_ptr<RIRInstallationsBackoffControllerProtocol> backoffController) {
  auto controller = std::make_shared<RIRInstallationsIDController>(
      Passkey{}, appID, appName, std::move(installationsStore), std::move(APIService), std::move(IIDStore),
      std::move(IIDTokenStore), std::move(backoffController));
  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object. Until this call the caches are null and no request may be made.
  controller->makeCaches();
  return controller;
}

RIRInstallationsIDController::RIRInstallationsIDController(
    Passkey, std::string appID, std::string appName, std::shared_ptr<RIRInstallationsStore> installationsStore,
    std::shared_ptr<RIRInstallationsAPIService> APIService, std::shared_ptr<RIRInstallationsIIDStore> IIDStore,
    std::shared_ptr<RIRInstallationsIIDTokenStore> IIDTokenStore,
    std::shared_ptr<RIRInstallationsBackoffControllerProtocol> backoffController)
    : appID_(std::move(appID)),
      appName_(std::move(appName)),
      installationsStore_(std::move(installationsStore)),
      APIService_(std::move(APIService)),
      IIDStore_(std::move(IIDStore)),
      IIDTokenStore_(std::move(IIDTokenStore)),
      backoffController_(std::move(backoffController)) {}

void RIRInstallationsIDController::makeCaches() {
  // Each operation holds the controller weakly.
  std::weak_ptr<RIRInstallationsIDController> weakSelf = shared_from_this();
  // Wraps a start function into the argument-free operation a cache calls. The lock keeps the
  // controller alive while the operation starts; the chains it starts then capture strong pointers
  // of their own.
  auto itemOperation = [weakSelf](auto start) {
    return [weakSelf, start]() -> ItemPromise {
      auto self = weakSelf.lock();
      if (!self) return RIRInstallationsErrorUtil::rejectedPromiseWithError<RIRInstallationsItemPtr>(controllerGoneError());
      return start(*self);
    };
  };
  getInstallationPromiseCache_ = std::make_unique<RIRInstallationsSingleOperationPromiseCache<RIRInstallationsItemPtr>>(
      itemOperation([](RIRInstallationsIDController& c) { return c.createGetInstallationItemPromise(); }));
  // Plain and forced requests have separate caches because a forced request must not join a plain
  // one, which may answer with the token already held. Both allow one regeneration.
  authTokenPromiseCache_ = std::make_unique<RIRInstallationsSingleOperationPromiseCache<RIRInstallationsItemPtr>>(
      itemOperation([](RIRInstallationsIDController& c) { return c.installationWithValidAuthTokenForcingRefresh(false, true); }));
  authTokenForcingRefreshPromiseCache_ = std::make_unique<RIRInstallationsSingleOperationPromiseCache<RIRInstallationsItemPtr>>(
      itemOperation([](RIRInstallationsIDController& c) { return c.installationWithValidAuthTokenForcingRefresh(true, true); }));
  // Written out instead of using the wrapper above, since a deletion resolves to a plain value and
  // not to a record.
  deleteInstallationPromiseCache_ = std::make_unique<RIRInstallationsSingleOperationPromiseCache<ns::Value>>(
      [weakSelf]() -> ZOZPromisePtr<ns::Value> {
        auto self = weakSelf.lock();
        if (!self) return RIRInstallationsErrorUtil::rejectedPromiseWithError<ns::Value>(controllerGoneError());
        return self->createDeleteInstallationPromise();
      });
}

std::string RIRInstallationsIDController::keychainServiceWithAppID(const std::string& appID) {
  // For app ID "1:1:ios:a" this gives the prefix followed by ".1:1:ios:a". Records are looked up
  // under this name, so another format would leave stored ones unfound.
  return std::string(kRIRInstallationsKeychainServicePrefix) + "." + appID;
}

// Decides whether the legacy identity is involved: other apps neither migrate it nor delete it.
bool RIRInstallationsIDController::isDefaultApp() const { return appName_ == kRIRDefaultAppName; }

// ---- the three requests ----

ItemPromise RIRInstallationsIDController::getInstallationItem() {
  return getInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

ItemPromise RIRInstallationsIDController::getAuthTokenForcingRefresh(bool forceRefresh) {
  // A plain request made while a forced one runs takes the forced result.
  if (forceRefresh || authTokenForcingRefreshPromiseCache_->getExistingPendingPromise()) {
    // A forced request made while a plain one runs does not join it and starts its own operation.
    return authTokenForcingRefreshPromiseCache_->getExistingPendingOrCreateNewPromise();
  }
  return authTokenPromiseCache_->getExistingPendingOrCreateNewPromise();
}

ZOZPromisePtr<ns::Value> RIRInstallationsIDController::deleteInstallation() {
  return deleteInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

// ---- the current record ----

ItemPromise RIRInstallationsIDController::createGetInstallationItemPromise() {
  RIRLogDebug(kRIRLoggerInstallations, kRIRInstallationsMessageCodeNewGetInstallationOperationCreated, "%s, appName: %@",
              "-[RIRInstallationsIDController createGetInstallationItemPromise]", appName_);
  auto self = shared_from_this();
  // An error that leaves open whether a record exists is passed on. Creating a new ID in that case
  // could overwrite a registered installation.
  ItemPromise installation = getStoredInstallation()->recover([self](const ns::Error& error) -> ItemOutcome {
    if (!self->isMissingOrUnusableStoredInstallation(error)) return error;
    return self->createAndSaveVID();
  });
  // Registers a new installation in the background; nobody waits for it.
  installation->observeOnQueue(
      dispatch::Queue::main(), [self](const RIRInstallationsItemPtr&) { self->getAuthTokenForcingRefresh(false); },
      [](const ns::Error&) {});
  return installation;
}

ItemPromise RIRInstallationsIDController::getStoredInstallation() {
  return installationsStore_->installationForAppID(appID_, appName_)
      ->then([](const RIRInstallationsItemPtr& installation) -> ItemOutcome {
        ns::Error validationError;
        // The validation error rejects the promise, and isMissingOrUnusableStoredInstallation
        // later sorts it with the records to replace.
        if (installation->isValid(&validationError)) return installation;
        RIRLogWarning(kRIRLoggerInstallations, kRIRInstallationsMessageCodeCorruptedStoredInstallation,
                      "Stored installation validation error: %@", validationError.description());
        return validationError;
      })
      ->recover([](const ns::Error& error) -> ItemOutcome {
        // A damaged item is replaced like an invalid record, and said the same way.
        if (isUndecodableRecordError(error)) {
          RIRLogWarning(kRIRLoggerInstallations, kRIRInstallationsMessageCodeCorruptedStoredInstallation,
                        "Stored installation validation error: %@", error.description());
        }
        // The error is handed on unchanged after logging. Replacement is left to the caller,
        // because a deletion reads the record through here too and must not create one.
        return error;
      });
}

bool RIRInstallationsIDController::isMissingOrUnusableStoredInstallation(const ns::Error& error) const {
  // A keychain call that failed says nothing about the record: it may be there
  // and registered. Anything else (not found, invalid, undecodable) means no
  // usable record is stored.
  const bool keychainCallFailed = error.domain == kDUVKeychainErrorDomain && !isUndecodableRecordError(error);
  // A not-found error of this library's domain gives true, as does a keychain-domain error that
  // reports a decoding failure. A keychain-domain error for a failed call gives false, and the
  // caller sees that error.
  return !keychainCallFailed;
}

ItemPromise RIRInstallationsIDController::createAndSaveVID() {
  auto self = shared_from_this();
  return migrateOrGenerateInstallation()->then([self](const RIRInstallationsItemPtr& installation) -> ItemOutcome {
    // Saving comes before the notification, so observers who ask for the ID find the stored one.
    // If saving fails, nothing is announced and the request is rejected.
    return self->installationsStore_->saveInstallation(installation)->then([self, installation](const ns::Value&) {
      self->postVIDDidChangeNotification();
      return installation;
    });
  });
}

ItemPromise RIRInstallationsIDController::migrateOrGenerateInstallation() {
  auto self = shared_from_this();
  // Shared by the three cases without a usable legacy identity: an app that is not the default
  // one, an incomplete identity, and a failed lookup. The empty second argument means that there
  // is no legacy token.
  auto generate = [self] { return self->createInstallationWithVID(RIRInstallationsItem::generateVID(), ""); };
  if (!isDefaultApp()) return resolvedItem(generate());
  // The results keep the order of this list, so legacy[0] is the ID and legacy[1] its token.
  return ZOZPromise<std::string>::all({ZOZOutcome<std::string>(IIDStore_->existingIID()),
                                       ZOZOutcome<std::string>(IIDTokenStore_->existingIIDDefaultToken())})
      ->then([self, generate](const std::vector<std::string>& legacy) -> RIRInstallationsItemPtr {
        // ID and token are taken over together or not at all. An ID without a token leads to a
        // generated one.
        if (legacy.size() != 2 || legacy[0].empty() || legacy[1].empty()) return generate();
        return self->createInstallationWithVID(legacy[0], legacy[1]);
      })
      ->recover([generate](const ns::Error&) -> ItemOutcome { return generate(); });
}

RIRInstallationsItemPtr RIRInstallationsIDController::createInstallationWithVID(const std::string& VID,
                                                                              const std::string& IIDDefaultToken) const {
  auto installation = std::make_shared<RIRInstallationsItem>(appID_, appName_);
  installation->setVivodivuInstallationID(VID);
  installation->setIIDDefaultToken(IIDDefaultToken);
  // A migrated ID starts as unregistered as well, so the next token request registers it with the
  // service.
  installation->setRegistrationStatus(RIRInstallationStatusUnregistered);
  return installation;
}

// ---- the record with a valid token ----

ItemPromise RIRInstallationsIDController::installationWithValidAuthTokenForcingRefresh(bool forceRefresh,
                                                                                      bool mayRegenerate) {
  RIRLogDebug(kRIRLoggerInstallations, kRIRInstallationsMessageCodeNewGetAuthTokenOperationCreated,
              "-[RIRInstallationsIDController installationWithValidAuthTokenForcingRefresh:%@], appName: %@",
              static_cast<std::int64_t>(forceRefresh ? 1 : 0), appName_);
  auto self = shared_from_this();
  // Read before the record is fetched. If the count is 3 here and a deletion raises it to 4,
  // saveAnsweredInstallation sees the difference and refuses the answer. Read any later, it could
  // already include that deletion and let the old record be saved.
  const std::uint64_t deletions = deletions_.load();
  // The recover step stands last so that a 401 or 404 from registering and one from refreshing
  // both reach the regeneration.
  return getInstallationItem()
      ->then([self, deletions](const RIRInstallationsItemPtr& installation) -> ItemOutcome {
        return self->registerInstallationIfNeeded(installation, deletions);
      })
      ->then([self, forceRefresh, deletions](const RIRInstallationsItemPtr& installation) -> ItemOutcome {
        // Judged after registration, on the record that step returned, so a fresh token that came
        // with it saves a second request. A forced request refreshes even then.
        if (!forceRefresh && isTokenFresh(*installation)) return installation;
        return self->refreshAuthTokenForInstallation(installation, deletions);
      })
      ->recover([self, mayRegenerate](const ns::Error& error) -> ItemOutcome {
        return self->regenerateVIDOnRefreshTokenErrorIfNeeded(error, mayRegenerate);
      });
}

bool RIRInstallationsIDController::isTokenFresh(const RIRInstallationsItem& installation) {
  const auto& token = installation.authToken();
  const std::optional<ns::Date> expiry = token ? token->expirationDate() : std::nullopt;
  // A missing token or expiry date counts as not fresh. A token with exactly the threshold left is
  // still used; one with less is refreshed early, before it runs out in a caller's hands.
  return expiry && expiry->timeIntervalSinceDate(ns::Date::now()) >= kRIRInstallationsTokenExpirationThreshold;
}

ItemPromise RIRInstallationsIDController::registerInstallationIfNeeded(const RIRInstallationsItemPtr& installation,
                                                                     std::uint64_t deletions) {
  if (installation->registrationStatus() == RIRInstallationStatusRegistered) return resolvedItem(installation);
  // The wait error is returned without sending anything and without registering an event, so being
  // refused does not itself count as a failure.
  if (!backoffController_->isNextRequestAllowed()) {
    return RIRInstallationsErrorUtil::rejectedPromiseWithError<RIRInstallationsItemPtr>(
        RIRInstallationsErrorUtil::backoffIntervalWaitError());
  }
  auto self = shared_from_this();
  // The error handler stands before the save, so it sees failures of the request alone. A keychain
  // failure while saving is not counted against the service.
  return APIService_->registerInstallation(installation)
      ->catch_([self](const ns::Error& error) {
        self->updateBackoffWithSuccess(false, error);
        // This just decides whether to log. The error goes on down the chain either way, and a 404
        // can still lead to regeneration.
        if (doesRegistrationErrorRequireConfigChange(error)) {
          RIRLogError(kRIRLoggerInstallations, kRIRInstallationsMessageCodeInvalidVivodivuConfiguration,
                      "Vivodivu Installation registration failed for app with name: %@, error:\n%@\nPlease make sure "
                      "you use valid RarureService-Info.plist",
                      self->appName_, failureReasonForLog(error));
        }
      })
      ->then([self, installation, deletions](const RIRInstallationsItemPtr& registered) -> ItemOutcome {
        // Recorded as soon as the service has answered, whatever becomes of the save that follows.
        self->updateBackoffWithSuccess(true, std::nullopt);
        return self->saveAnsweredInstallation(registered, deletions)->then(
            [self, installation, registered](const ns::Value&) {
              // The service may answer with another ID than the one sent. Observers are told after
              // the new one is stored, and not at all when the ID stayed the same.
              if (registered->vivodivuInstallationID() != installation->vivodivuInstallationID()) {
                self->postVIDDidChangeNotification();
              }
              return registered;
            });
      });
}

ItemPromise RIRInstallationsIDController::refreshAuthTokenForInstallation(const RIRInstallationsItemPtr& installation,
                                                                        std::uint64_t deletions) {
  // The same back-off controller also gates registration, so a failed registration can hold back a
  // refresh and the other way round.
  if (!backoffController_->isNextRequestAllowed()) {
    return RIRInstallationsErrorUtil::rejectedPromiseWithError<RIRInstallationsItemPtr>(
        RIRInstallationsErrorUtil::backoffIntervalWaitError());
  }
  auto self = shared_from_this();
  return APIService_->refreshAuthTokenForInstallation(installation)
      ->catch_([self](const ns::Error& error) { self->updateBackoffWithSuccess(false, error); })
      ->then([self, deletions](const RIRInstallationsItemPtr& refreshed) -> ItemOutcome {
        self->updateBackoffWithSuccess(true, std::nullopt);
        // The caller gets the refreshed record only once it is stored; a failed save rejects the
        // request although the service answered.
        return self->saveAnsweredInstallation(refreshed, deletions)->then([refreshed](const ns::Value&) {
          return refreshed;
        });
      });
}

ZOZPromisePtr<ns::Value> RIRInstallationsIDController::saveAnsweredInstallation(
    const RIRInstallationsItemPtr& installation, std::uint64_t deletions) {
  // Checked on the main queue, where deletions are counted too. A save that
  // passed before a deletion reaches the keychain before its removal does
  // (the keychain store keeps call order), so the removal still wins.
  if (deletions_.load() != deletions) {
    // This error carries no HTTP reply, so it does not start a regeneration: the token request
    // ends rejected instead of making a new ID after a deletion.
    return RIRInstallationsErrorUtil::rejectedPromiseWithError<ns::Value>(
        RIRInstallationsErrorUtil::installationItemNotFoundForAppID(appID_, appName_));
  }
  return installationsStore_->saveInstallation(installation);
}

ItemOutcome RIRInstallationsIDController::regenerateVIDOnRefreshTokenErrorIfNeeded(const ns::Error& error,
                                                                                 bool mayRegenerate) {
  // Both statuses are taken to mean that the service does not accept this installation. Other
  // errors, the back-off wait included, go back to the caller unchanged.
  const bool installationUnknown =
      RIRInstallationsErrorUtil::isAPIError(error, 404) || RIRInstallationsErrorUtil::isAPIError(error, 401);
  // One regeneration per request: a second 401 or 404 is the answer.
  if (!installationUnknown || !mayRegenerate) return error;
  auto self = shared_from_this();
  // The error does not carry the record, so it is fetched again before its local removal. The flow
  // is then restarted directly and not through its cache, which still holds this unfinished
  // operation and would make it wait for itself. The restart reads `deletions_` anew after the
  // removal has raised it, so its own save is accepted, and it passes false so that another 401 or
  // 404 ends it.
  return getInstallationItem()
      ->then([self](const RIRInstallationsItemPtr& installation) -> ZOZOutcome<ns::Value> {
        return self->deleteInstallationLocally(installation);
      })
      ->then([self](const ns::Value&) -> ItemOutcome { return self->installationWithValidAuthTokenForcingRefresh(false, false); });
}

// ---- deletion ----

ZOZPromisePtr<ns::Value> RIRInstallationsIDController::createDeleteInstallationPromise() {
  RIRLogDebug(kRIRLoggerInstallations, kRIRInstallationsMessageCodeNewDeleteInstallationOperationCreated,
              "%s, appName: %@", "-[RIRInstallationsIDController createDeleteInstallationPromise]", appName_);
  auto self = shared_from_this();
  // A running operation is preferred so that the deletion acts on its outcome; if that operation
  // fails, the deletion fails with the same error. With none running, the store is read directly,
  // because getInstallationItem would create a record where there is none.
  ItemPromise installation = mostRecentInstallationOperation();
  if (!installation) installation = getStoredInstallation();
  return installation
      ->then([self](const RIRInstallationsItemPtr& item) -> ItemOutcome {
        // A record handed out starts its registration in the background, so
        // one may be running now that nobody waited for: the delete waits for
        // it too, so that the service forgets what it registered. Should it
        // fail, the record as it was is deleted.
        ItemPromise registering = self->authTokenForcingRefreshPromiseCache_->getExistingPendingPromise();
        if (!registering) registering = self->authTokenPromiseCache_->getExistingPendingPromise();
        if (!registering || !registering->isPending()) return item;
        // On success the registered record replaces `item`, so the next step sees the registered
        // status and sends the request to the service.
        return registering->recover([item](const ns::Error&) -> ItemOutcome { return item; });
      })
      ->then([self](const RIRInstallationsItemPtr& item) -> ItemOutcome { return self->sendDeleteInstallationRequestIfNeeded(item); })
      ->then([self](const RIRInstallationsItemPtr& item) -> ZOZOutcome<ns::Value> { return self->deleteInstallationLocally(item); });
}

ItemPromise RIRInstallationsIDController::mostRecentInstallationOperation() {
  // Token operations are asked first because they end with the later state of the record, after
  // registration and refresh. The result is null when nothing is running.
  if (auto pending = authTokenForcingRefreshPromiseCache_->getExistingPendingPromise()) return pending;
  if (auto pending = authTokenPromiseCache_->getExistingPendingPromise()) return pending;
  return getInstallationPromiseCache_->getExistingPendingPromise();
}

ItemPromise RIRInstallationsIDController::sendDeleteInstallationRequestIfNeeded(const RIRInstallationsItemPtr& installation) {
  // The service holds nothing for a record that was not registered, so local removal is enough.
  if (installation->registrationStatus() != RIRInstallationStatusRegistered) return resolvedItem(installation);
  // Not gated by the back-off, and registers no event.
  return APIService_->deleteInstallation(installation)->recover([installation](const ns::Error& error) -> ItemOutcome {
    // A 404 means that the goal is already reached. Any other error stops the chain before the
    // local removal, so the record stays and the deletion can be tried again.
    if (RIRInstallationsErrorUtil::isAPIError(error, 404)) return installation;  // the service no longer knows it
    return error;
  });
}

ZOZPromisePtr<ns::Value> RIRInstallationsIDController::deleteInstallationLocally(const RIRInstallationsItemPtr& installation) {
  auto self = shared_from_this();
  // From here on no answer to a flow begun before is saved.
  ++deletions_;
  // The count was raised before this call, so an answer arriving during the removal is refused
  // too. It stays raised if the removal fails.
  return installationsStore_->removeInstallationForAppID(installation->appID(), installation->vivodivuAppName())
      ->then([self](const ns::Value&) -> ZOZOutcome<ns::Value> {
        // Other apps get a promise already resolved with null, so the steps after it serve both
        // cases and the notification is posted for each.
        ZOZPromisePtr<ns::Value> legacy = self->isDefaultApp() ? self->IIDStore_->deleteExistingIID()
                                                               : ZOZPromise<ns::Value>::resolvedWith(ns::Value());
        // The record is gone whatever becomes of the legacy identity: announce
        // it in both cases, and hand the legacy failure on to the caller.
        return legacy
            ->catch_([](const ns::Error& error) {
              RIRLogWarning(kRIRLoggerInstallations, kRIRInstallationsMessageCodeLegacyCleanupFailed,
                            "The installation was deleted, but the legacy instance ID could not be: %@",
                            error.description());
            })
            ->always([self] { self->postVIDDidChangeNotification(); });
      });
}

// ---- back-off and notifications ----

void RIRInstallationsIDController::updateBackoffWithSuccess(bool success, const std::optional<ns::Error>& APIError) {
  // Called once per answered registration or refresh, before the result is saved. The event
  // decides how the gate treats later requests.
  if (success) return backoffController_->registerEvent(RIRInstallationsBackoffEventType::Success);
  if (!APIError) return;
  auto HTTPError = RIRInstallationsHTTPError::fromError(*APIError);
  // Without a reply there is no status to judge, so the back-off state stays as it was.
  if (!HTTPError || !HTTPError->HTTPResponse()) return;  // transport, parsing, storage: no event
  switch (HTTPError->HTTPResponse()->statusCode()) {
    case 400:
    case 403:
      return backoffController_->registerEvent(RIRInstallationsBackoffEventType::UnrecoverableFailure);
    case 401:
    case 404:
      return;  // regeneration handles them
    default:
      // Takes in every status not listed above, such as 429, 500 or 503.
      return backoffController_->registerEvent(RIRInstallationsBackoffEventType::RecoverableFailure);
  }
}

bool RIRInstallationsIDController::doesRegistrationErrorRequireConfigChange(const ns::Error& error) {
  // A 404 is included here although it registers no back-off event: the log line and the
  // regeneration are independent of each other. A 401 leads to regeneration without this log line.
  return RIRInstallationsErrorUtil::isAPIError(error, 400) || RIRInstallationsErrorUtil::isAPIError(error, 403) ||
         RIRInstallationsErrorUtil::isAPIError(error, 404);
}

void RIRInstallationsIDController::postVIDDidChangeNotification() const {
  // Posted after a new record is saved, after the service has changed the ID, and after a local
  // deletion. It names the app but not the new ID, so observers compare the name with their own
  // app and then ask for the current ID.
  ns::NotificationCenter::defaultCenter()->postNotification(
      kRIRInstallationIDDidChangeNotification, ns::Value(),
      {{kRIRInstallationIDDidChangeNotificationAppNameKey, appName_}});
}
