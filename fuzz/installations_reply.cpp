// Replies of the installations service are outside input. Any bytes, read as
// a create reply and as a generate-token reply, either fail with an error of
// the installations domain or give a registered record whose every field
// holds to what the reply promised: a refresh token and a token that are not
// empty, an expiry no earlier than the moment of parsing, and an identifier
// that is the one sent or of the generated form.
#include <cstdint>
#include <cstdlib>

#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "VivodivuInstallations/RIRInstallationsItem+RegisterInstallationAPI.h"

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
  return 0;
}
