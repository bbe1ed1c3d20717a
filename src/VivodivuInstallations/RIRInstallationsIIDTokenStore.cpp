/*
 * Gets the token in two steps on a background queue: a keychain query yields archived bytes, and
 * an unarchiver turns them into an object whose text settles the promise. A step that fails
 * returns nothing and fills the error, which becomes the promise's rejection. The store keeps only
 * the sender ID, so each request runs the query again.
 */
#include "VivodivuInstallations/RIRInstallationsIIDTokenStore.h"

#include "RarureUtilities/DUVKeychainUtils.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "VivodivuInstallations/RIRInstallationsIIDTokenInfo.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "foundation/KeyedArchiver.h"
#include "security/SecItem.h"

RIRInstallationsIIDTokenStore::RIRInstallationsIIDTokenStore(std::string VCMSenderID)
    : VCMSenderID_(std::move(VCMSenderID)) {}

std::string RIRInstallationsIIDTokenStore::serviceKeyForAuthorizedEntity(const std::string& authorizedEntity,
                                                                         const std::string& scope) {
  return authorizedEntity + ":" + scope;
}

std::string RIRInstallationsIIDTokenStore::IIDAppIdentifier() {
  auto bundle = ns::Bundle::mainBundle();
  return bundle ? bundle->bundleIdentifier().value_or("") : "";
}

std::optional<ns::Data> RIRInstallationsIIDTokenStore::IIDDefaultTokenData(ns::Error* error) const {
  // For sender "123" the service is "123:*", with the asterisk as the scope.
  ns::Dictionary query{{kSecClass, kSecClassGenericPassword},
                       {kSecAttrGeneric, kRIRInstallationsIIDTokenKeychainGeneric},
                       {kSecAttrService, serviceKeyForAuthorizedEntity(VCMSenderID_, "*")}};
  const std::string account = IIDAppIdentifier();
  // Without a bundle identifier the account is left out, so the query matches on class, generic
  // and service alone instead of on an empty account.
  if (!account.empty()) query[kSecAttrAccount] = account;
  ns::Error readError;
  auto data = DUVKeychainUtils::getItemWithQuery(query, &readError);
  if (data) return data;
  // No item comes back without an error of its own.
  RIRInstallationsItemSetErrorToPointer(
      readError.domain.empty() ? RIRInstallationsErrorUtil::corruptedIIDTokenData() : readError, error);
  return std::nullopt;
}

std::optional<std::string> RIRInstallationsIIDTokenStore::IIDCheckinWithData(const ns::Data& data, ns::Error* error) {
  RIRInstallationsIIDTokenInfo::registerCodingClass();
  ns::Error openError;
  auto unarchiver = ns::KeyedUnarchiver::initForReadingFromData(data, &openError);
  if (!unarchiver) {
    RIRInstallationsItemSetErrorToPointer(
        openError.domain.empty() ? RIRInstallationsErrorUtil::corruptedIIDTokenData() : openError, error);
    return std::nullopt;
  }
  // The archive names its root object by the legacy class name. This mapping leads that name to
  // our class and must be set before the decode below.
  unarchiver->setClassForClassName("RIRInstallationsIIDTokenInfo", std::string(RIRInstallationsIIDTokenInfo::kArchivedClassName));
  auto info = unarchiver->decodeObjectOfClass("RIRInstallationsIIDTokenInfo", ns::NSKeyedArchiveRootObjectKey)
                  .ifObject<RIRInstallationsIIDTokenInfo>();
  // An object without a usable "token" decodes with empty text, so the check here is what keeps a
  // delivered token non-empty.
  if (!info || info->token().empty()) {
    RIRInstallationsItemSetErrorToPointer(RIRInstallationsErrorUtil::corruptedIIDTokenData(), error);
    return std::nullopt;
  }
  return info->token();
}

ZOZPromisePtr<std::string> RIRInstallationsIIDTokenStore::existingIIDDefaultToken() {
  // The task captures the sender ID by value and builds its own store, so it does not need this
  // object to be alive when the queue runs it.
  return ZOZPromise<std::string>::do_(dispatch::Queue::global(dispatch::QoS::Utility),
                                      [senderID = VCMSenderID_]() -> ZOZOutcome<std::string> {
                                        RIRInstallationsIIDTokenStore store(senderID);
                                        ns::Error error;
                                        auto data = store.IIDDefaultTokenData(&error);
                                        if (!data) return error;
                                        auto token = IIDCheckinWithData(*data, &error);
                                        if (!token) return error;
                                        return *token;
                                      });
}
