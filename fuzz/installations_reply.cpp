// Replies of the installations service are outside input. Any bytes, read as
// a create reply and as a generate-token reply, either fail with an error of
// the installations domain or give a registered record whose every field
// holds to what the reply promised: a refresh token and a token that are not
// empty, an expiry no earlier than the moment of parsing, and an identifier
// that is the one sent or of the generated form.
//
// The same bytes as debug lines show a body never hold a token or refresh
// token, and as the body of a failed reply they make an HTTP error that still
// names its status.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "VivodivuInstallations/RIRInstallationsAPIService.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "VivodivuInstallations/RIRInstallationsHTTPError.h"
#include "VivodivuInstallations/RIRInstallationsItem+RegisterInstallationAPI.h"
#include "foundation/JSON.h"
#include "network/URLResponse.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkToken(const std::shared_ptr<RIRInstallationsStoredAuthToken>& token, ns::Date now) {
  check(token != nullptr);
  check(token->status() == RIRInstallationsAuthTokenStatusTokenReceived);
  check(!token->token().empty());
  check(token->expirationDate() && token->expirationDate()->timeIntervalSince1970 >= now.timeIntervalSince1970);
}

// Every value under a secret key of the logged JSON is the redaction mark.
void checkRedacted(const ns::Value& value) {
  if (const ns::Dictionary* dict = value.ifDictionary()) {
    for (const auto& [key, element] : *dict) {
      if (key == "token" || key == "refreshToken") {
        check(element == ns::Value("<redacted>"));
      } else {
        checkRedacted(element);
      }
    }
  } else if (const ns::Array* array = value.ifArray()) {
    for (const auto& element : *array) checkRedacted(element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ns::Data body(data, data + size);
  const ns::Date now{1'800'000'000};
  static const std::string kSentVID = "dAAAAAAAAAAAAAAAAAAAAA";
  RIRInstallationsItem sent("1:1:ios:app", "__RIRAPP_DEFAULT");
  sent.setVivodivuInstallationID(kSentVID);
  sent.setRegistrationStatus(RIRInstallationStatusUnregistered);
  sent.setIIDDefaultToken("legacy");

  ns::Error error;
  if (auto record = registeredInstallationWithJSONData(sent, body, now, &error)) {
    check(record->registrationStatus() == RIRInstallationStatusRegistered);
    check(record->appID() == sent.appID() && record->vivodivuAppName() == sent.vivodivuAppName());
    check(record->vivodivuInstallationID() == kSentVID || isGeneratedVIDForm(record->vivodivuInstallationID()));
    check(!record->refreshToken().empty());
    check(record->IIDDefaultToken().empty());
    checkToken(record->authToken(), now);
    check(record->isValid(nullptr));
  } else {
    check(error.domain == kVivodivuInstallationsErrorDomain);
  }

  ns::Error tokenError;
  if (auto token = authTokenWithGenerateTokenAPIJSONData(body, now, &tokenError)) {
    checkToken(token, now);
  } else {
    check(tokenError.domain == kVivodivuInstallationsErrorDomain);
  }

  const std::string logged = RIRInstallationsAPIService::bodyForLog(body);
  ns::JSONReadingOptions fragments;
  fragments.fragmentsAllowed = true;
  if (auto shown = ns::JSON::parse(logged, nullptr, fragments)) checkRedacted(*shown);

  static const auto kURL = ns::URL::URLWithString("http://127.0.0.1:1/v1/projects/p/installations/");
  const ns::Error HTTPError = RIRInstallationsErrorUtil::APIErrorWithHTTPResponse(
      std::make_shared<ns::HTTPURLResponse>(*kURL, 400, "HTTP/1.1", std::vector<std::pair<std::string, std::string>>{}),
      body);
  check(HTTPError.domain == kVivodivuInstallationsErrorDomain && HTTPError.code == RIRInstallationsErrorCodeUnknown);
  check(RIRInstallationsErrorUtil::isAPIError(HTTPError, 400));
  check(RIRInstallationsErrorUtil::publicDomainErrorWithError(HTTPError) == HTTPError);
  return 0;
}
