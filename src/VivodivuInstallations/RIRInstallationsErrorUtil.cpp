/*
 * Builds the ns::Error values of the installations code, giving each a code and a readable failure
 * reason. Most builders go through installationsErrorWithCode, either directly when there may be
 * an underlying error to keep or through errorWithCode when there is none. HTTP failures are
 * instead built by RIRInstallationsHTTPError, which isAPIError uses again to recover the response
 * from an error. publicDomainErrorWithError brings errors of other domains into this one.
 */
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"

#include <utility>

#include "RarureUtilities/DUVFormat.h"
#include "VivodivuInstallations/RIRInstallationsHTTPError.h"
#include "network/URLResponse.h"

namespace {

ns::Error errorWithCode(std::int64_t code, const std::string& reason) {
  return RIRInstallationsErrorUtil::installationsErrorWithCode(code, reason, std::nullopt);
}

}  // namespace

// The failure reason is always set, while the underlying error key is present only when an error
// was passed. An explicit reason wins; without one, the text is made from the underlying error's
// localized description.
ns::Error RIRInstallationsErrorUtil::installationsErrorWithCode(std::int64_t code,
                                                               const std::optional<std::string>& failureReason,
                                                               const std::optional<ns::Error>& underlyingError) {
  ns::Dictionary userInfo;
  if (underlyingError) userInfo[ns::NSUnderlyingErrorKey] = std::make_shared<ns::ErrorObject>(*underlyingError);
  userInfo[ns::NSLocalizedFailureReasonErrorKey] =
      failureReason ? *failureReason
                    : DUVStringWithFormatArgs("Underlying error: %@",
                                              underlyingError ? ns::Value(underlyingError->localizedDescription())
                                                              : ns::Value());
  return ns::Error(kVivodivuInstallationsErrorDomain, code, std::move(userInfo));
}

// The status becomes part of the reason text only, so function "SecItemAdd" with status -1 reads
// "SecItemAdd (-1)" and the error's code stays the general keychain one.
ns::Error RIRInstallationsErrorUtil::keychainErrorWithFunction(const std::string& keychainFunction,
                                                              std::int64_t status) {
  return errorWithCode(RIRInstallationsErrorCodeKeychain, DUVStringWithFormatArgs("%@ (%li)", keychainFunction, status));
}

ns::Error RIRInstallationsErrorUtil::installationItemNotFoundForAppID(const std::string& appID,
                                                                     const std::string& appName) {
  return errorWithCode(RIRInstallationsErrorCodeUnknown,
                       DUVStringWithFormatArgs("Installation for appID %@ appName %@ not found", appID, appName));
}

ns::Error RIRInstallationsErrorUtil::corruptedIIDTokenData() {
  return errorWithCode(RIRInstallationsErrorCodeUnknown,
                       "IID token data stored in Keychain is corrupted or in an incompatible format.");
}

// The error may be absent; the reason is the same either way.
ns::Error RIRInstallationsErrorUtil::JSONSerializationError(const std::optional<ns::Error>& error) {
  return installationsErrorWithCode(RIRInstallationsErrorCodeUnknown, "Failed to serialize JSON data.", error);
}

ns::Error RIRInstallationsErrorUtil::VIDRegistrationErrorWithResponseMissingField(const std::string& missingFieldName) {
  return errorWithCode(RIRInstallationsErrorCodeUnknown,
                       DUVStringWithFormatArgs("A required response field with name %@ is missing", missingFieldName));
}

// Has the same code as networkErrorWithError, so the code alone does not tell a local wait from a
// failed connection; only the latter carries an underlying error.
ns::Error RIRInstallationsErrorUtil::backoffIntervalWaitError() {
  return errorWithCode(RIRInstallationsErrorCodeServerUnreachable, "Too many server requests.");
}

ns::Error RIRInstallationsErrorUtil::networkErrorWithError(const ns::Error& error) {
  return installationsErrorWithCode(RIRInstallationsErrorCodeServerUnreachable, "Network connection error.", error);
}

// The exception is flattened into the reason text, since it is not an ns::Error that could be
// attached as the underlying one.
ns::Error RIRInstallationsErrorUtil::keyedArchiverErrorWithException(const ns::Exception& exception) {
  return errorWithCode(RIRInstallationsErrorCodeUnknown,
                       DUVStringWithFormatArgs("NSKeyedArchiver exception with name: %@, reason: %@, userInfo: %@",
                                               exception.name(), exception.reason(), ns::Value(exception.userInfo())));
}

ns::Error RIRInstallationsErrorUtil::keyedArchiverErrorWithError(const ns::Error& error) {
  return installationsErrorWithCode(RIRInstallationsErrorCodeUnknown, "NSKeyedArchiver error.", error);
}

ns::Error RIRInstallationsErrorUtil::APIErrorWithHTTPResponse(std::shared_ptr<const ns::HTTPURLResponse> HTTPResponse,
                                                             ns::Data data) {
  return RIRInstallationsHTTPError(std::move(HTTPResponse), std::move(data)).error();
}

// An error that does not convert to an HTTP error, or one that has no response, matches no code,
// so callers can pass any error without checking its kind first.
bool RIRInstallationsErrorUtil::isAPIError(const ns::Error& error, std::int64_t HTTPCode) {
  auto HTTPError = RIRInstallationsHTTPError::fromError(error);
  return HTTPError && HTTPError->HTTPResponse() && HTTPError->HTTPResponse()->statusCode() == HTTPCode;
}

// An error already in this domain is returned unchanged, so applying this twice adds no second
// wrapper. Any other error gets the unknown code, with the original kept as the underlying error
// and its description used in the reason.
ns::Error RIRInstallationsErrorUtil::publicDomainErrorWithError(const ns::Error& error) {
  if (error.domain == kVivodivuInstallationsErrorDomain) return error;
  return installationsErrorWithCode(RIRInstallationsErrorCodeUnknown, std::nullopt, error);
}
