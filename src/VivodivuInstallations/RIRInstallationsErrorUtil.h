#pragma once
// The installations library's one error domain, its codes, its log tag and
// message codes, and the utility that builds every error of the library.
//
// Every error handed to a caller of the public interface goes through
// publicDomainErrorWithError: errors of other domains (a URL session's
// transport error, a keychain store's error) arrive as code 0 with the
// original underneath. Code 2 is given only for the back-off wait.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ZOZPromises/ZOZPromise.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

inline const std::string& kVivodivuInstallationsErrorDomain = *new std::string("com.vivodivu.installations");

enum RIRInstallationsErrorCode : std::int64_t {
  RIRInstallationsErrorCodeUnknown = 0,
  RIRInstallationsErrorCodeKeychain = 1,
  RIRInstallationsErrorCodeServerUnreachable = 2,
};

inline const std::string& kRIRLoggerInstallations = *new std::string("[VivodivuInstallations]");

// Message codes of the installations log lines.
inline const std::string& kRIRInstallationsMessageCodeSendAPIRequest = *new std::string("I-VIS001001");
inline const std::string& kRIRInstallationsMessageCodeAPIRequestNetworkError = *new std::string("I-VIS001002");
inline const std::string& kRIRInstallationsMessageCodeAPIRequestResponse = *new std::string("I-VIS001003");
inline const std::string& kRIRInstallationsMessageCodeUnexpectedAPIRequestResponse = *new std::string("I-VIS001004");
inline const std::string& kRIRInstallationsMessageCodeParsingAPIResponse = *new std::string("I-VIS001005");
inline const std::string& kRIRInstallationsMessageCodeAPIResponseParsingInstallationFailed = *new std::string("I-VIS001006");
inline const std::string& kRIRInstallationsMessageCodeAPIResponseParsingInstallationSucceed = *new std::string("I-VIS001007");
inline const std::string& kRIRInstallationsMessageCodeAPIResponseParsingAuthTokenFailed = *new std::string("I-VIS001008");
inline const std::string& kRIRInstallationsMessageCodeAPIResponseParsingAuthTokenSucceed = *new std::string("I-VIS001009");
inline const std::string& kRIRInstallationsMessageCodeNewGetInstallationOperationCreated = *new std::string("I-VIS002000");
inline const std::string& kRIRInstallationsMessageCodeNewGetAuthTokenOperationCreated = *new std::string("I-VIS002001");
inline const std::string& kRIRInstallationsMessageCodeNewDeleteInstallationOperationCreated = *new std::string("I-VIS002002");
inline const std::string& kRIRInstallationsMessageCodeInvalidVivodivuConfiguration = *new std::string("I-VIS002003");
inline const std::string& kRIRInstallationsMessageCodeCorruptedStoredInstallation = *new std::string("I-VIS002004");
// The legacy clean-up after a deletion failed; the installation itself is gone.
inline const std::string& kRIRInstallationsMessageCodeLegacyCleanupFailed = *new std::string("I-VIS002005");
inline const std::string& kRIRInstallationsMessageCodeInstallationCoderVersionMismatch = *new std::string("I-VIS003000");
// A keychain item was found whose user-defaults marker is missing; it is
// treated as absent (a reinstall) and replaced by the next save.
inline const std::string& kRIRInstallationsMessageCodeStoredItemWithoutMarker = *new std::string("I-VIS003001");
inline const std::string& kRIRInstallationsMessageCodeAuthTokenCoderVersionMismatch = *new std::string("I-VIS004000");
inline const std::string& kRIRInstallationsMessageCodeInvalidVivodivuAppOptions = *new std::string("I-VIS008000");

namespace ns {
class HTTPURLResponse;
}

class RIRInstallationsErrorUtil {
 public:
  RIRInstallationsErrorUtil() = delete;

  // Code `code`; the reason given, else "Underlying error: <its description>".
  static ns::Error installationsErrorWithCode(std::int64_t code, const std::optional<std::string>& failureReason,
                                              const std::optional<ns::Error>& underlyingError);
  // Code 1, "<function> (<status>)".
  static ns::Error keychainErrorWithFunction(const std::string& keychainFunction, std::int64_t status);
  static ns::Error installationItemNotFoundForAppID(const std::string& appID, const std::string& appName);
  static ns::Error corruptedIIDTokenData();
  // "Failed to serialize JSON data.", with the reader's or writer's error underneath when given.
  static ns::Error JSONSerializationError(const std::optional<ns::Error>& error);
  static ns::Error VIDRegistrationErrorWithResponseMissingField(const std::string& missingFieldName);
  // Code 2, "Too many server requests.".
  static ns::Error backoffIntervalWaitError();
  static ns::Error networkErrorWithError(const ns::Error& error);
  static ns::Error keyedArchiverErrorWithException(const ns::Exception& exception);
  static ns::Error keyedArchiverErrorWithError(const ns::Error& error);

  // A RIRInstallationsHTTPError for the reply (see RIRInstallationsHTTPError.h).
  static ns::Error APIErrorWithHTTPResponse(std::shared_ptr<const ns::HTTPURLResponse> HTTPResponse, ns::Data data);
  // Only an HTTP error of this library whose status is `HTTPCode`.
  static bool isAPIError(const ns::Error& error, std::int64_t HTTPCode);
  // The error itself in this domain; otherwise code 0 with the error underneath.
  static ns::Error publicDomainErrorWithError(const ns::Error& error);

  template <class T>
  static ZOZPromisePtr<T> rejectedPromiseWithError(const ns::Error& error) {
    auto promise = ZOZPromise<T>::pendingPromise();
    promise->reject(error);
    return promise;
  }
};

// Stores the error when the out-parameter is given.
inline void RIRInstallationsItemSetErrorToPointer(const ns::Error& error, ns::Error* pointer) {
  if (pointer) *pointer = error;
}
