/*
 * Holds one app's installation state, converts it to and from its stored form, validates it and
 * creates new identifiers. The app ID and app name come from the constructor and are not part of
 * the stored form, so a loaded record is first built with them and then filled by
 * updateWithStoredItem. Auth tokens are copied whenever they pass between a record and a stored
 * item, so a change on one side does not reach the other.
 */
#include "VivodivuInstallations/RIRInstallationsItem.h"

#include <array>
#include <random>
#include <vector>

#include "RarureUtilities/DUVFormat.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "foundation/Base64.h"
#include "security/SecRandom.h"

RIRInstallationsItem::RIRInstallationsItem(std::string appID, std::string vivodivuAppName)
    : appID_(std::move(appID)), vivodivuAppName_(std::move(vivodivuAppName)) {}

std::string RIRInstallationsItem::description() const {
  return "<RIRInstallationsItem appID: " + appID_ + ", appName: " + vivodivuAppName_ +
         ", vivodivuInstallationID: " + vivodivuInstallationID_ +
         ", registrationStatus: " + std::to_string(registrationStatus_) + ">";
}

std::shared_ptr<RIRInstallationsItem> RIRInstallationsItem::copy() const {
  auto made = std::make_shared<RIRInstallationsItem>(appID_, vivodivuAppName_);
  made->vivodivuInstallationID_ = vivodivuInstallationID_;
  made->refreshToken_ = refreshToken_;
  made->authToken_ = authToken_ ? authToken_->copy() : nullptr;
  made->registrationStatus_ = registrationStatus_;
  made->IIDDefaultToken_ = IIDDefaultToken_;
  return made;
}

void RIRInstallationsItem::updateWithStoredItem(const RIRInstallationsStoredItem& item) {
  // Each stored field replaces the one here, empty ones included, so no earlier credential is left
  // beside a new identifier.
  vivodivuInstallationID_ = item.vivodivuInstallationID();
  refreshToken_ = item.refreshToken();
  // Copies: a stored item may be shared (the keychain store caches it).
  authToken_ = item.authToken() ? item.authToken()->copy() : nullptr;
  registrationStatus_ = item.registrationStatus();
  IIDDefaultToken_ = item.IIDDefaultToken();
}

std::shared_ptr<RIRInstallationsStoredItem> RIRInstallationsItem::storedItem() const {
  auto stored = std::make_shared<RIRInstallationsStoredItem>();
  stored->setVivodivuInstallationID(vivodivuInstallationID_);
  stored->setRefreshToken(refreshToken_);
  stored->setAuthToken(authToken_ ? authToken_->copy() : nullptr);
  stored->setRegistrationStatus(registrationStatus_);
  stored->setIIDDefaultToken(IIDDefaultToken_);
  return stored;
}

std::string RIRInstallationsItem::identifier() const { return identifierWithAppID(appID_, vivodivuAppName_); }

std::string RIRInstallationsItem::identifierWithAppID(const std::string& appID, const std::string& appName) {
  return appID + ":" + appName;
}

bool RIRInstallationsItem::isValid(ns::Error* error) const {
  // Failures are gathered rather than returned at the first one; their order here is their order
  // in the message.
  std::vector<std::string> failed;
  if (appID_.empty()) failed.emplace_back("`appID` must not be empty");
  if (vivodivuAppName_.empty()) failed.emplace_back("`vivodivuAppName` must not be empty");
  if (vivodivuInstallationID_.empty()) failed.emplace_back("`vivodivuInstallationID` must not be empty");
  switch (registrationStatus_) {
    case RIRInstallationStatusUnknown:
      failed.emplace_back("invalid `registrationStatus`");
      break;
    case RIRInstallationStatusRegistered:
      if (refreshToken_.empty()) failed.emplace_back("registered installation must have non-empty `refreshToken`");
      // A null token fails this rule and the next, so both messages appear for it.
      if (!authToken_ || authToken_->token().empty())
        failed.emplace_back("registered installation must have non-empty `authToken.token`");
      if (!authToken_ || !authToken_->expirationDate())
        failed.emplace_back("registered installation must have non-empty `authToken.expirationDate`");
      break;
    default:
      // An unregistered record needs no credentials, since the service has not issued them yet.
      break;
  }
  if (failed.empty()) return true;
  std::string joined;
  for (const auto& rule : failed) joined += (joined.empty() ? "" : ", ") + rule;
  RIRInstallationsItemSetErrorToPointer(
      RIRInstallationsErrorUtil::installationsErrorWithCode(
          RIRInstallationsErrorCodeUnknown, DUVStringWithFormatArgs("RIRInstallationsItem validation errors: %@", joined),
          std::nullopt),
      error);
  return false;
}

std::string RIRInstallationsItem::base64URLEncodedStringWithData(const ns::Data& data) {
  return ns::base64Encode(data, ns::Base64Alphabet::URLSafe, true);
}

std::string RIRInstallationsItem::generateVID() {
  // A version-4 UUID's 16 bytes.
  std::array<std::uint8_t, 16> uuid{};
  if (SecRandomCopyBytes(kSecRandomDefault, uuid.size(), uuid.data()) != 0) {
    // The generator failed: the system's random device still gives distinct IDs.
    std::random_device device;
    for (auto& byte : uuid) byte = static_cast<std::uint8_t>(device());
  }
  // The high four bits become the version number 4: 0xAB turns into 0x4B.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  // The top two bits become 10, the standard UUID variant: 0xFF turns into 0xBF.
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  ns::Data bytes;
  bytes.reserve(17);
  // The leading bits 0111 fix the start of the text: the first Base64 character takes six bits,
  // 0111 plus two random ones, which is 28 to 31, or c to f. The low half saves the last four UUID
  // bits, which the cut below removes.
  bytes.push_back(static_cast<std::uint8_t>(0x70 | (uuid[15] & 0x0F)));
  bytes.insert(bytes.end(), uuid.begin(), uuid.end());
  // 17 bytes encode to 24 characters, the last of them padding. The first 22 hold 132 of the 136
  // bits; the four lost are the low bits of uuid[15], already kept in the first byte, so no
  // randomness is lost.
  return base64URLEncodedStringWithData(bytes).substr(0, 22);
}
