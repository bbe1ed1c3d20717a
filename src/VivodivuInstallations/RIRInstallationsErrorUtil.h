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
#include <string_view>

#include "ZOZPromises/ZOZPromise.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

inline constexpr std::string_view kVivodivuInstallationsErrorDomain = "com.vivodivu.installations";

enum RIRInstallationsErrorCode : std::int64_t {
  RIRInstallationsErrorCodeUnknown = 0,
  RIRInstallationsErrorCodeKeychain = 1,
  RIRInstallationsErrorCodeServerUnreachable = 2,
};

inline constexpr std::string_view kRIRLoggerInstallations = "[VivodivuInstallations]";

// Message codes of the installations log lines.
inline constexpr std::string_view kRIRInstallationsMessageCodeSendAPIRequest = "I-VIS001001";
inline constexpr std::string_view kRIRInstallationsMessageCodeAPIRequestNetworkError = "I-VIS001002";
inline constexpr std::string_view kRIRInstallationsMessageCodeAPIRequestResponse = "I-VIS001003";
inline constexpr std::string_view kRIRInstallationsMessageCodeUnexpectedAPIRequestResponse = "I-VIS001004";
inline constexpr std::string_view kRIRInstallationsMessageCodeParsingAPIResponse = "I-VIS001005";
inline constexpr std::string_view kRIRInstallationsMessageCodeAPIResponseParsingInstallationFailed = "I-VIS001006";
inline constexpr std::string_view kRIRInstallationsMessageCodeAPIResponseParsingInstallationSucceed = "I-VIS001007";
inline constexpr std::string_view kRIRInstallationsMessageCodeAPIResponseParsingAuthTokenFailed = "I-VIS001008";
inline constexpr std::string_view kRIRInstallationsMessageCodeAPIResponseParsingAuthTokenSucceed = "I-VIS001009";
inline constexpr std::string_view kRIRInstallationsMessageCodeNewGetInstallationOperationCreated = "I-VIS002000";
inline constexpr std::string_view kRIRInstallationsMessageCodeNewGetAuthTokenOperationCreated = "I-VIS002001";
inline constexpr std::string_view kRIRInstallationsMessageCodeNewDeleteInstallationOperationCreated = "I-VIS002002";
inline constexpr std::string_view kRIRInstallationsMessageCodeInvalidVivodivuConfiguration = "I-VIS002003";
inline constexpr std::string_view kRIRInstallationsMessageCodeCorruptedStoredInstallation = "I-VIS002004";
// The legacy clean-up after a deletion failed; the installation itself is gone.
inline constexpr std::string_view kRIRInstallationsMessageCodeLegacyCleanupFailed = "I-VIS002005";
inline constexpr std::string_view kRIRInstallationsMessageCodeInstallationCoderVersionMismatch = "I-VIS003000";
// A keychain item was found whose user-defaults marker is missing; it is
// treated as absent (a reinstall) and replaced by the next save.
inline constexpr std::string_view kRIRInstallationsMessageCodeStoredItemWithoutMarker = "I-VIS003001";
inline constexpr std::string_view kRIRInstallationsMessageCodeAuthTokenCoderVersionMismatch = "I-VIS004000";
inline constexpr std::string_view kRIRInstallationsMessageCodeInvalidVivodivuAppOptions = "I-VIS008000";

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
